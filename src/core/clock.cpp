/*
 * Turns readings of the POSIX monotonic and real-time clocks into the seconds, milliseconds and
 * microseconds the program keeps time in. A SystemClock fixes its zero point at construction and
 * reports time elapsed since then, while the machine functions read the system clocks with no
 * stored state. The session functions read no clock: they convert a reading the caller already
 * holds, and session_seconds goes through session_us so that both land on the same whole
 * microsecond.
 */
#include "core/clock.hpp"

#include <fmt/format.h>

#include "core/numeric.hpp"

namespace teleop {
namespace {

timespec now_of(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return ts;
}

}  // namespace

SystemClock::SystemClock() : origin_(now_of(CLOCK_MONOTONIC)) {}

std::string SystemClock::debug_string() const {
  return fmt::format("SystemClock {{ origin: Instant {{ tv_sec: {}, tv_nsec: {} }} }}",
                     static_cast<long long>(origin_.tv_sec), static_cast<long>(origin_.tv_nsec));
}

double SystemClock::mono_s() const {
  const timespec now = now_of(CLOCK_MONOTONIC);
  long long sec = static_cast<long long>(now.tv_sec) - static_cast<long long>(origin_.tv_sec);
  long nsec = now.tv_nsec - origin_.tv_nsec;
  // Borrow a second when the nanosecond parts subtract below zero: 10 s 900000000 ns to 12 s
  // 100000000 ns gives 2 s and -800000000 ns, which becomes 1 s and 200000000 ns, or 1.2 s.
  if (nsec < 0) {
    nsec += 1'000'000'000L;
    sec -= 1;
  }
  if (sec < 0) return 0.0;  // saturate: the monotonic clock never runs backwards, but be safe
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double SystemClock::wall_ms() const { return machine_wall_ms(); }

std::uint64_t session_us(double mono_s, double origin_mono_s) noexcept {
  return saturating_cast<std::uint64_t>((mono_s - origin_mono_s) * 1'000'000.0);
}

double session_wall_ms(std::uint64_t us, double origin_wall_ms) noexcept {
  return static_cast<double>(us) / 1000.0 + origin_wall_ms;
}

double session_seconds(double mono_s, double origin_mono_s) noexcept {
  return static_cast<double>(session_us(mono_s, origin_mono_s)) / 1'000'000.0;
}

double machine_mono_s() noexcept {
  const timespec now = now_of(CLOCK_MONOTONIC);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double machine_wall_ms() noexcept {
  const timespec now = now_of(CLOCK_REALTIME);
  if (now.tv_sec < 0) return 0.0;  // before the epoch
  return (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9) * 1000.0;
}

std::uint64_t wall_clock_ms() noexcept {
  const timespec now = now_of(CLOCK_REALTIME);
  if (now.tv_sec < 0) return 0;  // before the epoch
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

}  // namespace teleop

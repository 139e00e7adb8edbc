// The session clock every runtime reads time through.
//
// A runtime never asks the operating system for the time directly: it reads one
// shared `Clock`, which is either the machine's (`SystemClock`) or driven by the
// host's own tick(now_us) values. Implementations are safe to call from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace teleop {

class Clock {
 public:
  virtual ~Clock() = default;
  // One line describing the clock and its fields, for diagnostics.
  virtual std::string debug_string() const = 0;
  // The session's monotonic time line in seconds; successive readings never decrease.
  virtual double mono_s() const = 0;
  // Wall-clock milliseconds since the Unix epoch, with a fractional part.
  virtual double wall_ms() const = 0;
};

// The machine clock: monotonic seconds since the clock was made, wall time from the
// real-time clock. Immutable after construction.
class SystemClock final : public Clock {
 public:
  SystemClock();
  std::string debug_string() const override;
  double mono_s() const override;
  double wall_ms() const override;

 private:
  timespec origin_{};
};

// Session microseconds of a clock reading: (mono_s - origin_mono_s) x 1e6, truncated
// toward zero; zero or less and NaN give 0, 2^64 or more gives 2^64 - 1.
std::uint64_t session_us(double mono_s, double origin_mono_s) noexcept;

// Wall milliseconds of a session instant: us / 1000 + origin_wall_ms.
double session_wall_ms(std::uint64_t us, double origin_wall_ms) noexcept;

// Session seconds in whole microseconds: session_us(...) / 1e6.
double session_seconds(double mono_s, double origin_mono_s) noexcept;

// The machine's monotonic clock in seconds (CLOCK_MONOTONIC), independent of any
// session clock. Used where a wait must run on real time even when the host drives
// the session clock (stall detection, RPC deadlines).
double machine_mono_s() noexcept;

// The machine's real-time clock in milliseconds since the Unix epoch, with a fractional
// part; 0 before the epoch. Independent of any session clock: for time stamps that
// name a moment for other machines (trace spans, statistics, camera samples).
double machine_wall_ms() noexcept;

// machine_wall_ms in whole milliseconds.
std::uint64_t wall_clock_ms() noexcept;

}  // namespace teleop

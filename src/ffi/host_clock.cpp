/*
 * Turns the host's microsecond tick times into a monotonic clock in seconds that does not run
 * backwards, or passes the machine's own clock through.
 */
#include "ffi/host_clock.hpp"

#include "core/json.hpp"

#include <fmt/format.h>

namespace teleop {

HostClock::HostClock(bool driven) : driven_(driven) {}

void HostClock::advance(std::uint64_t now_us) {
  if (!driven_) return;
  const double v = static_cast<double>(now_us) / 1'000'000.0;
  (void)mono_.with([&](double& mono) {
    // A late or repeated time is dropped: after 2'500'000 (2.5 s), a call with 2'000'000 leaves
    // 2.5.
    if (v > mono) mono = v;
  });
}

double HostClock::mono_s() const {
  if (!driven_) return sys_.mono_s();
  return mono_.with([](double mono) { return mono; }).value_or(0.0);
}

double HostClock::wall_ms() const { return sys_.wall_ms(); }

std::string HostClock::debug_string() const {
  const double mono = mono_.with([](double m) { return m; }).value_or(0.0);
  return fmt::format("HostClock {{ sys: {}, driven: {}, mono: Mutex {{ data: {} }} }}",
                     sys_.debug_string(), driven_, format_f64(mono));
}

}  // namespace teleop

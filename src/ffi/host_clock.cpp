#include "ffi/host_clock.hpp"

#include "core/json.hpp"

#include <fmt/format.h>

namespace teleop {

HostClock::HostClock(bool driven) : driven_(driven) {}

void HostClock::advance(std::uint64_t now_us) {
  if (!driven_) return;
  const double v = static_cast<double>(now_us) / 1'000'000.0;
  std::lock_guard lock(mu_);
  if (v > mono_) mono_ = v;
}

double HostClock::mono_s() const {
  if (!driven_) return sys_.mono_s();
  std::lock_guard lock(mu_);
  return mono_;
}

double HostClock::wall_ms() const { return sys_.wall_ms(); }

std::string HostClock::debug_string() const {
  double mono = 0.0;
  {
    std::lock_guard lock(mu_);
    mono = mono_;
  }
  return fmt::format("HostClock {{ sys: {}, driven: {}, mono: Mutex {{ data: {} }} }}",
                     sys_.debug_string(), driven_, format_f64(mono));
}

}  // namespace teleop

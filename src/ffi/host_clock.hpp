// The session clock of a handle.
//
// Not driven (the normal case) it is the machine's clock. Driven (the settings'
// host_clock), its monotonic time is the largest now_us the host passed to tick():
// an in-process session then runs on the host's own timeline. Wall-clock time is
// always the machine's.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/guarded.hpp"

namespace teleop {

class HostClock final : public Clock {
 public:
  explicit HostClock(bool driven);

  // Moves a driven clock forward to now_us microseconds; smaller or equal values and
  // an undriven clock are left alone.
  void advance(std::uint64_t now_us);

  bool driven() const noexcept { return driven_; }
  const SystemClock& system() const noexcept { return sys_; }

  std::string debug_string() const override;
  double mono_s() const override;
  double wall_ms() const override;

 private:
  SystemClock sys_;
  const bool driven_;
  mutable Guarded<double> mono_{"host clock poisoned", 0.0};
};

}  // namespace teleop

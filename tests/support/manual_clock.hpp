// A clock the test drives: it stands still unless set or advanced (like a host's clock),
// and its wall time moves with it. Needs only the core library.
#pragma once

#include <atomic>
#include <string>

#include "core/clock.hpp"

namespace teleop::testing {

class ManualClock final : public Clock {
 public:
  // Monotonic time starts at `mono_s`; wall time is `wall_at_zero_ms` plus the monotonic
  // time.
  explicit ManualClock(double mono_s = 0.0, double wall_at_zero_ms = 1.7e12)
      : mono_(mono_s), wall_at_zero_ms_(wall_at_zero_ms) {}

  std::string debug_string() const override { return "ManualClock"; }
  double mono_s() const override { return mono_.load(); }
  double wall_ms() const override { return wall_at_zero_ms_ + mono_.load() * 1000.0; }

  void set(double mono_s) { mono_.store(mono_s); }
  void advance(double s) { mono_.store(mono_.load() + s); }

 private:
  std::atomic<double> mono_;
  const double wall_at_zero_ms_;
};

}  // namespace teleop::testing

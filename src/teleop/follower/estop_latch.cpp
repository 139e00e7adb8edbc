#include "teleop/follower/estop_latch.hpp"

namespace teleop {

bool EstopLatch::trip(std::string_view source) {
  bool tripped = false;
  auto held = source_.with([&](std::string& s) {
    // The flag goes up before the copy, which may fail: the latch holds whatever the text.
    if (latched_.exchange(true, std::memory_order_acq_rel)) return;
    tripped = true;
    s = std::string(source);
  });
  if (!held.ok() && !tripped) tripped = !latched_.exchange(true, std::memory_order_acq_rel);
  return tripped;
}

std::string EstopLatch::source() const {
  return source_
      .with([&](const std::string& s) {
        return latched_.load(std::memory_order_relaxed) ? s : std::string();
      })
      .value_or(std::string());
}

void EstopLatch::clear() {
  auto cleared = source_.with([&](std::string& s) {
    latched_.store(false, std::memory_order_release);
    s.clear();
  });
  if (!cleared.ok()) latched_.store(false, std::memory_order_release);
}

}  // namespace teleop

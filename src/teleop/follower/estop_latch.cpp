#include "teleop/follower/estop_latch.hpp"

namespace teleop {

bool EstopLatch::trip(std::string_view source) {
  std::lock_guard lock(mu_);
  if (latched_.load(std::memory_order_relaxed)) return false;
  source_ = std::string(source);
  latched_.store(true, std::memory_order_release);
  return true;
}

std::string EstopLatch::source() const {
  std::lock_guard lock(mu_);
  return latched_.load(std::memory_order_relaxed) ? source_ : std::string();
}

void EstopLatch::clear() {
  std::lock_guard lock(mu_);
  latched_.store(false, std::memory_order_release);
  source_.clear();
}

}  // namespace teleop

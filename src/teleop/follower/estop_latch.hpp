// The follower's latched e-stop as every thread sees it.
//
// Any thread may trip the latch at any time without waiting for a lock that another
// thread holds for long: the flag is one atomic word, the source text sits behind a lock
// that is only held to copy it. The runtime reads the flag before every arm write, so a
// tripped latch stops the next write even while the host thread is in the middle of a
// tick. The latch belongs to the handle and outlives a session: it holds the next
// session in ESTOPPED until the host clears it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/guarded.hpp"

namespace teleop {

class EstopLatch {
 public:
  // Latches the e-stop; the first source is kept until the latch is cleared. True when
  // this call latched it.
  bool trip(std::string_view source);
  bool latched() const noexcept { return latched_.load(std::memory_order_acquire); }
  // The source of the latched e-stop (empty when none is latched).
  std::string source() const;
  // Only the host's clear_estop() clears the latch.
  void clear();

 private:
  std::atomic<bool> latched_{false};
  // The first source; a poisoned lock still latches (the source then reads empty).
  mutable Guarded<std::string> source_{"e-stop source poisoned"};
};

}  // namespace teleop

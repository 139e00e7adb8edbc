// The follower core's clocked calls with one clock: tests that drive the core by hand give
// the session clock, which then also stands for the machine's monotonic clock.
#pragma once

#include <string_view>

#include "core/control/follower_core.hpp"

namespace teleop::testing {

inline TickOutput tick_at(FollowerCore& core, double now_s) {
  TickOutput out;
  core.tick(now_s, now_s, out);
  return out;
}

inline FollowerCore::Outbox frame_at(FollowerCore& core, std::string_view peer,
                                     std::string_view bytes, double now_s) {
  return core.on_frame(peer, bytes, now_s, now_s);
}

}  // namespace teleop::testing

// Shared set-up for the handle tests: a fresh loopback meeting per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "ffi/records.hpp"
#include "support/eventually.hpp"
#include "support/loopback_fixture.hpp"
#include "support/sim_host_devices.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::testing {

// A camera entry as the handle tests use it: what a test sets, and the rest as a host that
// leaves it out (no device, the default pixel format). The one place these tests name every
// member of CameraSpecFfi.
inline CameraSpecFfi test_camera(std::string label, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t fps, bool pushed) {
  return CameraSpecFfi{.label = std::move(label),
                       .width = width,
                       .height = height,
                       .fps = fps,
                       .pushed = pushed,
                       .device = "",
                       .fourcc = ""};
}

class HandleTest : public LoopbackMeetingTest {
 protected:
  SessionConfig cfg(const std::string& name) const { return loopback_config(meeting_, name); }

  // Peers of the meeting that have not left, as a fresh member sees them.
  std::size_t members_present() const {
    auto probe = join_loopback(meeting_, "probe");
    const auto n = loopback_net(meeting_)->others(probe->local_id()).size();
    probe->leave();
    return n;
  }

  // Polls `done` every few milliseconds for up to `limit`.
  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually(done, limit);
  }

  // Runs `step` (a period of both sides) until the operator has seen the robot, then
  // claims and runs it until the operator holds the lease; false when either never came.
  static bool claim_control(LeaderHandle& op, const std::function<void()>& step) {
    if (!wait_for([&] {
          step();
          return !op.robot_peer().empty();
        }))
      return false;
    op.claim();
    return wait_for([&] {
      step();
      return op.has_control();
    });
  }
};

}  // namespace teleop::testing

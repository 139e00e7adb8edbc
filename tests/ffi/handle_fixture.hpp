// Shared set-up for the handle tests: a fresh loopback meeting per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "support/sim_devices.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::testing {

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    meeting_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(n.fetch_add(1));
    reset_loopback(meeting_);
  }
  void TearDown() override { reset_loopback(meeting_); }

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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  std::string meeting_;
};

}  // namespace teleop::testing

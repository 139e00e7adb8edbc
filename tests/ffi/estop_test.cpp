// The follower's e-stop through the handle, on every road it can take: from inside an
// arm callback, from another host thread, while the host thread is stuck in a callback,
// and across a disconnect and connect. Whatever the road, no arm write starts after the
// e-stop took effect, and it holds until the host clears it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "handle_fixture.hpp"
#include "support/commanding_operator.hpp"

namespace teleop::estop_test {
namespace {

using namespace std::chrono_literals;
using testing::CommandingOperator;
using testing::HandleTest;
using testing::SimHostArm;

// An arm that counts its writes, notes those that start after the e-stop returned, and
// can run a step of the test inside one chosen write.
class WatchedArm : public SimHostArm {
 public:
  TeleopStatus write_joints(const JointMap& target) override {
    const int n = ++writes;
    if (stopped.load()) ++writes_after_estop;
    if (n == trigger_at.load()) {
      std::function<void()> step;
      {
        std::lock_guard lock(step_mu);
        step = std::move(inside_write);
      }
      if (step) step();
    }
    return SimHostArm::write_joints(target);
  }

  std::atomic<int> writes{0};
  std::atomic<int> writes_after_estop{0};
  std::atomic<bool> stopped{false};  // set by the test once its e-stop returned
  std::atomic<int> trigger_at{-1};
  std::mutex step_mu;
  std::function<void()> inside_write;
};

// Blocks a write until the test lets it go.
class Gate {
 public:
  void wait_inside() {
    std::unique_lock lock(mu_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_until_inside(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inside_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool open_ = false;
};

enum class Road { Callback, OtherThread, StuckCallback, Reconnect };
enum class Batch { Ticks, Rpc };  // what the host thread is doing meanwhile

struct EstopCase {
  const char* name;
  Road road;
  Batch batch;
  EstopOutcome outcome;
  int writes_after_at_most;  // another thread may meet a write already past its check
};

class EstopRoadTest : public HandleTest, public ::testing::WithParamInterface<EstopCase> {
 protected:
  static FollowerSettings settings() {
    FollowerSettings s;
    // Generous timings: the operator's commands must keep the arm ACTIVE on a loaded
    // machine, so that every tick writes.
    s.safety.watchdog_timeout_s = 5.0;
    s.safety.max_staleness_ms = 10'000;
    return s;
  }

  // About a second of host work: paced ticks, or an RPC nobody answers (it ticks while
  // it waits, inside one handle call).
  void run_batch(Batch batch) {
    if (batch == Batch::Ticks) {
      EXPECT_TRUE(robot_.ticks(200, 200).ok());
    } else {
      auto r = robot_.perform_rpc("nobody", "noop", "{}", 1.0);
      EXPECT_FALSE(r.ok());
    }
  }

  std::shared_ptr<WatchedArm> arm_ = std::make_shared<WatchedArm>();
  FollowerHandle robot_{cfg("robot"), settings(), arm_};
  CommandingOperator op_{cfg("op")};
};

TEST_P(EstopRoadTest, NoArmWriteStartsAfterTheEstopAndItHoldsUntilCleared) {
  const EstopCase c = GetParam();
  ASSERT_TRUE(robot_.connect().ok());
  ASSERT_TRUE(op_.take_control(robot_, [&] { return arm_->writes.load(); }));
  op_.start();

  std::atomic<EstopOutcome> outcome{EstopOutcome::Ignored};
  const auto estop_now = [&](const char* source) {
    outcome = robot_.estop(source);
    arm_->stopped = true;
  };
  arm_->trigger_at = arm_->writes.load() + 5;

  switch (c.road) {
    case Road::Callback: {
      {
        std::lock_guard lock(arm_->step_mu);
        arm_->inside_write = [&] { estop_now("callback"); };
      }
      run_batch(c.batch);
      break;
    }
    case Road::OtherThread: {
      std::thread other([&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (arm_->writes.load() < arm_->trigger_at.load() &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        estop_now("other-thread");
      });
      run_batch(c.batch);
      other.join();
      break;
    }
    case Road::StuckCallback: {
      Gate gate;
      {
        std::lock_guard lock(arm_->step_mu);
        arm_->inside_write = [&] { gate.wait_inside(); };
      }
      std::thread host([&] { run_batch(c.batch); });
      ASSERT_TRUE(gate.wait_until_inside(20s));
      // The host thread holds the handle lock and the arm: the e-stop waits for neither.
      auto done = std::async(std::launch::async, [&] { estop_now("while-stuck"); });
      const bool returned = done.wait_for(10s) == std::future_status::ready;
      gate.open();
      host.join();
      EXPECT_TRUE(returned) << "the e-stop waited for the stuck callback";
      break;
    }
    case Road::Reconnect: {
      estop_now("before-reconnect");
      op_.stop();
      robot_.disconnect();
      ASSERT_TRUE(robot_.connect().ok());
      op_.start();  // the operator adopts the new session and claims again
      run_batch(c.batch);
      run_batch(c.batch);
      break;
    }
  }

  EXPECT_EQ(outcome.load(), c.outcome);
  EXPECT_LE(arm_->writes_after_estop.load(), c.writes_after_at_most);
  EXPECT_EQ(robot_.state(), SafeState::Estopped);
  EXPECT_EQ(robot_.reason(), SafeStateReasonFfi::Estop);

  // Only the host's clear lets the operator drive the arm again.
  robot_.clear_estop();
  arm_->stopped = false;
  const int before = arm_->writes.load();
  EXPECT_TRUE(wait_for([&] {
    (void)robot_.tick(0);
    return arm_->writes.load() > before;
  }));
  op_.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, EstopRoadTest,
    ::testing::Values(
        EstopCase{"CallbackDuringTicks", Road::Callback, Batch::Ticks, EstopOutcome::Latched, 0},
        EstopCase{"CallbackDuringRpc", Road::Callback, Batch::Rpc, EstopOutcome::Latched, 0},
        EstopCase{"OtherThreadDuringTicks", Road::OtherThread, Batch::Ticks, EstopOutcome::Applied,
                  1},
        EstopCase{"OtherThreadDuringRpc", Road::OtherThread, Batch::Rpc, EstopOutcome::Applied, 1},
        EstopCase{"OtherThreadWhileStuck", Road::StuckCallback, Batch::Ticks, EstopOutcome::Applied,
                  0},
        EstopCase{"AcrossReconnect", Road::Reconnect, Batch::Ticks, EstopOutcome::Applied, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace teleop::estop_test

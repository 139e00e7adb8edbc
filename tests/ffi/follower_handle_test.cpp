// FollowerHandle: what a host reads back (statistics, a kept tick plan) and what it is
// refused at connect.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "handle_fixture.hpp"
#include "support/eventually.hpp"
#include "support/realtime.hpp"

namespace teleop {
namespace {

using testing::HandleTest;
using testing::SimHostArm;
using testing::test_camera;

// The host's statistics start with the core's own records, one per type and one per
// joint, followed by the runtime's.
TEST_F(HandleTest, FollowerStatsCarryTheCoreRecordsFirst) {
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  ASSERT_TRUE(robot.connect().ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(robot.tick(0).ok());
  auto parsed = read_json(robot.stats().json);
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> types;
  for (const auto& r : *parsed) types.push_back(r.value("type", std::string()));
  // Every core record type, each joint's among them, comes before the runtime's own.
  const auto link = std::find(types.begin(), types.end(), "teleopLink");
  ASSERT_NE(link, types.end());
  const std::vector<std::string> front(types.begin(), link);
  for (const char* type :
       {"teleop-transport", "teleop-control", "teleop-session", "teleop-latency", "teleop-rtt"}) {
    EXPECT_EQ(std::count(front.begin(), front.end(), type), 1) << type;
  }
  EXPECT_EQ(std::count(front.begin(), front.end(), "teleop-joint"), 2);
  EXPECT_EQ(types.front(), "teleop-transport");
  EXPECT_EQ(types.back(), "teleopRuntime");
  for (const auto& r : *parsed) {
    if (r.value("type", std::string()) == "teleop-control") {
      EXPECT_EQ(r.value("safeStateCurrent", std::string()), "holding");
    }
  }
}

// A camera faster than its publish loop can pace is refused before anything is joined
// or opened.
TEST_F(HandleTest, FollowerRefusesACameraFasterThanThePublishLoop) {
  struct Case {
    std::uint32_t fps;
    const char* error;  // nullptr: connects
  };
  const Case cases[] = {
      {0, nullptr},
      {1000, nullptr},
      {1001, "camera front: fps 1001 is above the highest rate, 1000"},
      {std::numeric_limits<std::uint32_t>::max(),
       "camera front: fps 4294967295 is above the highest rate, 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    FollowerSettings s;
    s.cameras = {test_camera("front", 64, 48, c.fps, true)};
    auto arm = std::make_shared<SimHostArm>();
    FollowerHandle robot(cfg("robot"), s, arm);
    auto r = robot.connect();
    if (!c.error) {
      EXPECT_TRUE(r.ok());
      robot.disconnect();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TeleopError::config(c.error));
    EXPECT_FALSE(robot.connected());
    EXPECT_EQ(arm->connects.load(), 0);
    EXPECT_EQ(members_present(), 0u);
  }
}

}  // namespace
}  // namespace teleop

namespace teleop {
namespace {

// A plan the host keeps is refilled every period: the target of a writing period (in the
// map nodes it already had), none for a period that writes nothing, and nothing at all from
// a refused period.
TEST_F(HandleTest, AKeptPlanIsRefilledEveryPeriod) {
  auto arm = std::make_shared<SimHostArm>();
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, arm);
  auto op_dev = std::make_shared<testing::SimHostOperator>();
  LeaderHandle op(cfg("op"), LeaderSettings{}, op_dev);
  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(op.connect().ok());
  TickPlan plan;
  const auto step = [&] {
    EXPECT_TRUE(robot.tick_into(0, plan).ok());
    (void)op.tick(0);
  };
  ASSERT_TRUE(claim_control(op, step));
  ASSERT_TRUE(op.hold_deadman(true).ok());
  ASSERT_TRUE(HandleTest::wait_for([&] {
    step();
    return plan.target.has_value();
  }));

  const void* first_node = &*plan.target->begin();
  for (int i = 0; i < 20; ++i) {
    {
      std::lock_guard lock(op_dev->mu);
      op_dev->joints = {{"j1", 0.01 * i}, {"j2", -0.01 * i}};
    }
    (void)op.tick(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(6));  // the command is in
    ASSERT_TRUE(robot.tick_into(0, plan).ok());
    ASSERT_TRUE(plan.target.has_value()) << "period " << i;
    EXPECT_TRUE(plan.write_ok);
    EXPECT_EQ(&*plan.target->begin(), first_node) << "period " << i;
    const auto applied = std::count_if(plan.events.begin(), plan.events.end(),
                                       [](const TeleopEvent& e) { return e.kind == "applied"; });
    EXPECT_EQ(applied, 1) << "period " << i;
    std::lock_guard lock(arm->mu);
    EXPECT_EQ(*plan.target, arm->joints) << "period " << i;
  }

  // Without the deadman the robot holds: periods that write nothing say so.
  ASSERT_TRUE(op.hold_deadman(false).ok());
  ASSERT_TRUE(HandleTest::wait_for([&] {
    step();
    return !plan.target.has_value();
  }));

  robot.disconnect();
  plan.target = JointMap{{"j1", 1.0}};
  plan.events.push_back(TeleopEvent{"applied", EventPayload(std::string("{}"))});
  plan.observed = true;
  EXPECT_FALSE(robot.tick_into(0, plan).ok());
  EXPECT_FALSE(plan.target.has_value());
  EXPECT_TRUE(plan.events.empty());
  EXPECT_FALSE(plan.observed);
}

// The policy and priority of this process's thread named `name`; none when there is none.
std::optional<std::pair<int, int>> thread_policy(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_param p{};
    if (sched_getparam(tid, &p) != 0) return std::nullopt;
    return std::make_pair(sched_getscheduler(tid), p.sched_priority);
  }
  return std::nullopt;
}

// A host whose settings record cannot carry a real-time priority asks for it by call: the
// call is checked, taken only while no session runs, and reaches the stall watchdog of the
// next session.
TEST_F(HandleTest, SetRealtimeIsCheckedAndReachesTheNextSession) {
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  LeaderHandle op(cfg("op"), LeaderSettings{}, std::make_shared<testing::SimHostOperator>());
  for (const std::uint32_t bad : {100u, std::numeric_limits<std::uint32_t>::max()}) {
    const auto f = robot.set_realtime(bad, false);
    const auto l = op.set_realtime(bad, false);
    ASSERT_FALSE(f.ok());
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(f.error(), TeleopError::config("realtime_priority must be 0 (none) to 99, not " +
                                             std::to_string(bad)));
    EXPECT_EQ(l.error(), f.error());
  }
  EXPECT_EQ(robot.settings().realtime_priority, 0);  // a refused call changes nothing
  ASSERT_TRUE(robot.set_realtime(99, true).ok());
  EXPECT_EQ(robot.settings().realtime_priority, 99);
  EXPECT_TRUE(robot.settings().lock_memory);
  // Locked memory is left off here: the test process is far too large to lock.
  ASSERT_TRUE(robot.set_realtime(5, false).ok());
  ASSERT_TRUE(op.set_realtime(5, false).ok());

  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(op.connect().ok());
  // The watchdog raises its own priority as it starts, which may be just after connect().
  const bool fifo = testing::fifo_permitted();
  std::optional<std::pair<int, int>> stall;
  (void)testing::eventually([&] {
    stall = thread_policy("teleop-stall");
    return !fifo || stall == std::make_pair(SCHED_FIFO, 5);
  });
  ASSERT_TRUE(stall.has_value());
  if (fifo) {
    EXPECT_EQ(*stall, std::make_pair(SCHED_FIFO, 5));
  } else {
    EXPECT_EQ(stall->first, SCHED_OTHER);
  }
  const TeleopError too_late = TeleopError::state(
      "set_realtime() takes effect at connect(): call it before connect() or after disconnect()");
  for (const auto& refused : {robot.set_realtime(0, false), op.set_realtime(0, false)}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), too_late);
  }
  EXPECT_EQ(robot.settings().realtime_priority, 5);

  robot.disconnect();
  op.disconnect();
  ASSERT_TRUE(robot.set_realtime(0, false).ok());
  ASSERT_TRUE(robot.connect().ok());
  const auto plain = thread_policy("teleop-stall");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, std::make_pair(SCHED_OTHER, 0));
  robot.disconnect();
}

}  // namespace
}  // namespace teleop

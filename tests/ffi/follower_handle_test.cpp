// FollowerHandle: what a host reads back (statistics) and what it is refused at connect.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "handle_fixture.hpp"

namespace teleop {
namespace {

using testing::HandleTest;
using testing::SimHostArm;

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
  const std::vector<std::string> core = {
      "teleop-transport", "teleop-control",       "teleop-session",  "teleop-observation",
      "teleop-latency",   "teleop-control-glass", "teleop-dataloss", "teleop-joint",
      "teleop-joint",     "teleop-rpc",           "teleop-rtt"};
  ASSERT_GE(types.size(), core.size());
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + core.size()), core);
  EXPECT_EQ(types.back(), "teleopRuntime");
  EXPECT_EQ(parsed->at(1).value("safeStateCurrent", std::string()), "holding");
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
    s.cameras = {CameraSpecFfi{"front", 64, 48, c.fps, true, "", ""}};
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

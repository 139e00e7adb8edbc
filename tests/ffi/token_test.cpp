/*
 * Runs sessions that carry a recognisable token through a failed remote connect and a working
 * loopback session, then searches for the token in everything they produced. Errors, debug texts,
 * events and statistics are gathered in one list, while log lines come from a capture at trace
 * level. The search comes last, after both handles have disconnected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle_fixture.hpp"
#include "support/log_capture.hpp"

namespace teleop::token_test {
namespace {

using testing::SimHostArm;
using testing::SimHostOperator;

constexpr const char* kToken = "zt-SECRET-7f3a9c";

// Everything the library logs at trace level, from every target, while sessions
// with a token are built, run and fail.
class TokenTest : public testing::HandleTest {
 protected:
  // Without an installed capture the log search would pass on no lines at all, so the test stops
  // here.
  void SetUp() override { ASSERT_TRUE(logs_.installed()); }
  std::vector<std::string> lines() const { return logs_.lines(); }

  // A member is built before the test body runs, so it also records lines logged while the handles
  // are constructed.
  testing::LogCapture logs_{"trace"};
};

TEST_F(TokenTest, TheRoomTokenNeverAppearsInLogsDebugTextsOrErrors) {
  std::vector<std::string> texts;
  auto room = cfg("robot");
  room.loopback = false;
  room.signaling_base_url = "http://127.0.0.1:1";  // nothing listens there
  room.token = kToken;
  room.meeting_id = std::string("meeting-") + kToken;  // even a meeting id that embeds it
  FollowerHandle remote(room, FollowerSettings{}, std::make_shared<SimHostArm>());
  auto r = remote.connect();
  ASSERT_FALSE(r.ok());
  texts.push_back(r.error().message());
  texts.push_back(room.debug_string());
  LeaderHandle remote_op(room, LeaderSettings{}, std::make_shared<SimHostOperator>());
  auto lr = remote_op.connect();
  ASSERT_FALSE(lr.ok());
  texts.push_back(lr.error().message());

  auto local = cfg("robot");
  local.token = kToken;
  FollowerHandle robot(local, FollowerSettings{}, std::make_shared<SimHostArm>());
  LeaderHandle op(local, LeaderSettings{}, std::make_shared<SimHostOperator>());
  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(op.connect().ok());
  op.claim();
  // Both sides are ticked from this thread until control is granted, so the claim and its events
  // are among the texts searched.
  ASSERT_TRUE(wait_for([&] {
    (void)robot.tick(0);
    auto events = op.tick(0);
    if (events.ok()) {
      for (const auto& e : *events) texts.push_back(e.kind + e.payload.str());
    }
    return op.has_control();
  }));
  texts.push_back(robot.stats().json);
  texts.push_back(op.stats().json);
  texts.push_back(robot.clock()->debug_string());
  op.disconnect();
  robot.disconnect();

  // Read after both disconnects so that shutdown messages are included.
  const auto logged = lines();
  EXPECT_FALSE(logged.empty());  // trace level did produce lines
  for (const auto& l : logged) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  for (const auto& t : texts) EXPECT_EQ(t.find(kToken), std::string::npos) << t;
}

}  // namespace
}  // namespace teleop::token_test

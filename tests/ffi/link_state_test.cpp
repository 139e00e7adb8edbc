// The link to the room as each handle reports it: state and event when the room puts a
// peer out or its signalling connection is gone, and what the leader does about it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "ffi/recorder_handle.hpp"
#include "handle_fixture.hpp"
#include "support/temp_dir.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::link_state_test {
namespace {

namespace fs = std::filesystem;
using testing::HandleTest;
using testing::SimHostArm;
using testing::SimHostOperator;

class LinkStateTest : public HandleTest {
 protected:
  // The loopback id of the member that joined as `name` ("{name}-{join number}").
  std::string member(const std::string& name) const {
    for (const auto& id : loopback_net(meeting_)->member_ids()) {
      if (id.rfind(name + "-", 0) == 0 &&
          id.find_first_not_of("0123456789", name.size() + 1) == std::string::npos)
        return id;
    }
    ADD_FAILURE() << "no member " << name;
    return {};
  }
  // The payloads of every event of `kind` in `events`.
  static std::vector<std::string> payloads(const std::vector<TeleopEvent>& events,
                                           const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e.payload.str());
    }
    return out;
  }
  testing::TempDir root_{"teleop-link-state"};
};

TEST_F(LinkStateTest, WithoutASessionNoHandleHasALink) {
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  LeaderHandle op(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  RecorderHandle rec(cfg("rec"), RecorderSettings{});
  EXPECT_FALSE(robot.link_up());
  EXPECT_FALSE(op.link_up());
  EXPECT_FALSE(rec.link_up());
  EXPECT_EQ(robot.link_lost_reason(), "");
  EXPECT_EQ(op.link_lost_reason(), "");
  EXPECT_EQ(rec.link_lost_reason(), "");
}

TEST_F(LinkStateTest, ALeaderCutOffStopsCommandingClosesItsEpisodeAndSaysSo) {
  auto arm = std::make_shared<SimHostArm>();
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, arm);
  auto dev = std::make_shared<SimHostOperator>();
  LeaderHandle op(cfg("op"), LeaderSettings{}, dev);
  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(op.connect().ok());
  EXPECT_TRUE(op.link_up());
  ASSERT_TRUE(op.start_recording((root_.path() / "op").string()).ok());
  std::vector<TeleopEvent> events;
  const auto step = [&] {
    (void)robot.tick(0);
    if (auto t = op.tick(0); t.ok()) events.insert(events.end(), t->begin(), t->end());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  ASSERT_TRUE(claim_control(op, step));
  ASSERT_TRUE(op.hold_deadman(true).ok());
  ASSERT_TRUE(op.start_episode("pick", std::string("ep1")).ok());
  ASSERT_TRUE(wait_for([&] {
    step();
    return op.robot_safe_state() == "active";
  }));

  ASSERT_TRUE(report_loopback_link(meeting_, op.peer_id(), false, "signalling_lost"));
  ASSERT_TRUE(wait_for(
      [&] {
        step();
        return !payloads(events, "disconnected").empty();
      },
      std::chrono::seconds(2)));
  EXPECT_EQ(payloads(events, "disconnected"),
            std::vector<std::string>{R"({"why":"signalling_lost"})"});
  EXPECT_FALSE(op.link_up());
  EXPECT_EQ(op.link_lost_reason(), "signalling_lost");
  EXPECT_FALSE(op.has_control());
  EXPECT_EQ(op.robot_safe_state(), "disconnected");  // the robot's last word is stale
  // The close was queued, not waited for: the episode is on disk once its episode.json is
  // (written whole, under its final name), and no event reports the close.
  const fs::path summary = fs::path(op.recording_dir()) / "episodes" / "ep1" / "episode.json";
  ASSERT_TRUE(wait_for([&] {
    step();
    return fs::exists(summary);
  }));
  EXPECT_TRUE(payloads(events, "episode").empty());
  {
    std::ifstream in(summary);
    ASSERT_TRUE(in.good());
    EXPECT_EQ(Json::parse(in)["success"], Json(false));
  }
  // The host's own end of the episode and a new one change nothing.
  op.end_episode(true);
  const auto refused = op.start_episode("pick", std::string("ep2"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TeleopErrorKind::Transport);
  EXPECT_EQ(refused.error().detail, "link lost: signalling_lost");
  const std::uint64_t sent = op.counters().at("commands_sent");
  for (int i = 0; i < 20; ++i) step();
  EXPECT_EQ(op.counters().at("commands_sent"), sent);

  // Back: told, and control is claimed afresh.
  ASSERT_TRUE(report_loopback_link(meeting_, op.peer_id(), true, "joined"));
  ASSERT_TRUE(wait_for([&] {
    step();
    return !payloads(events, "reconnected").empty();
  }));
  EXPECT_EQ(payloads(events, "reconnected"), std::vector<std::string>{R"({"why":"joined"})"});
  EXPECT_TRUE(op.link_up());
  EXPECT_EQ(op.link_lost_reason(), "signalling_lost");
  EXPECT_FALSE(op.has_control());
  op.disconnect();
  robot.disconnect();
}

TEST_F(LinkStateTest, AFollowerAndARecorderCutOffSaySoAndTheRecorderCloses) {
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  RecorderSettings rs;
  rs.root = (root_.path() / "rec").string();
  RecorderHandle rec(cfg("rec"), rs);
  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(rec.connect().ok());
  std::vector<TeleopEvent> events;
  const auto step = [&] {
    if (auto t = robot.tick(0); t.ok())
      events.insert(events.end(), t->events.begin(), t->events.end());
    (void)rec.pump();
  };
  step();
  EXPECT_TRUE(robot.link_up());
  EXPECT_TRUE(rec.link_up());

  ASSERT_TRUE(report_loopback_link(meeting_, member("robot"), false, "meeting_left"));
  ASSERT_TRUE(report_loopback_link(meeting_, member("rec"), false, "signalling_lost"));
  step();
  EXPECT_EQ(payloads(events, "disconnected"),
            std::vector<std::string>{R"({"why":"meeting_left"})"});
  EXPECT_FALSE(robot.link_up());
  EXPECT_EQ(robot.link_lost_reason(), "meeting_left");
  EXPECT_FALSE(rec.link_up());
  EXPECT_EQ(rec.link_lost_reason(), "signalling_lost");
  EXPECT_EQ(rec.state(), RecorderStateFfi::Failed);

  // The follower's link back: it republishes and says it is up again.
  ASSERT_TRUE(report_loopback_link(meeting_, member("robot"), true, "joined"));
  step();
  EXPECT_TRUE(robot.link_up());
  robot.disconnect();
}

}  // namespace
}  // namespace teleop::link_state_test

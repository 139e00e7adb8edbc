// RecorderHandle: the not-connected answers, the closed-episode queue, and a recorder
// beside a follower with two cameras on the loopback net.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/protocol/wire.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/recorder_handle.hpp"
#include "handle_fixture.hpp"
#include "support/descriptors.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace teleop::recorder_handle_test {
namespace {

namespace fs = std::filesystem;
using testing::HandleTest;
using testing::SimHostArm;
using testing::test_camera;

// Lines that do not parse as JSON are skipped, so the size of the result counts readable rows. A
// missing file gives an empty list, the same answer as an empty file.
std::vector<Json> read_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto j = read_json(line);
    if (j.ok()) out.push_back(*j);
  }
  return out;
}

class RecorderHandleTest : public HandleTest {
 protected:
  RecorderSettings settings() const {
    RecorderSettings s;
    // The subdirectory keeps the recorder's sessions apart from the robots' own recordings, which
    // the last test writes next to it and which would spoil its session count.
    s.root = (root_.path() / "rec").string();
    s.status_period_s = 0.2;
    return s;
  }
  // As a fixture member it outlives the handles, which are locals of the test bodies, so a handle
  // that finishes its files while being destroyed still has its directory.
  testing::TempDir root_{"teleop-rec-handle"};
};

TEST_F(RecorderHandleTest, BeforeConnectEveryOperationAnswersItsEmptyValue) {
  RecorderHandle rec(cfg("rec"), settings());
  auto run = rec.run(10, 1);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), TeleopError::state("call connect() before run()"));
  auto pump = rec.pump();
  ASSERT_FALSE(pump.ok());
  EXPECT_EQ(pump.error(), TeleopError::state("call connect() before pump()"));
  // Closing a recorder that was not connected is harmless and leaves the state at Idle instead of
  // moving it to Completed or Failed.
  rec.close("left");
  EXPECT_EQ(rec.state(), RecorderStateFfi::Idle);
  EXPECT_EQ(rec.stats(), "{}");
  EXPECT_FALSE(rec.session_id());
  EXPECT_FALSE(rec.session_dir());
  EXPECT_FALSE(rec.descriptor_json());
  EXPECT_FALSE(rec.safety_json());
  EXPECT_EQ(rec.idle_seconds(), 0.0);
  EXPECT_TRUE(rec.take_closed_episodes().empty());
  EXPECT_EQ(members_present(), 0u);
}

// Both connect() and close() may be repeated. The member count shows that the second connect() did
// not join the room again.
TEST_F(RecorderHandleTest, ConnectOnceAndCloseOnce) {
  RecorderHandle rec(cfg("rec"), settings());
  ASSERT_TRUE(rec.connect().ok());
  ASSERT_TRUE(rec.connect().ok());
  EXPECT_EQ(members_present(), 1u);
  ASSERT_TRUE(rec.run(10, 0).ok());
  ASSERT_TRUE(rec.pump().ok());
  auto stats = read_json(rec.stats());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["state"], "idle");
  EXPECT_EQ((*stats)["sync"], nullptr);
  rec.close("crash");
  EXPECT_EQ(rec.state(), RecorderStateFfi::Failed);
  // The first reason decides the final state: "crash" gave Failed, and a later "left", which would
  // otherwise give Completed, does not change it.
  rec.close("left");
  // After a close, connect() answers ok but does not rejoin. The state stays Failed and the room
  // stays empty, and pump() also answers ok.
  ASSERT_TRUE(rec.connect().ok());
  EXPECT_EQ(rec.state(), RecorderStateFfi::Failed);
  EXPECT_TRUE(rec.pump().ok());
  EXPECT_EQ(members_present(), 0u);
}

TEST(ClosedEpisodeQueue, KeepsTheNewest4096OldestFirst) {
  ClosedEpisodeQueue q;
  // 4100 pushes overflow the 4096 places by four, so entries 0 to 3 are dropped and "4" becomes
  // the oldest one left.
  for (int i = 0; i < 4100; ++i) q.push(ClosedEpisode{std::to_string(i), "{}"});
  const auto taken = q.take();
  ASSERT_EQ(taken.size(), 4096u);
  EXPECT_EQ(taken.front().dir, "4");
  EXPECT_EQ(taken.back().dir, "4099");
  // Taking hands the entries over, so a second call finds nothing and no episode is delivered
  // twice.
  EXPECT_TRUE(q.take().empty());
}

// A robot played frame by frame over the loopback net.
struct ScriptedRobot {
  // Joins the meeting while being constructed, so the recorder's place in the room relative to the
  // robots depends on where a test declares them.
  ScriptedRobot(const std::string& meeting, std::string robot_id = "sim-arm",
                const std::string& name = "robot")
      : tx(join_loopback(meeting, name)), desc(testing::two_joint_arm(std::move(robot_id))) {}
  void announce() {
    Json body = descriptor_to_json(desc);
    body["vepoch_wall"] = 1.7e12;
    (void)tx->send(Lane::Reliable, encode_json_frame(FrameKind::Descriptor, body));
  }
  // The frame must hold two joint values because it is encoded with the joint count of the
  // two-joint descriptor. The time follows from the id: id 4 is stamped 4000 microseconds.
  void state(std::uint64_t oid) {
    StateFrame s;
    s.observation_id = oid;
    s.joints = {0.f, 0.f};
    s.t_us = oid * 1000;
    (void)tx->send(Lane::Reliable, encode_state(schema_id_and_joint_count(desc), s));
  }
  // The message is taken by value so that the operation field can be added here and callers supply
  // just the kind and its own fields.
  void event(Json msg) {
    msg["op"] = "ev";
    (void)tx->publish_rec(msg);
  }
  std::shared_ptr<LoopbackTransport> tx;
  RobotDescriptor desc;
};

// The inner block ends the handle's life without close(). The destructor alone must then write the
// episode's metadata, keep the four rows and leave the room.
TEST_F(RecorderHandleTest, DroppingTheHandleWithoutCloseFinishesTheRecording) {
  ScriptedRobot robot(meeting_);
  std::string session;
  std::size_t present = 0;
  {
    RecorderHandle rec(cfg("rec"), settings());
    ASSERT_TRUE(rec.connect().ok());
    robot.announce();
    robot.event(Json{{"kind", "episode_start"}, {"episode_id", "ep-1"}, {"oid", 1}});
    for (std::uint64_t oid = 1; oid <= 4; ++oid) robot.state(oid);
    // No other thread drives the recorder here, so the condition pumps it itself. Waiting for four
    // written observations ensures that the later row count tests finishing and not a race.
    ASSERT_TRUE(wait_for([&] {
      (void)rec.pump();
      auto s = read_json(rec.stats());
      return s.ok() && (*s)["observationsWritten"] == 4u;
    })) << rec.stats();
    // The path and the member count are copied out now because the handle no longer exists when
    // they are checked.
    session = *rec.session_dir();
    present = members_present();
  }
  const fs::path ep = fs::path(session) / "episodes" / "ep-1";
  EXPECT_TRUE(fs::exists(ep / "episode.json"));
  EXPECT_EQ(read_lines(ep / "observations.jsonl").size(), 4u);
  EXPECT_EQ(members_present(), present - 1);  // the recorder left the room
}

TEST_F(RecorderHandleTest, UploaderDrainsWhileAnotherThreadRuns) {
  ScriptedRobot robot(meeting_);
  RecorderHandle rec(cfg("rec"), settings());
  ASSERT_TRUE(rec.connect().ok());
  robot.announce();
  // Three episodes of one frame each, with ids 10, 20 and 30. The event times agree with the frame
  // times: id 10 gives 0.010 s here and 10000 microseconds in the state frame.
  for (std::uint64_t oid = 1; oid <= 3; ++oid) {
    robot.event(Json{{"kind", "episode_start"}, {"oid", oid * 10}, {"s", oid * 0.010}});
    robot.state(oid * 10);
    robot.event(Json{{"kind", "episode_end"}, {"oid", oid * 10}, {"s", oid * 0.010}});
  }
  // This frame lies past the end of the third episode at id 30, so it must not raise that
  // episode's frame count above one.
  robot.state(99);
  // The recorder runs on its own thread while this one takes closed episodes, which is the access
  // pattern the queue has to support.
  std::thread runner([&] { (void)rec.run(100, 30); });
  std::vector<ClosedEpisode> got;
  ASSERT_TRUE(wait_for([&] {
    for (auto& e : rec.take_closed_episodes()) got.push_back(std::move(e));
    return got.size() == 3;
  }));
  // The runner holds a reference to the recorder, so it has to end before the recorder is closed
  // and destroyed.
  runner.join();
  for (const auto& e : got) {
    auto meta = read_json(e.meta_json);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ((*meta)["quality"]["frames"], 1u);
    EXPECT_TRUE(fs::exists(fs::path(e.dir) / "episode.json"));
  }
  rec.close("left");
  EXPECT_EQ(rec.state(), RecorderStateFfi::Completed);
}

// The recorder's own robot filter narrows adoption to that robot; without one the first
// robot that announces itself is recorded, whatever its id and whatever the session's
// robot_id (the robot the peer belongs to, which every host sets).
TEST_F(RecorderHandleTest, AdoptsTheFilteredRobotOrElseTheFirstToAnnounce) {
  struct Case {
    std::string session_robot_id;       // the recorder's session config
    std::optional<std::string> filter;  // RecorderAdoption::robot_id
    std::string adopted;                // the robot id it records
  };
  // In the first three cases "lab-arm-2" wins by announcing first: the session's robot id does not
  // filter, and an empty filter counts as none. In the fourth the filter passes over it and takes
  // "lab-arm-9".
  for (const Case& c :
       {Case{"", std::nullopt, "lab-arm-2"}, Case{"lab-arm-9", std::nullopt, "lab-arm-2"},
        Case{"", std::string(), "lab-arm-2"}, Case{"", "lab-arm-9", "lab-arm-9"}}) {
    // Each case gets a meeting of its own, so robots from an earlier case cannot be adopted in a
    // later one.
    const testing::LoopbackMeeting own(meeting_);
    const std::string& meeting = own.id();
    auto rc = testing::loopback_config(meeting, "rec");
    rc.robot_id = c.session_robot_id;
    RecorderHandle rec(rc, settings(), RecorderAdoption{c.filter});
    ASSERT_TRUE(rec.connect().ok());
    // The robots join after the recorder has connected and then announce in a fixed order, so
    // "first to announce" has one clear answer.
    ScriptedRobot first(meeting, "lab-arm-2", "robot-2");
    ScriptedRobot second(meeting, "lab-arm-9", "robot-9");
    first.announce();
    second.announce();
    ASSERT_TRUE(wait_for([&] {
      (void)rec.pump();
      return rec.descriptor_json().has_value();
    })) << c.session_robot_id
        << "/" << c.filter.value_or("none");
    EXPECT_NE(rec.descriptor_json()->find("\"robot_id\":\"" + c.adopted + "\""), std::string::npos)
        << c.filter.value_or("none") << ": " << *rec.descriptor_json();
    rec.close("left");
    first.tx->leave();
    second.tx->leave();
  }
}

// Counts regular files directly in the directory. The existence check matters because iterating
// over a missing directory throws, whereas a camera without files should count as zero.
std::size_t files_in(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST_F(RecorderHandleTest, RecordsTheFollowersEpisodesJoinedToItsCamerasAndNoOtherRobot) {
  // The trailing underscore keeps this variable from hiding the fs namespace alias that is used
  // further down.
  FollowerSettings fs_;
  fs_.observation_hz = 30.0;
  // The test starts both episodes by hand, and its exact count of two relies on no others being
  // opened.
  fs_.auto_episode = false;
  fs_.announce_hz = 2.0;
  fs_.cameras = {test_camera("front", 64, 48, 30, false), test_camera("wrist", 64, 48, 30, false)};
  FollowerHandle robot(cfg("robot"), fs_, std::make_shared<SimHostArm>());
  FollowerSettings other_settings = fs_;
  // The other robot uses the same "front" label on purpose: a matching label must not be enough to
  // join its images to the adopted robot's rows.
  other_settings.cameras = {test_camera("front", 64, 48, 30, false)};
  FollowerHandle other(cfg("other"), other_settings,
                       std::make_shared<SimHostArm>(testing::two_joint_host_descriptor("other")));
  RecorderHandle rec(cfg("rec"), settings(), RecorderAdoption{"sim-arm"});

  // The other robot connects first, so without the filter it could be the one adopted.
  ASSERT_TRUE(other.connect().ok());
  ASSERT_TRUE(rec.connect().ok());
  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(robot.start_recording((root_.path() / "robot").string()).ok());
  ASSERT_TRUE(other.start_recording((root_.path() / "other").string()).ok());

  // One thread drives both robots and the recorder in turn. The 5 ms pause is well below the 33 ms
  // between observations at 30 Hz.
  const auto step = [&] {
    (void)robot.tick(0);
    (void)other.tick(0);
    (void)rec.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  const auto run_for = [&](double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) step();
  };
  // Episodes start after the recorder is Running, so that the first start event finds a recorder
  // that has already adopted its robot.
  ASSERT_TRUE(wait_for([&] {
    step();
    return rec.state() == RecorderStateFfi::Running;
  }));
  ASSERT_TRUE(rec.descriptor_json());
  EXPECT_NE(rec.descriptor_json()->find(R"("robot_id":"sim-arm")"), std::string::npos);

  std::vector<std::string> ids;
  for (int e = 0; e < 2; ++e) {
    auto id = robot.start_episode("pick");
    ASSERT_TRUE(id);
    ids.push_back(*id);
    (void)other.start_episode("other");
    run_for(1.0);
    // The first episode ends as a success and the second as a failure, so the metadata check below
    // can tell them apart. The short run afterwards carries the end event across.
    robot.end_episode(e == 0);
    other.end_episode(true);
    run_for(0.2);
  }
  std::vector<ClosedEpisode> got;
  ASSERT_TRUE(wait_for([&] {
    step();
    for (auto& c : rec.take_closed_episodes()) got.push_back(std::move(c));
    return got.size() >= 2;
  }));
  std::vector<std::string> close_lines;
  {
    // The capture covers just the close, so that its single info line can be counted without
    // earlier messages.
    testing::LogCapture log("zentrova_teleop::recorder=info");
    rec.close("left");
    close_lines = log.messages_at(log::Level::Info);
  }
  // A last take after closing picks up anything the close itself finished. An unwanted third
  // episode would break the exact count that follows.
  for (auto& c : rec.take_closed_episodes()) got.push_back(std::move(c));
  ASSERT_EQ(got.size(), 2u);

  for (std::size_t e = 0; e < 2; ++e) {
    auto meta = read_json(got[e].meta_json);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ((*meta)["episode_id"], ids[e]);
    EXPECT_EQ((*meta)["success"], e == 0);
    EXPECT_EQ((*meta)["task"], "pick");
    const fs::path dir = got[e].dir;
    EXPECT_EQ(dir.filename(), ids[e]);
    const auto rows = read_lines(dir / "observations.jsonl");
    // One second at 30 Hz yields about 30 rows. Asking for ten, and for half of them joined to
    // both cameras, leaves room for a slow machine.
    ASSERT_GE(rows.size(), 10u) << dir;
    std::size_t joined = 0;
    for (const auto& row : rows)
      if (row["frames"].contains("front") && row["frames"].contains("wrist")) ++joined;
    EXPECT_GE(joined, rows.size() / 2) << "rows joined to both cameras";
    EXPECT_GT(files_in(dir / "cam_front"), 0u);
    EXPECT_GT(files_in(dir / "cam_wrist"), 0u);
    EXPECT_EQ(read_lines(dir / "states.jsonl").size(), rows.size());
  }
  auto stats = read_json(rec.stats());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["state"], "completed");
  // The other robot's frames were turned away: the close says how many.
  ASSERT_EQ(close_lines.size(), 1u);
  const std::string_view counted = "ignored from other peers: ";
  const auto at = close_lines[0].find(counted);
  ASSERT_NE(at, std::string::npos) << close_lines[0];
  // The number is read from just behind the phrase; stoull stops at the first character that is
  // not a digit, so text after it does no harm.
  EXPECT_GT(std::stoull(close_lines[0].substr(at + counted.size())), 0u) << close_lines[0];
  EXPECT_FALSE((*stats).contains("ignored"));
  EXPECT_EQ((*stats)["labels"], (Json::array({"front", "wrist"})));
  // Only the adopted robot's session exists under the recorder's root.
  std::size_t sessions = 0;
  for (const auto& d : fs::directory_iterator(root_.path() / "rec")) sessions += d.is_directory();
  EXPECT_EQ(sessions, 1u);
  robot.disconnect();
  other.disconnect();
}

}  // namespace
}  // namespace teleop::recorder_handle_test

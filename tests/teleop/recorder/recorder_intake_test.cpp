// The transport-side intake: who is adopted, what is queued, and the queue bounds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recorder_fixture.hpp"
#include "support/log_capture.hpp"

namespace teleop::recorder_intake_test {
namespace {

using testing::RecorderTest;

std::string kind_payload(std::uint8_t kind, std::size_t extra = 3) {
  return std::string(1, static_cast<char>(kind)) + std::string(extra, 'x');
}

struct DataCase {
  const char* name;
  bool shadow;
  bool adopt_first;  // robot "A" announces before the frame
  const char* from;
  std::string payload;
  std::size_t queued;  // frames in the inbox after the case (the announce included)
  // Frames counted as turned away from other peers: never one before any robot is adopted.
  std::uint64_t ignored = 0;
};

class IntakeTable : public RecorderTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(IntakeTable, FiltersBySender) {
  const auto& c = GetParam();
  RecorderConfig cfg;
  cfg.shadow_commands = c.shadow;
  make(cfg);
  if (c.adopt_first) announce(announce_body(), "A");
  ev().on_data(c.from, c.payload, Lane::Unreliable);
  ASSERT_TRUE(
      ev().inbox.with([&](RecorderInbox& q) { EXPECT_EQ(q.frames.items.size(), c.queued); }).ok());
  EXPECT_EQ(ev().ignored().frames, c.ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeTable,
    ::testing::Values(
        DataCase{"StateBeforeAdoptionDropped", false, false, "A", kind_payload(2), 0, 0},
        DataCase{"CommandBeforeAdoptionDropped", true, false, "B", kind_payload(1), 0, 0},
        DataCase{"DescriptorAdopts", false, false, "A", kind_payload(4), 1},
        DataCase{"SecondDescriptorFromOtherPeerDropped", false, true, "B", kind_payload(4), 1, 1},
        DataCase{"RobotStateQueued", false, true, "A", kind_payload(2), 2},
        DataCase{"EmptyFromRobotQueued", false, true, "A", "", 2},
        DataCase{"EmptyFromOtherDropped", true, true, "B", "", 1, 1},
        DataCase{"CommandWithoutShadowDropped", false, true, "B", kind_payload(1), 1, 1},
        DataCase{"CommandWithShadowQueued", true, true, "B", kind_payload(1), 2},
        DataCase{"OtherKindFromOtherPeerDropped", true, true, "B", kind_payload(2), 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, OnlyTheConfiguredRobotIsAdopted) {
  RecorderConfig cfg;
  cfg.robot_id = "arm-1";
  make(cfg);
  desc_.robot_id = "arm-2";
  announce(announce_body(), "B");  // another robot: not adopted
  EXPECT_FALSE(ev().robot_peer());
  desc_.robot_id = "arm-1";
  announce(announce_body(), "A");
  EXPECT_EQ(ev().robot_peer(), std::optional<std::string>("A"));
  state(1, 1000, "B");
  event(Json{{"kind", "estop"}}, "B");
  track("front", "B");
  frame("front", 1000, "B");
  rt_->pump();
  const auto ignored = ev().ignored();
  EXPECT_EQ(ignored.frames, 1u);  // B's state; its announce came before any adoption
  EXPECT_EQ(ignored.messages, 1u);
  EXPECT_EQ(ignored.video, 1u);
  EXPECT_EQ(rt_->descriptor()->robot_id, "arm-1");
  // The statistics keep to their own keys; the close reports what was turned away.
  EXPECT_FALSE(stats().contains("ignored"));
  testing::LogCapture log("zentrova_teleop::recorder=info");
  rt_->close("left");
  EXPECT_EQ(log.messages_at(log::Level::Info),
            std::vector<std::string>{"recording closed (completed): 0 episodes closed; ignored "
                                     "from other peers: 1 frames, 1 recording messages, 1 video "
                                     "frames; 0 video frames before their track had a label"});
}

TEST_F(RecorderTest, WithoutAConfiguredRobotTheFirstToAnnounceIsAdoptedWhateverItsId) {
  make();
  desc_.robot_id = "lab-arm-2";
  announce(announce_body(), "B");
  desc_.robot_id = "arm-1";
  announce(announce_body(), "A");
  EXPECT_EQ(ev().robot_peer(), std::optional<std::string>("B"));
  rt_->pump();
  ASSERT_TRUE(rt_->descriptor());
  EXPECT_EQ(rt_->descriptor()->robot_id, "lab-arm-2");
  EXPECT_EQ(ev().ignored().frames, 1u);  // A's announce
}

// More than one participant announces itself as a robot: the recorder records the one
// whose states flow (a participant announcing the robot's id first does not take it), and
// in a room of several robots the one a leader controls; each switch and each pair of
// announcers of one robot id is said, the latter at most once a while.
TEST_F(RecorderTest, TheRobotRecordedIsTheRealOneAndTheControlledOne) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    const char* first;   // adopted first
    const char* second;  // announces next
    std::string second_id;
    bool second_controlled;
    int second_states;  // robot states the second sends
    const char* recorded;
    std::size_t warnings;  // recorder warnings over 10 more announces of the second
  };
  const Case cases[] = {
      {"an impostor first, the robot's states flow", "arm-1", "fake", "robot", "arm-1", false, 25,
       "robot", 2},
      {"an impostor without a configured id", std::nullopt, "fake", "robot", "arm-1", false, 25,
       "robot", 2},
      {"the robot first, an impostor later", "arm-1", "robot", "fake", "arm-1", false, 0, "robot",
       1},
      {"another robot that a leader controls", std::nullopt, "other", "robot", "arm-2", true, 0,
       "robot", 1},
      {"another robot, but one robot id is configured", "arm-1", "robot", "other", "arm-2", true, 0,
       "robot", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderConfig cfg;
    cfg.robot_id = c.configured;
    make(cfg);
    testing::LogCapture log("zentrova_teleop::recorder=info");
    desc_.robot_id = "arm-1";
    announce(announce_body(), c.first);
    if (std::string(c.first) == "robot")
      for (int i = 1; i <= 3; ++i) state(static_cast<std::uint64_t>(i), 1000u * i, "robot");
    desc_.robot_id = c.second_id;
    Json second = announce_body();
    if (c.second_controlled) second["lh"] = "op-1";
    for (int k = 0; k < 10; ++k) announce(second, c.second);
    for (int i = 1; i <= c.second_states; ++i)
      state(static_cast<std::uint64_t>(i), 1000u * i, c.second);
    EXPECT_EQ(ev().robot_peer(), std::optional<std::string>(c.recorded));
    EXPECT_EQ(log.messages_at(log::Level::Warn).size(), c.warnings)
        << ::testing::PrintToString(log.messages_at(log::Level::Warn));
    rt_->pump();
    if (std::string(c.recorded) != c.first) {
      // The new robot is read afresh: its descriptor comes with its next announce.
      EXPECT_EQ(ev().robot_switches(), 1u);
      announce(second, c.second);
      rt_->pump();
      ASSERT_TRUE(rt_->descriptor());
      EXPECT_EQ(rt_->descriptor()->robot_id, c.second_id);
    }
  }
}

TEST_F(RecorderTest, RecordingMessagesBeforeAdoptionAreQueuedButOtherRobotsAreNotApplied) {
  make();
  event(Json{{"kind", "estop"}, {"n", 1}}, "B");  // before any robot
  event(Json{{"kind", "estop"}, {"n", 2}}, "");   // no sender: always queued
  ASSERT_TRUE(
      ev().inbox.with([&](RecorderInbox& q) { EXPECT_EQ(q.messages.items.size(), 2u); }).ok());
  announce();
  event(Json{{"kind", "estop"}, {"n", 3}}, "B");  // after A adopted: dropped
  ASSERT_TRUE(
      ev().inbox.with([&](RecorderInbox& q) { EXPECT_EQ(q.messages.items.size(), 2u); }).ok());
  rt_->pump();
  // B's queued message came from another peer than the robot: turned away in the pump.
  EXPECT_EQ(ev().ignored().messages, 2u);
  EXPECT_EQ(stats()["eventsImmediate"], 1u);
}

TEST_F(RecorderTest, QueuesDropTheirOldestAtTheirLimits) {
  make();
  announce();
  for (int i = 0; i < 4096; ++i) ev().on_data("robot", kind_payload(2), Lane::Unreliable);
  for (int i = 0; i < 64; ++i) ev().on_link(true, "x" + std::to_string(i));
  track("front");
  for (int i = 0; i < 33; ++i) frame("front", 1000u * i);
  ASSERT_TRUE(ev().inbox
                  .with([&](RecorderInbox& q) {
                    EXPECT_EQ(q.frames.items.size(), 4096u);
                    EXPECT_EQ(q.frames.dropped, 1u);  // the announce went first
                    EXPECT_NE(static_cast<std::uint8_t>(q.frames.items.front().payload[0]), 4);
                    EXPECT_EQ(q.links.items.size(), 64u);
                    EXPECT_EQ(q.links.dropped, 1u);  // "joined" went first
                    EXPECT_EQ(q.links.items.back().detail, "x63");
                    EXPECT_EQ(q.video.items.size(), 32u);
                    EXPECT_EQ(q.video.dropped, 1u);
                  })
                  .ok());
  EXPECT_EQ(stats()["inbox"]["dropped"], 3u);
  EXPECT_EQ(stats()["inbox"]["frames"], 32u);
  EXPECT_EQ(stats()["inbox"]["held"], 4096u + 64u + 1u);
  rt_->pump();
  EXPECT_EQ(stats()["inbox"]["dropped"], 3u);  // folded into the total, not counted twice
  EXPECT_EQ(stats()["inbox"]["held"], 0u);
}

// Only the frames of a known track that has no label yet count as unlabelled.
TEST_F(RecorderTest, VideoNeedsAKnownLabelledTrack) {
  make();
  frame("front", 1000);  // never announced
  EXPECT_EQ(ev().ignored().unlabelled_video, 0u);
  RemoteVideoTrack t{"t-1", "robot", std::nullopt, std::string("pid-1"), true};
  ev().on_video_track(t);
  RemoteVideoFrame f;
  f.track_id = "t-1";
  f.capture_ntp = testing::ntp_of_pts(1000);
  ev().on_video_frame(f);  // producer id not mapped yet: dropped
  ev().on_video_frame(f);
  ASSERT_TRUE(ev().inbox.with([&](RecorderInbox& q) { EXPECT_EQ(q.video.items.size(), 0u); }).ok());
  EXPECT_EQ(ev().ignored().unlabelled_video, 2u);
  Json body = announce_body();
  body["vtracks"] = Json::array({Json{{"label", "wrist"}, {"pid", "pid-1"}}});
  announce(body);
  rt_->pump();  // the announcement labels the track
  ev().on_video_frame(f);
  ASSERT_TRUE(ev().inbox
                  .with([&](RecorderInbox& q) {
                    ASSERT_EQ(q.video.items.size(), 1u);
                    EXPECT_EQ(q.video.items.front().label, "wrist");
                  })
                  .ok());
  ev().on_video_ended("t-1");
  ev().on_video_frame(f);
  ASSERT_TRUE(ev().inbox.with([&](RecorderInbox& q) { EXPECT_EQ(q.video.items.size(), 1u); }).ok());
  EXPECT_EQ(ev().ignored().unlabelled_video, 2u);
}

TEST_F(RecorderTest, DescriptorRequestStopsOnceTheVideoEpochIsKnown) {
  make();
  ASSERT_EQ(tx_->ctl.size(), 1u);
  EXPECT_EQ(tx_->ctl[0], (Json{{"op", "desc_req"}}));
  track("front");
  rt_->pump();  // track events repeat the request
  EXPECT_EQ(tx_->ctl.size(), 2u);
  announce();
  track("side");
  rt_->pump();
  EXPECT_EQ(tx_->ctl.size(), 2u);
}

// The robot's first announce may be missed (sent before this recorder joined, or lost with
// the lanes): its states are turned away until a later announce, and one that arrives while
// the link is down is adopted all the same; from there the robot's states are recorded.
TEST_F(RecorderTest, ARobotIsAdoptedByAnyLaterAnnounceEvenWhileTheLinkIsDown) {
  make();
  state(1, 1000);
  state(2, 2000);
  ev().on_link(false, "data_lanes_lost");
  rt_->pump();
  EXPECT_FALSE(ev().robot_peer());
  EXPECT_EQ(ev().ignored().frames, 0u);  // dropped before any robot is adopted: not counted
  EXPECT_FALSE(rt_->link_up());
  EXPECT_EQ(rt_->state(), RecorderState::Idle);

  announce();
  state(3, 3000);
  rt_->pump();
  EXPECT_EQ(ev().robot_peer(), std::optional<std::string>("robot"));
  ASSERT_TRUE(rt_->session_dir());
  EXPECT_EQ(rt_->state(), RecorderState::Running);
  EXPECT_FALSE(rt_->link_up());
  ev().on_link(true, "data_lanes_back");
  state(4, 4000);
  rt_->pump();
  EXPECT_TRUE(rt_->link_up());
  EXPECT_EQ(ev().ignored().frames, 0u);
}

// A record whose holder failed: the transport's threads drop what they would queue and
// the next pump closes the recording as failed, with the lock's message.
struct PoisonCase {
  const char* name;
  bool inbox;  // else the tracks
  std::string_view text;
};

class PoisonedIntake : public RecorderTest, public ::testing::WithParamInterface<PoisonCase> {};

TEST_P(PoisonedIntake, ThePumpClosesTheRecordingAsFailed) {
  const auto& c = GetParam();
  make();
  announce();
  if (c.inbox) {
    ev().inbox.poison_for_tests();
  } else {
    ev().tracks.poison_for_tests();
  }
  ASSERT_TRUE(ev().fault().has_value());
  EXPECT_EQ(ev().fault()->message(), c.text);
  ev().on_data("robot", kind_payload(2), Lane::Unreliable);  // dropped, never thrown
  track("front");
  testing::LogCapture log("zentrova_teleop::recorder=error");
  rt_->pump();
  EXPECT_TRUE(rt_->closed());
  EXPECT_EQ(rt_->state(), RecorderState::Failed);
  EXPECT_EQ(log.messages_at(log::Level::Error),
            std::vector<std::string>{std::string(c.text) + ": closing the recording"});
}

INSTANTIATE_TEST_SUITE_P(Records, PoisonedIntake,
                         ::testing::Values(PoisonCase{"Inbox", true, kRecorderInboxPoisoned},
                                           PoisonCase{"Tracks", false, kRecorderTracksPoisoned}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace teleop::recorder_intake_test

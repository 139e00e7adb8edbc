// Episodes of the room recorder: held boundaries, late boundaries, implicit and final
// closes, crafted ids, status heartbeats and the statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/wire.hpp"
#include "recorder_fixture.hpp"
#include "support/eventually.hpp"
#include "support/held_file.hpp"
#include "support/recording_order.hpp"

namespace teleop::recorder_episodes_test {
namespace {

namespace fs = std::filesystem;
using testing::RecorderTest;

// Lines that do not parse are skipped without a failure, so a size check on the result counts
// readable rows only. A file that cannot be opened gives an empty list, because the first getline
// already fails.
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

// An event without a kind reads as the empty string, so it is not counted for a named kind.
std::size_t count_kind(const std::vector<Json>& events, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& e : events)
    if (e.value("kind", "") == kind) ++n;
  return n;
}

// Both bounds belong to the episode. Of the thirteen rows 9 to 21, the eleven from 10 to 20 are
// written, while 9 and 21 find no open episode and are counted as dropped.
TEST_F(RecorderTest, EpisodeBoundsKeepTheirOwnRowsAndDropTheRest) {
  make();
  announce();
  rt_->pump();
  event(Json{{"kind", "episode_start"}, {"oid", 10}, {"s", 0.010}, {"task", "pick"}});
  // The capture time is the oid times 1000 in microseconds, so row 10 is taken at 0.010 s and row
  // 20 at 0.020 s, the same instants the two boundary events name.
  for (std::uint64_t oid = 9; oid <= 21; ++oid) state(oid, oid * 1000);
  event(Json{{"kind", "episode_end"}, {"oid", 20}, {"s", 0.020}, {"success", true}});
  rt_->pump();
  const auto s = stats();
  EXPECT_EQ(s["observationsWritten"], 11u);
  EXPECT_EQ(s["obsDroppedBetweenEpisodes"], 2u);
  EXPECT_EQ(s["boundariesLate"], 0u);
  ASSERT_EQ(closed_.size(), 1u);
  const auto& [dir, summary] = closed_[0];
  EXPECT_EQ(dir.parent_path(), *rt_->session_dir() / "episodes");
  EXPECT_EQ(summary["success"], true);
  EXPECT_EQ(summary["task"], "pick");
  EXPECT_EQ(summary["quality"]["frames"], 11u);
  EXPECT_EQ(summary["quality"]["start_oid"], 10u);
  EXPECT_EQ(summary["quality"]["end_oid"], 20u);
  EXPECT_EQ(summary["counts"]["observations"], 11u);
  rt_->close("left");
  const auto rows = read_lines(dir / "observations.jsonl");
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows.front()["oid"], 10u);
  EXPECT_EQ(rows.back()["oid"], 20u);
}

// A boundary is late when rows beyond it are already written. Those rows stay: the end names oid
// 3, yet rows 4 and 5 are still among the five written. The start is not late, because it is
// queued ahead of its rows and taken in the same pump.
TEST_F(RecorderTest, BoundariesAppliedAfterTheirRowsCountAsLate) {
  make();
  announce();
  event(Json{{"kind", "episode_start"}, {"oid", 1}, {"s", 0.001}});
  for (std::uint64_t oid = 1; oid <= 5; ++oid) state(oid, oid * 1000);
  rt_->pump();
  EXPECT_EQ(stats()["observationsWritten"], 5u);
  event(Json{{"kind", "episode_end"}, {"oid", 3}, {"s", 0.003}});
  rt_->pump();
  EXPECT_EQ(stats()["eventsPending"], 1u);  // waits for the next row
  // The held end is applied before this row is placed, so row 6 meets a closed episode and is
  // dropped, not added to it.
  state(6, 6000);
  rt_->pump();
  const auto s = stats();
  EXPECT_EQ(s["boundariesLate"], 1u);
  EXPECT_EQ(s["obsDroppedBetweenEpisodes"], 1u);  // row 6 lies past the end
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].second["quality"]["boundaries_late"], 1u);
}

// An event that carries only a time is due once the newest capture time less obs_hold_s has
// reached it. Rows that come before then are judged without it, so a start still held does not
// keep row 1.
TEST_F(RecorderTest, HeldEventsWithoutOidFollowTheRobotClock) {
  RecorderConfig cfg;
  cfg.obs_hold_s = 1.0;
  make(cfg);
  announce();
  event(Json{{"kind", "episode_start"}, {"s", 0.5}});
  // A capture at 0.1 s less the hold of 1.0 s gives -0.9 s, which is short of 0.5 s, so the start
  // stays pending.
  state(1, 100'000);
  rt_->pump();
  EXPECT_EQ(stats()["eventsPending"], 1u);
  EXPECT_EQ(stats()["obsDroppedBetweenEpisodes"], 1u);
  state(2, 1'600'000);  // newest capture - obs_hold reaches 0.6 s
  rt_->pump();
  EXPECT_EQ(stats()["eventsPending"], 0u);
  EXPECT_EQ(stats()["observationsWritten"], 1u);
}

// Held events are applied strictly from the front. The start waits for oid 100, which never comes,
// and the estop behind it waits too, although it names no oid and its own time has passed.
TEST_F(RecorderTest, AHeldStartWithOidBlocksEverythingBehindItUntilClose) {
  make();
  announce();
  event(Json{{"kind", "episode_start"}, {"oid", 100}, {"s", 0.1}});
  event(Json{{"kind", "estop"}, {"s", 0.2}});
  for (std::uint64_t oid = 1; oid <= 3; ++oid) state(oid, oid * 1'000'000);
  rt_->pump();
  // Neither five seconds on the recorder's clock nor a capture at 9 s frees the pair: a start that
  // names an oid waits for that oid, not for a time.
  clock_->advance(5.0);
  state(4, 9'000'000);
  rt_->pump();
  EXPECT_EQ(stats()["eventsPending"], 2u);
  rt_->close("left");
  EXPECT_EQ(stats()["eventsPending"], 0u);
  EXPECT_EQ(stats()["eventsApplied"], 2u);
  ASSERT_EQ(closed_.size(), 1u);  // opened at close, closed at once
  EXPECT_EQ(closed_[0].second["quality"]["frames"], 0u);
  // With no rows there is nothing to average, and the mean must read as plain zero, not as null or
  // the result of dividing by zero.
  EXPECT_EQ(closed_[0].second["quality"]["interp_ms_mean"], 0.0);
}

// A start that arrives while another episode is open closes that one first. Each close, whether by
// a new start or by the runtime's own close, must give the sink exactly one entry, in the order
// the episodes ran.
TEST_F(RecorderTest, EveryClosedEpisodeReachesTheSinkTheImplicitCloseIncluded) {
  make();
  announce();
  event(Json{{"kind", "episode_start"}, {"episode_id", "ep-a"}, {"oid", 1}});
  state(1, 1000);
  state(2, 2000);
  rt_->pump();
  event(Json{{"kind", "episode_start"}, {"episode_id", "ep-b"}, {"oid", 3}});
  state(3, 3000);
  rt_->pump();
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].second["episode_id"], "ep-a");
  // No end event reported an outcome for ep-a, so its success is null, which is distinct from
  // false.
  EXPECT_EQ(closed_[0].second["success"], nullptr);
  EXPECT_EQ(closed_[0].second["quality"]["frames"], 2u);
  EXPECT_EQ(closed_[0].second["quality"]["start_oid"], 1u);
  rt_->close("left");  // the open episode closes too
  ASSERT_EQ(closed_.size(), 2u);
  EXPECT_EQ(closed_[1].second["episode_id"], "ep-b");
  EXPECT_EQ(closed_[1].second["quality"]["frames"], 1u);
}

// While the pump waits for an episode's close (its summary held up by the disk), it goes on
// taking the camera frames that come in, in order: their decoded pictures do not pile up
// in the inbox (whose oldest would be dropped once it is full), and the close still hands
// the episode on once it is on disk.
TEST_F(RecorderTest, FramesAreTakenWhileAnEpisodeCloseWaitsForTheDisk) {
  make();
  announce_cams({"front"});
  track("front");
  rt_->pump();
  event(Json{{"kind", "episode_start"}, {"oid", 1}, {"episode_id", "held"}});
  for (std::uint64_t oid = 1; oid <= 2; ++oid) {
    frame("front", oid * 1000);
    state(oid, oid * 1000);
  }
  rt_->pump();
  ASSERT_TRUE(rt_->session_dir());
  const fs::path episode = *rt_->session_dir() / "episodes" / "held";
  // The writer has made the folder and opened its streams before anything is planted there.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(episode / "states.jsonl"); },
                                  std::chrono::seconds(20), std::chrono::milliseconds(2)));
  // The held file takes the name the summary is first written under, so the episode's close cannot
  // finish until release() is called.
  testing::HeldFile held(episode / "episode.json.tmp");
  // A fatal check inside a constructor leaves only that constructor, so the test has to look for
  // the failure and return by itself. It must do so before the thread below is started.
  if (HasFatalFailure()) return;
  event(Json{{"kind", "episode_end"}, {"oid", 2}, {"success", true}});
  // This pump blocks until the summary is released, so it needs its own thread. From here to the
  // join no ASSERT may be used: it would return from the test with the thread still joinable, and
  // destroying such a thread ends the whole process. That is why the result is kept in a flag and
  // checked after the join.
  std::thread pump([&] { rt_->pump(); });
  // More frames than the inbox holds, one after another while the close waits.
  constexpr std::uint64_t kFrames = kRecInboxVideo + 2;
  // If the inbox gives no answer, it counts as not empty, so the wait goes on instead of passing
  // by mistake.
  const auto inbox_empty = [&] {
    return ev().inbox.with([](RecorderInbox& q) { return q.video.items.empty(); }).value_or(false);
  };
  bool taken = true;
  // Each frame is sent only after the one before it was taken. A pump that stopped taking frames
  // would therefore show up as a timeout on the next frame, and the loop ends there instead of
  // waiting again for each remaining one.
  for (std::uint64_t i = 0; i < kFrames && taken; ++i) {
    frame("front", 3000 + i);
    taken =
        testing::eventually(inbox_empty, std::chrono::seconds(20), std::chrono::milliseconds(2));
  }
  // The release has to come before the join, since the pump cannot return while the summary is
  // held. The text it hands back is what was written to the file, and it is parsed below as the
  // summary on disk.
  const std::string summary = held.release();
  pump.join();
  EXPECT_TRUE(taken);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].first, episode);
  const auto on_disk = read_json(summary);
  ASSERT_TRUE(on_disk.ok()) << summary;
  EXPECT_EQ((*on_disk)["success"], true);
  EXPECT_EQ((*on_disk)["counts"]["observations"], 2u);
  // Every frame kept, in the order it came.
  std::vector<std::uint32_t> numbers;
  // Frames are numbered from 1. Two were sent before the hold and kFrames during it, so the last
  // number is 2 + kFrames.
  for (std::uint32_t n = 1; n <= 2 + kFrames; ++n) numbers.push_back(n);
  EXPECT_EQ(rt_->pixel_frames("front"), numbers);
  EXPECT_EQ(stats()["inbox"]["dropped"], 0u);
  rt_->close("left");
}

// An announcement that names an episode opens it without a start event. The end bound left by the
// episode before must be cleared then: with the end still at oid 1, rows 10 to 12 would lie past
// it and be dropped. Written are row 1 and those three, four in all.
TEST_F(RecorderTest, LateAdoptionStartsFromCleanBounds) {
  make();
  announce();
  event(Json{{"kind", "episode_start"}, {"oid", 1}});
  state(1, 1000);
  rt_->pump();
  event(Json{{"kind", "episode_end"}, {"oid", 1}});
  rt_->pump();
  ASSERT_EQ(rt_->episode_end_oid(), std::optional<std::uint64_t>(1));
  Json body = announce_body();
  body["eid"] = "robot-ep";
  announce(body);
  for (std::uint64_t oid = 10; oid <= 12; ++oid) state(oid, oid * 1000);
  rt_->pump();
  EXPECT_FALSE(rt_->episode_end_oid());
  EXPECT_EQ(stats()["observationsWritten"], 4u);
  announce(body);  // the same announcement again changes nothing
  rt_->pump();
  // The one closed episode is still the first. Had the repeated announcement been adopted again,
  // robot-ep would have been closed here as well.
  ASSERT_EQ(closed_.size(), 1u);
  rt_->close("left");
  ASSERT_EQ(closed_.size(), 2u);
  EXPECT_EQ(closed_[1].second["episode_id"], "robot-ep");
  const auto events = read_lines(*rt_->session_dir() / "events.jsonl");
  EXPECT_EQ(count_kind(events, "episode_adopted_late"), 1u);
}

// Announcements that still name an episode this session has recorded (one sent before the
// episode's end, or the id of an episode recorded under a new id) are not adopted: each would
// otherwise close the open episode and open another under a new id.
TEST_F(RecorderTest, AnAnnouncedEpisodeAlreadyRecordedIsNotAdoptedAgain) {
  make();
  announce();
  event(Json{{"kind", "episode_start"}, {"episode_id", "ep-a"}, {"oid", 1}});
  state(1, 1000);
  rt_->pump();
  event(Json{{"kind", "episode_end"}, {"oid", 1}});
  rt_->pump();
  ASSERT_EQ(closed_.size(), 1u);
  Json stale = announce_body();
  stale["eid"] = "ep-a";  // sent before the end
  // Rows keep arriving with the stale announcements, so a wrong adoption would have rows to record
  // and would leave an episode open.
  for (int i = 0; i < 5; ++i) {
    announce(stale);
    state(10 + static_cast<std::uint64_t>(i), (10 + static_cast<std::uint64_t>(i)) * 1000);
    rt_->pump();
  }
  EXPECT_EQ(closed_.size(), 1u);
  EXPECT_FALSE(rt_->writer()->episode_open());

  // The next episode stays one episode whatever announcements of the old one come between.
  event(Json{{"kind", "episode_start"}, {"episode_id", "ep-b"}, {"oid", 20}});
  // The stale announcement now falls between the rows of an open episode, where adopting it would
  // split ep-b in two.
  for (int i = 0; i < 5; ++i) {
    state(20 + static_cast<std::uint64_t>(i), (20 + static_cast<std::uint64_t>(i)) * 1000);
    announce(stale);
    rt_->pump();
  }
  EXPECT_EQ(rt_->writer()->episode_id(), std::optional<std::string>("ep-b"));
  rt_->close("left");
  ASSERT_EQ(closed_.size(), 2u);
  EXPECT_EQ(closed_[1].second["episode_id"], "ep-b");
  const auto events = read_lines(*rt_->session_dir() / "events.jsonl");
  // Both closed episodes came from start events, so the log must hold no adoption at all.
  EXPECT_EQ(count_kind(events, "episode_adopted_late"), 0u);
}

// Ids from the wire become folder names. One that would climb out of its parent folder is replaced
// by another id, so the session stays directly under the root and the episode directly under the
// session's episodes folder.
TEST_F(RecorderTest, CraftedIdsNeverLeaveTheSessionFolder) {
  make();
  Json body = announce_body();
  body["sid"] = "../../escaped";
  // A bad camera label is left out by itself; the good one beside it in the same announcement is
  // still used.
  body["vtracks"] = Json::array({Json{{"label", "../cam"}}, Json{{"label", "front"}}});
  announce(body);
  event(Json{{"kind", "episode_start"}, {"episode_id", "../../../tmp/x"}});
  state(1, 1000);
  rt_->pump();
  ASSERT_TRUE(rt_->session_dir());
  EXPECT_EQ(rt_->session_dir()->parent_path(), dir_.path() / "rec");
  EXPECT_NE(*rt_->session_id(), "../../escaped");
  EXPECT_EQ(rt_->announced_cameras(), (std::vector<std::string>{"front"}));
  rt_->close("left");
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].first.parent_path(), *rt_->session_dir() / "episodes");
  EXPECT_NE(closed_[0].second["episode_id"], "../../../tmp/x");
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
}

// Each row joins the frame whose capture time is nearest to its own. A frame shared by several
// rows is stored once and named by its frame_id in each of them, so three rows here need only two
// images.
TEST_F(RecorderTest, RowsJoinCameraFramesAndShareFrameIndices) {
  make();
  announce_cams({"front"});
  track("front");
  rt_->pump();
  event(Json{{"kind", "episode_start"}, {"oid", 1}});
  frame("front", 1000);
  frame("front", 50'000);
  state(1, 2000);
  state(2, 4000);  // the frame at 1000 is nearest to both rows
  state(3, 60'000);
  rt_->pump();
  rt_->close("left");
  ASSERT_EQ(closed_.size(), 1u);
  const auto rows = read_lines(closed_[0].first / "observations.jsonl");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["frames"]["front"]["frame_id"], 1u);
  EXPECT_EQ(rows[1]["frames"]["front"]["frame_id"], 1u);
  EXPECT_EQ(rows[2]["frames"]["front"]["frame_id"], 2u);
  std::size_t images = 0;
  for (const auto& e : fs::directory_iterator(closed_[0].first / "cam_front")) {
    (void)e;
    ++images;
  }
  EXPECT_EQ(images, 2u);
  const auto& q = closed_[0].second["quality"];
  EXPECT_EQ(q["frames"], 3u);
  EXPECT_EQ(q["interp_ms_mean"], 4.667);  // (1 + 3 + 10) / 3 ms
  EXPECT_EQ(stats()["sync"]["incomplete"], 0u);
}

// A row that still lacks its camera frame at close is written without it and counted as
// incomplete, not lost. Both rows therefore count as frames of the episode, the held one included.
TEST_F(RecorderTest, CloseWritesRowsStillWaitingForACamera) {
  make();
  hold_a_row_for_the_front_camera();
  EXPECT_EQ(stats()["sync"]["held"], 1u);
  rt_->close("left");
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].second["quality"]["frames"], 2u);
  EXPECT_EQ(stats()["sync"]["incomplete"], 1u);
}

TEST_F(RecorderTest, LabelsWaitForTheirObservation) {
  make();
  announce();
  event(Json{{"kind", "episode_start"}, {"oid", 1}});
  LabelFrame early;
  // This label is sent before the state with oid 2 exists. It has to be kept until that row comes
  // and then joined to it.
  early.observation_id = 2;
  early.label_kind = kLabelInterpolated;
  early.values = {0.25f, 0.5f};
  early.dt_ms = 5.0f;
  ev().on_data("robot", encode_label(schema_, early), Lane::Reliable);
  state(1, 1000);
  state(2, 2000);
  rt_->pump();
  LabelFrame late;
  late.observation_id = 1;
  late.label_kind = kLabelNone;
  ev().on_data("robot", encode_label(schema_, late), Lane::Reliable);
  rt_->pump();
  rt_->close("left");
  ASSERT_EQ(closed_.size(), 1u);
  const auto actions = read_lines(closed_[0].first / "actions.jsonl");
  // The label of oid 1 came after the action row of oid 2 was written: written behind it,
  // it would break the stream's order, so it is dropped and counted.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["oid"], 2u);
  EXPECT_EQ(actions[0]["kind"], "interp");
  // Label values follow the schema's joint order, so the first one belongs to j1. A value of 0.25
  // has an exact binary form, so it can be compared for equality after going from float to text
  // and back; 0.1 could not.
  EXPECT_EQ(actions[0]["action"]["j1"], 0.25);
  EXPECT_EQ(closed_[0].second["dropped"]["actions"], 1u);
  EXPECT_TRUE(testing::recording_order_findings(dir_.path()).empty());
}

// Robot states and camera frames that arrive out of order, within one pump and across
// pumps: every stream is written in the order of its ids and times, the frames each row
// joins included.
TEST_F(RecorderTest, OutOfOrderArrivalsAreWrittenInOrderOrDroppedAndCounted) {
  make();
  announce_cams({"front"});
  track("front");
  rt_->pump();
  event(Json{{"kind", "episode_start"}, {"oid", 1}});
  // Frames out of their capture order, states out of theirs, in one pump.
  for (const std::uint64_t pts : {20'000u, 0u, 10'000u, 40'000u, 30'000u}) frame("front", pts);
  for (const std::uint64_t oid : {2u, 1u, 4u, 3u}) state(oid, oid * 10'000);
  rt_->pump();
  // The next pump: newer frames and states, again out of order.
  frame("front", 50'000);
  frame("front", 60'000);
  state(6, 60'000);
  state(5, 50'000);
  rt_->pump();
  rt_->close("left");
  ASSERT_EQ(closed_.size(), 1u);
  const auto rows = read_lines(closed_[0].first / "observations.jsonl");
  std::vector<std::uint64_t> oids;
  for (const auto& r : rows) oids.push_back(r["oid"].get<std::uint64_t>());
  EXPECT_EQ(oids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read_lines(closed_[0].first / "states.jsonl").size(), 6u);
  const auto findings = testing::recording_order_findings(dir_.path());
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(findings.empty()) << findings.front();
}

// Rows that come after newer ones were written: dropped and counted per stream in the
// episode's summary (as come and as dropped: the rows written are the count less the
// drops), never written behind them.
TEST_F(RecorderTest, ALateRowIsDroppedAndCountedNeverWrittenBehindANewerOne) {
  make();
  announce();
  rt_->pump();
  event(Json{{"kind", "episode_start"}, {"oid", 1}});
  for (const std::uint64_t oid : {1u, 2u, 5u}) state(oid, oid * 10'000);
  // This pump is what makes the next rows late. Sent before it, oids 3 and 4 would have been
  // sorted in ahead of 5; after it, 5 is already on disk.
  rt_->pump();
  state(3, 30'000);  // late: oid 5 is written
  state(4, 40'000);
  state(6, 60'000);
  rt_->pump();
  rt_->close("left");
  ASSERT_EQ(closed_.size(), 1u);
  const auto rows = read_lines(closed_[0].first / "observations.jsonl");
  std::vector<std::uint64_t> oids;
  for (const auto& r : rows) oids.push_back(r["oid"].get<std::uint64_t>());
  EXPECT_EQ(oids, (std::vector<std::uint64_t>{1, 2, 5, 6}));
  const auto& summary = closed_[0].second;
  EXPECT_EQ(summary["dropped"]["observations"], 2u);
  EXPECT_EQ(summary["dropped"]["states"], 2u);
  EXPECT_EQ(summary["counts"]["observations"], 6u);
  EXPECT_EQ(summary["counts"]["states"], 6u);
  EXPECT_EQ(summary["quality"]["frames"], 4u);
  EXPECT_TRUE(testing::recording_order_findings(dir_.path()).empty());
}

// A frame without an observation id and one that cannot be decoded have separate counters, and
// neither moves the recorder out of idle. The first state with an id does.
TEST_F(RecorderTest, StatesWithoutOidOrRepeatedOidsAreNotRows) {
  make();
  announce();
  StateFrame s;
  s.joints = {0.f, 0.f};
  s.t_us = 5;
  ev().on_data("robot", encode_state(schema_, s), Lane::Unreliable);
  // A hex escape takes in every hex digit that follows, so the text after it must not begin with 0
  // to 9 or a to f. The g ends it here.
  ev().on_data("robot", std::string("\x02garbage"), Lane::Unreliable);
  rt_->pump();
  EXPECT_EQ(stats()["obsDroppedNoTime"], 1u);
  EXPECT_EQ(stats()["stateUndecodable"], 1u);
  EXPECT_EQ(rt_->state(), RecorderState::Idle);
  state(1, 1000);
  // The oid decides what a repeat is, not the time: this state has a new capture time but is still
  // no second row.
  state(1, 2000);
  rt_->pump();
  EXPECT_EQ(rt_->state(), RecorderState::Running);
  EXPECT_EQ(stats()["sync"]["emitted"], 1u);
}

// Until an announcement names the lease holder in "lh", the recorder cannot tell a shadow command
// from the holder's own, so it counts the command as unlabelled and writes no row. Once op-a is
// named, its command is passed over and op-b's becomes the one shadow row.
TEST_F(RecorderTest, ShadowCommandsAreRecordedOnlyFromNonHolders) {
  RecorderConfig cfg;
  cfg.shadow_commands = true;
  make(cfg);
  announce();
  CommandFrame cmd;
  cmd.values = {0.5f, 0.25f};
  cmd.seq = 3;
  const auto payload = encode_command(schema_, cmd);
  ev().on_data("op-b", payload, Lane::Unreliable);
  rt_->pump();
  EXPECT_EQ(stats()["shadowUnlabelled"], 1u);
  Json body = announce_body();
  body["lh"] = "op-a";
  announce(body);
  ev().on_data("op-a", payload, Lane::Unreliable);
  ev().on_data("op-b", payload, Lane::Unreliable);
  ev().on_data("op-b", std::string("\x01xx"), Lane::Unreliable);
  rt_->pump();
  EXPECT_EQ(stats()["shadowRows"], 1u);
  EXPECT_EQ(stats()["shadowUndecodable"], 1u);
}

struct CloseCase {
  const char* name;
  std::string reason;
  RecorderState state;
};

// TEST_P needs both the fixture and the parameter; since RecorderTest carries no parameter, the
// interface is mixed in beside it.
class CloseTable : public RecorderTest, public ::testing::WithParamInterface<CloseCase> {};

// The two statuses are the idle heartbeat from the pump and the final one from the close. Closing
// also leaves the room once, and later calls to close or pump must not add to either count.
TEST_P(CloseTable, ReasonDecidesTheFinalState) {
  make();
  rt_->pump();  // idle heartbeat
  rt_->close(GetParam().reason);
  EXPECT_EQ(rt_->state(), GetParam().state);
  const auto statuses = tx_->statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses.back()["state"], std::string(recorder_state_text(GetParam().state)));
  EXPECT_EQ(tx_->leaves, 1);
  rt_->close("left");  // a second close changes nothing
  EXPECT_EQ(rt_->state(), GetParam().state);
  EXPECT_EQ(tx_->leaves, 1);
  rt_->pump();  // a closed runtime sends nothing
  EXPECT_EQ(tx_->statuses().size(), 2u);
}

// Reasons are matched exactly, upper and lower case included: "left" completes while "Left" fails,
// as do an empty or unknown reason. The names become part of the test names, so they must be
// unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CloseTable,
                         ::testing::Values(CloseCase{"Left", "left", RecorderState::Completed},
                                           CloseCase{"Closed", "closed", RecorderState::Completed},
                                           CloseCase{"MeetingLeft", "meeting_left",
                                                     RecorderState::Completed},
                                           CloseCase{"OtherCase", "Left", RecorderState::Failed},
                                           CloseCase{"Empty", "", RecorderState::Failed},
                                           CloseCase{"Crash", "crash", RecorderState::Failed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, LinkDownClosesInsideThePump) {
  make();
  ev().on_link(true, "still up");
  // Both link changes wait in the same pump and the later one decides. Its reason goes through the
  // same choice as a direct close, so "meeting_left" ends as completed.
  ev().on_link(false, "meeting_left");
  rt_->pump();
  EXPECT_TRUE(rt_->closed());
  EXPECT_EQ(rt_->state(), RecorderState::Completed);
  // No end-of-pump heartbeat: only the one close sent.
  ASSERT_EQ(tx_->statuses().size(), 1u);
  EXPECT_EQ(tx_->statuses()[0]["state"], "completed");
}

// Data lanes lost while the signalling lives may come back: the recording stays open, the
// link reads down with its reason until they are back, and the robot's rows after the heal
// land in the same open episode. A final loss after that still closes it.
TEST_F(RecorderTest, LanesLostForAWhileKeepRecordingAfterTheHeal) {
  make();
  announce();
  rt_->pump();
  event(Json{{"kind", "episode_start"}, {"oid", 1}, {"s", 0.001}, {"task", "pick"}});
  for (std::uint64_t oid = 1; oid <= 3; ++oid) state(oid, oid * 1000);
  rt_->pump();
  ev().on_link(false, std::string(kLinkLostForNow));
  rt_->pump();
  EXPECT_FALSE(rt_->closed());
  EXPECT_FALSE(rt_->link_up());
  EXPECT_EQ(rt_->link_lost_reason(), kLinkLostForNow);
  ev().on_link(true, "data_lanes_back");
  for (std::uint64_t oid = 4; oid <= 6; ++oid) state(oid, oid * 1000);
  rt_->pump();
  EXPECT_TRUE(rt_->link_up());
  EXPECT_EQ(stats()["observationsWritten"], 6u);
  // Two losses are queued for one pump, first the passing one and then the final one. The final
  // one must win: it closes the recording, and its reason, not the passing one, is reported and
  // makes the state failed.
  ev().on_link(false, std::string(kLinkLostForNow));
  ev().on_link(false, "signalling_lost");
  rt_->pump();
  EXPECT_TRUE(rt_->closed());
  EXPECT_EQ(rt_->state(), RecorderState::Failed);
  EXPECT_EQ(rt_->link_lost_reason(), "signalling_lost");
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(read_lines(closed_[0].first / "observations.jsonl").size(), 6u);
}

// The first pump sends a status at once, 0.5 s later none is due, and at 1.0 s the period is up. A
// change of state is sent as well as the periodic status and does not restart the period, which is
// why the last pump sends two.
TEST_F(RecorderTest, StatusHeartbeatFollowsItsPeriod) {
  RecorderConfig cfg;
  cfg.recording_id = "rec-9";
  make(cfg);
  rt_->pump();
  ASSERT_EQ(tx_->statuses().size(), 1u);
  EXPECT_EQ(write_json(tx_->statuses()[0]),
            R"({"op":"status","recording_id":"rec-9","state":"idle"})");
  clock_->advance(0.5);
  rt_->pump();
  EXPECT_EQ(tx_->statuses().size(), 1u);
  announce();
  state(1, 1000);
  clock_->advance(0.5);
  rt_->pump();  // "running" at once, then the periodic one
  const auto statuses = tx_->statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1]["state"], "running");
  EXPECT_EQ(statuses[2]["state"], "running");
}

// The clock does not move between these pumps, so with a period of zero no time has to pass for
// the next heartbeat to be due.
TEST_F(RecorderTest, ZeroPeriodSendsAHeartbeatEveryPumpWithANullRecordingId) {
  RecorderConfig cfg;
  cfg.status_period_s = 0.0;
  make(cfg);
  for (int i = 0; i < 3; ++i) rt_->pump();
  const auto statuses = tx_->statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0]["recording_id"], nullptr);
}

// An event equal to one already taken is counted as a duplicate and not applied again. The held
// list keeps at most 4096 events and gives up its oldest: of the 4097 sent, with s from 10 to
// 4106, the one at 10 goes and 11 is now in front.
TEST_F(RecorderTest, RepeatedEventsAreDuplicatesAndTheHeldListIsBounded) {
  make();
  announce();
  event(Json{{"kind", "estop"}, {"x", 1}});
  event(Json{{"kind", "estop"}, {"x", 1}});
  event(Json{{"kind", "kind_we_do_not_know"}});
  rt_->pump();
  EXPECT_EQ(stats()["recDuplicates"], 1u);
  EXPECT_EQ(stats()["eventsImmediate"], 1u);
  for (int i = 0; i < 4097; ++i) {
    event(Json{{"kind", "watchdog"}, {"s", 10.0 + i}, {"oid", 1'000'000 + i}});
    // Pumping after each thousand keeps the inbox short, so the one drop counted is that of the
    // held list.
    if (i % 1000 == 999) rt_->pump();
  }
  rt_->pump();
  EXPECT_EQ(stats()["eventsPending"], 4096u);
  EXPECT_EQ(stats()["inbox"]["dropped"], 1u);
  EXPECT_EQ(rt_->held_events().front()["s"], 11.0);
}

// Events are held by their "s", and equal times keep the order of arrival: 3, 1, 2, 1 becomes 1,
// 1, 2, 3, which is n = 1, 3, 2, 0. The running n also keeps the two events at 1.0 from being
// taken as duplicates.
TEST_F(RecorderTest, HeldEventsStayInTheOrderOfTheirInstants) {
  make();
  announce();
  int n = 0;
  for (double sv : {3.0, 1.0, 2.0, 1.0}) event(Json{{"kind", "estop"}, {"s", sv}, {"n", n++}});
  rt_->pump();
  std::vector<int> order;
  for (const auto& e : rt_->held_events()) order.push_back(e["n"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 0}));
}

// Whole and fractional numbers compare by value, so 2.0 and 2 tie and keep their input order, n =
// 2 before 4. The row whose "s" is text lands beside the zeros, after -1 and before 1.
TEST(SortRowsByS, IsStableInTheTotalOrder) {
  std::vector<Json> rows = {
      Json{{"s", 3}, {"n", 0}},   Json{{"s", 1}, {"n", 1}},  Json{{"s", 2.0}, {"n", 2}},
      Json{{"s", 1}, {"n", 3}},   Json{{"s", 2}, {"n", 4}},  Json{{"s", -0.0}, {"n", 5}},
      Json{{"s", 0.0}, {"n", 6}}, Json{{"s", -1}, {"n", 7}}, Json{{"s", "x"}, {"n", 8}}};
  sort_rows_by_s(rows);
  std::vector<int> order;
  for (const auto& r : rows) order.push_back(r["n"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{7, 5, 6, 8, 1, 3, 2, 4, 0}));
}

// The whole text is compared, so a statistic added or renamed has to be changed here too, at its
// place in the alphabetical key order. Before a session exists, sessionId and sync are null, not
// empty values.
TEST_F(RecorderTest, StatisticsBeforeAnythingArrived) {
  make();
  EXPECT_EQ(write_json(stats()),
            R"({"boundariesLate":0,"eventsApplied":0,"eventsImmediate":0,"eventsPending":0,)"
            R"("inbox":{"dropped":0,"frames":0,"held":1},"labels":[],)"
            R"("obsDroppedBetweenEpisodes":0,"obsDroppedNoTime":0,"observationsWritten":0,)"
            R"("recDuplicates":0,"sessionId":null,"shadowRows":0,"shadowUndecodable":0,)"
            R"("shadowUnlabelled":0,"state":"idle","stateUndecodable":0,"sync":null})");
}

TEST_F(RecorderTest, DroppingTheRuntimeWithoutCloseStillFinishesTheRecording) {
  make();
  announce();
  event(Json{{"kind", "episode_start"}, {"oid", 1}});
  for (std::uint64_t oid = 1; oid <= 5; ++oid) state(oid, oid * 1000);
  rt_->pump();
  // The path is copied out now because the runtime that knows it is gone after the reset. The
  // closed episodes and the sent statuses belong to the fixture and can still be read.
  const auto session = *rt_->session_dir();
  rt_.reset();
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_TRUE(fs::exists(closed_[0].first / "episode.json"));
  EXPECT_EQ(read_lines(closed_[0].first / "observations.jsonl").size(), 5u);
  EXPECT_EQ(tx_->leaves, 1);
  EXPECT_TRUE(fs::exists(session / "manifest.json"));
}

// A session folder that cannot be made does not end the recording. The row that arrives meanwhile
// has no episode to go to and is counted as dropped.
TEST_F(RecorderTest, AnUncreatableSessionFolderIsRetriedLater) {
  RecorderConfig cfg;
  make(cfg);
  // A file where the root folder should be.
  const auto root = dir_.path() / "rec";
  { std::ofstream(root) << "x"; }
  announce();
  event(Json{{"kind", "episode_start"}, {"oid", 1}});
  state(1, 1000);
  rt_->pump();
  EXPECT_FALSE(rt_->session_dir());
  EXPECT_EQ(stats()["obsDroppedBetweenEpisodes"], 1u);
  fs::remove(root);
  // With the path free again, this start gets its folder and opens an episode. Row 1 is not
  // recovered, so only row 2 is written.
  event(Json{{"kind", "episode_start"}, {"oid", 2}});
  state(2, 2000);
  rt_->pump();
  EXPECT_TRUE(rt_->session_dir());
  EXPECT_EQ(stats()["observationsWritten"], 1u);
}

}  // namespace
}  // namespace teleop::recorder_episodes_test

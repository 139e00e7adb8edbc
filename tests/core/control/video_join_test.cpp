/*
 * Checks how VideoJoin pairs camera frames with joint states into rows. Tests feed states and
 * frames in by hand, then call step with a made-up time and look at the rows it hands back, or
 * read a camera's track directly. Capture instants decide what belongs together; arrival times and
 * the time given to step decide how long a row waits. With an anchor camera its frames make the
 * rows, without one the states do.
 */
#include "core/control/video_join.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teleop::video_join_test {
namespace {

JointMap joints_at(double v) { return JointMap{{"j1", v}, {"j2", -v}}; }

// Two cameras, "front" anchors the rows, "wrist" must join within tol_us.
VideoJoin two_cameras(std::uint64_t tol_us = 20'000, std::uint64_t max_wait_us = 200'000,
                      std::uint64_t hold_us = 50'000) {
  return VideoJoin({"front", "wrist"}, std::string("front"), tol_us, max_wait_us, hold_us);
}

TEST(VideoJoin, AnchorRowWithSilentCameraIsEmittedAfterMaxWaitAsIncomplete) {
  VideoJoin join = two_cameras();
  join.add_state(1'000'000, 7, joints_at(1.0), 0);
  // The frame is captured at 1'000'000 but arrives at 5'000'000, and the wait counts from arrival:
  // 5'000'000 + 200'000 is the first time that releases the row, one microsecond less keeps it
  // pending.
  join.on_video_frame("front", 1'000'000, 11, /*arrival*/ 5'000'000);

  EXPECT_TRUE(join.step(5'000'000 + 199'999).empty());
  EXPECT_EQ(join.pending_rows().size(), 1u);

  auto rows = join.step(5'000'000 + 200'000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].t_capture_us, 1'000'000u);
  EXPECT_EQ(rows[0].missing, std::vector<std::string>{"wrist"});
  EXPECT_EQ(rows[0].images.at("front"), (FrameRef{1'000'000, 11}));
  EXPECT_EQ(rows[0].observation_id, 7u);
  EXPECT_TRUE(rows[0].exact);
  EXPECT_EQ(join.rows_emitted(), 1u);
  EXPECT_EQ(join.rows_incomplete(), 1u);
  EXPECT_TRUE(join.pending_rows().empty());
}

struct NearestCase {
  const char* name;
  std::vector<std::uint64_t> wrist_frames;
  std::uint64_t tol_us;
  std::optional<std::uint64_t> joined;  // capture instant of the joined wrist frame
};

TEST(VideoJoin, OtherCameraJoinsNearestFrameWithinTolerance) {
  // With the anchor at 1'000'000, frames at 990'000 and 1'010'000 are both 10'000 away, so a
  // tolerance of 20'000 takes the earlier and 5'000 takes neither. At 980'000 and 1'004'000 the
  // distances are 20'000 and 4'000, so the later wins.
  const std::vector<NearestCase> cases = {
      {"tie goes to the earlier", {990'000, 1'010'000}, 20'000, 990'000},
      {"tie beyond tolerance joins neither", {990'000, 1'010'000}, 5'000, std::nullopt},
      {"later is nearer", {980'000, 1'004'000}, 20'000, 1'004'000},
      {"only an earlier frame, row forced by the wait", {995'000}, 20'000, 995'000},
      {"exact instant", {1'000'000, 1'000'000 + 1}, 0, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoJoin join = two_cameras(c.tol_us);
    join.add_state(1'000'000, 1, joints_at(0.5), 0);
    for (std::size_t i = 0; i < c.wrist_frames.size(); ++i) {
      join.on_video_frame("wrist", c.wrist_frames[i], static_cast<std::uint32_t>(100 + i), 0);
    }
    join.on_video_frame("front", 1'000'000, 1, 0);
    auto rows = join.step(1'000'000);  // max wait passed for any row made at 0
    ASSERT_EQ(rows.size(), 1u);
    if (c.joined) {
      ASSERT_TRUE(rows[0].images.count("wrist"));
      EXPECT_EQ(rows[0].images.at("wrist").capture_us, *c.joined);
      EXPECT_TRUE(rows[0].missing.empty());
      // Both instants are unsigned, so the smaller is taken from the larger; 1'000'000 - 990'000
      // gives 10'000 where the reverse would wrap.
      const std::uint64_t skew =
          *c.joined > 1'000'000 ? *c.joined - 1'000'000 : 1'000'000 - *c.joined;
      EXPECT_EQ(rows[0].skew_us, skew);
    } else {
      EXPECT_EQ(rows[0].missing, std::vector<std::string>{"wrist"});
      EXPECT_EQ(rows[0].skew_us, 0u);
    }
  }
}

TEST(VideoJoin, RowBeyondNewestStateWaitsForStateOrHold) {
  // The long max wait stays out of play, so the 50'000 hold is what runs out first: arrival 10'000
  // + 50'000 = 60'000.
  VideoJoin join = two_cameras(20'000, 1'000'000, 50'000);
  join.add_state(900'000, 1, joints_at(0.0), 0);
  join.on_video_frame("wrist", 1'001'000, 5, 0);  // other camera already past the instant
  join.on_video_frame("front", 1'000'000, 1, 10'000);

  EXPECT_TRUE(join.step(10'000).empty()) << "newest state is before the instant";
  EXPECT_TRUE(join.step(59'999).empty());

  // A state at the instant arrives: the row goes out at once, bracketed.
  join.add_state(1'100'000, 2, joints_at(1.0), 0);
  // 20'000 is well before the hold ends at 60'000, so it is the new state that lets the row go.
  auto rows = join.step(20'000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].bracketed);
  EXPECT_EQ(rows[0].observation_id, 2u);  // halfway: the later sample counts as nearer
  EXPECT_EQ(rows[0].gap_us, 100'000u);

  // Without a later state the hold time releases it as Nearest.
  VideoJoin held = two_cameras(20'000, 1'000'000, 50'000);
  held.add_state(900'000, 1, joints_at(0.0), 0);
  held.on_video_frame("wrist", 1'001'000, 5, 0);
  held.on_video_frame("front", 1'000'000, 1, 10'000);
  EXPECT_TRUE(held.step(59'999).empty());
  rows = held.step(60'000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].bracketed);
  EXPECT_FALSE(rows[0].exact);
  EXPECT_EQ(rows[0].gap_us, 100'000u);
}

TEST(VideoJoin, RowWithoutAnyStateIsDroppedAndCounted) {
  VideoJoin join = two_cameras();
  join.on_video_frame("front", 1'000'000, 1, 0);
  // At 200'000 both the hold and the max wait are over, yet there is no state to take joints from,
  // so the row leaves the pending list without being returned.
  EXPECT_TRUE(join.step(200'000).empty());
  EXPECT_TRUE(join.pending_rows().empty());
  EXPECT_EQ(join.states().misses_empty(), 1u);
  EXPECT_EQ(join.rows_emitted(), 0u);
}

TEST(VideoJoin, WithoutAnchorEveryStateIsAnExactRow) {
  VideoJoin join({"front"}, std::nullopt, 20'000, 200'000, 50'000);
  join.on_video_frame("front", 1'000'000, 3, 0);
  join.on_video_frame("front", 1'040'000, 4, 0);
  join.add_state(1'000'000, 10, joints_at(1.0), 0);
  join.add_state(1'033'000, 11, joints_at(2.0), 0);
  // Time 0 is enough because each row's instant is a state's own and a frame at or past it is
  // already in. The second state, 1'033'000, is 33'000 from the first frame and 7'000 from the
  // second.
  auto rows = join.step(0);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.gap_us, 0u);
    EXPECT_TRUE(row.bracketed);
    EXPECT_TRUE(row.exact);
  }
  EXPECT_EQ(rows[0].images.at("front").frame_id, 3u);
  EXPECT_EQ(rows[1].images.at("front").frame_id, 4u);  // 7 ms away
  EXPECT_EQ(rows[1].joints, joints_at(2.0));
  EXPECT_EQ(rows[1].observation_id, 11u);
}

TEST(VideoJoin, RowsOfOneStepComeOutInInstantOrder) {
  VideoJoin join({"front"}, std::string("front"), 20'000, 200'000, 0);
  // States at 0 and 2'000'000 bracket all three frames, so one step releases them together and the
  // order seen is the join's own, not that of arrival.
  join.add_state(0, 1, joints_at(0.0), 0);
  join.add_state(2'000'000, 2, joints_at(1.0), 0);
  for (std::uint64_t t : {1'300'000u, 1'100'000u, 1'200'000u})
    join.on_video_frame("front", t, 0, 0);
  auto rows = join.step(0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].t_capture_us, 1'100'000u);
  EXPECT_EQ(rows[1].t_capture_us, 1'200'000u);
  EXPECT_EQ(rows[2].t_capture_us, 1'300'000u);
}

TEST(VideoJoin, FramesKeepCaptureOrderAndTheLimit) {
  VideoJoin join({"wrist"}, std::nullopt, 0, 0, 0);
  join.on_video_frame("wrist", 20, 2, 0);
  join.on_video_frame("wrist", 10, 1, 0);
  join.on_video_frame("wrist", 20, 3, 0);  // equal instant: after the earlier arrival
  const CameraTrack* t = join.track("wrist");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->frames.size(), 3u);
  EXPECT_EQ(t->frames[0].frame_id, 1u);
  EXPECT_EQ(t->frames[1].frame_id, 2u);
  EXPECT_EQ(t->frames[2].frame_id, 3u);

  VideoJoin full({"wrist"}, std::nullopt, 0, 0, 0);
  // Fills the track exactly to its limit, with instants rising from 1'000, so one more frame
  // forces one out.
  for (std::uint32_t i = 0; i < kCameraFrameLimit; ++i)
    full.on_video_frame("wrist", 1'000 + i, i, 0);
  full.on_video_frame("wrist", 5, 9'999, 0);  // older than every kept frame: in, then out again
  t = full.track("wrist");
  EXPECT_EQ(t->frames.size(), kCameraFrameLimit);
  EXPECT_EQ(t->frames.front().capture_us, 1'000u);
  EXPECT_EQ(t->frames_seen, kCameraFrameLimit + 1);

  full.bump_camera_counter("wrist");
  full.bump_camera_counter("unknown");  // a label outside the announce gets its own track
  // t was taken before the track for "unknown" was made and is read again here, so adding a track
  // must leave existing ones where they are. The bump counts the frame as seen and as unstamped.
  EXPECT_EQ(t->frames_seen, kCameraFrameLimit + 2);
  EXPECT_EQ(t->frames_unstamped, 1u);
  ASSERT_NE(full.track("unknown"), nullptr);
  EXPECT_EQ(full.track("unknown")->frames_unstamped, 1u);
}

TEST(VideoJoin, OldFramesOfOtherCamerasAreTrimmedWhileRowsWait) {
  VideoJoin join = two_cameras(20'000, 10'000'000, 10'000'000);
  for (std::uint32_t i = 0; i < 100; ++i) join.on_video_frame("wrist", 1'000ull * i, i, 0);
  join.on_video_frame("front", 5'000'000, 1, 0);  // waits: no state, wrist far behind
  EXPECT_TRUE(join.step(1).empty());
  // Every wrist frame is older than 5 s - 1 s: only the newest 64 of them stay.
  const CameraTrack* t = join.track("wrist");
  ASSERT_EQ(t->frames.size(), kCameraOldFrameKeep);
  // Ids 0 to 99 went in and 64 stay, so the oldest left is 100 - 64 = 36.
  EXPECT_EQ(t->frames.front().frame_id, 36u);
}

TEST(VideoJoin, EpochResetEmptiesFramesStatesAndRowsButKeepsCounters) {
  VideoJoin join = two_cameras();
  // A row with no state at all is counted as a miss before the reset.
  join.on_video_frame("front", 500, 9, 0);
  EXPECT_TRUE(join.step(200'000).empty());
  ASSERT_EQ(join.states().misses_empty(), 1u);
  join.add_state(1'000, 1, joints_at(0.0), 0);
  join.on_video_frame("front", 1'000, 1, 0);
  join.on_video_frame("wrist", 1'000, 2, 0);
  // Frames, a state and a waiting row are all in place here, so the reset has something to empty
  // in each.
  join.reset_epoch();
  EXPECT_EQ(join.states().misses_empty(), 1u);
  EXPECT_TRUE(join.pending_rows().empty());
  EXPECT_TRUE(join.states().empty());
  EXPECT_TRUE(join.track("front")->frames.empty());
  EXPECT_EQ(join.track("front")->frames_seen, 2u);
  EXPECT_EQ(join.track("wrist")->frames_seen, 1u);
}

}  // namespace
}  // namespace teleop::video_join_test

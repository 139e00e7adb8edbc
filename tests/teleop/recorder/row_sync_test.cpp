// Row synchronisation: watermark waits, the nearest-frame join, trimming, and the
// camera timelines with their pts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "recorder_fixture.hpp"

namespace teleop::row_sync_test {
namespace {

// One pass over a single row whose instant is 1'000'000 µs, so a frame at 960'000 lies 40 ms
// before it and one at 1'030'000 lies 30 ms after. `tol_ms` is in milliseconds, the other times in
// microseconds.
struct JoinCase {
  const char* name;
  double tol_ms;
  std::vector<std::uint64_t> frames;  // pts of the one camera, in arrival order
  std::uint64_t now_us;               // pass time; the row arrived at 0
  bool goes_out;
  std::optional<std::uint64_t> joined;  // pts joined, none when incomplete
};

class JoinTable : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinTable, JoinsTheNearestFrameOnceTheWatermarkPasses) {
  const auto& c = GetParam();
  // The 400 ms maximum wait is the same for each case, so a row that arrived at 0 is released at
  // `now_us` 400'000 whatever the camera has delivered.
  RowSync sync(c.tol_ms, 400.0, {"cam"});
  for (std::uint32_t i = 0; i < c.frames.size(); ++i)
    sync.timelines["cam"].insert(TimelineEntry{c.frames[i], i + 1});
  sync.pending.push_back(RowSyncPending{1'000'000, 7, 0});
  const auto rows = sync.take_ready(c.now_us);
  ASSERT_EQ(rows.size(), c.goes_out ? 1u : 0u);
  EXPECT_EQ(sync.pending.size(), c.goes_out ? 0u : 1u);
  if (!c.goes_out) return;
  EXPECT_EQ(sync.emitted, 1u);
  // A row without a frame in tolerance still goes out; it counts as emitted and as incomplete.
  EXPECT_EQ(sync.incomplete, c.joined ? 0u : 1u);
  if (c.joined) {
    ASSERT_EQ(rows[0].frames.count("cam"), 1u);
    EXPECT_EQ(rows[0].frames.at("cam").pts, *c.joined);
  } else {
    EXPECT_TRUE(rows[0].frames.empty());
  }
}

// With 960'000 and 1'030'000 the later frame wins, 30 ms against 40; a tolerance of 20 ms rejects
// both. A stalled camera still gives its 960'000 frame after the wait, since 40 ms is within 50.
// The wait is inclusive: 400'000 releases the row, 399'999 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinTable,
    ::testing::Values(
        JoinCase{"WaitsForTheWatermark", 50, {960'000}, 0, false, std::nullopt},
        JoinCase{"NearerLaterFrameWins", 50, {960'000, 1'030'000}, 0, true, 1'030'000},
        JoinCase{"OutsideToleranceIsIncomplete", 20, {960'000, 1'030'000}, 0, true, std::nullopt},
        JoinCase{"TieGoesToTheEarlierFrame", 50, {970'000, 1'030'000}, 0, true, 970'000},
        JoinCase{"ExactFrame", 50, {1'000'000}, 0, true, 1'000'000},
        JoinCase{"OutOfOrderArrivalStillJoins", 50, {1'030'000, 990'000}, 0, true, 990'000},
        JoinCase{"StalledCameraAfterMaxWait", 50, {960'000}, 400'000, true, 960'000},
        JoinCase{"NoFramesAfterMaxWait", 50, {}, 400'000, true, std::nullopt},
        JoinCase{"JustBeforeMaxWait", 50, {}, 399'999, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RowSync, WithoutCamerasEveryRowGoesOutAtOnce) {
  RowSync sync(50, 400, {});
  sync.pending.push_back(RowSyncPending{5, 1, 0});
  const auto rows = sync.take_ready(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].skew, 0u);
  EXPECT_EQ(sync.incomplete, 0u);
}

// At 100 µs no row has reached the maximum wait, so the newest frame of each camera decides. Row 1
// is passed by both but lies about a second from their frames, so it leaves with nothing joined.
TEST(RowSync, AHeldRowDoesNotHoldBackALaterReadyOneAndRowsLeaveInInstantOrder) {
  RowSync sync(50, 400, {"a", "b"});
  sync.timelines["a"].insert({2'000'000, 1});
  sync.timelines["b"].insert({1'990'000, 1});
  sync.pending.push_back(RowSyncPending{1'995'000, 2, 0});  // b has not passed it yet
  sync.pending.push_back(RowSyncPending{1'000'000, 1, 0});  // old enough for both
  sync.pending.push_back(RowSyncPending{1'980'000, 3, 0});
  const auto rows = sync.take_ready(100);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].oid, 1u);
  EXPECT_EQ(rows[1].oid, 3u);
  ASSERT_EQ(sync.pending.size(), 1u);
  EXPECT_EQ(sync.pending.front().oid, 2u);
  // Row 3 joined both cameras: skew is the spread of their pts.
  EXPECT_EQ(rows[1].skew, 10'000u);
}

TEST(RowSync, TrimKeepsTheNewest64FramesOlderThanTheCutoff) {
  RowSync sync(50, 400, {"a"});
  for (std::uint32_t i = 0; i < 200; ++i) sync.timelines["a"].insert({1000ull * i, i + 1});
  sync.pending.push_back(RowSyncPending{2'000'000, 1, 0});  // cutoff 1'000'000: all 200 older
  // The newest frame, 199'000, has not reached the row, so nothing goes out, yet the pass still
  // trims the timeline.
  EXPECT_TRUE(sync.take_ready(0).empty());
  const auto& e = sync.timelines["a"].entries;
  ASSERT_EQ(e.size(), 64u);
  // Frames 0 to 135 are gone; the 64 left run from 136'000 to 199'000.
  EXPECT_EQ(e.front().pts, 136'000u);
}

TEST(Timeline, KeepsPtsOrderArrivalOrderForTiesAndItsLimit) {
  Timeline t;
  t.insert({10, 1});
  t.insert({30, 2});
  t.insert({20, 3});
  t.insert({20, 4});
  std::vector<std::uint32_t> order;
  for (const auto& e : t.entries) order.push_back(e.frame_number);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 4, 2}));
  for (std::uint32_t i = 0; i < 600; ++i) t.insert({100ull + i, 10 + i});
  EXPECT_EQ(t.entries.size(), 512u);
  // Of 604 entries the 92 with the smallest pts leave: the first four and 88 of the later ones, so
  // the front is 188.
  EXPECT_EQ(t.entries.front().pts, 100u + 600u - 512u);
}

TEST(NtpToPts, ConvertsAgainstTheVideoEpoch) {
  EXPECT_EQ(ntp_to_pts_us(testing::ntp_of_pts(1'234'567), testing::kEpochMs), 1'234'567);
  // An epoch 1 ms after the capture gives a negative pts, not an unsigned wrap.
  EXPECT_EQ(ntp_to_pts_us(testing::ntp_of_pts(0), testing::kEpochMs + 1.0), -1000);
  // NTP zero is long before the Unix epoch.
  EXPECT_LT(ntp_to_pts_us(0, 0.0), 0);
  // A NaN epoch counts as zero, so the result is plain Unix microseconds.
  EXPECT_EQ(ntp_to_pts_us(testing::ntp_of_pts(5), std::numeric_limits<double>::quiet_NaN()),
            static_cast<std::int64_t>(testing::kEpochMs) * 1000 + 5);
}

using testing::RecorderTest;

TEST_F(RecorderTest, CameraIntakeNumbersFramesAndCountsUnsyncedOnes) {
  make();
  track("front");
  frame("front", 1000);  // before any epoch: dropped, nothing counted
  rt_->pump();
  ASSERT_TRUE(rt_->row_sync());  // the track event created it, without cameras
  EXPECT_TRUE(rt_->row_sync()->cameras.empty());
  announce_cams({"wrist", "top"});
  rt_->pump();
  EXPECT_EQ(rt_->row_sync()->cameras, (std::vector<std::string>{"wrist", "top"}));
  // It counts as seen and unsynced but takes no frame number, so the next two frames are numbered
  // 1 and 2.
  frame("front", std::nullopt);  // no capture time
  frame("front", 2000);
  frame("front", 3000);
  rt_->pump();
  // A camera the announcement did not list is appended after the announced ones once its frames
  // are taken in.
  EXPECT_EQ(rt_->row_sync()->cameras, (std::vector<std::string>{"wrist", "top", "front"}));
  const auto& tl = rt_->row_sync()->timelines.at("front");
  EXPECT_EQ(tl.seen, 3u);
  EXPECT_EQ(tl.unsynced, 1u);
  EXPECT_EQ(rt_->pixel_frames("front"), (std::vector<std::uint32_t>{1, 2}));
  for (int i = 0; i < 70; ++i) {
    frame("front", 4000u + i);
    // Pumping every ten frames keeps the inbox below its limit of 32 video frames; otherwise the
    // oldest would be dropped before they were numbered.
    if (i % 10 == 9) rt_->pump();
  }
  const auto kept = rt_->pixel_frames("front");
  ASSERT_EQ(kept.size(), 64u);
  // Numbers 3 to 72 were added to 1 and 2, and the newest 64 pixel frames stay: 9 to 72.
  EXPECT_EQ(kept.front(), 72u - 63u);
  EXPECT_EQ(kept.back(), 72u);
}

}  // namespace
}  // namespace teleop::row_sync_test

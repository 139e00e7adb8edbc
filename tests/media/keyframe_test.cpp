/*
 * Checks keyframe_pacer(), which is called once per frame with its RTP timestamp, a running loss
 * count and the time, and returns whether to ask for a keyframe now. The pacer struct carries the
 * state from call to call, so order matters: a first frame as reference, then eight gaps before a
 * long gap can be judged. Track moves timestamp and clock together and warms the pacer up for
 * this. With new loss, a long gap opens a recovery window; without it, the gap only counts as
 * skipped.
 */
#include "media/keyframe.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace teleop::keyframe_test {
namespace {

// Feeds a steady 30 fps track: `n` frames after the first, gaps of 3000, at 1/30 s steps.
struct Track {
  KeyframePacer pacer;
  std::uint32_t ts = 1000;
  double now = 10.0;
  std::uint64_t lost = 12;

  bool frame(std::int64_t gap, std::optional<std::uint64_t> lost_now, double dt = 1.0 / 30) {
    // The sum is done in 64 bits and then cut to 32, so a negative gap steps the timestamp back.
    ts = static_cast<std::uint32_t>(static_cast<std::int64_t>(ts) + gap);
    now += dt;
    return keyframe_pacer(pacer, ts, lost_now, now);
  }
  void warm(int gaps) {
    EXPECT_FALSE(keyframe_pacer(pacer, ts, lost, now));
    for (int i = 0; i < gaps; ++i) EXPECT_FALSE(frame(3000, lost));
  }
};

TEST(KeyframePacer, FirstFrameOnlyRecordsItsTimestamp) {
  KeyframePacer p;
  EXPECT_FALSE(keyframe_pacer(p, 5, 100, 0.0));
  EXPECT_EQ(p.last_rtp_timestamp, 5u);
  EXPECT_EQ(p.last_lost, 100u);
  EXPECT_TRUE(p.gaps.empty());
  EXPECT_EQ(p.keyframes_requested, 0u);
}

TEST(KeyframePacer, LongGapThresholdIsStrictlyAboveOnePointSixMedians) {
  struct Case {
    std::int64_t gap;
    bool long_gap;
  };
  // The median gap is 3000, so the limit is 1.6 * 3000 = 4800: a gap of 4800 passes and 4801 is
  // long.
  for (Case c : {Case{4800, false}, Case{4801, true}}) {
    Track t;
    t.warm(10);
    const bool asked = t.frame(c.gap, t.lost + 3);
    EXPECT_EQ(asked, c.long_gap) << c.gap;
    EXPECT_EQ(t.pacer.frames_missing, c.long_gap ? 1u : 0u) << c.gap;
  }
}

TEST(KeyframePacer, LossOpensARecoveryWindowWithPacedRequests) {
  Track t;
  t.warm(10);
  const double start = t.now + 1.0 / 30;
  EXPECT_TRUE(t.frame(6000, 15));
  EXPECT_EQ(t.pacer.frames_missing, 1u);
  EXPECT_EQ(t.pacer.keyframe_recoveries, 1u);
  EXPECT_EQ(t.pacer.keyframes_requested, 1u);
  std::vector<double> requests;
  for (int i = 0; i < 90; ++i) {
    if (t.frame(3000, 15)) requests.push_back(t.now - start);
  }
  ASSERT_EQ(requests.size(), 3u);
  // Requests are 0.5 s apart but can only go out with a frame. Each may slip by up to one frame,
  // so the tolerance grows by 1/30 s.
  EXPECT_NEAR(requests[0], 0.5, 1.0 / 30 + 1e-9);
  EXPECT_NEAR(requests[1], 1.0, 2.0 / 30 + 1e-9);
  EXPECT_NEAR(requests[2], 1.5, 3.0 / 30 + 1e-9);
  EXPECT_LT(requests[2], 1.6);
  EXPECT_EQ(t.pacer.keyframes_requested, 4u);
}

TEST(KeyframePacer, LongGapWithoutNewLossIsASkipAtCapture) {
  Track t;
  t.warm(10);
  EXPECT_FALSE(t.frame(6000, 12));
  EXPECT_EQ(t.pacer.frames_skipped_at_capture, 1u);
  EXPECT_EQ(t.pacer.frames_missing, 0u);
  EXPECT_EQ(t.pacer.recover_until_s, 0.0);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(t.frame(3000, 12));
  EXPECT_EQ(t.pacer.gaps.size(), 30u);  // the long gap was not recorded
}

TEST(KeyframePacer, NoLossCountGivenCountsAsLoss) {
  Track t;
  t.warm(10);
  EXPECT_TRUE(t.frame(6000, std::nullopt));
  EXPECT_EQ(t.pacer.frames_missing, 1u);
  EXPECT_EQ(t.pacer.last_lost, 12u);  // kept as it was
}

TEST(KeyframePacer, SecondLossInsideTheWindowExtendsIt) {
  Track t;
  t.warm(10);
  EXPECT_TRUE(t.frame(6000, 13));
  const double first = t.now;
  for (int i = 0; i < 29; ++i) t.frame(3000, 13);
  // 29/30 s have passed, so this step lands 1.1 s after the first loss, inside its 1.6 s window,
  // and moves the end to 2.7 s.
  EXPECT_TRUE(t.frame(6000, 14, 1.1 - 29.0 / 30));
  EXPECT_NEAR(t.now - first, 1.1, 1e-9);
  EXPECT_EQ(t.pacer.keyframe_recoveries, 1u);
  EXPECT_EQ(t.pacer.frames_missing, 2u);
  EXPECT_DOUBLE_EQ(t.pacer.recover_until_s, t.now + 1.6);
}

TEST(KeyframePacer, BackwardsOrRepeatedTimestampEmptiesTheGaps) {
  for (std::int64_t bad : {0, -3000}) {
    Track t;
    t.warm(10);
    EXPECT_FALSE(t.frame(bad, t.lost));
    EXPECT_TRUE(t.pacer.gaps.empty());
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(t.frame(3000, t.lost));
    // Seven gaps known: a long gap with loss is not detected yet.
    EXPECT_FALSE(t.frame(9000, 20));
    // This 9000 is kept as the eighth gap. Seven gaps of 3000 and one of 9000 still have the
    // median 3000, so the next 9000 is above 4800.
    EXPECT_EQ(t.pacer.frames_missing, 0u);
    // The eighth normal gap arms detection again.
    EXPECT_TRUE(t.frame(9000, 21));
    EXPECT_EQ(t.pacer.frames_missing, 1u);
  }
}

TEST(KeyframePacer, TimestampWrapGivesASmallPositiveGap) {
  KeyframePacer p;
  EXPECT_FALSE(keyframe_pacer(p, 0xFFFFF000u, 0, 1.0));
  EXPECT_FALSE(keyframe_pacer(p, 0xFFFFF000u + 3000u, 0, 1.1));  // wraps past 2^32
  ASSERT_EQ(p.gaps.size(), 1u);
  EXPECT_EQ(p.gaps.front(), 3000);
}

TEST(KeyframePacer, GapWindowKeepsThirtyAndUsesTheUpperMedian) {
  KeyframePacer p;
  std::uint32_t ts = 0;
  keyframe_pacer(p, ts, 0, 0);
  // Eight gaps: four of 1000, four of 3000; upper median 3000, so 4800 is not long.
  for (int i = 0; i < 8; ++i) {
    ts += i < 4 ? 1000 : 3000;
    keyframe_pacer(p, ts, 0, 0);
  }
  ts += 4800;
  // A lower median of 1000 would put the limit at 1600, and the mean of 2000 at 3200. With either,
  // this gap and the risen loss count would give a missing frame.
  EXPECT_FALSE(keyframe_pacer(p, ts, 1, 0));
  EXPECT_EQ(p.frames_missing, 0u);
  for (int i = 0; i < 40; ++i) {
    ts += 3000;
    keyframe_pacer(p, ts, 1, 0);
  }
  EXPECT_EQ(p.gaps.size(), 30u);
}

}  // namespace
}  // namespace teleop::keyframe_test

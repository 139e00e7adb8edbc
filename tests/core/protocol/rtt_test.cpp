/*
 * Drives an RttTracker with chosen clock readings and checks what it sends and what it measures.
 * tick returns encoded frames: pongs for the pings handed to on_ping, then a ping of its own when
 * one is due. on_pong looks up the echoed send time among the pings still held, and a match feeds
 * the last value, the sample window and a record for that peer. A tick that pings must therefore
 * come before a pong can match. Times go in as seconds, while frames and results use whole
 * microseconds. The closing tests check the statistics JSON built from this state.
 */
#include "core/protocol/rtt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/numeric.hpp"
#include "core/protocol/wire.hpp"

namespace teleop::rtt_test {
namespace {

// Frames as the receiving peer sees them.
std::vector<Frame> decode_all(const std::vector<std::string>& frames) {
  std::vector<Frame> out;
  for (const auto& bytes : frames) {
    auto frame = decode_frame(WireSchema{}, bytes);
    // A frame that does not decode fails the test without stopping it and is left out, so the
    // callers' size checks fail too.
    EXPECT_TRUE(frame.ok());
    if (frame.ok()) out.push_back(std::move(frame).value());
  }
  return out;
}

TEST(RttTracker, PingScheduleCountsFromTheTickThatSent) {
  RttTracker rtt(2.0);
  struct Step {
    double now_s;
    bool pings;
  };
  // Rate 2 means 0.5 s between pings. The first tick pings at once, 0.3 is too early, 0.5 is
  // exactly due, and 1.2 comes 0.2 s after the due time of 1.0.
  const std::vector<Step> steps = {{0.0, true}, {0.3, false}, {0.5, true}, {1.2, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now_s);
    const auto frames = decode_all(rtt.tick(s.now_s));
    ASSERT_EQ(frames.size(), s.pings ? 1u : 0u);
    if (s.pings) {
      ASSERT_TRUE(std::holds_alternative<PingFrame>(frames[0]));
      EXPECT_EQ(std::get<PingFrame>(frames[0]).t_us, secs_to_us(s.now_s));
    }
  }
  // Counted from the late tick: 1.2 + 0.5 = 1.7. Counting from the due time would give 1.5.
  EXPECT_DOUBLE_EQ(rtt.next_ping(), 1.7);
  EXPECT_EQ(rtt.pings_sent(), 3u);
}

TEST(RttTracker, RateWithoutIntervalNeverPingsButAnswers) {
  for (double rate : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(rate);
    RttTracker rtt(rate);
    EXPECT_TRUE(rtt.tick(0.0).empty());
    // Answering does not depend on the rate, so the tick at 100 s still returns this one pong.
    rtt.on_ping(123, 1.0);
    const auto frames = rtt.tick(100.0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], static_cast<char>(FrameKind::Pong));
    EXPECT_EQ(rtt.pings_sent(), 0u);
    EXPECT_EQ(rtt.pings_answered(), 1u);
  }
}

TEST(RttTracker, PongCarriesHoldTimeAndComesBeforeThePing) {
  RttTracker rtt(1.0);
  rtt.on_ping(777, 0.001);  // received at 1,000 us
  const auto frames = decode_all(rtt.tick(0.0045));
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<PongFrame>(frames[0]));
  // The sender's 777 comes back unchanged, and the hold is 4,500 - 1,000 = 3,500 us.
  EXPECT_EQ(std::get<PongFrame>(frames[0]), (PongFrame{777, 3500}));
  EXPECT_TRUE(std::holds_alternative<PingFrame>(frames[1]));
  EXPECT_EQ(rtt.to_answer_count(), 0u);
}

TEST(RttTracker, HoldIsZeroWhenClockRunsBackwardsAndCappedAtU32) {
  RttTracker rtt(0.0);
  rtt.on_ping(1, 5.0);
  rtt.on_ping(2, 0.0);
  const auto frames = decode_all(rtt.tick(5000.0));  // 5,000 s later than the second ping
  ASSERT_EQ(frames.size(), 2u);
  // This is the first ping's pong: held 4,995 s, or 4,995,000,000 us, which is above the 32-bit
  // maximum of 4,294,967,295.
  EXPECT_EQ(std::get<PongFrame>(frames[0]).hold_us, 0xFFFFFFFFu);
  RttTracker back(0.0);
  back.on_ping(1, 5.0);
  // Answered at 1 s though received at 5 s: the negative hold becomes 0 and does not wrap to a
  // huge unsigned value.
  const auto late = decode_all(back.tick(1.0));
  EXPECT_EQ(std::get<PongFrame>(late[0]).hold_us, 0u);
}

TEST(RttTracker, NinePingsBeforeATickGiveEightPongs) {
  RttTracker rtt(0.0);
  // Eight pings can wait for an answer. The ninth pushes out the oldest, so echoes 2 to 9 remain
  // and the dropped ping never counts as answered.
  for (std::uint64_t i = 1; i <= 9; ++i) rtt.on_ping(i, 0.0);
  const auto frames = decode_all(rtt.tick(0.0));
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(std::get<PongFrame>(frames.front()).echo_us, 2u);
  EXPECT_EQ(std::get<PongFrame>(frames.back()).echo_us, 9u);
  EXPECT_EQ(rtt.pings_answered(), 8u);
}

// A tracker that pinged at 1 s (echo 1,000,000 us).
class RttPongTest : public ::testing::Test {
 protected:
  // The first tick pings at once, which leaves kEcho outstanding for each test. The frames
  // themselves are not needed here.
  RttPongTest() : rtt(1.0) { (void)rtt.tick(1.0); }
  static constexpr std::uint64_t kEcho = 1'000'000;
  RttTracker rtt;
};

TEST_F(RttPongTest, AcceptsAndSubtractsHold) {
  // 10,000 us passed since the ping, and the peer held it for 2,000 of them, which leaves 8,000.
  rtt.on_pong("a", kEcho, 2'000, 1.010);
  EXPECT_EQ(rtt.pongs_matched(), 1u);
  EXPECT_EQ(rtt.last(), 8'000u);
  ASSERT_EQ(rtt.peers().size(), 1u);
  EXPECT_EQ(rtt.peers()[0].last_rtt_us, 8'000u);
  EXPECT_EQ(rtt.peers()[0].last_echo, kEcho);
}

TEST_F(RttPongTest, UnknownEchoIsUnmatched) {
  rtt.on_pong("a", 42, 0, 1.5);
  EXPECT_EQ(rtt.pongs_unmatched(), 1u);
  EXPECT_EQ(rtt.pongs_matched(), 0u);
  EXPECT_TRUE(rtt.peers().empty());
}

TEST_F(RttPongTest, TwoPeersMatchOnePingButARepeatDoesNot) {
  rtt.on_pong("a", kEcho, 0, 1.01);
  rtt.on_pong("b", kEcho, 0, 1.02);
  // A matched ping stays outstanding so that other peers can answer it. The repeat is refused
  // because this peer already matched that echo, and last() stays at b's 20,000 instead of
  // becoming 30,000.
  rtt.on_pong("a", kEcho, 0, 1.03);
  EXPECT_EQ(rtt.pongs_matched(), 2u);
  EXPECT_EQ(rtt.pongs_unmatched(), 1u);
  EXPECT_EQ(rtt.peers().size(), 2u);
  EXPECT_EQ(rtt.last(), 20'000u);
}

TEST_F(RttPongTest, OlderPongAfterNewerFromSamePeerIsUnmatched) {
  (void)rtt.tick(2.0);  // second ping at 2,000,000
  rtt.on_pong("a", 2'000'000, 0, 2.01);
  // The first ping is still held, but this peer has already matched a later echo, so its older one
  // is refused.
  rtt.on_pong("a", kEcho, 0, 2.02);
  EXPECT_EQ(rtt.pongs_matched(), 1u);
  EXPECT_EQ(rtt.pongs_unmatched(), 1u);
}

TEST_F(RttPongTest, HoldLargerThanElapsedGivesZero) {
  // Only 500,000 us passed, less than the claimed hold. The difference stops at 0, and the pong
  // still counts as matched.
  rtt.on_pong("a", kEcho, 4'000'000'000u, 1.5);
  EXPECT_EQ(rtt.pongs_matched(), 1u);
  EXPECT_EQ(rtt.last(), 0u);
}

TEST_F(RttPongTest, TenSecondsIsTheLargestPlausibleRoundTrip) {
  rtt.on_pong("a", kEcho, 0, 11.000001);  // 10,000,001 us
  EXPECT_EQ(rtt.pongs_unmatched(), 1u);
  EXPECT_EQ(rtt.pongs_matched(), 0u);
  // The refused pong left nothing behind, so the same peer may use the echo again. A hold of 1 us
  // brings the result exactly to the limit, which is included.
  rtt.on_pong("a", kEcho, 1, 11.000001);  // 10,000,000 us
  EXPECT_EQ(rtt.pongs_matched(), 1u);
  EXPECT_EQ(rtt.last(), 10'000'000u);
}

TEST(RttTracker, NinthPingEvictsTheFirstSendTime) {
  RttTracker rtt(1.0);
  for (int i = 0; i < 9; ++i) (void)rtt.tick(static_cast<double>(i));
  EXPECT_EQ(rtt.outstanding_count(), 8u);
  // The round trip would be 9 s, under the ten-second limit, so the refusal comes from the
  // eviction alone.
  rtt.on_pong("a", 0, 0, 9.0);  // echo of the first ping (sent at 0 us)
  EXPECT_EQ(rtt.pongs_unmatched(), 1u);
  rtt.on_pong("a", 1'000'000, 0, 9.0);
  EXPECT_EQ(rtt.pongs_matched(), 1u);
}

TEST(RttTracker, NinthPeerEvictsTheFirstPeer) {
  RttTracker rtt(1.0);
  (void)rtt.tick(0.0);
  // All nine peers answer the single ping sent at 0, each with its first pong, so every one
  // matches.
  for (int i = 0; i < 9; ++i) rtt.on_pong("peer" + std::to_string(i), 0, 0, 0.01);
  ASSERT_EQ(rtt.peers().size(), 8u);
  EXPECT_EQ(rtt.peers().front().peer, "peer1");
  EXPECT_EQ(rtt.peers().back().peer, "peer8");
  // The evicted peer comes back as a new record, so the same echo is accepted again.
  rtt.on_pong("peer0", 0, 0, 0.02);
  EXPECT_EQ(rtt.pongs_matched(), 10u);
  EXPECT_EQ(rtt.peers().back().peer, "peer0");
}

TEST(RttTracker, WindowKeepsNewest120Samples) {
  RttTracker rtt(1.0);
  for (int i = 0; i < 130; ++i) {
    (void)rtt.tick(static_cast<double>(i));
    // Sixty-fourths of a second are exact in binary: round trip (i + 1) x 15,625 us.
    rtt.on_pong("a", secs_to_us(static_cast<double>(i)), 0, i + (i + 1) / 64.0);
  }
  EXPECT_EQ(rtt.pongs_matched(), 130u);
  EXPECT_EQ(rtt.window().size(), 120u);
  EXPECT_EQ(rtt.peers()[0].window.size(), 120u);
  // Of 130 samples the first ten are gone. The oldest left is from i = 10, which gives the factor
  // 11.
  EXPECT_EQ(rtt.window().front(), 11u * 15'625u);
  EXPECT_EQ(rtt.window().back(), 130u * 15'625u);
}

TEST(RttStats, FreshTrackerReportsCountersOnly) {
  RttTracker rtt(1.0);
  // Without a sample the rttUs keys are left out altogether, not written as 0 or null.
  EXPECT_EQ(write_json(rtt_stats(rtt, 5.5)),
            R"({"id":"rtt","pingsAnswered":0,"pingsSent":0,"pongsMatched":0,"pongsUnmatched":0,)"
            R"("rttPeers":0,"timestamp":5.5,"type":"teleop-rtt"})");
  EXPECT_TRUE(rtt_peer_stats(rtt, 5.5).empty());
}

TEST(RttStats, AggregateAndPerPeerObjects) {
  RttTracker rtt(1.0);
  (void)rtt.tick(0.0);
  rtt.on_pong("a", 0, 0, 0.25);
  EXPECT_TRUE(rtt_peer_stats(rtt, 1.0).empty());  // one peer: no per-peer array
  EXPECT_EQ(rtt_stats(rtt, 1.0)["rttPeers"], 1);

  (void)rtt.tick(1.0);
  // Samples are now 250,000 and 750,000 us from a, then 500,000 from b. Sorted together, the
  // median is 500,000 and the 95th percentile 750,000, while the last value follows arrival order.
  rtt.on_pong("a", 1'000'000, 0, 1.75);
  rtt.on_pong("b", 1'000'000, 0, 1.5);
  EXPECT_EQ(
      write_json(rtt_stats(rtt, 2.0)),
      R"({"id":"rtt","pingsAnswered":0,"pingsSent":2,"pongsMatched":3,"pongsUnmatched":0,)"
      R"("rttPeers":2,"rttUsLast":500000,"rttUsP50":500000,"rttUsP95":750000,"timestamp":2.0,)"
      R"("type":"teleop-rtt"})");
  const auto peers = rtt_peer_stats(rtt, 2.0);
  ASSERT_EQ(peers.size(), 2u);
  // With two samples the P50 is the lower one, 250,000. It is a measured value, not the average of
  // 500,000.
  EXPECT_EQ(write_json(peers[0]),
            R"({"id":"rtt:a","peerId":"a","pongsMatched":2,"rttUsLast":750000,"rttUsP50":250000,)"
            R"("rttUsP95":750000,"timestamp":2.0,"type":"teleop-rtt"})");
  EXPECT_EQ(peers[1]["id"], "rtt:b");
}

}  // namespace
}  // namespace teleop::rtt_test

#include "engine/rtp/tail_loss.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace teleop::engine {
namespace {

constexpr std::int64_t kPeriodUs = 33'333;

// Drives a watch the way the receive path does: each arrival first runs a check that fell
// due before it, then may arm the next one (replacing any earlier).
struct Receiver {
  explicit Receiver(TailLossWatch::Limits limits = {}) : watch(limits) {}
  void run_until(std::int64_t t) {
    if (check && *check <= t) {
      const std::int64_t at = *check;
      check.reset();
      if (auto seq = watch.due(at)) requests.emplace_back(at, *seq);
    }
  }
  void arrive(std::uint16_t seq, std::uint32_t ts, bool marker, std::int64_t at) {
    run_until(at);
    check = watch.on_packet(seq, ts, marker, at);
  }
  TailLossWatch watch;
  std::optional<std::int64_t> check;
  std::vector<std::pair<std::int64_t, std::uint16_t>> requests;  // time, sequence number
};

struct Stream {
  int frames = 20;
  int parts = 2;                 // packets per frame
  std::int64_t spacing_us = 50;  // between packets of a frame
  std::uint16_t base = 1000;     // the first sequence number
  bool marked = true;            // frames end with a marker bit
  std::set<int> lost;            // packets (counted from 0) that never arrive
};

struct Arrival {
  std::uint16_t seq;
  std::uint32_t ts;
  bool marker;
  std::int64_t at;
};

std::vector<Arrival> arrivals(const Stream& s) {
  std::vector<Arrival> out;
  int n = 0;
  for (int f = 0; f < s.frames; ++f) {
    for (int i = 0; i < s.parts; ++i, ++n) {
      if (s.lost.count(n)) continue;
      out.push_back({static_cast<std::uint16_t>(s.base + n), static_cast<std::uint32_t>(f * 3000),
                     s.marked && i == s.parts - 1, f * kPeriodUs + i * s.spacing_us});
    }
  }
  return out;
}

// Plays the stream, then lets a second pass.
std::vector<std::pair<std::int64_t, std::uint16_t>> play(const Stream& s, Receiver& r) {
  for (const auto& a : arrivals(s)) r.arrive(a.seq, a.ts, a.marker, a.at);
  r.run_until(s.frames * kPeriodUs + 1'000'000);
  return r.requests;
}

struct Case {
  std::string name;
  Stream stream;
  // Requested sequence numbers, each with the latest time (from the start of the frame
  // whose packet it is) it must be asked for by.
  std::vector<std::pair<std::uint16_t, std::int64_t>> expected;
};

class TailLossCases : public ::testing::TestWithParam<Case> {};

TEST_P(TailLossCases, AsksOnceForEachLostTailBeforeTheNextFrame) {
  const Case& c = GetParam();
  Receiver r;
  const auto requests = play(c.stream, r);
  ASSERT_EQ(requests.size(), c.expected.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].second, c.expected[i].first) << i;
    const int packet = static_cast<std::uint16_t>(c.expected[i].first - c.stream.base);
    const std::int64_t frame_start = (packet / c.stream.parts) * kPeriodUs;
    EXPECT_LE(requests[i].first, frame_start + c.expected[i].second) << i;
    // Never before the packet could have come: after the last packet that did arrive.
    EXPECT_GT(requests[i].first, frame_start + (packet % c.stream.parts - 1) * c.stream.spacing_us)
        << i;
  }
  EXPECT_EQ(r.watch.requests(), c.expected.size());
}

// Packets are numbered from 0; with two per frame, packet 2f+1 ends frame f.
INSTANTIATE_TEST_SUITE_P(
    Streams, TailLossCases,
    ::testing::Values(
        Case{"NoLoss", {}, {}},
        // The marker packet of frame 8: asked for within the minimum wait (3 ms).
        Case{"LastPacketOfABurst", {.lost = {17}}, {{1017, 4'000}}},
        // A middle packet is shown missing by the marker packet after it: no tail.
        Case{"MiddlePacket", {.parts = 3, .lost = {25}}, {}},
        // The first packet of frame 9: frame 8 closed, nothing open.
        Case{"FirstPacketOfAFrame", {.lost = {18}}, {}},
        // Frames of one packet: the whole frame is gone, nothing shows it.
        Case{"SinglePacketFrame", {.parts = 1, .lost = {9}}, {}},
        // A paced sender (6 ms between packets): the wait follows the spacing, up to half
        // the frame period, and the request still goes before the next frame.
        Case{"PacedSender", {.parts = 3, .spacing_us = 6'000, .lost = {26}}, {{1026, 30'000}}},
        // Across the sequence number wrap.
        Case{"AcrossTheWrap", {.base = 65'530, .lost = {7}}, {{1, 4'000}}},
        // Two lost tails, far apart.
        Case{"TwoTails", {.frames = 40, .lost = {13, 61}}, {{1013, 4'000}, {1061, 4'000}}},
        // Packets without markers (audio sets it only at a talk spurt's start): not watched.
        Case{"UnmarkedStream", {.parts = 1, .marked = false, .lost = {9}}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(TailLossWatch, ARepairedTailClosesItsFrameAndAnotherLostPacketIsAskedForInTurn) {
  Receiver r;
  // Frames of three packets; frame 5 loses both its last packets (1016 and 1017).
  for (int f = 0; f < 5; ++f)
    for (int i = 0; i < 3; ++i)
      r.arrive(static_cast<std::uint16_t>(1000 + f * 3 + i), f * 3000, i == 2,
               f * kPeriodUs + i * 50);
  const std::int64_t t5 = 5 * kPeriodUs;
  r.arrive(1015, 5 * 3000, false, t5);
  r.run_until(t5 + 10'000);
  ASSERT_EQ(r.requests.size(), 1U);
  EXPECT_EQ(r.requests[0].second, 1016);
  // Its repair arrives, still leaving the frame open: the next packet is asked for.
  r.arrive(1016, 5 * 3000, false, t5 + 12'000);
  r.run_until(t5 + 25'000);
  ASSERT_EQ(r.requests.size(), 2U);
  EXPECT_EQ(r.requests[1].second, 1017);
  EXPECT_TRUE(r.watch.asked(1016) && r.watch.asked(1017));
  EXPECT_FALSE(r.watch.asked(1015) || r.watch.asked(1018));
  // That repair closes the frame; the next frames bring no request.
  r.arrive(1017, 5 * 3000, true, t5 + 27'000);
  for (int f = 6; f < 9; ++f)
    for (int i = 0; i < 3; ++i)
      r.arrive(static_cast<std::uint16_t>(1000 + f * 3 + i), f * 3000, i == 2,
               f * kPeriodUs + i * 50);
  r.run_until(20 * kPeriodUs);
  EXPECT_EQ(r.requests.size(), 2U);
}

TEST(TailLossWatch, OlderAndRepeatedPacketsLeaveAnOpenTailOpen) {
  Receiver r;
  for (int f = 0; f < 5; ++f)
    for (int i = 0; i < 2; ++i)
      r.arrive(static_cast<std::uint16_t>(100 + f * 2 + i), f * 3000, i == 1,
               f * kPeriodUs + i * 50);
  const std::int64_t t5 = 5 * kPeriodUs;
  r.arrive(110, 5 * 3000, false, t5);
  r.arrive(108, 4 * 3000, false, t5 + 500);  // a late copy of an older packet
  r.arrive(110, 5 * 3000, false, t5 + 800);  // a duplicate
  r.run_until(t5 + 10'000);
  ASSERT_EQ(r.requests.size(), 1U);
  EXPECT_EQ(r.requests[0].second, 111);
}

TEST(TailLossWatch, AStalledSenderGetsOneRequestAndEveryCheckAfterItNone) {
  Receiver r;
  for (int f = 0; f < 10; ++f)
    for (int i = 0; i < 2; ++i)
      r.arrive(static_cast<std::uint16_t>(f * 2 + i), f * 3000, i == 1, f * kPeriodUs + i * 50);
  r.arrive(20, 10 * 3000, false, 10 * kPeriodUs);  // then nothing
  for (std::int64_t t = 10 * kPeriodUs; t < 10 * kPeriodUs + 5'000'000; t += 1'000) {
    r.run_until(t);
    if (auto seq = r.watch.due(t)) r.requests.emplace_back(t, *seq);
  }
  ASSERT_EQ(r.requests.size(), 1U);
  EXPECT_EQ(r.requests[0].second, 21);
}

TEST(TailLossWatch, RequestsStayWithinTheirRatePerSecond) {
  // Every third frame loses its marker packet, 10 a second; at most 3 a second go out.
  TailLossWatch::Limits limits;
  limits.max_per_second = 3;
  Receiver r(limits);
  Stream s{.frames = 150, .lost = {}};
  for (int f = 6; f < s.frames; f += 3) s.lost.insert(2 * f + 1);
  const auto requests = play(s, r);
  ASSERT_GE(requests.size(), 12U);
  EXPECT_GT(r.watch.refused_by_rate(), 0U);
  for (std::size_t i = 3; i < requests.size(); ++i)
    EXPECT_GE(requests[i].first - requests[i - 3].first, 1'000'000) << i;
}

TEST(TailLossWatch, WaitFollowsThePacketSpacingWithinItsBounds) {
  struct Row {
    std::int64_t spacing_us;
    std::int64_t wait_us;
  };
  // 3x the spacing, at least 3 ms, at most half the frame period.
  for (const Row row :
       {Row{50, 3'000}, Row{2'000, 6'000}, Row{4'000, 12'000}, Row{9'000, kPeriodUs / 2}}) {
    Receiver r;
    play(Stream{.frames = 30, .parts = 3, .spacing_us = row.spacing_us, .lost = {}}, r);
    EXPECT_NEAR(static_cast<double>(r.watch.wait_us()), static_cast<double>(row.wait_us), 200.0)
        << row.spacing_us;
    EXPECT_TRUE(r.requests.empty()) << row.spacing_us;
  }
}

}  // namespace
}  // namespace teleop::engine

/*
 * Checks how BitrateSampler turns successive byte totals into rates, and when MediaConnectWatch
 * gives its warning. Both take the time as an argument, so the tests pass made-up time points and
 * do not wait. A sampler carries totals and a time from one call to the next, so the expected rate
 * of a call depends on the calls before it and their order matters. The helpers build the two
 * sides' readings, and std::nullopt stands for a side that has none.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "room/client/bitrate_sampler.hpp"

namespace teleop::room::bitrate_sampler_test {
namespace {

using namespace std::chrono_literals;
using Clock = BitrateSampler::Clock;

// Round trip and loss are the same in every reading, which shows that they are passed through as
// they stand while the byte totals become rates.
engine::StatsSummary sent(std::uint64_t audio, std::uint64_t video) {
  engine::StatsSummary c;
  c.audio_bytes_sent = audio;
  c.video_bytes_sent = video;
  c.rtt_ms = 42;
  c.video_packets_lost = 3;
  c.video_fraction_lost = 0.25f;
  return c;
}

// Round trip and loss differ from those in sent() (99 against 42, 77 against 3), so a sampler that
// took them from the wrong side would fail. The estimate would show up as 5000 where a test
// expects none.
engine::StatsSummary received(std::uint64_t audio, std::uint64_t video) {
  engine::StatsSummary c;
  c.audio_bytes_received = audio;
  c.video_bytes_received = video;
  c.rtt_ms = 99;  // the receive side's figures other than its byte totals are not used
  c.video_packets_lost = 77;
  c.send_estimate_bps = 5'000'000;
  return c;
}

TEST(BitrateSampler, RatesAreBitsPerMillisecondSinceTheLastReading) {
  const auto t0 = Clock::time_point{} + 10s;
  BitrateSampler sampler(t0);
  // The first interval starts at the constructor's time with totals of zero. Audio and video are
  // added before the division: 62 500 * 8 bits / 500 ms = 1000.
  auto first = sampler.sample(t0 + 500ms, sent(2'500, 60'000), received(0, 0));
  EXPECT_EQ(first.send_kbps, 1000u);  // 62 500 bytes over 500 ms
  EXPECT_EQ(first.round_trip_ms, std::optional<std::uint32_t>(42));
  EXPECT_EQ(first.audio_bytes_sent, 2'500u);
  EXPECT_EQ(first.video_bytes_sent, 60'000u);
  EXPECT_EQ(first.video_packets_lost, 3u);
  EXPECT_FLOAT_EQ(first.video_fraction_lost, 0.25f);

  // Only the growth counts: 125 000 more bytes sent are 1 000 000 bits in 500 ms, and 25 000
  // received are 200 000 bits.
  auto second = sampler.sample(t0 + 1000ms, sent(2'500, 60'000 + 125'000), received(0, 25'000));
  EXPECT_EQ(second.send_kbps, 2000u);
  EXPECT_EQ(second.receive_kbps, 400u);
  EXPECT_EQ(second.video_bytes_received, 25'000u);
  EXPECT_EQ(second.video_packets_lost, 3u);  // from the send side only
  // No bandwidth estimate until the send side has one; then it in kbit/s.
  EXPECT_FALSE(second.send_estimate_kbps);
  auto estimated = sent(2'500, 200'000);
  // Division by 1000 cuts the fraction off, so this gives 812 and not 813.
  estimated.send_estimate_bps = 812'999;
  EXPECT_EQ(sampler.sample(t0 + 1500ms, estimated, received(0, 25'000)).send_estimate_kbps,
            std::optional<std::uint32_t>(812));
}

TEST(BitrateSampler, OnlyAReceiveTransportReportsNothingSent) {
  const auto t0 = Clock::time_point{};
  BitrateSampler sampler(t0);
  // A missing send side leaves the round trip empty, not zero, while its counters read zero.
  auto s = sampler.sample(t0 + 500ms, std::nullopt, received(1'000, 61'500));
  EXPECT_FALSE(s.round_trip_ms);
  EXPECT_EQ(s.audio_bytes_sent + s.video_bytes_sent + s.video_packets_lost, 0u);
  EXPECT_EQ(s.send_kbps, 0u);
  EXPECT_EQ(s.receive_kbps, 1000u);
  EXPECT_EQ(s.audio_bytes_received, 1'000u);
}

// A missing reading must leave the saved total and its time alone. Had it stored zero bytes at
// 1000 ms, the last sample would count all 1 000 000 bytes over 500 ms and show 16000.
TEST(BitrateSampler, AFailedReadingDoesNotTurnTheWholeTotalIntoOneIntervalsRate) {
  const auto t0 = Clock::time_point{};
  BitrateSampler sampler(t0);
  EXPECT_EQ(sampler.sample(t0 + 500ms, sent(0, 500'000), std::nullopt).send_kbps, 8000u);
  // The send side's statistics could not be read: zeros in this sample only.
  auto failed = sampler.sample(t0 + 1000ms, std::nullopt, std::nullopt);
  EXPECT_EQ(failed.send_kbps, 0u);
  EXPECT_EQ(failed.video_bytes_sent, 0u);
  // 500 000 more bytes over the 1000 ms since the last good reading.
  EXPECT_EQ(sampler.sample(t0 + 1500ms, sent(0, 1'000'000), std::nullopt).send_kbps, 4000u);
}

TEST(BitrateSampler, FallingTotalsGiveZeroAndAreTakenAsTheNewBase) {
  const auto t0 = Clock::time_point{};
  BitrateSampler sampler(t0);
  (void)sampler.sample(t0 + 500ms, sent(0, 1'000'000), std::nullopt);
  // The unsigned difference 10 - 1 000 000 would wrap to a huge rate, so a fall has to be caught
  // before subtracting.
  EXPECT_EQ(sampler.sample(t0 + 1000ms, sent(0, 10), std::nullopt).send_kbps, 0u);
  // Measured from the 10 saved by the call before: 62 500 bytes in 500 ms. Against the old 1 000
  // 000 this would be zero again.
  EXPECT_EQ(sampler.sample(t0 + 1500ms, sent(0, 62'510), std::nullopt).send_kbps, 1000u);
}

TEST(BitrateSampler, ArithmeticSaturatesInsteadOfWrapping) {
  const auto max64 = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(BitrateSampler::add_saturating(max64, 1), max64);
  EXPECT_EQ(BitrateSampler::add_saturating(2, 3), 5u);
  EXPECT_EQ(BitrateSampler::kbps(max64, 1ms), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(BitrateSampler::kbps(1'000, 0ms), 8000u);    // at least one millisecond
  EXPECT_EQ(BitrateSampler::kbps(1'000, 999us), 8000u);  // whole milliseconds
  EXPECT_EQ(BitrateSampler::kbps(1'000, 3ms), 2666u);    // truncated

  const auto t0 = Clock::time_point{};
  BitrateSampler sampler(t0);
  // Both totals at the maximum put the sum, the conversion to bits and the narrowing to 32 bits
  // under test in one call.
  auto s = sampler.sample(t0 + 1ms, sent(max64, max64), std::nullopt);
  EXPECT_EQ(s.send_kbps, std::numeric_limits<std::uint32_t>::max());
}

// The warning that no media transport connected comes once, only after a transport has
// existed for the whole limit without ever connecting.
TEST(MediaConnectWatch, WarnsOnceWhenNoTransportConnectsInTime) {
  struct Cycle {
    int at_s;
    bool transport;
    bool connected;
    bool warn;
  };
  struct Case {
    const char* name;
    std::vector<Cycle> cycles;
  };
  // In the second case the transport appears at 6 s, so 13 s is only 7 s of waiting and 14 s
  // completes the 8. In the third, the connection seen at 3 s still counts at 20 s, when nothing
  // is connected any more.
  const std::vector<Case> cases = {
      {"never connected: once, at the limit",
       {{0, true, false, false},
        {7, true, false, false},
        {8, true, false, true},
        {9, true, false, false},
        {30, true, false, false}}},
      {"the limit runs from the first transport",
       {{0, false, false, false},
        {5, false, false, false},
        {6, true, false, false},
        {13, true, false, false},
        {14, true, false, true}}},
      {"connected in time: never",
       {{0, true, false, false}, {3, true, true, false}, {20, true, false, false}}},
      {"no transport: never", {{0, false, false, false}, {60, false, false, false}}},
      {"connected at the limit: never", {{0, true, false, false}, {8, true, true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The watch remembers earlier calls, so each case needs its own.
    MediaConnectWatch watch(8s);
    const auto t0 = MediaConnectWatch::Clock::time_point{} + 100s;
    for (const auto& cycle : c.cycles) {
      SCOPED_TRACE(cycle.at_s);
      EXPECT_EQ(watch.should_warn(t0 + std::chrono::seconds(cycle.at_s), cycle.transport,
                                  cycle.connected),
                cycle.warn);
    }
  }
}

}  // namespace
}  // namespace teleop::room::bitrate_sampler_test

#include "engine/rtp/congestion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/codec_track.hpp"
#include "engine/rtp/report_estimate.hpp"
#include "engine/rtp/rtcp.hpp"
#include "rtcp_wire.hpp"

namespace teleop::engine {
namespace {

using test::Bytes;
using test::header;
using test::put16;
using test::put32;

// A transport-wide feedback on the wire (RTPFB, format 15) as a receiver writes it: 2-bit
// status-vector chunks, a small delta where it fits in one byte, otherwise a large one.
// `arrivals` holds each packet's arrival in µs after the reference time (250 µs steps), or
// none when lost. `status_count` overrides the count written; `cut` drops that many bytes
// of deltas from the end (the length field still covers what is left, padded).
Bytes feedback_wire(std::uint16_t base, const std::vector<std::optional<std::int64_t>>& arrivals,
                    std::uint32_t reference = 1, std::optional<std::uint16_t> status_count = {},
                    std::size_t cut = 0) {
  Bytes body;
  put32(body, 0x11111111);
  put32(body, 0x22222222);
  put16(body, base);
  put16(body, status_count.value_or(static_cast<std::uint16_t>(arrivals.size())));
  body.push_back(static_cast<std::uint8_t>(reference >> 16));
  body.push_back(static_cast<std::uint8_t>(reference >> 8));
  body.push_back(static_cast<std::uint8_t>(reference));
  body.push_back(7);  // feedback count
  Bytes deltas;
  std::int64_t prev = 0;
  std::vector<unsigned> symbols;
  for (const auto& a : arrivals) {
    if (!a) {
      symbols.push_back(0);
      continue;
    }
    const std::int64_t d = (*a - prev) / 250;
    prev = *a;
    if (d >= 0 && d <= 255) {
      symbols.push_back(1);
      deltas.push_back(static_cast<std::uint8_t>(d));
    } else {
      symbols.push_back(2);
      put16(deltas, static_cast<std::uint16_t>(static_cast<std::int16_t>(d)));
    }
  }
  for (std::size_t i = 0; i < symbols.size(); i += 7) {
    unsigned chunk = 0xC000;
    for (std::size_t k = 0; k < 7 && i + k < symbols.size(); ++k)
      chunk |= symbols[i + k] << (12 - 2 * k);
    put16(body, chunk);
  }
  deltas.resize(deltas.size() - std::min(cut, deltas.size()));
  body.insert(body.end(), deltas.begin(), deltas.end());
  while (body.size() % 4) body.push_back(0);
  Bytes out;
  header(out, 15, 205, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<TransportCcFeedback> parse_feedback(const Bytes& wire) {
  auto r = parse_rtcp(wire);
  if (!r.ok() || r->size() != 1) return std::nullopt;
  const auto* fb = std::get_if<TransportCcFeedback>(&r->front());
  if (fb == nullptr) return std::nullopt;
  return *fb;
}

struct Expected {
  std::uint16_t sequence;
  bool received;
  std::int64_t arrival_us;  // after the reference time
};

struct FeedbackCase {
  const char* name;
  Bytes wire;
  bool parses;
  std::vector<Expected> packets;  // when it parses; `count` checked instead when non-zero
  std::size_t count = 0;
};

Bytes run_length_only(std::uint16_t status_count, std::size_t chunks, unsigned symbol,
                      std::uint16_t run) {
  Bytes body;
  for (int i = 0; i < 8; ++i) body.push_back(0x11);
  put16(body, 0xFFF0);
  put16(body, status_count);
  body.insert(body.end(), {0, 0, 1, 0});
  for (std::size_t i = 0; i < chunks; ++i) put16(body, (symbol << 13) | run);
  while (body.size() % 4) body.push_back(0);
  Bytes out;
  header(out, 15, 205, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(TransportFeedback, PacketsOfATableOfFeedbacks) {
  const std::int64_t ref = 64'000;  // reference time 1
  std::vector<FeedbackCase> cases;
  cases.push_back(
      {"valid, a loss and a large delta",
       feedback_wire(100, {0, 250, std::nullopt, 80'000}),
       true,
       {{100, true, ref}, {101, true, ref + 250}, {102, false, 0}, {103, true, ref + 80'000}}});
  cases.push_back({"a negative (reordered) arrival",
                   feedback_wire(7, {1000, 500}),
                   true,
                   {{7, true, ref + 1000}, {8, true, ref + 500}}});
  cases.push_back(
      {"sequence numbers wrap",
       feedback_wire(65535, {0, 250, 500, 750}),
       true,
       {{65535, true, ref}, {0, true, ref + 250}, {1, true, ref + 500}, {2, true, ref + 750}}});
  // Three large deltas, two of them cut off: what is missing is unreported, not lost.
  cases.push_back({"deltas cut short",
                   feedback_wire(1, {100'000, 200'000, 300'000}, 1, {}, 4),
                   true,
                   {{1, true, ref + 100'000}}});
  cases.push_back(
      {"status count beyond the chunks", feedback_wire(1, {0, 250}, 1, 400), false, {}});
  {
    Bytes cut = feedback_wire(1, {0, 250, 500});
    cut.resize(cut.size() - 4);  // the length field now runs past the end
    cases.push_back({"truncated packet", cut, false, {}});
  }
  cases.push_back({"header only", Bytes{0x8F, 205, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}, false, {}});
  // The largest count a feedback can carry, described by eight run-length chunks of losses.
  cases.push_back({"65,535 losses", run_length_only(65535, 9, 0, 8191), true, {}, 65535});
  // Received run-lengths need a delta each; the packet holds only its two padding bytes.
  cases.push_back({"received run without deltas", run_length_only(65535, 9, 1, 8191), true, {}, 2});
  cases.push_back({"run-lengths of zero", run_length_only(1, 200, 0, 0), false, {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fb = parse_feedback(c.wire);
    ASSERT_EQ(fb.has_value(), c.parses);
    if (!fb) continue;
    auto packets = feedback_packets(*fb);
    if (c.count != 0 || c.packets.empty()) {
      EXPECT_EQ(packets.size(), c.count);
      continue;
    }
    ASSERT_EQ(packets.size(), c.packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].sequence, c.packets[i].sequence) << i;
      EXPECT_EQ(packets[i].received, c.packets[i].received) << i;
      if (c.packets[i].received) {
        EXPECT_EQ(packets[i].arrival_us, c.packets[i].arrival_us) << i;
      }
    }
  }
}

TEST(TransportFeedback, SequenceReadFromEitherExtensionForm) {
  // 12-byte header with the extension bit, then the extension block.
  auto packet = [](Bytes block) {
    Bytes p{0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
    p.insert(p.end(), block.begin(), block.end());
    p.insert(p.end(), {0xAA, 0xBB});  // payload
    return p;
  };
  // One-byte form: id 7 (8 bytes), then id 3 (2 bytes) = 0x1234, padded.
  Bytes one{0xBE, 0xDE, 0, 4, 0x77, 1, 2, 3, 4, 5, 6, 7, 8, 0x31, 0x12, 0x34, 0, 0, 0, 0};
  EXPECT_EQ(read_transport_sequence(packet(one), 3), 0x1234);
  EXPECT_EQ(read_transport_sequence(packet(one), 5), std::nullopt);
  Bytes two{0x10, 0x00, 0, 1, 3, 2, 0xFF, 0xFE};
  EXPECT_EQ(read_transport_sequence(packet(two), 3), 0xFFFE);
  Bytes wrong_length{0xBE, 0xDE, 0, 1, 0x30, 0x12, 0, 0};  // one byte long
  EXPECT_EQ(read_transport_sequence(packet(wrong_length), 3), std::nullopt);
  Bytes overrun{0xBE, 0xDE, 0, 9, 0x31, 0x12, 0x34, 0};  // block longer than the packet
  EXPECT_EQ(read_transport_sequence(packet(overrun), 3), std::nullopt);
  Bytes no_ext{0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(read_transport_sequence(no_ext, 3), std::nullopt);
  EXPECT_EQ(read_transport_sequence(Bytes{0x90, 96}, 3), std::nullopt);
}

TEST(TransportFeedback, FeedbackMatchedWithTheSendHistoryAcrossTheWrap) {
  TransportCongestion cc({}, 64);
  // Sent 65530..65535, 0..9: 16 packets.
  for (int i = 0; i < 16; ++i) cc.on_sent(static_cast<std::uint16_t>(65530 + i), 1000 * i, 1200);
  EXPECT_FALSE(cc.has_feedback());
  std::vector<std::optional<std::int64_t>> arrivals;
  for (int i = 0; i < 16; ++i) arrivals.push_back(std::int64_t{1000} * i);
  auto fb = parse_feedback(feedback_wire(65530, arrivals));
  ASSERT_TRUE(fb);
  EXPECT_EQ(cc.on_feedback(*fb, 20'000), 16U);
  EXPECT_TRUE(cc.has_feedback());

  // Sequence numbers never sent (or pushed out of the bounded history) match nothing.
  auto unknown = parse_feedback(feedback_wire(30000, {0, 250}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(cc.on_feedback(*unknown, 30'000), 0U);
  for (int i = 16; i < 16 + 64; ++i)
    cc.on_sent(static_cast<std::uint16_t>(65530 + i), 1000 * i, 1200);
  auto old = parse_feedback(feedback_wire(65530, {0, 250}));
  ASSERT_TRUE(old);
  EXPECT_EQ(cc.on_feedback(*old, 90'000), 0U);
}

// ---- the estimator against a simulated bottleneck ----------------------------------------

// A sender at the estimate through a link of `capacity_bps` with 10 ms propagation, a
// drop-tail queue of `queue_limit_ms` and a random loss; feedback every 50 ms. With `fps`
// 0 it paces 1200-byte packets evenly; otherwise it sends a frame's worth (the estimate over
// fps) as one back-to-back burst of packets of at most 1200 bytes every 1/fps s, as a video sender
// without a pacer does; with `frame_bytes` set, frames of that size as often as the estimate
// pays for them.
class LinkSim {
 public:
  explicit LinkSim(EstimatorLimits limits) : estimator_(limits) {}
  double capacity_bps = 2e6;
  double queue_limit_ms = 300;
  double loss = 0;
  double fps = 0;
  double frame_bytes = 0;

  // What one run saw: the largest queueing delay (ms), the lowest and highest estimate
  // after each feedback.
  struct Seen {
    double worst_queue_ms = 0;
    std::uint32_t lowest_bps = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t highest_bps = 0;
    double mean_bps = 0;  // over the feedbacks
  };

  // Runs for `seconds`; returns the largest queueing delay seen (ms).
  double run(double seconds) { return watch(seconds).worst_queue_ms; }

  Seen watch(double seconds) {
    Seen seen;
    double sum = 0;
    int feedbacks = 0;
    const std::int64_t end = now_ + static_cast<std::int64_t>(seconds * 1e6);
    while (now_ < end) {
      const std::int64_t next_feedback = now_ + 50'000;
      while (send_at_ < next_feedback) {
        const double target = static_cast<double>(estimator_.target_bps());
        if (fps <= 0) {
          send(send_at_, 1200, seen);
          send_at_ += static_cast<std::int64_t>(1200 * 8 / target * 1e6);
        } else {
          // A frame of frame_bytes goes out once the estimate has paid for it (an encoder
          // dropping frames it has no room for); otherwise every frame is the estimate's share.
          budget_ += target / fps / 8;
          const double frame = frame_bytes > 0 ? frame_bytes : budget_;
          if (budget_ >= frame) {
            for (double left = frame; left >= 1; left -= 1200)
              send(send_at_, static_cast<std::uint32_t>(std::min(left, 1200.0)), seen);
            budget_ = frame_bytes > 0 ? std::min(budget_ - frame, frame) : 0;
          }
          send_at_ += static_cast<std::int64_t>(1e6 / fps);
        }
      }
      now_ = next_feedback;
      // Report everything that arrived by now (and the losses sent before it).
      std::vector<PacketResult> batch;
      while (!in_flight_.empty() &&
             (!in_flight_.front().received || in_flight_.front().arrival_us <= now_)) {
        batch.push_back(in_flight_.front());
        in_flight_.pop_front();
      }
      estimator_.on_packets(batch, now_);
      seen.lowest_bps = std::min(seen.lowest_bps, estimator_.target_bps());
      seen.highest_bps = std::max(seen.highest_bps, estimator_.target_bps());
      sum += estimator_.target_bps();
      ++feedbacks;
    }
    seen.mean_bps = feedbacks > 0 ? sum / feedbacks : 0;
    return seen;
  }
  const BandwidthEstimator& estimator() const { return estimator_; }

 private:
  void send(std::int64_t at, std::uint32_t bytes, Seen& seen) {
    PacketResult p;
    p.send_us = at;
    p.bytes = bytes;
    const double service = bytes * 8 / capacity_bps * 1e6;
    const double start = std::max<double>(static_cast<double>(at), link_free_);
    const double queue_ms = (start - static_cast<double>(at)) / 1e3;
    const bool dropped = queue_ms > queue_limit_ms || uniform_(rng_) < loss;
    if (!dropped) {
      link_free_ = start + service;
      p.received = true;
      p.arrival_us = static_cast<std::int64_t>(link_free_) + 10'000;
      seen.worst_queue_ms = std::max(seen.worst_queue_ms, queue_ms);
    }
    in_flight_.push_back(p);
  }

  BandwidthEstimator estimator_;
  std::int64_t now_ = 0;
  std::int64_t send_at_ = 0;
  double budget_ = 0;
  double link_free_ = 0;
  std::deque<PacketResult> in_flight_;
  std::mt19937 rng_{7};
  std::uniform_real_distribution<double> uniform_{0, 1};
};

TEST(BandwidthEstimator, BacksOffWhenDelayGrowsAndRecoversWhenTheLinkWidens) {
  LinkSim sim({.min_bps = 100'000, .max_bps = 20'000'000, .start_bps = 3'000'000});
  sim.capacity_bps = 1e6;    // a third of the start
  sim.queue_limit_ms = 1e9;  // nothing dropped: only the delay speaks
  sim.run(3);
  EXPECT_LT(sim.estimator().target_bps(), 1'100'000U) << "no back-off from a growing queue";
  EXPECT_LT(sim.estimator().delay_based_bps(), 1'100'000U);
  // Settled: the estimate stays near the link and the queue stays short.
  const double queue = sim.run(10);
  EXPECT_GT(sim.estimator().target_bps(), 400'000U);
  EXPECT_LT(sim.estimator().target_bps(), 1'300'000U);
  EXPECT_LT(queue, 250);

  sim.capacity_bps = 4e6;
  sim.run(20);
  EXPECT_GT(sim.estimator().target_bps(), 2'000'000U) << "no recovery on a wider link";
}

TEST(BandwidthEstimator, BacksOffUnderLossAndRecoversAfterIt) {
  LinkSim sim({.min_bps = 100'000, .max_bps = 20'000'000, .start_bps = 2'000'000});
  sim.capacity_bps = 1e9;  // no queue: only loss speaks
  sim.loss = 0.25;
  sim.run(5);
  const std::uint32_t lossy = sim.estimator().target_bps();
  EXPECT_LT(lossy, 800'000U);
  EXPECT_LT(sim.estimator().loss_based_bps(), sim.estimator().delay_based_bps());
  sim.loss = 0.05;  // between the two marks: held
  sim.run(2);
  EXPECT_NEAR(sim.estimator().target_bps(), lossy, lossy * 0.2);
  sim.loss = 0;
  sim.run(15);
  EXPECT_GT(sim.estimator().target_bps(), 2 * lossy);
}

TEST(BandwidthEstimator, StaysWithinItsLimits) {
  LinkSim low({.min_bps = 300'000, .max_bps = 600'000, .start_bps = 5'000'000});
  EXPECT_EQ(low.estimator().target_bps(), 600'000U);
  low.capacity_bps = 50'000;
  low.run(5);
  EXPECT_EQ(low.estimator().target_bps(), 300'000U);
  low.capacity_bps = 1e9;
  low.run(20);
  EXPECT_EQ(low.estimator().target_bps(), 600'000U);
}

// A camera's path as the room gives it: frames at 30 fps sent as bursts, a drop-tail queue
// of at most 500 ms, an estimate that starts at 300 kbit/s. Each phase runs the path as it
// says and checks the estimate at its end, its lowest and highest during the phase and the
// longest queue; 0 (or the type's extreme) checks nothing.
struct PhaseBounds {
  std::uint32_t end_min = 0;
  std::uint32_t end_max = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t lowest_min = 0;
  std::uint32_t highest_max = std::numeric_limits<std::uint32_t>::max();
  double queue_max_ms = std::numeric_limits<double>::infinity();
  double mean_min = 0;
  double mean_max = std::numeric_limits<double>::infinity();
};

struct PathPhase {
  const char* what;
  double capacity_bps;
  double loss;
  double seconds;
  PhaseBounds expect;
};

struct PathCase {
  const char* name;
  double frame_bytes;  // 0: each frame is the estimate's share
  std::vector<PathPhase> phases;
};

TEST(BandwidthEstimator, FollowsACameraPathThroughItsChanges) {
  constexpr double kWide = 5e6;
  constexpr double kNarrow = 300e3;
  const PathPhase free_climb{"free path", kWide, 0, 10, {.end_min = 1'500'000}};
  const std::vector<PathCase> cases{
      {"narrowed to 300 kbit/s, widened again",
       0,
       {free_climb,
        // Under the path within 1.5 s, without falling to the floor on the overflow.
        {"narrowing", kNarrow, 0, 1.5, {.end_max = 300'000, .lowest_min = 150'000}},
        // The overflowed queue drains.
        {"draining", kNarrow, 0, 2.5, {.lowest_min = 150'000, .highest_max = 360'000}},
        // Settled near the path, not at the floor, with a short queue.
        {"narrow",
         kNarrow,
         0,
         10,
         {.lowest_min = 150'000,
          .highest_max = 380'000,
          .queue_max_ms = 150,
          .mean_min = 240'000,
          .mean_max = 330'000}},
        // Back past twice the narrow rate within 5 s, and well up within 9 s.
        {"widened", kWide, 0, 5, {.end_min = 600'000}},
        {"wide", kWide, 0, 4, {.end_min = 1'500'000}}}},
      {"one burst of losses on a wide path",
       0,
       {free_climb,
        {"burst", kWide, 1.0, 0.1, {}},
        // One back-off, to no less than about the rate that arrived, and growth again.
        {"after the burst", kWide, 0, 3, {.end_min = 3'500'000, .lowest_min = 2'500'000}}}},
      {"frames too large for the path, sent a few a second",
       12'000,
       {free_climb,
        {"narrowing", kNarrow, 0, 3, {.lowest_min = 150'000}},
        // Around the path, not at the floor, though each frame alone fills a third of a
        // second of it.
        {"narrow",
         kNarrow,
         0,
         10,
         {.lowest_min = 150'000, .highest_max = 520'000, .mean_min = 220'000, .mean_max = 380'000}},
        {"widened", kWide, 0, 5, {.end_min = 600'000}}}},
      {"a path narrower than the start",
       0,
       {{"narrow from the start", 150e3, 0, 3, {.end_max = 150'000, .lowest_min = 100'000}},
        {"settled",
         150e3,
         0,
         10,
         {.lowest_min = 100'000, .highest_max = 200'000, .queue_max_ms = 250}}}},
  };
  for (const PathCase& c : cases) {
    LinkSim sim({.min_bps = 100'000, .max_bps = 20'000'000, .start_bps = 300'000});
    sim.fps = 30;
    sim.queue_limit_ms = 500;
    sim.frame_bytes = c.frame_bytes;
    for (const PathPhase& p : c.phases) {
      SCOPED_TRACE(std::string(c.name) + ": " + p.what);
      sim.capacity_bps = p.capacity_bps;
      sim.loss = p.loss;
      const LinkSim::Seen seen = sim.watch(p.seconds);
      const std::uint32_t end = sim.estimator().target_bps();
      EXPECT_GE(end, p.expect.end_min);
      EXPECT_LE(end, p.expect.end_max);
      EXPECT_GE(seen.lowest_bps, p.expect.lowest_min);
      EXPECT_LE(seen.highest_bps, p.expect.highest_max);
      EXPECT_LE(seen.worst_queue_ms, p.expect.queue_max_ms);
      EXPECT_GE(seen.mean_bps, p.expect.mean_min);
      EXPECT_LE(seen.mean_bps, p.expect.mean_max);
    }
  }
}

TEST(BandwidthEstimator, RoundTripAndStandingQueueFollowTheFeedback) {
  BandwidthEstimator e({.min_bps = 100'000, .max_bps = 20'000'000, .start_bps = 1'000'000});
  EXPECT_EQ(e.round_trip_us(), 0);
  EXPECT_EQ(e.standing_queue_us(), 0);
  EXPECT_FALSE(e.link_capacity_bps());
  // A packet every 10 ms, each reported on its own: (one-way delay, round trip) for 2 s
  // each. The receiver's clock runs 5 s ahead of ours: only differences count.
  struct Step {
    std::int64_t delay_us;
    std::int64_t rtt_us;
    std::int64_t standing_us;  // after the step
  };
  const std::vector<Step> steps{
      {20'000, 40'000, 0},          // the empty path
      {220'000, 240'000, 200'000},  // a queue of 200 ms stands
      {20'000, 40'000, 0},          // drained
  };
  std::int64_t t = 0;
  constexpr std::int64_t kClockOffset = 5'000'000;
  for (const Step& step : steps) {
    for (int i = 0; i < 200; ++i, t += 10'000) {
      const PacketResult p{t, 1200, true, t + step.delay_us + kClockOffset};
      e.on_packets(std::span<const PacketResult>(&p, 1), t + step.rtt_us);
    }
    EXPECT_EQ(e.round_trip_us(), step.rtt_us);
    EXPECT_EQ(e.standing_queue_us(), step.standing_us);
  }
  // A frame's tail waits behind its head (ten packets sent at once, 8 ms apart on the
  // path): the least delayed packet of the window counts, so a frame's own length is no
  // standing queue.
  for (int frame = 0; frame < 10; ++frame, t += 100'000) {
    std::vector<PacketResult> burst;
    for (int k = 0; k < 10; ++k)
      burst.push_back({t, 1200, true, t + 20'000 + k * 8'000 + kClockOffset});
    e.on_packets(burst, t + 120'000);
  }
  EXPECT_EQ(e.standing_queue_us(), 0);
  // A lost packet carries no round trip; a feedback from the far future is bounded.
  const PacketResult lost{t, 1200, false, 0};
  e.on_packets(std::span<const PacketResult>(&lost, 1), t + 5'000);
  EXPECT_EQ(e.round_trip_us(), 120'000);
  const PacketResult late{t, 1200, true, t + kClockOffset};
  e.on_packets(std::span<const PacketResult>(&late, 1), t + 60'000'000);
  EXPECT_EQ(e.round_trip_us(), 2'000'000);
}

TEST(BandwidthSplit, SharesByAreaWithAFloorOfOne) {
  const std::vector<std::uint64_t> areas{640 * 480, 320 * 240};
  EXPECT_EQ(split_bitrate(2000, areas), (std::vector<std::uint32_t>{1600, 400}));
  EXPECT_EQ(split_bitrate(0, areas), (std::vector<std::uint32_t>{1, 1}));
  const std::vector<std::uint64_t> zero{0, 0, 0};
  EXPECT_EQ(split_bitrate(10, zero), (std::vector<std::uint32_t>{3, 3, 3}));
  const std::vector<std::uint64_t> huge{~std::uint64_t{0}, ~std::uint64_t{0}};
  EXPECT_EQ(split_bitrate(4'000'000'000U, huge),
            (std::vector<std::uint32_t>{2'000'000'000U, 2'000'000'000U}));
}

// ---- the encoder following the estimate --------------------------------------------------

class RecordingEncoder final : public VideoEncoder {
 public:
  explicit RecordingEncoder(std::vector<std::uint32_t>* rates) : rates_(rates) {}
  Result<std::vector<std::uint8_t>, CodecError> encode(std::span<const std::uint8_t>, std::uint64_t,
                                                       bool) override {
    return std::vector<std::uint8_t>{1};
  }
  std::uint32_t width() const override { return 320; }
  std::uint32_t height() const override { return 240; }
  std::string_view mime_type() const override { return "video/VP8"; }
  std::int32_t last_quantizer() const override { return 0; }
  Result<Unit, CodecError> set_bitrate(std::uint32_t kbps) override {
    rates_->push_back(kbps);
    return Unit{};
  }

 private:
  std::vector<std::uint32_t>* rates_;
};

TEST(CodecTrackBitrate, FollowsTheEstimateWithinItsBoundsUntilPinned) {
  std::vector<std::uint32_t> rates;
  auto sample = std::make_shared<Vp8SampleTrack>("t", "s", 30);
  CodecTrack track(std::chrono::milliseconds(33), sample,
                   std::make_unique<RecordingEncoder>(&rates), 320, 240, 30);
  EXPECT_EQ(sample->pixel_area(), 320U * 240U);
  const std::vector<std::uint8_t> frame(320 * 240 * 3 / 2);

  ASSERT_TRUE(track.encode_frame(frame, 0, false).ok());
  EXPECT_TRUE(rates.empty()) << "no estimate yet: the encoder keeps its own rate";

  sample->offer_target_kbps(300);
  ASSERT_TRUE(track.encode_frame(frame, 1, false).ok());
  ASSERT_TRUE(track.encode_frame(frame, 2, false).ok());
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{300}));  // applied once, before the next frame

  sample->offer_target_kbps(1);  // below the floor
  ASSERT_TRUE(track.encode_frame(frame, 3, false).ok());
  sample->offer_target_kbps(1'000'000);  // above the ceiling for this size
  ASSERT_TRUE(track.encode_frame(frame, 4, false).ok());
  ASSERT_EQ(rates.size(), 3U);
  EXPECT_EQ(rates[1], CodecTrack::kMinFollowKbps);
  EXPECT_EQ(rates[2], track.max_follow_kbps());
  EXPECT_LT(track.max_follow_kbps(), 1'000'000U);

  // A rate set by the application pins the encoder: estimates no longer move it.
  ASSERT_TRUE(track.set_bitrate(200).ok());
  sample->offer_target_kbps(400);
  ASSERT_TRUE(track.encode_frame(frame, 5, false).ok());
  EXPECT_EQ(rates.back(), 200U);
  EXPECT_EQ(rates.size(), 4U);
}

}  // namespace
}  // namespace teleop::engine

namespace teleop::engine {
namespace {

std::vector<FeedbackPacket> read_back(const std::vector<std::uint8_t>& wire) {
  auto r = parse_rtcp(wire);
  EXPECT_TRUE(r.ok());
  if (!r.ok() || r->size() != 1) return {};
  const auto* fb = std::get_if<TransportCcFeedback>(&r->front());
  EXPECT_NE(fb, nullptr);
  return fb ? feedback_packets(*fb) : std::vector<FeedbackPacket>{};
}

TEST(FeedbackRecorder, WritesWhatArrivedAcrossTheWrapWithLossesAndReordering) {
  FeedbackRecorder rec;
  EXPECT_FALSE(rec.take_feedback(1, 2, 1200));
  const std::int64_t t0 = 5'000'000;
  // 65534, 65535, (0 lost), 2 before 1, then 3 after a long pause (a large delta).
  rec.on_received(65534, t0);
  rec.on_received(65535, t0 + 1000);
  rec.on_received(2, t0 + 3000);
  rec.on_received(1, t0 + 2500);
  rec.on_received(3, t0 + 200'000);
  rec.on_received(3, t0 + 300'000);  // a duplicate: the first arrival stands
  auto wire = rec.take_feedback(0x1111, 0x2222, 1200);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size() % 4, 0U);
  auto packets = read_back(*wire);
  ASSERT_EQ(packets.size(), 6U);
  const std::vector<std::uint16_t> seqs{65534, 65535, 0, 1, 2, 3};
  const std::vector<std::int64_t> at{0, 1000, -1, 2500, 3000, 200'000};
  const std::int64_t ref = t0 / 64'000 * 64'000;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].sequence, seqs[i]) << i;
    EXPECT_EQ(packets[i].received, at[i] >= 0) << i;
    // Arrival times keep their spacing to within the 250 µs step.
    if (at[i] >= 0) {
      EXPECT_NEAR(static_cast<double>(packets[i].arrival_us - ref),
                  static_cast<double>(t0 - ref + at[i]), 250.0)
          << i;
    }
  }
  EXPECT_FALSE(rec.pending());
  // A packet already reported is not reported again; the next feedback starts after it.
  rec.on_received(2, t0 + 400'000);
  EXPECT_FALSE(rec.pending());
  rec.on_received(5, t0 + 500'000);
  packets = read_back(*rec.take_feedback(1, 2, 1200));
  ASSERT_EQ(packets.size(), 2U);
  EXPECT_EQ(packets[0].sequence, 4);
  EXPECT_FALSE(packets[0].received);
  EXPECT_EQ(packets[1].sequence, 5);
  EXPECT_TRUE(packets[1].received);
}

TEST(FeedbackRecorder, SplitsBySizeAndStaysBounded) {
  FeedbackRecorder rec;
  for (int i = 0; i < 300; ++i)
    rec.on_received(static_cast<std::uint16_t>(i), 1'000'000 + std::int64_t{i} * 1000);
  std::vector<std::uint16_t> seen;
  while (auto wire = rec.take_feedback(1, 2, 100)) {
    EXPECT_LE(wire->size(), 100U);
    for (const auto& p : read_back(*wire)) {
      EXPECT_TRUE(p.received);
      seen.push_back(p.sequence);
    }
  }
  ASSERT_EQ(seen.size(), 300U);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);

  // A flood holds no more than the bound, and the feedback covers only the newest numbers.
  for (int i = 0; i < 20'000; ++i)
    rec.on_received(static_cast<std::uint16_t>(1000 + i * 3), 2'000'000 + std::int64_t{i} * 10);
  std::size_t reported = 0;
  while (auto wire = rec.take_feedback(1, 2, 1200)) {
    for (const auto& p : read_back(*wire)) reported += p.received ? 1 : 0;
  }
  EXPECT_GT(reported, 0U);
  EXPECT_LE(reported, FeedbackRecorder::kMaxPackets);
}

// The estimate of a far end that sends receiver reports and REMB but no transport-wide
// feedback. Reports come once a second after the sender has sent at `sent_kbps` for that
// second; each row's reports carry one loss share (of 256), then the rate is read.
TEST(ReportEstimate, LossRembAndWhatIsSentMoveTheRate) {
  constexpr EstimatorLimits kLimits{
      .min_bps = 100'000, .max_bps = 20'000'000, .start_bps = 300'000};
  struct Row {
    const char* name;
    std::uint8_t fraction_lost;
    int reports;
    std::uint32_t sent_kbps;
    std::uint32_t at_least_bps;
    std::uint32_t at_most_bps;
  };
  const Row rows[] = {
      // 30 % lost: down by 15 % a decrease; reports a second apart are under the decrease
      // gap, so every other one decreases. Far more lost: down to the floor and no further.
      {"HeavyLossComesDown", 77, 4, 1000, 210'000, 225'000},
      {"HeavyLossStopsAtTheFloor", 200, 60, 1000, 100'000, 100'000},
      // 5 % lost: holds.
      {"ModerateLossHolds", 13, 10, 1000, 300'000, 300'000},
      // No loss: grows 8 % a second (the first report has no second before it), but not past
      // 1.5 x what is sent + 50 kbps.
      {"NoLossGrows", 0, 4, 2000, 370'000, 385'000},
      {"NoLossStaysNearWhatIsSent", 0, 30, 200, 350'000, 350'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportEstimate e(kLimits);
    EXPECT_FALSE(e.has_reports());
    std::int64_t now = 0;
    for (int r = 0; r < row.reports; ++r) {
      // A second of packets at the row's rate, 100 a second.
      for (int p = 0; p < 100; ++p) {
        now += 10'000;
        e.on_sent(row.sent_kbps * 1000 / 8 / 100, now);
      }
      e.on_report(row.fraction_lost, now);
    }
    EXPECT_TRUE(e.has_reports());
    EXPECT_GE(e.target_bps(now), row.at_least_bps);
    EXPECT_LE(e.target_bps(now), row.at_most_bps);
  }
}

TEST(ReportEstimate, RembCapsTheRateForAWhileAndNonsenseIsIgnored) {
  ReportEstimate e(
      EstimatorLimits{.min_bps = 100'000, .max_bps = 20'000'000, .start_bps = 1'000'000});
  e.on_remb(std::numeric_limits<double>::quiet_NaN(), 0);
  e.on_remb(-5.0, 0);
  EXPECT_FALSE(e.has_reports());
  e.on_remb(400'000.0, 1'000'000);
  EXPECT_TRUE(e.has_reports());
  EXPECT_EQ(e.target_bps(1'000'000), 400'000u);
  // Below the floor it is held at the floor.
  e.on_remb(1'000.0, 2'000'000);
  EXPECT_EQ(e.target_bps(2'000'000), 100'000u);
  // An old REMB no longer caps it.
  EXPECT_EQ(e.target_bps(2'000'000 + ReportEstimate::kRembHoldUs), 1'000'000u);
}

}  // namespace
}  // namespace teleop::engine

// The congestion window and the cameras' pushback: the bytes in flight as feedback reports
// them, the window's reading, and a camera encoding through a modelled bottleneck with the
// real feedback loop (receiver's recorder, wire feedback, the transport's estimate).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/codec_track.hpp"
#include "engine/rtp/congestion.hpp"
#include "engine/rtp/rtcp.hpp"
#include "engine/rtp/send_window.hpp"

namespace teleop::engine {
namespace {

std::optional<TransportCcFeedback> parse_one(const std::vector<std::uint8_t>& wire) {
  auto r = parse_rtcp(wire);
  if (!r.ok() || r->size() != 1) return std::nullopt;
  const auto* fb = std::get_if<TransportCcFeedback>(&r->front());
  if (fb == nullptr) return std::nullopt;
  return *fb;
}

// Feedback as a receiver writes it for these arrivals (sequence, µs; none: lost).
TransportCcFeedback feedback_for(std::int64_t first, std::int64_t last,
                                 const std::vector<std::int64_t>& lost, std::int64_t at_us) {
  FeedbackRecorder rec;
  for (std::int64_t s = first; s <= last; ++s) {
    if (std::find(lost.begin(), lost.end(), s) != lost.end()) continue;
    rec.on_received(static_cast<std::uint16_t>(s), at_us + (s - first) * 1000);
  }
  auto wire = rec.take_feedback(1, 2, 1200);
  EXPECT_TRUE(wire.has_value());
  auto fb = parse_one(*wire);
  EXPECT_TRUE(fb.has_value());
  return *fb;
}

TEST(CongestionWindow, BytesInFlightAreThoseSentAfterTheNewestReported) {
  TransportCongestion t;
  for (std::uint16_t s = 0; s < 10; ++s) t.on_sent(s, 1000 * s, 1000);
  EXPECT_EQ(t.in_flight_bytes(), 0) << "no feedback yet: no window to count against";

  // 0..3 reported (2 lost): 6 packets still out.
  ASSERT_EQ(t.on_feedback(feedback_for(0, 3, {2}, 50'000), 60'000), 4U);
  EXPECT_EQ(t.in_flight_bytes(), 6000);
  EXPECT_EQ(t.last_feedback_us(), 60'000);
  // The feedback for 4..6 went missing; one for 7..8 still covers them.
  ASSERT_EQ(t.on_feedback(feedback_for(7, 8, {}, 90'000), 100'000), 2U);
  EXPECT_EQ(t.in_flight_bytes(), 1000);
  // A late feedback for older packets does not bring them back into flight.
  ASSERT_EQ(t.on_feedback(feedback_for(4, 6, {}, 60'000), 110'000), 3U);
  EXPECT_EQ(t.in_flight_bytes(), 1000);
  t.on_sent(10, 120'000, 500);
  EXPECT_EQ(t.in_flight_bytes(), 1500);

  // The window: what the path carries over its own round trip and the margin, never less
  // than a few packets.
  EXPECT_GE(t.window_bytes(), TransportCongestion::kMinWindowBytes);
  EXPECT_GE(t.stale_after_us(), TransportCongestion::kMinStaleUs);
}

TEST(CongestionWindow, ReadingOfTheWindow) {
  struct Case {
    const char* name;
    bool open;
    std::int64_t in_flight;
    std::int64_t window;
    std::int64_t feedback_age_us;
    double fill;
    bool stale;
    bool holds;
  };
  const Case cases[] = {
      {"never opened: no window", false, 100'000, 1000, 0, 0, false, false},
      {"room left", true, 500, 1000, 0, 0.5, false, false},
      {"over-full, feedback coming", true, 3000, 1000, 100'000, 3, false, true},
      {"over-full, feedback stopped", true, 3000, 1000, 400'000, 3, true, false},
      {"old feedback but room left: nothing to distrust", true, 500, 1000, 5'000'000, 0.5, false,
       false},
      {"no window size", true, 3000, 0, 0, 0, false, false},
  };
  const std::int64_t now = 10'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendWindow w;
    w.update(c.in_flight, c.window, now - c.feedback_age_us, 300'000);
    if (c.open) w.open();
    const WindowReading r = w.read(now);
    EXPECT_DOUBLE_EQ(r.fill, c.fill);
    EXPECT_EQ(r.stale, c.stale);
    EXPECT_EQ(r.holds_frames(), c.holds);
  }
  SendWindow closing;
  closing.update(3000, 1000, now, 300'000);
  closing.open();
  closing.close();  // the transport stopped counting what it sends
  EXPECT_FALSE(closing.read(now).holds_frames());
}

// An encoder whose frames are the size its rate pays for at 30 fps (or a fixed size),
// keyframes four times that; it records whether each frame was a keyframe.
class SizedEncoder final : public VideoEncoder {
 public:
  std::uint32_t kbps = 1000;
  std::size_t fixed_bytes = 0;
  std::vector<bool> keys;

  Result<std::vector<std::uint8_t>, CodecError> encode(std::span<const std::uint8_t>, std::uint64_t,
                                                       bool key) override {
    keys.push_back(key);
    std::size_t n = fixed_bytes > 0 ? fixed_bytes : std::size_t{kbps} * 1000 / 8 / 30;
    if (key) n *= 4;
    return std::vector<std::uint8_t>(std::max<std::size_t>(n, 1), 0);
  }
  std::uint32_t width() const override { return 640; }
  std::uint32_t height() const override { return 480; }
  std::string_view mime_type() const override { return "video/VP8"; }
  std::int32_t last_quantizer() const override { return 0; }
  Result<Unit, CodecError> set_bitrate(std::uint32_t k) override {
    kbps = k;
    return Unit{};
  }
};

struct Camera {
  SizedEncoder* encoder = nullptr;
  std::shared_ptr<Vp8SampleTrack> sample;
  std::unique_ptr<CodecTrack> codec;
  std::shared_ptr<SendWindow> window = std::make_shared<SendWindow>();
};

Camera camera() {
  Camera c;
  auto enc = std::make_unique<SizedEncoder>();
  c.encoder = enc.get();
  c.sample = std::make_shared<Vp8SampleTrack>("t", "s", 30);
  c.codec = std::make_unique<CodecTrack>(std::chrono::milliseconds(33), c.sample, std::move(enc),
                                         640, 480, 30);
  RtpBinding b;
  b.window = c.window;
  c.sample->bind(std::move(b));
  return c;
}

const std::vector<std::uint8_t> kFrame(640 * 480 * 3 / 2);

TEST(CameraPushback, SkipsOnlyOnAnOverFullWindowWithFeedbackComing) {
  Camera c = camera();
  c.sample->offer_target_kbps(1000);
  const auto encode = [&](bool key) {
    auto r = c.codec->encode_frame(kFrame, 0, key);
    EXPECT_TRUE(r.ok());
    return r.ok() && !r->empty();
  };

  // No feedback ever (the far end does not report): however much is unreported, no skip.
  c.window->update(10'000'000, 1000, steady_us(), 300'000);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(encode(false));
  EXPECT_EQ(c.codec->frames_skipped(), 0U);
  EXPECT_EQ(c.codec->followed_kbps(), 1000U) << "no window: the rate is the share";

  // Feedback came and the window is over-full: frames are skipped, and the rate goes down
  // frame by frame to its floor share.
  c.window->update(3000, 1000, steady_us(), 300'000);
  c.window->open();
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(encode(false));
  EXPECT_EQ(c.codec->frames_skipped(), 40U);
  EXPECT_EQ(c.codec->followed_kbps(),
            static_cast<std::uint32_t>(1000 * CodecTrack::kMinPushbackRatio));

  // The caller's keyframe waits for room; a receiver's request goes through at once.
  std::size_t encoded = c.encoder->keys.size();
  EXPECT_FALSE(encode(true));
  EXPECT_EQ(c.encoder->keys.size(), encoded);
  c.codec->request_keyframe();
  EXPECT_TRUE(encode(false));
  ASSERT_EQ(c.encoder->keys.size(), encoded + 1);
  EXPECT_TRUE(c.encoder->keys.back());
  EXPECT_FALSE(c.codec->keyframe_pending());
  EXPECT_FALSE(encode(false));

  // Feedback stopped while over-full (a cut path, or a far end that no longer reports):
  // frames go again, at the pushed-down rate; a keyframe the caller asked for on a skipped
  // frame is the first of them.
  EXPECT_FALSE(encode(true));
  encoded = c.encoder->keys.size();
  c.window->update(3000, 1000, steady_us() - 2'000'000, 300'000);
  EXPECT_TRUE(encode(false));
  EXPECT_TRUE(encode(false));
  ASSERT_EQ(c.encoder->keys.size(), encoded + 2);
  EXPECT_EQ(c.encoder->keys[encoded], true);
  EXPECT_EQ(c.encoder->keys[encoded + 1], false);
  EXPECT_EQ(c.codec->followed_kbps(),
            static_cast<std::uint32_t>(1000 * CodecTrack::kMinPushbackRatio));

  // Drained: frames go and the rate climbs back to the share within about a second.
  c.window->update(100, 1000, steady_us(), 300'000);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(encode(false));
  EXPECT_EQ(c.codec->followed_kbps(), 1000U);
  EXPECT_EQ(c.codec->frames_skipped(), 43U);
}

TEST(CameraPushback, APinnedRateIsNotPushedDownButStillSkips) {
  Camera c = camera();
  ASSERT_TRUE(c.codec->set_bitrate(800).ok());
  c.window->update(3000, 1000, steady_us(), 300'000);
  c.window->open();
  for (int i = 0; i < 20; ++i) {
    auto r = c.codec->encode_frame(kFrame, 0, false);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(c.encoder->kbps, 800U);
  EXPECT_EQ(c.codec->frames_skipped(), 20U);
}

// One camera at 30 fps through a bottleneck (drop-tail queue of 500 ms, 10 ms each way) to
// a receiver that reports every 50 ms (or as set); the sender's transport takes the feedback,
// offers the camera the estimate and keeps its window up to date, as the engine does.
class PushbackPath {
 public:
  explicit PushbackPath(bool window) : cam_(camera()), window_(window) {
    cam_.sample->offer_target_kbps(300);
  }
  double capacity_bps = 5e6;
  std::int64_t report_every_us = 50'000;

  struct Seen {
    double worst_queue_ms = 0;
    std::uint64_t frames_sent = 0;
    std::uint64_t dropped = 0;
  };

  Seen run(double seconds) {
    Seen seen;
    const std::int64_t end = now_ + static_cast<std::int64_t>(seconds * 1e6);
    while (now_ < end) {
      if (now_ >= next_frame_) {
        send_frame(seen);
        next_frame_ += 33'333;
      }
      if (now_ >= next_feedback_) {
        feedback();
        next_feedback_ += report_every_us;
      }
      now_ = std::min(next_frame_, next_feedback_);
    }
    return seen;
  }
  Camera& cam() { return cam_; }
  const TransportCongestion& transport() const { return transport_; }

 private:
  void publish() {
    if (window_ && transport_.has_feedback()) {
      // The window's clock is the camera's (steady): the newest feedback is as old on it
      // as it is here.
      cam_.window->update(transport_.in_flight_bytes(), transport_.window_bytes(),
                          steady_us() - (now_ - transport_.last_feedback_us()),
                          transport_.stale_after_us());
    }
  }

  void send_frame(Seen& seen) {
    publish();
    auto encoded = cam_.codec->encode_frame(kFrame, static_cast<std::uint64_t>(now_), false);
    ASSERT_TRUE(encoded.ok());
    if (encoded->empty()) return;
    ++seen.frames_sent;
    for (std::size_t left = encoded->size(); left > 0;) {
      const auto bytes = static_cast<std::uint32_t>(std::min<std::size_t>(left, 1200));
      left -= bytes;
      const auto seq = static_cast<std::uint16_t>(sequence_++);
      transport_.on_sent(seq, now_, bytes);
      publish();
      const double start = std::max(static_cast<double>(now_), link_free_);
      const double queue_ms = (start - static_cast<double>(now_)) / 1e3;
      if (queue_ms > 500) {
        ++seen.dropped;
        continue;
      }
      seen.worst_queue_ms = std::max(seen.worst_queue_ms, queue_ms);
      link_free_ = start + bytes * 8 / capacity_bps * 1e6;
      arrivals_.push_back({seq, static_cast<std::int64_t>(link_free_) + 10'000});
    }
  }

  void feedback() {
    while (!arrivals_.empty() && arrivals_.front().second <= now_) {
      recorder_.on_received(arrivals_.front().first, arrivals_.front().second);
      arrivals_.pop_front();
    }
    bool matched = false;
    while (auto wire = recorder_.take_feedback(1, 2, 1200)) {
      auto fb = parse_one(*wire);
      ASSERT_TRUE(fb.has_value());
      matched = transport_.on_feedback(*fb, now_ + 10'000) > 0 || matched;
    }
    if (!matched) return;
    publish();
    if (window_) cam_.window->open();
    cam_.sample->offer_target_kbps(transport_.target_bps() / 1000);
  }

  Camera cam_;
  bool window_;
  TransportCongestion transport_{{.min_bps = 100'000, .max_bps = 20'000'000, .start_bps = 300'000}};
  FeedbackRecorder recorder_;
  std::deque<std::pair<std::uint16_t, std::int64_t>> arrivals_;
  std::int64_t now_ = 0;
  std::int64_t next_frame_ = 0;
  std::int64_t next_feedback_ = 50'000;
  std::int64_t sequence_ = 0;
  double link_free_ = 0;
};

TEST(CameraPushback, KeepsTheQueueShortWhenThePathNarrowsAndRecoversWhenItWidens) {
  // Narrowed from the camera's ceiling (about 1.8 Mbit/s) to 300 kbit/s. The frames sent
  // before any feedback can tell (each takes 200 ms of the narrow path) fill its queue
  // either way; after that, without the window the queue stays full for a second and more
  // while the estimate comes down, and overflows; with it the queue only drains.
  struct Case {
    const char* name;
    bool window;
    double after_queue_max_ms;  // the worst queue after the first 300 ms is below this...
    double after_queue_min_ms;  // ...and above this
    std::uint64_t after_dropped_max;
  };
  const Case cases[] = {
      {"with the window", true, 100, -1, 0},
      {"without it", false, 1e9, 400, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushbackPath path(c.window);
    path.capacity_bps = 5e6;
    path.run(15);
    ASSERT_GE(path.cam().codec->followed_kbps(), 1500U) << "the free path lets the camera climb";
    EXPECT_EQ(path.cam().codec->frames_skipped(), 0U) << "a path that keeps up holds nothing";

    path.capacity_bps = 300e3;
    (void)path.run(0.3);
    const PushbackPath::Seen after = path.run(1.7);
    EXPECT_LT(after.worst_queue_ms, c.after_queue_max_ms);
    EXPECT_GT(after.worst_queue_ms, c.after_queue_min_ms);
    EXPECT_LE(after.dropped, c.after_dropped_max);
    EXPECT_GT(after.frames_sent, 20U) << "frames keep going once the queue has drained";
    // Settled on the narrow path: the queue stays short either way, and frames go.
    const PushbackPath::Seen settled = path.run(10);
    EXPECT_LT(settled.worst_queue_ms, 250);
    EXPECT_GT(settled.frames_sent, 10U * 20);

    // Widened: the camera climbs back, frames go every period and nothing is skipped.
    path.capacity_bps = 5e6;
    path.run(15);
    const std::uint64_t skipped = path.cam().codec->frames_skipped();
    const PushbackPath::Seen wide = path.run(5);
    EXPECT_GE(path.cam().codec->followed_kbps(), 1000U);
    EXPECT_EQ(path.cam().codec->frames_skipped(), skipped);
    EXPECT_GE(wide.frames_sent, 5U * 30 - 1);
  }
}

TEST(CameraPushback, AFarEndThatReportsSeldomIsNotHeldBack) {
  // Reports every 400 ms on a path that keeps up: a whole interval of packets is
  // unreported by rights, and no frame waits for it.
  PushbackPath path(true);
  path.report_every_us = 400'000;
  path.capacity_bps = 5e6;
  (void)path.run(5);  // the first reports tell the interval
  const std::uint64_t skipped = path.cam().codec->frames_skipped();
  const PushbackPath::Seen seen = path.run(10);
  EXPECT_EQ(path.cam().codec->frames_skipped(), skipped);
  EXPECT_LE(skipped, 3U);
  EXPECT_GE(seen.frames_sent, 10U * 30 - 1);
  EXPECT_GE(path.transport().report_interval_us(), 400'000);
}

TEST(CameraPushback, FramesTooLargeForThePathKeepTheQueueBounded) {
  // An encoder that overshoots its rate by far (12 KB a frame at 30 fps: 2.9 Mbit/s on a
  // 1 Mbit/s path): only the window keeps the queue short, to about the window (the path's
  // round trip and the margin) and one frame.
  struct Case {
    const char* name;
    bool window;
    double queue_max_ms;
    double queue_min_ms;
  };
  const Case cases[] = {
      {"with the window", true, 300, 0},
      {"without it", false, 1e9, 450},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushbackPath path(c.window);
    path.cam().encoder->fixed_bytes = 12'000;
    path.capacity_bps = 1e6;
    (void)path.run(2);  // the estimate and the window find the path
    const PushbackPath::Seen seen = path.run(18);
    EXPECT_LT(seen.worst_queue_ms, c.queue_max_ms);
    EXPECT_GT(seen.worst_queue_ms, c.queue_min_ms);
    // About what the path carries still goes: 1 Mbit/s is ten such frames a second.
    EXPECT_GT(seen.frames_sent, 20U * 7);
  }
}

}  // namespace
}  // namespace teleop::engine

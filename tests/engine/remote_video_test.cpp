// In-memory loops: encode → packetise → damage → receive → decode.
#include "engine/remote_video.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "engine/codec_track.hpp"
#include "engine/rtp/capture_time.hpp"
#include "frames.hpp"

namespace teleop::engine {
namespace {

using testing::i420_picture;
using testing::luma_psnr;
constexpr std::uint8_t kExtId = 7;

class FakeTrack : public RemoteTrack {
 public:
  std::string id() const override { return "remote-1"; }
  std::string stream_id() const override { return "stream-1"; }
  MediaKind kind() const override { return MediaKind::Video; }
  std::string debug_format() const override { return "FakeTrack"; }
  AnyRef as_any() override { return AnyRef(this); }
};

// A sender: a codec track bound to a packet list, stamping each frame's capture time.
struct Sender {
  explicit Sender(std::uint32_t w = 160, std::uint32_t h = 120, std::uint32_t fps = 30,
                  std::size_t max_payload = 300)
      : w(w), h(h) {
    auto t = CodecTrack::create(w, h, fps);
    EXPECT_TRUE(t.ok());
    track = *t;
    RtpBinding b;
    b.ssrc = 1234;
    b.initial_sequence = 65500;  // wraps during the test
    b.initial_timestamp = 0xFFFF0000u;
    b.max_payload = max_payload;
    b.extension_ids[kAbsCaptureTimeUri] = kExtId;
    b.send = [this](const RtpPacket& p) { wire.push_back(serialize_rtp(p)); };
    track->track->bind(std::move(b));
  }
  // Encodes and sends frame n; returns its capture time (0 when the encoder dropped it).
  std::uint64_t send(std::uint32_t n, bool key = false) {
    const std::uint64_t capture = ntp_from_unix_us(1'700'000'000'000'000ULL + n * 33'333ULL);
    auto bytes = track->encode_frame(i420_picture(w, h, n), 0, key);
    EXPECT_TRUE(bytes.ok());
    MediaSample s;
    s.data = *bytes;
    s.duration = track->frame_duration;
    s.extensions.push_back(abs_capture_time_extension(capture));
    EXPECT_TRUE(track->track->write_sample(s).ok());
    return bytes->empty() ? 0 : capture;
  }
  std::uint32_t w, h;
  std::shared_ptr<CodecTrack> track;
  std::vector<std::vector<std::uint8_t>> wire;
};

std::unique_ptr<RemoteVideo> receiver(bool has_ext = true) {
  auto rv = RemoteVideo::create(std::make_shared<FakeTrack>(), has_ext, kExtId);
  EXPECT_TRUE(rv.ok());
  return std::move(*rv);
}

std::vector<RemoteVideoFrame> feed(RemoteVideo& rv,
                                   const std::vector<std::vector<std::uint8_t>>& w) {
  std::vector<RemoteVideoFrame> out;
  for (const auto& bytes : w) {
    rv.push_rtp_bytes(bytes);
    while (auto f = rv.next_frame()) out.push_back(std::move(*f));
  }
  return out;
}

TEST(RemoteVideo, CleanLoopCarriesEveryFrameAndItsCaptureTimeExactly) {
  Sender tx;
  std::vector<std::uint64_t> sent;
  for (std::uint32_t n = 0; n < 40; ++n) sent.push_back(tx.send(n));
  auto rv = receiver();
  auto frames = feed(*rv, tx.wire);
  ASSERT_EQ(frames.size(), 40u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].capture_time, sent[i]) << i;
    EXPECT_EQ(frames[i].width, 160u);
    EXPECT_EQ(frames[i].height, 120u);
    EXPECT_EQ(frames[i].keyframe, i == 0);
    EXPECT_GT(
        luma_psnr(i420_picture(160, 120, static_cast<std::uint32_t>(i)), *frames[i].data, 160, 120),
        25.0);
    // RTP timestamps step by exactly 3000 and wrap.
    EXPECT_EQ(frames[i].rtp_timestamp, 0xFFFF0000u + 3000u * static_cast<std::uint32_t>(i));
  }
  const auto c = rv->counters();
  EXPECT_EQ(c.lost_packets, 0u);
  EXPECT_EQ(c.frames_decoded, 40u);
  EXPECT_FALSE(rv->needs_keyframe());
  EXPECT_LE(rv->capture_times_held(), 40u);
}

// Frames share the receiver's picture buffers: one that is let go of is decoded into
// again, one that is held is never written, also after the receiver is gone.
TEST(RemoteVideo, HeldFramesStayIntactWhileLetGoBuffersAreReused) {
  Sender tx;
  for (std::uint32_t n = 0; n < 40; ++n) tx.send(n);
  auto rv = receiver();
  std::optional<RemoteVideoFrame> held;
  std::vector<std::uint8_t> held_bytes;
  std::size_t decoded = 0;
  for (const auto& bytes : tx.wire) {
    rv->push_rtp_bytes(bytes);
    while (auto f = rv->next_frame()) {
      ASSERT_TRUE(f->data);
      EXPECT_GT(luma_psnr(i420_picture(160, 120, static_cast<std::uint32_t>(decoded)), *f->data,
                          160, 120),
                25.0)
          << decoded;
      if (decoded++ == 0) {
        held = std::move(f);
        held_bytes = *held->data;
      }
    }
  }
  ASSERT_EQ(decoded, 40u);
  // The held frame and one buffer taking turns for the 39 let go of.
  EXPECT_EQ(rv->buffers_made(), 2u);
  EXPECT_EQ(*held->data, held_bytes);
  rv.reset();
  EXPECT_EQ(*held->data, held_bytes);  // outlives its receiver
}

// A consumer thread holds the last few frames and lets them go late, while the receiver
// goes on decoding: every frame still holds the bytes it came out with when it is let go.
TEST(RemoteVideo, FramesHeldOnAnotherThreadAreNeverOverwritten) {
  Sender tx;
  for (std::uint32_t n = 0; n < 60; ++n) tx.send(n);
  auto rv = receiver();
  struct Handed {
    RemoteVideoFrame frame;
    std::vector<std::uint8_t> bytes;  // as decoded
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Handed> queue;
  bool done = false;
  std::size_t checked = 0;
  std::size_t changed = 0;
  std::thread consumer([&] {
    std::deque<Handed> holding;
    const auto let_go_oldest = [&] {
      if (*holding.front().frame.data != holding.front().bytes) ++changed;
      ++checked;
      holding.pop_front();
    };
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) break;
      holding.push_back(std::move(queue.front()));
      queue.pop_front();
      lock.unlock();
      if (holding.size() > 3) let_go_oldest();
      lock.lock();
    }
    lock.unlock();
    while (!holding.empty()) let_go_oldest();
  });
  for (const auto& bytes : tx.wire) {
    rv->push_rtp_bytes(bytes);
    while (auto f = rv->next_frame()) {
      Handed h{std::move(*f), {}};
      h.bytes = *h.frame.data;
      {
        std::lock_guard lock(mu);
        queue.push_back(std::move(h));
      }
      cv.notify_one();
    }
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  consumer.join();
  EXPECT_EQ(checked, 60u);
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(rv->counters().frames_decoded, 60u);
}

TEST(RemoteVideo, ReorderAndDuplicatesLoseNothing) {
  Sender tx;
  std::map<std::uint32_t, std::uint64_t> sent;  // rtp timestamp → capture
  std::size_t tx_first_frame_packets = 0;
  for (std::uint32_t n = 0; n < 30; ++n) {
    const auto c = tx.send(n);
    if (n == 0) tx_first_frame_packets = tx.wire.size();
    sent[0xFFFF0000u + 3000u * n] = c;
  }
  auto wire = tx.wire;
  std::mt19937 rng(7);
  // Shuffle within windows of 6 and duplicate every 5th packet. The first frame's packets
  // come first: a later frame that completes before any earlier start was seen is taken
  // as the start of the stream.
  const std::size_t first_frame = tx_first_frame_packets;
  for (std::size_t i = first_frame; i + 6 <= wire.size(); i += 6) {
    std::shuffle(wire.begin() + static_cast<std::ptrdiff_t>(i),
                 wire.begin() + static_cast<std::ptrdiff_t>(i + 6), rng);
  }
  std::vector<std::vector<std::uint8_t>> damaged;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    damaged.push_back(wire[i]);
    if (i % 5 == 0) damaged.push_back(wire[i]);
  }
  auto rv = receiver();
  auto frames = feed(*rv, damaged);
  ASSERT_EQ(frames.size(), 30u);
  for (const auto& f : frames) EXPECT_EQ(f.capture_time, sent.at(f.rtp_timestamp));
}

TEST(RemoteVideo, LossAsksForAKeyframeAndTheSenderHonoursIt) {
  Sender tx;
  auto rv = receiver();
  for (std::uint32_t n = 0; n < 5; ++n) tx.send(n);
  feed(*rv, tx.wire);
  EXPECT_FALSE(rv->needs_keyframe());
  tx.wire.clear();
  // Frames 5..14 with one packet of frame 6 lost.
  for (std::uint32_t n = 5; n < 15; ++n) {
    tx.send(n);
    if (n == 6) tx.wire.erase(tx.wire.end() - 1);
  }
  auto frames = feed(*rv, tx.wire);
  EXPECT_LT(frames.size(), 10u);
  EXPECT_GE(rv->counters().lost_packets, 1u);
  ASSERT_TRUE(rv->needs_keyframe());
  // The owner passes the request on (a PLI); the next encoded frame is a keyframe.
  tx.track->request_keyframe();
  EXPECT_TRUE(tx.track->keyframe_pending());
  tx.wire.clear();
  tx.send(15);
  EXPECT_FALSE(tx.track->keyframe_pending());
  auto after = feed(*rv, tx.wire);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].keyframe);
  EXPECT_FALSE(rv->needs_keyframe());
}

TEST(RemoteVideo, CaptureTimeMapKeepsTheNewest64) {
  Sender tx(160, 120, 30, 60);
  const std::uint64_t stamp = tx.send(0);
  std::vector<RtpPacket> frame0;
  for (auto& bytes : tx.wire) frame0.push_back(*parse_rtp(bytes));
  ASSERT_GE(frame0.size(), 3u);
  // Every packet of the frame carries the stamp: one entry.
  {
    auto rv = receiver();
    for (auto& p : frame0) rv->push_rtp(p);
    EXPECT_EQ(rv->capture_times_held(), 1u);
    auto f = rv->next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->capture_time, stamp);
  }
  // The first packet's stamp, then 64 stamps of other timestamps (packets that carry no
  // VP8 data), then the rest of the frame without stamps: its stamp was pushed out.
  for (const int fillers : {63, 64}) {
    SCOPED_TRACE(fillers);
    auto rv = receiver();
    rv->push_rtp(frame0[0]);
    for (int k = 1; k <= fillers; ++k) {
      RtpPacket filler = frame0[0];
      filler.header.timestamp += static_cast<std::uint32_t>(k);
      filler.payload.clear();
      rv->push_rtp(filler);
    }
    EXPECT_EQ(rv->capture_times_held(), std::min(fillers + 1, 64));
    for (std::size_t i = 1; i < frame0.size(); ++i) {
      RtpPacket p = frame0[i];
      p.header.extensions.clear();
      rv->push_rtp(p);
    }
    auto f = rv->next_frame();
    ASSERT_TRUE(f);
    if (fillers == 63) {
      EXPECT_EQ(f->capture_time, stamp);
    } else {
      EXPECT_EQ(f->capture_time, std::nullopt);
    }
  }
}

TEST(RemoteVideo, NoExtensionOrNotNegotiatedGivesNoCaptureTime) {
  Sender tx;
  for (std::uint32_t n = 0; n < 3; ++n) tx.send(n);
  auto rv = receiver(false);
  auto frames = feed(*rv, tx.wire);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f.capture_time, std::nullopt);
  EXPECT_EQ(rv->capture_times_held(), 0u);
}

TEST(RemoteVideo, CorruptFrameBetweenGoodOnesIsSkippedInOneCall) {
  Sender tx;
  tx.send(0);
  const std::size_t first = tx.wire.size();
  auto rv = receiver();
  feed(*rv, {tx.wire.begin(), tx.wire.begin() + static_cast<std::ptrdiff_t>(first)});
  // A corrupt frame (a keyframe tag with a bad start code) in its own packet.
  auto good = parse_rtp(tx.wire[0]);
  ASSERT_TRUE(good.ok());
  RtpPacket bad = *good;
  bad.header.sequence_number = static_cast<std::uint16_t>(good->header.sequence_number + first);
  bad.header.timestamp += 1500;
  bad.header.marker = true;
  bad.payload = {0x90, 0x80, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22};
  tx.wire.clear();
  tx.send(1);
  // Shift the good frame's sequence numbers past the corrupt one.
  std::vector<RtpPacket> next;
  for (auto& bytes : tx.wire) {
    auto p = parse_rtp(bytes);
    ASSERT_TRUE(p.ok());
    p->header.sequence_number++;
    next.push_back(*p);
  }
  rv->push_rtp(bad);
  for (std::size_t i = 0; i + 1 < next.size(); ++i) rv->push_rtp(next[i]);
  EXPECT_FALSE(rv->next_frame());
  rv->push_rtp(next.back());
  auto f = rv->next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rtp_timestamp, next.back().header.timestamp);
  EXPECT_EQ(rv->counters().decode_failures, 1u);
}

TEST(RemoteVideo, HostileBytesAreCountedAndDropped) {
  auto rv = receiver();
  const std::vector<std::vector<std::uint8_t>> junk = {
      {},
      {0x80},
      std::vector<std::uint8_t>(11, 0x80),
      {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}};  // RTP without a VP8 payload
  for (const auto& b : junk) rv->push_rtp_bytes(b);
  EXPECT_FALSE(rv->next_frame());
  EXPECT_EQ(rv->counters().malformed, junk.size());
  std::vector<std::uint8_t> huge(70000, 0x80);
  EXPECT_FALSE(rv->push_rtp_bytes(huge));
}

}  // namespace
}  // namespace teleop::engine

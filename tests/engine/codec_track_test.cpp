#include "engine/codec_track.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "engine/rtp/vp8_payload.hpp"
#include "frames.hpp"

namespace teleop::engine {
namespace {

using testing::i420_picture;
using namespace std::chrono_literals;

// Canonical lower-case version-4 UUID text.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

TEST(CodecTrack, FrameDurationIsWholeMillisecondsPerFrame) {
  const std::pair<std::uint32_t, int> cases[] = {{30, 33}, {7, 142}, {1, 1000}, {1001, 0}};
  for (const auto& [fps, ms] : cases) {
    auto t = CodecTrack::create(64, 48, fps);
    ASSERT_TRUE(t.ok()) << fps;
    EXPECT_EQ((*t)->frame_duration.count(), ms) << fps;
  }
  auto zero = CodecTrack::create(64, 48, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "Encoder init: codec init: invalid frame rate 0");
}

TEST(CodecTrack, EveryTrackGetsFreshRandomIdsAndAVp8Capability) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto t = CodecTrack::create(64, 48, 30);
    ASSERT_TRUE(t.ok());
    const auto& track = *(*t)->track;
    EXPECT_TRUE(is_uuid_v4(track.id())) << track.id();
    EXPECT_TRUE(is_uuid_v4(track.stream_id())) << track.stream_id();
    EXPECT_NE(track.id(), track.stream_id());
    seen.insert(track.id());
    seen.insert(track.stream_id());
    EXPECT_EQ(track.codec(), (CodecCapability{"video/VP8", 90000, 0, "", {}}));
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(CodecTrack, ShortFrameFailsWithBothPrefixesAndLaterFramesEncode) {
  auto t = CodecTrack::create(64, 48, 30);
  ASSERT_TRUE(t.ok());
  std::vector<std::uint8_t> shortf(64 * 48 * 3 / 2 - 1);
  (*t)->request_keyframe();
  auto r = (*t)->encode_frame(shortf, 0, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Encode: encode: YUV too small: 4607 < 4608");
  // The refused frame did not use up the keyframe request.
  EXPECT_TRUE((*t)->keyframe_pending());
  for (std::uint32_t n = 0; n < 3; ++n) {
    auto ok = (*t)->encode_frame(i420_picture(64, 48, n), 0, false);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(vp8_is_keyframe(*ok), n == 0);
  }
  EXPECT_EQ((*t)->frames_encoded(), 3u);
  auto forced = (*t)->encode_frame(i420_picture(64, 48, 3), 0, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(vp8_is_keyframe(*forced));
  EXPECT_EQ((*t)->keyframes_forced(), 2u);
  EXPECT_TRUE((*t)->set_bitrate(100).ok());
}

// A receiver (or a hostile peer) asking for a keyframe before every frame gets one at most
// once per interval; the requests meanwhile are not lost but honoured when it has passed; a
// keyframe the caller forces is never held back.
TEST(CodecTrack, RequestsOnEveryFrameForceAKeyframeAtMostOncePerInterval) {
  using Clock = std::chrono::steady_clock;
  auto t = CodecTrack::create(64, 48, 30);
  ASSERT_TRUE(t.ok());
  CodecTrack& track = **t;
  ASSERT_TRUE(track.encode_frame(i420_picture(64, 48, 0), 0, false).ok());
  // (before the call, after it) of each frame a request made a keyframe.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> forced;
  std::uint32_t n = 1;
  std::size_t frames = 0;
  const auto give_up = Clock::now() + 5s;
  while (forced.size() < 3 && Clock::now() < give_up) {
    track.request_keyframe();
    const auto before = Clock::now();
    auto out = track.encode_frame(i420_picture(64, 48, n++), 0, false);
    const auto after = Clock::now();
    ASSERT_TRUE(out.ok());
    if (out->empty()) continue;
    ++frames;
    if (vp8_is_keyframe(*out)) forced.emplace_back(before, after);
    std::this_thread::sleep_for(10ms);  // a camera's pace
  }
  ASSERT_EQ(forced.size(), 3u) << "a request waiting for its interval was lost";
  EXPECT_GT(frames, forced.size() + 10) << "most frames are not keyframes";
  for (std::size_t i = 1; i < forced.size(); ++i) {
    // The track took its time between our two stamps.
    EXPECT_GE(forced[i].second - forced[i - 1].first, CodecTrack::kMinRequestedKeyframeInterval);
  }
  EXPECT_EQ(track.keyframes_forced(), 3u);
  // Right after one, a request waits.
  track.request_keyframe();
  auto waiting = track.encode_frame(i420_picture(64, 48, n++), 0, false);
  ASSERT_TRUE(waiting.ok());
  EXPECT_FALSE(!waiting->empty() && vp8_is_keyframe(*waiting));
  EXPECT_TRUE(track.keyframe_pending());
  // The caller's own keyframes go at once, request or not.
  for (int i = 0; i < 2; ++i) {
    auto out = track.encode_frame(i420_picture(64, 48, n++), 0, true);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(vp8_is_keyframe(*out));
  }
}

TEST(CodecTrack, RtpTimestampsAdvanceExactlyByTheFrameRateOnAverage) {
  for (const std::uint32_t fps : {7u, 30u, 24u, 13u}) {
    SCOPED_TRACE(fps);
    auto t = CodecTrack::create(64, 48, fps);
    ASSERT_TRUE(t.ok());
    std::vector<std::uint32_t> stamps;
    RtpBinding b;
    b.send = [&](const RtpPacket& p) {
      if (p.header.marker) stamps.push_back(p.header.timestamp);
    };
    (*t)->track->bind(std::move(b));
    const auto pic = i420_picture(64, 48, 0);
    for (std::uint32_t n = 0; n < fps * 3; ++n) {
      auto bytes = (*t)->encode_frame(pic, 0, n == 0);
      ASSERT_TRUE(bytes.ok());
      MediaSample s;
      s.data = bytes->empty() ? std::vector<std::uint8_t>{0x11} : *bytes;
      s.duration = (*t)->frame_duration;
      ASSERT_TRUE((*t)->track->write_sample(s).ok());
    }
    ASSERT_EQ(stamps.size(), fps * 3);
    // Frame n is stamped n × 90000 / fps: whole seconds land exactly, no drift.
    EXPECT_EQ(stamps.back(), (3 * fps - 1) * 90000 / fps);
    EXPECT_EQ(stamps[fps], 90000u);
    EXPECT_EQ(stamps[2 * fps], 180000u);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
      const std::uint32_t step = stamps[i] - stamps[i - 1];
      EXPECT_TRUE(step == 90000 / fps || step == 90000 / fps + 1) << i;
    }
  }
}

// Samples carrying their wall-clock time keep the RTP clock in step with real time when
// frames are skipped (encoder drops, a full queue) or the camera runs slow, and never
// stamp two frames alike when times repeat or go back.
TEST(CodecTrack, RtpTimestampsFollowTheWallClockOfTheSamples) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> wall_ms;  // 0: no wall-clock time on that sample
    std::vector<std::uint32_t> slots;    // expected frame slot of each sample (30 fps)
  };
  const Case cases[] = {
      {"steady 30 fps", {1000, 1033, 1067, 1100}, {0, 1, 2, 3}},
      {"two frames skipped", {1000, 1033, 1133, 1167}, {0, 1, 4, 5}},
      {"slow camera, 20 fps", {1000, 1050, 1100, 1150, 1200}, {0, 2, 3, 5, 6}},
      {"jitter within half a frame", {1000, 1045, 1060, 1110}, {0, 1, 2, 3}},
      {"time repeats or goes back", {1000, 1000, 900, 1100}, {0, 1, 2, 3}},
      {"mixed with untimed samples", {0, 0, 1000, 0, 1100}, {0, 1, 2, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = CodecTrack::create(64, 48, 30);
    ASSERT_TRUE(t.ok());
    std::vector<std::uint32_t> stamps;
    RtpBinding b;
    b.initial_timestamp = 0xFFFF0000u;  // wraps on the way
    b.send = [&](const RtpPacket& p) {
      if (p.header.marker) stamps.push_back(p.header.timestamp - 0xFFFF0000u);
    };
    (*t)->track->bind(std::move(b));
    for (auto ms : c.wall_ms) {
      MediaSample s;
      s.data = {0x10, 0x00, 0x00};
      s.duration = (*t)->frame_duration;
      s.timestamp_ms = ms;
      ASSERT_TRUE((*t)->track->write_sample(s).ok());
    }
    std::vector<std::uint32_t> expected;
    for (auto slot : c.slots) expected.push_back(slot * 3000);
    EXPECT_EQ(stamps, expected);
  }
}

TEST(CodecTrack, EncodeAndBitrateFromTwoThreads) {
  auto t = CodecTrack::create(160, 120, 30);
  ASSERT_TRUE(t.ok());
  auto track = *t;
  std::thread rates([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(track->set_bitrate(100 + i).ok());
  });
  std::thread keys([&] {
    for (int i = 0; i < 50; ++i) track->request_keyframe();
  });
  for (std::uint32_t n = 0; n < 50; ++n) {
    EXPECT_TRUE(track->encode_frame(i420_picture(160, 120, n), 0, false).ok());
  }
  rates.join();
  keys.join();
  EXPECT_EQ(track->frames_encoded(), 50u);
}

}  // namespace
}  // namespace teleop::engine

// A camera that follows the bandwidth estimate through the room: a follower publishes a
// camera to the room stand-in (real ICE, DTLS, RTP and transport-wide feedback on
// 127.0.0.1) with no bitrate set, a leader decodes it, and the stand-in narrows the
// follower's path to a fixed rate and later widens it again. The encoder's target, as the
// transport's statistics give it, has to fall under the narrow rate while frames keep
// arriving, and climb again once the path is wide.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/image.hpp"
#include "room/standin/standin_process.hpp"
#include "standin_join.hpp"
#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "teleop/room/meeting_session.hpp"
#include "teleop/room/zentrova_transport.hpp"

namespace teleop::camera_bandwidth_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
constexpr std::uint32_t kFps = 30;
// The narrow path, and how far above it the camera runs before the path narrows.
constexpr std::uint32_t kLimitKbps = 200;
constexpr std::uint32_t kFreeKbps = 2 * kLimitKbps;

// Counts the decoded frames of the other side's camera.
class FrameCounter final : public TransportEvents {
 public:
  void on_data(const std::string&, std::string_view, Lane) override {}
  void on_link(bool, const std::string&) override {}
  bool wants_video(const RemoteVideoTrack&) override { return true; }
  void on_video_frame(RemoteVideoFrame) override { frames_.fetch_add(1); }
  std::uint64_t frames() const { return frames_.load(); }

 private:
  std::atomic<std::uint64_t> frames_{0};
};

// Writes frames at the camera's rate until stopped: noise over a moving gradient, new in
// every frame, so that the encoder needs all the bitrate it is given.
class FrameSource {
 public:
  explicit FrameSource(std::shared_ptr<CameraWriter> writer)
      : writer_(std::move(writer)), thread_([this] { run(); }) {}
  ~FrameSource() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void run() {
    const std::size_t luma = std::size_t{kWidth} * kHeight;
    std::vector<std::uint8_t> noise(2 * luma);
    std::uint32_t x = 2463534242U;
    for (auto& b : noise) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    const auto period = std::chrono::microseconds(1'000'000 / kFps);
    auto next = Clock::now();
    for (std::uint64_t n = 0; !stop_.load(); ++n) {
      std::vector<std::uint8_t> planes(luma * 3 / 2, 128);
      const std::size_t shift = (n * 7919) % luma;
      for (std::size_t i = 0; i < luma; ++i)
        planes[i] = static_cast<std::uint8_t>((i % kWidth) + 3 * n + (noise[shift + i] & 0x3F));
      LocalVideoFrame frame;
      frame.image = FramePixels::i420(share_bytes(std::move(planes)), kWidth, kHeight);
      frame.capture_us = n * static_cast<std::uint64_t>(period.count());
      frame.capture_ntp = 0xE5000000'00000000ULL + n * 0x01000000ULL;
      frame.media_us = frame.capture_us;
      frame.keyframe = n == 0;
      (void)writer_->write_frame(frame);  // a full queue drops the frame; the next one goes
      next += period;
      if (next < Clock::now()) next = Clock::now();
      std::this_thread::sleep_until(next);  // the camera's frame rate, not a wait
    }
  }

  std::shared_ptr<CameraWriter> writer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The camera's target and the bandwidth estimate as the transport's statistics give them
// (0 while there is none), and video bytes sent so far.
struct Sent {
  std::uint32_t target_kbps = 0;
  std::uint32_t estimate_kbps = 0;
  std::uint64_t bytes = 0;
};
Sent sent_by(const ZentrovaTransport& t) {
  const LinkStats s = t.link_stats();
  return Sent{s.video_target_kbps.value_or(0), s.send_estimate_kbps.value_or(0),
              s.bytes_sent_wire.value_or(0)};
}

std::string figures(const ZentrovaTransport& t, teleop::test::StandInProcess& standin) {
  const Sent s = sent_by(t);
  return "target " + std::to_string(s.target_kbps) + " kbps, estimate " +
         std::to_string(s.estimate_kbps) + " kbps, sent " + std::to_string(s.bytes) +
         " bytes; stand-in: " +
         standin.command("bottleneck " + t.local_id()).value_or("(no answer)");
}

TEST(CameraBandwidth, TheEncoderFollowsANarrowedRoomPathDownAndUpAgain) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  teleop::test::StandInProcess standin({"--media"}, 60s);
  ASSERT_TRUE(standin.up()) << standin.output();
  ::setenv("ZENTROVA_ICE_SERVERS_KEY", teleop::test::kStandInAesKey, 1);
  ::setenv("ZENTROVA_ICE_SERVERS_IV", teleop::test::kStandInAesIv, 1);

  auto camera_side = ZentrovaTransport::connect(testing::standin_join(standin, "follower"));
  ASSERT_TRUE(camera_side.ok()) << camera_side.error().detail;
  auto viewer_side = ZentrovaTransport::connect(testing::standin_join(standin, "leader"));
  ASSERT_TRUE(viewer_side.ok()) << viewer_side.error().detail;
  const std::shared_ptr<ZentrovaTransport> camera = std::move(camera_side).value();
  const std::shared_ptr<ZentrovaTransport> viewer = std::move(viewer_side).value();
  auto counter = std::make_shared<FrameCounter>();
  viewer->set_event_handler(counter);
  // No bitrate is set on the camera: it follows the estimate.
  auto writer = camera->publish_camera("front", kWidth, kHeight, kFps);
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  {
    FrameSource source(*writer);
    const std::string limit = "bottleneck " + camera->local_id() + " ";

    // Free: frames arrive, and the estimate takes the camera well above the narrow rate.
    ASSERT_TRUE(testing::eventually(
        [&] { return counter->frames() > 0 && sent_by(*camera).target_kbps >= kFreeKbps; }, 60s,
        50ms))
        << "frames " << counter->frames() << "; " << figures(*camera, standin);

    // Narrow: the target falls under the path's rate within seconds.
    ASSERT_TRUE(standin.command(limit + std::to_string(kLimitKbps)).has_value());
    const auto narrowed = Clock::now();
    ASSERT_TRUE(testing::eventually(
        [&] {
          const Sent s = sent_by(*camera);
          return s.target_kbps > 0 && s.target_kbps <= kLimitKbps;
        },
        20s, 50ms))
        << figures(*camera, standin);
    std::printf("[ note ] under %u kbps %.1f s after the path narrowed: %s\n", kLimitKbps,
                std::chrono::duration<double>(Clock::now() - narrowed).count(),
                figures(*camera, standin).c_str());
    // Frames keep arriving on the narrow path, and what is sent stays near its rate, once
    // what the fall left in the narrow path's queue (and lost there) is behind.
    const auto settle = Clock::now() + 3s;
    ASSERT_TRUE(testing::eventually([&] { return Clock::now() >= settle; }, 10s, 50ms));
    const Sent before = sent_by(*camera);
    const std::uint64_t frames_before = counter->frames();
    const auto from = Clock::now();
    ASSERT_TRUE(testing::eventually(
        [&] { return Clock::now() - from >= 4s && sent_by(*camera).bytes > before.bytes; }, 20s,
        50ms));
    const Sent after = sent_by(*camera);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    const double sent_kbps = static_cast<double>(after.bytes - before.bytes) * 8 / seconds / 1000;
    const std::uint64_t narrow_frames = counter->frames() - frames_before;
    std::printf("[ note ] narrow path: %.0f kbps sent, %llu frames in %.1f s\n", sent_kbps,
                static_cast<unsigned long long>(narrow_frames), seconds);
    EXPECT_GE(narrow_frames, static_cast<std::uint64_t>(2 * seconds))
        << "frames stopped on the narrow path; " << figures(*camera, standin);
    EXPECT_LE(sent_kbps, 1.5 * kLimitKbps) << figures(*camera, standin);

    // Wide again: the target climbs back above the narrow rate.
    ASSERT_TRUE(standin.command(limit + "off").has_value());
    const auto lifted = Clock::now();
    EXPECT_TRUE(testing::eventually(
        [&] { return sent_by(*camera).target_kbps >= kLimitKbps * 3 / 2; }, 40s, 50ms))
        << figures(*camera, standin);
    std::printf("[ note ] past %u kbps %.1f s after the path widened\n", kLimitKbps * 3 / 2,
                std::chrono::duration<double>(Clock::now() - lifted).count());
    const std::uint64_t frames_wide = counter->frames();
    EXPECT_TRUE(
        testing::eventually([&] { return counter->frames() > frames_wide + 10; }, 10s, 20ms));
  }
  viewer->leave();
  camera->leave();
}

}  // namespace
}  // namespace teleop::camera_bandwidth_test

/*
 * Turns a camera's frames into VP8 bytes and decides for each one whether to encode it, at what
 * rate, and whether as a keyframe. An encode holds the encoder lock from start to end: it reads
 * the track's send window, adjusts the pushback ratio from it, applies the resulting rate, and
 * then skips or encodes. Rate changes by the caller take the same lock and end the following of
 * the estimate. Keyframe requests arrive through an atomic flag instead, so raising one does not
 * wait for a running encode.
 */
#include "engine/codec_track.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/id.hpp"
#include "core/log.hpp"
#include "engine/codec/vp8_codec.hpp"

namespace teleop::engine {

std::string CodecTrackError::message() const {
  switch (kind) {
    case Kind::EncoderInit:
      return "Encoder init: " + detail;
    case Kind::Encode:
      return "Encode: " + detail;
    case Kind::Write:
      return "Write: " + detail;
  }
  return detail;
}

namespace {

// The most an estimate may give one camera: 0.2 bits per pixel and frame (well past where
// VP8 stops gaining visibly at these sizes), at least 300 kbps.
std::uint32_t follow_ceiling_kbps(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  // Computed in 64 bits, with 0 fps counted as 1. 1280x720 at 30 fps gives 5529 kbps; 320x180 at
  // 15 fps gives 172, raised to 300. That floor lies above kMinFollowKbps, which keeps the bounds
  // of the clamp in follow_estimate in order.
  const std::uint64_t bps = std::uint64_t{width} * height * std::max<std::uint32_t>(fps, 1) / 5;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bps / 1000, 300, 50'000));
}

}  // namespace

CodecTrack::CodecTrack(std::chrono::milliseconds duration, std::shared_ptr<Vp8SampleTrack> t,
                       std::unique_ptr<VideoEncoder> encoder, std::uint32_t width,
                       std::uint32_t height, std::uint32_t fps)
    : frame_duration(duration),
      track(std::move(t)),
      max_follow_kbps_(follow_ceiling_kbps(width, height, fps)),
      encoder_("video encoder poisoned", std::move(encoder)) {
  // A null track is accepted: frames are then encoded with no send window read and no estimate
  // followed.
  if (track) track->set_pixel_area(std::uint64_t{width} * height);
}

void CodecTrack::follow_estimate(VideoEncoder& encoder) {
  if (!track || pinned_.load()) return;
  // Zero means nothing new was offered. The last share is kept, because the pushback ratio can
  // change the rate between two offers.
  if (const std::uint32_t offered = track->take_target_kbps(); offered != 0) share_kbps_ = offered;
  if (share_kbps_ == 0) return;
  // The limits apply after the pushback: 2000 kbps at ratio 0.9 gives 1800, while 100 kbps at 0.25
  // gives 25 and is raised to 50.
  const double pushed = static_cast<double>(share_kbps_) * pushback_ratio_;
  const std::uint32_t kbps =
      std::clamp(static_cast<std::uint32_t>(pushed), kMinFollowKbps, max_follow_kbps_);
  // Spares the encoder a reconfiguration on each frame while the rate stands still.
  if (kbps == followed_kbps_.load()) return;
  // A refused rate leaves the encoder where it was; the next frame tries again.
  if (encoder.set_bitrate(kbps).ok()) followed_kbps_.store(kbps);
}

void CodecTrack::push_back(const WindowReading& window) {
  if (window.over_full()) {
    // Shrinks by a tenth per frame: 1.0, 0.9, 0.81, reaching the floor of 0.25 after 14 frames.
    // Between half full and over-full neither branch runs and the ratio holds, so it does not
    // swing around one threshold. From the floor, recovery to 1.0 takes 19 frames.
    pushback_ratio_ = std::max(kMinPushbackRatio, pushback_ratio_ * kPushbackStep);
  } else if (window.fill < kRecoverBelow) {
    pushback_ratio_ = std::min(1.0, pushback_ratio_ * kRecoverStep);
  }
}

Result<std::shared_ptr<CodecTrack>, CodecTrackError> CodecTrack::create(std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        std::uint32_t fps) {
  auto enc = Vp8Encoder::single_layer(width, height, fps);
  if (!enc) return err(CodecTrackError{CodecTrackError::Kind::EncoderInit, enc.error().message()});
  TLOG_INFO("zentrova_engine::codec_track", "CodecTrack: {} encoder ready ({}x{}@{}fps)",
            "video/VP8", width, height, fps);
  std::string track_id = uuid_v4();
  std::string stream_id = uuid_v4();
  auto sample_track =
      std::make_shared<Vp8SampleTrack>(std::move(track_id), std::move(stream_id), fps);
  // The duration is in whole milliseconds, rounded down: 30 fps gives 33.
  return std::make_shared<CodecTrack>(std::chrono::milliseconds(1000 / fps),
                                      std::move(sample_track), std::move(*enc), width, height, fps);
}

Result<std::shared_ptr<CodecTrack>, CodecTrackError> CodecTrack::create_layer(
    std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::string track_id,
    std::string stream_id, std::string rid) {
  auto enc = Vp8Encoder::single_layer(width, height, fps);
  if (!enc) return err(CodecTrackError{CodecTrackError::Kind::EncoderInit, enc.error().message()});
  // Logged before `rid` is moved into the sample track below.
  TLOG_INFO("zentrova_engine::codec_track", "CodecTrack: {} encoder ready ({}x{}@{}fps, rid {})",
            "video/VP8", width, height, fps, rid);
  auto sample_track = std::make_shared<Vp8SampleTrack>(std::move(track_id), std::move(stream_id),
                                                       fps, std::move(rid));
  return std::make_shared<CodecTrack>(std::chrono::milliseconds(1000 / fps),
                                      std::move(sample_track), std::move(*enc), width, height, fps);
}

Result<std::vector<std::uint8_t>, CodecTrackError> CodecTrack::encode_frame(
    std::span<const std::uint8_t> frame, std::uint64_t timestamp, bool force_keyframe) {
  using Encoded = Result<std::vector<std::uint8_t>, CodecTrackError>;
  // Two results are nested here: the inner one is the encode's own outcome, the outer one fails
  // only when the guarded encoder could not be used.
  auto out = encoder_.with([&](std::unique_ptr<VideoEncoder>& encoder) -> Encoded {
    // One clock reading serves both the window and the request interval, so both are judged at the
    // same instant.
    const std::int64_t now_us = steady_us();
    const WindowReading window = track ? track->send_window(now_us) : WindowReading{};
    // Must come before follow_estimate, which multiplies by the ratio set here; the other way
    // round, the rate would lag one frame behind the window.
    push_back(window);
    follow_estimate(*encoder);
    // A request is due once the last keyframe a request forced is old enough; until then it
    // waits, pending (a receiver asking on every frame would otherwise make every frame a
    // keyframe, and the encoder then drops frames for seconds to pay for them).
    const bool request_due =
        keyframe_pending_.load() &&
        (!last_requested_keyframe_us_ ||
         now_us - *last_requested_keyframe_us_ >= kMinRequestedKeyframeInterval.count());
    if (window.holds_frames() && !request_due) {
      // The OR keeps an earlier deferral alive over several skipped frames. A receiver's request
      // needs no such copy, since its flag is still set.
      keyframe_deferred_ = keyframe_deferred_ || force_keyframe;
      frames_skipped_.fetch_add(1);
      return std::vector<std::uint8_t>{};
    }
    // A due request is taken by this frame; a frame that fails gives it back.
    const bool pending = request_due && keyframe_pending_.exchange(false);
    // Three sources are merged, so a caller's demand, a due request and a deferred keyframe
    // falling on one frame cost a single keyframe.
    const bool force = force_keyframe || pending || keyframe_deferred_;
    auto encoded = encoder->encode(frame, timestamp, force);
    if (!encoded) {
      if (pending) keyframe_pending_.store(true);
      return err(CodecTrackError{CodecTrackError::Kind::Encode, encoded.error().message()});
    }
    // Only a request's keyframe starts the interval, and only once encoded. With one at 0 ms, a
    // request at 100 ms waits for the first encode at 300 ms or later; a keyframe forced by the
    // caller in between does not move that time.
    if (pending) last_requested_keyframe_us_ = now_us;
    // Cleared only after success, so a deferred keyframe survives a failed encode.
    keyframe_deferred_ = false;
    if (force) keyframes_forced_.fetch_add(1);
    // Counts successful encoder calls, including those that returned empty bytes.
    frames_encoded_.fetch_add(1);
    return std::move(*encoded);
  });
  // Reached when the lock's wrapper failed; the encoder's own errors travel inside `*out`.
  if (!out) return err(CodecTrackError{CodecTrackError::Kind::Encode, out.error().detail});
  return std::move(*out);
}

Result<Unit, CodecTrackError> CodecTrack::set_bitrate(std::uint32_t kbps) {
  auto set =
      encoder_.with([&](std::unique_ptr<VideoEncoder>& encoder) -> Result<Unit, CodecTrackError> {
        // The caller's rate is passed on as given, without the limits that bound the estimate. If
        // it is refused, the function returns before pinning and the estimate stays in charge.
        // Setting and pinning under one lock keeps a concurrent encode from putting the followed
        // rate back in between.
        auto r = encoder->set_bitrate(kbps);
        if (!r) return err(CodecTrackError{CodecTrackError::Kind::Encode, r.error().message()});
        // A rate set by the caller holds: the estimate no longer moves this encoder.
        pinned_.store(true);
        return Unit{};
      });
  if (!set) return err(CodecTrackError{CodecTrackError::Kind::Encode, set.error().detail});
  return std::move(*set);
}

}  // namespace teleop::engine

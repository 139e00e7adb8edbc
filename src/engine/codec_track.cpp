#include "engine/codec_track.hpp"

#include <fmt/format.h>

#include "core/id.hpp"
#include "core/log.hpp"
#include "engine/codec/vp8_codec.hpp"

namespace teleop::engine {

std::string CodecTrackError::message() const {
  switch (kind) {
    case Kind::EncoderInit:
      return "Encoder init: " + text;
    case Kind::Encode:
      return "Encode: " + text;
    case Kind::Write:
      return "Write: " + text;
  }
  return text;
}

CodecTrack::CodecTrack(std::chrono::milliseconds duration, std::shared_ptr<Vp8SampleTrack> t,
                       std::unique_ptr<VideoEncoder> encoder)
    : frame_duration(duration),
      track(std::move(t)),
      encoder_("video encoder poisoned", std::move(encoder)) {}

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
  return std::make_shared<CodecTrack>(std::chrono::milliseconds(1000 / fps),
                                      std::move(sample_track), std::move(*enc));
}

Result<std::vector<std::uint8_t>, CodecTrackError> CodecTrack::encode_frame(
    std::span<const std::uint8_t> frame, std::uint64_t timestamp, bool force_keyframe) {
  using Encoded = Result<std::vector<std::uint8_t>, CodecTrackError>;
  auto out = encoder_.with([&](std::unique_ptr<VideoEncoder>& encoder) -> Encoded {
    // A pending request is taken by this frame; a frame that fails gives it back.
    const bool pending = keyframe_pending_.exchange(false);
    const bool force = force_keyframe || pending;
    auto encoded = encoder->encode(frame, timestamp, force);
    if (!encoded) {
      if (pending) keyframe_pending_.store(true);
      return err(CodecTrackError{CodecTrackError::Kind::Encode, encoded.error().message()});
    }
    if (force) keyframes_forced_.fetch_add(1);
    frames_encoded_.fetch_add(1);
    return std::move(*encoded);
  });
  if (!out) return err(CodecTrackError{CodecTrackError::Kind::Encode, out.error().detail});
  return std::move(*out);
}

Result<Unit, CodecTrackError> CodecTrack::set_bitrate(std::uint32_t kbps) {
  auto set =
      encoder_.with([&](std::unique_ptr<VideoEncoder>& encoder) -> Result<Unit, CodecTrackError> {
        auto r = encoder->set_bitrate(kbps);
        if (!r) return err(CodecTrackError{CodecTrackError::Kind::Encode, r.error().message()});
        return Unit{};
      });
  if (!set) return err(CodecTrackError{CodecTrackError::Kind::Encode, set.error().detail});
  return std::move(*set);
}

}  // namespace teleop::engine

// CodecTrack: one published camera's outgoing VP8 track together with the encoder that
// feeds it. Encoding and bitrate changes are serialised behind the track's encoder lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "engine/api/video_encoder.hpp"
#include "engine/rtp/vp8_sample_track.hpp"

namespace teleop::engine {

struct CodecTrackError {
  enum class Kind { EncoderInit, Encode, Write };
  Kind kind = Kind::Encode;
  std::string text;
  // "Encoder init: ...", "Encode: ...", "Write: ...".
  std::string message() const;
  friend bool operator==(const CodecTrackError&, const CodecTrackError&) = default;
};

class CodecTrack {
 public:
  static Result<std::shared_ptr<CodecTrack>, CodecTrackError> create(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint32_t fps);

  // Encodes one I420 frame. A keyframe is forced when asked, or when one was requested on
  // the track since the last keyframe was forced. Empty bytes: the encoder dropped it.
  Result<std::vector<std::uint8_t>, CodecTrackError> encode_frame(
      std::span<const std::uint8_t> frame, std::uint64_t timestamp, bool force_keyframe);
  Result<Unit, CodecTrackError> set_bitrate(std::uint32_t kbps);

  // A keyframe request from a receiver (PLI or FIR): the next encode forces a keyframe.
  void request_keyframe() { keyframe_pending_.store(true); }
  bool keyframe_pending() const { return keyframe_pending_.load(); }

  std::uint64_t frames_encoded() const { return frames_encoded_.load(); }
  std::uint64_t keyframes_forced() const { return keyframes_forced_.load(); }

  const std::chrono::milliseconds frame_duration;
  const std::shared_ptr<Vp8SampleTrack> track;

  CodecTrack(std::chrono::milliseconds frame_duration, std::shared_ptr<Vp8SampleTrack> track,
             std::unique_ptr<VideoEncoder> encoder);

 private:
  // Held for a whole encode: one frame at a time through the encoder.
  Guarded<std::unique_ptr<VideoEncoder>> encoder_;
  std::atomic<bool> keyframe_pending_{false};
  std::atomic<std::uint64_t> frames_encoded_{0};
  std::atomic<std::uint64_t> keyframes_forced_{0};
};

}  // namespace teleop::engine

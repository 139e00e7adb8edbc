// CodecTrack: one published camera's outgoing VP8 track together with the encoder that
// feeds it. Encoding and bitrate changes are serialised behind the track's encoder lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
  std::string detail;
  // "Encoder init: ...", "Encode: ...", "Write: ...".
  std::string message() const;
  friend bool operator==(const CodecTrackError&, const CodecTrackError&) = default;
};

class CodecTrack {
 public:
  static Result<std::shared_ptr<CodecTrack>, CodecTrackError> create(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint32_t fps);
  // The same with the track's own ids: the layers of one simulcast sender share the track
  // id and stream id, and each has its own `rid` (see RtpSender::add_encoding).
  static Result<std::shared_ptr<CodecTrack>, CodecTrackError> create_layer(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::string track_id,
      std::string stream_id, std::string rid);

  // Encodes one I420 frame. A keyframe is forced when asked, or when a request on the track
  // is due (see request_keyframe). Empty bytes: the encoder dropped it, or
  // the frame was skipped because the transport's congestion window is over-full (see
  // below).
  //
  // Pushback: while the window of the transport the track sends on is over-full (more bytes
  // unreported than the path carries in its round trip and a margin) and feedback still
  // comes, frames are skipped unencoded, so that the path's queue stays short; a due keyframe
  // request still goes (its pictures are broken until it has one), and a
  // keyframe asked for by the caller waits for the first frame encoded after the skip.
  // While the window stays over-full the encoder's rate is also pushed under its share of
  // the estimate (down to kMinPushbackRatio of it), recovering as the window drains. Without
  // feedback there is no window, and a window whose feedback stopped (a cut path, or a far
  // end that no longer reports) skips nothing but keeps the rate pushed down. A rate pinned
  // by set_bitrate is not pushed down, but frames are still skipped: the pin says how well
  // to encode, not how far to overrun the path.
  Result<std::vector<std::uint8_t>, CodecTrackError> encode_frame(
      std::span<const std::uint8_t> frame, std::uint64_t timestamp, bool force_keyframe);
  // Sets the encoder's bitrate and pins it there: from then on the bandwidth estimate no
  // longer moves it.
  Result<Unit, CodecTrackError> set_bitrate(std::uint32_t kbps);

  // Until pinned, the encoder follows the share of the bandwidth estimate its sample track
  // is offered, taken before each frame and bounded to [kMinFollowKbps, max_follow_kbps()].
  static constexpr std::uint32_t kMinFollowKbps = 50;
  // The lowest share of the estimate the pushback leaves the encoder, the step it takes
  // per frame the window is over-full, and per frame it is under kRecoverBelow full.
  static constexpr double kMinPushbackRatio = 0.25;
  static constexpr double kPushbackStep = 0.9;
  static constexpr double kRecoverStep = 1.08;
  static constexpr double kRecoverBelow = 0.5;
  std::uint32_t max_follow_kbps() const { return max_follow_kbps_; }
  bool pinned() const { return pinned_.load(); }
  // The last share of the estimate applied to the encoder; 0 before the first.
  std::uint32_t followed_kbps() const { return followed_kbps_.load(); }

  // A keyframe request from a receiver (PLI or FIR), or from the sender's own side after a
  // frame was lost before it left: the next encode forces a keyframe, unless a request
  // forced one less than kMinRequestedKeyframeInterval ago; then the first frame after that
  // does. Requests meanwhile are one request: a receiver (or a hostile peer) asking on every
  // frame gets a keyframe at most that often, not a stream of keyframes the encoder must
  // then starve. A keyframe the caller forces is not limited.
  static constexpr std::chrono::microseconds kMinRequestedKeyframeInterval{300'000};
  void request_keyframe() { keyframe_pending_.store(true); }
  bool keyframe_pending() const { return keyframe_pending_.load(); }

  std::uint64_t frames_encoded() const { return frames_encoded_.load(); }
  std::uint64_t keyframes_forced() const { return keyframes_forced_.load(); }
  // Frames skipped unencoded while the congestion window was over-full.
  std::uint64_t frames_skipped() const { return frames_skipped_.load(); }

  const std::chrono::milliseconds frame_duration;
  const std::shared_ptr<Vp8SampleTrack> track;

  CodecTrack(std::chrono::milliseconds frame_duration, std::shared_ptr<Vp8SampleTrack> track,
             std::unique_ptr<VideoEncoder> encoder, std::uint32_t width, std::uint32_t height,
             std::uint32_t fps);

 private:
  // Under the encoder lock.
  void follow_estimate(VideoEncoder& encoder);
  void push_back(const WindowReading& window);

  const std::uint32_t max_follow_kbps_;
  std::atomic<bool> pinned_{false};
  std::atomic<std::uint32_t> followed_kbps_{0};
  // Held for a whole encode: one frame at a time through the encoder.
  Guarded<std::unique_ptr<VideoEncoder>> encoder_;
  std::atomic<bool> keyframe_pending_{false};
  std::atomic<std::uint64_t> frames_encoded_{0};
  std::atomic<std::uint64_t> keyframes_forced_{0};
  std::atomic<std::uint64_t> frames_skipped_{0};
  // Under the encoder lock: the last share of the estimate offered, the pushback's share of
  // it applied, and a keyframe the caller asked for on a skipped frame.
  std::uint32_t share_kbps_ = 0;
  double pushback_ratio_ = 1.0;
  bool keyframe_deferred_ = false;
  // Under the encoder lock: when a request last forced a keyframe (steady clock).
  std::optional<std::int64_t> last_requested_keyframe_us_;
};

}  // namespace teleop::engine

// RemoteVideo: the receive pipeline of one remote VP8 track. RTP packets go in one by one;
// whole frames come out decoded to packed I420 with the capture time the sender stamped
// on them (abs-capture-time) and a keyframe flag.
//
// Decoded pictures live in buffers the receiver reuses: a frame's bytes are shared, and
// once every holder has let go of them the buffer goes back to the receiver, which
// decodes a later frame straight into it (nothing is allocated or cleared per frame). A
// buffer somebody still holds is never written again, so a frame may be kept as long as
// wanted, on any thread, also after the receiver is gone.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "engine/api/codec_error.hpp"
#include "engine/api/remote_track.hpp"
#include "engine/codec/vp8_codec.hpp"
#include "engine/rtp/rtp_packet.hpp"
#include "engine/rtp/sample_builder.hpp"

namespace teleop::engine {

struct RemoteVideoFrame {
  std::optional<std::uint64_t> capture_time;
  // Packed I420 (never null in a frame next_frame returned); shared without a copy.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rtp_timestamp = 0;
  bool keyframe = false;
};

struct RemoteVideoCounters {
  std::uint64_t packets = 0;       // packets accepted for reassembly
  std::uint64_t malformed = 0;     // bytes that were no RTP packet, or no VP8 payload
  std::uint64_t lost_packets = 0;  // sum of forward sequence-number gaps
  std::uint64_t gaps = 0;          // number of such gaps
  std::uint64_t frames_decoded = 0;
  std::uint64_t decode_failures = 0;  // samples libvpx refused
  std::uint64_t frames_dropped = 0;   // frames given up before decoding (incomplete)
};

// Picture buffers handed back by the frames' holders, ready for the next decode.
class FrameBufferPool;

class RemoteVideo {
 public:
  static constexpr std::size_t kCaptureTimeEntries = 64;
  // Buffers kept for reuse once their frames are let go; more are freed.
  static constexpr std::size_t kSpareBuffers = 3;

  static Result<std::unique_ptr<RemoteVideo>, CodecError> create(std::shared_ptr<RemoteTrack> track,
                                                                 bool has_capture_time,
                                                                 std::uint8_t capture_time_id);

  void push_rtp(RtpPacket packet);
  // Parses untrusted bytes first; a packet that cannot be read is counted and dropped.
  bool push_rtp_bytes(std::span<const std::uint8_t> bytes);
  std::optional<RemoteVideoFrame> next_frame();

  RemoteVideoCounters counters() const;
  // True once a frame was lost or failed to decode, until the next keyframe decodes: the
  // owner should ask the sender for a keyframe.
  bool needs_keyframe() const { return needs_keyframe_; }
  std::size_t capture_times_held() const { return capture_times_.size(); }
  // Picture buffers made so far: stays small while frames are let go of in time.
  std::uint64_t buffers_made() const;

 private:
  RemoteVideo(std::shared_ptr<RemoteTrack> track, bool has_capture_time,
              std::uint8_t capture_time_id, std::unique_ptr<Vp8Decoder> decoder);

  SampleBuilder builder_;
  std::unique_ptr<Vp8Decoder> decoder_;
  std::shared_ptr<FrameBufferPool> pool_;
  DecodedFrame scratch_;  // holds the buffer being decoded into
  std::deque<std::pair<std::uint32_t, std::uint64_t>> capture_times_;
  std::shared_ptr<RemoteTrack> track_;
  bool has_capture_time_;
  std::uint8_t capture_time_id_;
  std::optional<std::uint16_t> highest_seq_;
  std::uint64_t frames_dropped_seen_ = 0;
  bool needs_keyframe_ = false;
  RemoteVideoCounters counters_;
};

}  // namespace teleop::engine

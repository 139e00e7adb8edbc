#include "engine/remote_video.hpp"

#include "engine/rtp/capture_time.hpp"
#include "engine/rtp/vp8_payload.hpp"

namespace teleop::engine {

RemoteVideo::RemoteVideo(std::shared_ptr<RemoteTrack> track, bool has_capture_time,
                         std::uint8_t capture_time_id, std::unique_ptr<Vp8Decoder> decoder)
    : decoder_(std::move(decoder)),
      track_(std::move(track)),
      has_capture_time_(has_capture_time),
      capture_time_id_(capture_time_id) {}

Result<std::unique_ptr<RemoteVideo>, CodecError> RemoteVideo::create(
    std::shared_ptr<RemoteTrack> track, bool has_capture_time, std::uint8_t capture_time_id) {
  auto dec = Vp8Decoder::create();
  if (!dec) return err(dec.error());
  return std::unique_ptr<RemoteVideo>(
      new RemoteVideo(std::move(track), has_capture_time, capture_time_id, std::move(*dec)));
}

bool RemoteVideo::push_rtp_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxRtpPacketSize) {
    ++counters_.malformed;
    return false;
  }
  auto pkt = parse_rtp(bytes);
  if (!pkt) {
    ++counters_.malformed;
    return false;
  }
  push_rtp(std::move(*pkt));
  return true;
}

void RemoteVideo::push_rtp(RtpPacket packet) {
  const std::uint16_t seq = packet.header.sequence_number;
  if (highest_seq_) {
    const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *highest_seq_));
    if (diff > 0) {
      if (diff > 1) {
        counters_.lost_packets += static_cast<std::uint64_t>(diff - 1);
        ++counters_.gaps;
      }
      highest_seq_ = seq;
    }
  } else {
    highest_seq_ = seq;
  }
  if (has_capture_time_) {
    if (auto t = read_abs_capture_time(packet, capture_time_id_)) {
      const std::uint32_t ts = packet.header.timestamp;
      if (capture_times_.empty() || capture_times_.back().first != ts) {
        if (capture_times_.size() >= kCaptureTimeEntries) capture_times_.pop_front();
        capture_times_.emplace_back(ts, *t);
      }
    }
  }
  ++counters_.packets;
  builder_.push(std::move(packet));
}

std::optional<RemoteVideoFrame> RemoteVideo::next_frame() {
  for (;;) {
    const std::uint64_t dropped = builder_.counters().frames_dropped;
    if (dropped != frames_dropped_seen_) {
      frames_dropped_seen_ = dropped;
      needs_keyframe_ = true;
    }
    std::optional<Sample> sample = builder_.pop();
    if (!sample) return std::nullopt;
    if (sample->data.empty()) continue;
    const bool keyframe = vp8_is_keyframe(sample->data);
    auto decoded = decoder_->decode(sample->data);
    if (!decoded) {
      ++counters_.decode_failures;
      needs_keyframe_ = true;
      continue;
    }
    ++counters_.frames_decoded;
    if (keyframe) needs_keyframe_ = false;
    RemoteVideoFrame frame;
    for (auto it = capture_times_.rbegin(); it != capture_times_.rend(); ++it) {
      if (it->first == sample->rtp_timestamp) {
        frame.capture_time = it->second;
        break;
      }
    }
    frame.data = std::move(decoded->data);
    frame.width = decoded->width;
    frame.height = decoded->height;
    frame.rtp_timestamp = sample->rtp_timestamp;
    frame.keyframe = keyframe;
    return frame;
  }
}

RemoteVideoCounters RemoteVideo::counters() const {
  RemoteVideoCounters c = counters_;
  c.malformed += builder_.counters().malformed;
  c.frames_dropped = builder_.counters().frames_dropped;
  return c;
}

}  // namespace teleop::engine

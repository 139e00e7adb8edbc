#include "engine/remote_video.hpp"

#include <mutex>
#include <utility>

#include "engine/rtp/capture_time.hpp"
#include "engine/rtp/vp8_payload.hpp"

namespace teleop::engine {

// The spare buffers of one receiver. A frame's bytes are released through a deleter that
// hands the buffer back here (another thread may be the last holder), or frees it when
// enough spares are kept or the receiver is gone.
class FrameBufferPool {
 public:
  using Buffer = std::vector<std::uint8_t>;

  // Room for every spare up front: handing a buffer back never allocates.
  FrameBufferPool() { spare_.reserve(RemoteVideo::kSpareBuffers); }

  // A spare buffer, or a new empty one.
  Buffer take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        Buffer b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
      ++made_;
    }
    return Buffer();
  }

  // Keeps a buffer for a later decode (or frees it when enough are kept).
  void give_back(Buffer&& b) {
    std::lock_guard lock(mu_);
    if (spare_.size() < RemoteVideo::kSpareBuffers) spare_.push_back(std::move(b));
  }

  // Shares the filled buffer; it comes back to this pool once the last holder lets go.
  static std::shared_ptr<const Buffer> share(Buffer&& filled,
                                             const std::shared_ptr<FrameBufferPool>& pool) {
    // Should making the share fail, the deleter runs on the buffer: nothing leaks.
    return std::shared_ptr<const Buffer>(
        new Buffer(std::move(filled)),
        [weak = std::weak_ptr<FrameBufferPool>(pool)](const Buffer* b) {
          std::unique_ptr<Buffer> held(const_cast<Buffer*>(b));
          if (auto p = weak.lock()) p->give_back(std::move(*held));
        });
  }

  std::uint64_t made() const {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Buffer> spare_;
  std::uint64_t made_ = 0;
};

RemoteVideo::RemoteVideo(std::shared_ptr<RemoteTrack> track, bool has_capture_time,
                         std::uint8_t capture_time_id, std::unique_ptr<Vp8Decoder> decoder)
    : decoder_(std::move(decoder)),
      pool_(std::make_shared<FrameBufferPool>()),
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
    // Decoded straight into a buffer no frame holder has any more.
    scratch_.data = pool_->take();
    auto decoded = decoder_->decode_into(sample->data, scratch_);
    if (!decoded) {
      pool_->give_back(std::move(scratch_.data));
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
    frame.data = FrameBufferPool::share(std::move(scratch_.data), pool_);
    frame.width = scratch_.width;
    frame.height = scratch_.height;
    frame.rtp_timestamp = sample->rtp_timestamp;
    frame.keyframe = keyframe;
    return frame;
  }
}

std::uint64_t RemoteVideo::buffers_made() const { return pool_->made(); }

RemoteVideoCounters RemoteVideo::counters() const {
  RemoteVideoCounters c = counters_;
  c.malformed += builder_.counters().malformed;
  c.frames_dropped = builder_.counters().frames_dropped;
  return c;
}

}  // namespace teleop::engine

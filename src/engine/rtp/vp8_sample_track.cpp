/*
 * Turns each written VP8 frame into RTP packets for every binding. A sample is first given a frame
 * slot, from its wall-clock time or by counting, and the RTP timestamp is derived from that slot.
 * Each binding then packetises the frame to its own size limit and numbers its packets itself,
 * while slot and picture id are shared. One mutex guards the bindings and the counters.
 */
#include "engine/rtp/vp8_sample_track.hpp"

#include "engine/rtp/vp8_payload.hpp"

#include <algorithm>

namespace teleop::engine {

// A rate of 0 becomes 1 because write_sample divides by it.
Vp8SampleTrack::Vp8SampleTrack(std::string id, std::string stream_id, std::uint32_t fps,
                               std::string rid)
    : id_(std::move(id)),
      stream_id_(std::move(stream_id)),
      rid_(std::move(rid)),
      codec_{"video/VP8", 90000, 0, "", {}},
      fps_(fps == 0 ? 1 : fps) {}

std::size_t Vp8SampleTrack::bind(RtpBinding binding) {
  std::lock_guard lock(mutex_);
  const std::size_t handle = next_handle_++;
  const std::uint16_t seq = binding.initial_sequence;
  bindings_.emplace(handle, Bound{std::move(binding), seq});
  return handle;
}

void Vp8SampleTrack::unbind(std::size_t handle) {
  std::lock_guard lock(mutex_);
  bindings_.erase(handle);
}

WindowReading Vp8SampleTrack::send_window(std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  // Starts as an empty reading with fill 0, which is also the result when no binding has an open
  // window.
  WindowReading tightest;
  for (const auto& [handle, bound] : bindings_) {
    if (!bound.binding.window) continue;
    const WindowReading r = bound.binding.window->read(now_us);
    // A window that holds frames beats one that does not; among equals the fuller one.
    if (r.holds_frames() != tightest.holds_frames() ? r.holds_frames() : r.fill > tightest.fill)
      tightest = r;
  }
  return tightest;
}

Status<WebRtcError> Vp8SampleTrack::write_sample(const MediaSample& sample) {
  std::lock_guard lock(mutex_);
  std::uint64_t frame = next_frame_;
  if (sample.timestamp_ms != 0) {
    // The first timed sample ties its time to the next free slot, so untimed samples before it
    // keep their slots.
    if (!clock_base_) clock_base_.emplace(sample.timestamp_ms, next_frame_);
    const auto [base_ms, base_slot] = *clock_base_;
    const std::uint64_t elapsed = sample.timestamp_ms > base_ms ? sample.timestamp_ms - base_ms : 0;
    // Rounds to the nearest slot: at 30 fps, 100 ms after the base gives (3000 + 500) / 1000 = 3.
    // The max moves a sample whose slot is already taken, or whose clock stepped back, to the next
    // free one.
    frame = std::max(frame, base_slot + (elapsed * fps_ + 500) / 1000);
  }
  next_frame_ = frame + 1;
  // Computed from the slot number instead of adding a rounded step per frame, so rounding errors
  // do not build up. The cast wraps modulo 2^32, as RTP timestamps do.
  const auto ticks = static_cast<std::uint32_t>(frame * 90000 / fps_);
  const std::uint16_t picture_id = picture_id_;
  picture_id_ = static_cast<std::uint16_t>((picture_id_ + 1) & 0x7FFF);
  if (sample.data.empty()) return Unit{};
  for (auto& [handle, bound] : bindings_) {
    const RtpBinding& b = bound.binding;
    auto payloads = packetize_vp8(sample.data, b.max_payload, picture_id);
    if (payloads.empty()) return err(WebRtcError::other("payload size too small"));
    std::vector<RtpExtension> exts;
    for (const HeaderExtensionEntry& e : sample.extensions) {
      if (auto it = b.extension_ids.find(e.uri); it != b.extension_ids.end()) {
        exts.push_back({it->second, e.value});
      }
    }
    exts.insert(exts.end(), b.fixed_extensions.begin(), b.fixed_extensions.end());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      RtpPacket pkt;
      pkt.header.marker = i + 1 == payloads.size();
      pkt.header.payload_type = b.payload_type;
      pkt.header.sequence_number = bound.next_sequence++;
      pkt.header.timestamp = b.initial_timestamp + ticks;
      pkt.header.ssrc = b.ssrc;
      pkt.header.extensions = exts;
      pkt.payload = std::move(payloads[i]);
      if (b.send) b.send(pkt);
    }
  }
  return Unit{};
}

}  // namespace teleop::engine

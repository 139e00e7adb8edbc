/*
 * Turns byte totals into transport rates and decides when to warn that media has not connected.
 * Each direction's totals go to its own Side, which rates the growth since its last reading and
 * then saves the new totals. The connection watch shares no state with the sampler.
 */
#include "room/client/bitrate_sampler.hpp"

#include <algorithm>
#include <limits>

namespace teleop::room {

std::uint64_t BitrateSampler::add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Compares by subtraction because a + b could already have wrapped.
  return a > max - b ? max : a + b;
}

std::uint32_t BitrateSampler::kbps(std::uint64_t bytes, Clock::duration elapsed) noexcept {
  const auto ms_count = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::uint64_t ms = ms_count < 1 ? 1 : static_cast<std::uint64_t>(ms_count);
  const auto max64 = std::numeric_limits<std::uint64_t>::max();
  // Bits per millisecond equal kilobits per second: 62500 bytes over 500 ms give 500000 / 500 =
  // 1000.
  const std::uint64_t bits = bytes > max64 / 8 ? max64 : bytes * 8;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bits / ms, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t BitrateSampler::Side::advance(std::uint64_t audio, std::uint64_t video,
                                            Clock::time_point now) {
  const auto now_total = add_saturating(audio, video);
  const auto before = add_saturating(prev_audio, prev_video);
  // Totals that fell give 0 instead of a wrapped difference; they are still saved, so the next
  // reading grows from them.
  const auto delta = now_total > before ? now_total - before : 0;
  const auto rate = kbps(delta, now - last_at);
  prev_audio = audio;
  prev_video = video;
  last_at = now;
  return rate;
}

room_event::TransportBitrate BitrateSampler::sample(
    Clock::time_point now, const std::optional<engine::StatsSummary>& send,
    const std::optional<engine::StatsSummary>& receive) {
  room_event::TransportBitrate out;
  if (send) {
    out.round_trip_ms = send->rtt_ms;
    out.audio_bytes_sent = send->audio_bytes_sent;
    out.video_bytes_sent = send->video_bytes_sent;
    out.video_packets_lost = send->video_packets_lost;
    out.video_fraction_lost = send->video_fraction_lost;
    out.send_kbps = send_.advance(send->audio_bytes_sent, send->video_bytes_sent, now);
    if (send->send_estimate_bps) out.send_estimate_kbps = *send->send_estimate_bps / 1000;
  }
  if (receive) {
    out.audio_bytes_received = receive->audio_bytes_received;
    out.video_bytes_received = receive->video_bytes_received;
    out.receive_kbps =
        receive_.advance(receive->audio_bytes_received, receive->video_bytes_received, now);
  }
  return out;
}

bool MediaConnectWatch::should_warn(Clock::time_point now, bool any_transport, bool any_connected) {
  // Latches before the early return, so a later disconnect never leads to a warning.
  if (any_connected) connected_once_ = true;
  if (warned_ || connected_once_ || !any_transport) return false;
  // Set once and kept even if the transport goes away: first seen at 2 s with an 8 s limit, the
  // warning is due from 10 s.
  if (!first_transport_) first_transport_ = now;
  if (now - *first_transport_ < limit_) return false;
  warned_ = true;
  return true;
}

}  // namespace teleop::room

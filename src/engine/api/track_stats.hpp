// Statistics of a peer connection: the condensed summary of get_stats and the per-stream
// entries of get_track_stats. Byte, packet and loss counters are cumulative and never
// decrease for the life of the connection; the room client derives interval figures from
// their growth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace teleop::engine {

struct StatsSummary {
  std::optional<std::uint32_t> rtt_ms = std::nullopt;
  std::uint64_t audio_bytes_sent = 0;
  std::uint64_t audio_bytes_received = 0;
  std::uint64_t video_bytes_sent = 0;
  std::uint64_t video_bytes_received = 0;
  std::uint64_t audio_packets_sent = 0;
  std::uint64_t audio_packets_received = 0;
  std::uint64_t video_packets_sent = 0;
  std::uint64_t video_packets_received = 0;
  std::uint64_t video_packets_lost = 0;
  float video_fraction_lost = 0.0F;
  // The send-side bandwidth estimate of the connection (bits per second), once transport-wide
  // feedback from the far end has matched packets sent; what its cameras share.
  std::optional<std::uint32_t> send_estimate_bps = std::nullopt;
  friend bool operator==(const StatsSummary&, const StatsSummary&) = default;
};

struct TrackSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> framerate = std::nullopt;  // omitted when absent
  friend bool operator==(const TrackSize&, const TrackSize&) = default;
};

struct PreferredLayer {
  std::string rid;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_bitrate_kbps = 0;
  friend bool operator==(const PreferredLayer&, const PreferredLayer&) = default;
};

// One media stream's statistics. The last seven fields are counters the engine keeps for
// the room client and are never written.
struct TrackStatsEntry {
  std::optional<double> jitter = std::nullopt;  // null when absent
  std::optional<double> rtt = std::nullopt;     // milliseconds; null when absent
  std::optional<TrackSize> size = std::nullopt;
  std::string track_id;
  std::string kind;
  std::string direction;                            // "inbound" or "outbound"
  std::optional<std::string> codec = std::nullopt;  // a mime type; null when absent
  std::optional<std::string> rid = std::nullopt;
  std::optional<std::vector<PreferredLayer>> preferred_layers = std::nullopt;
  double bitrate = 0.0;  // kbit/s; a value that is not finite is written as null
  std::uint64_t packets_lost = 0;
  std::uint64_t total_packets = 0;

  std::uint64_t bytes_total = 0;
  std::uint64_t packets_total = 0;
  std::uint64_t lost_total = 0;
  double timestamp_ms = 0.0;
  std::uint64_t frames_total = 0;
  std::uint32_t ssrc = 0;
  bool registry_flag = false;
};

}  // namespace teleop::engine

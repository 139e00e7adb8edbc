// Records the room SDK writes as JSON values for others to read: the room-switch
// decision and the per-track statistics of a participant's streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace teleop::room {

struct SwitchRoomDecision {
  std::optional<std::string> session_id;  // written as null when absent
  bool allowed = false;
  std::optional<std::string> switching_room_id;  // omitted when absent
  std::optional<std::string> peer_id;            // omitted when absent
  std::optional<std::string> decision;           // omitted when absent
};

struct TrackSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> framerate;  // omitted when absent
};

struct PreferredLayer {
  std::string rid;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_bitrate_kbps = 0;
};

// One media stream's statistics. The last seven fields are counters the engine keeps
// for the room client and are never written.
struct TrackStatsEntry {
  std::optional<double> jitter;  // null when absent
  std::optional<double> rtt;     // milliseconds; null when absent
  std::optional<TrackSize> size;
  std::string track_id;
  std::string kind;
  std::string direction;             // "inbound" or "outbound"
  std::optional<std::string> codec;  // a mime type; null when absent
  std::optional<std::string> rid;
  std::optional<std::vector<PreferredLayer>> preferred_layers;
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

Json write_switch_room_decision(const SwitchRoomDecision& decision);
// One object per entry, in list order.
Json write_track_stats(const std::vector<const TrackStatsEntry*>& entries);
Json write_track_stats_entry(const TrackStatsEntry& entry);

// A text as a JSON string value holding its own copy.
Json json_string(std::string_view text);

}  // namespace teleop::room

// Records the room SDK writes as JSON values for others to read: the room-switch
// decision and the per-track statistics of a participant's streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "engine/api/track_stats.hpp"

namespace teleop::room {

struct SwitchRoomDecision {
  std::optional<std::string> session_id = std::nullopt;  // written as null when absent
  bool allowed = false;
  std::optional<std::string> switching_room_id = std::nullopt;  // omitted when absent
  std::optional<std::string> peer_id = std::nullopt;            // omitted when absent
  std::optional<std::string> decision = std::nullopt;           // omitted when absent
};

// The per-stream statistics record is the engine's (get_track_stats fills it); the room
// client completes it and writes it.
using engine::PreferredLayer;
using engine::TrackSize;
using engine::TrackStatsEntry;

Json write_switch_room_decision(const SwitchRoomDecision& decision);
// One object per entry, in list order.
Json write_track_stats(const std::vector<const TrackStatsEntry*>& entries);
Json write_track_stats_entry(const TrackStatsEntry& entry);

// A text as a JSON string value holding its own copy.
Json json_of_text(std::string_view text);

}  // namespace teleop::room

// Small room enums and the payload helpers the room client, the meeting and the engine
// adapter share. None of them keeps state; callers that share a table hold its lock
// for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "engine/api/states.hpp"

namespace teleop::room {

// Why a participant left the room: a 16-bit code whose text form is its name.
enum class LeaveReason : std::uint16_t {
  WebsocketDisconnected = 1001,
  RemovePeer = 1002,
  RemovePeerViewerModeChanged = 1003,
  RemovePeerMediaRelayStop = 1004,
  SwitchRoom = 1005,
  RoomClose = 1006,
  Unknown = 1007,
  RemoveAll = 1008,
  MeetingEndApi = 1009,
  RemovePeerApi = 1010,
  DuplicateParticipant = 1011,
  ManualLeaveCalled = 1101,
  JoinRoomFailed = 1103,
  SwitchRoomFailed = 1104,
};

std::string_view leave_reason_name(LeaveReason reason) noexcept;
// A known code gives its reason; anything else (no value, another JSON kind, a float,
// a negative or unknown integer) gives Unknown.
LeaveReason leave_reason_from_json(const Json* value) noexcept;
std::optional<LeaveReason> leave_reason_from_code(std::uint64_t code) noexcept;

// The engine's own states, under the names the room records use.
using engine::DataChannelState;
std::string_view data_channel_state_name(DataChannelState state) noexcept;

using engine::TransceiverDirection;
std::string_view transceiver_direction_name(TransceiverDirection direction) noexcept;

// A member read leniently as a flag: none for no value; true for true, a positive
// integer in the signed range, a negative integer, "1" and "true" in any letter case.
std::optional<bool> json_truthy(const Json* value) noexcept;

// The text, or "{}" when there is none (an empty text stays empty).
std::string text_or_empty_object(std::optional<std::string> text);

// The "headerExtensions" member of an object, or none.
const Json* get_header_extensions(const Json* object) noexcept;

// Removes each listed id's entry from `table` and returns the removed handles in list
// order; ids with no entry (or listed a second time) are passed over.
template <class Table>
std::vector<typename Table::mapped_type> take_consumers_by_id(const std::vector<std::string>& ids,
                                                              Table& table) {
  std::vector<typename Table::mapped_type> taken;
  for (const auto& id : ids) {
    auto it = table.find(id);
    if (it == table.end()) continue;
    taken.push_back(std::move(it->second));
    table.erase(it);
  }
  return taken;
}

// Empties `table`, giving every producer with a copy of its kind text (kind_of(producer)
// returns the text). The table keeps its capacity.
template <class Table, class KindOf>
std::vector<std::pair<typename Table::mapped_type, std::string>> drain_producers_with_kinds(
    Table& table, KindOf kind_of) {
  std::vector<std::pair<typename Table::mapped_type, std::string>> out;
  out.reserve(table.size());
  for (auto& [key, producer] : table) {
    std::string kind(kind_of(producer));
    out.emplace_back(std::move(producer), std::move(kind));
  }
  table.clear();
  return out;
}

// The stream-selection step of a participant's statistics: one object per stream of
// `streams` (a table from key text to a stream with members `kind` (0 audio, else video),
// `is_share`, `stream_id` and optional `consumer_id`) whose kind is `kind` and that
// passes `share_filter` (1: not shared only, 2: shared only, else both).
template <class Streams>
std::vector<Json> matching_stream_entries(const Streams& streams, int kind, int share_filter) {
  std::vector<Json> out;
  for (const auto& [key, stream] : streams) {
    if (static_cast<int>(stream.kind) != kind) continue;
    if (share_filter == 1 && stream.is_share) continue;
    if (share_filter == 2 && !stream.is_share) continue;
    Json entry = Json::object();
    entry["streamId"] = stream.stream_id;
    entry["consumerId"] = stream.consumer_id ? Json(*stream.consumer_id) : Json(nullptr);
    entry["kind"] = static_cast<int>(stream.kind) == 0 ? "audio" : "video";
    entry["isShare"] = static_cast<bool>(stream.is_share);
    entry["key"] = key;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace teleop::room

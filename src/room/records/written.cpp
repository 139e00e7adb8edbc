/*
 * Builds JSON objects from the room-switch decision and the track statistics. Absent optionals are
 * treated in two ways, and readers of the output may depend on which: some keys stay present with
 * null, others are left out entirely.
 */
#include "room/records/written.hpp"

namespace teleop::room {
namespace {

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json write_switch_room_decision(const SwitchRoomDecision& d) {
  Json out = Json::object();
  out["sessionId"] = text_or_null(d.session_id);
  out["allowed"] = d.allowed;
  if (d.switching_room_id) out["switchingRoomId"] = *d.switching_room_id;
  if (d.peer_id) out["peerId"] = *d.peer_id;
  if (d.decision) out["decision"] = *d.decision;
  return out;
}

Json write_track_stats_entry(const TrackStatsEntry& e) {
  Json out = Json::object();
  out["trackId"] = e.track_id;
  out["kind"] = e.kind;
  out["direction"] = e.direction;
  out["codec"] = text_or_null(e.codec);
  out["bitrate"] = json_f64(e.bitrate);
  out["packetsLost"] = e.packets_lost;
  out["totalPackets"] = e.total_packets;
  out["jitter"] = json_opt_f64(e.jitter);
  out["rtt"] = json_opt_f64(e.rtt);
  // The nested object appears only when a size is known, and its framerate key only when that is
  // known too.
  if (e.size) {
    Json size = Json::object();
    size["width"] = e.size->width;
    size["height"] = e.size->height;
    if (e.size->framerate) size["framerate"] = json_f64(*e.size->framerate);
    out["size"] = std::move(size);
  }
  if (e.rid) out["rid"] = *e.rid;
  // A list that is present but empty is still written, as an empty array.
  if (e.preferred_layers) {
    Json layers = Json::array();
    for (const auto& l : *e.preferred_layers) {
      // A brace list of pairs that each start with a string becomes a JSON object, not an array.
      layers.push_back(Json{{"rid", l.rid},
                            {"width", l.width},
                            {"height", l.height},
                            {"maxBitrateKbps", l.max_bitrate_kbps}});
    }
    out["preferredLayers"] = std::move(layers);
  }
  return out;
}

// The entries are borrowed for the call, and each pointer must be non-null.
Json write_track_stats(const std::vector<const TrackStatsEntry*>& entries) {
  Json out = Json::array();
  for (const auto* e : entries) out.push_back(write_track_stats_entry(*e));
  return out;
}

Json json_of_text(std::string_view text) { return Json(std::string(text)); }

}  // namespace teleop::room

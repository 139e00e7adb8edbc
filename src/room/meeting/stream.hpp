// A remote media stream the local participant consumes: the engine's remote track plus
// what the room told about it (consumer and producer ids, application data) and whether
// its packets carry the abs-capture-time header extension.
//
// A stream is filled in by value (with_* builders) and then shared; a shared stream is
// never changed again, so readers need no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "engine/api/remote_track.hpp"
#include "room/records/written.hpp"

namespace teleop::room {

class RoomClientLink;

// One simulcast layer of a consumed video stream: its rid and maximum bitrate (width and
// height stay 0; the layer list of a consumer names no dimensions).
using EncodingLimit = PreferredLayer;

struct Stream {
  std::string id;  // the remote track's id
  std::optional<std::string> consumer_id;
  std::optional<std::string> producer_id;
  Json app_data;  // null at creation
  std::shared_ptr<engine::RemoteTrack> track;
  std::shared_ptr<RoomClientLink> room_client;  // set together with consumer_id
  bool abs_capture_time = false;
  std::uint8_t abs_capture_time_id = 0;  // 1..14; meaningful only with abs_capture_time
  engine::MediaKind kind = engine::MediaKind::Video;
  bool is_share = false;

  // id and kind from the track; every other field at its creation value. A missing track
  // gives an empty id and kind video.
  static Stream make(std::shared_ptr<engine::RemoteTrack> track);

  Stream&& with_consumer(std::string consumer, std::shared_ptr<RoomClientLink> client) &&;
  Stream&& with_app_data(Json data) &&;
  // Sets abs_capture_time and its id from a consumer's RTP parameters: the first
  // "headerExtensions" entry with the abs-capture-time URI and an integer id in 1..14.
  // An entry with that URI and an id of 0 or above 14 is skipped with a warning.
  Stream&& with_header_extensions(const Json& rtp_parameters) &&;
};

// "audio" or "video".
std::string_view media_kind_text(engine::MediaKind kind) noexcept;

// The member "label" of the stream's application data when it is a string.
std::optional<std::string_view> app_data_label(const Stream& stream);

// The layers of a consumer's "encodings": one per entry with a non-empty string "rid",
// its "maxBitrate" (a non-negative integer, else 0) in whole kbit/s.
std::vector<EncodingLimit> collect_encodings(const Json& encodings);

}  // namespace teleop::room

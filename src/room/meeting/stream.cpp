/*
 * Assembles a Stream value and reads the room's JSON for it. Stream::make takes the id and kind
 * from the track, and the rvalue builders then fill the same object in place, so a chain ends by
 * moving the result out. The JSON readers skip members of the wrong shape instead of failing, so
 * malformed room data leaves defaults or shorter lists.
 */
#include "room/meeting/stream.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/log.hpp"
#include "engine/api/header_extension.hpp"

namespace teleop::room {

namespace {
constexpr const char* kStreamTarget = "zentrova::core::stream";
}

Stream Stream::make(std::shared_ptr<engine::RemoteTrack> track) {
  Stream stream;
  // The id and kind are read before the track is moved into the stream, since the move leaves the
  // parameter empty.
  if (track) {
    stream.id = track->id();
    stream.kind = track->kind();
  }
  stream.track = std::move(track);
  return stream;
}

// Returns a reference to this object, not a new stream: move the chain's result into a Stream
// before the temporary it started from is destroyed.
Stream&& Stream::with_consumer(std::string consumer, std::shared_ptr<RoomClientLink> client) && {
  consumer_id = std::move(consumer);
  room_client = std::move(client);
  return std::move(*this);
}

Stream&& Stream::with_app_data(Json data) && {
  app_data = std::move(data);
  return std::move(*this);
}

Stream&& Stream::with_header_extensions(const Json& rtp_parameters) && {
  // Cleared first, so every early return below reports the extension as absent.
  abs_capture_time = false;
  if (!rtp_parameters.is_object()) return std::move(*this);
  const auto it = rtp_parameters.find("headerExtensions");
  if (it == rtp_parameters.end() || !it->is_array()) return std::move(*this);
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    const auto uri = entry.find("uri");
    const auto id = entry.find("id");
    if (uri == entry.end() || id == entry.end() || !uri->is_string()) continue;
    // A non-negative integer only: floats and negative numbers are passed over.
    if (!id->is_number_unsigned() && !(id->is_number_integer() && id->get<std::int64_t>() >= 0))
      continue;
    if (uri->get_ref<const std::string&>() != engine::kAbsCaptureTimeUri) continue;
    const auto value = id->get<std::uint64_t>();
    if (value >= 1 && value <= 14) {
      abs_capture_time = true;
      abs_capture_time_id = static_cast<std::uint8_t>(value);
      return std::move(*this);
    }
    // The search goes on after the warning: ids 15 and then 3 for this URI end with 3.
    TLOG_WARN(kStreamTarget,
              "abs-capture-time negotiated at id {}, outside the one-byte extension profile "
              "(1..=14) — ignoring it; frames on this track will carry no capture stamp",
              value);
  }
  return std::move(*this);
}

std::string_view media_kind_text(engine::MediaKind kind) noexcept { return engine::display(kind); }

// The view points into the stream's own JSON, so it must not outlive the stream or a change to
// app_data.
std::optional<std::string_view> app_data_label(const Stream& stream) {
  if (!stream.app_data.is_object()) return std::nullopt;
  const auto it = stream.app_data.find("label");
  if (it == stream.app_data.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::vector<EncodingLimit> collect_encodings(const Json& encodings) {
  std::vector<EncodingLimit> out;
  out.reserve(4);
  if (!encodings.is_array()) return out;
  for (const auto& entry : encodings) {
    if (!entry.is_object()) continue;
    const auto rid = entry.find("rid");
    if (rid == entry.end() || !rid->is_string() || rid->get_ref<const std::string&>().empty())
      continue;
    EncodingLimit layer;
    layer.rid = rid->get<std::string>();
    const auto max = entry.find("maxBitrate");
    if (max != entry.end()) {
      // Whole division drops the remainder: 1500999 gives 1500 and 999 gives 0. Larger results are
      // capped at the 32-bit maximum rather than wrapping.
      std::uint64_t kbps = 0;
      if (max->is_number_unsigned()) {
        kbps = max->get<std::uint64_t>() / 1000;
      } else if (max->is_number_integer() && max->get<std::int64_t>() >= 0) {
        kbps = static_cast<std::uint64_t>(max->get<std::int64_t>()) / 1000;
      }
      layer.max_bitrate_kbps = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(kbps, std::numeric_limits<std::uint32_t>::max()));
    }
    out.push_back(std::move(layer));
  }
  return out;
}

}  // namespace teleop::room

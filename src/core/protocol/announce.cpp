/*
 * Turns the body of an announce frame into an Announce. read_announce_frame checks the frame kind,
 * parses the text after the first byte and hands it to read_announce, which takes each field on
 * its own, so an unusable one leaves just that field empty. camera_labels works later on the
 * finished result.
 */
#include "core/protocol/announce.hpp"

#include "core/protocol/wire.hpp"

namespace teleop {

std::vector<std::string> Announce::camera_labels() const {
  std::vector<std::string> labels;
  if (!vtracks) return labels;
  for (const auto& track : *vtracks) {
    if (track.label) labels.push_back(*track.label);
  }
  return labels;
}

Announce read_announce(const Json& body) {
  Announce out;
  out.robot_id = json_string(body, "robot_id");
  if (auto descriptor = descriptor_from_value(body); descriptor)
    out.descriptor = std::move(*descriptor);
  if (const Json* tracks = json_member(body, "vtracks"); tracks && tracks->is_array()) {
    // Emplaced before the loop, so an empty array gives a present but empty list, distinct from a
    // body without "vtracks".
    out.vtracks.emplace();
    out.vtracks->reserve(tracks->size());
    for (const auto& element : *tracks) {
      out.vtracks->push_back(AnnouncedTrack{json_string(element, "label"),
                                            json_string(element, "pid"), json_u64(element, "fps")});
    }
  }
  out.vepoch_wall = json_number(body, "vepoch_wall");
  out.obs_hz = json_number(body, "obs_hz");
  if (const Json* safety = json_member(body, "safety")) {
    if (auto read = safety_from_value(*safety); read) out.safety = std::move(*read);
  }
  out.lease_holder = json_string(body, "lh");
  out.active_operator = json_string(body, "ao");
  out.sid = json_string(body, "sid");
  out.eid = json_string(body, "eid");
  return out;
}

std::optional<Announce> read_announce_frame(std::string_view payload) {
  if (peek_frame_kind(payload) != FrameKind::Descriptor) return std::nullopt;
  // The kind byte is not JSON, so parsing starts after it.
  auto body = read_json(payload.substr(1), {.reject_duplicate_keys = true});
  if (!body) return std::nullopt;
  return read_announce(*body);
}

}  // namespace teleop

// Peer and RTP capability records, the ICE server record and the pin state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "room/records/record_reader.hpp"

namespace teleop::room {

// One peer of the join response or of a new-peer notification.
struct PeerData {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<Json> device;  // any value but null, unchanged
  std::optional<std::string> mode;
  std::optional<Json> meta_data;
  std::optional<std::string> peer_type;
};

struct RtcpFeedback {
  std::string type;
  std::optional<std::string> parameter;
};

struct RtpCodecCapability {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::optional<std::uint32_t> channels;
  std::optional<std::uint8_t> preferred_payload_type;
  std::optional<JsonMap> parameters;
  std::optional<std::vector<RtcpFeedback>> rtcp_feedback;
};

struct RtpHeaderExtension {
  std::optional<std::string> kind;
  std::string uri;
  std::optional<std::uint16_t> preferred_id;
  std::optional<bool> preferred_encrypt;
  std::optional<std::string> direction;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtension> header_extensions;
};

// One ICE server of the room configuration.
struct IceServerConfig {
  std::vector<std::string> urls;  // one string or an array of strings in the payload
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct ParticipantPinState {
  std::optional<bool> cam;
  std::optional<bool> share;
};

RecordResult<PeerData> read_peer_data(Json&& value);
RecordResult<RtpCapabilities> read_rtp_capabilities(Json&& value);
RecordResult<RtpCodecCapability> read_rtp_codec_capability(Json&& value);
RecordResult<RtpHeaderExtension> read_rtp_header_extension(Json&& value);
RecordResult<RtcpFeedback> read_rtcp_feedback(Json&& value);
RecordResult<IceServerConfig> read_ice_server_config(Json&& value);

// The ICE server list read straight from its JSON text: members are taken in the
// order they are written, a key written twice in one object fails the read, and an
// error names its place in the text (" at line L column C").
RecordResult<std::vector<IceServerConfig>> read_ice_server_list(std::string_view text);

// A pin state: none for no value, and none for a value that does not read (the error
// is dropped on purpose: an unreadable pin state counts as no pin state).
std::optional<ParticipantPinState> read_pin_state(std::optional<Json> value);

// The capabilities as the join request carries them: every field under its key,
// absent ones as null.
Json write_rtp_capabilities(const RtpCapabilities& capabilities);

}  // namespace teleop::room

// Peer and RTP capability records, the ICE server record and the pin state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "engine/api/ice_server.hpp"
#include "engine/api/rtp_capabilities.hpp"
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

// The capability and ICE server records are the engine's; the room SDK reads and writes
// them as JSON.
using engine::IceServerConfig;
using engine::RtcpFeedback;
using engine::RtpCapabilities;
using engine::RtpCodecCapability;
using engine::RtpHeaderExtension;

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

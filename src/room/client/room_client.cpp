/*
 * Sets a room client up, derives what a meeting mode permits, and controls the token that stops
 * its loops. create hands the configuration to the constructors, which settle the settings first
 * and then copy mode and credentials from them into the connection state. renew_loop_token swaps a
 * fresh token into that state and cancels the old one, while the destructor cancels the current
 * one and closes the track channel. The text and JSON helpers are free functions that touch no
 * client state.
 */
#include "room/client/room_client.hpp"

#include <cstdlib>

namespace teleop::room {

std::string_view meeting_mode_text(MeetingMode mode) noexcept {
  switch (mode) {
    case MeetingMode::CONFERENCE:
      return "CONFERENCE";
    case MeetingMode::VIEWER:
      return "VIEWER";
    case MeetingMode::SEND_AND_RECV:
      return "SEND_AND_RECV";
    case MeetingMode::RECV_ONLY:
      return "RECV_ONLY";
    case MeetingMode::SIGNALLING_ONLY:
      return "SIGNALLING_ONLY";
  }
  return "CONFERENCE";
}

std::optional<MeetingMode> meeting_mode_from_text(std::string_view text) noexcept {
  // Searches through meeting_mode_text, so both directions share one spelling. The match is exact:
  // "VIEWER" is found, "viewer" gives none. A new mode must be added to this list as well.
  for (auto mode : {MeetingMode::CONFERENCE, MeetingMode::VIEWER, MeetingMode::SEND_AND_RECV,
                    MeetingMode::RECV_ONLY, MeetingMode::SIGNALLING_ONLY}) {
    if (meeting_mode_text(mode) == text) return mode;
  }
  return std::nullopt;
}

std::string_view preferred_protocol_text(PreferredProtocol protocol) noexcept {
  switch (protocol) {
    case PreferredProtocol::UdpOverTcp:
      return "UdpOverTcp";
    case PreferredProtocol::UdpOnly:
      return "UdpOnly";
    case PreferredProtocol::TcpOnly:
      return "TcpOnly";
  }
  return "UdpOverTcp";
}

std::string_view transport_direction_text(TransportDirection direction) noexcept {
  return direction == TransportDirection::Send ? "Send" : "Recieve";
}

void apply_meeting_mode(RoomClientConfig& config, MeetingMode mode) {
  config.credentials.mode = mode;
  config.can_produce = mode == MeetingMode::CONFERENCE || mode == MeetingMode::SEND_AND_RECV;
  config.can_consume = mode != MeetingMode::SIGNALLING_ONLY;
  // The devices are only switched off here. Going to VIEWER and back to CONFERENCE restores
  // can_produce but leaves microphone and webcam disabled.
  if (!config.can_produce) {
    config.mic_enabled = false;
    config.webcam_enabled = false;
  }
}

SdkError to_sdk_error(const engine::WebRtcError& error) {
  if (error.kind == engine::WebRtcError::Kind::Other) {
    return SdkError::make(SdkError::Kind::Other, error.detail);
  }
  return SdkError::rtc(error.detail);
}

Json sctp_capabilities() { return Json{{"numStreams", {{"MIS", 1024}, {"OS", 1024}}}}; }

JsonMap object_to_map(const Json* value) {
  if (value == nullptr || !value->is_object()) return {};
  return value->get<JsonMap>();
}

std::shared_ptr<RoomClient> RoomClient::create(RoomClientConfig config,
                                               std::shared_ptr<RoomEvents> events) {
  return std::make_shared<RoomClient>(Private{}, std::move(config), std::move(events));
}

namespace {
ClientSettings settings_from(RoomClientConfig config) {
  // The cipher is made first because the next line moves the configuration away.
  auto cipher = ice_server_cipher(config);
  return ClientSettings{std::move(config), std::move(cipher)};
}
}  // namespace

RoomClient::RoomClient(Private p, RoomClientConfig config, std::shared_ptr<RoomEvents> events)
    : RoomClient(p, std::move(config), std::move(events), std::make_shared<TrackChannel>()) {}

RoomClient::RoomClient(Private, RoomClientConfig config, std::shared_ptr<RoomEvents> events,
                       std::shared_ptr<TrackChannel> tracks)
    : settings_(settings_from(std::move(config))),
      events_(events ? std::move(events) : make_room_events()),
      consumers_(std::move(tracks)) {
  // Reads from settings_, as the config parameter has already been moved from.
  connection_.room_state = RoomState{settings_.config.credentials.mode};
  connection_.room_credentials = settings_.config.credentials;
}

RoomClient::~RoomClient() {
  loop_token().cancel();
  consumers_.track_sender->close();
}

void RoomClient::emit(RoomEvent event) const { emit_room_event(*events_, std::move(event)); }

CancellationToken RoomClient::loop_token() const {
  auto token = connection_.loop_token.with([](const CancellationToken& t) { return t; });
  if (token) return std::move(*token);
  // A poisoned slot hands out a cancelled token: the loops stop.
  CancellationToken cancelled;
  cancelled.cancel();
  return cancelled;
}

CancellationToken RoomClient::renew_loop_token() {
  CancellationToken fresh;
  // The swap happens inside the slot's access, so no caller can get the old token once the new one
  // is stored. The old one is cancelled afterwards, outside that access.
  auto old =
      connection_.loop_token.with([&](CancellationToken& t) { return std::exchange(t, fresh); });
  if (old) {
    old->cancel();
  } else {
    fresh.cancel();  // not stored, so nothing could end the loops it would start
  }
  return fresh;
}

Task<MeetingMode> RoomClient::mode() { co_return connection_.room_state.mode; }

// Judges by the current room state, not by can_produce in the settings, with the same two modes as
// apply_meeting_mode.
Task<bool> RoomClient::mode_permits_produce() {
  const auto current = co_await mode();
  co_return current == MeetingMode::CONFERENCE || current == MeetingMode::SEND_AND_RECV;
}

}  // namespace teleop::room

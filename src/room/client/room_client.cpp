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
  if (!config.can_produce) {
    config.mic_enabled = false;
    config.webcam_enabled = false;
  }
}

SdkError to_sdk_error(const engine::WebRtcError& error) {
  if (error.kind == engine::WebRtcError::Kind::Other) {
    return SdkError::make(SdkError::Kind::Other, error.text);
  }
  return SdkError::rtc(error.text);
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
std::array<std::shared_ptr<DataSendQueue>, kDataLaneCount> make_lanes() {
  return {std::make_shared<DataSendQueue>(), std::make_shared<DataSendQueue>()};
}
}  // namespace

RoomClient::RoomClient(Private p, RoomClientConfig config, std::shared_ptr<RoomEvents> events)
    : RoomClient(p, std::move(config), std::move(events), std::make_shared<TrackChannel>()) {}

RoomClient::RoomClient(Private, RoomClientConfig config, std::shared_ptr<RoomEvents> events,
                       std::shared_ptr<TrackChannel> tracks)
    : peer_id(std::move(config.peer_id)),
      display_name(std::move(config.display_name)),
      signaling_base_url(std::move(config.signaling_base_url)),
      peer_type(std::move(config.peer_type)),
      video_encoder_config(config.video_encoder_config),
      meta_data(std::move(config.meta_data)),
      sdk_metadata(std::move(config.sdk_metadata)),
      device_info(std::move(config.device_info)),
      can_produce(config.can_produce),
      can_consume(config.can_consume),
      mic_enabled(config.mic_enabled),
      webcam_enabled(config.webcam_enabled),
      auto_consume(config.auto_consume),
      preferred_protocol(config.preferred_protocol),
      engine(std::move(config.engine)),
      ice_cipher(ice_server_cipher(config)),
      extra_ca_file(std::move(config.extra_ca_file)),
      room_state(RoomState{config.credentials.mode}),
      room_credentials(std::move(config.credentials)),
      data_queues(make_lanes()),
      track_receiver(tracks),
      events(events ? std::move(events) : make_room_events()),
      track_sender(std::move(tracks)) {}

RoomClient::~RoomClient() {
  loop_token().cancel();
  track_sender->close();
}

CancellationToken RoomClient::loop_token() const {
  std::lock_guard lock(loop_token_mutex_);
  return loop_token_;
}

CancellationToken RoomClient::renew_loop_token() {
  CancellationToken fresh;
  CancellationToken old;
  {
    std::lock_guard lock(loop_token_mutex_);
    old = std::exchange(loop_token_, fresh);
  }
  old.cancel();
  return fresh;
}

Task<MeetingMode> RoomClient::mode() {
  auto state = co_await room_state.lock();
  co_return state->mode;
}

Task<bool> RoomClient::mode_permits_produce() {
  const auto current = co_await mode();
  co_return current == MeetingMode::CONFERENCE || current == MeetingMode::SEND_AND_RECV;
}

}  // namespace teleop::room

// The send and receive transports of a join: one createWebRtcTransport request each, an
// engine peer connection with the room's ICE servers, and the trace of its states.
#include "core/log.hpp"
#include "room/client/room_client.hpp"
#include "room/tracer/tracer.hpp"

namespace teleop::room {
namespace {

struct DirectionTexts {
  std::string_view entry;
  std::string_view span;
  std::string_view success;
  std::string_view failure;
};

DirectionTexts texts(TransportDirection direction) {
  if (direction == TransportDirection::Send) {
    return {"handle_send_transport", "Creating Send Media Transport",
            "Send Transport Created Successfully", "Failed to create send transport"};
  }
  return {"handle_recv_transport", "Creating Receive Media Transport",
          "Recv Transport Created Successfully", "Failed to create recv transport"};
}

Guarded<std::optional<TraceSpan>>& span_slot(RoomClient& client, TransportDirection direction) {
  return direction == TransportDirection::Send ? client.send_transport_span
                                               : client.recv_transport_span;
}

std::optional<TraceSpan> copy_span(Guarded<std::optional<TraceSpan>>& slot) {
  auto copy = slot.with([](const std::optional<TraceSpan>& span) { return span; });
  return copy ? std::move(copy).value() : std::nullopt;
}

Task<Status<SdkError>> create_transport(RoomClient& client, std::shared_ptr<ProtooClient> signaling,
                                        TransportDirection direction) {
  const bool send = direction == TransportDirection::Send;
  const Json request{{"consuming", !send},
                     {"forceTcp", client.preferred_protocol == PreferredProtocol::UdpOverTcp},
                     {"producing", send},
                     {"sctpCapabilities", sctp_capabilities()}};
  auto answer = co_await signaling->request(as_str(RequestMethod::CreateWebRtcTransport), request);
  if (!answer) co_return err(std::move(answer).error());
  Json params = std::move(answer).value();
  auto id = json_string(params, "id");
  if (!id) co_return err(SdkError::rtc("Missing transport id"));

  std::vector<IceServerConfig> ice_servers;
  {
    auto device = co_await client.device.lock();
    if (!device->has_value()) co_return err(SdkError::rtc("Device not loaded"));
    ice_servers = (*device)->ice_servers;
  }
  if (!client.engine) co_return err(SdkError::rtc("no WebRTC engine to create the transport"));
  auto pc = co_await client.engine->create_peer_connection(
      engine::PeerConnectionConfig{std::move(ice_servers)});
  if (!pc) co_return err(to_sdk_error(pc.error()));
  auto transport = SfuTransport::make(std::move(*id), direction, *pc);

  if (send) {
    SfuTransport::trace_state_changes(*pc, direction, copy_span(client.send_transport_span));
    co_await client.send_transport_params.set(std::move(params));
    co_await client.send_transport.set(std::move(transport));
  } else {
    co_await client.recv_transport_params.set(std::move(params));
    (*pc)->on_track([sender = client.track_sender](std::shared_ptr<engine::RemoteTrack> track,
                                                   std::vector<std::string> stream_ids) {
      on_recv_track(sender, std::move(stream_ids), std::move(track));
    });
    SfuTransport::trace_state_changes(*pc, direction, copy_span(client.recv_transport_span));
    co_await client.recv_transport.set(std::move(transport));
  }
  co_return ok_unit;
}

Task<Status<SdkError>> transport_step(RoomClient& client, std::shared_ptr<ProtooClient> signaling,
                                      TransportDirection direction) {
  const auto t = texts(direction);
  TLOG_DEBUG(kRoomClientTarget, "{}", t.entry);
  const auto parent = co_await client.join_span.get();
  auto span = tracer().start_span(std::string(t.span), {}, parent ? &*parent : nullptr,
                                  TraceComponent::Transport, TraceSeverity::Info);
  (void)span_slot(client, direction).with([&span](std::optional<TraceSpan>& slot) { slot = span; });
  auto result = co_await create_transport(client, signaling, direction);
  trace_error(&span, result, t.success, t.failure);
  co_return result;
}

}  // namespace

Task<Status<SdkError>> RoomClient::handle_send_transport(
    const std::shared_ptr<ProtooClient>& client) {
  return transport_step(*this, client, TransportDirection::Send);
}

Task<Status<SdkError>> RoomClient::handle_recv_transport(
    const std::shared_ptr<ProtooClient>& client) {
  return transport_step(*this, client, TransportDirection::Recieve);
}

}  // namespace teleop::room

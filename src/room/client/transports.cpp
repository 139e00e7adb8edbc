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

// Returns a reference into the client's transports, so assigning through it stores the span where
// create_transport later picks it up as the parent of the state records.
std::optional<TraceSpan>& span_slot(ClientTransports& transports, TransportDirection direction) {
  return direction == TransportDirection::Send ? transports.send_transport_span
                                               : transports.recv_transport_span;
}

// Asks the server for a transport, then builds the local peer connection for it. Every error
// return comes before the first write to the transports, so a failed attempt leaves the stored
// parameters and transport of that direction as they were.
Task<Status<SdkError>> create_transport(RoomClient& client, std::shared_ptr<ProtooClient> signaling,
                                        TransportDirection direction) {
  const bool send = direction == TransportDirection::Send;
  const RoomClientConfig& settings = client.settings().config;
  ClientTransports& transports = RoomClientAreas::transports(client);
  // The two direction flags are always opposite: a send transport asks for producing true and
  // consuming false, a receive transport for the reverse. forceTcp is true only for the UdpOverTcp
  // preference.
  const Json request{{"consuming", !send},
                     {"forceTcp", settings.preferred_protocol == PreferredProtocol::UdpOverTcp},
                     {"producing", send},
                     {"sctpCapabilities", sctp_capabilities()}};
  auto answer = co_await signaling->request(as_str(RequestMethod::CreateWebRtcTransport), request);
  if (!answer) co_return err(std::move(answer).error());
  Json params = std::move(answer).value();
  // The id is read out now because params is moved into the client's transports further down.
  auto id = json_string(params, "id");
  if (!id) co_return err(SdkError::rtc("Missing transport id"));

  std::vector<IceServerConfig> ice_servers;
  // The ICE servers come from the device, so the device has to be loaded before either transport
  // is created.
  if (!transports.device) co_return err(SdkError::rtc("Device not loaded"));
  ice_servers = transports.device->ice_servers;
  if (!settings.engine) co_return err(SdkError::rtc("no WebRTC engine to create the transport"));
  // A named configuration: an aggregate built inside the co_await expression is not
  // handed over soundly by GCC 12.
  engine::PeerConnectionConfig pc_config;
  pc_config.ice_servers = std::move(ice_servers);
  auto pc = co_await settings.engine->create_peer_connection(std::move(pc_config));
  if (!pc) co_return err(to_sdk_error(pc.error()));
  auto transport = SfuTransport::make(std::move(*id), direction, *pc);

  if (send) {
    SfuTransport::trace_state_changes(*pc, direction, transports.send_transport_span);
    transports.send_transport_params = std::move(params);
    transports.send_transport = std::move(transport);
  } else {
    transports.recv_transport_params = std::move(params);
    // The track handler and the state handlers are installed before the transport is stored in
    // recv_transport, so whoever finds it there finds it already listening.
    const auto strand = co_await net::this_coro::executor;
    (*pc)->on_track(recv_track_handler(client.shared_from_this(), strand));
    SfuTransport::trace_state_changes(*pc, direction, transports.recv_transport_span);
    transports.recv_transport = std::move(transport);
  }
  co_return ok_unit;
}

// Wraps create_transport in a trace span that hangs under the join span. The signaling pointer is
// taken by value so that the coroutine frame keeps it alive across suspensions, while the client
// is only referenced and must outlive the task.
Task<Status<SdkError>> transport_step(RoomClient& client, std::shared_ptr<ProtooClient> signaling,
                                      TransportDirection direction) {
  const auto t = texts(direction);
  TLOG_DEBUG(kRoomClientTarget, "{}", t.entry);
  const auto parent = RoomClientAreas::connection(client).join_span;
  auto span = tracer().start_span(std::string(t.span), {}, parent ? &*parent : nullptr,
                                  TraceComponent::Transport, TraceSeverity::Info);
  // The slot has to be filled before create_transport runs, since that function copies the span
  // from it into the state handlers.
  span_slot(RoomClientAreas::transports(client), direction) = span;
  auto result = co_await create_transport(client, signaling, direction);
  trace_error(&span, result, t.success, t.failure);
  co_return result;
}

}  // namespace

Task<Status<SdkError>> RoomClient::handle_send_transport(
    const std::shared_ptr<ProtooClient>& client) {
  return transport_step(*this, client, TransportDirection::Send);
}

Task<std::vector<engine::TrackStatsEntry>> RoomClient::transport_track_stats() {
  std::vector<engine::TrackStatsEntry> out;
  // The braced list copies both handles before the loop starts, so a member replaced during an
  // await does not disturb the iteration. Entries of the send transport come first.
  for (const auto& transport : {transports_.send_transport, transports_.recv_transport}) {
    if (!transport || !transport->pc) continue;
    auto entries = co_await transport->pc->get_track_stats();
    if (!entries) continue;  // that transport contributes nothing
    for (auto& entry : *entries) out.push_back(std::move(entry));
  }
  co_return out;
}

Task<Status<SdkError>> RoomClient::handle_recv_transport(
    const std::shared_ptr<ProtooClient>& client) {
  return transport_step(*this, client, TransportDirection::Recieve);
}

}  // namespace teleop::room

// Dropping what belongs to one connection to the room, for a leave and a room switch.
#include "core/log.hpp"
#include "room/client/room_client.hpp"

namespace teleop::room {
namespace {

// Data channels reserved ahead of their consumers, the data consumers, the data producers.
Task<void> close_data_channels(ClientData& data) {
  auto reserved = std::exchange(data.reserved_recv_channels, {});
  for (auto& entry : reserved) {
    if (entry.second) co_await entry.second->close();
  }
  auto consumers = std::exchange(data.data_consumers, {});
  if (!consumers.empty()) {
    for (auto& entry : consumers) {
      if (entry.second && entry.second->channel) co_await entry.second->channel->close();
    }
    TLOG_DEBUG(kRoomClientServicesTarget, "[datachannel] closed {} data consumer(s)",
               consumers.size());
  }
  for (const auto& queue : data.data_queues) queue->set_channel(nullptr);
  for (auto* slot : {&data.reliable_data_producer, &data.unreliable_data_producer}) {
    auto producer = std::exchange(*slot, nullptr);
    if (producer && producer->channel) co_await producer->channel->close();
  }
}

// The device and both transports with their parameters; the transports are handed back.
std::array<std::shared_ptr<SfuTransport>, 2> drop_transports(ClientTransports& transports) {
  transports.device.reset();
  std::array<std::shared_ptr<SfuTransport>, 2> taken{
      std::exchange(transports.send_transport, nullptr),
      std::exchange(transports.recv_transport, nullptr)};
  transports.send_transport_params.reset();
  transports.recv_transport_params.reset();
  transports.recv_remote_sdp.reset();
  return taken;
}

// The producer slots (not closed at the forwarding unit), the session id, the consumers
// and the tracks nobody took.
void drop_media(ClientProducers& producers, ClientConnection& connection,
                ClientConsumers& consumers) {
  producers.audio_producer = nullptr;
  producers.video_producer = nullptr;
  producers.share_producer = nullptr;
  connection.session_id.reset();
  consumers.consumers.clear();
  consumers.stream_spans.clear();
  consumers.given_up.clear();
  consumers.late.clear();
  if (consumers.track_receiver) {
    while (consumers.track_receiver->try_recv()) {
    }
  }
}

}  // namespace

Task<void> RoomClient::close_connection_state() {
  co_await close_data_channels(data_);
  transports_.recv_sctp_negotiated = false;
  data_.next_send_stream_id = 0;
  auto transports = drop_transports(transports_);
  transports_.send_transport_connected = false;
  transports_.recv_transport_connected = false;
  drop_media(producers_, connection_, consumers_);
  // The peer connections last: nothing of the client refers to them any more.
  for (auto& transport : transports) {
    if (transport && transport->pc) co_await transport->pc->close();
  }
}

Task<std::size_t> RoomClient::drop_consumers() {
  auto dropped = std::exchange(consumers_.consumers, {});
  co_return dropped.size();
}

}  // namespace teleop::room

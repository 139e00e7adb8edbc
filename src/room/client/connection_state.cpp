// Dropping what belongs to one connection to the room, for a leave and a room switch.
#include "core/log.hpp"
#include "room/client/room_client.hpp"

namespace teleop::room {
namespace {

// Data channels reserved ahead of their consumers, the data consumers, the data producers.
Task<void> close_data_channels(RoomClient& client) {
  auto reserved = co_await client.reserved_recv_channels.take();
  for (auto& entry : reserved) {
    if (entry.second) co_await entry.second->close();
  }
  auto consumers = co_await client.data_consumers.take();
  if (!consumers.empty()) {
    for (auto& entry : consumers) {
      if (entry.second && entry.second->channel) co_await entry.second->channel->close();
    }
    TLOG_DEBUG(kRoomClientServicesTarget, "[datachannel] closed {} data consumer(s)",
               consumers.size());
  }
  std::array<AsyncSlot<std::shared_ptr<DataProducer>>*, 2> slots{&client.reliable_data_producer,
                                                                 &client.unreliable_data_producer};
  for (auto* slot : slots) {
    auto held = co_await slot->lock();
    auto producer = std::exchange(*held, nullptr);
    if (producer && producer->channel) co_await producer->channel->close();
  }
}

// The device and both transports with their parameters; the transports are handed back.
Task<std::array<std::shared_ptr<SfuTransport>, 2>> drop_transports(RoomClient& client) {
  co_await client.device.set(std::nullopt);
  std::array<std::shared_ptr<SfuTransport>, 2> taken;
  taken[0] = co_await client.send_transport.take();
  taken[1] = co_await client.recv_transport.take();
  co_await client.send_transport_params.set(std::nullopt);
  co_await client.recv_transport_params.set(std::nullopt);
  co_await client.recv_remote_sdp.set(std::nullopt);
  co_return taken;
}

// The producer slots (not closed at the forwarding unit), the session id, the consumers
// and the tracks nobody took.
Task<void> drop_media(RoomClient& client) {
  co_await client.audio_producer.set(nullptr);
  co_await client.video_producer.set(nullptr);
  co_await client.share_producer.set(nullptr);
  co_await client.session_id.set(std::nullopt);
  co_await client.consumers.set({});
  (void)client.stream_spans.with([](auto& spans) { spans.clear(); });
  auto tracks = co_await client.track_receiver.lock();
  if (*tracks) {
    while ((*tracks)->try_recv()) {
    }
  }
}

}  // namespace

Task<void> RoomClient::close_connection_state() {
  co_await close_data_channels(*this);
  recv_sctp_negotiated = false;
  next_send_stream_id = 0;
  auto transports = co_await drop_transports(*this);
  send_transport_connected = false;
  recv_transport_connected = false;
  co_await drop_media(*this);
  // The peer connections last: nothing of the client refers to them any more.
  for (auto& transport : transports) {
    if (transport && transport->pc) co_await transport->pc->close();
  }
}

}  // namespace teleop::room

// Stand-ins, for this test program only, for the room client's steps that live in other
// parts of the client (message loops, local media, data producers and lanes, producer
// closing, transport state tracing). Each definition is weak: once the real step is part
// of the room library it takes the place of the one here. They do the least that keeps a
// join and a leave meaningful: the loops end with their token, closeProducer is sent.
#include "room/client/room_client.hpp"

namespace teleop::room {
namespace {

Task<void> until_cancelled(CancellationToken token) {
  try {
    co_await token.cancelled();
  } catch (const std::exception&) {
  }
}

Task<Status<SdkError>> succeed() { co_return ok_unit; }

Task<void> send_close_producer(std::shared_ptr<RoomClient> client, std::string id) {
  Json data{{"producerId", std::move(id)}};
  (void)co_await client->send_request(RequestMethod::CloseProducer, std::move(data));
}

}  // namespace

__attribute__((weak)) Task<void> RoomClient::notification_loop(
    std::shared_ptr<RoomClient>, Broadcast<ProtoNotification>::Receiver, CancellationToken token) {
  return until_cancelled(std::move(token));
}

__attribute__((weak)) Task<void> RoomClient::server_request_loop(
    std::shared_ptr<RoomClient>, std::shared_ptr<ProtooClient>,
    Broadcast<ProtoServerRequest>::Receiver, CancellationToken token) {
  return until_cancelled(std::move(token));
}

__attribute__((weak)) Task<void> RoomClient::bitrate_sampler_loop(std::shared_ptr<RoomClient>,
                                                                  CancellationToken token) {
  return until_cancelled(std::move(token));
}

__attribute__((weak)) Task<Status<SdkError>> RoomClient::handle_produce() { return succeed(); }

__attribute__((weak)) Task<Status<SdkError>> RoomClient::handle_data_producers() {
  return succeed();
}

__attribute__((weak)) void RoomClient::close_data_queues() {}

__attribute__((weak)) Task<void> RoomClient::close_producer(std::string producer_id) {
  return send_close_producer(shared_from_this(), std::move(producer_id));
}

__attribute__((weak)) void SfuTransport::trace_state_changes(
    const std::shared_ptr<engine::PeerConnection>&, TransportDirection, std::optional<TraceSpan>) {}

__attribute__((weak)) void on_recv_track(const std::shared_ptr<TrackChannel>& sender,
                                         std::vector<std::string>,
                                         std::shared_ptr<engine::RemoteTrack> track) {
  sender->push(ReceivedTrack{{}, std::move(track)});
}

}  // namespace teleop::room

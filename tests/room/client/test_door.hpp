// The one door through which tests reach a room client's steps: the join, leave and
// message-loop steps behind its operations, which the client keeps private.
// `steps_of(client).handle_notification(...)`; the loops, which are static, as
// `RoomClientTestDoor::notification_loop(client, ...)`.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "room/client/room_client.hpp"

namespace teleop::room {

// Each method is a thin forward that returns the client's own task or result, so a test runs the
// same step the client would. The door holds a plain reference: it does not keep the client alive,
// and the methods can be const because the constness of the door does not reach the client behind
// it.
struct RoomClientTestDoor {
  RoomClient& client;

  // The loops' token.
  CancellationToken loop_token() const { return client.loop_token(); }
  CancellationToken renew_loop_token() const { return client.renew_loop_token(); }

  // Join steps.
  Task<Status<SdkError>> handle_send_transport(const std::shared_ptr<ProtooClient>& sig) const {
    // The reference is passed on as it is, with no copy made here, so the caller's pointer should
    // stay in place until the returned task has finished.
    return client.handle_send_transport(sig);
  }
  Task<Status<SdkError>> handle_data_producers() const { return client.handle_data_producers(); }
  Task<Status<SdkError>> handle_produce() const { return client.handle_produce(); }

  // Data lanes and data consumers.
  void close_data_queues() const { client.close_data_queues(); }
  Task<void> close_data_channels() const { return client.close_data_channels(); }
  // The data is taken by value and moved on, so a test can pass a copy and go on using its own.
  Task<Result<std::shared_ptr<DataConsumer>, SdkError>> consume_data(DataConsumerData d) const {
    return client.consume_data(std::move(d));
  }
  Task<Status<SdkError>> ensure_recv_data_transport() const {
    return client.ensure_recv_data_transport();
  }

  // Message loops and what they hand each message to.
  Task<void> handle_notification(ProtoNotification n) const {
    return client.handle_notification(std::move(n));
  }
  Task<void> handle_server_request(std::shared_ptr<ProtooClient> sig, ProtoServerRequest r) const {
    return client.handle_server_request(std::move(sig), std::move(r));
  }
  void emit_topic_messages(std::string topic, Json messages) const {
    client.emit_topic_messages(std::move(topic), std::move(messages));
  }
  // The loops take a shared pointer instead of using `client`, so the call itself carries
  // ownership of the room client and needs no door object.
  static Task<void> notification_loop(std::shared_ptr<RoomClient> c,
                                      Broadcast<ProtoNotification>::Receiver receiver,
                                      CancellationToken token) {
    return RoomClient::notification_loop(std::move(c), std::move(receiver), std::move(token));
  }
  static Task<void> server_request_loop(std::shared_ptr<RoomClient> c,
                                        std::shared_ptr<ProtooClient> sig,
                                        Broadcast<ProtoServerRequest>::Receiver receiver,
                                        CancellationToken token) {
    return RoomClient::server_request_loop(std::move(c), std::move(sig), std::move(receiver),
                                           std::move(token));
  }
  static Task<void> bitrate_sampler_loop(std::shared_ptr<RoomClient> c, CancellationToken token) {
    return RoomClient::bitrate_sampler_loop(std::move(c), std::move(token));
  }

  // Consuming.
  Task<void> handle_new_consumer(ConsumerData data) const {
    return client.handle_new_consumer(std::move(data));
  }
  // Unlike `handle_new_consumer`, this forwards a reference to the caller's data and hands back
  // the resulting track or error, so a test can check the outcome directly.
  Task<Result<std::shared_ptr<engine::RemoteTrack>, SdkError>> consume(
      const ConsumerData& data) const {
    return client.consume(data);
  }
};

// Dereferences the pointer at once, so it must not be null, and some owner must keep the client
// alive while the door is in use. A temporary door is enough for one call, because the forwarding
// methods are ordinary functions and their tasks do not refer back to it.
inline RoomClientTestDoor steps_of(const std::shared_ptr<RoomClient>& client) {
  return RoomClientTestDoor{*client};
}

}  // namespace teleop::room

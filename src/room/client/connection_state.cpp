// Dropping what belongs to one connection to the room, for a leave and a room switch.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.hpp"
#include "room/client/room_client.hpp"

namespace teleop::room {
namespace {

// Closes every channel at once and waits for them together: each close waits at most
// `wait` for the engine's report (none at all for a zero wait), so a leave never waits on
// one channel after another. The wait runs on the caller's strand.
Task<void> close_all_within(std::vector<std::shared_ptr<engine::DataChannel>> channels,
                            std::chrono::milliseconds wait) {
  if (channels.empty()) co_return;
  auto executor = co_await net::this_coro::executor;
  using Close =
      decltype(net::co_spawn(executor, std::declval<engine::Async<void>>(), net::deferred));
  std::vector<Close> closes;
  closes.reserve(channels.size());
  for (const auto& channel : channels)
    closes.push_back(net::co_spawn(executor, channel->close_within(wait), net::deferred));
  // A close that failed leaves a channel that the transport's own close ends.
  (void)co_await net::experimental::make_parallel_group(std::move(closes))
      .async_wait(net::experimental::wait_for_all(), net::as_tuple(net::use_awaitable));
}

// Whether neither transport can carry a channel's close any more (both gone, closed or
// failed): its channels are then asked to close without being waited for.
bool transports_gone(const ClientTransports& transports) {
  for (const auto* transport : {&transports.send_transport, &transports.recv_transport}) {
    if (!*transport || !(*transport)->pc) continue;
    const auto state = (*transport)->pc->connection_state();
    if (state != engine::PeerConnectionState::Closed &&
        state != engine::PeerConnectionState::Failed)
      return false;
  }
  return true;
}

}  // namespace

// Data channels reserved ahead of their consumers, the data consumers, the data producers.
Task<void> RoomClient::close_data_channels() {
  ClientData& data = data_;
  // Only what this peer sent can still be on its way, so only its open producers' channels
  // are waited for (for what they queued to go out, at most kDataChannelsCloseWait, all
  // together). Every other close is asked for, not waited for: the reserved channels carry
  // nothing, a consumer's channel carries nothing of ours, and a channel the room has begun
  // to close, or one whose transports are gone, gets no answer this peer needs.
  std::vector<std::shared_ptr<engine::DataChannel>> unwaited;
  auto reserved = std::exchange(data.reserved_recv_channels, {});
  for (auto& entry : reserved) {
    if (entry.second) unwaited.push_back(entry.second);
  }
  auto consumers = std::exchange(data.data_consumers, {});
  for (auto& entry : consumers) {
    if (entry.second && entry.second->channel) unwaited.push_back(entry.second->channel);
  }
  for (const auto& queue : data.data_queues) queue->set_channel(nullptr);
  const bool gone = transports_gone(transports_);
  std::vector<std::shared_ptr<engine::DataChannel>> sending;
  for (auto* slot : {&data.reliable_data_producer, &data.unreliable_data_producer}) {
    auto producer = std::exchange(*slot, nullptr);
    if (!producer || !producer->channel) continue;
    if (!gone && producer->channel->ready_state() == engine::DataChannelState::Open)
      sending.push_back(producer->channel);
    else
      unwaited.push_back(producer->channel);
  }
  co_await close_all_within(std::move(unwaited), std::chrono::milliseconds::zero());
  co_await close_all_within(std::move(sending), kDataChannelsCloseWait);
  if (!consumers.empty())
    TLOG_DEBUG(kRoomClientServicesTarget, "[datachannel] closed {} data consumer(s)",
               consumers.size());
}

namespace {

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

// Closes the transports' peer connections together: each close takes its pipeline down to
// NULL, which blocks the thread it runs on until the pipeline's threads have stopped. They
// run on the runtime's workers beside each other (not on the caller's strand, where they
// would run one after the other); the caller waits for the slower of them.
Task<void> close_side_by_side(std::array<std::shared_ptr<SfuTransport>, 2> transports) {
  std::vector<std::shared_ptr<engine::PeerConnection>> pcs;
  for (const auto& transport : transports) {
    if (transport && transport->pc) pcs.push_back(transport->pc);
  }
  if (pcs.empty()) co_return;
  auto executor = co_await net::this_coro::executor;
  net::any_io_executor workers = executor;
  if (const auto* strand = executor.target<net::strand<net::io_context::executor_type>>())
    workers = strand->get_inner_executor();
  using Close =
      decltype(net::co_spawn(workers, std::declval<engine::Async<void>>(), net::deferred));
  std::vector<Close> closes;
  closes.reserve(pcs.size());
  for (const auto& pc : pcs) closes.push_back(net::co_spawn(workers, pc->close(), net::deferred));
  (void)co_await net::experimental::make_parallel_group(std::move(closes))
      .async_wait(net::experimental::wait_for_all(), net::as_tuple(net::use_awaitable));
}

}  // namespace

Task<void> RoomClient::close_connection_state() {
  co_await close_data_channels();
  transports_.recv_sctp_negotiated = false;
  data_.next_send_stream_id = 0;
  auto transports = drop_transports(transports_);
  transports_.send_transport_connected = false;
  transports_.recv_transport_connected = false;
  drop_media(producers_, connection_, consumers_);
  // The peer connections last: nothing of the client refers to them any more.
  co_await close_side_by_side(std::move(transports));
}

Task<void> RoomClient::close_peer_connections() {
  // A named array, taken by value: the coroutine keeps its own copy.
  std::array<std::shared_ptr<SfuTransport>, 2> transports{transports_.send_transport,
                                                          transports_.recv_transport};
  co_await close_side_by_side(std::move(transports));
}

Task<std::size_t> RoomClient::drop_consumers() {
  auto dropped = std::exchange(consumers_.consumers, {});
  co_return dropped.size();
}

}  // namespace teleop::room

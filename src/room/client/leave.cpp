// Leaving the room, closing one published producer, and moving to another room.
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "core/log.hpp"
#include "room/client/room_client.hpp"
#include "room/tracer/tracer.hpp"

namespace teleop::room {

Task<void> RoomClient::leave() {
  auto span = tracer().start_span("Leaving the meeting", {}, nullptr, TraceComponent::Meeting,
                                  TraceSeverity::Info);
  co_await teardown();
  tracer().end_span(&span, TraceSeverity::Own, {}, true, "Meeting left");
  co_await clear_spans();
}

Task<void> RoomClient::abort() {
  close_data_queues();
  loop_token().cancel();
  if (auto client = connection_.signaling) client->close();
  // The pipelines would otherwise be taken down one after the other by whoever drops the
  // client last (for a failed join: the thread that asked to join).
  co_await close_peer_connections();
}

Task<void> RoomClient::teardown() {
  emit(room_event::MeetingStateChanged{"CLOSING"});
  co_await close_all_producers();
  close_data_queues();
  loop_token().cancel();
  // The channels' streams are reset while the room still holds this peer's transports: once
  // it has answered the close it tears them down, and a close asked for then is never
  // answered.
  co_await close_data_channels();
  if (auto client = connection_.signaling) {
    // The answer does not matter: the client is closed either way, and a forwarding
    // unit that does not answer in time is not waited for.
    auto answered = co_await with_timeout(
        client->request(as_str(RequestMethod::Close), Json::object()), kClosingRequestTimeout);
    if (!answered) {
      TLOG_DEBUG(kRoomClientTarget, "close got no answer within {} s, closing the connection",
                 kClosingRequestTimeout.count());
    }
    client->close();
  }
  co_await close_connection_state();
  connection_.joined = false;
  emit(room_event::MeetingStateChanged{"CLOSED"});
  emit(room_event::RoomLeft{});
}

Task<void> RoomClient::close_all_producers() {
  std::vector<std::pair<std::shared_ptr<Producer>, std::string>> closing;
  for (auto& [id, producer] : producers_.producers) {
    if (producer) closing.emplace_back(producer, producer->kind);
  }
  producers_.producers.clear();
  const std::array<std::pair<std::shared_ptr<Producer>*, const char*>, 3> slots{
      {{&producers_.audio_producer, "audio"},
       {&producers_.video_producer, "video"},
       {&producers_.share_producer, "share"}}};
  for (const auto& [slot, name] : slots) {
    if (auto producer = std::exchange(*slot, nullptr)) {
      closing.emplace_back(std::move(producer), name);
    }
  }
  if (closing.empty()) co_return;
  // Every close is asked for at once and the answers are awaited together (each at most
  // kClosingRequestTimeout): one after the other, a leave took a round trip to the room per
  // camera, and longer the busier the room.
  auto executor = co_await net::this_coro::executor;
  using Close = decltype(net::co_spawn(executor, std::declval<Task<void>>(), net::deferred));
  std::vector<Close> closes;
  closes.reserve(closing.size());
  for (const auto& entry : closing)
    closes.push_back(net::co_spawn(executor, close_producer(entry.first->id), net::deferred));
  (void)co_await net::experimental::make_parallel_group(std::move(closes))
      .async_wait(net::experimental::wait_for_all(), net::as_tuple(net::use_awaitable));
  for (auto& [producer, kind] : closing) {
    emit(room_event::ProducerClosed{producer->id, kind});
    producer.reset();
  }
}

Task<void> RoomClient::clear_spans() {
  connection_.join_span.reset();
  connection_.entry_span.reset();
  transports_.send_transport_span.reset();
  transports_.recv_transport_span.reset();
  producers_.media_span.reset();
  consumers_.stream_spans.clear();
  consumers_.participant_spans.clear();
  tracer().flush_outputs();
  co_return;
}

Task<Status<SdkError>> RoomClient::close_published_producer(std::string producer_id) {
  std::shared_ptr<Producer> producer;
  if (auto it = producers_.producers.find(producer_id); it != producers_.producers.end()) {
    producer = std::move(it->second);
    producers_.producers.erase(it);
  }
  if (!producer) {
    co_return err(
        SdkError::rtc(fmt::format("close_producer: no published producer {}", producer_id)));
  }
  co_await close_producer(producer->id);
  emit(room_event::ProducerClosed{producer->id, producer->kind});
  co_return ok_unit;
}

Task<void> RoomClient::set_pending_switch(PendingSwitch next) {
  connection_.pending_switch = std::move(next);
  co_return;
}

Task<std::optional<PendingSwitch>> RoomClient::pending_switch() {
  co_return connection_.pending_switch;
}

Task<Status<SdkError>> RoomClient::switching_room() {
  auto pending = std::exchange(connection_.pending_switch, std::nullopt);
  if (!pending) {
    TLOG_WARN(kRoomClientServicesTarget, "switching_room called with no pending switch");
    co_return err(SdkError::make(SdkError::Kind::Other, "no pending switch credentials"));
  }
  {
    auto& credentials = connection_.room_credentials;
    MeetingMode next_mode = credentials.mode;
    if (auto parsed = meeting_mode_from_text(pending->mode)) {
      next_mode = *parsed;
    } else {
      TLOG_WARN(kRoomClientServicesTarget, "switching_room: unknown mode `{}`, keeping current",
                pending->mode);
    }
    credentials.room_id = pending->room_id;
    credentials.token = pending->token;
    credentials.mode = next_mode;
  }
  // The old connection's loops end before it closes, so its end is not taken for a loss.
  loop_token().cancel();
  if (auto client = std::exchange(connection_.signaling, nullptr)) client->close();
  co_await close_connection_state();
  connection_.joined = false;
  connection_.switching_in_progress = true;
  auto result = co_await run_join();
  // Lowered on success and on failure alike: a later join of this client must publish
  // its media again.
  connection_.switching_in_progress = false;
  co_return result;
}

}  // namespace teleop::room

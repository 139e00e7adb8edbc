// Leaving the room, closing one published producer, and moving to another room.
#include <fmt/format.h>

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
  auto slot = co_await signaling.lock();
  if (auto client = *slot) client->close();
}

Task<void> RoomClient::teardown() {
  emit_room_event(*events, room_event::MeetingStateChanged{"CLOSING"});
  co_await close_all_producers();
  close_data_queues();
  loop_token().cancel();
  {
    auto slot = co_await signaling.lock();
    if (auto client = *slot) {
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
  }
  co_await close_connection_state();
  joined = false;
  emit_room_event(*events, room_event::MeetingStateChanged{"CLOSED"});
  emit_room_event(*events, room_event::RoomLeft{});
}

Task<void> RoomClient::close_all_producers() {
  std::vector<std::pair<std::shared_ptr<Producer>, std::string>> closing;
  {
    auto map = co_await producers.lock();
    for (auto& [id, producer] : *map) {
      if (producer) closing.emplace_back(producer, producer->kind);
    }
    map->clear();
  }
  const std::array<std::pair<AsyncSlot<std::shared_ptr<Producer>>*, const char*>, 3> slots{
      {{&audio_producer, "audio"}, {&video_producer, "video"}, {&share_producer, "share"}}};
  for (const auto& [slot, name] : slots) {
    if (auto producer = co_await slot->take()) closing.emplace_back(std::move(producer), name);
  }
  for (auto& [producer, kind] : closing) {
    co_await close_producer(producer->id);
    emit_room_event(*events, room_event::ProducerClosed{producer->id, kind});
    producer.reset();
  }
}

Task<void> RoomClient::clear_spans() {
  co_await join_span.set(std::nullopt);
  co_await entry_span.set(std::nullopt);
  (void)send_transport_span.with([](auto& span) { span.reset(); });
  (void)recv_transport_span.with([](auto& span) { span.reset(); });
  (void)media_span.with([](auto& span) { span.reset(); });
  (void)stream_spans.with([](auto& spans) { spans.clear(); });
  (void)participant_spans.with([](auto& spans) { spans.clear(); });
  tracer().flush_outputs();
}

Task<Status<SdkError>> RoomClient::close_published_producer(std::string producer_id) {
  std::shared_ptr<Producer> producer;
  {
    auto map = co_await producers.lock();
    if (auto it = map->find(producer_id); it != map->end()) {
      producer = std::move(it->second);
      map->erase(it);
    }
  }
  if (!producer) {
    co_return err(
        SdkError::rtc(fmt::format("close_producer: no published producer {}", producer_id)));
  }
  co_await close_producer(producer->id);
  emit_room_event(*events, room_event::ProducerClosed{producer->id, producer->kind});
  co_return ok_unit;
}

Task<void> RoomClient::set_pending_switch(PendingSwitch next) {
  co_await pending_switch.set(std::move(next));
}

Task<Status<SdkError>> RoomClient::switching_room() {
  auto pending = co_await pending_switch.take();
  if (!pending) {
    TLOG_WARN(kRoomClientServicesTarget, "switching_room called with no pending switch");
    co_return err(SdkError::make(SdkError::Kind::Other, "no pending switch credentials"));
  }
  {
    auto credentials = co_await room_credentials.lock();
    MeetingMode next_mode = credentials->mode;
    if (auto parsed = meeting_mode_from_text(pending->mode)) {
      next_mode = *parsed;
    } else {
      TLOG_WARN(kRoomClientServicesTarget, "switching_room: unknown mode `{}`, keeping current",
                pending->mode);
    }
    credentials->room_id = pending->room_id;
    credentials->token = pending->token;
    credentials->mode = next_mode;
  }
  // The old connection's loops end before it closes, so its end is not taken for a loss.
  loop_token().cancel();
  {
    auto slot = co_await signaling.lock();
    if (auto client = std::exchange(*slot, nullptr)) client->close();
  }
  co_await close_connection_state();
  joined = false;
  switching_in_progress = true;
  auto result = co_await run_join();
  // Lowered on success and on failure alike: a later join of this client must publish
  // its media again.
  switching_in_progress = false;
  co_return result;
}

}  // namespace teleop::room

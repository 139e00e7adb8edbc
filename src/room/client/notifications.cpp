// Notifications of the room: the routing table, the readers of their data, and
// RoomClient::handle_notification, which applies one notification to the room
// client's bookkeeping, writes its tracer records and tells the meeting with a
// room event.
#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "engine/api/data_channel.hpp"
#include "room/client/message_loop.hpp"
#include "room/client/room_client.hpp"
#include "room/records/capabilities.hpp"
#include "room/records/enums.hpp"
#include "room/records/payloads.hpp"
#include "room/tracer/redaction.hpp"
#include "room/tracer/tracer.hpp"

namespace teleop::room {
// ---------------------------------------------------------------------------------------
// handle_notification

namespace {

namespace ev = room_event;

// Lets a call site write its attributes inline. The elements of an initializer list are const, so
// keys and values are copied into the result, not moved.
TraceAttributes attrs(std::initializer_list<std::pair<const char*, TraceValue>> list) {
  TraceAttributes out;
  for (const auto& [k, v] : list) out.emplace(k, v);
  return out;
}

// Notification data as it may appear in a log line: credentials masked, ids kept.
std::string data_for_log(const Json& data) {
  // Built on the first call and reused after that; the language makes the initialisation of a
  // function-local static thread-safe, so clients on several threads can share it.
  static const RedactionRules rules = [] {
    RedactionRules r;
    r.sensitive_keys = {"token",    "jwt",        "apikey",      "authtoken",    "secret",
                        "password", "credential", "accesstoken", "refreshtoken", "securekey"};
    r.mask.mode = MaskMode::Full;
    return r;
  }();
  return write_json(redact_json(data, rules));
}

// Leaves the entry in the table, for a parent span that later records still need: a participant
// outlives one closed stream, and a stream can be paused and resumed many times.
std::optional<TraceSpan> copy_span(const std::unordered_map<std::string, TraceSpan>& spans,
                                   const std::string& key) {
  auto it = spans.find(key);
  if (it == spans.end()) return std::nullopt;
  return it->second;
}

// Removes the entry while handing its span over, so a second call for the same key finds nothing.
// Used when the peer or stream is gone and no later record should hang from its span.
std::optional<TraceSpan> take_span(std::unordered_map<std::string, TraceSpan>& spans,
                                   const std::string& key) {
  auto node = spans.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

ClientConsumers& consumers_of(RoomClient& client) { return RoomClientAreas::consumers(client); }

// The pointer leads into the optional itself, so callers keep the optional in a named local for as
// long as the pointer is in use.
const TraceSpan* ptr(const std::optional<TraceSpan>& span) { return span ? &*span : nullptr; }

// The handlers that only read the data: no lock is awaited.
void on_new_peer(RoomClient& client, const Json& data) {
  // Parses a copy because the untouched data is still written into the span's attributes below.
  // Data that cannot be read as a peer leaves no span and no event.
  auto peer = read_peer_data(Json(data));
  if (!peer) return;
  auto& t = tracer();
  const std::string name = peer->display_name.value_or("");
  auto span = t.start_span(fmt::format("Participant '{}' joined the room", name),
                           attrs({{"peer.id", peer->id},
                                  {"peer.displayName", name},
                                  {"peerData", TraceJson{write_json(data)}}}),
                           nullptr, TraceComponent::Participant);
  // Kept after the span has ended, as the parent for later records of this peer:
  // on_consumer_closed copies it and on_peer_closed takes it out. A second notification for the
  // same peer replaces the earlier span.
  consumers_of(client).participant_spans.insert_or_assign(peer->id, span);
  t.log("Emitting PARTICIPANT_JOINED event", std::nullopt, &span, TraceComponent::Participant);
  t.end_span(&span, TraceSeverity::Own, std::nullopt, true, "Participant joined");
  // Last, because the move empties the record whose id and name the lines above read.
  client.emit(ev::NewPeer{std::move(*peer)});
}

// Runs without suspending. It owns the data, so a case can move it into the event, but must do any
// tracing from it before that move.
void on_read_only(RoomClient& client, RemoteEvent kind, NotificationRoute route, Json data) {
  auto& events = RoomClientAreas::events(client);
  auto& t = tracer();
  switch (route) {
    case NotificationRoute::Forward:
      if (auto event = forwarded_event(kind, std::move(data)))
        emit_room_event(events, std::move(*event));
      return;
    case NotificationRoute::StatusText: {
      std::string status = text_member(data, "status");
      // Decides on the trace record only. An empty meeting state is not traced, yet its event
      // below still goes out. The trace comes first because the event takes the string by move.
      if (!status.empty() || status_traced_when_empty(kind))
        t.log(status_trace_message(kind, status));
      if (auto event = status_event(kind, std::move(status)))
        emit_room_event(events, std::move(*event));
      return;
    }
    case NotificationRoute::NewPeer:
      on_new_peer(client, data);
      return;
    case NotificationRoute::ProducerScore: {
      const Json* producer = json_member(data, "producerId");
      const Json* score = json_member(data, "score");
      // A missing member is logged as null, so the line is written whatever the data holds. No
      // room event follows from a score.
      TLOG_DEBUG(kMessageLoopTarget, "Producer score: id={} score={}",
                 producer ? write_json(*producer) : "null", score ? write_json(*score) : "null");
      return;
    }
    case NotificationRoute::ActiveSpeaker:
      // The record readers of this and the next two routes take the data over. When they cannot
      // read it, nothing is emitted.
      if (auto record = read_active_speaker_data(std::move(data)))
        emit_room_event(events, ev::ActiveSpeaker{std::move(*record)});
      return;
    case NotificationRoute::ParticipantMediaStateChanged:
      if (auto record = read_media_state_data(std::move(data)))
        emit_room_event(events, ev::ParticipantMediaStateChanged{std::move(*record)});
      return;
    case NotificationRoute::TranscriptionText:
      if (auto record = read_transcription_text_data(std::move(data)))
        emit_room_event(events, ev::TranscriptionText{std::move(*record)});
      return;
    case NotificationRoute::HlsPlayableStateChanged:
      // Compared with an engaged true, so neither false nor an undecided result is traced. The
      // event below goes out in every case and carries the data for the receiver to judge.
      if (json_truthy(json_member(data, "isPlayable")) == std::optional<bool>(true)) {
        t.log("HLS State: HLS_PLAYABLE", attrs({{"eventPayload", TraceJson{write_json(data)}}}));
      }
      emit_room_event(events, ev::HlsPlayableStateChanged{std::move(data)});
      return;
    case NotificationRoute::WhiteboardStarted:
      if (auto url = json_string(data, "url")) {
        t.log("Emitting WHITEBOARD_STARTED Event", attrs({{"url", *url}}));
      } else {
        t.log("Emitting WHITEBOARD_STARTED Event");
      }
      emit_room_event(events, ev::WhiteboardStarted{std::move(data)});
      return;
    case NotificationRoute::WhiteboardStopped:
      t.log("Emitting WHITEBOARD_STOPPED Event");
      emit_room_event(events, ev::WhiteboardStopped{std::move(data)});
      return;
    case NotificationRoute::PinStateChanged: {
      const Json* state = json_member(data, "state");
      t.log("Emitting PIN_STATE_CHANGED Event",
            attrs({{"state",
                    TraceJson{text_or_empty_object(
                        state ? std::optional<std::string>(write_json(*state)) : std::nullopt)}},
                   {"peerId", text_member(data, "peerId")},
                   {"pinnedBy", text_member(data, "pinnedBy")}}));
      emit_room_event(events, ev::PinStateChanged{std::move(data)});
      return;
    }
    case NotificationRoute::PubsubMessage: {
      // Parses a copy, since the failure branch needs the original twice: masked in the warning
      // and whole in the event.
      auto message = read_pub_sub_message(Json(data));
      if (message) {
        emit_room_event(events, ev::PubsubMessage{std::move(*message)});
      } else {
        TLOG_WARN(kMessageLoopTarget, "Failed to deserialize PubSubMessage: {} — raw data: {}",
                  message.error().message(), data_for_log(data));
        // A message that does not fit the pubsub record is still delivered, as a chat message with
        // the raw data, so the meeting does not lose it.
        emit_room_event(events, ev::ChatMessage{std::move(data)});
      }
      return;
    }
    // The remaining routes have coroutines of their own, which handle_notification calls directly.
    // A new route without a case in either switch ends here silently.
    default:
      return;
  }
}

// A peer leaves: its consumers and data consumers go with it.
Task<void> on_peer_closed(RoomClient& client, const Json& data) {
  auto& events = RoomClientAreas::events(client);
  auto& t = tracer();
  const std::string peer_id = text_member(data, "peerId");
  // The ids are gathered first because erasing from the table inside a range-for over it would
  // invalidate the loop's iterator.
  std::vector<std::string> ids;
  for (const auto& [id, consumer] : consumers_of(client).consumers) {
    if (consumer && consumer->peer_id == peer_id) ids.push_back(id);
  }
  // Entries for this peer that sit in given_up go too, but without a ConsumerClosed event, as ids
  // holds only those from the consumer table.
  std::erase_if(consumers_of(client).given_up,
                [&](const ConsumerData& c) { return c.peer_id == peer_id; });
  if (!ids.empty()) {
    TLOG_DEBUG(kMessageLoopTarget, "peerClosed: cascading removal of {} consumer(s) for peer {}",
               ids.size(), peer_id);
    // The whole set is erased before the first event, so code that reacts to one ConsumerClosed
    // does not find the peer's other consumers still in the table.
    for (const auto& id : ids) consumers_of(client).consumers.erase(id);
    for (const auto& id : ids) emit_room_event(events, ev::ConsumerClosed{id, peer_id});
  }
  // The entries are moved out of the table before any channel is closed. Closing suspends this
  // coroutine, and other work could change the table meanwhile, which would break an iterator held
  // across the await.
  std::vector<std::shared_ptr<DataConsumer>> removed;
  {
    auto& table = RoomClientAreas::data(client).data_consumers;
    for (auto it = table.begin(); it != table.end();) {
      if (it->second && it->second->peer_id == peer_id) {
        removed.push_back(std::move(it->second));
        // erase returns the next valid position, so the iterator advances here or in the else
        // branch, not in the loop header.
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& data_consumer : removed) {
    // The channel can be null, in which case there is nothing to close. The closes run one after
    // another, and the records and event below wait for them.
    if (data_consumer->channel) co_await data_consumer->channel->close();
  }
  if (!removed.empty()) {
    TLOG_DEBUG(kRoomClientServicesTarget, "[datachannel] removed {} data consumer(s) for peer {}",
               removed.size(), peer_id);
  }
  const LeaveReason reason = leave_reason_from_json(json_member(data, "reason"));
  const auto code = static_cast<std::int64_t>(reason);
  const std::string reason_name(leave_reason_name(reason));
  // Taken, not copied: the two records below are the last ones under this participant's span.
  const auto parent = take_span(consumers_of(client).participant_spans, peer_id);
  t.log("Emitting PARTICIPANT_LEFT Event",
        attrs({{"leaveReasonCode", code}, {"leaveReason", reason_name}}), ptr(parent),
        TraceComponent::Participant);
  t.log(fmt::format("Removing peer {}", peer_id),
        attrs({{"peerId", peer_id}, {"leaveReason", reason_name}}), ptr(parent),
        TraceComponent::Meeting);
  // Comes after the ConsumerClosed events, so the meeting hears of the streams ending before it
  // hears that their peer left.
  emit_room_event(events, ev::PeerClosed{peer_id, reason});
}

Task<void> on_consumer_closed(RoomClient& client, const Json& data) {
  auto& t = tracer();
  const std::string consumer_id = text_member(data, "consumerId");
  std::string peer_id = text_member(data, "peerId");
  // Used for the records when the consumer is not in the table, since only the table entry tells
  // the real stream kind.
  std::string stream = "video";
  std::string app_peer;
  {
    const auto& table = consumers_of(client).consumers;
    auto it = table.find(consumer_id);
    if (it != table.end() && it->second) {
      // Everything needed from the entry is copied out here, because it is erased further down.
      stream = stream_kind(it->second->kind, it->second->app_data);
      if (it->second->app_data) app_peer = text_member(*it->second->app_data, "peerId");
    }
  }
  // The notification's own peer id comes first and the one in the consumer's app_data fills in
  // when it is empty. With both missing the id stays empty, and no parent span is likely to be
  // found for it.
  if (peer_id.empty() && !app_peer.empty()) peer_id = app_peer;
  (void)take_span(consumers_of(client).stream_spans, consumer_id);
  const auto parent = copy_span(consumers_of(client).participant_spans, peer_id);
  auto span = t.start_span(fmt::format("Closing participant's {} stream", stream),
                           attrs({{"peerId", peer_id}, {"consumerId", consumer_id}}), ptr(parent),
                           TraceComponent::Participant);
  t.log("Stream: Ended",
        attrs({{"peerId", peer_id}, {"consumerId", consumer_id}, {"kind", stream}}), &span,
        TraceComponent::Participant);
  t.log("Emitting STREAM_DISABLE Event",
        attrs({{"consumerId", consumer_id}, {"kind", stream}, {"peerId", peer_id}}), &span,
        TraceComponent::Media);
  t.end_span(&span, TraceSeverity::Own, std::nullopt, true,
             "Participant's stream disabled successfully");
  // Erased after the trace records and before the event. Erasing an unknown id does nothing, so a
  // repeated notification still emits its event.
  consumers_of(client).consumers.erase(consumer_id);
  std::erase_if(consumers_of(client).given_up,
                [&](const ConsumerData& c) { return c.id == consumer_id; });
  client.emit(ev::ConsumerClosed{consumer_id, peer_id});
  co_return;
}

// Paused or resumed: records and event under the read of the consumer table.
Task<void> on_consumer_state(RoomClient& client, const Json& data, bool paused) {
  const std::string consumer_id = text_member(data, "consumerId");
  if (paused) {
    TLOG_DEBUG(kMessageLoopTarget, "Consumer paused: {}", consumer_id);
  } else {
    TLOG_DEBUG(kMessageLoopTarget, "Consumer resumed: {}", consumer_id);
  }
  const auto& table = consumers_of(client).consumers;
  auto it = table.find(consumer_id);
  // An unknown consumer leaves only the debug line above: no trace record and no event.
  if (it == table.end() || !it->second) co_return;
  // A reference into the table's entry is enough here because no await follows that could let
  // other work remove it.
  const Consumer& consumer = *it->second;
  const std::string stream = stream_kind(consumer.kind, consumer.app_data);
  const auto parent = copy_span(consumers_of(client).stream_spans, consumer_id);
  tracer().log(paused ? "Stream: Paused" : "Stream: Resumed",
               attrs({{"peerId", consumer.peer_id}, {"kind", stream}}), ptr(parent),
               TraceComponent::Media);
  if (paused) {
    client.emit(ev::ConsumerPaused{consumer_id, consumer.peer_id, consumer.kind});
  } else {
    client.emit(ev::ConsumerResumed{consumer_id, consumer.peer_id, consumer.kind});
  }
}

Task<void> on_consumer_layers(RoomClient& client, const Json& data) {
  // Read with json_string so that a missing id ends the handler at once, without a table lookup
  // for an empty one.
  const auto consumer_id = json_string(data, "consumerId");
  if (!consumer_id) co_return;
  const auto& table = consumers_of(client).consumers;
  auto it = table.find(*consumer_id);
  if (it == table.end() || !it->second) co_return;
  const std::string consumer_peer = it->second->peer_id;
  const auto spatial = layer_member(data, "spatialLayer");
  const auto temporal = layer_member(data, "temporalLayer");
  tracer().log(fmt::format("Consumer layers changed for peerId: {}", consumer_peer),
               attrs({{"consumerId", *consumer_id},
                      {"spatialLayer", static_cast<std::int64_t>(spatial)},
                      {"temporalLayer", static_cast<std::int64_t>(temporal)}}),
               nullptr, TraceComponent::Meeting, TraceSeverity::Verbose);
  ev::ConsumerLayersChanged event;
  event.peer_id = consumer_peer;
  // The event has one byte for each layer and keeps the low eight bits: 2 stays 2, while 258
  // (0x102) becomes 2. The trace record above holds the value before this cut.
  event.spatial_layer = static_cast<std::uint8_t>(spatial & 0xFF);
  event.temporal_layer = static_cast<std::uint8_t>(temporal & 0xFF);
  client.emit(std::move(event));
}

// The answer to our entry request: the session id, and the entry span closed.
Task<void> on_entry_responded(RoomClient& client, const Json& data) {
  auto& t = tracer();
  auto answer = read_entry_response(data);
  auto& connection = RoomClientAreas::connection(client);
  // Overwritten even when the answer has no session id, which clears an earlier one. The tracer's
  // backend context on the next line is changed only when there is an id.
  connection.session_id = answer.session_id;
  if (answer.session_id) t.set_backend_context(answer.session_id);
  // Emptying the slot while taking the span means a second answer cannot end the same entry span
  // again. That answer then hangs from the join span, if there is one.
  const auto taken_entry = std::exchange(connection.entry_span, std::nullopt);
  const auto join = connection.join_span;
  const TraceSpan* parent = taken_entry ? &*taken_entry : ptr(join);
  TraceAttributes span_attrs;
  if (answer.peer_id) span_attrs.emplace("peer.id", *answer.peer_id);
  if (answer.session_id) span_attrs.emplace("sessionId", *answer.session_id);
  span_attrs.emplace("entry.decision", answer.decision_text);
  span_attrs.emplace("switching_room", answer.switching_room_id.value_or("N/A"));
  auto span = t.start_span(fmt::format("Entry response: {}", answer.decision_text),
                           std::move(span_attrs), parent);
  const char* status = answer.granted ? "Entry Responded" : "Entry denied";
  t.end_span(&span, TraceSeverity::Own, std::nullopt, answer.granted, status);
  // Ended after the response span, which is its child, and with the same outcome and status text.
  if (taken_entry) {
    t.end_span(&*taken_entry, TraceSeverity::Own, std::nullopt, answer.granted, status);
  }
  // The trace record needs both values, but the event below goes out without them too.
  if (answer.peer_id && answer.decision) {
    t.log("Emitting ENTRY_RESPONDED Event",
          attrs({{"peerId", *answer.peer_id}, {"decision", *answer.decision}}), parent);
  }
  // The moves come last, since the attributes and records above still read these strings.
  client.emit(ev::EntryResponded{std::move(answer.session_id), std::move(answer.switching_room_id),
                                 std::move(answer.peer_id), std::move(answer.decision),
                                 answer.allowed});
  co_return;
}

}  // namespace

// Logs the notification, resolves its method name to a kind and the kind to a route, then runs one
// handler to its end. The handlers take the data by reference, which stays valid across their
// awaits because the notification is a parameter held in this coroutine's frame.
Task<void> RoomClient::handle_notification(ProtoNotification notification) {
  TLOG_DEBUG(kMessageLoopTarget, "← notification method={} data={}", notification.method,
             data_for_log(notification.data));
  const auto kind = remote_event_from_method(notification.method);
  if (!kind) {
    TLOG_DEBUG(kMessageLoopTarget, "Unhandled notification: {}", notification.method);
    co_return;
  }
  switch (const auto route = notification_route(*kind)) {
    case NotificationRoute::NotOnThisPath:
      TLOG_DEBUG(kMessageLoopTarget,
                 "RemoteEvent::{} recognised but unhandled on notification path",
                 remote_event_name(*kind));
      co_return;
    case NotificationRoute::PeerClosed:
      co_await on_peer_closed(*this, notification.data);
      co_return;
    case NotificationRoute::ConsumerClosed:
      co_await on_consumer_closed(*this, notification.data);
      co_return;
    case NotificationRoute::ConsumerPaused:
    case NotificationRoute::ConsumerResumed:
      // Both routes share a handler, so the route is turned into its paused flag.
      co_await on_consumer_state(*this, notification.data,
                                 route == NotificationRoute::ConsumerPaused);
      co_return;
    case NotificationRoute::ConsumerLayersChanged:
      co_await on_consumer_layers(*this, notification.data);
      co_return;
    case NotificationRoute::EntryResponded:
      co_await on_entry_responded(*this, notification.data);
      co_return;
    default:
      // The data can be moved because nothing reads the notification after this call.
      on_read_only(*this, *kind, route, std::move(notification.data));
      co_return;
  }
}

// Wraps both values in one object, {"topic": ..., "messages": ...}, since the event carries a
// single JSON payload. The messages are passed on unchecked.
void RoomClient::emit_topic_messages(std::string topic, Json messages) {
  Json body = Json::object();
  body["topic"] = std::move(topic);
  body["messages"] = std::move(messages);
  emit(ev::TopicMessages{std::move(body)});
}

}  // namespace teleop::room

// Data consumers: a remote peer's data producer reaches us as a negotiated data channel of
// the receive transport; every message on it becomes a DataChannelMessage room event, or goes
// to the client's data message sink when one is set.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "room/client/media_rules.hpp"
#include "room/client/room_client.hpp"

namespace teleop::room {

namespace {

// Turns the room's announcement of a data producer into a working channel. consume_data checks the
// announcement, has the receive transport negotiated, adopts a reserved channel or creates one,
// attaches the handlers and only then records the consumer. From there messages flow without it:
// the channel calls the handlers, which apply the size limit and choose between sink and room
// events. The handlers hold copies of the id strings and shared pointers to the events, limit and
// sink slot, so they need neither the announcement nor the client to stay alive.
void install_consumer_handlers(const std::shared_ptr<engine::DataChannel>& channel,
                               const DataConsumerData& data, std::string_view word,
                               std::shared_ptr<RoomEvents> events,
                               std::shared_ptr<ReceivedDataLimit> limit,
                               std::shared_ptr<DataMessageSinkSlot> sink) {
  channel->on_open([id = data.id, peer = data.peer_id, label = data.label.value_or("")] {
    TLOG_DEBUG(kRoomClientServicesTarget, "[datachannel] STATE=OPEN id={} peer={} label={}", id,
               peer, label);
  });
  channel->on_close([id = data.id, peer = data.peer_id] {
    TLOG_DEBUG(kRoomClientServicesTarget, "[datachannel] STATE=CLOSED id={} peer={}", id, peer);
  });
  channel->on_message([id = data.id, peer = data.peer_id, word = std::string(word),
                       events = std::move(events), limit = std::move(limit),
                       sink = std::move(sink)](engine::DataChannelMessage message) {
    const bool is_binary = !message.is_text;
    TLOG_DEBUG(kRoomClientServicesTarget,
               "[datachannel] MESSAGE id={} from={} reliability={} bytes={} is_binary={}", id, peer,
               word, message.data.size(), is_binary);
    // The size check comes before the choice of route, so it binds the sink as well as the events:
    // 262144 bytes pass the default limit, 262145 are dropped. The limit object is shared by the
    // client's data consumers, so the count logged below covers them together, with lines at drops
    // 1, 1001, 2001.
    if (!limit->admit(message.data.size())) {
      // Logged on the first drop and every thousandth after it: a flood stays a few lines.
      if (const auto dropped = limit->dropped(); dropped % 1000 == 1) {
        TLOG_WARN(kRoomClientServicesTarget,
                  "[datachannel] id={}: dropping a message of {} bytes from {}, larger than {} "
                  "({} dropped so far)",
                  id, message.data.size(), peer, limit->max_message(), dropped);
      }
      return;
    }
    // A sink takes the message here, on the engine's thread: no hand-off to the meeting's
    // event task, no copy of the message.
    if (const auto direct = sink->with([](const std::shared_ptr<DataMessageSink>& s) { return s; })
                                .value_or(nullptr)) {
      // The slot gave out its own shared pointer, so the sink is called with the slot's lock
      // released and stays alive through the call even if set_data_message_sink replaces it
      // meanwhile.
      direct->on_data_message(message.data, peer, word, is_binary);
      return;
    }
    // The bytes are moved into the event, so message.data must not be read after this line.
    room_event::DataChannelMessage event{std::move(message.data), peer, word, wall_clock_ms(),
                                         is_binary};
    if (!events || !events->publish(RoomEvent(std::move(event)))) {
      TLOG_DEBUG(kRoomClientServicesTarget,
                 "[datachannel] id={}: dropping a message that arrived after the meeting was left",
                 id);
    }
  });
}

}  // namespace

// The handlers share this slot and look into it on each message, so a new sink also takes effect
// for channels consumed earlier. A null sink sends later messages back to the room events.
void RoomClient::set_data_message_sink(std::shared_ptr<DataMessageSink> sink) {
  // The sink replaced is let go outside the lock.
  auto replaced = data_.data_message_sink->with(
      [&](std::shared_ptr<DataMessageSink>& s) { return std::exchange(s, std::move(sink)); });
}

// The consumer is recorded last, so a failure at any step leaves no entry in the registry. A
// reserved channel is taken only after the last check that does not concern channel creation, so
// no error return follows an adoption.
Task<Result<std::shared_ptr<DataConsumer>, SdkError>> RoomClient::consume_data(
    DataConsumerData data) {
  // What the room names is bounded before it is logged or reaches the engine.
  const std::size_t label_bytes = data.label ? data.label->size() : 0;
  const std::size_t protocol_bytes = data.protocol ? data.protocol->size() : 0;
  // An absent label or protocol counts as 0 bytes and passes; 65535 bytes are accepted, 65536
  // refused.
  if (label_bytes > kMaxDataChannelLabel || protocol_bytes > kMaxDataChannelProtocol) {
    TLOG_ERROR(kRoomClientServicesTarget,
               "[datachannel] ERROR id={}: label of {} bytes or protocol of {} bytes exceeds {}",
               data.id, label_bytes, protocol_bytes, kMaxDataChannelLabel);
    co_return err(SdkError::rtc(
        fmt::format("newDataConsumer label ({} bytes) or protocol ({} bytes) longer than {} bytes",
                    label_bytes, protocol_bytes, kMaxDataChannelLabel)));
  }
  {
    const auto& registry = data_.data_consumers;
    // An id already kept passes even when the registry is full, because its entry is replaced
    // below and the size does not grow. With 1024 kept, a new id is refused and a known one goes
    // on.
    if (registry.size() >= kMaxDataConsumers && registry.count(data.id) == 0) {
      TLOG_ERROR(kRoomClientServicesTarget,
                 "[datachannel] ERROR id={}: already {} data consumers; refused", data.id,
                 registry.size());
      co_return err(SdkError::rtc(
          fmt::format("newDataConsumer refused: {} data consumers already", registry.size())));
    }
  }
  const std::string params_text = write_json(data.sctp_stream_parameters);
  TLOG_DEBUG(kRoomClientServicesTarget,
             "[datachannel] consume_data START: id={} producerId={} peer={} label={} protocol={} "
             "sctpStreamParameters={}",
             data.id, data.data_producer_id, data.peer_id, debug_optional(data.label),
             debug_optional(data.protocol), params_text);

  // Both failure alternatives have to be returned before the std::get below, which would throw on
  // them.
  const auto parsed = parse_sctp_stream_params(data.sctp_stream_parameters);
  if (std::holds_alternative<StreamIdMissing>(parsed)) {
    TLOG_ERROR(kRoomClientServicesTarget,
               "[datachannel] ERROR id={}: missing sctpStreamParameters.streamId (got {})", data.id,
               params_text);
    co_return err(SdkError::rtc("newDataConsumer missing sctpStreamParameters.streamId"));
  }
  // A stream id must fit 16 bits: 65535 is the largest that can, while 70000 ends here with its
  // value in the error.
  if (const auto* large = std::get_if<StreamIdTooLarge>(&parsed)) {
    TLOG_ERROR(kRoomClientServicesTarget, "[datachannel] ERROR id={}: streamId {} exceeds u16",
               data.id, large->value);
    co_return err(
        SdkError::rtc(fmt::format("sctpStreamParameters.streamId {} exceeds u16", large->value)));
  }
  const auto params = std::get<SctpStreamParams>(parsed);
  TLOG_DEBUG(kRoomClientServicesTarget,
             "[datachannel] parsed params id={}: streamId={} ordered={} maxRetransmits={}", data.id,
             params.stream_id, params.ordered, debug_optional(params.max_retransmits));

  if (auto negotiated = co_await ensure_recv_data_transport(); !negotiated) {
    TLOG_ERROR(kRoomClientServicesTarget,
               "[datachannel] ERROR id={}: ensure_recv_data_transport failed: {}", data.id,
               negotiated.error().message());
    co_return err(std::move(negotiated).error());
  }
  // Read only after the negotiation above has finished. The local shared pointer keeps the
  // transport alive while the channel creation below is suspended.
  auto transport = transports_.recv_transport;
  if (!transport) {
    TLOG_ERROR(kRoomClientServicesTarget, "[datachannel] ERROR id={}: no recv transport available",
               data.id);
    co_return err(SdkError::rtc("No recv transport for consume_data"));
  }

  std::shared_ptr<engine::DataChannel> channel;
  {
    auto& reserved = data_.reserved_recv_channels;
    if (auto it = reserved.find(params.stream_id); it != reserved.end()) {
      channel = std::move(it->second);
      // Removes the emptied entry, so a later consume of the same stream id does not find a
      // reservation that is already used up.
      reserved.erase(it);
    }
  }
  if (channel) {
    TLOG_DEBUG(kRoomClientServicesTarget, "[datachannel] adopting reserved stream id={}",
               params.stream_id);
  } else {
    // Only this branch applies the announced label, ordering and retransmit limit; an adopted
    // channel keeps the settings it was created with. A missing label becomes an empty one.
    auto created = co_await transport->create_data_channel(
        data.label.value_or(""), params.stream_id, params.ordered, params.max_retransmits);
    if (!created) {
      TLOG_ERROR(kRoomClientServicesTarget,
                 "[datachannel] ERROR id={}: create_negotiated_data_channel failed: {}", data.id,
                 created.error().message());
      co_return err(std::move(created).error());
    }
    channel = std::move(created).value();
  }

  // Derived from the label alone; ordered and max_retransmits have no influence on the word that
  // the logs, sink and events carry.
  const auto word = reliability_word(data.label);
  TLOG_DEBUG(kRoomClientServicesTarget,
             "[datachannel] channel created id={} streamId={} initialState={} reliability={}",
             data.id, params.stream_id, engine::debug_name(channel->ready_state()), word);
  install_consumer_handlers(channel, data, word, events_, data_.received_data,
                            data_.data_message_sink);

  auto consumer = std::make_shared<DataConsumer>(
      DataConsumer{data.id, data.data_producer_id, data.peer_id, data.label, channel});
  std::size_t total = 0;
  // A repeated id replaces the earlier record, and the registry lets go of its reference to the
  // old consumer.
  data_.data_consumers[data.id] = consumer;
  total = data_.data_consumers.size();
  TLOG_DEBUG(kRoomClientServicesTarget,
             "[datachannel] consume_data DONE: id={} peer={} streamId={} ordered={} "
             "reliability={} totalConsumers={}",
             data.id, data.peer_id, params.stream_id, params.ordered, word, total);
  co_return consumer;
}

}  // namespace teleop::room

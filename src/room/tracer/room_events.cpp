/*
 * Creates the broadcast channel for room events, charges each event its size as it is sent, and
 * gives events their names. emit_room_event measures an event with room_event_bytes and hands the
 * event and its size to the channel together, so that the channel can bound bytes as well as
 * events. Size and name both follow from the alternative the variant holds: the size is chosen by
 * type, the name by index into a table that must keep the variant's order.
 */
#include "room/tracer/room_events.hpp"

#include <array>
#include <type_traits>

#include "core/json_footprint.hpp"

namespace teleop::room {

std::shared_ptr<RoomEvents> make_room_events() {
  return std::make_shared<RoomEvents>(kRoomEventCapacity, kRoomEventBytes);
}

void emit_room_event(RoomEvents& events, RoomEvent event) {
  // Measured in its own statement: C++ leaves the order of argument evaluation open, so inside the
  // publish call the event could be moved from before it is counted.
  const std::size_t bytes = room_event_bytes(event);
  (void)events.publish(std::move(event), bytes);
}

namespace {

// An absent optional counts 0, the same as an empty text.
std::size_t text_bytes(const std::optional<std::string>& text) { return text ? text->size() : 0; }
std::size_t json_bytes(const std::optional<Json>& value) {
  return value ? json_footprint(*value) : 0;
}

// Each index makes a distinct type, so these traits recognise the whole family. A new alias of
// JsonData or Status is then sized without another branch below.
template <class>
inline constexpr bool kIsJsonData = false;
template <std::size_t I>
inline constexpr bool kIsJsonData<room_event::JsonData<I>> = true;
template <class>
inline constexpr bool kIsStatus = false;
template <std::size_t I>
inline constexpr bool kIsStatus<room_event::Status<I>> = true;

}  // namespace

// A valueless event makes std::visit throw std::bad_variant_access, whereas room_event_name
// answers it with an empty view.
std::size_t room_event_bytes(const RoomEvent& event) {
  return std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (kIsJsonData<E>) {
          return json_footprint(e.data);
        } else if constexpr (kIsStatus<E>) {
          return e.status.size();
        } else if constexpr (std::is_same_v<E, room_event::NewPeer>) {
          const PeerData& p = e.peer;
          return p.id.size() + text_bytes(p.display_name) + json_bytes(p.device) +
                 text_bytes(p.mode) + json_bytes(p.meta_data) + text_bytes(p.peer_type);
        } else if constexpr (std::is_same_v<E, room_event::NewConsumer>) {
          // Only the consumer's record is counted; the shared track is left out.
          const ConsumerData& c = e.consumer;
          return c.id.size() + c.producer_id.size() + c.kind.size() +
                 json_footprint(c.rtp_parameters) + c.peer_id.size() + json_bytes(c.app_data);
        } else if constexpr (std::is_same_v<E, room_event::PubsubMessage>) {
          const PubSubMessage& m = e.message;
          return m.topic.size() + m.message.size() + text_bytes(m.sender_id) +
                 text_bytes(m.sender_name) + text_bytes(m.timestamp) + json_bytes(m.payload);
        } else if constexpr (std::is_same_v<E, room_event::TranscriptionText>) {
          return e.text.text.size() + text_bytes(e.text.peer_id) +
                 text_bytes(e.text.participant_name);
        } else if constexpr (std::is_same_v<E, room_event::Reserved40>) {
          return e.text.size() + text_bytes(e.extra);
        } else if constexpr (std::is_same_v<E, room_event::DataChannelMessage>) {
          // 1000 bytes from "p1" on "RELIABLE" count 1000 + 2 + 8 = 1010.
          return e.data.size() + e.from.size() + e.channel.size();
        } else {
          // Ids and short names only.
          return 128;
        }
      },
      event);
}

std::string_view room_event_name(const RoomEvent& event) noexcept {
  // Indexed by the variant's index, so entry 42 has to be DataChannelMessage. A missing string
  // would still compile: the later names would shift and the last entry would be empty.
  static constexpr std::array<std::string_view, 54> kNames = {
      "NewPeer",
      "PeerClosed",
      "NewConsumer",
      "ConsumerClosed",
      "NewProducer",
      "ProducerClosed",
      "RoomJoined",
      "RoomLeft",
      "MeetingStateChanged",
      "ActiveSpeaker",
      "ParticipantMediaStateChanged",
      "ConsumerLayersChanged",
      "RecordingStateChanged",
      "RecordingStarted",
      "RecordingStopped",
      "LivestreamStateChanged",
      "LivestreamStarted",
      "LivestreamStopped",
      "HlsStateChanged",
      "HlsStarted",
      "HlsStopped",
      "HlsPlayableStateChanged",
      "WhiteboardStarted",
      "WhiteboardStopped",
      "TranscriptionStateChanged",
      "TranscriptionText",
      "ChatMessage",
      "PubsubMessage",
      "TopicMessages",
      "RealtimeStoreValueChanged",
      "PinStateChanged",
      "MediaRelayRequestReceived",
      "MediaRelayRequestResponse",
      "MediaRelayStarted",
      "MediaRelayStopped",
      "MediaRelayError",
      "MicRequested",
      "WebcamRequested",
      "EntryRequested",
      "EntryResponded",
      "Reserved40",
      "DataMessage",
      "DataChannelMessage",
      "ConsumerPaused",
      "ConsumerResumed",
      "SwitchRoom",
      "AgentStateChanged",
      "AgentTranscript",
      "AgentMetrics",
      "AddCharacter",
      "RemoveCharacter",
      "CharacterMessage",
      "CharacterStateChanged",
      "TransportBitrate",
  };
  // A valueless variant has the index variant_npos, which would read far outside the table.
  return event.valueless_by_exception() ? std::string_view() : kNames[event.index()];
}

}  // namespace teleop::room

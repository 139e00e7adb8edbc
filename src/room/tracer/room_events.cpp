#include "room/tracer/room_events.hpp"

#include <array>

namespace teleop::room {

std::shared_ptr<RoomEvents> make_room_events() {
  return std::make_shared<RoomEvents>(kRoomEventCapacity);
}

void emit_room_event(RoomEvents& events, RoomEvent event) {
  (void)events.publish(std::move(event));
}

std::string_view room_event_name(const RoomEvent& event) noexcept {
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
  return event.valueless_by_exception() ? std::string_view() : kNames[event.index()];
}

}  // namespace teleop::room

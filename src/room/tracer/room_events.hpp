// Room events: everything the meeting learns about the room travels as one RoomEvent over
// one broadcast channel per room client. The meeting visits each event with one handler
// per alternative, so a kind added here needs its handler there before anything builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "room/records/capabilities.hpp"
#include "room/records/enums.hpp"
#include "room/records/payloads.hpp"
#include "room/runtime/broadcast.hpp"

namespace teleop::engine {
class RemoteTrack;  // a received media track of the WebRTC engine
}

namespace teleop::room {

namespace room_event {

// A notification's data, copied unchanged. The index keeps the variants apart.
template <std::size_t Index>
struct JsonData {
  Json data;
};
// A state text.
template <std::size_t Index>
struct Status {
  std::string status;
};
// A record with no payload.
template <std::size_t Index>
struct Empty {};

struct NewPeer {
  PeerData peer;
};
struct PeerClosed {
  std::string peer_id;
  LeaveReason reason = LeaveReason::Unknown;
};
struct NewConsumer {
  ConsumerData consumer;
  std::shared_ptr<engine::RemoteTrack> track;
};
struct ConsumerClosed {
  std::string consumer_id;
  std::string peer_id;
};
template <std::size_t Index>
struct ProducerEvent {
  std::string producer_id;
  std::string kind;
};
struct MeetingStateChanged {
  std::string state;
};
struct ActiveSpeaker {
  ActiveSpeakerData speaker;
};
struct ParticipantMediaStateChanged {
  MediaStateData state;
};
struct ConsumerLayersChanged {
  std::string peer_id;
  std::string quality_label_1 = "HIGH";
  std::string quality_label_2 = "HIGH";
  std::optional<std::uint8_t> spatial_layer;
  std::optional<std::uint8_t> temporal_layer;
};
struct TranscriptionText {
  TranscriptionTextData text;
};
struct PubsubMessage {
  PubSubMessage message;
};
struct EntryResponded {
  std::optional<std::string> session_id;
  std::optional<std::string> switching_room_id;
  std::optional<std::string> peer_id;
  std::optional<std::string> decision;
  bool allowed = true;
};
struct Reserved40 {
  std::string text;
  std::optional<std::string> extra;
};
struct DataChannelMessage {
  std::vector<std::uint8_t> data;
  std::string from;
  std::string channel;  // "RELIABLE" or "UNRELIABLE"
  std::uint64_t received_at_ms = 0;
  bool is_binary = true;
};
template <std::size_t Index>
struct ConsumerStateEvent {
  std::string consumer_id;
  std::string peer_id;
  std::string kind;  // the consumer's own kind, "audio" or "video"
};
struct TransportBitrate {
  std::optional<std::uint32_t> round_trip_ms;
  std::uint64_t audio_bytes_sent = 0;
  std::uint64_t audio_bytes_received = 0;
  std::uint64_t video_bytes_sent = 0;
  std::uint64_t video_bytes_received = 0;
  std::uint64_t video_packets_lost = 0;
  std::uint32_t send_kbps = 0;
  std::uint32_t receive_kbps = 0;
  float video_fraction_lost = 0;
  std::optional<std::uint32_t> send_estimate_kbps;  // the send transport's bandwidth estimate
};

using NewProducer = ProducerEvent<4>;
using ProducerClosed = ProducerEvent<5>;
using RoomJoined = Empty<6>;
using RoomLeft = Empty<7>;
using RecordingStateChanged = Status<12>;
using RecordingStarted = JsonData<13>;
using RecordingStopped = JsonData<14>;
using LivestreamStateChanged = Status<15>;
using LivestreamStarted = JsonData<16>;
using LivestreamStopped = JsonData<17>;
using HlsStateChanged = Status<18>;
using HlsStarted = JsonData<19>;
using HlsStopped = JsonData<20>;
using HlsPlayableStateChanged = JsonData<21>;
using WhiteboardStarted = JsonData<22>;
using WhiteboardStopped = JsonData<23>;
using TranscriptionStateChanged = Status<24>;
using ChatMessage = JsonData<26>;
using TopicMessages = JsonData<28>;  // {"topic", "messages"}
using RealtimeStoreValueChanged = JsonData<29>;
using PinStateChanged = JsonData<30>;
using MediaRelayRequestReceived = JsonData<31>;
using MediaRelayRequestResponse = JsonData<32>;
using MediaRelayStarted = JsonData<33>;
using MediaRelayStopped = JsonData<34>;
using MediaRelayError = JsonData<35>;
using MicRequested = JsonData<36>;
using WebcamRequested = JsonData<37>;
using EntryRequested = JsonData<38>;
using DataMessage = JsonData<41>;
using ConsumerPaused = ConsumerStateEvent<43>;
using ConsumerResumed = ConsumerStateEvent<44>;
using SwitchRoom = JsonData<45>;
using AgentStateChanged = JsonData<46>;
using AgentTranscript = JsonData<47>;
using AgentMetrics = JsonData<48>;
using AddCharacter = JsonData<49>;
using RemoveCharacter = JsonData<50>;
using CharacterMessage = JsonData<51>;
using CharacterStateChanged = JsonData<52>;

}  // namespace room_event

using RoomEvent = std::variant<
    room_event::NewPeer, room_event::PeerClosed, room_event::NewConsumer,
    room_event::ConsumerClosed, room_event::NewProducer, room_event::ProducerClosed,
    room_event::RoomJoined, room_event::RoomLeft, room_event::MeetingStateChanged,
    room_event::ActiveSpeaker, room_event::ParticipantMediaStateChanged,
    room_event::ConsumerLayersChanged, room_event::RecordingStateChanged,
    room_event::RecordingStarted, room_event::RecordingStopped, room_event::LivestreamStateChanged,
    room_event::LivestreamStarted, room_event::LivestreamStopped, room_event::HlsStateChanged,
    room_event::HlsStarted, room_event::HlsStopped, room_event::HlsPlayableStateChanged,
    room_event::WhiteboardStarted, room_event::WhiteboardStopped,
    room_event::TranscriptionStateChanged, room_event::TranscriptionText, room_event::ChatMessage,
    room_event::PubsubMessage, room_event::TopicMessages, room_event::RealtimeStoreValueChanged,
    room_event::PinStateChanged, room_event::MediaRelayRequestReceived,
    room_event::MediaRelayRequestResponse, room_event::MediaRelayStarted,
    room_event::MediaRelayStopped, room_event::MediaRelayError, room_event::MicRequested,
    room_event::WebcamRequested, room_event::EntryRequested, room_event::EntryResponded,
    room_event::Reserved40, room_event::DataMessage, room_event::DataChannelMessage,
    room_event::ConsumerPaused, room_event::ConsumerResumed, room_event::SwitchRoom,
    room_event::AgentStateChanged, room_event::AgentTranscript, room_event::AgentMetrics,
    room_event::AddCharacter, room_event::RemoveCharacter, room_event::CharacterMessage,
    room_event::CharacterStateChanged, room_event::TransportBitrate>;

static_assert(std::variant_size_v<RoomEvent> == 54);
static_assert(
    std::is_same_v<std::variant_alternative_t<42, RoomEvent>, room_event::DataChannelMessage>);
static_assert(
    std::is_same_v<std::variant_alternative_t<53, RoomEvent>, room_event::TransportBitrate>);

// Data-channel frames and pub-sub messages of the teleop layer travel as room events; a
// meeting whose listeners stall briefly must not lose them, so the channel holds more
// than a few seconds of lane traffic.
inline constexpr std::size_t kRoomEventCapacity = 1024;
// And bytes held in all (as room_event_bytes counts them): a room peer picks the size of
// what it sends, so the count alone bounds nothing. The oldest unread events go first.
inline constexpr std::size_t kRoomEventBytes = std::size_t{16} << 20;  // 16 MiB

// The channel: the room client holds the sending side, the meeting one receiver.
using RoomEvents = Broadcast<RoomEvent>;
std::shared_ptr<RoomEvents> make_room_events();

// Sends `event`; never waits or fails. Without a receiver the event is dropped; a receiver
// more than kRoomEventCapacity events or kRoomEventBytes behind loses the oldest and learns
// how many on its next receive.
void emit_room_event(RoomEvents& events, RoomEvent event);

// What an event holds beyond its own object: its texts, buffers and documents.
std::size_t room_event_bytes(const RoomEvent& event);

// The variant's name ("NewPeer" ... "TransportBitrate").
std::string_view room_event_name(const RoomEvent& event) noexcept;

}  // namespace teleop::room

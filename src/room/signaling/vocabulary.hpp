// The words of the signalling channel: request methods we send, the server-originated
// message kinds we know, and the room SDK's one error type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace teleop::room {

// Protoo request methods, in their fixed order (0 to 58).
enum class RequestMethod : std::uint8_t {
  GetRouterRtpCapabilities,
  CreateWebRtcTransport,
  ConnectWebRtcTransport,
  Join,
  CloseRoom,
  Produce,
  ProduceData,
  CloseProducer,
  StartRecording,
  StopRecording,
  StartLivestream,
  StopLivestream,
  EnablePeerMic,
  DisablePeerMic,
  EnablePeerWebcam,
  DisablePeerWebcam,
  RemovePeer,
  PauseConsumer,
  ResumeConsumer,
  SetConsumerPreferredLayers,
  RequestConsumerKeyFrame,
  StartHls,
  StopHls,
  PubsubPublish,
  PubsubSubscribe,
  PubsubUnsubscribe,
  ChangeMode,
  ParticipantModeChanged,  // sent as "participant-mode-changed"
  PinStateChanged,
  IceRestarted,
  StartTranscription,
  StopTranscription,
  StartWhiteboard,
  StopWhiteboard,
  PauseAllConsumers,
  ResumeAllConsumers,
  SwitchToMeeting,
  RequestEntry,
  RespondEntry,
  MediaRelayRequestSent,
  RespondToMediaRelayRequest,
  MediaRelayRequestStop,
  EnableRelayMedia,
  DisableRelayMedia,
  EnableAdaptiveSubscription,
  DisableAdaptiveSubscription,
  RealtimeStoreSet,
  RealtimeStoreGet,
  RealtimeStoreObserve,
  RealtimeStoreStopObserve,
  JoinCharacter,
  LeaveCharacter,
  SendCharacterMessage,
  InterruptCharacter,
  RestartIce,
  Close,
  AgentStateChanged,
  AgentTranscript,
  AgentMetrics,
};
inline constexpr std::size_t kRequestMethodCount = 59;

// The method text sent on the wire (a constant; nothing is allocated).
std::string_view as_str(RequestMethod method) noexcept;

// Notifications and server requests the server may send, in their fixed order.
enum class RemoteEvent : std::uint8_t {
  NewPeer,
  PeerClosed,
  NewConsumer,
  NewDataConsumer,
  ConsumerClosed,
  ConsumerPaused,
  ConsumerResumed,
  ConsumerPausedSubManager,
  ConsumerResumedSubManager,
  ConsumerLayersChanged,
  ProducerScore,
  ActiveSpeaker,
  ParticipantMediaStateChanged,
  RecordingStarted,
  RecordingStopped,
  RecordingStateChanged,
  LivestreamStarted,
  LivestreamStopped,
  LivestreamStateChanged,
  HlsStarted,
  HlsStopped,
  HlsStateChanged,
  HlsPlayableStateChanged,
  TranscriptionStateChanged,
  TranscriptionText,
  WhiteboardStarted,
  WhiteboardStopped,
  MeetingStateChanged,
  SwitchRoom,
  PinStateChanged,
  PeerModeChanged,
  ChatMessage,
  DataMessage,
  PubsubMessage,
  RealtimeStoreValueChanged,
  EntryRequested,
  EntryResponded,
  EnableMic,
  EnabledMic,
  DisableMic,
  EnableWebcam,
  DisableWebcam,
  Close,
  RestartIce,
  IceRestarted,
  StatsData,
  Error,
  AgentStateChanged,
  AgentTranscript,
  AgentMetrics,
  AddCharacter,
  RemoveCharacter,
  CharacterMessage,
  CharacterStateChanged,
  MediaRelayStarted,
  MediaRelayStopped,
  MediaRelayError,
  MediaRelayRequestResponse,
  MediaRelayRequestReceived,
};
inline constexpr std::size_t kRemoteEventCount = 59;

// The kind whose method text is exactly `method` (byte for byte), or none.
std::optional<RemoteEvent> remote_event_from_method(std::string_view method) noexcept;
// The kind's name as written above ("NewPeer"); its method text has a lower-case first
// letter ("newPeer").
std::string_view remote_event_name(RemoteEvent event) noexcept;
std::string remote_event_method(RemoteEvent event);

// The room SDK's error. Every kind but ChannelClosed carries a detail text.
struct SdkError {
  enum class Kind : std::uint8_t {
    InternalServerError,
    MeetingInitializationError,
    InvalidMeetingConfigError,
    ValidationError,
    RtcError,
    WebSocketError,
    HttpError,
    DecryptionError,
    SerializationError,
    Timeout,
    ChannelClosed,
    Other,
  };
  Kind kind = Kind::Other;
  std::string detail;

  static SdkError make(Kind kind, std::string detail) { return {kind, std::move(detail)}; }
  static SdkError channel_closed() { return {Kind::ChannelClosed, {}}; }
  static SdkError websocket(std::string detail) {
    return {Kind::WebSocketError, std::move(detail)};
  }
  static SdkError rtc(std::string detail) { return {Kind::RtcError, std::move(detail)}; }
  static SdkError serialization(std::string detail) {
    return {Kind::SerializationError, std::move(detail)};
  }
  static SdkError timeout(std::string detail) { return {Kind::Timeout, std::move(detail)}; }

  // Plain text form: "WebSocket error: Not connected", "Channel closed", the detail
  // alone for Other.
  std::string message() const;
  // Debugging form: WebSocketError("Not connected"), ChannelClosed.
  std::string debug_text() const;

  friend bool operator==(const SdkError&, const SdkError&) = default;
};

std::string_view sdk_error_kind_name(SdkError::Kind kind) noexcept;

}  // namespace teleop::room

/*
 * Translates between the signalling enums and their texts, and puts an SdkError into words. Two
 * constant tables hold the texts and an enum value's number is its index, so as_str and
 * remote_event_name are plain lookups, while remote_event_from_method searches the table and casts
 * the index back. Remote events are stored by name; the method text differs in the case of the
 * first letter, which method_matches and remote_event_method both account for.
 */
#include "room/signaling/vocabulary.hpp"

#include <array>

#include "core/utf8.hpp"

namespace teleop::room {
namespace {

// Entry i is the text of the enumerator with value i, so a new method goes at the same position
// here and in RequestMethod, and kRequestMethodCount grows with it. Too many entries fail to
// compile, but too few leave empty texts at the end, and swapped entries would silently send the
// wrong method.
constexpr std::array<std::string_view, kRequestMethodCount> kMethodTexts = {
    "getRouterRtpCapabilities",
    "createWebRtcTransport",
    "connectWebRtcTransport",
    "join",
    "closeRoom",
    "produce",
    "produceData",
    "closeProducer",
    "startRecording",
    "stopRecording",
    "startLivestream",
    "stopLivestream",
    "enablePeerMic",
    "disablePeerMic",
    "enablePeerWebcam",
    "disablePeerWebcam",
    "removePeer",
    "pauseConsumer",
    "resumeConsumer",
    "setConsumerPreferredLayers",
    "requestConsumerKeyFrame",
    "startHls",
    "stopHls",
    "pubsubPublish",
    "pubsubSubscribe",
    "pubsubUnsubscribe",
    "changeMode",
    "participant-mode-changed",
    "pinStateChanged",
    "iceRestarted",
    "startTranscription",
    "stopTranscription",
    "startWhiteboard",
    "stopWhiteboard",
    "pauseAllConsumers",
    "resumeAllConsumers",
    "switchToMeeting",
    "requestEntry",
    "respondEntry",
    "mediaRelayRequestSent",
    "respondToMediaRelayRequest",
    "mediaRelayRequestStop",
    "enableRelayMedia",
    "disableRelayMedia",
    "enableAdaptiveSubscription",
    "disableAdaptiveSubscription",
    "realtimeStoreSet",
    "realtimeStoreGet",
    "realtimeStoreObserve",
    "realtimeStoreStopObserve",
    "joinCharacter",
    "leaveCharacter",
    "sendCharacterMessage",
    "interruptCharacter",
    "restartIce",
    "close",
    "agentStateChanged",
    "agentTranscript",
    "agentMetrics",
};

// The index rule works in both directions here: a misplaced entry would also turn an incoming
// method into the wrong event.
constexpr std::array<std::string_view, kRemoteEventCount> kEventNames = {
    "NewPeer",
    "PeerClosed",
    "NewConsumer",
    "NewDataConsumer",
    "ConsumerClosed",
    "ConsumerPaused",
    "ConsumerResumed",
    "ConsumerPausedSubManager",
    "ConsumerResumedSubManager",
    "ConsumerLayersChanged",
    "ProducerScore",
    "ActiveSpeaker",
    "ParticipantMediaStateChanged",
    "RecordingStarted",
    "RecordingStopped",
    "RecordingStateChanged",
    "LivestreamStarted",
    "LivestreamStopped",
    "LivestreamStateChanged",
    "HlsStarted",
    "HlsStopped",
    "HlsStateChanged",
    "HlsPlayableStateChanged",
    "TranscriptionStateChanged",
    "TranscriptionText",
    "WhiteboardStarted",
    "WhiteboardStopped",
    "MeetingStateChanged",
    "SwitchRoom",
    "PinStateChanged",
    "PeerModeChanged",
    "ChatMessage",
    "DataMessage",
    "PubsubMessage",
    "RealtimeStoreValueChanged",
    "EntryRequested",
    "EntryResponded",
    "EnableMic",
    "EnabledMic",
    "DisableMic",
    "EnableWebcam",
    "DisableWebcam",
    "Close",
    "RestartIce",
    "IceRestarted",
    "StatsData",
    "Error",
    "AgentStateChanged",
    "AgentTranscript",
    "AgentMetrics",
    "AddCharacter",
    "RemoveCharacter",
    "CharacterMessage",
    "CharacterStateChanged",
    "MediaRelayStarted",
    "MediaRelayStopped",
    "MediaRelayError",
    "MediaRelayRequestResponse",
    "MediaRelayRequestReceived",
};

// "X" followed by the rest of the name equals the method text with its first letter
// lower-cased; names are ASCII.
bool method_matches(std::string_view method, std::string_view name) {
  // With equal sizes, a non-empty method means a non-empty name, so both [0] reads below are in
  // range.
  if (method.size() != name.size() || method.empty()) return false;
  const char first = name[0];
  const char lowered =
      (first >= 'A' && first <= 'Z') ? static_cast<char>(first - 'A' + 'a') : first;
  // "newPeer" matches "NewPeer": 'N' becomes 'n' and the tails "ewPeer" are equal. The method
  // "NewPeer" does not match, since its 'N' is compared with 'n'.
  return method[0] == lowered && method.substr(1) == name.substr(1);
}

}  // namespace

// The index is not checked: a number of 59 or more cast to the enum would read past the table.
std::string_view as_str(RequestMethod method) noexcept {
  return kMethodTexts[static_cast<std::size_t>(method)];
}

std::optional<RemoteEvent> remote_event_from_method(std::string_view method) noexcept {
  // The bounds are the lengths of the shortest names ("Close" and "Error", 5) and of the longest
  // ("ParticipantMediaStateChanged", 28), so other lengths skip the scan. A new name outside them
  // is not found until they are widened.
  if (method.size() < 5 || method.size() > 28) return std::nullopt;
  for (std::size_t i = 0; i < kEventNames.size(); ++i) {
    if (method_matches(method, kEventNames[i])) return static_cast<RemoteEvent>(i);
  }
  return std::nullopt;
}

std::string_view remote_event_name(RemoteEvent event) noexcept {
  return kEventNames[static_cast<std::size_t>(event)];
}

std::string remote_event_method(RemoteEvent event) {
  std::string text(remote_event_name(event));
  // 'N' - 'A' + 'a' is 'n'. Unlike method_matches, this does not test for a capital, so table
  // names must begin with A to Z.
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string_view sdk_error_kind_name(SdkError::Kind kind) noexcept {
  // Without a default label the compiler can warn about a kind that has no case; the return after
  // the switch covers values outside the enum.
  switch (kind) {
    case SdkError::Kind::InternalServerError:
      return "InternalServerError";
    case SdkError::Kind::MeetingInitializationError:
      return "MeetingInitializationError";
    case SdkError::Kind::InvalidMeetingConfigError:
      return "InvalidMeetingConfigError";
    case SdkError::Kind::ValidationError:
      return "ValidationError";
    case SdkError::Kind::RtcError:
      return "RtcError";
    case SdkError::Kind::WebSocketError:
      return "WebSocketError";
    case SdkError::Kind::HttpError:
      return "HttpError";
    case SdkError::Kind::DecryptionError:
      return "DecryptionError";
    case SdkError::Kind::SerializationError:
      return "SerializationError";
    case SdkError::Kind::Timeout:
      return "Timeout";
    case SdkError::Kind::ChannelClosed:
      return "ChannelClosed";
    case SdkError::Kind::Other:
      return "Other";
  }
  return "Other";
}

std::string SdkError::message() const {
  switch (kind) {
    case Kind::InternalServerError:
      return "Internal server error: " + detail;
    case Kind::MeetingInitializationError:
      return "Meeting initialization error: " + detail;
    case Kind::InvalidMeetingConfigError:
      return "Invalid meeting configuration: " + detail;
    case Kind::ValidationError:
      return "Validation error: " + detail;
    case Kind::RtcError:
      return "RTC error: " + detail;
    case Kind::WebSocketError:
      return "WebSocket error: " + detail;
    case Kind::HttpError:
      return "HTTP error: " + detail;
    case Kind::DecryptionError:
      return "Decryption error: " + detail;
    case Kind::SerializationError:
      return "Serialization error: " + detail;
    case Kind::Timeout:
      return "Timeout: " + detail;
    case Kind::ChannelClosed:
      // A detail set on this kind is not shown, here or in debug_text.
      return "Channel closed";
    case Kind::Other:
      return detail;
  }
  return detail;
}

std::string SdkError::debug_text() const {
  // Handled first because this kind is written without parentheses.
  if (kind == Kind::ChannelClosed) return "ChannelClosed";
  std::string out(sdk_error_kind_name(kind));
  out += '(';
  out += debug_quoted(detail);
  out += ')';
  return out;
}

}  // namespace teleop::room

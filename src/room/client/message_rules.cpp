// The routing tables of notifications and server requests and the readers of their
// data: everything of the message loops that needs no room client.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "room/client/message_loop.hpp"

namespace teleop::room {

// Picks the handler that handle_notification runs for a kind. The cases are spelled out with no
// default, so a compiler that warns about unhandled enumerators points here when a kind is added.
NotificationRoute notification_route(RemoteEvent kind) noexcept {
  using E = RemoteEvent;
  using R = NotificationRoute;
  switch (kind) {
    case E::NewPeer:
      return R::NewPeer;
    case E::PeerClosed:
      return R::PeerClosed;
    case E::ConsumerClosed:
      return R::ConsumerClosed;
    case E::ConsumerPaused:
      return R::ConsumerPaused;
    case E::ConsumerResumed:
      return R::ConsumerResumed;
    case E::ConsumerLayersChanged:
      return R::ConsumerLayersChanged;
    case E::ProducerScore:
      return R::ProducerScore;
    case E::ActiveSpeaker:
      return R::ActiveSpeaker;
    case E::ParticipantMediaStateChanged:
      return R::ParticipantMediaStateChanged;
    // These kinds share a route because they differ only in wording and event type. The kind
    // travels on to status_event and status_trace_message, which tell them apart, so a kind added
    // here needs a case in both.
    case E::MeetingStateChanged:
    case E::RecordingStateChanged:
    case E::LivestreamStateChanged:
    case E::HlsStateChanged:
    case E::TranscriptionStateChanged:
      return R::StatusText;
    case E::HlsPlayableStateChanged:
      return R::HlsPlayableStateChanged;
    case E::TranscriptionText:
      return R::TranscriptionText;
    case E::WhiteboardStarted:
      return R::WhiteboardStarted;
    case E::WhiteboardStopped:
      return R::WhiteboardStopped;
    case E::PinStateChanged:
      return R::PinStateChanged;
    case E::PubsubMessage:
      return R::PubsubMessage;
    case E::EntryResponded:
      return R::EntryResponded;
    // This group must match the cases of forwarded_event. A kind listed here but not there gets no
    // room event, and on_read_only drops it without a log line.
    case E::RecordingStarted:
    case E::RecordingStopped:
    case E::LivestreamStarted:
    case E::LivestreamStopped:
    case E::HlsStarted:
    case E::HlsStopped:
    case E::SwitchRoom:
    case E::ChatMessage:
    case E::DataMessage:
    case E::RealtimeStoreValueChanged:
    case E::EntryRequested:
    case E::AgentStateChanged:
    case E::AgentTranscript:
    case E::AgentMetrics:
    case E::AddCharacter:
    case E::RemoveCharacter:
    case E::CharacterMessage:
    case E::CharacterStateChanged:
    case E::MediaRelayStarted:
    case E::MediaRelayStopped:
    case E::MediaRelayError:
    case E::MediaRelayRequestResponse:
    case E::MediaRelayRequestReceived:
      return R::Forward;
    // handle_notification logs these at debug level and drops them. Some, such as NewConsumer and
    // StatsData, have a route of their own in server_request_route when they come as requests.
    case E::NewConsumer:
    case E::NewDataConsumer:
    case E::ConsumerPausedSubManager:
    case E::ConsumerResumedSubManager:
    case E::PeerModeChanged:
    case E::EnableMic:
    case E::EnabledMic:
    case E::DisableMic:
    case E::EnableWebcam:
    case E::DisableWebcam:
    case E::Close:
    case E::RestartIce:
    case E::IceRestarted:
    case E::StatsData:
    case E::Error:
      return R::NotOnThisPath;
  }
  return R::NotOnThisPath;
}

// The payload is moved in as it came, with no member read or checked, so a receiver of the event
// must cope with missing members. For a kind without a case the data is destroyed with the
// parameter.
std::optional<RoomEvent> forwarded_event(RemoteEvent kind, Json data) {
  namespace ev = room_event;
  using E = RemoteEvent;
  switch (kind) {
    case E::RecordingStarted:
      return RoomEvent(ev::RecordingStarted{std::move(data)});
    case E::RecordingStopped:
      return RoomEvent(ev::RecordingStopped{std::move(data)});
    case E::LivestreamStarted:
      return RoomEvent(ev::LivestreamStarted{std::move(data)});
    case E::LivestreamStopped:
      return RoomEvent(ev::LivestreamStopped{std::move(data)});
    case E::HlsStarted:
      return RoomEvent(ev::HlsStarted{std::move(data)});
    case E::HlsStopped:
      return RoomEvent(ev::HlsStopped{std::move(data)});
    case E::SwitchRoom:
      return RoomEvent(ev::SwitchRoom{std::move(data)});
    case E::ChatMessage:
      return RoomEvent(ev::ChatMessage{std::move(data)});
    case E::DataMessage:
      return RoomEvent(ev::DataMessage{std::move(data)});
    case E::RealtimeStoreValueChanged:
      return RoomEvent(ev::RealtimeStoreValueChanged{std::move(data)});
    case E::EntryRequested:
      return RoomEvent(ev::EntryRequested{std::move(data)});
    case E::AgentStateChanged:
      return RoomEvent(ev::AgentStateChanged{std::move(data)});
    case E::AgentTranscript:
      return RoomEvent(ev::AgentTranscript{std::move(data)});
    case E::AgentMetrics:
      return RoomEvent(ev::AgentMetrics{std::move(data)});
    case E::AddCharacter:
      return RoomEvent(ev::AddCharacter{std::move(data)});
    case E::RemoveCharacter:
      return RoomEvent(ev::RemoveCharacter{std::move(data)});
    case E::CharacterMessage:
      return RoomEvent(ev::CharacterMessage{std::move(data)});
    case E::CharacterStateChanged:
      return RoomEvent(ev::CharacterStateChanged{std::move(data)});
    case E::MediaRelayStarted:
      return RoomEvent(ev::MediaRelayStarted{std::move(data)});
    case E::MediaRelayStopped:
      return RoomEvent(ev::MediaRelayStopped{std::move(data)});
    case E::MediaRelayError:
      return RoomEvent(ev::MediaRelayError{std::move(data)});
    case E::MediaRelayRequestResponse:
      return RoomEvent(ev::MediaRelayRequestResponse{std::move(data)});
    case E::MediaRelayRequestReceived:
      return RoomEvent(ev::MediaRelayRequestReceived{std::move(data)});
    default:
      return std::nullopt;
  }
}

// Takes the text by value and moves it into the event, so a caller that also traces the status has
// to do that first, as on_read_only does.
std::optional<RoomEvent> status_event(RemoteEvent kind, std::string status) {
  namespace ev = room_event;
  using E = RemoteEvent;
  switch (kind) {
    case E::MeetingStateChanged:
      return RoomEvent(ev::MeetingStateChanged{std::move(status)});
    case E::RecordingStateChanged:
      return RoomEvent(ev::RecordingStateChanged{std::move(status)});
    case E::LivestreamStateChanged:
      return RoomEvent(ev::LivestreamStateChanged{std::move(status)});
    case E::HlsStateChanged:
      return RoomEvent(ev::HlsStateChanged{std::move(status)});
    case E::TranscriptionStateChanged:
      return RoomEvent(ev::TranscriptionStateChanged{std::move(status)});
    default:
      return std::nullopt;
  }
}

// An empty status leaves the bare label: RecordingStateChanged with "" gives "Recording State: ".
// A kind without a label returns the status unchanged.
std::string status_trace_message(RemoteEvent kind, std::string_view status) {
  using E = RemoteEvent;
  switch (kind) {
    case E::MeetingStateChanged:
      return fmt::format("Meeting State: {}", status);
    case E::RecordingStateChanged:
      return fmt::format("Recording State: {}", status);
    case E::LivestreamStateChanged:
      return fmt::format("LiveStream State: {}", status);
    case E::HlsStateChanged:
      return fmt::format("HLS State: {}", status);
    case E::TranscriptionStateChanged:
      return fmt::format("Transcription State: {}", status);
    default:
      return std::string(status);
  }
}

// Also true for kinds outside StatusText, which does not matter because on_read_only asks only
// within that route.
bool status_traced_when_empty(RemoteEvent kind) noexcept {
  return kind != RemoteEvent::MeetingStateChanged;
}

// Absent, non-string and empty look the same to the caller. Code that must notice a missing member
// calls json_string itself, as on_consumer_layers does for the consumer id.
std::string text_member(const Json& data, std::string_view key) {
  return json_string(data, key).value_or(std::string());
}

// A missing layer cannot be told from a real layer 0.
std::uint64_t layer_member(const Json& data, std::string_view key) noexcept {
  return json_u64(data, key).value_or(0);
}

EntryResponse read_entry_response(const Json& data) {
  EntryResponse out;
  out.session_id = json_string(data, "sessionId");
  out.switching_room_id = json_string(data, "switchingRoomId");
  out.peer_id = json_string(data, "id");
  // The second key is looked up only when the first gave no string, so "id" wins when both are
  // there.
  if (!out.peer_id) out.peer_id = json_string(data, "peerId");
  out.decision = json_string(data, "decision");
  // With neither "allowed" nor "decision" the answer counts as granted: {} gives allowed true,
  // decision_text "allowed" and granted true. {"allowed": false} gives "denied" and granted false.
  out.allowed = json_bool(data, "allowed").value_or(true);
  // A decision outranks the flag: {"allowed": true, "decision": "denied"} gives the text "denied"
  // and granted false, while allowed stays true.
  out.decision_text = out.decision ? *out.decision : (out.allowed ? "allowed" : "denied");
  constexpr std::string_view kAllowed = "allowed";
  // The four-iterator form also compares lengths, so "ALLOWED" matches but "allow" does not. The
  // cast is needed because std::tolower is undefined for negative char values. Only the left side
  // is lowered, as kAllowed is already lower case.
  out.granted = std::equal(
      out.decision_text.begin(), out.decision_text.end(), kAllowed.begin(), kAllowed.end(),
      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return out;
}

ServerRequestRoute server_request_route(std::optional<RemoteEvent> kind) noexcept {
  using E = RemoteEvent;
  using R = ServerRequestRoute;
  if (!kind) return R::Unknown;
  switch (*kind) {
    case E::NewConsumer:
      return R::NewConsumer;
    case E::NewDataConsumer:
      return R::NewDataConsumer;
    case E::EnableMic:
    case E::EnabledMic:
      return R::EnableMic;
    case E::EnableWebcam:
      return R::EnableWebcam;
    case E::DisableMic:
    case E::DisableWebcam:
      return R::Disable;
    case E::Close:
      return R::Close;
    case E::StatsData:
      return R::StatsData;
    // Kinds that come only as notifications, such as PeerClosed, end here, and so does a kind
    // added later until it gets a case.
    default:
      return R::Unexpected;
  }
}

Json stats_data_answer(std::string_view local_peer_id) {
  Json out = Json::object();
  // The view is copied into an owned string, so the answer does not depend on the caller's buffer.
  out["peerId"] = std::string(local_peer_id);
  out["statsData"] = Json::object();
  return out;
}

}  // namespace teleop::room

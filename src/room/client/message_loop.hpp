// The rules of the room client's message loops that need no room client: how each
// notification and server request is routed, how the members of their data are read,
// and the counters of what the loops missed when they fell behind their channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "room/signaling/vocabulary.hpp"
#include "room/tracer/room_events.hpp"

namespace teleop::room {

// What handle_notification does with one kind of notification.
enum class NotificationRoute : std::uint8_t {
  NewPeer,
  PeerClosed,
  ConsumerClosed,
  ConsumerPaused,
  ConsumerResumed,
  ConsumerLayersChanged,
  ProducerScore,
  ActiveSpeaker,
  ParticipantMediaStateChanged,
  StatusText,  // a state text, traced and sent on (see status_trace_format)
  HlsPlayableStateChanged,
  TranscriptionText,
  WhiteboardStarted,
  WhiteboardStopped,
  PinStateChanged,
  PubsubMessage,
  EntryResponded,
  Forward,        // the data goes out unchanged in the kind's room event
  NotOnThisPath,  // server requests and kinds nobody handles as a notification
};
NotificationRoute notification_route(RemoteEvent kind) noexcept;

// The room event of a Forward kind with `data` as its payload; none for any other kind.
std::optional<RoomEvent> forwarded_event(RemoteEvent kind, Json data);

// The room event of a StatusText kind carrying `status`; none for any other kind.
std::optional<RoomEvent> status_event(RemoteEvent kind, std::string status);
// The tracer message of a StatusText kind ("Meeting State: {}" filled), and whether it is
// written for an empty status (all but the meeting state).
std::string status_trace_message(RemoteEvent kind, std::string_view status);
bool status_traced_when_empty(RemoteEvent kind) noexcept;

// A member read as text: its string, or the empty text for anything else.
std::string text_member(const Json& data, std::string_view key);
// A member read as a layer: a non-negative integer, else 0.
std::uint64_t layer_member(const Json& data, std::string_view key) noexcept;

// The answer to our entry request, as read from an entryResponded notification.
struct EntryResponse {
  std::optional<std::string> session_id;
  std::optional<std::string> switching_room_id;
  std::optional<std::string> peer_id;  // "id", else "peerId"
  std::optional<std::string> decision;
  bool allowed = true;        // "allowed" when it is a boolean
  std::string decision_text;  // the decision, else "allowed" / "denied"
  bool granted = false;       // decision_text is "allowed" in any letter case
};
EntryResponse read_entry_response(const Json& data);

// What handle_server_request does with one request.
enum class ServerRequestRoute : std::uint8_t {
  Unknown,  // no kind of that name: left unanswered
  NewConsumer,
  NewDataConsumer,
  EnableMic,  // enableMic and enabledMic
  EnableWebcam,
  Disable,  // disableMic and disableWebcam: accepted, nothing else
  Close,
  StatsData,
  Unexpected,  // a known kind that is not a server request: rejected
};
ServerRequestRoute server_request_route(std::optional<RemoteEvent> kind) noexcept;

inline constexpr std::int32_t kNotHandledCode = 500;
inline constexpr std::string_view kNotHandledReason = "method not handled as server request";

// The accept data of statsData: {"peerId": peer id, "statsData": {}}.
Json stats_data_answer(std::string_view local_peer_id);

// What the message loops of every room client in this process handled, and what they
// lost by falling behind their channels. The loops never end on a lag: they count it,
// log it at warning level and go on.
struct MessageLoopCounters {
  std::atomic<std::uint64_t> notifications_handled{0};
  std::atomic<std::uint64_t> notifications_missed{0};
  std::atomic<std::uint64_t> server_requests_handled{0};
  std::atomic<std::uint64_t> server_requests_missed{0};
  std::atomic<std::uint64_t> lag_reports{0};
};
MessageLoopCounters& message_loop_counters() noexcept;

}  // namespace teleop::room

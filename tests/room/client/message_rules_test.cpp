/*
 * Checks the plain functions that decide what happens to an incoming room message, calling them
 * directly without a client. A method name is first looked up as a RemoteEvent, the kind gives a
 * route, and helpers then build the forwarded event, the status text or the entry response from
 * the JSON data. Two of the tests also walk the kinds below kRemoteEventCount, so a new kind shows
 * up here even when no case names it. Expected events are given as positions in the event variant,
 * so reordering its alternatives means updating these numbers.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "room/client/message_loop.hpp"

namespace teleop::room::message_rules_test {
namespace {

// Unwraps the result without checking it, so the text must be valid JSON; a bare string or null is
// fine, an object is not required.
Json parse(const std::string& text) { return read_json(text).value(); }

TEST(NotificationRules, ForwardedKindsCarryTheDataUnchangedInTheirOwnEvent) {
  struct Case {
    const char* method;
    std::size_t index;
  };
  const std::vector<Case> cases = {
      {"recordingStarted", 13},
      {"recordingStopped", 14},
      {"livestreamStarted", 16},
      {"livestreamStopped", 17},
      {"hlsStarted", 19},
      {"hlsStopped", 20},
      {"chatMessage", 26},
      {"realtimeStoreValueChanged", 29},
      {"mediaRelayRequestReceived", 31},
      {"mediaRelayRequestResponse", 32},
      {"mediaRelayStarted", 33},
      {"mediaRelayStopped", 34},
      {"mediaRelayError", 35},
      {"entryRequested", 38},
      {"dataMessage", 41},
      {"switchRoom", 45},
      {"agentStateChanged", 46},
      {"agentTranscript", 47},
      {"agentMetrics", 48},
      {"addCharacter", 49},
      {"removeCharacter", 50},
      {"characterMessage", 51},
      {"characterStateChanged", 52},
  };
  // Mixes an integer, a fraction, a string and a null member, because the whole value is compared
  // and a dropped null or converted element would show.
  const Json data = parse(R"({"a":[1,2.5,"x"],"b":null})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto kind = remote_event_from_method(c.method);
    ASSERT_TRUE(kind);
    EXPECT_EQ(notification_route(*kind), NotificationRoute::Forward);
    auto event = forwarded_event(*kind, data);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->index(), c.index);
    std::visit(
        [&](const auto& payload) {
          // std::visit compiles this lambda for every alternative of the variant, including those
          // without a data member. The requires test keeps those compiling and turns them into a
          // test failure if one is ever reached.
          if constexpr (requires { payload.data; })
            EXPECT_EQ(payload.data, data);
          else
            ADD_FAILURE() << "not a JSON payload";
        },
        *event);
  }
  // Every kind routed as Forward has an event, and no other kind has one.
  for (std::size_t i = 0; i < kRemoteEventCount; ++i) {
    // The cast covers every kind only while the enumerators run from 0 to kRemoteEventCount - 1
    // without gaps.
    const auto kind = static_cast<RemoteEvent>(i);
    EXPECT_EQ(notification_route(kind) == NotificationRoute::Forward,
              forwarded_event(kind, Json()).has_value())
        << remote_event_name(kind);
  }
}

TEST(NotificationRules, StateTextsAndTheirTracerMessages) {
  struct Case {
    const char* method;
    std::size_t index;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"meetingStateChanged", 8, "Meeting State: X"},
      {"recordingStateChanged", 12, "Recording State: X"},
      {"livestreamStateChanged", 15, "LiveStream State: X"},
      {"hlsStateChanged", 18, "HLS State: X"},
      {"transcriptionStateChanged", 24, "Transcription State: X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto kind = remote_event_from_method(c.method).value();
    EXPECT_EQ(notification_route(kind), NotificationRoute::StatusText);
    EXPECT_EQ(status_event(kind, "X")->index(), c.index);
    EXPECT_EQ(status_trace_message(kind, "X"), c.message);
  }
  // An empty meeting state sends its event but writes no trace message, whereas an empty recording
  // state is still traced, as the bare prefix.
  EXPECT_FALSE(status_traced_when_empty(RemoteEvent::MeetingStateChanged));
  EXPECT_TRUE(status_traced_when_empty(RemoteEvent::RecordingStateChanged));
}

TEST(NotificationRules, KindsThatArriveAsServerRequestsAreNotOnTheNotificationPath) {
  // These names are all recognised, otherwise value() would fail; the route alone keeps them from
  // being handled as notifications.
  for (const char* method :
       {"newConsumer", "newDataConsumer", "consumerPausedSubManager", "consumerResumedSubManager",
        "peerModeChanged", "enableMic", "enabledMic", "disableMic", "enableWebcam", "disableWebcam",
        "close", "restartIce", "iceRestarted", "statsData", "error"}) {
    EXPECT_EQ(notification_route(remote_event_from_method(method).value()),
              NotificationRoute::NotOnThisPath)
        << method;
  }
}

TEST(NotificationRules, MembersOfTheWrongTypeCountAsAbsent) {
  const Json data = parse(R"({"s":"x","n":5,"neg":-1,"f":1.5,"big":300,"str":"2"})");
  EXPECT_EQ(text_member(data, "s"), "x");
  EXPECT_EQ(text_member(data, "n"), "");
  EXPECT_EQ(text_member(data, "missing"), "");
  EXPECT_EQ(text_member(Json("bare"), "s"), "");
  EXPECT_EQ(layer_member(data, "n"), 5u);
  EXPECT_EQ(layer_member(data, "neg"), 0u);
  EXPECT_EQ(layer_member(data, "f"), 0u);
  EXPECT_EQ(layer_member(data, "str"), 0u);
  // The helper returns the number at full width and leaves narrowing to the caller: 300 cast to
  // eight bits is 300 - 256 = 44.
  EXPECT_EQ(static_cast<std::uint8_t>(layer_member(data, "big")), 44);
}

TEST(NotificationRules, EntryResponses) {
  struct Case {
    const char* data;
    const char* decision_text;
    bool granted;
    bool allowed;
    bool has_decision;
    const char* peer_id;  // "" for none
  };
  // A text decision outranks the allowed flag: with allowed false and decision "allowed", granted
  // is true while allowed stays false. Without a decision, the text is derived from the flag, and
  // a flag that is missing or not a boolean counts as true. The peer comes from id first and from
  // peerId when id is absent or not text, so id 7 gives "b".
  const std::vector<Case> cases = {
      {R"({"decision":"ALLOWED"})", "ALLOWED", true, true, true, ""},
      {R"({"peerId":"p","allowed":false})", "denied", false, false, false, "p"},
      {R"({"allowed":false,"decision":"allowed"})", "allowed", true, false, true, ""},
      {R"({"id":"a","peerId":"b","allowed":"no"})", "allowed", true, true, false, "a"},
      {R"({"id":7,"peerId":"b","decision":"rejected"})", "rejected", false, true, true, "b"},
      {R"("not an object")", "allowed", true, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = read_entry_response(parse(c.data));
    EXPECT_EQ(r.decision_text, c.decision_text);
    EXPECT_EQ(r.granted, c.granted);
    EXPECT_EQ(r.allowed, c.allowed);
    EXPECT_EQ(r.decision.has_value(), c.has_decision);
    EXPECT_EQ(r.peer_id.value_or(""), c.peer_id);
  }
  auto full = read_entry_response(parse(R"({"sessionId":"s1","switchingRoomId":"r2"})"));
  EXPECT_EQ(full.session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(full.switching_room_id, std::optional<std::string>("r2"));
  EXPECT_FALSE(read_entry_response(parse(R"({"sessionId":5})")).session_id);
}

TEST(ServerRequestRules, RoutesOfEveryKind) {
  using R = ServerRequestRoute;
  // A name with no kind arrives here as nullopt; the lookup is case-sensitive, so "NewConsumer"
  // ends up the same way.
  EXPECT_EQ(server_request_route(std::nullopt), R::Unknown);
  EXPECT_EQ(server_request_route(remote_event_from_method("NewConsumer")), R::Unknown);
  EXPECT_EQ(server_request_route(remote_event_from_method("newConsumer")), R::NewConsumer);
  EXPECT_EQ(server_request_route(remote_event_from_method("newDataConsumer")), R::NewDataConsumer);
  EXPECT_EQ(server_request_route(remote_event_from_method("enableMic")), R::EnableMic);
  EXPECT_EQ(server_request_route(remote_event_from_method("enabledMic")), R::EnableMic);
  EXPECT_EQ(server_request_route(remote_event_from_method("enableWebcam")), R::EnableWebcam);
  EXPECT_EQ(server_request_route(remote_event_from_method("disableMic")), R::Disable);
  EXPECT_EQ(server_request_route(remote_event_from_method("disableWebcam")), R::Disable);
  EXPECT_EQ(server_request_route(remote_event_from_method("close")), R::Close);
  EXPECT_EQ(server_request_route(remote_event_from_method("statsData")), R::StatsData);
  std::size_t unexpected = 0;
  for (std::size_t i = 0; i < kRemoteEventCount; ++i)
    unexpected += server_request_route(static_cast<RemoteEvent>(i)) == R::Unexpected;
  // Pins how many kinds have no request handling. A kind added to the enum without a route of its
  // own raises the count and has to be accounted for here.
  EXPECT_EQ(unexpected, 50u);
  EXPECT_EQ(write_json(stats_data_answer("p1")), R"({"peerId":"p1","statsData":{}})");
}

}  // namespace
}  // namespace teleop::room::message_rules_test

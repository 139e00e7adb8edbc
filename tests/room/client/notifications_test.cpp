/*
 * Feeds notifications to the client's real handling steps and checks what comes out: events for
 * the meeting, tracer records and log lines. notify returns only when the handler has finished, so
 * the reads that follow see its complete output. Both drain and the probe's take hand over what
 * has gathered so far, which is why the tests empty them after their setup and before the step
 * they measure. Consumers, data consumers and spans that a notification should find are placed
 * straight into the client's tables, on its strand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fake_engine.hpp"
#include "room/client/bare_client.hpp"
#include "room/client/client_areas.hpp"
#include "room/client/message_loop.hpp"
#include "room/client/room_client.hpp"
#include "room/client/test_door.hpp"
#include "support/log_capture.hpp"
#include "trace_probe.hpp"

namespace teleop::room::notifications_test {
namespace {

using test_support::TraceProbe;
using test_support::TraceRecord;
using test_support::with_text;

Json parse(const std::string& text) { return read_json(text).value(); }

// A room client with no engine and no connection: enough for everything a
// notification touches. Events are read from the meeting's side of the channel.
struct NotificationFixture : ::testing::Test, test::BareClient {
  // The probe is shared by the whole process, so records left by an earlier test are dropped
  // before this one starts.
  NotificationFixture() { (void)TraceProbe::global().take(); }

  // Blocks until the handling coroutine has completed; data must be valid JSON text, though it may
  // be a bare string or null.
  void notify(const std::string& method, const std::string& data) {
    rt.run_sync(steps_of(client).handle_notification(ProtoNotification{method, parse(data)}));
  }
  // Registers a consumer with only the fields set here and no engine object behind it. An entry
  // with the same id is replaced. app_data is what lets a test mark a video consumer as a screen
  // share.
  void add_consumer(const std::string& id, const std::string& peer, const std::string& kind,
                    std::optional<Json> app_data = std::nullopt) {
    on_strand(rt, [&] {
      auto c = std::make_shared<Consumer>();
      c->id = id;
      c->peer_id = peer;
      c->kind = kind;
      c->app_data = std::move(app_data);
      auto table = &consumers_of(client).consumers;
      (*table)[id] = c;
    });
  }
  std::size_t consumer_count() {
    // The lambda is a coroutine that reaches the fixture through its captures, so the closure has
    // to outlive it. It does, because the temporary lives until the end of this return statement
    // and run_sync waits for the result before that.
    return rt.run_sync([&]() -> Task<std::size_t> {
      auto table = &consumers_of(client).consumers;
      co_return table->size();
    }());
  }
};

// Covers three ways to be ignored: a known name in the wrong case, a kind that is recognised but
// only handled as a server request, and a name that means nothing. The first and last get the same
// "Unhandled" line, the middle one a line naming its kind.
TEST_F(NotificationFixture, NamesThatAreNoNotificationOfOursOnlyWriteDebugLines) {
  testing::LogCapture logs("zentrova::room_client::message_loop=debug");
  notify("NewPeer", R"({"id":"p1"})");
  notify("newConsumer", R"({"id":"c1"})");
  notify("somethingElse", "null");
  EXPECT_TRUE(drain().empty());
  // Comparing the whole list also proves that each notification writes exactly two lines, the
  // arrival and the verdict, in that order.
  EXPECT_EQ(
      logs.lines(),
      (std::vector<std::string>{
          R"(zentrova::room_client::message_loop ← notification method=NewPeer data={"id":"p1"})",
          "zentrova::room_client::message_loop Unhandled notification: NewPeer",
          R"(zentrova::room_client::message_loop ← notification method=newConsumer data={"id":"c1"})",
          "zentrova::room_client::message_loop RemoteEvent::NewConsumer "
          "recognised but "
          "unhandled on notification path",
          "zentrova::room_client::message_loop ← notification "
          "method=somethingElse data=null",
          "zentrova::room_client::message_loop Unhandled notification: "
          "somethingElse"}));
}

TEST_F(NotificationFixture, SecretsInNotificationDataAreMaskedInTheDebugLine) {
  testing::LogCapture logs("zentrova::room_client::message_loop=debug");
  notify("chatMessage", R"({"text":"hi","token":"abcdefghijklmnop"})");
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  // lines[0] is the arrival line, the one that prints the data; the token's full value must not
  // appear in it.
  EXPECT_EQ(lines[0].find("abcdefghijklmnop"), std::string::npos) << lines[0];
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);  // the event itself carries the data unchanged
  EXPECT_EQ(std::get<26>(events[0]).data["token"], "abcdefghijklmnop");
}

// One notification, what the meeting receives and what the tracer records.
TEST_F(NotificationFixture, StateTextsRecordsAndFallbacks) {
  struct Case {
    std::string method;
    std::string data;
    std::vector<std::size_t> events;  // variant indices, in order
    std::vector<std::string> traces;  // tracer messages, in order
  };
  // The status rows show that a missing or non-text status becomes an empty text, and only the
  // meeting state then skips its trace. Rows with no events lack something their kind needs, such
  // as a text peerId for activeSpeaker or a text for transcriptionText; producerScore is only
  // logged. A pubsubMessage that can't be read as one is passed on as event 26, the chat event.
  // For hlsPlayableStateChanged, "TRUE" and 1 count as playable, while 0, "yes" and a missing
  // member do not, yet event 21 is sent each time.
  const std::vector<Case> cases = {
      {"meetingStateChanged", "{}", {8}, {}},
      {"meetingStateChanged", R"({"status":"CONNECTED"})", {8}, {"Meeting State: CONNECTED"}},
      {"recordingStateChanged", "{}", {12}, {"Recording State: "}},
      {"livestreamStateChanged", R"({"status":5})", {15}, {"LiveStream State: "}},
      {"hlsStateChanged", R"({"status":"HLS_STARTED"})", {18}, {"HLS State: HLS_STARTED"}},
      {"transcriptionStateChanged", R"({"status":"ON"})", {24}, {"Transcription State: ON"}},
      {"activeSpeaker", R"({"peerId":"p","volume":3.5})", {9}, {}},
      {"activeSpeaker", R"({"peerId":5})", {}, {}},
      {"participantMediaStateChanged", R"({"peerId":"p","kind":"audio","enabled":true})", {10}, {}},
      {"participantMediaStateChanged", R"({"peerId":"p"})", {}, {}},
      {"transcriptionText", R"({"text":"hello"})", {25}, {}},
      {"transcriptionText", R"({"peerId":"p"})", {}, {}},
      {"pubsubMessage", R"({"topic":"teleop/v2/ctl","message":"{}"})", {27}, {}},
      {"pubsubMessage", R"("just text")", {26}, {}},
      {"hlsPlayableStateChanged", R"({"isPlayable":"TRUE"})", {21}, {"HLS State: HLS_PLAYABLE"}},
      {"hlsPlayableStateChanged", R"({"isPlayable":1})", {21}, {"HLS State: HLS_PLAYABLE"}},
      {"hlsPlayableStateChanged", R"({"isPlayable":0})", {21}, {}},
      {"hlsPlayableStateChanged", R"({"isPlayable":"yes"})", {21}, {}},
      {"hlsPlayableStateChanged", "{}", {21}, {}},
      {"whiteboardStarted", R"({"url":"https://wb"})", {22}, {"Emitting WHITEBOARD_STARTED Event"}},
      {"whiteboardStopped", "{}", {23}, {"Emitting WHITEBOARD_STOPPED Event"}},
      {"pinStateChanged", R"({"peerId":"p"})", {30}, {"Emitting PIN_STATE_CHANGED Event"}},
      {"producerScore", "{}", {}, {}},
      {"switchRoom", R"({"action":"x"})", {45}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.data);
    // Events and trace records are both emptied within each round, so no case sees output from the
    // one before.
    notify(c.method, c.data);
    std::vector<std::size_t> got;
    for (const auto& e : drain()) got.push_back(e.index());
    EXPECT_EQ(got, c.events);
    std::vector<std::string> traces;
    for (const auto& r : TraceProbe::global().take()) {
      // Starts and ends of spans are recorded too; only plain log records are compared with the
      // expected messages.
      if (r.kind == TraceRecord::Kind::Log) traces.push_back(r.text);
    }
    EXPECT_EQ(traces, c.traces);
  }
}

TEST_F(NotificationFixture, PayloadsAndAttributes) {
  testing::LogCapture logs("zentrova::room_client::message_loop=debug");
  notify("pubsubMessage", R"("just text")");
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<26>(events[0]).data, Json("just text"));
  const auto warns = logs.messages_at(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  // rfind with position 0 is a starts-with test. The reason that follows the prefix is left open,
  // and the next check looks only for the raw data after it.
  EXPECT_EQ(warns[0].rfind("Failed to deserialize PubSubMessage: ", 0), 0u) << warns[0];
  EXPECT_NE(warns[0].find(R"(— raw data: "just text")"), std::string::npos) << warns[0];

  notify("producerScore", "{}");
  // Missing members are printed as null instead of suppressing the line.
  EXPECT_EQ(logs.messages_at(log::Level::Debug).back(), "Producer score: id=null score=null");

  notify("pubsubMessage", R"({"topic":"teleop/v2/ctl","message":"m","senderId":"p2"})");
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  // Refers into events, so it must not be used once events is assigned from a later drain.
  const auto& message = std::get<27>(events[0]).message;
  EXPECT_EQ(message.topic, "teleop/v2/ctl");
  EXPECT_EQ(message.sender_id, std::optional<std::string>("p2"));

  (void)TraceProbe::global().take();
  // The first pin has no state and a pinnedBy of the wrong type, the second has both but no
  // peerId. In the trace a missing state becomes "{}" and a number for pinnedBy becomes an empty
  // text.
  notify("pinStateChanged", R"({"peerId":"p","pinnedBy":7})");
  notify("pinStateChanged", R"({"state":{"cam":true},"pinnedBy":"q"})");
  auto pins = with_text(TraceProbe::global().take(), "Emitting PIN_STATE_CHANGED Event");
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].attr("state"), "{}");
  EXPECT_EQ(pins[0].attr("peerId"), "p");
  EXPECT_EQ(pins[0].attr("pinnedBy"), "");
  EXPECT_EQ(pins[1].attr("state"), R"({"cam":true})");
  EXPECT_EQ(pins[1].attr("pinnedBy"), "q");

  notify("whiteboardStarted", R"({"url":"https://wb"})");
  notify("whiteboardStarted", R"({"url":5})");
  auto boards = with_text(TraceProbe::global().take(), "Emitting WHITEBOARD_STARTED Event");
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].attr("url"), "https://wb");
  EXPECT_EQ(boards[1].attr("url"), "<none>");
  (void)drain();

  // Called directly instead of through notify: it wraps the array and the topic in one object and
  // sends a single event, not one per message.
  steps_of(client).emit_topic_messages("teleop/v2/ctl", Json::array({1, 2}));
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(write_json(std::get<28>(events[0]).data),
            R"({"messages":[1,2],"topic":"teleop/v2/ctl"})");
}

// Follows one peer from joining to leaving. Consumers go first, each with its own closed event,
// and the participant's leaving comes last, so the meeting hears about the streams before it loses
// the peer they belong to.
TEST_F(NotificationFixture, PeerClosedCascadesOverConsumersAndDataConsumers) {
  testing::LogCapture logs("zentrova::room_client=debug");
  notify("newPeer", R"({"id":"p1","displayName":"Robot"})");
  // c2 is added before c1 on purpose: the closed events come out as c1, c2, which shows that the
  // order is that of the map's keys and not of insertion. c3 belongs to another peer and has to
  // survive.
  add_consumer("c2", "p1", "video");
  add_consumer("c1", "p1", "audio");
  add_consumer("c3", "p2", "video");
  // The test keeps its own pointer to the fake channel, so the recorded calls can still be read
  // after the client has dropped the data consumer.
  auto channel = std::make_shared<fake::DataChannel>("reliable", std::nullopt);
  on_strand(rt, [&] {
    auto dc = std::make_shared<DataConsumer>();
    dc->id = "d1";
    dc->peer_id = "p1";
    dc->channel = channel;
    auto table = &data_of(client).data_consumers;
    (*table)["d1"] = dc;
  });
  auto joined = drain();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(std::get<0>(joined[0]).peer.id, "p1");
  auto records = TraceProbe::global().take();
  auto span = with_text(records, "Participant 'Robot' joined the room");
  ASSERT_EQ(span.size(), 2u);  // start and end
  EXPECT_EQ(span[0].attr("peer.id"), "p1");
  EXPECT_EQ(span[0].attr("peer.displayName"), "Robot");
  EXPECT_EQ(span[1].status, "Participant joined");
  // The span has already ended at this point, with the status "Participant joined", but its id
  // still serves as the parent of what is recorded when the peer leaves.
  const std::string participant_span = span[0].id;

  notify("peerClosed", R"({"peerId":"p1","reason":1002})");
  auto events = drain();
  // Two consumers plus the leaving make three; the removed data consumer sends no event and is
  // visible only through its channel's close and a log line.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<3>(events[0]).consumer_id, "c1");  // in map order
  EXPECT_EQ(std::get<3>(events[1]).consumer_id, "c2");
  EXPECT_EQ(std::get<3>(events[1]).peer_id, "p1");
  EXPECT_EQ(std::get<1>(events[2]).peer_id, "p1");
  EXPECT_EQ(std::get<1>(events[2]).reason, LeaveReason::RemovePeer);
  EXPECT_EQ(consumer_count(), 1u);
  EXPECT_EQ(channel->calls.count("close"), 1u);
  // The capture was opened on the common prefix zentrova::room_client, because the two expected
  // lines come from different modules below it.
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "zentrova::room_client::message_loop peerClosed: "
                      "cascading removal of 2 "
                      "consumer(s) for peer p1"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "zentrova::room_client::services [datachannel] removed 1 "
                      "data consumer(s) "
                      "for peer p1"),
            lines.end());
  records = TraceProbe::global().take();
  auto left = with_text(records, "Emitting PARTICIPANT_LEFT Event");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].parent, participant_span);
  // The trace keeps the numeric code as text next to the name it was mapped to.
  EXPECT_EQ(left[0].attr("leaveReasonCode"), "1002");
  EXPECT_EQ(left[0].attr("leaveReason"), "RemovePeer");
  auto removing = with_text(records, "Removing peer p1");
  ASSERT_EQ(removing.size(), 1u);
  EXPECT_EQ(removing[0].attr("component"), "MEETING");

  // The span went with the peer; a peer without consumers sends only its event.
  logs.clear();
  notify("peerClosed", R"({"peerId":"p1"})");
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  // No reason was given this time, which reads as Unknown, not as an error that would hold back
  // the event.
  EXPECT_EQ(std::get<1>(events[0]).reason, LeaveReason::Unknown);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("cascading"), std::string::npos) << l;
  left = with_text(TraceProbe::global().take(), "Emitting PARTICIPANT_LEFT Event");
  ASSERT_EQ(left.size(), 1u);
  // With the participant's span gone, the record is still written, just without a parent.
  EXPECT_FALSE(left[0].parent);
}

TEST_F(NotificationFixture, LeaveReasonsOutsideTheTableAreUnknown) {
  // Only an integer that matches a listed code is mapped. The quoted "1002" and the fractional
  // 1002.0 are Unknown despite having the same value, and so are negative numbers, 70000, which
  // does not fit in 16 bits, and null.
  const std::vector<std::pair<std::string, LeaveReason>> cases = {
      {"1002", LeaveReason::RemovePeer},        {"1104", LeaveReason::SwitchRoomFailed},
      {"1101", LeaveReason::ManualLeaveCalled}, {"1102", LeaveReason::Unknown},
      {"1007", LeaveReason::Unknown},           {"-5", LeaveReason::Unknown},
      {"70000", LeaveReason::Unknown},          {R"("1002")", LeaveReason::Unknown},
      {"1002.0", LeaveReason::Unknown},         {"null", LeaveReason::Unknown},
  };
  for (const auto& [reason, expected] : cases) {
    SCOPED_TRACE(reason);
    // The reason is spliced in as raw JSON, so a case can vary its type as well as its value.
    notify("peerClosed", R"({"peerId":"p","reason":)" + reason + "}");
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<1>(events[0]).reason, expected);
  }
}

TEST_F(NotificationFixture, ConsumerClosedFallsBackToTheAppDataPeerAndToVideo) {
  notify("newPeer", R"({"id":"p9"})");
  // The kind is video, but share in the app data makes the trace speak of a share stream.
  add_consumer("c1", "p9", "video", parse(R"({"peerId":"p9","share":true})"));
  (void)drain();
  (void)TraceProbe::global().take();

  // Names only the consumer, so p9 in the event has to come from the registered entry, and must be
  // read before that entry is removed.
  notify("consumerClosed", R"({"consumerId":"c1"})");
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<3>(events[0]).peer_id, "p9");
  EXPECT_EQ(consumer_count(), 0u);
  auto records = TraceProbe::global().take();
  auto span = with_text(records, "Closing participant's share stream");
  // One record for the start and one for the end; the status is set on the end.
  ASSERT_EQ(span.size(), 2u);
  EXPECT_TRUE(span[0].parent);  // the participant's span
  EXPECT_EQ(span[1].status, "Participant's stream disabled successfully");
  auto ended = with_text(records, "Stream: Ended");
  ASSERT_EQ(ended.size(), 1u);
  // The "Ended" record hangs below the closing span, which itself hangs below the participant's,
  // so the trace reads from peer to stream.
  EXPECT_EQ(ended[0].parent, span[0].id);
  EXPECT_EQ(ended[0].attr("kind"), "share");

  // Not registered (already closed): kind video, the event is sent all the
  // same.
  notify("consumerClosed", R"({"consumerId":"c1","peerId":"px"})");
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  // With no entry to consult, the peer comes from the notification itself.
  EXPECT_EQ(std::get<3>(events[0]).peer_id, "px");
  EXPECT_EQ(with_text(TraceProbe::global().take(), "Closing participant's video stream").size(),
            2u);
}

TEST_F(NotificationFixture, PauseResumeAndLayersOfRegisteredConsumers) {
  add_consumer("c1", "p1", "video", parse(R"({"share":true})"));
  on_strand(rt, [&] {
    // Puts in place the stream span that serves as parent for the pause and resume records. Its
    // own start record is thrown away just below so that it can't mix with them.
    consumers_of(client).stream_spans["c1"] =
        tracer().start_span("Starting participant's share stream");
  });
  (void)TraceProbe::global().take();

  notify("consumerPaused", R"({"consumerId":"c1"})");
  notify("consumerResumed", R"({"consumerId":"c1"})");
  // An unregistered consumer leaves neither an event nor a trace record, hence two events and one
  // "Paused" record below.
  notify("consumerPaused", R"({"consumerId":"nobody"})");
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  // The event reports the media kind, video, while the trace of the same pause says share.
  EXPECT_EQ(std::get<43>(events[0]).kind, "video");
  EXPECT_EQ(std::get<43>(events[0]).peer_id, "p1");
  EXPECT_EQ(std::get<44>(events[1]).consumer_id, "c1");
  auto records = TraceProbe::global().take();
  auto paused = with_text(records, "Stream: Paused");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].attr("kind"), "share");
  EXPECT_TRUE(paused[0].parent);
  EXPECT_EQ(with_text(records, "Stream: Resumed").size(), 1u);

  struct Case {
    std::string data;
    std::optional<std::uint8_t> spatial;  // none: no event
    std::uint8_t temporal;
  };
  // Layers are narrowed to eight bits for the event: 300 becomes 300 - 256 = 44 and 258 becomes 2.
  // A fraction, a negative number, a string or a missing member counts as 0 and the event is still
  // sent. Only a consumer that can't be found, or an id that isn't text, suppresses it.
  const std::vector<Case> cases = {
      {R"({"consumerId":"c1","spatialLayer":300,"temporalLayer":2})", 44, 2},
      {R"({"consumerId":"c1","spatialLayer":258})", 2, 0},
      {R"({"consumerId":"c1","spatialLayer":1.5,"temporalLayer":"1"})", 0, 0},
      {R"({"consumerId":"c1","spatialLayer":-1})", 0, 0},
      {R"({"consumerId":"nobody","spatialLayer":1})", std::nullopt, 0},
      {R"({"consumerId":5})", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    notify("consumerLayersChanged", c.data);
    events = drain();
    if (!c.spatial) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto& e = std::get<11>(events[0]);
    EXPECT_EQ(e.peer_id, "p1");
    // The label is the same for all four layer values that produce an event.
    EXPECT_EQ(e.quality_label_1, "HIGH");
    EXPECT_EQ(e.spatial_layer, c.spatial);
    EXPECT_EQ(e.temporal_layer, std::optional<std::uint8_t>(c.temporal));
  }
  auto layers = with_text(TraceProbe::global().take(), "Consumer layers changed for peerId: p1");
  // Four of the six cases reach a registered consumer; the other two are not traced either.
  ASSERT_EQ(layers.size(), 4u);
  EXPECT_EQ(layers[0].severity, TraceSeverity::Verbose);
  // The trace shows the number as received, 300, where the event for the same notification carries
  // 44.
  EXPECT_EQ(layers[0].attr("spatialLayer"), "300");
}

TEST_F(NotificationFixture, EntryResponses) {
  // Sets up a client in the middle of joining, with both spans open and an old session id, so that
  // taking the span and clearing the id can be told apart from their never having been set.
  on_strand(rt, [&] {
    connection_of(client).entry_span = tracer().start_span("Requesting Entry");
    connection_of(client).join_span = tracer().start_span("Joining the meeting");
    connection_of(client).session_id = std::string("old");
  });
  // The ids are copied out now because the first response takes the entry span away, and later
  // checks still need its id.
  const auto entry_id = on_strand(rt, [&] { return connection_of(client).entry_span; })->span_id;
  const auto join_id = on_strand(rt, [&] { return connection_of(client).join_span; })->span_id;
  (void)TraceProbe::global().take();

  notify("entryResponded", R"({"decision":"ALLOWED"})");
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& first = std::get<39>(events[0]);
  EXPECT_EQ(first.decision, std::optional<std::string>("ALLOWED"));
  EXPECT_TRUE(first.allowed);
  EXPECT_FALSE(first.peer_id);
  // A response without a sessionId does not leave the old one standing; it is reset to none.
  EXPECT_FALSE(on_strand(rt, [&] { return connection_of(client).session_id; }));  // cleared
  EXPECT_FALSE(on_strand(rt, [&] { return connection_of(client).entry_span; }));  // taken
  auto records = TraceProbe::global().take();
  auto response = with_text(records, "Entry response: ALLOWED");
  ASSERT_EQ(response.size(), 2u);
  EXPECT_EQ(response[0].parent, entry_id);
  EXPECT_EQ(response[0].attr("switching_room"), "N/A");
  EXPECT_EQ(response[1].status, "Entry Responded");
  EXPECT_TRUE(response[1].success);
  auto entry_end = with_text(records, "Requesting Entry");
  // The start record was discarded with the setup, so the single record left is the end, which
  // proves that the response closed the span.
  ASSERT_EQ(entry_end.size(), 1u);
  EXPECT_EQ(entry_end[0].kind, TraceRecord::Kind::SpanEnd);
  // The event was sent, yet this record is missing: the response named no peer. The third one
  // below has both a peer and a decision and does write it.
  EXPECT_TRUE(with_text(records, "Emitting ENTRY_RESPONDED Event").empty());

  notify("entryResponded", R"({"peerId":"me","allowed":false,"sessionId":"s2"})");
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& second = std::get<39>(events[0]);
  EXPECT_FALSE(second.allowed);
  // "denied" is only the text derived for the trace; the event's decision stays empty because the
  // message contained none.
  EXPECT_FALSE(second.decision);
  EXPECT_EQ(second.peer_id, std::optional<std::string>("me"));
  EXPECT_EQ(on_strand(rt, [&] { return connection_of(client).session_id; }),
            std::optional<std::string>("s2"));
  records = TraceProbe::global().take();
  response = with_text(records, "Entry response: denied");
  ASSERT_EQ(response.size(), 2u);
  // The response span falls back to the join span as its parent once the entry span has been used
  // up.
  EXPECT_EQ(response[0].parent, join_id);  // no entry span any more
  EXPECT_EQ(response[0].attr("sessionId"), "s2");
  EXPECT_FALSE(response[1].success);
  EXPECT_EQ(response[1].status, "Entry denied");

  notify("entryResponded", R"({"id":"me","decision":"allowed","switchingRoomId":"r2"})");
  records = TraceProbe::global().take();
  auto emitted = with_text(records, "Emitting ENTRY_RESPONDED Event");
  ASSERT_EQ(emitted.size(), 1u);
  // The peer was given as id, not peerId, and is reported under peerId all the same.
  EXPECT_EQ(emitted[0].attr("peerId"), "me");
  EXPECT_EQ(emitted[0].attr("decision"), "allowed");
  EXPECT_EQ(with_text(records, "Entry response: allowed")[0].attr("switching_room"), "r2");
  EXPECT_EQ(std::get<39>(drain().at(0)).switching_room_id, std::optional<std::string>("r2"));
}

// A repeated newPeer for a known id is not filtered out: it sends a second joined event and opens
// a new span, and whatever is recorded later hangs below the newer one.
TEST_F(NotificationFixture, ASecondNewPeerReplacesTheParticipantSpan) {
  notify("newPeer", R"({"id":"p1"})");
  notify("newPeer", R"({"id":"p1","displayName":"again"})");
  auto records = TraceProbe::global().take();
  auto second = with_text(records, "Participant 'again' joined the room");
  ASSERT_EQ(second.size(), 2u);
  // Without a displayName the span is still opened, with an empty name between the quotes.
  ASSERT_EQ(with_text(records, "Participant '' joined the room").size(), 2u);
  notify("peerClosed", R"({"peerId":"p1"})");
  auto left = with_text(TraceProbe::global().take(), "Emitting PARTICIPANT_LEFT Event");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].parent, second[0].id);
  notify("newPeer", R"({"displayName":"no id"})");  // unreadable: nothing at all
  EXPECT_EQ(drain().size(), 3u);                    // two joins and one leave
  // The take before the leaving check already emptied the probe, so this looks only at the message
  // without an id.
  EXPECT_TRUE(TraceProbe::global().take().empty());
}

}  // namespace
}  // namespace teleop::room::notifications_test

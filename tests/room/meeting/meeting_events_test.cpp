/*
 * Feeds room events to a Meeting and checks what comes out: the calls its listeners record, the
 * state it remembers and, for room switches, the calls made on the fake link. Most tests hand over
 * events one by one with apply() and look at the result straight away. The tests about a throwing
 * meeting listener and about switching rooms start the event task instead, send() events to it and
 * wait until a given number are handled. Recorded calls are compared as whole lists, so a missing,
 * extra or reordered call fails. A participant listener can be added only once its participant has
 * joined, and before the events it should hear.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/header_extension.hpp"
#include "room/meeting/meeting.hpp"
#include "room/meeting/meeting_fixture.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::test_meeting::meeting_events_test {
namespace {

using Lines = std::vector<std::string>;

// Writes each call as one line that names the stream by its consumer id, or "-" when it has none,
// so a test can compare the calls and their order in one step.
class StreamRecorder : public ParticipantListener {
 public:
  void on_stream_enabled(std::shared_ptr<Stream> s, std::shared_ptr<Participant>) override {
    lines.push_back("enabled " + s->consumer_id.value_or("-"));
  }
  void on_stream_disabled(std::shared_ptr<Stream> s, std::shared_ptr<Participant>) override {
    lines.push_back("disabled " + s->consumer_id.value_or("-"));
  }
  void on_stream_paused(std::shared_ptr<Stream> s, std::shared_ptr<Participant>) override {
    lines.push_back("paused " + s->consumer_id.value_or("-"));
  }
  void on_stream_resumed(std::shared_ptr<Stream> s, std::shared_ptr<Participant>) override {
    lines.push_back("resumed " + s->consumer_id.value_or("-"));
  }
  void on_media_status_changed(MediaStateData state) override {
    lines.push_back("media " + state.kind + (state.enabled ? " on" : " off"));
  }
  Lines lines;
};

using MeetingEvents = MeetingFixture;

TEST_F(MeetingEvents, ParticipantsComeAndGoOnceEach) {
  apply(joined("p1"));
  apply(joined("p1"));  // known already: neither replaced nor reported
  apply(joined("bot", "agent"));
  apply(joined("case", "Agent"));  // letter case matters
  apply(left("nobody"));
  // The reason reaches the listener as a number: RemovePeer is recorded as 1002 and RoomClose as
  // 1006. The departure of "nobody", who never joined, leaves no line.
  apply(left("p1", LeaveReason::RemovePeer));
  apply(left("bot", LeaveReason::RoomClose));
  EXPECT_EQ(listener->lines(), (Lines{"joined p1", "agent_joined bot", "joined case",
                                      "left p1 1002", "agent_left bot 1006"}));
  // Four joins were applied, one of them a repeat, and two known participants left, so only "case"
  // remains.
  ASSERT_EQ(meeting->participants().size(), 1u);
  EXPECT_FALSE(meeting->participant("case")->is_agent());
  EXPECT_EQ(meeting->participant("case")->display_name(), "name-case");
}

TEST_F(MeetingEvents, ALeavingParticipantsListenersHearNothingMore) {
  apply(joined("p1"));
  // Holding the pointer keeps the participant usable after it has left the meeting's list.
  auto p1 = meeting->participant("p1");
  auto streams = std::make_shared<StreamRecorder>();
  p1->add_listener(streams);
  apply(consumer("p1", "c1", video_track("t1")));
  // c1 is still open here. The departure drops the listeners without a "disabled c1" reaching
  // them.
  apply(left("p1"));
  EXPECT_EQ(p1->listener_count(), 0u);
  // Removing a stream would normally be reported as disabled; with the listeners gone the recorder
  // keeps its single line.
  p1->remove_stream("c1");
  EXPECT_EQ(streams->lines, (Lines{"enabled c1"}));
}

TEST_F(MeetingEvents, StreamsAreStoredByConsumerIdAndFollowPauseAndClose) {
  apply(joined("p1"));
  auto streams = std::make_shared<StreamRecorder>();
  meeting->participant("p1")->add_listener(streams);
  // The id 3 listed for the capture-time URI is what the stream is expected to carry as
  // abs_capture_time_id further down.
  Json rtp = {
      {"headerExtensions", Json::array({{{"uri", engine::kAbsCaptureTimeUri}, {"id", 3}}})}};
  apply(consumer("p1", "c1", video_track("t1"), Json{{"label", "wrist"}}, rtp));
  apply(room_event::ConsumerPaused{"c1", "p1", "video"});
  apply(room_event::ConsumerResumed{"c1", "p1", "video"});
  apply(room_event::ConsumerPaused{"c9", "p1", "video"});  // unknown key: nobody told
  apply(room_event::ConsumerClosed{"c1", "p1"});
  apply(room_event::ConsumerClosed{"c1", "p1"});  // already gone
  EXPECT_EQ(streams->lines, (Lines{"enabled c1", "paused c1", "resumed c1", "disabled c1"}));

  // c1 has been closed, so a second consumer is needed to look at a stored stream. It is looked up
  // by consumer id "c2", while its own id is that of the track, "t2".
  apply(consumer("p1", "c2", video_track("t2"), Json{{"label", "wrist"}}, rtp));
  auto stream = meeting->participant("p1")->stream("c2");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->id, "t2");
  EXPECT_EQ(stream->producer_id, "prod-c2");
  EXPECT_EQ(app_data_label(*stream), "wrist");
  EXPECT_TRUE(stream->abs_capture_time);
  EXPECT_EQ(stream->abs_capture_time_id, 3);
  EXPECT_EQ(stream->room_client, meeting->room_client());
  EXPECT_EQ(listener->lines(), (Lines{"joined p1"}))
      << "stream events go to participant listeners only";
}

TEST_F(MeetingEvents, ShareStreamsDecideTheActivePresenter) {
  apply(joined("p1"));
  apply(joined("p2"));
  apply(consumer("p1", "s1", video_track("ts1"), Json{{"share", true}}));
  apply(consumer("p2", "s2", video_track("ts2"), Json{{"share", true}}));
  // The latest share wins: p2 replaces p1 although p1's share is still open.
  EXPECT_EQ(meeting->active_presenter_id(), "p2");
  // The share of someone who is not the presenter closes: nothing changes.
  apply(room_event::ConsumerClosed{"s1", "p1"});
  EXPECT_EQ(meeting->active_presenter_id(), "p2");
  // The presenter's share closes, found without a peer id.
  apply(room_event::ConsumerClosed{"s2", ""});
  EXPECT_FALSE(meeting->active_presenter_id().has_value());
  // A "share" member that is not JSON true is no share.
  apply(consumer("p1", "s3", video_track("ts3"), Json{{"share", "true"}}));
  EXPECT_FALSE(meeting->active_presenter_id().has_value());

  // Five consumer events give three presenter calls: s1 opens, s2 opens, s2 closes. Closing s1 and
  // opening s3 change nothing, so they are not reported.
  EXPECT_EQ(listener->lines(),
            (Lines{"joined p1", "joined p2", "presenter", "presenter", "presenter"}));
  const auto payloads = listener->payloads();
  // Payloads have the same indexes as the lines; 0 and 1 belong to the two joins.
  EXPECT_EQ(payloads[2], (Json{{"activePresenterId", "p1"}}));
  EXPECT_EQ(payloads[3], (Json{{"activePresenterId", "p2"}}));
  // The end of a presentation is sent as a null value under the key, not as a missing key, and
  // this check tells the two apart.
  ASSERT_TRUE(payloads[4].contains("activePresenterId"));
  EXPECT_TRUE(payloads[4]["activePresenterId"].is_null());
}

TEST_F(MeetingEvents, AConsumerOfAnUnknownPeerIsDroppedButItsShareStillPresents) {
  teleop::testing::LogCapture logs("zentrova::core::meeting=warn");
  apply(consumer("ghost", "c1", video_track("t1"), Json{{"share", true}}));
  // The presenter is set from the event's peer id alone, so it can name someone who is not in the
  // participant list.
  EXPECT_EQ(meeting->active_presenter_id(), "ghost");
  EXPECT_EQ(listener->lines(), (Lines{"presenter"}));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "zentrova::core::meeting consumer c1 names peer ghost, who is not in the participant "
            "list — the video track is dropped");
}

TEST_F(MeetingEvents, LocalProducersSetTheLocalFlags) {
  apply(room_event::NewProducer{"a1", "audio"});
  apply(room_event::NewProducer{"v1", "video"});
  apply(room_event::NewProducer{"s1", "share"});
  EXPECT_TRUE(meeting->local_participant()->audio_enabled());
  EXPECT_TRUE(meeting->local_participant()->video_enabled());
  // The flag is cleared by the kind in the event. The share above was reported to the listener
  // like the other two producers, but it is not one of the flags read here.
  apply(room_event::ProducerClosed{"v1", "video"});
  EXPECT_FALSE(meeting->local_participant()->video_enabled());
  EXPECT_EQ(listener->lines(), (Lines{"local_on me a1 audio", "local_on me v1 video",
                                      "local_on me s1 share", "local_off me v1 video"}));
}

TEST_F(MeetingEvents, MediaStateReachesOnlyTheParticipantsListeners) {
  apply(joined("p1"));
  auto streams = std::make_shared<StreamRecorder>();
  auto p1 = meeting->participant("p1");
  p1->add_listener(streams);
  apply(room_event::ParticipantMediaStateChanged{MediaStateData{"p1", "audio", true}});
  apply(room_event::ParticipantMediaStateChanged{MediaStateData{"p1", "share", true}});
  // Kinds are matched by exact letter case: "Video" is passed on to the listeners as it stands but
  // leaves video_enabled() false. The event for "nobody" below finds no participant and is
  // dropped.
  apply(room_event::ParticipantMediaStateChanged{MediaStateData{"p1", "Video", true}});
  apply(room_event::ParticipantMediaStateChanged{MediaStateData{"nobody", "audio", true}});
  EXPECT_TRUE(p1->audio_enabled());
  EXPECT_FALSE(p1->video_enabled());
  EXPECT_EQ(streams->lines, (Lines{"media audio on", "media share on", "media Video on"}));
  EXPECT_EQ(listener->lines(), (Lines{"joined p1"}));
}

TEST_F(MeetingEvents, SwitchRoomRemovesEveryRemoteParticipant) {
  apply(joined("p1"));
  apply(joined("bot", "agent"));
  apply(joined("p2"));
  apply(room_event::SwitchRoom{Json{{"action", "remove_current_meeting_participants"}}});
  EXPECT_TRUE(meeting->participants().empty());
  // Removal follows the order of the ids (bot, p1, p2), not the order of joining, and each
  // departure is recorded with 1005.
  EXPECT_EQ(listener->lines(), (Lines{"joined p1", "agent_joined bot", "joined p2",
                                      "agent_left bot 1005", "left p1 1005", "left p2 1005"}));
  // The local participant is not part of participants(), so clearing that list leaves it in place.
  EXPECT_EQ(meeting->local_participant()->id(), "me");
}

TEST_F(MeetingEvents, RememberedStatesAreWrittenBeforeListenersHear) {
  apply(room_event::RecordingStateChanged{"RECORDING_STARTED"});
  apply(room_event::WhiteboardStarted{Json{{"url", "https://board"}}});
  apply(room_event::WhiteboardStarted{Json{{"url", 5}}});  // keeps the earlier url
  // The url 5 is not a string and does not overwrite the stored one, but the event is still
  // reported: hence two "whiteboard_started" lines below.
  EXPECT_EQ(meeting->whiteboard_url(), "https://board");
  apply(room_event::WhiteboardStopped{Json::object()});
  EXPECT_FALSE(meeting->whiteboard_url());
  apply(room_event::HlsPlayableStateChanged{Json("not an object")});
  // A payload that is not an object gives no urls, yet the listener is told, which accounts for
  // the first of the two "hls_playable" lines.
  EXPECT_FALSE(meeting->hls_urls());
  apply(room_event::HlsPlayableStateChanged{Json{{"playbackHlsUrl", "https://hls"}}});
  ASSERT_TRUE(meeting->hls_urls());
  EXPECT_EQ(meeting->hls_urls()->playback_hls_url, "https://hls");
  apply(room_event::ActiveSpeaker{ActiveSpeakerData{"p7", 0.5}});
  EXPECT_EQ(meeting->active_speaker_id(), "p7");
  // No speaker is an update too: it clears the remembered id and is recorded as "speaker -".
  apply(room_event::ActiveSpeaker{ActiveSpeakerData{std::nullopt, std::nullopt}});
  EXPECT_FALSE(meeting->active_speaker_id());
  EXPECT_EQ(meeting->recording_state(), "RECORDING_STARTED");
  EXPECT_EQ(listener->lines(), (Lines{"recording RECORDING_STARTED", "whiteboard_started",
                                      "whiteboard_started", "whiteboard_stopped", "hls_playable",
                                      "hls_playable", "speaker p7", "speaker -"}));
}

TEST_F(MeetingEvents, RequestsAndStoreChangesReadTheirMembersLeniently) {
  apply(room_event::MicRequested{Json{{"participantId", "p3"}}});
  // participantId is used only when peerId is absent. Here peerId is present but not a string, so
  // the result is no id ("mic -") and not p3.
  apply(room_event::MicRequested{Json{{"peerId", 4}, {"participantId", "p3"}}});
  apply(room_event::WebcamRequested{Json{{"peerId", "p5"}}});
  apply(
      room_event::RealtimeStoreValueChanged{Json{{"key", "k"}, {"value", 7}, {"updatedBy", "u"}}});
  apply(room_event::RealtimeStoreValueChanged{Json{{"key", "k"}, {"value", "v"}}});
  apply(room_event::EntryRequested{Json{{"id", "p9"}, {"name", "Nine"}}});
  EXPECT_EQ(listener->lines(),
            (Lines{"mic p3 meeting", "mic - meeting", "webcam p5 camera", "store k <none> u",
                   "store k v ", "entry_requested p9 Nine responder"}));
}

TEST_F(MeetingEvents, PinStateGoesToTheNamedParticipant) {
  apply(joined("p1"));
  // "me" is found although the local participant is not in participants().
  apply(room_event::PinStateChanged{Json{{"peerId", "me"}, {"state", {{"cam", true}}}}});
  apply(room_event::PinStateChanged{Json{{"peerId", "p1"}, {"state", {{"share", true}}}}});
  // The event before this one set p1's share to true; the unreadable state must clear it again,
  // not leave it standing.
  apply(room_event::PinStateChanged{Json{{"peerId", "p1"}, {"state", "bad"}}});
  EXPECT_EQ(meeting->local_participant()->pin_state().cam, true);
  EXPECT_FALSE(meeting->participant("p1")->pin_state().share.has_value())
      << "an unreadable state unsets both parts";
  EXPECT_EQ(listener->count(), 4u);  // joined + three pin calls
}

TEST_F(MeetingEvents, EntryDecisionKeepsTheSessionAndWritesTheDecision) {
  apply(room_event::EntryResponded{"s-1", std::nullopt, std::nullopt, "allowed", true});
  // This decision has no session id, so s-1 from the first one is kept.
  apply(room_event::EntryResponded{std::nullopt, "room-a", "me", std::nullopt, true});
  EXPECT_EQ(meeting->session_id(), "s-1");
  const auto payloads = listener->payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], (Json{{"sessionId", "s-1"}, {"allowed", true}, {"decision", "allowed"}}));
  EXPECT_EQ(payloads[1]["switchingRoomId"], "room-a");
  // The same room as the meeting's: no switch is started.
  runtime.run_sync(sleep_for(std::chrono::milliseconds(20)));
  // A switch runs as a task of its own, so the executor gets 20 ms first; checking at once could
  // pass before an unwanted switch had made its first call.
  EXPECT_TRUE(link->calls().empty());
}

TEST_F(MeetingEvents, PassThroughEventsReachTheirOperations) {
  apply(room_event::RoomJoined{});
  apply(room_event::MeetingStateChanged{"CONNECTING"});
  apply(room_event::ChatMessage{Json{{"text", "hi"}}});
  apply(room_event::TopicMessages{Json{{"topic", "t"}, {"messages", Json::array({1})}}});
  apply(room_event::Reserved40{"boom", std::nullopt});
  room_event::DataChannelMessage dc;
  // Only the size is recorded, so these three bytes show up as "3 binary".
  dc.data = {1, 2, 3};
  dc.from = "p1";
  dc.channel = "UNRELIABLE";
  apply(dc);
  room_event::TransportBitrate sample;
  sample.send_kbps = 900;
  apply(sample);
  // Handled without telling the listener: eight events are applied and seven lines are expected.
  apply(room_event::ConsumerLayersChanged{});
  EXPECT_EQ(listener->lines(),
            (Lines{"meeting_joined", "state CONNECTING", "chat", "topic_messages", "error boom",
                   "dc p1 UNRELIABLE 3 binary", "transport 900"}));
  // RoomJoined carries no data; the meeting adds its own local id to the payload.
  EXPECT_EQ(listener->payloads()[0], (Json{{"localParticipantId", "me"}}));
}

TEST_F(MeetingEvents, TwoListenersEachGetTheirOwnCopyInRegistrationOrder) {
  // Overriding the operation skips the base class's recording, so it has to call add itself for
  // payloads() to have an entry.
  struct Mutating : RecordingListener {
    void on_chat_message(Json d) override {
      d["text"] = "changed";
      add("first", d);
    }
  };
  auto first = std::make_shared<Mutating>();
  auto second = std::make_shared<RecordingListener>();
  // The fixture registered `listener`; two more come after it.
  meeting->add_event_listener(first);
  meeting->add_event_listener(second);
  // If the listeners shared one value, `second`, which is called after `first`, would read
  // "changed".
  apply(room_event::ChatMessage{Json{{"text", "hi"}}});
  EXPECT_EQ(first->payloads()[0]["text"], "changed");
  EXPECT_EQ(second->payloads()[0]["text"], "hi");
  EXPECT_EQ(listener->payloads()[0]["text"], "hi");
}

// Decision: a listener that throws breaks neither the other listeners nor the handling
// of later events; it is counted and logged.
TEST_F(MeetingEvents, AThrowingListenerIsCountedAndHandlingGoesOn) {
  // Throws both a standard exception and a plain int, so catching std::exception alone would not
  // be enough.
  struct Throwing : MeetingEventListener {
    void on_participant_joined(std::shared_ptr<Participant>) override {
      throw std::runtime_error("listener bug");
    }
    void on_chat_message(Json) override { throw 42; }
  };
  auto after = std::make_shared<RecordingListener>();
  // Registered between the fixture's listener and `after`.
  meeting->add_event_listener(std::make_shared<Throwing>());
  meeting->add_event_listener(after);
  teleop::testing::LogCapture logs("zentrova::core::meeting=warn");
  // The real task is used here instead of apply(), because an exception that ended it would leave
  // the later events unhandled and wait_handled(3) would fail.
  ASSERT_TRUE(meeting->spawn_event_task());
  send(joined("p1"));
  send(room_event::ChatMessage{Json{{"text", "hi"}}});
  send(joined("p2"));
  ASSERT_TRUE(wait_handled(3));
  EXPECT_EQ(after->lines(), (Lines{"joined p1", "chat", "joined p2"}));
  EXPECT_EQ(listener->lines(), (Lines{"joined p1", "chat", "joined p2"}));
  EXPECT_EQ(meeting->participants().size(), 2u);
  const auto counters = meeting->event_counters();
  // Two joins and one chat message reach the throwing listener, which makes three. Its failures
  // are kept apart from those of the event handling itself, which stay at zero.
  EXPECT_EQ(counters.listener_failures, 3u);
  EXPECT_EQ(counters.handler_failures, 0u);
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "zentrova::core::meeting meeting listener on_participant_joined failed: listener bug");
}

TEST_F(MeetingEvents, AThrowingParticipantListenerDoesNotStopTheOthers) {
  struct Throwing : ParticipantListener {
    void on_stream_enabled(std::shared_ptr<Stream>, std::shared_ptr<Participant>) override {
      throw std::runtime_error("bad");
    }
  };
  apply(joined("p1"));
  auto p1 = meeting->participant("p1");
  auto streams = std::make_shared<StreamRecorder>();
  // Registered ahead of the recorder, so "enabled c1" is recorded only if the calls go on after
  // the throw. The failure is counted on the participant.
  p1->add_listener(std::make_shared<Throwing>());
  p1->add_listener(streams);
  apply(consumer("p1", "c1", video_track("t1")));
  EXPECT_EQ(streams->lines, (Lines{"enabled c1"}));
  EXPECT_EQ(p1->listener_failures(), 1u);
}

// Decision: what the registry knew of a participant's tracks goes when it leaves, when the
// consumer closes, and when a switch removes everyone.
TEST_F(MeetingEvents, PeerRegistryForgetsTracksThatWentAway) {
  Json rtp = {{"encodings", Json::array({{{"rid", "h"}, {"maxBitrate", 1500000}},
                                         {{"rid", "l"}, {"maxBitrate", 300000}}})}};
  apply(joined("p1"));
  apply(joined("p2"));
  apply(consumer("p1", "c1", video_track("t1"), std::nullopt, rtp));
  apply(consumer("p1", "c2", video_track("t2")));
  apply(consumer("p2", "c3", video_track("t3")));
  apply(consumer("p2", "c4", audio_track("a4")));
  ASSERT_TRUE(peer_registry_snapshot("t1"));
  // "h" is the first encoding listed; the order in the parameters decides, and the registry is
  // expected to keep it.
  EXPECT_EQ(peer_registry_snapshot("t1")->first_rid, "h");
  EXPECT_FALSE(peer_registry_snapshot("a4")) << "audio is not registered";
  // Counts t1, t2 and t3 in the whole registry, so it also relies on the registry being empty when
  // the test starts.
  EXPECT_EQ(peer_registry_size(), 3u);

  apply(room_event::ConsumerClosed{"c2", "p1"});
  EXPECT_FALSE(peer_registry_snapshot("t2"));
  // c1 gets no ConsumerClosed of its own: the departure alone has to forget t1.
  apply(left("p1"));
  EXPECT_FALSE(peer_registry_snapshot("t1"));
  // The event has no "action" member, and everyone is still removed; p2's t3 was the last entry.
  apply(room_event::SwitchRoom{Json::object()});
  EXPECT_EQ(peer_registry_size(), 0u);
}

// Decision: a switch that cannot happen keeps the current room's participants.
TEST_F(MeetingEvents, AnImpossibleRoomSwitchKeepsTheCurrentRoom) {
  teleop::testing::LogCapture logs("zentrova::core::meeting=error");
  // A visible stand for consumers in use: it must still be 2 at the end, which shows that the
  // failed switch dropped nothing.
  link->consumers = 2;
  ASSERT_TRUE(meeting->spawn_event_task());
  send(joined("p1"));
  send(joined("p2"));
  // No pending switch is stored in the room client: the switch cannot run.
  send(room_event::EntryResponded{"s-2", "room-b", std::nullopt, "allowed", true});
  ASSERT_TRUE(teleop::testing::eventually([&] { return !logs.lines().empty(); }));
  // The failure is logged by the switch's own task, so the log line and the three handled events
  // are waited for separately.
  ASSERT_TRUE(wait_handled(3));
  EXPECT_EQ(logs.lines(), (Lines{"zentrova::core::meeting switching_room failed: no pending "
                                 "switch credentials"}));
  // The check is the only call made: dropping consumers and switching come after it and are not
  // reached.
  EXPECT_EQ(link->calls(), (Lines{"check_switch room-b"}));
  EXPECT_EQ(link->consumers, 2u);
  EXPECT_EQ(meeting->participants().size(), 2u);
  // The decision itself is still reported, and no "left" line follows it.
  EXPECT_EQ(listener->lines(), (Lines{"joined p1", "joined p2", "entry_responded"}));

  // A pending switch for another room than the decision names is no better.
  link->pending_switch_room = "room-c";
  send(room_event::EntryResponded{std::nullopt, "room-b", std::nullopt, std::nullopt, true});
  // Waiting for a second log line shows that room-c, pending for another decision, does not let
  // the switch to room-b through.
  ASSERT_TRUE(teleop::testing::eventually([&] { return logs.lines().size() == 2; }));
  EXPECT_EQ(meeting->participants().size(), 2u);
}

TEST_F(MeetingEvents, APossibleRoomSwitchRemovesEveryoneThenSwitches) {
  link->consumers = 2;
  // Names the same room as the decision sent below, which is what lets the check pass.
  link->pending_switch_room = "room-b";
  ASSERT_TRUE(meeting->spawn_event_task());
  send(joined("p1"));
  send(joined("bot", "agent"));
  send(room_event::EntryResponded{"s-2", "room-b", std::nullopt, "allowed", true});
  ASSERT_TRUE(teleop::testing::eventually([&] { return link->calls().size() == 3; }));
  ASSERT_TRUE(wait_handled(4));  // the switch task's SwitchRoom event included
  // The order matters: the check comes before anything is torn down, so a refusal can still leave
  // the current room as it was.
  EXPECT_EQ(link->calls(), (Lines{"check_switch room-b", "drop_consumers", "switching_room"}));
  EXPECT_EQ(link->consumers, 0u);
  EXPECT_TRUE(meeting->participants().empty());
  // The decision is reported before anyone leaves, because the removal arrives as a later
  // SwitchRoom event: two joins, the decision and that event make the four handled.
  EXPECT_EQ(listener->lines(), (Lines{"joined p1", "agent_joined bot", "entry_responded",
                                      "agent_left bot 1005", "left p1 1005"}));
}

}  // namespace
}  // namespace teleop::room::test_meeting::meeting_events_test

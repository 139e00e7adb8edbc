// A scripted room client and a recording listener for the meeting's tests: the meeting is
// built over FakeRoomLink, events are fed straight into its channel, and every listener
// call is written down as one line.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "room/meeting/meeting.hpp"
#include "room/runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace teleop::room::test_meeting {

// Carries just an id and a kind, with no media behind them, so a test can hand the meeting a track
// without a running media engine.
class FakeTrack : public engine::RemoteTrack {
 public:
  FakeTrack(std::string id, engine::MediaKind kind) : id_(std::move(id)), kind_(kind) {}
  std::string debug_format() const override { return "FakeTrack(" + id_ + ")"; }
  engine::AnyRef as_any() override { return engine::AnyRef(this); }
  std::string id() const override { return id_; }
  // Derived from the track id: track "v1" reports stream "stream-v1".
  std::string stream_id() const override { return "stream-" + id_; }
  engine::MediaKind kind() const override { return kind_; }

 private:
  std::string id_;
  engine::MediaKind kind_;
};

// Returned as the base type so it can go straight into the fixture's consumer() helper, which
// reads kind() to fill in the consumer's kind text.
inline std::shared_ptr<engine::RemoteTrack> video_track(std::string id) {
  return std::make_shared<FakeTrack>(std::move(id), engine::MediaKind::Video);
}
inline std::shared_ptr<engine::RemoteTrack> audio_track(std::string id) {
  return std::make_shared<FakeTrack>(std::move(id), engine::MediaKind::Audio);
}

// The room client as the meeting sees it, scripted.
class FakeRoomLink : public RoomClientLink {
 public:
  // The channel is shared with the fixture, so an event emitted through this link and one sent by
  // the test reach the same receivers.
  explicit FakeRoomLink(std::shared_ptr<RoomEvents> events) : events_(std::move(events)) {}

  void emit(RoomEvent event) override { emit_room_event(*events_, std::move(event)); }

  // The request is recorded before the answer is looked up, so a request scripted to fail still
  // shows up in requests(). The scripted answer is copied and stays in place, so it serves later
  // calls of the same method too. A method without a script gets an empty object.
  Task<Result<Json, SdkError>> request(RequestMethod method, Json data) override {
    std::lock_guard lock(mu_);
    requests_.emplace_back(method, std::move(data));
    if (auto it = answers_.find(method); it != answers_.end()) co_return it->second;
    co_return Json::object();
  }
  // Shares the answers with request(), but uses just the error half: a scripted success value is
  // dropped and the caller gets a plain ok.
  Task<Status<SdkError>> send_request(RequestMethod method, Json data) override {
    std::lock_guard lock(mu_);
    requests_.emplace_back(method, std::move(data));
    if (auto it = answers_.find(method); it != answers_.end() && !it->second)
      co_return err(it->second.error());
    co_return ok_unit;
  }
  Task<Status<SdkError>> join() override {
    note("join");
    co_return ok_unit;
  }
  Task<void> leave() override {
    note("leave");
    co_return;
  }
  // Reports the count and resets it in one step: with consumers set to 3, the first call gives 3
  // and the next gives 0.
  Task<std::size_t> drop_consumers() override {
    note("drop_consumers");
    co_return std::exchange(consumers, 0);
  }
  Task<Status<SdkError>> check_switch(std::string target) override {
    // note() takes mu_ itself and the mutex is not recursive, so this call has to come before the
    // lock below; the other way round it would deadlock.
    note("check_switch " + target);
    std::lock_guard lock(mu_);
    // No pending room and a pending room with another name end in the same error. The pending name
    // is left in place, so a repeated check gives the same result.
    if (!pending_switch_room || *pending_switch_room != target)
      co_return err(SdkError::make(SdkError::Kind::Other, "no pending switch credentials"));
    co_return ok_unit;
  }
  Task<Status<SdkError>> switching_room() override {
    note("switching_room");
    // A copy goes out and the member stays, so the scripted result holds for later calls until the
    // test changes it.
    co_return switch_result;
  }
  // Plays the script one entry per call, from the front. Once the script is used up, callers get
  // an empty list, not the last entry again.
  Task<std::vector<TrackStatsEntry>> transport_track_stats() override {
    std::lock_guard lock(mu_);
    if (stats_script.empty()) co_return std::vector<TrackStatsEntry>{};
    auto next = std::move(stats_script.front());
    stats_script.pop_front();
    co_return next;
  }

  // Replaces an earlier answer for the same method, so a test can change the script halfway
  // through. A plain insert would keep the old one.
  void answer(RequestMethod method, Result<Json, SdkError> result) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(method, std::move(result));
  }
  // Returns a copy made under the lock, so the test can inspect it while the meeting goes on
  // sending requests.
  std::vector<std::pair<RequestMethod, Json>> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // These four public members are the script that tests set directly, without the lock. Set them
  // before starting the call that reads them.
  std::size_t consumers = 0;
  std::optional<std::string> pending_switch_room;
  Status<SdkError> switch_result{ok_unit};
  std::deque<std::vector<TrackStatsEntry>> stats_script;

 private:
  // Locks mu_ by itself; a caller must not already hold it.
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::shared_ptr<RoomEvents> events_;
  mutable std::mutex mu_;
  // Keyed by method alone, not by the data sent: subscriptions to two different topics get the
  // same scripted answer.
  std::map<RequestMethod, Result<Json, SdkError>> answers_;
  std::vector<std::pair<RequestMethod, Json>> requests_;
  std::vector<std::string> calls_;
};

// Writes every listener call it gets as one line ("joined p1", "left p1 1005", ...).
class RecordingListener : public MeetingEventListener {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // Entry i belongs to entry i of lines(). Calls recorded without a payload have a null here,
  // which keeps the indexes matched.
  std::vector<Json> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

  void on_error(MeetingError e) override { add("error " + e.message); }
  void on_meeting_joined(Json d) override { add("meeting_joined", d); }
  void on_meeting_left(Json d) override { add("meeting_left", d); }
  void on_meeting_state_changed(std::string s) override { add("state " + s); }
  void on_participant_joined(std::shared_ptr<Participant> p) override { add("joined " + p->id()); }
  // The reason is written as the enum's number, so expected lines depend on the numeric values of
  // LeaveReason.
  void on_participant_left(std::shared_ptr<Participant> p, LeaveReason r) override {
    add("left " + p->id() + " " + std::to_string(static_cast<int>(r)));
  }
  void on_agent_joined(std::shared_ptr<Participant> p) override { add("agent_joined " + p->id()); }
  void on_agent_left(std::shared_ptr<Participant> p, LeaveReason r) override {
    add("agent_left " + p->id() + " " + std::to_string(static_cast<int>(r)));
  }
  // A missing peer id is written as "-", which keeps "nobody speaks" visible in the line.
  void on_speaker_changed(ActiveSpeakerData s) override {
    add("speaker " + s.peer_id.value_or("-"));
  }
  void on_presenter_changed(Json d) override { add("presenter", d); }
  void on_chat_message(Json d) override { add("chat", d); }
  void on_recording_state_changed(std::string s) override { add("recording " + s); }
  void on_hls_playable_state_changed(Json d) override { add("hls_playable", d); }
  void on_whiteboard_started(Json d) override { add("whiteboard_started", d); }
  void on_whiteboard_stopped(Json d) override { add("whiteboard_stopped", d); }
  // The suffix marks whether the request carried a meeting: requester "p1" gives "mic p1 meeting"
  // with one and "mic p1" without. A missing requester is written as "-".
  void on_mic_requested(DeviceRequest r) override {
    add("mic " + r.requester_id.value_or("-") + (r.meeting ? " meeting" : ""));
  }
  void on_webcam_requested(DeviceRequest r) override {
    add("webcam " + r.requester_id.value_or("-") + (r.is_webcam ? " camera" : ""));
  }
  void on_pin_state_changed(Json d) override { add("pin", d); }
  // Records whether the responder came with a room client, but does not keep the responder, so a
  // test that wants to answer the request needs its own listener.
  void on_entry_requested(std::string id, std::string name, EntryResponder r) override {
    add("entry_requested " + id + " " + name + (r.room_client ? " responder" : ""));
  }
  void on_entry_responded(Json d) override { add("entry_responded", d); }
  // The span is read during the call and just its size is kept, so nothing refers to the bytes
  // afterwards. Five binary bytes from "p1" on label "ctl" become "dc p1 ctl 5 binary".
  void on_data_channel_message(std::span<const std::uint8_t> data, std::string_view from,
                               bool binary, std::string_view label) override {
    add("dc " + std::string(from) + " " + std::string(label) + " " + std::to_string(data.size()) +
        (binary ? " binary" : " text"));
  }
  void on_topic_messages(Json d) override { add("topic_messages", d); }
  void on_realtime_store_changed(std::string key, std::optional<std::string> value,
                                 std::string by) override {
    add("store " + key + " " + value.value_or("<none>") + " " + by);
  }
  void on_local_stream_enabled(std::string id, std::string producer, std::string kind) override {
    add("local_on " + id + " " + producer + " " + kind);
  }
  void on_local_stream_disabled(std::string id, std::string producer, std::string kind) override {
    add("local_off " + id + " " + producer + " " + kind);
  }
  void on_transport_stats(TransportSample s) override {
    add("transport " + std::to_string(s.send_kbps));
  }

 protected:
  // Both vectors grow under one lock, so they have the same length whenever a reader looks. The
  // lock is needed because listener calls arrive from the event task while the test thread reads.
  void add(std::string line, Json payload = nullptr) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    payloads_.push_back(std::move(payload));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Json> payloads_;
};

// A meeting over a FakeRoomLink on its own runtime.
class MeetingFixture : public ::testing::Test {
 protected:
  MeetingFixture() = default;

  static MeetingConfig basic_config() {
    MeetingConfig config;
    config.token = "secret-token";
    config.meeting_id = "room-a";
    config.participant_id = "me";
    config.participant_name = "Local";
    return config;
  }

  void SetUp() override {
    // This state lives outside the fixture object, so the fresh fixture that gtest makes for each
    // test does not reset it.
    peer_registry_clear_for_tests();
    build(basic_config());
  }

  // Makes a new channel, meeting and listener, so a test may call it again with its own config to
  // replace those from SetUp. It returns void because ASSERT_TRUE needs that; a failed assertion
  // leaves this function, not the calling test.
  void build(MeetingConfig config) {
    events = make_room_events();
    MeetingEnvironment env;
    env.executor = runtime.executor();
    // Reads the events member when it runs, so the channel must be made before the meeting. It
    // captures the fixture by pointer, and link stays null until it has been called.
    env.room_client_builder = [this](RoomClientSetup setup) -> Result<RoomClientParts, SdkError> {
      seen_setup = setup;
      link = std::make_shared<FakeRoomLink>(events);
      RoomClientParts parts;
      parts.link = link;
      // The receiver is opened here, before any event task exists. Events sent from now on wait in
      // it until the task starts.
      parts.events.emplace(events->subscribe(setup.executor));
      return parts;
    };
    auto made = Meeting::make(std::move(config), std::move(env));
    ASSERT_TRUE(made) << made.error().message();
    meeting = *made;
    listener = std::make_shared<RecordingListener>();
    // Registered first, so a test that adds one listener of its own sees a count of 2.
    meeting->add_event_listener(listener);
  }

  // Applies events one after the other, as the event task would.
  void apply(RoomEvent event) { runtime.run_sync(meeting->handle_event(std::move(event))); }

  // Sends through the channel and waits until the event task has handled `n` in all.
  void send(RoomEvent event) { emit_room_event(*events, std::move(event)); }
  // Compares the meeting's running total, not the events since the last wait: after waiting for 1,
  // two more events need wait_handled(3).
  bool wait_handled(std::uint64_t n) {
    return teleop::testing::eventually([&] { return meeting->event_counters().handled >= n; });
  }

  static RoomEvent joined(std::string id, std::optional<std::string> peer_type = std::nullopt) {
    PeerData peer;
    peer.id = std::move(id);
    // Uses peer.id because the id argument has already been moved from. Peer "p1" gets the display
    // name "name-p1".
    peer.display_name = "name-" + peer.id;
    peer.peer_type = std::move(peer_type);
    return room_event::NewPeer{std::move(peer)};
  }
  static RoomEvent left(std::string id, LeaveReason reason = LeaveReason::RemovePeer) {
    return room_event::PeerClosed{std::move(id), reason};
  }
  static RoomEvent consumer(std::string peer, std::string consumer_id,
                            std::shared_ptr<engine::RemoteTrack> track,
                            std::optional<Json> app_data = std::nullopt,
                            Json rtp_parameters = Json::object()) {
    room_event::NewConsumer e;
    e.consumer.id = std::move(consumer_id);
    // Built from the consumer id after the move: consumer "c1" belongs to producer "prod-c1".
    e.consumer.producer_id = "prod-" + e.consumer.id;
    // A null track counts as video. The track has to be read here, before it is moved into the
    // event below.
    e.consumer.kind = track && track->kind() == engine::MediaKind::Audio ? "audio" : "video";
    e.consumer.rtp_parameters = std::move(rtp_parameters);
    e.consumer.peer_id = std::move(peer);
    e.consumer.app_data = std::move(app_data);
    e.track = std::move(track);
    return e;
  }

  // Declared first and so destroyed last: the fixture lets go of the meeting and the link before
  // the runtime whose executor they were given.
  RoomRuntime runtime{"meeting-test"};
  std::shared_ptr<RoomEvents> events;
  std::shared_ptr<FakeRoomLink> link;
  std::optional<RoomClientSetup> seen_setup;
  std::shared_ptr<Meeting> meeting;
  std::shared_ptr<RecordingListener> listener;
};

}  // namespace teleop::room::test_meeting

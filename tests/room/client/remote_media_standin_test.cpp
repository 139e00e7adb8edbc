// Remote media against the room stand-in: a second peer's producers reach the first as
// server requests it consumes (each consumer with its own track), the notifications that
// follow (pause, resume, layers, active speaker, pub-sub, consumer and peer closing), a
// leave that a silent forwarding unit cannot hold, and what a join writes to the logs and
// the tracer. The engine is the fake one: these are about signalling and the client's own
// state, not about packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "room/client/client_areas.hpp"
#include "room/client/fake_engine.hpp"
#include "room/client/room_client.hpp"
#include "room/client/session_fixture.hpp"
#include "room/client/test_door.hpp"
#include "room/tracer/redaction.hpp"
#include "room/tracer/tracer.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/private_network.hpp"
#include "support/room_standin.hpp"

namespace teleop::room::remote_media_standin_test {
namespace {

using namespace std::chrono_literals;
using namespace test_session;
using teleop::testing::RoomStandIn;
using Strings = std::vector<std::string>;

#define NEEDS_PRIVATE_NETWORK()                                     \
  do {                                                              \
    if (!teleop::testing::run_here_or_in_private_network()) return; \
  } while (0)

// An engine offer with one audio and one video section, as the send side's publication
// reads it.
const std::string kMediaOffer =
    "v=0\r\no=- 46117 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "a=fingerprint:sha-256 11:22:33\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=sendonly\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=ssrc:5 cname:x\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:1\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=sendonly\r\na=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\na=ssrc:7 cname:x\r\n";

// Every room event of one client, kept in arrival order.
class Events {
 public:
  Events(RoomEvents& events, RoomRuntime& rt) : receiver_(events.subscribe(rt.executor())) {}

  template <class E>
  std::vector<E> of() {
    pump();
    std::vector<E> out;
    for (const auto& e : seen_) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  // Waits until at least `n` events of kind E have arrived.
  template <class E>
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return teleop::testing::eventually([&] { return of<E>().size() >= n; }, limit);
  }
  // The consumer and peer events in order: "NewConsumer:<id>", "ConsumerClosed:<id>",
  // "PeerClosed:<peer>/<code>".
  Strings consumer_trail() {
    pump();
    Strings out;
    for (const auto& e : seen_) {
      if (const auto* c = std::get_if<room_event::NewConsumer>(&e)) {
        out.push_back("NewConsumer:" + c->consumer.id);
      } else if (const auto* closed = std::get_if<room_event::ConsumerClosed>(&e)) {
        out.push_back("ConsumerClosed:" + closed->consumer_id);
      } else if (const auto* peer = std::get_if<room_event::PeerClosed>(&e)) {
        out.push_back("PeerClosed:" + peer->peer_id + "/" +
                      std::to_string(static_cast<int>(peer->reason)));
      }
    }
    return out;
  }
  std::vector<std::string> names() {
    pump();
    std::vector<std::string> out;
    for (const auto& e : seen_) out.emplace_back(room_event_name(e));
    return out;
  }

 private:
  void pump() {
    while (auto item = receiver_.try_recv()) {
      if (auto* e = std::get_if<RoomEvent>(&*item)) seen_.push_back(std::move(*e));
    }
  }
  RoomEvents::Receiver receiver_;
  std::vector<RoomEvent> seen_;
};

// One participant: a room client on its own fake engine, with its room events.
struct Participant {
  Participant(const RoomStandIn& standin, RoomRuntime& rt, const std::string& id, MeetingMode mode)
      : engine(std::make_shared<fake::Factory>()),
        client([&] {
          auto config = standin_config(standin, id, mode);
          config.engine = engine;
          return RoomClient::create(std::move(config), make_room_events());
        }()),
        events(events_of(client), rt) {}

  std::shared_ptr<fake::Factory> engine;
  std::shared_ptr<RoomClient> client;
  Events events;
};

std::vector<nlohmann::json> server_requests_to(const RoomStandIn& standin, const std::string& peer,
                                               const std::string& method) {
  return standin.events_where([&](const nlohmann::json& e) {
    return e.value("event", "") == "send" && e.value("peer", "") == peer &&
           e["message"].value("request", false) && e["message"].value("method", "") == method;
  });
}

Result<std::shared_ptr<Producer>, SdkError> publish(RoomRuntime& rt, Participant& who,
                                                    const std::string& kind,
                                                    const std::string& track_id) {
  who.engine->connection(0)->offers.push(kMediaOffer);
  return run(rt, who.client->produce_track(Json{{"label", track_id}},
                                           fake::local_track(kind, track_id), {}, kind));
}

// A viewer in the room, then a robot that publishes a microphone and a camera: the viewer
// is offered both as newConsumer server requests. The robot's join also opened its two
// data producers, which the viewer consumes as data consumers.
struct TwoPeers {
  explicit TwoPeers(const RoomStandIn& s) : standin(s) {}

  // Returns the kind of each consumer the viewer was offered, by consumer id.
  std::optional<std::map<std::string, std::string>> publish_both() {
    if (!run(rt, viewer.client->run_join())) return std::nullopt;
    if (!run(rt, robot.client->run_join())) return std::nullopt;
    auto mic = publish(rt, robot, "audio", "mic");
    auto cam = publish(rt, robot, "video", "cam");
    if (!mic || !cam) return std::nullopt;
    mic_id = (*mic)->id;
    cam_id = (*cam)->id;
    if (!teleop::testing::eventually(
            [&] { return server_requests_to(standin, "viewer", "newConsumer").size() == 2; })) {
      return std::nullopt;
    }
    std::map<std::string, std::string> kinds;
    for (const auto& r : server_requests_to(standin, "viewer", "newConsumer")) {
      kinds[r["message"]["data"]["id"]] = r["message"]["data"]["kind"];
    }
    return kinds;
  }
  // The consumer whose resumeConsumer the viewer has sent as its `n`-th (from 1).
  std::optional<std::string> resumed(std::size_t n) {
    std::optional<std::string> id;
    teleop::testing::eventually([&] {
      auto sent = standin.requests("viewer", "resumeConsumer");
      if (sent.size() < n) return false;
      id = sent[n - 1]["data"]["consumerId"].get<std::string>();
      return true;
    });
    return id;
  }
  std::shared_ptr<fake::PeerConnection> viewer_recv() { return viewer.engine->connection(0); }
  bool fire(const std::string& kind, const std::string& track_id) {
    return viewer_recv()->fire_track(fake::remote_track(kind, track_id), {"remote-stream"});
  }

  const RoomStandIn& standin;
  RoomRuntime rt;
  Participant viewer{standin, rt, "viewer", MeetingMode::RECV_ONLY};
  Participant robot{standin, rt, "robot", MeetingMode::SEND_AND_RECV};
  std::string mic_id;
  std::string cam_id;
};

// The consumer of `kind` among those offered.
std::string consumer_of(const std::map<std::string, std::string>& kinds, const std::string& kind) {
  for (const auto& [id, k] : kinds) {
    if (k == kind) return id;
  }
  return {};
}

// Each consume takes only the track named after its own consumer: tracks of the other
// consumer and of nobody that arrive first are kept for their own consumes, and the second
// consume then finds its track at once.
TEST(RoomRemoteMedia, EachConsumerGetsItsOwnTrackWhateverOrderTheTracksCameIn) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin;
  ASSERT_TRUE(standin.ready()) << standin.log();
  TwoPeers room(standin);
  auto offered = room.publish_both();
  ASSERT_TRUE(offered) << standin.log();
  const auto& kinds = *offered;
  ASSERT_EQ(kinds.size(), 2u);

  // The viewer works on one consumer at a time: the first is resumed and waits for its
  // track. The other consumer's track and a stray one come first.
  auto first = room.resumed(1);
  ASSERT_TRUE(first) << standin.log();
  ASSERT_TRUE(kinds.contains(*first));
  const std::string second =
      kinds.begin()->first == *first ? kinds.rbegin()->first : kinds.begin()->first;
  ASSERT_TRUE(room.fire(kinds.at(second), second));
  ASSERT_TRUE(room.fire("video", "nobodys-track"));
  ASSERT_TRUE(room.fire(kinds.at(*first), *first));

  ASSERT_TRUE(room.viewer.events.wait_for<room_event::NewConsumer>(2)) << standin.log();
  const auto consumed = room.viewer.events.of<room_event::NewConsumer>();
  ASSERT_EQ(consumed.size(), 2u);
  EXPECT_EQ(consumed[0].consumer.id, *first);
  EXPECT_EQ(consumed[1].consumer.id, second);
  for (const auto& c : consumed) {
    ASSERT_TRUE(c.track);
    EXPECT_EQ(c.track->id(), c.consumer.id);
    EXPECT_EQ(c.consumer.peer_id, "robot");
    EXPECT_EQ(c.consumer.kind, kinds.at(c.consumer.id));
    EXPECT_EQ(c.consumer.producer_id, c.consumer.kind == "audio" ? room.mic_id : room.cam_id);
  }
  // Both accepted at once; both resumed; the receive transport connected once, whether the
  // data consumers or the first consume got there first.
  auto answers = standin.events_where([](const auto& e) {
    return e.value("event", "") == "answer" && e.value("peer", "") == "viewer" &&
           e.value("method", "") == "newConsumer";
  });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0]["ok"].get<bool>());
  EXPECT_EQ(standin.requests("viewer", "resumeConsumer").size(), 2u);
  EXPECT_EQ(standin.requests("viewer", "connectWebRtcTransport").size(), 1u);
  const auto registered =
      on_strand(room.rt, [&] { return consumers_of(room.viewer.client).consumers; });
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered.at(*first)->track->id(), *first);
  // The stray track stays for a consume of its own.
  EXPECT_EQ(consumers_of(room.viewer.client).track_sender->size(), 1u);

  run(room.rt, room.robot.client->leave());
  run(room.rt, room.viewer.client->leave());
}

// What the forwarding unit says about consumers and peers after the consumes: pause,
// resume and layers of a known consumer (an unknown one changes nothing), the active
// speaker, a pub-sub message between the two peers, a producer closed by its owner, a peer
// removed with its consumers and data consumers, and finally the robot's own leave.
TEST(RoomRemoteMedia, NotificationsAboutConsumersAndPeersFollowTheRoom) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin;
  ASSERT_TRUE(standin.ready()) << standin.log();
  TwoPeers room(standin);
  auto offered = room.publish_both();
  ASSERT_TRUE(offered) << standin.log();
  const std::string mic = consumer_of(*offered, "audio");
  const std::string cam = consumer_of(*offered, "video");
  ASSERT_FALSE(mic.empty() || cam.empty());
  ASSERT_TRUE(room.fire("audio", mic));
  ASSERT_TRUE(room.fire("video", cam));
  ASSERT_TRUE(room.viewer.events.wait_for<room_event::NewConsumer>(2)) << standin.log();
  ASSERT_TRUE(teleop::testing::eventually([&] {
    return on_strand(room.rt, [&] { return data_of(room.viewer.client).data_consumers; }).size() ==
           2;
  }));

  // Pause, resume and layers, told on cue.
  const std::string consumer = R"({"consumerId":")" + cam + R"("})";
  ASSERT_TRUE(standin.command("notify viewer consumerPaused " + consumer));
  ASSERT_TRUE(standin.command(R"(notify viewer consumerPaused {"consumerId":"unknown"})"));
  ASSERT_TRUE(standin.command("notify viewer consumerResumed " + consumer));
  ASSERT_TRUE(standin.command(R"(notify viewer consumerLayersChanged {"consumerId":")" + cam +
                              R"(","spatialLayer":300,"temporalLayer":1})"));
  ASSERT_TRUE(standin.command(R"(notify viewer activeSpeaker {"peerId":"robot","volume":-20})"));
  ASSERT_TRUE(room.viewer.events.wait_for<room_event::ActiveSpeaker>(1));
  const auto paused = room.viewer.events.of<room_event::ConsumerPaused>();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].consumer_id, cam);
  EXPECT_EQ(paused[0].peer_id, "robot");
  EXPECT_EQ(paused[0].kind, "video");
  ASSERT_EQ(room.viewer.events.of<room_event::ConsumerResumed>().size(), 1u);
  const auto layers = room.viewer.events.of<room_event::ConsumerLayersChanged>();
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].peer_id, "robot");
  EXPECT_EQ(layers[0].spatial_layer, 44);
  EXPECT_EQ(room.viewer.events.of<room_event::ActiveSpeaker>()[0].speaker.peer_id, "robot");

  // A pub-sub message from the robot reaches the subscribed viewer.
  ASSERT_TRUE(run(room.rt, room.viewer.client->send_request(RequestMethod::PubsubSubscribe,
                                                            Json{{"topic", "teleop/v2/ctl"}})));
  ASSERT_TRUE(run(room.rt, room.robot.client->send_request(
                               RequestMethod::PubsubPublish,
                               Json{{"topic", "teleop/v2/ctl"}, {"message", "estop"}})));
  ASSERT_TRUE(room.viewer.events.wait_for<room_event::PubsubMessage>(1));
  const auto message = room.viewer.events.of<room_event::PubsubMessage>()[0].message;
  EXPECT_EQ(message.message, "estop");
  EXPECT_EQ(message.sender_id.value_or(""), "robot");

  // The robot withdraws its camera: the viewer's consumer of it closes.
  run(room.rt, room.robot.client->close_producer(room.cam_id));
  ASSERT_TRUE(room.viewer.events.wait_for<room_event::ConsumerClosed>(1));
  EXPECT_EQ(room.viewer.events.of<room_event::ConsumerClosed>()[0].peer_id, "robot");
  EXPECT_FALSE(
      on_strand(room.rt, [&] { return consumers_of(room.viewer.client).consumers; }).contains(cam));

  // The room removes the robot while the viewer still consumes its microphone and data
  // producers: the consumer goes first, then the peer; the data consumers go too.
  ASSERT_TRUE(standin.command(R"(notify viewer peerClosed {"peerId":"robot","reason":1002})"));
  ASSERT_TRUE(room.viewer.events.wait_for<room_event::PeerClosed>(1));
  EXPECT_TRUE(
      on_strand(room.rt, [&] { return consumers_of(room.viewer.client).consumers; }).empty());
  EXPECT_TRUE(
      on_strand(room.rt, [&] { return data_of(room.viewer.client).data_consumers; }).empty());

  // The robot leaves by itself: the room closes what it still had (the microphone's
  // consumer, which the viewer no longer holds but still reports) and says why it left.
  run(room.rt, room.robot.client->leave());
  ASSERT_TRUE(room.viewer.events.wait_for<room_event::PeerClosed>(2)) << standin.log();
  const auto trail = room.viewer.events.consumer_trail();
  ASSERT_EQ(trail.size(), 7u) << ::testing::PrintToString(trail);
  EXPECT_EQ(Strings(trail.begin() + 2, trail.end()),
            (Strings{"ConsumerClosed:" + cam, "ConsumerClosed:" + mic, "PeerClosed:robot/1002",
                     "ConsumerClosed:" + mic, "PeerClosed:robot/1101"}));
  run(room.rt, room.viewer.client->leave());
}

// Faults of the forwarding unit while the viewer consumes: the resume of the first consumer
// is refused, answered late, or its connection drops. A refused consume is logged and the
// next one still works; a late answer is waited for; a dropped connection ends the loops
// without a crash, and the leave after it completes.
TEST(RoomRemoteMedia, AConsumeSurvivesARefusalWaitsForASlowAnswerAndEndsOnADrop) {
  NEEDS_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    const char* rule;
    std::size_t consumed;  // NewConsumer events expected
  };
  const std::vector<Case> cases = {
      {"refused",
       R"({"peer":"viewer","method":"resumeConsumer","times":1,)"
       R"("reject":{"errorCode":500,"errorReason":"consumer gone"}})",
       1},
      {"slow", R"({"peer":"viewer","method":"resumeConsumer","times":1,"delayMs":1500})", 2},
      {"dropped", R"({"peer":"viewer","method":"resumeConsumer","drop":true})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomStandIn standin{{"--fault", c.rule}};
    ASSERT_TRUE(standin.ready()) << standin.log();
    teleop::testing::LogCapture warnings("zentrova::room_client::message_loop=warn");
    TwoPeers room(standin);
    auto offered = room.publish_both();
    ASSERT_TRUE(offered) << standin.log();
    for (const auto& [id, kind] : *offered) ASSERT_TRUE(room.fire(kind, id));
    auto first = room.resumed(1);
    ASSERT_TRUE(first) << standin.log();

    if (c.consumed > 0) {
      ASSERT_TRUE(room.viewer.events.wait_for<room_event::NewConsumer>(c.consumed))
          << standin.log();
    } else {
      ASSERT_TRUE(standin.wait_for([](const auto& e) {
        return e.value("event", "") == "disconnect" && e.value("peer", "") == "viewer";
      }));
    }
    const auto consumed = room.viewer.events.of<room_event::NewConsumer>();
    ASSERT_EQ(consumed.size(), c.consumed);
    const auto failures = warnings.messages_at(log::Level::Warn);
    if (c.consumed == 2) {
      EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
      EXPECT_EQ(consumed[0].consumer.id, *first);
    } else {
      ASSERT_TRUE(teleop::testing::eventually(
          [&] { return !warnings.messages_at(log::Level::Warn).empty(); }));
      const auto text = warnings.messages_at(log::Level::Warn)[0];
      EXPECT_EQ(text.rfind("Failed to consume consumer=" + *first + ": ", 0), 0u) << text;
      if (c.consumed == 1) {
        EXPECT_EQ(text, "Failed to consume consumer=" + *first + ": RTC error: consumer gone");
        EXPECT_NE(consumed[0].consumer.id, *first);
      }
    }
    EXPECT_EQ(on_strand(room.rt, [&] { return consumers_of(room.viewer.client).consumers; }).size(),
              c.consumed);
    run(room.rt, room.robot.client->leave(), 10s);
    run(room.rt, room.viewer.client->leave(), 10s);
  }
}

// A peer whose connection drops is reported with the websocket reason, and a rejoin after
// a leave starts loops that hear the room again.
TEST(RoomRemoteMedia, ADroppedPeerIsReportedAndARejoinedClientHearsTheRoomAgain) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin;
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  Participant viewer(standin, rt, "viewer", MeetingMode::SIGNALLING_ONLY);
  Participant robot(standin, rt, "robot", MeetingMode::SIGNALLING_ONLY);
  ASSERT_TRUE(run(rt, viewer.client->run_join()));
  ASSERT_TRUE(run(rt, robot.client->run_join()));
  ASSERT_TRUE(viewer.events.wait_for<room_event::NewPeer>(1));

  ASSERT_TRUE(standin.command("drop robot"));
  ASSERT_TRUE(viewer.events.wait_for<room_event::PeerClosed>(1)) << standin.log();
  EXPECT_EQ(viewer.events.consumer_trail(), (Strings{"PeerClosed:robot/1001"}));
  run(rt, robot.client->leave());

  // The viewer leaves and comes back: the old loops are gone, the new ones hear the room.
  const auto old_token = steps_of(viewer.client).loop_token();
  run(rt, viewer.client->leave());
  EXPECT_TRUE(old_token.is_cancelled());
  ASSERT_TRUE(run(rt, viewer.client->run_join()));
  EXPECT_FALSE(steps_of(viewer.client).loop_token().same_as(old_token));
  EXPECT_FALSE(steps_of(viewer.client).loop_token().is_cancelled());
  ASSERT_TRUE(standin.command(R"(notify viewer chatMessage {"text":"back"})"));
  ASSERT_TRUE(viewer.events.wait_for<room_event::ChatMessage>(1));
  const auto chats = viewer.events.of<room_event::ChatMessage>();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].data["text"], "back");
  run(rt, viewer.client->leave());
}

// A forwarding unit that stops answering cannot hold a leave: each closing request is
// waited for a bounded time, and the meeting is told it is over all the same.
TEST(RoomRemoteMedia, LeaveDoesNotWaitForeverOnASilentForwardingUnit) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin{{"--fault", R"([{"method":"close","delayMs":60000},)"
                                  R"({"method":"closeProducer","silent":true}])"}};
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  Participant robot(standin, rt, "robot", MeetingMode::SIGNALLING_ONLY);
  ASSERT_TRUE(run(rt, robot.client->run_join()));
  on_strand(rt, [&] {
    producers_of(robot.client).producers = {
        {"cam-1", Producer::make("cam-1", "video", nullptr, nullptr, {})}};
  });

  const auto started = std::chrono::steady_clock::now();
  run(rt, robot.client->leave(), 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 2 * kClosingRequestTimeout + 3s);
  EXPECT_EQ(standin.requests("robot", "closeProducer").size(), 1u);
  EXPECT_EQ(standin.requests("robot", "close").size(), 1u);
  const auto names = robot.events.names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(Strings(names.end() - 3, names.end()),
            (Strings{"ProducerClosed", "MeetingStateChanged", "RoomLeft"}));
  EXPECT_TRUE(steps_of(robot.client).loop_token().is_cancelled());
}

// Records that an output which does not ask for raw attributes receives (the console and
// the trace upload are such outputs), as text.
class SanitisedRecords final : public TraceOutput {
 public:
  const TraceSeveritySet& severities() const override { return all_; }
  bool wants_raw_attributes() const override { return false; }
  bool follows_level() const override { return false; }
  std::uint32_t route_mask() const override { return 0; }
  void on_span_start(const std::string&, const std::string& name, const std::optional<std::string>&,
                     const TraceAttributes& a, TraceSeverity, bool) override {
    add(name, a);
  }
  void on_span_end(const std::string&, const std::string& name, TraceSeverity, std::uint64_t, bool,
                   const std::string& status, const TraceAttributes& a, bool) override {
    add(name + " " + status, a);
  }
  void on_log(const std::string& message, const TraceAttributes& a,
              const std::optional<std::string>&, TraceSeverity, bool) override {
    add(message, a);
  }
  void on_level_changed(SdkLogLevel) override {}
  void flush() override {}

  Strings take() {
    std::lock_guard lock(mutex_);
    return std::exchange(texts_, {});
  }
  static SanitisedRecords& global() {
    static std::shared_ptr<SanitisedRecords> output = [] {
      auto o = std::make_shared<SanitisedRecords>();
      tracer().add_output(o);
      return o;
    }();
    return *output;
  }

 private:
  void add(std::string text, const TraceAttributes& attributes) {
    for (const auto& [key, value] : attributes)
      text += " " + key + "=" + trace_value_to_text(value);
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
  }
  TraceSeveritySet all_{TraceSeverity::Debug,   TraceSeverity::Verbose, TraceSeverity::Info,
                        TraceSeverity::Warning, TraceSeverity::Error,   TraceSeverity::Critical};
  std::mutex mutex_;
  Strings texts_;
};

// A whole join with transports, data producers and one consume, at the most talkative
// level: no log line and no tracer record carries the room token, the TURN user's
// credential, the forwarding unit's ICE passwords or the client's own ICE password from
// its answer.
TEST(RoomRemoteMedia, NoSecretReachesTheLogsOrTheTracerDuringAJoinAndAConsume) {
  NEEDS_PRIVATE_NETWORK();
  const std::string token = "planted-room-token-5501";
  RoomStandIn standin{{"--room", "room1=" + token, "--ice-servers",
                       R"([{"urls":["turn:127.0.0.1:3478?transport=udp"],)"
                       R"("username":"turn-user","credential":"planted-turn-credential"}])"}};
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  auto& records = SanitisedRecords::global();
  (void)records.take();
  teleop::testing::LogCapture capture("trace");
  struct Talkative {
    SdkLogLevel before = tracer().level();
    Talkative() { tracer().set_level(SdkLogLevel::All); }
    ~Talkative() { tracer().set_level(before); }
  } talkative;

  auto make = [&](const std::string& id, MeetingMode mode) {
    auto config = standin_config(standin, id, mode, "room1", token);
    auto engine = std::make_shared<fake::Factory>();
    config.engine = engine;
    return std::make_pair(engine, RoomClient::create(std::move(config), make_room_events()));
  };
  auto [viewer_engine, viewer] = make("viewer", MeetingMode::RECV_ONLY);
  Events viewer_events(events_of(viewer), rt);
  ASSERT_TRUE(run(rt, viewer->run_join())) << standin.log();
  // The viewer's engine answers with its own ICE credentials.
  const std::string client_password = "planted-client-ice-password";
  for (int i = 0; i < 4; ++i) {
    std::string answer = fake::kDefaultFakeSdp;
    answer += "a=ice-ufrag:cl1\r\na=ice-pwd:" + client_password + "\r\n";
    viewer_engine->connection(0)->answers.push(answer);
  }
  auto [robot_engine, robot] = make("robot", MeetingMode::SEND_AND_RECV);
  ASSERT_TRUE(run(rt, robot->run_join())) << standin.log();
  robot_engine->connection(0)->offers.push(kMediaOffer);
  auto cam =
      run(rt, robot->produce_track(Json::object(), fake::local_track("video", "cam"), {}, "video"));
  ASSERT_TRUE(cam) << cam.error().message();
  std::optional<std::string> consumer;
  ASSERT_TRUE(teleop::testing::eventually([&] {
    auto sent = standin.requests("viewer", "resumeConsumer");
    if (sent.empty()) return false;
    consumer = sent[0]["data"]["consumerId"].get<std::string>();
    return true;
  })) << standin.log();
  ASSERT_TRUE(
      viewer_engine->connection(0)->fire_track(fake::remote_track("video", *consumer), {"s"}));
  ASSERT_TRUE(viewer_events.wait_for<room_event::NewConsumer>(1));

  Strings secrets{token, "planted-turn-credential", client_password, "standin-jwt"};
  for (const auto& client : {viewer, robot}) {
    for (const auto& params :
         {on_strand(rt, [&] { return transports_of(client).recv_transport_params; }),
          on_strand(rt, [&] { return transports_of(client).send_transport_params; })}) {
      if (params) secrets.push_back((*params)["iceParameters"]["password"]);
    }
  }
  ASSERT_EQ(secrets.size(), 7u);  // the viewer has no send transport
  run(rt, robot->leave());
  run(rt, viewer->leave());

  const auto lines = capture.lines();
  const auto traced = records.take();
  // The capture saw the steps that handle them: the configuration, the transports and
  // the consume's descriptions.
  auto logged = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(logged("consume: local answer SDP"));
  EXPECT_TRUE(logged("createWebRtcTransport"));
  EXPECT_FALSE(traced.empty());
  for (const auto& secret : secrets) {
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& record : traced) {
      EXPECT_EQ(record.find(secret), std::string::npos) << record;
    }
  }
}

}  // namespace
}  // namespace teleop::room::remote_media_standin_test

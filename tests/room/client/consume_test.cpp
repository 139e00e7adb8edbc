#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "fake_engine.hpp"
#include "room/client/bare_client.hpp"
#include "room/client/client_areas.hpp"
#include "room/client/consume.hpp"
#include "room/client/message_loop.hpp"
#include "room/client/room_client.hpp"
#include "room/client/test_door.hpp"
#include "scripted_peer.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "trace_probe.hpp"

namespace teleop::room::consume_test {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedPeer;
using test_support::TraceProbe;
using test_support::with_text;

Json parse(const std::string& text) { return read_json(text).value(); }

const char* kRecvParams = R"({"id":"recv-1",
  "iceParameters":{"usernameFragment":"uf1","password":"icepassword123","iceLite":true},
  "iceCandidates":[{"foundation":"c","protocol":"udp","priority":1,"ip":"127.0.0.1",
    "port":40000,"type":"host"}],
  "dtlsParameters":{"role":"auto","fingerprints":[{"algorithm":"sha-256","value":"01:02"}]}})";

ConsumerData consumer_data(const std::string& id, const std::string& kind = "video",
                           const std::string& peer = "p2") {
  ConsumerData c;
  c.id = id;
  c.producer_id = "prod-" + id;
  c.kind = kind;
  c.peer_id = peer;
  c.rtp_parameters = parse(
      kind == "audio" ? R"({"codecs":[{"mimeType":"audio/opus","payloadType":100,"clockRate":48000,
                "channels":2}],"encodings":[{"ssrc":1111}],"rtcp":{"cname":"cn"}})"
                      : R"({"codecs":[{"mimeType":"video/VP8","payloadType":101,"clockRate":90000}],
                "encodings":[{"ssrc":2222}],"rtcp":{"cname":"cn"}})");
  return c;
}

Json consumer_json(const ConsumerData& c) {
  return Json{{"id", c.id},
              {"producerId", c.producer_id},
              {"kind", c.kind},
              {"peerId", c.peer_id},
              {"rtpParameters", c.rtp_parameters}};
}

// A room client with a receive transport on a fake peer connection, signalling to the
// scripted peer, and the join's on-track handler installed (the test thread stands in for
// the engine's).
struct ConsumeFixture : ::testing::Test, test::BareClient {
  ScriptedPeer peer;
  std::shared_ptr<fake::PeerConnection> pc =
      std::make_shared<fake::PeerConnection>(engine::PeerConnectionConfig{}, "recv-pc");
  std::shared_ptr<ProtooClient> signaling;

  void SetUp() override {
    ASSERT_TRUE(peer.up()) << peer.log();
    signaling = peer.connect(rt);
    ASSERT_TRUE(signaling);
    pc->on_track(recv_track_handler(client, rt.executor()));
    on_strand(rt, [&] {
      transports_of(client).recv_transport =
          SfuTransport::make("recv-1", TransportDirection::Recieve, pc);
      transports_of(client).recv_transport_params = parse(kRecvParams);
      connection_of(client).signaling = signaling;
    });
    (void)TraceProbe::global().take();
  }

  std::future<Result<std::shared_ptr<engine::RemoteTrack>, SdkError>> start_consume(
      ConsumerData c) {
    return rt.start(
        [](std::shared_ptr<RoomClient> client,
           ConsumerData c) -> Task<Result<std::shared_ptr<engine::RemoteTrack>, SdkError>> {
          co_return co_await steps_of(client).consume(c);
        }(client, std::move(c)));
  }
  // The requests the client sent to the peer (beyond the test's own).
  Json requests() { return ScriptedPeer::call(rt, signaling, "requests"); }
};

TEST_F(ConsumeFixture, FirstConsumeConnectsTheTransportAndEveryConsumeResumes) {
  testing::LogCapture logs("zentrova::room_client=debug");
  auto first = start_consume(consumer_data("c1"));
  ASSERT_TRUE(testing::eventually([&] { return requests().size() == 2; }, 10s));
  pc->fire_track(fake::remote_track("video", "c1", "cn"), {"cn"});
  auto track = first.get();
  ASSERT_TRUE(track) << track.error().message();
  EXPECT_EQ((*track)->id(), "c1");

  auto second = start_consume(consumer_data("c2", "audio"));
  ASSERT_TRUE(testing::eventually([&] { return requests().size() == 3; }, 10s));
  pc->fire_track(fake::remote_track("audio", "c2", "cn"), {"cn"});
  ASSERT_TRUE(second.get());

  const Json sent = requests();
  ASSERT_EQ(sent.size(), 3u) << sent.dump();
  EXPECT_EQ(sent[0]["method"], "connectWebRtcTransport");
  EXPECT_EQ(sent[0]["data"]["transportId"], "recv-1");
  EXPECT_EQ(sent[0]["data"]["dtlsParameters"]["fingerprints"][0]["algorithm"], "sha-256");
  EXPECT_EQ(sent[1]["method"], "resumeConsumer");
  EXPECT_EQ(write_json(sent[1]["data"]), R"({"consumerId":"c1"})");
  EXPECT_EQ(sent[2]["method"], "resumeConsumer");
  EXPECT_TRUE(transports_of(client).recv_transport_connected.load());

  // The second offer holds both sections.
  const auto offer = pc->calls.detail("set_remote_description", 1).value();
  EXPECT_NE(offer.find("m=video"), std::string::npos);
  EXPECT_NE(offer.find("m=audio"), std::string::npos);
  EXPECT_EQ(pc->calls.count("set_local_description"), 2u);

  // SDP goes to the log with the ICE password masked.
  bool logged_offer = false;
  const auto lines = logs.lines();
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("icepassword123"), std::string::npos) << line;
    if (line.find("consume: synthetic offer SDP for consumer=c1:\n") != std::string::npos) {
      logged_offer = true;
      EXPECT_NE(line.find("a=ice-pwd:***"), std::string::npos);
    }
  }
  EXPECT_TRUE(logged_offer);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "zentrova::room_client consume: sending connectWebRtcTransport with local "
                       "DTLS params"),
            1);
}

// A track is handed to the consume it belongs to: another consumer's track does not end
// the wait, and stays for its own consume.
TEST_F(ConsumeFixture, AnotherConsumersTrackDoesNotSatisfyTheWait) {
  pc->fire_track(fake::remote_track("video", "c-other", "cn"), {"cn"});  // left over
  auto mine = start_consume(consumer_data("c1"));
  ASSERT_TRUE(testing::eventually([&] { return requests().size() == 2; }, 10s));
  pc->fire_track(fake::remote_track("video", "c-late", "cn"), {"cn"});
  EXPECT_EQ(mine.wait_for(300ms), std::future_status::timeout);
  pc->fire_track(fake::remote_track("video", "c1", "cn"), {"cn"});
  auto track = mine.get();
  ASSERT_TRUE(track) << track.error().message();
  EXPECT_EQ((*track)->id(), "c1");

  // The others wait in the channel for their own consumes.
  auto other = start_consume(consumer_data("c-other"));
  auto got = other.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->id(), "c-other");
  auto late =
      rt.run_sync(wait_for_consumer_track(*client, consumer_data("c-late"), "", nullptr, 1s));
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)->id(), "c-late");
}

TEST_F(ConsumeFixture, TheEngineMayTellTheTrackByItsMediaSection) {
  // An engine that names tracks its own way: the section's mid ties it to the consumer.
  auto track = fake::remote_track("video", "engine-track-7", "s");
  pc->set_track_for_mid("0", track);
  auto waiting = start_consume(consumer_data("c1"));
  ASSERT_TRUE(testing::eventually([&] { return requests().size() == 2; }, 10s));
  pc->fire_track(fake::remote_track("video", "engine-track-7", "s"), {"s"});
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->id(), "engine-track-7");
}

TEST_F(ConsumeFixture, TrackWaitEndsOnTimeOrAClosedChannel) {
  auto none = rt.run_sync(wait_for_consumer_track(*client, consumer_data("c1"), "", nullptr, 50ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "RTC error: Timed out waiting for track");
  consumers_of(client).track_sender->close();
  auto closed = rt.run_sync(wait_for_consumer_track(*client, consumer_data("c1"), "", nullptr, 5s));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "RTC error: Track channel closed");
}

TEST_F(ConsumeFixture, FailuresOfTheNegotiation) {
  pc->set_remote_results.push(err(engine::WebRtcError::sdp("bad m-line")));
  auto r = start_consume(consumer_data("c1")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RTC error: setRemoteDescription failed: SDP error: bad m-line");
  pc->answers.push(err(engine::WebRtcError::rtc("no answer")));
  r = start_consume(consumer_data("c2")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RTC error: createAnswer failed: RTC error: no answer");
  pc->set_local_results.push(err(engine::WebRtcError::other("refused")));
  r = start_consume(consumer_data("c3")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RTC error: setLocalDescription failed: refused");
  // The sections stay in later offers; nothing was sent to the server.
  EXPECT_TRUE(requests().empty());
  ScriptedPeer::call(rt, signaling, "script",
                     parse(R"({"fail":{"resumeConsumer":"no such consumer"}})"));
  r = start_consume(consumer_data("c4")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RTC error: no such consumer");
  const auto offer = pc->calls.detail("set_remote_description", 3).value();
  EXPECT_NE(offer.find("a=msid:cn c1"), std::string::npos);
  EXPECT_NE(offer.find("a=msid:cn c4"), std::string::npos);

  on_strand(rt, [&] { transports_of(client).recv_transport = nullptr; });
  r = start_consume(consumer_data("c5")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RTC error: No recv transport");
}

TEST_F(ConsumeFixture, NoParametersNoDescription) {
  on_strand(rt, [&] { transports_of(client).recv_transport_params = std::nullopt; });
  auto r = start_consume(consumer_data("c1")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RTC error: No recv transport params");
  EXPECT_FALSE(on_strand(rt, [&] { return transports_of(client).recv_remote_sdp; }));
}

// The newConsumer request is answered before the consume starts its work, and the
// consumer is registered and announced once its own track has arrived.
TEST_F(ConsumeFixture, NewConsumerIsAcceptedBeforeItsWorkAndAnnouncedAfterIt) {
  rt.run_sync(steps_of(client).handle_notification({"newPeer", parse(R"({"id":"p2"})")}));
  (void)drain();
  auto c = consumer_data("c1");
  c.app_data = parse(R"({"share":true})");
  Json data = consumer_json(c);
  data["appData"] = *c.app_data;
  auto handled =
      rt.start(steps_of(client).handle_server_request(signaling, {41, "newConsumer", data}));
  ASSERT_TRUE(testing::eventually(
      [&] { return ScriptedPeer::call(rt, signaling, "answers").size() == 1; }, 10s));
  EXPECT_EQ(handled.wait_for(100ms), std::future_status::timeout);  // still waiting
  EXPECT_TRUE(drain().empty());
  pc->fire_track(fake::remote_track("video", "c1", "cn"), {"cn"});
  ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);

  auto e = drain();
  ASSERT_EQ(e.size(), 1u);
  const auto& added = std::get<2>(e[0]);
  EXPECT_EQ(added.consumer.id, "c1");
  EXPECT_EQ(added.track->id(), "c1");
  auto stored = rt.run_sync([&]() -> Task<std::shared_ptr<Consumer>> {
    auto table = &consumers_of(client).consumers;
    co_return table->count("c1") ? (*table)["c1"] : nullptr;
  }());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "video");
  EXPECT_EQ(stored->producer_id, "prod-c1");
  EXPECT_FALSE(on_strand(rt, [&] { return stored->paused; }));
  auto records = TraceProbe::global().take();
  auto a = with_text(records, "Starting participant's share stream");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0].parent);  // the participant's span
  EXPECT_EQ(a[0].attr("kind"), "share");
  EXPECT_EQ(a[1].status, "New media stream received successfully");
  auto b = with_text(records, "Emitting STREAM_ENABLE Event");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].status, "Stream event sent successfully");
  EXPECT_TRUE(on_strand(rt, [&] { return consumers_of(client).stream_spans.count("c1") == 1; }));

  // A second request with the same id replaces the record and announces again.
  auto again =
      rt.start(steps_of(client).handle_server_request(signaling, {42, "newConsumer", data}));
  ASSERT_TRUE(testing::eventually(
      [&] { return ScriptedPeer::call(rt, signaling, "answers").size() == 2; }, 10s));
  pc->fire_track(fake::remote_track("video", "c1", "cn"), {"cn"});
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_EQ(rt.run_sync([&]() -> Task<std::size_t> {
    auto table = &consumers_of(client).consumers;
    co_return table->size();
  }()),
            1u);
}

// The forwarding unit picks how many consumers it announces: once the table is full a new
// one is logged and left alone (nothing negotiated, nothing announced), while a consumer
// the table already keeps may still be renewed.
TEST_F(ConsumeFixture, TheConsumerTableIsBounded) {
  testing::LogCapture logs("zentrova::room_client::message_loop=warn");
  on_strand(rt, [&] {
    auto table = &consumers_of(client).consumers;
    for (std::size_t i = 0; i < kMaxConsumers; ++i) {
      auto kept = std::make_shared<Consumer>();
      kept->id = "kept-" + std::to_string(i);
      table->emplace(kept->id, std::move(kept));
    }
  });
  rt.run_sync(steps_of(client).handle_new_consumer(consumer_data("c-extra")));
  EXPECT_EQ(pc->calls.count("set_remote_description"), 0u);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(logs.messages_at(log::Level::Warn),
            (std::vector<std::string>{
                "Not consuming consumer=c-extra of peer=p2: already 1024 consumers (at most "
                "1024)"}));
  EXPECT_EQ(rt.run_sync([&]() -> Task<std::size_t> {
    auto table = &consumers_of(client).consumers;
    co_return table->size();
  }()),
            kMaxConsumers);

  auto renewed = consumer_data("kept-3");
  auto handled = rt.start(steps_of(client).handle_new_consumer(renewed));
  ASSERT_TRUE(
      testing::eventually([&] { return pc->calls.count("set_remote_description") == 1; }, 10s));
  pc->fire_track(fake::remote_track("video", "kept-3", "cn"), {"cn"});
  ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(drain().size(), 1u);
}

// The full five seconds: the warning carries the consumer and the error, nothing is
// registered or announced.
TEST_F(ConsumeFixture, ATrackThatNeverComesFailsTheConsumeAfterFiveSeconds) {
  testing::LogCapture logs("zentrova::room_client::message_loop=warn");
  rt.run_sync(steps_of(client).handle_server_request(
      signaling, {51, "newConsumer", consumer_json(consumer_data("c9"))}));
  EXPECT_EQ(logs.messages_at(log::Level::Warn),
            (std::vector<std::string>{
                "Failed to consume consumer=c9: RTC error: Timed out waiting for track"}));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(ScriptedPeer::call(rt, signaling, "answers").size(), 1u);
  EXPECT_TRUE(on_strand(rt, [&] { return consumers_of(client).stream_spans.empty(); }));
}

// The engine reports a track only once its first packet is in, and a producer may send
// nothing for longer than a consume waits. The track that comes after its consume gave up
// is still its consumer's: a consume waiting at that moment registers and announces it,
// unless the consumer closed meanwhile (then it is left for nobody).
TEST_F(ConsumeFixture, ATrackThatComesAfterItsConsumeGaveUpIsStillAnnounced) {
  struct Case {
    const char* name;
    bool closed_meanwhile;
    std::vector<std::string> announced;
  };
  const Case cases[] = {
      {"late track announced", false, {"c1", "c2"}},
      {"closed consumer's late track ignored", true, {"c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt.run_sync(steps_of(client).handle_notification({"newPeer", parse(R"({"id":"p2"})")}));
    auto gave_up =
        rt.run_sync(wait_for_consumer_track(*client, consumer_data("c1"), "", nullptr, 50ms));
    ASSERT_FALSE(gave_up);
    if (c.closed_meanwhile) {
      rt.run_sync(steps_of(client).handle_notification(
          {"consumerClosed", parse(R"({"consumerId":"c1","peerId":"p2"})")}));
    }
    (void)drain();
    const auto negotiated = pc->calls.count("set_remote_description");
    auto handled = rt.start(steps_of(client).handle_new_consumer(consumer_data("c2")));
    ASSERT_TRUE(testing::eventually(
        [&] { return pc->calls.count("set_remote_description") == negotiated + 1; }, 10s));
    pc->fire_track(fake::remote_track("video", "c1", "cn"), {"cn"});  // c1's first packet
    pc->fire_track(fake::remote_track("video", "c2", "cn"), {"cn"});
    ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);

    std::vector<std::string> announced;
    for (const auto& e : drain()) {
      if (e.index() == 2) announced.push_back(std::get<2>(e).consumer.id);
    }
    EXPECT_EQ(announced, c.announced);
    EXPECT_EQ(rt.run_sync([&]() -> Task<std::size_t> {
      co_return consumers_of(client).consumers.count("c1");
    }()),
              c.closed_meanwhile ? 0u : 1u);
  }
}

// A late track with no consume after it: its arrival alone has it registered and announced
// (a camera whose first packet comes after its consume gave up is still recorded). Tracks
// of consumers nobody gave up on stay in the channel, in their order, for their consumes.
TEST_F(ConsumeFixture, ALateTrackIsAnnouncedWithoutAnotherConsume) {
  rt.run_sync(steps_of(client).handle_notification({"newPeer", parse(R"({"id":"p2"})")}));
  auto gave_up =
      rt.run_sync(wait_for_consumer_track(*client, consumer_data("c1"), "", nullptr, 50ms));
  ASSERT_FALSE(gave_up);
  (void)drain();

  pc->fire_track(fake::remote_track("video", "other-1", "cn"), {"cn"});
  pc->fire_track(fake::remote_track("video", "c1", "cn"), {"cn"});  // c1's first packet
  pc->fire_track(fake::remote_track("video", "other-2", "cn"), {"cn"});

  std::vector<std::string> announced;
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& e : drain()) {
          if (e.index() == 2) announced.push_back(std::get<2>(e).consumer.id);
        }
        return !announced.empty();
      },
      10s));
  EXPECT_EQ(announced, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(on_strand(rt,
                      [&] {
                        auto& consumers = consumers_of(client);
                        return std::make_pair(consumers.consumers.count("c1"),
                                              consumers.given_up.size());
                      }),
            std::make_pair(std::size_t{1}, std::size_t{0}));

  // The strand has run every sweep the three tracks started: the others wait, in order.
  std::vector<std::string> left;
  on_strand(rt, [&] {
    while (auto received = consumers_of(client).track_receiver->try_recv()) {
      left.push_back(received->track->id());
    }
    return 0;
  });
  EXPECT_EQ(left, (std::vector<std::string>{"other-1", "other-2"}));
  EXPECT_TRUE(drain().empty());
}

// The engine calls the on-track handler on threads of its own, and its peer connection may
// outlive the client and the runtime: calls keep coming while the runtime ends (the client
// still held somewhere), then the client too, and after both. They only queue: a sweep
// bound for the runtime that has gone is dropped, and nothing of that runtime is touched.
TEST(RecvTrackHandler, TheEngineMayCallItWhileTheClientAndItsRuntimeEnd) {
  testing::LogCapture quiet("zentrova::room_client=warn");
  auto rt = std::make_unique<RoomRuntime>();
  std::shared_ptr<RoomClient> client = RoomClient::create(RoomClientConfig{}, nullptr);
  const engine::TrackCallback handler = recv_track_handler(client, rt->executor());
  // A consume gave up on its track: every track from now on is swept on the client's strand.
  ASSERT_FALSE(
      rt->run_sync(wait_for_consumer_track(*client, consumer_data("c1"), "", nullptr, 10ms)));
  ASSERT_TRUE(consumers_of(client).sweep_wanted->load());

  enum Stage { BothAlive, RuntimeEnded, BothEnded };
  std::atomic<int> stage{BothAlive};
  std::latch calling(1), called_after_runtime(1);
  std::thread engine_thread([&] {
    const auto track = fake::remote_track("video", "someone-else", "cn");
    int with_runtime = 0, without_runtime = 0, without_both = 0;
    while (without_both < 500) {
      handler(track, {"cn"});
      switch (stage.load()) {
        case BothAlive:
          if (++with_runtime == 100) calling.count_down();
          break;
        case RuntimeEnded:
          if (++without_runtime == 500) called_after_runtime.count_down();
          break;
        default:
          ++without_both;
      }
    }
  });
  calling.wait();
  rt.reset();
  stage = RuntimeEnded;
  called_after_runtime.wait();
  client.reset();
  stage = BothEnded;
  engine_thread.join();
}

}  // namespace
}  // namespace teleop::room::consume_test

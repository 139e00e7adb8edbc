/*
 * Feeds server requests to the client and compares what comes out: the answers a scripted peer
 * receives, the room events, the log lines and the trace records. Most tests hand one request at a
 * time to the handler and wait for it, so the results have a fixed order; the last test runs the
 * real request loop in the background and has to poll. Events are checked by their position in the
 * RoomEvent variant, so inserting an alternative before them changes the expected numbers. The
 * trace probe is shared by the whole process and is emptied before each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "room/client/bare_client.hpp"
#include "room/client/message_loop.hpp"
#include "room/client/room_client.hpp"
#include "room/client/test_door.hpp"
#include "scripted_peer.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "trace_probe.hpp"

namespace teleop::room::server_requests_test {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedPeer;
using test_support::TraceProbe;
using test_support::with_text;

Json parse(const std::string& text) { return read_json(text).value(); }

struct ServerRequestFixture : ::testing::Test, test::BareClient {
  ServerRequestFixture() : BareClient("p1") {}

  ScriptedPeer peer;
  std::shared_ptr<ProtooClient> signaling;

  // A failed assertion in here keeps the test body from running, so the tests may use signaling
  // without checking it. The trace records are dropped last, which also removes those left by
  // earlier tests or by the connection itself.
  void SetUp() override {
    ASSERT_TRUE(peer.up()) << peer.log();
    signaling = peer.connect(rt);
    ASSERT_TRUE(signaling) << peer.log();
    (void)TraceProbe::global().take();
  }

  // Calls the handler directly, without the loop, and returns only when it has finished. Answers
  // and events therefore follow the order of the ask calls.
  void ask(std::uint32_t id, const std::string& method, const std::string& data) {
    rt.run_sync(steps_of(client).handle_server_request(signaling, {id, method, parse(data)}));
  }
  // The answers the peer has received, as {"id", "ok", "data" | "errorCode",
  // "errorReason"}.
  Json answers() { return peer.call(rt, signaling, "answers"); }
};

TEST_F(ServerRequestFixture, AnswersAndEventsOfEveryHandledKind) {
  testing::LogCapture logs("zentrova::room_client::message_loop=debug");
  ask(1, "enableMic", R"({"peerId":"p1","x":1})");
  ask(2, "enabledMic", R"({"peerId":"p1"})");
  ask(3, "enableWebcam", R"({"peerId":"p1"})");
  ask(4, "disableMic", "{}");
  ask(5, "disableWebcam", "{}");
  ask(6, "statsData", R"({"whatever":[1,2,3]})");
  // A known method that is not valid as a server request: it is answered with an error, while the
  // unknown methods after it are only logged.
  ask(7, "newPeer", R"({"id":"x"})");
  ask(8, "bogus", "{}");
  // Method names are case-sensitive: with a capital "N" this is not the "newConsumer" that the
  // client handles.
  ask(9, "NewConsumer", "{}");

  const Json got = answers();
  // Nine requests give seven answers, since 8 and 9 stay unanswered.
  ASSERT_EQ(got.size(), 7u) << got.dump();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i]["id"], i + 1);
    EXPECT_EQ(got[i]["ok"], true);
    EXPECT_EQ(got[i]["data"], Json::object());
  }
  EXPECT_EQ(got[5]["id"], 6);
  // Compared as text, so the order of the keys counts too. The statistics sent with the request
  // are not echoed.
  EXPECT_EQ(write_json(got[5]["data"]), R"({"peerId":"p1","statsData":{}})");
  EXPECT_EQ(got[6]["id"], 7);
  EXPECT_EQ(got[6]["ok"], false);
  EXPECT_EQ(got[6]["errorCode"], 500);
  EXPECT_EQ(got[6]["errorReason"], "method not handled as server request");

  // Both spellings for the microphone give the same event with the request's data unchanged, the
  // webcam has an event of its own, and the two disable requests give none.
  auto e = drain();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(std::get<36>(e[0]).data, parse(R"({"peerId":"p1","x":1})"));
  EXPECT_EQ(std::get<36>(e[1]).data, parse(R"({"peerId":"p1"})"));
  EXPECT_EQ(e[2].index(), 37u);

  EXPECT_EQ(logs.messages_at(log::Level::Warn),
            (std::vector<std::string>{"Unexpected server request: NewPeer",
                                      "Unknown server request: bogus",
                                      "Unknown server request: NewConsumer"}));
  const auto debug = logs.messages_at(log::Level::Debug);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug[0], "← server request method=enableMic id=1");
}

TEST_F(ServerRequestFixture, CloseIsAnsweredThenEndsTheLoopsThenTellsTheMeeting) {
  // Taken before the request, so that it is the token of the session which the close must end.
  const auto token = steps_of(client).loop_token();
  ask(11, "close", "{}");
  EXPECT_TRUE(token.is_cancelled());
  const Json got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["ok"], true);
  auto e = drain();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].index(), 7u);
}

TEST_F(ServerRequestFixture, MalformedConsumersAndAConsumeThatCannotStart) {
  testing::LogCapture logs("zentrova::room_client::message_loop=warn");
  // "kind" is missing here, which makes the request malformed; request 23 is complete and fails
  // only later, for want of a transport.
  ask(21, "newConsumer", R"({"id":"c1","producerId":"x","rtpParameters":{},"peerId":"p2"})");
  ask(22, "newDataConsumer", R"("not an object")");
  ask(23, "newConsumer",
      R"({"id":"c2","producerId":"pr","kind":"video","rtpParameters":{},"peerId":"p2"})");
  const Json got = answers();
  ASSERT_EQ(got.size(), 2u) << got.dump();  // the malformed newConsumer is left unanswered
  EXPECT_EQ(got[0]["id"], 22);
  EXPECT_EQ(got[1]["id"], 23);
  const auto errors = logs.messages_at(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[datachannel] unparsable newDataConsumer request: ", 0), 0u);
  EXPECT_EQ(
      logs.messages_at(log::Level::Warn),
      (std::vector<std::string>{"Failed to consume consumer=c2: RTC error: No recv transport"}));
  EXPECT_TRUE(drain().empty());
  // Two records carry each text: the first is used for its id and parent, the second for the
  // outcome. The inner step ends as an error, while the outer one reports the same cause at Info
  // level.
  auto records = TraceProbe::global().take();
  auto b = with_text(records, "Emitting STREAM_ENABLE Event");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_FALSE(b[1].success);
  EXPECT_EQ(b[1].severity, TraceSeverity::Error);
  EXPECT_EQ(b[1].status, "Unable to send event: RTC error: No recv transport");
  auto a = with_text(records, "Starting participant's video stream");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(b[0].parent, a[0].id);
  EXPECT_EQ(a[1].severity, TraceSeverity::Info);
  EXPECT_EQ(a[1].status,
            "Unable to receive participant's media stream: RTC "
            "error: No recv transport");
}

// Requests behind a burst the loop could not keep: counted, logged, and the
// loop answers what comes next.
TEST_F(ServerRequestFixture, TheServerRequestLoopGoesOnAfterFallingBehind) {
  testing::LogCapture logs("zentrova::room_client::message_loop=warn");
  // Room for two requests. Five are published before the loop starts, so 100 to 102 are lost, 103
  // and 104 are answered, and the count of missed requests is 5 - 2 = 3.
  Broadcast<ProtoServerRequest> channel(2);
  // The subscription must come before the publishing, otherwise the receiver would have nothing to
  // fall behind on.
  auto receiver = channel.subscribe(rt.executor());
  for (std::uint32_t id = 100; id < 105; ++id) channel.publish({id, "disableMic", Json::object()});
  CancellationToken token;
  auto done = rt.start(
      RoomClientTestDoor::server_request_loop(client, signaling, std::move(receiver), token));
  ASSERT_TRUE(testing::eventually([&] { return answers().size() == 2; }, 5s));
  channel.publish({200, "statsData", Json::object()});
  ASSERT_TRUE(testing::eventually([&] { return answers().size() == 3; }, 5s));
  EXPECT_EQ(answers()[2]["id"], 200);
  EXPECT_EQ(logs.messages_at(log::Level::Warn),
            (std::vector<std::string>{"server-request loop fell behind: 3 request(s) missed and "
                                      "left unanswered, going on"}));
  // The loop runs until its token is cancelled; waiting for it here keeps it from outliving the
  // channel it reads.
  token.cancel();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace teleop::room::server_requests_test

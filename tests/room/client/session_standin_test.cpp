// The room client's session against the project's room stand-in: configuration, join,
// peers, leave, rejoin, room switching, the pass-through and the fault scripts. Each test
// runs inside a private network namespace where one can be made.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "room/client/client_areas.hpp"
#include "room/client/room_client.hpp"
#include "room/client/session_fixture.hpp"
#include "room/client/test_door.hpp"
#include "room/tracer/tracer.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/private_network.hpp"
#include "support/room_standin.hpp"

namespace teleop::room::session_standin_test {
namespace {

using namespace std::chrono_literals;
using namespace test_session;
using teleop::testing::RoomStandIn;
using Strings = std::vector<std::string>;

#define NEEDS_PRIVATE_NETWORK()                                     \
  do {                                                              \
    if (!teleop::testing::run_here_or_in_private_network()) return; \
  } while (0)

#define START_STANDIN(name, ...) \
  RoomStandIn name{__VA_ARGS__}; \
  ASSERT_TRUE(name.ready()) << name.log()

TEST(RoomSession, JoinInSignallingOnlyModeAsksForNoTransport) {
  NEEDS_PRIVATE_NETWORK();
  START_STANDIN(standin);
  RoomRuntime rt;
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  // Subscribed before the join, so that the first state change is not missed. The other tests that
  // compare a join's events keep the same order.
  EventLog events(events_of(client), rt);
  teleop::testing::LogCapture capture("zentrova::room_client=info");

  auto joined = run(rt, client->run_join());
  ASSERT_TRUE(joined) << joined.error().message() << "\n" << standin.log();
  EXPECT_EQ(events.take(), (Strings{"MeetingStateChanged:CONNECTING",
                                    "MeetingStateChanged:CONNECTED", "RoomJoined"}));

  // The configuration request: the token alone as Authorization, {"roomId"} as body.
  auto http = standin.wait_for([](const auto& e) { return e.value("event", "") == "http"; });
  // wait_for may come back empty, so the result is asserted before it is dereferenced.
  ASSERT_TRUE(http);
  EXPECT_EQ((*http)["authorization"], teleop::testing::kStandInToken);
  EXPECT_EQ((*http)["contentType"], "application/json");
  EXPECT_EQ((*http)["path"], "/infra/v1/meetings/server-init-config");
  EXPECT_EQ((*http)["body"], nlohmann::json({{"roomId", "room1"}}));

  auto connect = standin.wait_for([](const auto& e) { return e.value("event", "") == "connect"; });
  ASSERT_TRUE(connect);
  EXPECT_EQ((*connect)["mode"], "SIGNALLING_ONLY");
  EXPECT_EQ((*connect)["peerType"], "normal");

  // Device, entry and join; no transport in this mode.
  EXPECT_EQ(standin.requests("p1", "getRouterRtpCapabilities").size(), 1u);
  EXPECT_EQ(standin.requests("p1", "requestEntry").size(), 1u);
  EXPECT_TRUE(standin.requests("p1", "createWebRtcTransport").empty());
  auto join = standin.requests("p1", "join");
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0]["data"]["mode"], "SIGNALLING_ONLY");
  EXPECT_EQ(join[0]["data"]["displayName"], "Robot p1");
  // The capabilities are sent even though this mode sets up no media transport.
  EXPECT_TRUE(join[0]["data"]["rtpCapabilities"].is_object());

  // The URL in the log carries no token.
  bool logged_url = false;
  // Each captured line is searched for the token, not just the one with the URL, so a leak through
  // another message fails as well.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find(teleop::testing::kStandInToken), std::string::npos) << line;
    if (line.find("Connecting to signaling server: wss://") != std::string::npos) {
      logged_url = true;
      EXPECT_NE(line.find("secret=***&mode=SIGNALLING_ONLY"), std::string::npos) << line;
    }
  }
  // Without this flag the masking check would pass silently if the URL line were never logged or
  // were worded differently.
  EXPECT_TRUE(logged_url);
  // The join has to leave a usable connection behind: a request sent afterwards must be accepted.
  EXPECT_TRUE(run(rt, client->send_request(RequestMethod::PubsubPublish,
                                           Json{{"topic", "t"}, {"message", "m"}})));
  run(rt, client->leave());
}

TEST(RoomSession, PeersAlreadyInTheRoomAreAnnouncedInOrder) {
  NEEDS_PRIVATE_NETWORK();
  START_STANDIN(standin);
  RoomRuntime rt;
  auto first = RoomClient::create(standin_config(standin, "early", MeetingMode::SIGNALLING_ONLY),
                                  make_room_events());
  ASSERT_TRUE(run(rt, first->run_join()));
  auto second = RoomClient::create(standin_config(standin, "late", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  // Only the second client is observed. The first stays joined until the end, so that it is
  // already in the room when the second arrives.
  EventLog events(events_of(second), rt);
  ASSERT_TRUE(run(rt, second->run_join()));
  // The peer that is already there is announced after CONNECTED but before RoomJoined, so a
  // listener knows the room's members when it learns that the join is complete.
  EXPECT_EQ(events.take(),
            (Strings{"MeetingStateChanged:CONNECTING", "MeetingStateChanged:CONNECTED",
                     "NewPeer:early", "RoomJoined"}));
  run(rt, second->leave());
  run(rt, first->leave());
}

TEST(RoomSession, LeaveThenRejoinStartsAFreshConnectionAndLoopToken) {
  NEEDS_PRIVATE_NETWORK();
  START_STANDIN(standin);
  RoomRuntime rt;
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  EventLog events(events_of(client), rt);
  ASSERT_TRUE(run(rt, client->run_join()));
  // A copy kept from the first session. It has to be taken before the leave, to show later that
  // this very token was cancelled and was not reused.
  const auto first_token = steps_of(client).loop_token();
  EXPECT_FALSE(first_token.is_cancelled());
  (void)events.take();

  run(rt, client->leave());
  EXPECT_EQ(events.take(),
            (Strings{"MeetingStateChanged:CLOSING", "MeetingStateChanged:CLOSED", "RoomLeft"}));
  // The copy sees the cancellation, so work that holds a token from the old session is told to
  // stop.
  EXPECT_TRUE(first_token.is_cancelled());
  EXPECT_EQ(standin.requests("p1", "close").size(), 1u);
  // The client stays stored, closed: requests fail at once.
  auto after = run(rt, client->send_request(RequestMethod::PubsubPublish,
                                            Json{{"topic", "t"}, {"message", "late"}}));
  ASSERT_FALSE(after);
  // Either kind will do, as both say that the connection is gone; the point is that the request
  // fails at once and does not hang.
  EXPECT_TRUE(after.error().kind == SdkError::Kind::WebSocketError ||
              after.error().kind == SdkError::Kind::ChannelClosed)
      << after.error().message();

  // A new join: a new connection and a token that is not the cancelled one.
  ASSERT_TRUE(run(rt, client->run_join()));
  const auto second_token = steps_of(client).loop_token();
  EXPECT_FALSE(second_token.is_cancelled());
  // Not being cancelled is not enough. The token must be a different one, or loops of the first
  // session could share their fate with those of the second.
  EXPECT_FALSE(second_token.same_as(first_token));
  EXPECT_EQ(standin.requests("p1", "join").size(), 2u);
  EXPECT_EQ(events.take().back(), "RoomJoined");
  EXPECT_TRUE(run(rt, client->send_request(RequestMethod::PubsubPublish,
                                           Json{{"topic", "t"}, {"message", "again"}})));

  // Leaving twice: the state events again, no second close on the closed client.
  run(rt, client->leave());
  run(rt, client->leave());
  EXPECT_EQ(events.take(),
            (Strings{"MeetingStateChanged:CLOSING", "MeetingStateChanged:CLOSED", "RoomLeft",
                     "MeetingStateChanged:CLOSING", "MeetingStateChanged:CLOSED", "RoomLeft"}));
  // One close from the first leave, one from the leave after the rejoin and none from the repeated
  // leave: 1 + 1 + 0.
  EXPECT_EQ(standin.requests("p1", "close").size(), 2u);
}

TEST(RoomSession, LeaveClosesEveryProducerMapFirstThenTheSlotsByName) {
  NEEDS_PRIVATE_NETWORK();
  START_STANDIN(standin);
  RoomRuntime rt;
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  EventLog events(events_of(client), rt);
  ASSERT_TRUE(run(rt, client->run_join()));
  // The producers are put in by hand, without a transport, because the signalling-only mode
  // creates none. The client's own coroutines work on the same state, so it is reached through
  // on_strand.
  on_strand(rt, [&] {
    producers_of(client).producers = {
        {"cam-1", Producer::make("cam-1", "video", nullptr, nullptr, {})},
        {"cam-2", Producer::make("cam-2", "video", nullptr, nullptr, {})}};
  });
  on_strand(rt, [&] {
    producers_of(client).video_producer = Producer::make("webcam", "video", nullptr, nullptr, {});
  });
  on_strand(rt, [&] {
    producers_of(client).share_producer = Producer::make("screen", "video", nullptr, nullptr, {});
  });

  // One camera withdrawn on its own first; an unknown id changes nothing.
  ASSERT_TRUE(run(rt, client->close_published_producer("cam-2")));
  // The first call already took the id out of the map, so the second finds nothing. It also sends
  // no request, as the count of four further down shows.
  EXPECT_FALSE(run(rt, client->close_published_producer("cam-2")));
  (void)events.take();
  run(rt, client->leave());
  // The order is fixed: what is left in the map, then the video slot, then the share slot, all
  // between CLOSING and CLOSED. The screen producer was made with kind "video" but is reported as
  // "share", so the slot decides the name.
  EXPECT_EQ(events.take(), (Strings{"MeetingStateChanged:CLOSING", "ProducerClosed:cam-1/video",
                                    "ProducerClosed:webcam/video", "ProducerClosed:screen/share",
                                    "MeetingStateChanged:CLOSED", "RoomLeft"}));
  auto closes = standin.requests("p1", "closeProducer");
  // One request from the separate withdrawal and three from the leave.
  ASSERT_EQ(closes.size(), 4u);
  EXPECT_EQ(closes[0]["data"]["producerId"], "cam-2");
  EXPECT_EQ(closes[1]["data"]["producerId"], "cam-1");
  EXPECT_EQ(closes[2]["data"]["producerId"], "webcam");
  EXPECT_EQ(closes[3]["data"]["producerId"], "screen");
  // Map and slots must be empty after the leave, or a rejoin followed by another leave would close
  // the same producers again.
  EXPECT_TRUE(on_strand(rt, [&] { return producers_of(client).producers; }).empty());
  EXPECT_FALSE(on_strand(rt, [&] { return producers_of(client).share_producer; }));
}

TEST(RoomSession, LeavingAClientThatNeverConnectedStillReportsTheStates) {
  RoomRuntime rt;
  RoomClientConfig config;
  config.peer_id = "p1";
  // No server address is configured and no private network is asked for, because nothing in this
  // test reaches the network.
  auto client = RoomClient::create(config, make_room_events());
  EventLog events(events_of(client), rt);
  // Leaving works without a connection and goes through the same states, so a listener waiting for
  // RoomLeft is not left hanging.
  run(rt, client->leave());
  EXPECT_EQ(events.take(),
            (Strings{"MeetingStateChanged:CLOSING", "MeetingStateChanged:CLOSED", "RoomLeft"}));
  auto before = run(
      rt, client->send_request(RequestMethod::RequestConsumerKeyFrame, Json{{"consumerId", "c"}}));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "WebSocket error: Not connected");
  auto missing = run(rt, client->close_published_producer("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "RTC error: close_producer: no published producer nope");
  // Neither of the two failed calls may show up as a room event; the error goes to the caller
  // alone.
  EXPECT_TRUE(events.take().empty());
}

TEST(RoomSession, ARejectedRequestEndsTheJoinWithTheServersReason) {
  NEEDS_PRIVATE_NETWORK();
  // The rule rejects the first requestEntry and is then used up, which lets the rejoin at the end
  // succeed.
  START_STANDIN(standin, {"--fault", R"({"method":"requestEntry","times":1,)"
                                     R"("reject":{"errorCode":403,"errorReason":"not today"}})"});
  RoomRuntime rt;
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  EventLog events(events_of(client), rt);
  auto joined = run(rt, client->run_join());
  ASSERT_FALSE(joined);
  // The server's errorReason becomes the text of the error; the code 403 does not appear in it.
  EXPECT_EQ(joined.error().message(), "RTC error: not today");
  // Entry is asked for before the join request, so a refusal there means that "join" is never
  // sent.
  EXPECT_TRUE(standin.requests("p1", "join").empty());
  // The span opened for the entry must not stay behind in the connection state after a failure.
  EXPECT_FALSE(on_strand(rt, [&] { return connection_of(client).entry_span; }).has_value());
  // No joined event; the loops keep running until leave.
  auto names = events.take();
  EXPECT_EQ(std::count(names.begin(), names.end(), "RoomJoined"), 0);
  // A failed join does not clean up after itself: its loops go on, and the caller has to call
  // leave to end them.
  EXPECT_FALSE(steps_of(client).loop_token().is_cancelled());
  run(rt, client->leave());
  EXPECT_TRUE(steps_of(client).loop_token().is_cancelled());

  // The rule applied once: a rejoin gets in.
  ASSERT_TRUE(run(rt, client->run_join()));
  // One and not two, because the first attempt ended before its join request.
  EXPECT_EQ(standin.requests("p1", "join").size(), 1u);
  run(rt, client->leave());
}

TEST(RoomSession, ADroppedConnectionFailsTheJoinAndARejoinRecovers) {
  NEEDS_PRIVATE_NETWORK();
  // The connection is cut when the join request arrives, and only the first time.
  START_STANDIN(standin, {"--fault", R"({"method":"join","drop":true,"times":1})"});
  RoomRuntime rt;
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  auto joined = run(rt, client->run_join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, SdkError::Kind::ChannelClosed) << joined.error().message();
  run(rt, client->leave());
  ASSERT_TRUE(run(rt, client->run_join()));
  // The dropped request was recorded as well, so the failed and the successful attempt add up to
  // two.
  EXPECT_EQ(standin.requests("p1", "join").size(), 2u);
  run(rt, client->leave());
}

TEST(RoomSession, ASlowResponseHoldsTheJoinUntilTheCallersDeadline) {
  NEEDS_PRIVATE_NETWORK();
  // No "times" is given, and the second join below is slowed down just like the first.
  START_STANDIN(standin, {"--fault", R"({"method":"getRouterRtpCapabilities","delayMs":1500})"});
  RoomRuntime rt;
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  // The join sets no deadline of its own: the caller's gives up first...
  auto gave_up = rt.run_sync(with_timeout(client->run_join(), 500ms));
  // An empty result means that the deadline of 500 ms ran out while the answer was held back for
  // 1500 ms.
  EXPECT_FALSE(gave_up.has_value());
  // The abandoned join may already have opened a connection, so the client leaves before it tries
  // again.
  run(rt, client->leave());
  // ...and without one the slow answer is simply waited for.
  const auto started = std::chrono::steady_clock::now();
  auto joined = run(rt, client->run_join());
  ASSERT_TRUE(joined) << joined.error().message();
  // The limit is 100 ms below the configured delay, to allow for timer inaccuracy. The helper's
  // own deadline of 30 s is far above it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  run(rt, client->leave());
}

TEST(RoomSession, ConfigurationFailuresBecomeInitialisationErrors) {
  NEEDS_PRIVATE_NETWORK();
  START_STANDIN(standin);
  RoomRuntime rt;
  // Only the token differs from a working configuration, so the 401 comes from the token check.
  auto wrong_token = RoomClient::create(
      standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY, "room1", "not-the-token"),
      make_room_events());
  auto unauthorised = run(rt, wrong_token->run_join());
  ASSERT_FALSE(unauthorised);
  EXPECT_EQ(unauthorised.error().message(),
            "Meeting initialization error: Server config request failed with status 401 "
            "Unauthorized");

  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  // Replaces the next configuration answer only, so the following step can set up its own.
  ASSERT_TRUE(standin.command(R"(fault {"config":{"status":599,"body":"{}"},"times":1})"));
  // Called directly instead of through a join, so nothing but the fetch is tested. Status 599 has
  // no standard reason phrase, which shows the text used in place of one.
  auto odd = run(rt, fetch_server_config(*client, JoinCredentials{"room1", "standin-token"}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().detail,
            "Server config request failed with status 599 <unknown status code>");

  // The status is fine here and only the body cannot be read; this must give the same kind of
  // error as a bad status.
  ASSERT_TRUE(standin.command(R"(fault {"config":{"status":200,"body":"not json"},"times":1})"));
  auto garbage = run(rt, fetch_server_config(*client, JoinCredentials{"room1", "standin-token"}));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, SdkError::Kind::MeetingInitializationError);

  // Without a key the enciphered list cannot be read, and the join says why.
  auto config = standin_config(standin, "p2", MeetingMode::SIGNALLING_ONLY);
  // Clearing the fields alone is not enough: the key could still come from the environment, so the
  // variable is unset as well.
  config.ice_servers_key.clear();
  config.ice_servers_iv.clear();
  ::unsetenv("ZENTROVA_ICE_SERVERS_KEY");
  auto keyless = RoomClient::create(config, make_room_events());
  auto no_key = run(rt, keyless->run_join());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().kind, SdkError::Kind::DecryptionError) << no_key.error().message();
  EXPECT_NE(no_key.error().detail.find("no key configured"), std::string::npos);
  // The configuration is read before signalling starts, so this client never sends a join request.
  EXPECT_TRUE(standin.requests("p2", "join").empty());
}

TEST(RoomSession, WithoutASignallingUrlTheJoinUsesTheBaseUrl) {
  NEEDS_PRIVATE_NETWORK();
  START_STANDIN(standin);
  RoomRuntime rt;
  // With a null signalling URL the address has to be built from the base URL, as a bare host and
  // port with the scheme added in front.
  ASSERT_TRUE(standin.command(R"(config {"signalingUrl":null})"));
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  auto joined = run(rt, client->run_join());
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(on_strand(rt, [&] { return connection_of(client).base_url; }),
            "127.0.0.1:" + std::to_string(standin.ws_port()));
  const auto observability = on_strand(rt, [&] { return connection_of(client).observability; });
  EXPECT_TRUE(observability.contains("logs"));
  EXPECT_TRUE(observability.contains("traces"));
  EXPECT_TRUE(observability.contains("observability"));
  run(rt, client->leave());
}

// A base64 token holds "/", "+" and "="; the signalling URL carries it as it is, and a
// server that reads the query without decoding it lets the peer in.
TEST(RoomSession, ATokenWithSlashPlusAndEqualsJoins) {
  NEEDS_PRIVATE_NETWORK();
  const std::string token = "eyJh/bGci+OiJIUzI1NiJ9==";
  // The first "=" separates the room from its token; the slash, the plus and the two "=" at the
  // end all belong to the token.
  START_STANDIN(standin, {"--room", "room1=" + token});
  RoomRuntime rt;
  auto client = RoomClient::create(
      standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY, "room1", token),
      make_room_events());
  auto joined = run(rt, client->run_join());
  ASSERT_TRUE(joined) << joined.error().message() << standin.log();
  EXPECT_EQ(standin.requests("p1", "join").size(), 1u);
  run(rt, client->leave());
}

// The trace upload trusts the same certificate authorities as the configuration request
// and the signalling, and stamps the session id the room gave as it is.
TEST(RoomSession, TraceUploadsReachAServerOfThePrivateCaWithTheSessionId) {
  NEEDS_PRIVATE_NETWORK();
  START_STANDIN(standin, {"--traces"});
  RoomRuntime rt;
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  auto joined = run(rt, client->run_join());
  ASSERT_TRUE(joined) << joined.error().message() << standin.log();
  std::optional<std::string> session;
  // The session id may arrive after run_join has returned, so it is polled for. The trace is
  // logged only once the id is known, otherwise the upload could lack it.
  ASSERT_TRUE(teleop::testing::eventually([&] {
    session = on_strand(rt, [&] { return connection_of(client).session_id; });
    return session.has_value();
  }));
  tracer().log("Trace upload through the private CA", {}, nullptr, TraceComponent::Default,
               TraceSeverity::Warning);
  const auto upload = standin.wait_for(
      [](const nlohmann::json& e) {
        // The order of these tests matters: the body must be there and be an object before a field
        // in it is read, as reading a field from another JSON type throws. Matching on the text
        // skips uploads of other traces.
        return e.value("event", "") == "trace" && e.contains("body") && e["body"].is_object() &&
               e["body"].value("logText", "") == "Trace upload through the private CA";
      },
      20s);
  ASSERT_TRUE(upload) << standin.log();
  EXPECT_EQ((*upload)["body"]["attributes"]["sessionId"], *session);
  EXPECT_EQ((*upload)["body"]["attributes"]["peerId"], "p1");
  run(rt, client->leave());
}

TEST(RoomSession, PassThroughReportsOnlySuccessOrTheError) {
  NEEDS_PRIVATE_NETWORK();
  // The rule has no "times", and it concerns a single method, so the join and the subscriptions
  // are untouched by it.
  START_STANDIN(standin, {"--fault", R"({"method":"requestConsumerKeyFrame",)"
                                     R"("reject":{"errorCode":404,"errorReason":"no consumer"}})"});
  RoomRuntime rt;
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  ASSERT_TRUE(run(rt, client->run_join()));
  EXPECT_TRUE(run(
      rt, client->send_request(RequestMethod::PubsubSubscribe, Json{{"topic", "teleop/v2/ctl"}})));
  auto refused = run(
      rt, client->send_request(RequestMethod::RequestConsumerKeyFrame, Json{{"consumerId", "c1"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "RTC error: no consumer");
  // request hands back the answer's data, whereas send_request for the same method tells only
  // whether it worked.
  auto data = run(rt, client->request(RequestMethod::PubsubSubscribe, Json{{"topic", "x"}}));
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->contains("messages"));
  run(rt, client->leave());
}

TEST(RoomSession, SwitchingMovesTheClientToTheStoredRoom) {
  NEEDS_PRIVATE_NETWORK();
  START_STANDIN(standin, {"--room", "room1", "--room", "room2=second-token"});
  RoomRuntime rt;
  auto client = RoomClient::create(standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY),
                                   make_room_events());
  EventLog events(events_of(client), rt);

  // Nothing stored: an error, and nothing is torn down.
  ASSERT_TRUE(run(rt, client->run_join()));
  // The missing credentials must be noticed before the old connection is given up; the publish
  // below shows that it still works.
  auto none = run(rt, client->switching_room());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no pending switch credentials");
  const Json publish{{"topic", "t"}, {"message", "m"}};
  EXPECT_TRUE(run(rt, client->send_request(RequestMethod::PubsubPublish, publish)));
  (void)events.take();

  // Any value other than 0 would do: it makes the reset during the switch visible.
  data_of(client).next_send_stream_id = 7;
  // Storing the credentials and switching are two steps; switching_room takes what was stored last
  // and has no arguments of its own.
  run(rt, client->set_pending_switch(PendingSwitch{"room2", "second-token", "viewer"}));
  auto switched = run(rt, client->switching_room());
  ASSERT_TRUE(switched) << switched.error().message() << "\n" << standin.log();
  EXPECT_FALSE(on_strand(rt, [&] { return connection_of(client).switching_in_progress; }));
  EXPECT_EQ(data_of(client).next_send_stream_id.load(), 0);
  // "viewer" is no mode name: the mode stays.
  EXPECT_EQ(run(rt, client->mode()), MeetingMode::SIGNALLING_ONLY);
  const auto credentials = on_strand(rt, [&] { return connection_of(client).room_credentials; });
  EXPECT_EQ(credentials.room_id, "room2");
  auto connects =
      standin.events_where([](const auto& e) { return e.value("event", "") == "connect"; });
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1]["room"], "room2");
  // A switch shows up as a new connection only. No CLOSING, CLOSED or RoomLeft is sent for the old
  // room, so listeners must not wait for them.
  EXPECT_EQ(events.take(), (Strings{"MeetingStateChanged:CONNECTING",
                                    "MeetingStateChanged:CONNECTED", "RoomJoined"}));
  // The old connection is closed; requests now go to the new room.
  EXPECT_TRUE(run(rt, client->send_request(RequestMethod::PubsubPublish, publish)));
  EXPECT_TRUE(standin.wait_for([](const auto& e) {
    return e.value("event", "") == "disconnect" && e.value("room", "") == "room1";
  }));
  run(rt, client->leave());
}

}  // namespace
}  // namespace teleop::room::session_standin_test

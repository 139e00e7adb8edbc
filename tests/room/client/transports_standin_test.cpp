// The join's media transports over the fake engine against the room stand-in, and what a
// leave does to them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "room/client/client_areas.hpp"
#include "room/client/fake_engine.hpp"
#include "room/client/room_client.hpp"
#include "room/client/session_fixture.hpp"
#include "room/client/test_door.hpp"
#include "support/log_capture.hpp"
#include "support/private_network.hpp"
#include "support/room_standin.hpp"

namespace teleop::room::transports_standin_test {
namespace {

using namespace std::chrono_literals;
using namespace test_session;
using teleop::testing::RoomStandIn;

// A macro rather than a function, so that its `return` leaves the test body itself. When the
// helper returns false, the rest of the test is skipped in this process. The do-while makes it act
// as a single statement.
#define NEEDS_PRIVATE_NETWORK()                                     \
  do {                                                              \
    if (!teleop::testing::run_here_or_in_private_network()) return; \
  } while (0)

// The two entries differ on purpose: `urls` is an array in the first and a bare string in the
// second, and both forms must come out as a list of URLs in the engine's configuration.
const char* kIceServers =
    R"([{"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"u","credential":"turn-secret"},)"
    R"({"urls":"stun:127.0.0.1:3478"}])";

// The engine is held next to the client so that a test can arm failures before the join and
// inspect connections after the leave.
struct Joined {
  std::shared_ptr<fake::Factory> engine = std::make_shared<fake::Factory>();
  std::shared_ptr<RoomClient> client;
};

// Builds the client without joining. The same engine goes into the config and into the result, so
// the connections a test looks at are the ones this client made. Each call makes a new engine, so
// counts start at zero for each client.
Joined make(const RoomStandIn& standin, const std::string& peer, MeetingMode mode,
            PreferredProtocol protocol = PreferredProtocol::UdpOverTcp) {
  Joined j;
  auto config = standin_config(standin, peer, mode);
  config.engine = j.engine;
  config.preferred_protocol = protocol;
  j.client = RoomClient::create(std::move(config), make_room_events());
  return j;
}

TEST(RoomTransports, AConferenceAsksForBothTransportsWithTheRoomsIceServers) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin{{"--ice-servers", kIceServers}};
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  auto j = make(standin, "p1", MeetingMode::CONFERENCE);
  // Starts before the join, at trace level, so that the join's own lines are among those searched
  // for secrets below.
  teleop::testing::LogCapture capture("trace");
  auto joined = run(rt, j.client->run_join());
  ASSERT_TRUE(joined) << joined.error().message() << "\n" << standin.log();
  // Nothing logged carries the token, a TURN credential or an ICE password.
  const auto ice_password = on_strand(rt, [&] {
                              // The lambda returns a copy, so the password is picked out of it
                              // after the strand has finished with the client's state.
                              return transports_of(j.client).send_transport_params;
                            }).value()["iceParameters"]["password"];
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find(teleop::testing::kStandInToken), std::string::npos) << line;
    EXPECT_EQ(line.find("turn-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(ice_password.get<std::string>()), std::string::npos) << line;
  }

  auto requests = standin.requests("p1", "createWebRtcTransport");
  // The send transport is requested first and the receive transport second. The engine's
  // connections follow the same order, which is why index 0 means send and index 1 means receive
  // in the checks below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["data"],
            nlohmann::json::parse(R"({"consuming":false,"forceTcp":true,"producing":true,)"
                                  R"("sctpCapabilities":{"numStreams":{"MIS":1024,"OS":1024}}})"));
  EXPECT_EQ(requests[1]["data"]["consuming"], true);
  EXPECT_EQ(requests[1]["data"]["producing"], false);

  ASSERT_EQ(j.engine->connection_count(), 2u);
  const auto& ice = j.engine->connection(0)->config().ice_servers;
  ASSERT_EQ(ice.size(), 2u);
  EXPECT_EQ(ice[0].credential, "turn-secret");
  // The bare string from the second entry has become a list with one element.
  EXPECT_EQ(ice[1].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});

  auto send = on_strand(rt, [&] { return transports_of(j.client).send_transport; });
  auto recv = on_strand(rt, [&] { return transports_of(j.client).recv_transport; });
  ASSERT_TRUE(send && recv);
  EXPECT_EQ(send->direction, TransportDirection::Send);
  EXPECT_EQ(recv->direction, TransportDirection::Recieve);
  EXPECT_EQ(send->pc, j.engine->connection(0));
  // The join builds the send transport but does not connect it. The flag is read on the strand,
  // like the rest of the client's transport state here.
  EXPECT_FALSE(on_strand(rt, [&] { return send->connected; }));
  auto params = on_strand(rt, [&] { return transports_of(j.client).recv_transport_params; });
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)["id"], recv->id);
  EXPECT_TRUE(params->contains("iceParameters"));
  EXPECT_TRUE(params->contains("sctpParameters"));
  EXPECT_TRUE(
      on_strand(rt, [&] { return transports_of(j.client).send_transport_span.has_value(); }));

  // Only the receive side hands remote tracks to the track channel.
  EXPECT_EQ(j.engine->connection(0)->calls.count("on_track"), 0u);
  // Firing a track on connection 1 stands in for media arriving from the room. With nobody
  // consuming it, the track stays queued, so the channel's size is 1.
  EXPECT_TRUE(j.engine->connection(1)->fire_track(fake::remote_track("video"), {"s1"}));
  EXPECT_EQ(consumers_of(j.client).track_sender->size(), 1u);
  run(rt, j.client->leave());
}

TEST(RoomTransports, ModesAndProtocolDecideWhatIsAskedFor) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin;
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  struct Case {
    const char* peer;
    MeetingMode mode;
    PreferredProtocol protocol;
    std::vector<bool> producing;  // per request, in order
    bool force_tcp;
  };
  // `producing` gives both the number of requests and their order. For example, {true, false}
  // means a send transport and then a receive transport, while {} means that the mode asks for no
  // transport at all.
  const std::vector<Case> cases = {
      {"recv-only", MeetingMode::RECV_ONLY, PreferredProtocol::TcpOnly, {false}, false},
      {"viewer", MeetingMode::VIEWER, PreferredProtocol::UdpOnly, {false}, false},
      {"both", MeetingMode::SEND_AND_RECV, PreferredProtocol::UdpOverTcp, {true, false}, true},
      {"none", MeetingMode::SIGNALLING_ONLY, PreferredProtocol::UdpOverTcp, {}, true},
  };
  for (const auto& c : cases) {
    auto j = make(standin, c.peer, c.mode, c.protocol);
    auto joined = run(rt, j.client->run_join());
    ASSERT_TRUE(joined) << c.peer << ": " << joined.error().message();
    auto requests = standin.requests(c.peer, "createWebRtcTransport");
    // This has to be an assertion that stops the test, because the loop below indexes `producing`
    // by request number.
    ASSERT_EQ(requests.size(), c.producing.size()) << c.peer;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i]["data"]["producing"], c.producing[i]) << c.peer;
      EXPECT_EQ(requests[i]["data"]["forceTcp"], c.force_tcp) << c.peer;
    }
    EXPECT_EQ(j.engine->connection_count(), c.producing.size()) << c.peer;
    run(rt, j.client->leave());
  }
}

TEST(RoomTransports, AnEngineFailureFailsTheJoinWithTheEnginesText) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin;
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  auto rtc = make(standin, "p1", MeetingMode::RECV_ONLY);
  // The failure is armed before the join. A receive-only client makes a single transport, so the
  // receive transport is the one that hits it.
  rtc.engine->fail_next(engine::WebRtcError::ice("no candidates"));
  auto failed = run(rt, rtc.client->run_join());
  ASSERT_FALSE(failed);
  // An ICE error from the engine surfaces as an `rtc` error with its text unchanged. The second
  // half of the test shows that a generic engine error becomes kind `Other` instead.
  EXPECT_EQ(failed.error(), SdkError::rtc("no candidates"));
  EXPECT_FALSE(on_strand(rt, [&] { return transports_of(rtc.client).recv_transport; }));
  EXPECT_FALSE(on_strand(rt, [&] { return transports_of(rtc.client).recv_transport_params; }));
  // No entry request went out, so the join stops at the failed transport before it asks to enter
  // the room.
  EXPECT_TRUE(standin.requests("p1", "requestEntry").empty());
  // A leave also follows a join that failed, which ends this client before the next one starts on
  // the same runtime.
  run(rt, rtc.client->leave());

  // A new peer name and a new engine keep the second failure apart from the first.
  auto other = make(standin, "p2", MeetingMode::RECV_ONLY);
  other.engine->fail_next(engine::WebRtcError::other("out of ports"));
  auto generic = run(rt, other.client->run_join());
  ASSERT_FALSE(generic);
  EXPECT_EQ(generic.error(), SdkError::make(SdkError::Kind::Other, "out of ports"));
  run(rt, other.client->leave());
}

TEST(RoomTransports, AFailedDeviceLoadAsksForNoTransport) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin{{"--fault", R"({"method":"getRouterRtpCapabilities",)"
                                  R"("reject":{"errorCode":500,"errorReason":"router gone"}})"}};
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  auto j = make(standin, "p1", MeetingMode::CONFERENCE);
  auto joined = run(rt, j.client->run_join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), SdkError::rtc("router gone"));
  EXPECT_TRUE(standin.requests("p1", "createWebRtcTransport").empty());
  EXPECT_FALSE(on_strand(rt, [&] { return transports_of(j.client).device; }).has_value());
  EXPECT_EQ(j.engine->connection_count(), 0u);
  run(rt, j.client->leave());
}

TEST(RoomTransports, WithoutALoadedDeviceNoTransportIsMade) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin;
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  // A signalling-only join succeeds without making transports, so the connection count is still 0
  // when the send step is called by hand.
  auto j = make(standin, "p1", MeetingMode::SIGNALLING_ONLY);
  ASSERT_TRUE(run(rt, j.client->run_join()));
  // Clears the device on the strand, where the client's own steps use it, so that the step below
  // finds none.
  on_strand(rt, [&] { transports_of(j.client).device = std::nullopt; });
  // Held in a local because the step takes it by reference; the local outlives the `run` call that
  // completes the task.
  auto signaling = on_strand(rt, [&] { return connection_of(j.client).signaling; });
  auto made = run(rt, steps_of(j.client).handle_send_transport(signaling));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), SdkError::rtc("Device not loaded"));
  EXPECT_EQ(j.engine->connection_count(), 0u);
  EXPECT_FALSE(on_strand(rt, [&] { return transports_of(j.client).send_transport; }));
  // The span slot was replaced before the failure.
  EXPECT_TRUE(
      on_strand(rt, [&] { return transports_of(j.client).send_transport_span.has_value(); }));
  run(rt, j.client->leave());
}

TEST(RoomTransports, LeaveClosesTransportsAndConsumersAndARejoinBuildsNewOnes) {
  NEEDS_PRIVATE_NETWORK();
  RoomStandIn standin;
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  auto j = make(standin, "p1", MeetingMode::SEND_AND_RECV);
  ASSERT_TRUE(run(rt, j.client->run_join()));
  {
    // A bare consumer with just an id is enough here, since the test checks that the leave empties
    // the map and does not use any media.
    auto consumer = std::make_shared<Consumer>();
    consumer->id = "c1";
    on_strand(rt, [&] { consumers_of(j.client).consumers = {{"c1", consumer}}; });
  }
  // A track reported by the old receive transport that nobody consumed.
  EXPECT_TRUE(j.engine->connection(1)->fire_track(fake::remote_track("audio"), {"s"}));
  // Sets values that differ from the reset state, so the checks after the leave prove something:
  // the stream id must go from 2 back to 0 and the flag from true to false.
  data_of(j.client).next_send_stream_id = 2;
  transports_of(j.client).send_transport_connected = true;

  run(rt, j.client->leave());
  EXPECT_EQ(j.engine->connection(0)->calls.count("close"), 1u);
  EXPECT_EQ(j.engine->connection(1)->calls.count("close"), 1u);
  EXPECT_FALSE(on_strand(rt, [&] { return transports_of(j.client).send_transport; }));
  EXPECT_FALSE(on_strand(rt, [&] { return transports_of(j.client).recv_transport; }));
  EXPECT_FALSE(on_strand(rt, [&] { return transports_of(j.client).send_transport_params; }));
  EXPECT_TRUE(on_strand(rt, [&] { return consumers_of(j.client).consumers; }).empty());
  // The unconsumed track was still queued before the leave. It has to be dropped, or a later join
  // could pick up a track that belongs to a closed transport.
  EXPECT_EQ(consumers_of(j.client).track_sender->size(), 0u);
  EXPECT_EQ(data_of(j.client).next_send_stream_id.load(), 0);
  EXPECT_FALSE(transports_of(j.client).send_transport_connected.load());

  ASSERT_TRUE(run(rt, j.client->run_join()));
  // The engine goes on counting across joins: two connections from the first join and two from the
  // second make four. The new send transport is therefore connection 2, which shows that the
  // closed connection 0 was not reused.
  EXPECT_EQ(j.engine->connection_count(), 4u);
  auto send = on_strand(rt, [&] { return transports_of(j.client).send_transport; });
  ASSERT_TRUE(send);
  EXPECT_EQ(send->pc, j.engine->connection(2));
  run(rt, j.client->leave());
}

}  // namespace
}  // namespace teleop::room::transports_standin_test

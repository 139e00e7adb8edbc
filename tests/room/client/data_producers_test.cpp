/*
 * Runs the data producer step of a join against a scripted SFU and a fake peer connection, then
 * compares request bodies, channel options, stored producers, log lines and error texts. A test
 * builds the runtime and a ClientRig, adds transports and signaling as its case needs, and scripts
 * replies or engine errors before it runs the step. The client then drives the fakes, whose
 * recorded calls and requests are read back afterwards. Other tests take the same setup through
 * closing the channels and aborting the client.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "room/client/client_areas.hpp"
#include "room/client/test_door.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::data_producers_test {
namespace {

using test::ClientRig;
using test::run;
using test::ScriptedSfu;

// Replies are used in the order they were queued, so the first producer gets "dp-reliable" and the
// second gets the numeric id.
TEST(DataProducers, JoinStepSendsExactProduceDataBodies) {
  testing::LogCapture logs("zentrova::room_client::services=debug");
  RoomRuntime rt;
  ScriptedSfu sfu(rt);
  ClientRig rig;
  auto pc = rig.add_send_transport(rt);
  rig.set_signaling(rt, sfu.client());
  sfu.reply_ok("produceData", Json{{"id", "dp-reliable"}});
  sfu.reply_ok("produceData", Json{{"id", 42}});

  auto r = run(rt, steps_of(rig.client).handle_data_producers());
  ASSERT_TRUE(r) << r.error().message();

  auto sent = sfu.requests();
  // The transport is connected before the first produceData, so the connect is sent[0] and the two
  // bodies are sent[1] and sent[2].
  ASSERT_EQ(sfu.methods(),
            (std::vector<std::string>{"connectWebRtcTransport", "produceData", "produceData"}));
  // Compared as text, so key order counts, and so does a member that is left out: the reliable
  // body has no maxRetransmits at all, while the unreliable one writes it as 0.
  EXPECT_EQ(sent[1].text,
            R"({"appData":{},"label":"reliable_data_producer","protocol":"",)"
            R"("sctpStreamParameters":{"ordered":true,"streamId":0},"transportId":"send-t"})");
  EXPECT_EQ(sent[2].text,
            R"({"appData":{},"label":"unreliable_data_producer","protocol":"",)"
            R"("sctpStreamParameters":{"maxRetransmits":0,"ordered":false,"streamId":1},)"
            R"("transportId":"send-t"})");

  // The channels carry the same stream ids and modes, negotiated.
  auto channels = pc->data_channels();
  ASSERT_EQ(channels.size(), 2U);
  // init() is an optional, so it must hold a value before the lines below dereference it.
  ASSERT_TRUE(channels[0]->init() && channels[1]->init());
  EXPECT_EQ(channels[0]->init()->negotiated, std::optional<std::uint16_t>(0));
  EXPECT_EQ(channels[0]->init()->ordered, std::optional<bool>(true));
  EXPECT_FALSE(channels[0]->init()->max_retransmits);
  EXPECT_EQ(channels[1]->init()->negotiated, std::optional<std::uint16_t>(1));
  EXPECT_EQ(channels[1]->init()->ordered, std::optional<bool>(false));
  EXPECT_EQ(channels[1]->init()->max_retransmits, std::optional<std::uint16_t>(0));

  auto reliable = on_strand(rt, [&] { return data_of(rig.client).reliable_data_producer; });
  auto unreliable = on_strand(rt, [&] { return data_of(rig.client).unreliable_data_producer; });
  ASSERT_TRUE(reliable && unreliable);
  EXPECT_EQ(reliable->id, "dp-reliable");
  EXPECT_EQ(unreliable->id, "");  // a number is no id
  // One SDP exchange covers both channels; a count of 2 would mean the step negotiates per
  // channel.
  EXPECT_EQ(pc->calls.count("set_remote_description"), 1U);

  // Open and close of a producer channel are logged with its label.
  channels[1]->fire_open();
  channels[1]->fire_close();
  auto lines = logs.messages_at(log::Level::Debug);
  // The line ends right after "id=" because the numeric id of the second reply was stored as an
  // empty string.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "[datachannel] produceData OK: label=unreliable_data_producer streamId=1 -> id="),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[datachannel] PRODUCER STATE=OPEN label=unreliable_data_producer"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[datachannel] PRODUCER STATE=CLOSED label=unreliable_data_producer"),
            lines.end());

  // The lane senders run and send through the new channels.
  ASSERT_TRUE(rig.client->send_data(LanePayload{{1, 2, 3}, true}, 1));
  // The payload may reach the channel only after send_data has returned, so the test polls instead
  // of checking once.
  ASSERT_TRUE(testing::eventually([&] { return channels[1]->sent().size() == 1; }));
  steps_of(rig.client).close_data_queues();
}

// Wraps the close so that run gets a task with a value. The client is taken by value, which keeps
// it alive in the coroutine frame across the co_await.
Task<bool> close_channels(std::shared_ptr<RoomClient> client) {
  co_await steps_of(client).close_data_channels();
  co_return true;
}

// A leave waits only for what this peer may still have queued: its producers' open
// channels. A channel the room has begun to close is asked to close, not waited for.
TEST(DataProducers, TheCloseWaitsOnlyForOpenProducerChannels) {
  RoomRuntime rt;
  ScriptedSfu sfu(rt);
  ClientRig rig;
  auto pc = rig.add_send_transport(rt);
  rig.set_signaling(rt, sfu.client());
  sfu.reply_ok("produceData", Json{{"id", "dp-reliable"}});
  sfu.reply_ok("produceData", Json{{"id", "dp-unreliable"}});
  ASSERT_TRUE(run(rt, steps_of(rig.client).handle_data_producers()));
  auto channels = pc->data_channels();
  ASSERT_EQ(channels.size(), 2U);
  channels[0]->fire_open();
  // Only the state changes here and no close hook runs, so the client can learn of the closing
  // only from ready_state().
  channels[1]->set_state(engine::DataChannelState::Closing);
  steps_of(rig.client).close_data_queues();

  run(rt, close_channels(rig.client));
  // The fake logs the wait in milliseconds as text, so the open channel must show the full
  // kDataChannelsCloseWait and the closing one "0".
  EXPECT_EQ(channels[0]->calls.detail("close_within"),
            std::optional<std::string>(std::to_string(kDataChannelsCloseWait.count())));
  EXPECT_EQ(channels[1]->calls.detail("close_within"), std::optional<std::string>("0"));
  // Dropped: a second close asks nothing more.
  run(rt, close_channels(rig.client));
  EXPECT_EQ(channels[0]->calls.count("close_within"), 1U);
  EXPECT_EQ(channels[1]->calls.count("close_within"), 1U);
}

// Same shape as close_channels: the by-value pointer holds the client until abort has finished.
Task<bool> abort_client(std::shared_ptr<RoomClient> client) {
  co_await client->abort();
  co_return true;
}

// An abort (a leave or a join past its time) takes both pipelines down itself.
TEST(DataProducers, AnAbortClosesBothPeerConnections) {
  RoomRuntime rt;
  ScriptedSfu sfu(rt);
  ClientRig rig;
  auto send = rig.add_send_transport(rt);
  auto recv = rig.add_recv_transport(rt, test::transport_params());
  rig.set_signaling(rt, sfu.client());
  run(rt, abort_client(rig.client));
  // The fake logs every close call, so a count of 1 shows both that the abort closed the
  // connection and that it did so just once.
  EXPECT_EQ(send->calls.count("close"), 1U);
  EXPECT_EQ(recv->calls.count("close"), 1U);
  EXPECT_EQ(send->connection_state(), engine::PeerConnectionState::Closed);
  EXPECT_EQ(recv->connection_state(), engine::PeerConnectionState::Closed);
}

// A missing send transport is logged as an error but the step still succeeds. No signaling is set
// here, and the step does not complain, so the transport is checked first.
TEST(DataProducers, NoSendTransportJoinsWithoutThem) {
  testing::LogCapture logs("zentrova::room_client::services=error");
  RoomRuntime rt;
  ClientRig rig;
  ASSERT_TRUE(run(rt, steps_of(rig.client).handle_data_producers()));
  // The whole list is compared, so a second error line would fail the test as well.
  EXPECT_EQ(logs.messages_at(log::Level::Error),
            (std::vector<std::string>{"[datachannel] ERROR: no send transport for data producer"}));
}

TEST(DataProducers, AlreadyConnectedTransportAndFailedConnect) {
  RoomRuntime rt;
  ScriptedSfu sfu(rt);
  ClientRig rig;
  auto pc = rig.add_send_transport(rt);
  rig.set_signaling(rt, sfu.client());

  // The refusal ends the step, and its text reaches the caller behind the "RTC error: " prefix.
  sfu.reply_error("connectWebRtcTransport", "dtls refused");
  auto failed = run(rt, steps_of(rig.client).handle_data_producers());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "RTC error: dtls refused");
  // The flag has to stay false after a refusal, because the next run relies on it to send the
  // connect again.
  EXPECT_FALSE(
      transports_of(rig.client).send_transport_connected.load());  // not reported as connected

  data_of(rig.client).next_send_stream_id = 0;  // as a room switch leaves it
  // Drops the requests recorded so far, so the list below holds those of the second run alone.
  sfu.clear();
  ASSERT_TRUE(run(rt, steps_of(rig.client).handle_data_producers()));
  EXPECT_EQ(sfu.methods(),
            (std::vector<std::string>{"connectWebRtcTransport", "produceData", "produceData"}));

  // Once connected (by a publication or this step), the connect is never sent again.
  data_of(rig.client).next_send_stream_id = 0;
  sfu.clear();
  ASSERT_TRUE(run(rt, steps_of(rig.client).handle_data_producers()));
  EXPECT_EQ(sfu.methods(), (std::vector<std::string>{"produceData", "produceData"}));
  // With no connect in front, requests()[0] is the first produceData. Its stream id is 0 because
  // the counter was set back above.
  EXPECT_EQ(sfu.requests()[0].data["sctpStreamParameters"]["streamId"], 0);
  steps_of(rig.client).close_data_queues();
}

// One client goes through four failing runs, each stopped by a different cause. A scripted error
// is used up by the run that meets it, so the next run gets past that point.
TEST(DataProducers, EngineFailuresEndTheStep) {
  RoomRuntime rt;
  ScriptedSfu sfu(rt);
  ClientRig rig;
  auto pc = rig.add_send_transport(rt);
  // The send transport exists but no signaling is set yet, which gives an error rather than the
  // quiet success of a missing transport.
  auto no_sig = run(rt, steps_of(rig.client).handle_data_producers());
  ASSERT_FALSE(no_sig);
  EXPECT_EQ(no_sig.error().message(), "WebSocket error: Not connected");
  rig.set_signaling(rt, sfu.client());

  pc->data_channel_errors.push(err(engine::WebRtcError::other("no sctp")));
  auto refused = run(rt, steps_of(rig.client).handle_data_producers());
  ASSERT_FALSE(refused);
  // A data channel error keeps its kind and text, whereas the SDP failures below gain a prefix
  // that names the failed operation.
  EXPECT_EQ(refused.error(), SdkError::make(SdkError::Kind::Other, "no sctp"));

  pc->offers.push(err(engine::WebRtcError::rtc("busy")));
  auto no_offer = run(rt, steps_of(rig.client).handle_data_producers());
  ASSERT_FALSE(no_offer);
  EXPECT_EQ(no_offer.error().message(), "RTC error: produceData createOffer failed: busy");

  // The "busy" offer is used up, so this run gets the default SDP and fails only at the remote
  // description.
  pc->set_remote_results.push(err(engine::WebRtcError::rtc("bad answer")));
  auto no_answer = run(rt, steps_of(rig.client).handle_data_producers());
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error().message(),
            "RTC error: produceData setRemoteDescription failed: bad answer");
  EXPECT_FALSE(
      on_strand(rt, [&] { return data_of(rig.client).reliable_data_producer; }));  // nothing stored
}

}  // namespace
}  // namespace teleop::room::data_producers_test

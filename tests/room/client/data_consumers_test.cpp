/*
 * Exercises how a room client takes on data consumers: it negotiates SCTP on the receive
 * transport, connects that transport through signaling, finds or makes a channel for the requested
 * stream, and passes received messages on as room events or to a sink. ConsumeRig ties a runtime,
 * a scripted signaling peer and a client over a fake peer connection together, and its consume
 * call returns once the client has finished. The tests then compare the calls and channels
 * recorded by the fake, the requests that reached the peer, the client's own tables and the
 * captured log lines. Messages are injected by firing the fake channel's callback from the test's
 * thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client_fixture.hpp"
#include "room/client/client_areas.hpp"
#include "room/client/test_door.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::data_consumers_test {
namespace {

using test::ClientRig;
using test::run;
using test::ScriptedSfu;

// The peer is fixed to "leader", which the message tests expect back as the sender. The stream
// parameters stay raw JSON so that a test can pass malformed ones, such as a text stream id.
DataConsumerData consumer_data(std::string id, Json sctp, std::optional<std::string> label = {}) {
  DataConsumerData d;
  d.id = std::move(id);
  d.data_producer_id = "remote-dp";
  d.peer_id = "leader";
  d.label = std::move(label);
  d.sctp_stream_parameters = std::move(sctp);
  return d;
}

using ConsumeResult = Result<std::shared_ptr<DataConsumer>, SdkError>;

// A client with a receive transport on a fake peer connection, talking to the scripted peer.
struct ConsumeRig {
  // The body can use every member because they are all constructed by then. The declaration order
  // matters: sfu is built from rt, so rt has to come before it, and destruction in reverse order
  // lets rt outlive both sfu and rig.
  explicit ConsumeRig(Json params = test::transport_params()) {
    pc = rig.add_recv_transport(rt, std::move(params));
    rig.set_signaling(rt, sfu.client());
  }
  ConsumeResult consume(DataConsumerData d) {
    return run(rt, steps_of(rig.client).consume_data(std::move(d)));
  }
  RoomRuntime rt;
  ScriptedSfu sfu{rt};
  ClientRig rig;
  std::shared_ptr<fake::PeerConnection> pc;
};

TEST(RecvSctp, NegotiatesOnceReservesSixteenAndConnects) {
  ConsumeRig c;
  auto first = c.consume(consumer_data("dc-1", Json{{"streamId", 3}}, "unreliable_data_producer"));
  ASSERT_TRUE(first) << first.error().message();
  // Stream 16 is the first id past the reserved 0 to 15, so this consumer cannot adopt a channel.
  // A maxRetransmits of 0 is a real setting and has to arrive as 0, not as an unset value.
  auto second = c.consume(
      consumer_data("dc-2", Json{{"streamId", 16}, {"ordered", false}, {"maxRetransmits", 0}}));
  ASSERT_TRUE(second) << second.error().message();

  // Two consumers were made, yet both counts are 1: the second one reuses the first one's
  // negotiation.
  EXPECT_EQ(c.pc->calls.count("set_remote_description"), 1U);
  EXPECT_EQ(c.pc->calls.count("create_answer"), 1U);
  const auto offer = c.pc->calls.detail("set_remote_description").value();
  EXPECT_NE(offer.find("m=application"), std::string::npos);
  EXPECT_NE(offer.find("a=sctp-port:5001"), std::string::npos);
  EXPECT_NE(offer.find("a=max-message-size:65536"), std::string::npos);

  auto sent = c.sfu.requests();
  ASSERT_EQ(c.sfu.methods(), (std::vector<std::string>{"connectWebRtcTransport"}));
  // An rfind limited to position 0 is a prefix test. Only the two ends of the request are
  // compared, which leaves the fingerprint values in between open.
  EXPECT_EQ(sent[0].text.rfind(R"({"dtlsParameters":{"fingerprints":[)", 0), 0U) << sent[0].text;
  EXPECT_TRUE(sent[0].text.ends_with(R"("transportId":"recv-t"})")) << sent[0].text;

  // 16 reserved channels; stream 3 adopted, stream 16 made for its consumer.
  auto channels = c.pc->data_channels();
  ASSERT_EQ(channels.size(), 17U);
  // The reserved channels come first in creation order, so index 3 is stream 3 and index 16 is the
  // first channel made on demand.
  EXPECT_EQ((*first)->channel, channels[3]);
  EXPECT_EQ(channels[16]->init()->negotiated, std::optional<std::uint16_t>(16));
  EXPECT_EQ(channels[16]->init()->ordered, std::optional<bool>(false));
  EXPECT_EQ(channels[16]->init()->max_retransmits, std::optional<std::uint16_t>(0));
  EXPECT_EQ((*second)->channel, channels[16]);
  // Adoption takes a channel out of the reserve: 16 less stream 3 leaves 15. Stream 16 was not
  // part of the reserve and does not change the count.
  EXPECT_EQ(on_strand(c.rt, [&] { return data_of(c.rig.client).reserved_recv_channels; }).size(),
            15U);
  EXPECT_EQ(on_strand(c.rt, [&] { return data_of(c.rig.client).data_consumers; }).size(), 2U);

  // A second consumer of stream 3 gets a channel of its own.
  ASSERT_TRUE(c.consume(consumer_data("dc-3", Json{{"streamId", 3}})));
  // Stream 3 is no longer in the reserve, so the 17 channels grow to 18 instead of two consumers
  // sharing one.
  EXPECT_EQ(c.pc->data_channels().size(), 18U);
}

TEST(RecvSctp, MessagesBecomeRoomEvents) {
  ConsumeRig c;
  auto receiver = c.rig.events->subscribe(c.rt.executor());
  auto unreliable =
      c.consume(consumer_data("dc-u", Json{{"streamId", 1}}, "unreliable_data_producer"));
  // This label differs from the other in its capital U alone, and its messages are expected as
  // RELIABLE below: the match on the label is case-sensitive.
  auto reliable =
      c.consume(consumer_data("dc-r", Json{{"streamId", 0}}, "Unreliable_data_producer"));
  ASSERT_TRUE(unreliable && reliable);
  // The cast to the fake type is valid because the rig's peer connection makes fake channels; it
  // gives access to fire_message, which plays the engine's delivery.
  auto u = std::static_pointer_cast<fake::DataChannel>((*unreliable)->channel);
  auto r = std::static_pointer_cast<fake::DataChannel>((*reliable)->channel);
  u->fire_message({'h', 'i'}, /*is_text=*/true);
  r->fire_message({1, 2, 3});

  std::vector<room_event::DataChannelMessage> got;
  // Drains what is queued without waiting, so the events must be published by the time
  // fire_message returns. Other kinds of event are skipped.
  while (auto item = receiver.try_recv()) {
    if (auto* e = std::get_if<RoomEvent>(&*item)) {
      if (auto* m = std::get_if<room_event::DataChannelMessage>(e)) got.push_back(*m);
    }
  }
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_FALSE(got[0].is_binary);
  EXPECT_EQ(got[0].channel, "UNRELIABLE");
  EXPECT_EQ(got[0].from, "leader");
  // The bound is in milliseconds and falls in September 2020. A clock value in seconds, about a
  // thousand times smaller, would fail it.
  EXPECT_GT(got[0].received_at_ms, 1600000000000U);
  EXPECT_TRUE(got[1].is_binary);
  EXPECT_EQ(got[1].channel, "RELIABLE");

  // After the meeting's receiver is gone a message is dropped quietly.
  testing::LogCapture logs("zentrova::room_client::services=debug");
  { auto gone = std::move(receiver); }
  // The receiver ended with the block above, while the consumer and its channel still live, so
  // this message finds no subscriber.
  r->fire_message({4});
  auto lines = logs.messages_at(log::Level::Debug);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[datachannel] id=dc-r: dropping a message that arrived after the meeting "
                      "was left"),
            lines.end());
}

// With a sink set, a received message goes to it on the thread that received it (here the
// test's, which fires the engine's callback) and not through the event channel; without
// one again, messages are room events again.
TEST(RecvSctp, ASinkTakesMessagesOnTheReceivingThread) {
  struct Sink final : DataMessageSink {
    void on_data_message(std::span<const std::uint8_t> data, const std::string& from,
                         const std::string& channel, bool is_binary) override {
      // The span does not own its bytes, so they are copied before the callback returns. The
      // callback carries no receive time, hence the 0.
      got.push_back(
          {std::vector<std::uint8_t>(data.begin(), data.end()), from, channel, 0, is_binary});
      on = std::this_thread::get_id();
    }
    std::vector<room_event::DataChannelMessage> got;
    std::thread::id on;
  };
  ConsumeRig c;
  auto receiver = c.rig.events->subscribe(c.rt.executor());
  auto consumed =
      c.consume(consumer_data("dc-u", Json{{"streamId", 1}}, "unreliable_data_producer"));
  ASSERT_TRUE(consumed);
  auto channel = std::static_pointer_cast<fake::DataChannel>((*consumed)->channel);
  // Counts the data messages and drains the channel as it goes, so a call reports what arrived
  // since the previous call.
  const auto events_now = [&] {
    std::size_t n = 0;
    while (auto item = receiver.try_recv()) {
      if (auto* e = std::get_if<RoomEvent>(&*item))
        n += std::holds_alternative<room_event::DataChannelMessage>(*e) ? 1 : 0;
    }
    return n;
  };
  (void)events_now();  // what the consume itself published

  auto sink = std::make_shared<Sink>();
  c.rig.client->set_data_message_sink(sink);
  channel->fire_message({7, 8});
  channel->fire_message({'h', 'i'}, /*is_text=*/true);
  // Checked without waiting, since the sink has run by the time fire_message returns.
  ASSERT_EQ(sink->got.size(), 2U);
  EXPECT_EQ(sink->got[0].data, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(sink->got[0].from, "leader");
  EXPECT_EQ(sink->got[0].channel, "UNRELIABLE");
  EXPECT_TRUE(sink->got[0].is_binary);
  EXPECT_FALSE(sink->got[1].is_binary);
  EXPECT_EQ(sink->on, std::this_thread::get_id());
  EXPECT_EQ(events_now(), 0U);

  c.rig.client->set_data_message_sink(nullptr);
  channel->fire_message({9});
  // The sink stays at its two earlier messages, and the third shows up as the one new event.
  EXPECT_EQ(sink->got.size(), 2U);
  EXPECT_EQ(events_now(), 1U);
}

// Received messages become room events, which the event channel keeps for a while: one
// larger than the forwarding unit's message size is dropped, counted and logged.
TEST(RecvSctp, OversizedReceivedMessagesAreDroppedAndCounted) {
  testing::LogCapture logs("zentrova::room_client::services=warn");
  ConsumeRig c;
  auto receiver = c.rig.events->subscribe(c.rt.executor());
  auto consumer = c.consume(consumer_data("dc-r", Json{{"streamId", 0}}));
  ASSERT_TRUE(consumer) << consumer.error().message();
  auto channel = std::static_pointer_cast<fake::DataChannel>((*consumer)->channel);
  // The sizes bracket the limit of 262144 bytes: 262145 is dropped, exactly 262144 passes, and
  // four times the limit is dropped.
  channel->fire_message(std::vector<std::uint8_t>(kMaxReceivedDataMessage + 1, 7));
  channel->fire_message(std::vector<std::uint8_t>(kMaxReceivedDataMessage, 8));
  channel->fire_message(std::vector<std::uint8_t>(4 * kMaxReceivedDataMessage, 9));

  std::vector<std::size_t> sizes;
  while (auto item = receiver.try_recv()) {
    if (auto* e = std::get_if<RoomEvent>(&*item)) {
      if (auto* m = std::get_if<room_event::DataChannelMessage>(e)) sizes.push_back(m->data.size());
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxReceivedDataMessage}));
  EXPECT_EQ(data_of(c.rig.client).received_data->dropped(), 2U);
  // Two drops give one warning, which reports the first one's 262145 bytes. The second drop shows
  // in the counter but adds no line here.
  EXPECT_EQ(logs.messages_at(log::Level::Warn),
            (std::vector<std::string>{"[datachannel] id=dc-r: dropping a message of 262145 bytes "
                                      "from leader, larger than 262144 (1 dropped so far)"}));
}

TEST(RecvSctp, BadStreamIdsAreRefusedBeforeNegotiation) {
  testing::LogCapture logs("zentrova::room_client::services=error");
  ConsumeRig c;
  // 65536 is one past the largest 16-bit value; narrowing it unchecked would turn it into stream
  // 0.
  auto too_large = c.consume(consumer_data("dc-x", Json{{"streamId", 65536}}));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(),
            "RTC error: sctpStreamParameters.streamId 65536 exceeds u16");
  // A number in quotes is not converted: it is reported like a missing id, and the log line shows
  // what came instead.
  auto text_id = c.consume(consumer_data("dc-y", Json{{"streamId", "3"}}));
  ASSERT_FALSE(text_id);
  EXPECT_EQ(text_id.error().message(),
            "RTC error: newDataConsumer missing sctpStreamParameters.streamId");
  EXPECT_EQ(
      logs.messages_at(log::Level::Error),
      (std::vector<std::string>{
          "[datachannel] ERROR id=dc-x: streamId 65536 exceeds u16",
          R"([datachannel] ERROR id=dc-y: missing sctpStreamParameters.streamId (got {"streamId":"3"}))"}));
  // The refusals leave no trace: the peer connection got no offer and no consumer was stored.
  EXPECT_EQ(c.pc->calls.count("set_remote_description"), 0U);
  EXPECT_TRUE(on_strand(c.rt, [&] { return data_of(c.rig.client).data_consumers; }).empty());
}

// The room names a data channel's label and sub-protocol: longer than a data channel may
// carry, they are refused with an RTC error before anything reaches the engine.
TEST(RecvSctp, OverlongLabelsAndProtocolsAreRefusedBeforeTheEngine) {
  struct Case {
    const char* what;
    std::size_t label;     // bytes; 0: no label
    std::size_t protocol;  // bytes; 0: no protocol
    bool accepted;
  };
  const Case cases[] = {
      {"a 100 kB label", 100 * 1000, 0, false},
      {"a label one byte too long", 65536, 0, false},
      {"a protocol one byte too long", 0, 65536, false},
      {"the longest label and protocol", 65535, 65535, true},
  };
  testing::LogCapture logs("zentrova::room_client::services=error");
  ConsumeRig c;
  // Starting at 20 keeps the cases clear of the reserved streams 0 to 15. A consumer that adopted
  // a reserved channel would create none, and the unchanged count below would then prove nothing.
  std::uint16_t stream = 20;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto d = consumer_data(std::string("dc-") + std::to_string(stream), Json{{"streamId", stream}});
    if (k.label > 0) d.label = std::string(k.label, 'l');
    if (k.protocol > 0) d.protocol = std::string(k.protocol, 'p');
    ++stream;
    const auto channels_before = c.pc->calls.count("create_data_channel");
    auto got = c.consume(std::move(d));
    if (k.accepted) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ((*got)->label->size(), k.label);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, SdkError::Kind::RtcError);
    EXPECT_NE(got.error().message().find("longer than 65535 bytes"), std::string::npos)
        << got.error().message();
    EXPECT_EQ(c.pc->calls.count("create_data_channel"), channels_before);
  }
  // Of streams 20 to 23 only the last case, at exactly 65535 bytes, was accepted.
  EXPECT_EQ(on_strand(c.rt, [&] { return data_of(c.rig.client).data_consumers; }).size(), 1U);
  // The refusals are logged with the sizes, never with the text itself.
  const auto errors = logs.messages_at(log::Level::Error);
  ASSERT_EQ(errors.size(), 3U);
  // A line holding a refused label or protocol would run to at least 65536 bytes, far over this
  // bound.
  for (const auto& line : errors) EXPECT_LT(line.size(), 200U) << line.substr(0, 200);
}

// Every data consumer holds a channel: the table keeps at most as many as the client
// announces incoming streams, and a consumer the table already has may be renewed.
TEST(RecvSctp, TheDataConsumerTableIsBounded) {
  testing::LogCapture logs("zentrova::room_client::services=error");
  ConsumeRig c;
  for (std::size_t i = 0; i < kMaxDataConsumers; ++i) {
    auto got = c.consume(consumer_data("dc-" + std::to_string(i), Json{{"streamId", i}}));
    ASSERT_TRUE(got) << i << ": " << got.error().message();
  }
  // The loop filled the table with streams 0 to 1023. Stream 1024 is still a valid id, so the full
  // table is the one reason to refuse.
  auto refused = c.consume(consumer_data("dc-extra", Json{{"streamId", kMaxDataConsumers}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "RTC error: newDataConsumer refused: 1024 data consumers "
            "already");
  // The id dc-7 is already in the table, so renewing it replaces an entry and the size stays at
  // the limit. A check on size alone would refuse it.
  auto renewed = c.consume(consumer_data("dc-7", Json{{"streamId", 7}}));
  EXPECT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(on_strand(c.rt, [&] { return data_of(c.rig.client).data_consumers; }).size(),
            kMaxDataConsumers);
  EXPECT_EQ(logs.messages_at(log::Level::Error),
            (std::vector<std::string>{
                "[datachannel] ERROR id=dc-extra: already 1024 data consumers; refused"}));
}

TEST(RecvSctp, FailedNegotiationIsRepeatedByTheNextConsumer) {
  ConsumeRig c(test::transport_params(/*with_sctp=*/false));
  // One queued failure affects the first negotiation; the next one finds the queue empty and
  // succeeds.
  c.pc->set_remote_results.push(err(engine::WebRtcError::rtc("no sctp")));
  auto failed = c.consume(consumer_data("dc-1", Json{{"streamId", 0}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "RTC error: SCTP setRemoteDescription failed: no sctp");
  // The flag must stay false after a failure, or the next consumer would skip the negotiation it
  // still needs.
  EXPECT_FALSE(transports_of(c.rig.client).recv_sctp_negotiated.load());

  auto again = c.consume(consumer_data("dc-1", Json{{"streamId", 0}}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(c.pc->calls.count("set_remote_description"), 2U);
  // Calls are indexed from 0, so this is the offer of the retry.
  const auto offer = c.pc->calls.detail("set_remote_description", 1).value();
  EXPECT_NE(offer.find("a=sctp-port:5000"), std::string::npos);  // the defaults
  EXPECT_NE(offer.find("a=max-message-size:262144"), std::string::npos);
  // Equal first and last positions mean a single section; a retry that appended another would make
  // them differ.
  EXPECT_EQ(offer.find("m=application"), offer.rfind("m=application"));  // added once
}

TEST(RecvSctp, FailedConnectIsRetriedAndAConnectedTransportIsNot) {
  ConsumeRig c;
  c.sfu.reply_error("connectWebRtcTransport", "dtls refused");
  auto failed = c.consume(consumer_data("dc-1", Json{{"streamId", 0}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "RTC error: dtls refused");
  // As with negotiation, a refused connect leaves the flag unset, so the second consume sends the
  // request again.
  EXPECT_FALSE(transports_of(c.rig.client).recv_transport_connected.load());
  ASSERT_TRUE(c.consume(consumer_data("dc-1", Json{{"streamId", 0}})));
  EXPECT_EQ(c.sfu.methods(),
            (std::vector<std::string>{"connectWebRtcTransport", "connectWebRtcTransport"}));

  ConsumeRig media_first;  // the media consume path connected the transport already
  // Setting the flag by hand stands in for the media path having connected the transport.
  transports_of(media_first.rig.client).recv_transport_connected = true;
  ASSERT_TRUE(media_first.consume(consumer_data("dc-1", Json{{"streamId", 0}})));
  EXPECT_TRUE(media_first.sfu.methods().empty());
  // Being connected spares the signaling request but not the SCTP negotiation, which still sets a
  // local description.
  EXPECT_EQ(media_first.pc->calls.count("set_local_description"), 1U);
}

TEST(RecvSctp, ReservationFailuresAndMissingTransport) {
  testing::LogCapture logs("zentrova::room_client=warn");
  {
    RoomRuntime rt;
    ClientRig rig;
    auto none = run(rt, steps_of(rig.client).ensure_recv_data_transport());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "RTC error: No recv transport for SCTP");
  }
  ConsumeRig c;
  // The queue gives one result to each channel created, so three successes cover streams 0 to 2
  // and the error lands on stream 3.
  for (int i = 0; i < 3; ++i) c.pc->data_channel_errors.push(ok_unit);
  c.pc->data_channel_errors.push(err(engine::WebRtcError::rtc("stream busy")));
  // One stream that cannot be reserved does not fail the whole step: it is logged, and the other
  // 15 are kept.
  ASSERT_TRUE(run(c.rt, steps_of(c.rig.client).ensure_recv_data_transport()));
  auto reserved = on_strand(c.rt, [&] { return data_of(c.rig.client).reserved_recv_channels; });
  EXPECT_EQ(reserved.size(), 15U);
  EXPECT_FALSE(reserved.contains(3));
  EXPECT_EQ(
      logs.messages_at(log::Level::Warn),
      (std::vector<std::string>{"[datachannel] stream id 3 not reserved: RTC error: stream busy"}));
}

}  // namespace
}  // namespace teleop::room::data_consumers_test

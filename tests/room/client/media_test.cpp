/*
 * Drives publishing through a room client with a fake peer connection and a scripted signalling
 * peer. A publication adds the track, creates an offer, connects the transport if that has not
 * been done, asks the server for a producer and then applies the answer. The tests check the
 * requests in their order, since the flag for a connected transport and the closing of half-made
 * producers depend on it. Scripted offers, replies and errors must be queued before the call that
 * uses them. Client state other than the atomic flag is reached on the runtime, through on_strand
 * or a coroutine.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "room/client/client_areas.hpp"
#include "room/client/default_tracks.hpp"
#include "room/client/test_door.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::media_test {
namespace {

using test::ClientRig;
using test::run;
using test::ScriptedSfu;

using ProduceResult = Result<std::shared_ptr<Producer>, SdkError>;

ProduceResult produce(RoomRuntime& rt, const std::shared_ptr<RoomClient>& client,
                      std::string kind = "video", Json app_data = Json::object(),
                      std::vector<std::shared_ptr<engine::LocalTrack>> extra = {}) {
  // Any kind but audio gets a video track, while the kind itself goes to produce_track unchanged.
  auto track = fake::local_track(kind == "audio" ? "audio" : "video", "cam-track");
  return run(rt, client->produce_track(std::move(app_data), track, std::move(extra), kind));
}

// A client with a send transport whose peer connection offers kMediaOffer, talking to the
// scripted signalling peer.
struct PublishRig {
  explicit PublishRig(RoomClientConfig config = {}) : rig(std::move(config)) {
    pc = rig.add_send_transport(rt);
    rig.set_signaling(rt, sfu.client());
  }
  // Each publication takes one offer from the queue, failed ones included once they reach that
  // step.
  void offer_next(int n = 1) {
    for (int i = 0; i < n; ++i) pc->offers.push(test::kMediaOffer);
  }
  // Declared before sfu, which is built from it; members are destroyed in reverse order, so the
  // runtime outlives the scripted peer and the rig.
  RoomRuntime rt;
  ScriptedSfu sfu{rt};
  ClientRig rig;
  std::shared_ptr<fake::PeerConnection> pc;
};

TEST(ProduceTrack, ConnectsOnceAndSendsExactBodies) {
  PublishRig p;
  p.offer_next(2);
  auto first = produce(p.rt, p.rig.client);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->id, "producer-1");
  EXPECT_EQ((*first)->kind, "video");
  EXPECT_EQ((*first)->track->id(), "cam-track");
  auto second = produce(p.rt, p.rig.client, "audio");
  ASSERT_TRUE(second) << second.error().message();

  auto sent = p.sfu.requests();
  // Two publications give a single connect, sent before the first produce.
  ASSERT_EQ(p.sfu.methods(),
            (std::vector<std::string>{"connectWebRtcTransport", "produce", "produce"}));
  EXPECT_EQ(sent[0].text,
            R"({"dtlsParameters":{"fingerprints":[{"algorithm":"sha-256","value":"11:22:33"}],)"
            R"("role":"auto"},"transportId":"send-t"})");
  // Keys in byte order: appData, kind, rtpParameters, transportId.
  const auto& body = sent[1].text;
  // rfind from position 0 is a prefix test; with the suffix test below it leaves the long codec
  // list in between unchecked.
  EXPECT_EQ(body.rfind(R"({"appData":{},"kind":"video","rtpParameters":{"codecs":)", 0), 0U)
      << body;
  EXPECT_TRUE(body.ends_with(R"(},"transportId":"send-t"})")) << body;
  // The mid comes from the section of the offer that matches the kind: 1 for video here, 0 for
  // audio below.
  EXPECT_EQ(sent[1].data["rtpParameters"]["mid"], "1");
  // No encoder configuration is set in this rig, so no bitrate is written.
  EXPECT_FALSE(sent[1].data["rtpParameters"]["encodings"][0].contains("maxBitrate"));
  EXPECT_EQ(sent[2].data["kind"], "audio");
  EXPECT_EQ(sent[2].data["rtpParameters"]["mid"], "0");

  // The answer was applied, and the send transport's state handlers replaced.
  EXPECT_EQ(p.pc->calls.count("set_remote_description"), 2U);
  EXPECT_EQ(p.pc->calls.count("on_connection_state_change"), 2U);
}

TEST(ProduceTrack, FailedConnectIsRetriedByTheNextPublication) {
  PublishRig p;
  p.offer_next(2);
  // The refusal covers one request only, so the second attempt connects normally.
  p.sfu.reply_error("connectWebRtcTransport", "dtls refused");
  auto failed = produce(p.rt, p.rig.client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "RTC error: dtls refused");
  // The flag must stay false after a refused connect; if it were set too early, the retry would
  // skip the connect and send produce on a transport the server had not accepted.
  EXPECT_FALSE(transports_of(p.rig.client).send_transport_connected.load());

  auto retried = produce(p.rt, p.rig.client);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_TRUE(transports_of(p.rig.client).send_transport_connected.load());
  EXPECT_EQ(p.sfu.methods(), (std::vector<std::string>{"connectWebRtcTransport",
                                                       "connectWebRtcTransport", "produce"}));
}

TEST(ProduceTrack, AlreadyConnectedTransportIsNotConnectedAgain) {
  PublishRig p;
  p.offer_next();
  transports_of(p.rig.client).send_transport_connected = true;  // the data producers connected it
  ASSERT_TRUE(produce(p.rt, p.rig.client));
  EXPECT_EQ(p.sfu.methods(), (std::vector<std::string>{"produce"}));
}

TEST(ProduceTrack, RefusedAnswerClosesTheNewProducer) {
  PublishRig p;
  p.offer_next();
  // The answer is applied after the server has replied to produce, so producer-1 already exists
  // there and has to be closed when this step fails.
  p.pc->set_remote_results.push(err(engine::WebRtcError::rtc("bad answer")));
  auto failed = produce(p.rt, p.rig.client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "RTC error: setRemoteDescription failed: bad answer");
  auto sent = p.sfu.requests();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[2].method, "closeProducer");
  EXPECT_EQ(sent[2].text, R"({"producerId":"producer-1"})");
}

TEST(ProduceTrack, MissingTransportParametersLeaveNoOrphanProducer) {
  RoomRuntime rt;
  ScriptedSfu sfu(rt);
  ClientRig rig;
  // The missing parameters are noticed only after produce has been answered, so the error path
  // again needs a closeProducer for the id just received.
  auto pc = rig.add_send_transport(rt, /*with_params=*/false);
  rig.set_signaling(rt, sfu.client());
  pc->offers.push(test::kMediaOffer);
  auto failed = produce(rt, rig.client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "RTC error: No send transport params");
  EXPECT_EQ(sfu.methods(),
            (std::vector<std::string>{"connectWebRtcTransport", "produce", "closeProducer"}));
  EXPECT_EQ(sfu.requests()[2].data, Json({{"producerId", "producer-1"}}));
}

TEST(ProduceTrack, FailuresBeforeTheForwardingUnitSendNothing) {
  RoomRuntime rt;
  ScriptedSfu sfu(rt);
  ClientRig rig;
  // The cases follow the order of the checks: no transport, no signalling, a refused track, a
  // failed offer. Each one repairs the cause before it to reach the next, and all come before the
  // connect request, hence no methods and an unset flag at the end.
  auto none = produce(rt, rig.client);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "RTC error: No send transport");
  auto pc = rig.add_send_transport(rt);
  auto unconnected = produce(rt, rig.client);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().message(), "WebSocket error: Not connected");

  rig.set_signaling(rt, sfu.client());
  pc->add_track_errors.push(err(engine::WebRtcError::type_mismatch("foreign track")));
  auto refused = produce(rt, rig.client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "RTC error: add_track failed: foreign track");

  pc->offers.push(err(engine::WebRtcError::rtc("no offer")));
  auto no_offer = produce(rt, rig.client);
  ASSERT_FALSE(no_offer);
  EXPECT_EQ(no_offer.error().message(), "RTC error: createOffer failed: no offer");
  EXPECT_TRUE(sfu.methods().empty());
  EXPECT_FALSE(transports_of(rig.client).send_transport_connected.load());
}

TEST(ProduceTrack, ExtraEncodingsJoinTheTracksSender) {
  testing::LogCapture logs("zentrova::room_client::media=debug");
  PublishRig p;
  p.offer_next();
  std::vector<std::shared_ptr<engine::LocalTrack>> extra{fake::local_track("video", "l1"),
                                                         fake::local_track("video", "l2")};
  ASSERT_TRUE(produce(p.rt, p.rig.client, "video", Json::object(), extra));
  auto senders = p.pc->senders();
  // The extra tracks become encodings of the main track's sender, in the order given, rather than
  // senders of their own.
  ASSERT_EQ(senders.size(), 1U);
  EXPECT_EQ(senders[0]->calls.detail("add_encoding", 0), "l1");
  EXPECT_EQ(senders[0]->calls.detail("add_encoding", 1), "l2");
  auto lines = logs.messages_at(log::Level::Debug);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "produce_track: registered simulcast encoding #2 of 2"),
      lines.end());
}

TEST(ProduceTrack, VideoBitratesFollowTheEncoderPreset) {
  RoomClientConfig config;
  // This preset and layer have a cap of 1200000, and the only encoding in the offer gets all of
  // it.
  config.video_encoder_config = VideoEncoderConfig{3, 0};
  PublishRig p(std::move(config));
  p.offer_next(2);
  ASSERT_TRUE(produce(p.rt, p.rig.client, "video"));
  auto sent = p.sfu.requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].data["rtpParameters"]["encodings"][0]["maxBitrate"], 1200000);
  ASSERT_TRUE(produce(p.rt, p.rig.client, "audio"));  // audio gets none
  // Index 2 is the audio produce, because the connect at index 0 is not repeated.
  EXPECT_FALSE(p.sfu.requests()[2].data["rtpParameters"]["encodings"][0].contains("maxBitrate"));
}

TEST(ProduceTrack, ProducerIdOnlyFromAString) {
  PublishRig p;
  p.offer_next();
  // A numeric id is not converted: the publication still succeeds, with an empty producer id.
  p.sfu.reply_ok("produce", Json{{"id", 5}});
  auto produced = produce(p.rt, p.rig.client);
  ASSERT_TRUE(produced) << produced.error().message();
  EXPECT_EQ((*produced)->id, "");
}

TEST(ProduceTrack, ShareFlagOnlyFromABoolean) {
  testing::LogCapture logs("zentrova::room_client::media=debug");
  PublishRig p;
  p.offer_next(2);
  ASSERT_TRUE(produce(p.rt, p.rig.client, "video", Json{{"share", "true"}}));
  // Counts over the whole capture each time, so the result is a running total: 0 after the text
  // value, 1 after the boolean.
  auto count_share = [&] {
    std::size_t n = 0;
    for (const auto& l : logs.messages_at(log::Level::Debug))
      n += l.starts_with("produce_track: SHARE signaling produce payload: ") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count_share(), 0U);
  ASSERT_TRUE(produce(p.rt, p.rig.client, "video", Json{{"share", true}}));
  EXPECT_EQ(count_share(), 1U);
}

TEST(CloseProducer, AlwaysSucceeds) {
  RoomRuntime rt;
  ClientRig rig;
  // The client is a parameter, not a capture, so the coroutine frame holds its own shared pointer.
  run(rt, [](std::shared_ptr<RoomClient> c) -> Task<bool> {
    co_await c->close_producer("p");  // no signalling: nothing goes out
    co_return true;
  }(rig.client));
  ScriptedSfu sfu(rt);
  rig.set_signaling(rt, sfu.client());
  // The refused first close must neither reach the caller nor stop the second. An empty id is sent
  // like any other.
  sfu.reply_error("closeProducer", "unknown producer");
  run(rt, [](std::shared_ptr<RoomClient> c) -> Task<bool> {
    co_await c->close_producer("");
    co_await c->close_producer("p2");
    co_return true;
  }(rig.client));
  auto sent = sfu.requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].text, R"({"producerId":""})");
  EXPECT_EQ(sent[1].text, R"({"producerId":"p2"})");
}

std::vector<std::string> event_names(RoomEvents::Receiver& receiver) {
  std::vector<std::string> out;
  // Takes what is queued without waiting, so call it only after the step that publishes has
  // finished; a second call returns only newer events.
  while (auto item = receiver.try_recv()) {
    // Items that are not a RoomEvent are passed over.
    if (auto* e = std::get_if<RoomEvent>(&*item)) {
      std::string name(room_event_name(*e));
      if (auto* p = std::get_if<room_event::NewProducer>(e)) name += ":" + p->kind;
      if (auto* p = std::get_if<room_event::ProducerClosed>(e))
        name += ":" + p->kind + ":" + p->producer_id;
      out.push_back(name);
    }
  }
  return out;
}

TEST(HandleProduce, PublishesWebcamThenMicrophone) {
  testing::LogCapture logs("zentrova::room_client=info");
  RoomClientConfig config;
  config.can_produce = true;
  config.mic_enabled = true;
  config.webcam_enabled = true;
  PublishRig p(std::move(config));
  p.offer_next(2);
  RoomRuntime& rt = p.rt;
  // Subscribed before the call so that the events of this publication are received.
  auto receiver = p.rig.events->subscribe(rt.executor());
  auto r = run(rt, steps_of(p.rig.client).handle_produce());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(event_names(receiver),
            (std::vector<std::string>{"NewProducer:video", "NewProducer:audio"}));
  auto sent = p.sfu.requests();
  ASSERT_EQ(p.sfu.methods(),
            (std::vector<std::string>{"connectWebRtcTransport", "produce", "produce"}));
  EXPECT_EQ(sent[1].data["kind"], "video");
  EXPECT_EQ(sent[1].data["rtpParameters"]["encodings"].size(), 1U);
  auto warns = logs.messages_at(log::Level::Warn);
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "enable_mic: no custom track — producing silence. Pass a MicrophoneTrack "
                      "for real audio."),
            warns.end());
  auto video = on_strand(rt, [&] { return producers_of(p.rig.client).video_producer; });
  ASSERT_TRUE(video);
  EXPECT_EQ(video->id, "producer-1");

  // Publishing the webcam again closes the producer before it.
  p.offer_next();
  ASSERT_TRUE(run(rt, p.rig.client->enable_webcam(nullptr)));
  // The close is reported before the new producer, and with the old id.
  EXPECT_EQ(event_names(receiver),
            (std::vector<std::string>{"ProducerClosed:video:producer-1", "NewProducer:video"}));
  sent = p.sfu.requests();
  // Indexes 0 to 2 are the connect and the first two produces, so the close is the fourth request.
  EXPECT_EQ(sent[3].method, "closeProducer");
  EXPECT_EQ(sent[3].data, Json({{"producerId", "producer-1"}}));
}

TEST(HandleProduce, NothingDuringARoomSwitchOrInAReceiveMode) {
  testing::LogCapture logs("zentrova::room_client=info");
  RoomClientConfig config;
  config.can_produce = true;
  config.mic_enabled = true;
  config.webcam_enabled = true;
  config.credentials.mode = MeetingMode::RECV_ONLY;
  PublishRig p(std::move(config));
  run(p.rt, [](std::shared_ptr<RoomClient> c) -> Task<bool> {
    connection_of(c).room_state = RoomState{MeetingMode::RECV_ONLY};
    co_return true;
  }(p.rig.client));
  // While a switch is in progress handle_produce returns success with one info line and does not
  // reach the mode check. The exact list of warnings below covers this run too, as an early
  // warning would make it longer.
  on_strand(p.rt, [&] { connection_of(p.rig.client).switching_in_progress = true; });
  ASSERT_TRUE(run(p.rt, steps_of(p.rig.client).handle_produce()));
  EXPECT_EQ(logs.messages_at(log::Level::Info),
            (std::vector<std::string>{"handle_produce: skipped — switching_room in progress"}));
  on_strand(p.rt, [&] { connection_of(p.rig.client).switching_in_progress = false; });
  ASSERT_TRUE(run(p.rt, steps_of(p.rig.client).handle_produce()));
  EXPECT_EQ(
      logs.messages_at(log::Level::Warn),
      (std::vector<std::string>{"enable_webcam: skipped — mode=RECV_ONLY does not permit produce",
                                "enable_mic: skipped — mode=RECV_ONLY does not permit produce"}));
  EXPECT_TRUE(p.sfu.methods().empty());
}

TEST(DefaultTracks, CodecsAndFreshIds) {
  const auto audio = default_audio_codec();
  EXPECT_EQ(audio.mime_type, "audio/opus");
  EXPECT_EQ(audio.clock_rate, 48000U);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.sdp_fmtp_line, "minptime=10;useinbandfec=1");
  const auto video = default_video_codec();
  EXPECT_EQ(video.mime_type, "video/VP8");
  EXPECT_EQ(video.clock_rate, 90000U);
  EXPECT_TRUE(video.sdp_fmtp_line.empty());
  auto a = create_default_audio_track();
  auto b = create_default_audio_track();
  EXPECT_EQ(a->kind(), engine::MediaKind::Audio);
  EXPECT_EQ(create_default_video_track()->kind(), engine::MediaKind::Video);
  EXPECT_NE(a->id(), b->id());
  EXPECT_NE(a->id(), a->stream_id());
  // 36 characters with a 4 at index 14 is the text form of a random (version 4) UUID.
  EXPECT_EQ(a->id().size(), 36U);
  EXPECT_EQ(a->id()[14], '4');
}

}  // namespace
}  // namespace teleop::room::media_test

// SDP from real transport parameters: the room stand-in's forwarding unit (with media)
// creates a send and a receive transport; the send answer and the receive offer written
// from them read back in aiortc with the stand-in's own ICE and DTLS values, and the
// consumers the stand-in makes from our produce requests come out as the cameras we sent.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "aiortc_sdp.hpp"
#include "core/json.hpp"
#include "room/records/capabilities.hpp"
#include "room/runtime/broadcast.hpp"
#include "room/runtime/runtime.hpp"
#include "room/sdp/device.hpp"
#include "room/sdp/producer_params.hpp"
#include "room/sdp/remote_sdp.hpp"
#include "room/sdp/send_answer.hpp"
#include "room/signaling/protoo_client.hpp"
#include "room/standin/standin_process.hpp"
#include "webrtcbin_offers.hpp"

namespace teleop::room::standin_transport_test {
namespace {

using namespace std::chrono_literals;
using test::expect_transport_values;
using test::parse_with_aiortc;

// Runs a step on the runtime; the deadline only keeps a broken peer from hanging the suite.
template <class T>
T run(RoomRuntime& rt, Task<T> task) {
  auto r = rt.run_sync(with_timeout(std::move(task), 20s));
  if (!r) throw std::runtime_error("no answer from the stand-in");
  return std::move(*r);
}

class StandInPeers : public ::testing::Test {
 protected:
  std::shared_ptr<ProtooClient> connect(const std::string& peer) {
    const auto url = standin.signaling_url() + "/?roomId=room1&peerId=" + peer +
                     "&secret=" + teleop::test::kStandInToken +
                     "&mode=SEND_AND_RECV&peerType=participant";
    auto client = run(rt, ProtooClient::connect(url, {.extra_ca_file = standin.ca_path()}));
    if (!client) throw std::runtime_error(client.error().message());
    return client.value();
  }

  Json request(const std::shared_ptr<ProtooClient>& client, std::string_view method, Json data) {
    auto r = run(rt, client->request(method, std::move(data)));
    if (!r) throw std::runtime_error(std::string(method) + ": " + r.error().message());
    return std::move(r).value();
  }

  teleop::test::StandInProcess standin{{"--media"}};
  RoomRuntime rt;
};

TEST_F(StandInPeers, SdpFromRealTransportsReadsBackWithTheirValues) {
  ASSERT_TRUE(standin.up()) << standin.output();
  auto sender = connect("sender");
  auto receiver = connect("receiver");
  auto offers_to_receiver = receiver->subscribe_server_requests(rt.executor());

  Device device;
  ASSERT_TRUE(device.load(request(sender, "getRouterRtpCapabilities", Json::object())));
  const Json transport_request{{"forceTcp", false}, {"sctpCapabilities", device.sctp_capabilities}};
  Json send_request = transport_request;
  send_request["producing"] = true;
  send_request["consuming"] = false;
  Json recv_request = transport_request;
  recv_request["producing"] = false;
  recv_request["consuming"] = true;
  const Json send_transport = request(sender, "createWebRtcTransport", send_request);
  const Json recv_transport = request(receiver, "createWebRtcTransport", recv_request);
  // Real parameters: ICE lite on a 127.0.0.1 candidate that the stand-in listens on.
  ASSERT_EQ(send_transport.at("iceCandidates").size(), 1u) << send_transport.dump();
  EXPECT_EQ(send_transport.at("iceCandidates")[0].at("ip"), "127.0.0.1");
  EXPECT_NE(send_transport.at("iceParameters"), recv_transport.at("iceParameters"));
  for (const auto& client : {sender, receiver}) {
    request(client, "join",
            Json{{"displayName", "sdp check"},
                 {"rtpCapabilities", write_rtp_capabilities(*device.recv_rtp_capabilities)},
                 {"sctpCapabilities", device.sctp_capabilities}});
  }

  // The sender's side: the answer to an engine offer of three cameras and a data channel,
  // then one producer per camera with the parameters read from that offer.
  const auto offer = test::webrtcbin_three_cameras_offer();
  auto answer = build_send_answer_sdp(offer, send_transport);
  ASSERT_TRUE(answer) << answer.error().message();
  std::vector<Json> produced;
  for (const char* mid : {"video0", "video1", "video2"}) {
    auto params = extract_rtp_params_from_offer(offer, "video", std::string(mid));
    ASSERT_TRUE(params) << params.error().message();
    repair_header_extensions(*params, offer, "video", false, device.router_rtp_capabilities);
    request(sender, "produce",
            Json{{"transportId", send_transport.at("id")},
                 {"kind", "video"},
                 {"rtpParameters", *params},
                 {"appData", Json::object()}});
    produced.push_back(*params);
  }

  // The receiver's side: the stand-in offers it one consumer per camera.
  RemoteSdp remote;
  remote.ice_parameters = recv_transport.at("iceParameters");
  remote.ice_candidates = recv_transport.at("iceCandidates");
  remote.dtls_parameters = recv_transport.at("dtlsParameters");
  std::vector<Json> consumers;
  while (consumers.size() < produced.size()) {
    auto item = run(rt, offers_to_receiver.recv());
    ASSERT_TRUE(std::holds_alternative<ProtoServerRequest>(item));
    auto offered = std::get<ProtoServerRequest>(std::move(item));
    if (offered.method != "newConsumer") continue;
    auto mid = remote.add_consumer_section(offered.data.at("kind").get<std::string>(),
                                           offered.data.at("rtpParameters"),
                                           offered.data.at("id").get<std::string>());
    ASSERT_TRUE(mid) << mid.error().message();
    EXPECT_EQ(*mid, offered.data.at("rtpParameters").at("mid"));
    ASSERT_TRUE(run(rt, receiver->accept(offered.id, Json::object())));
    consumers.push_back(offered.data);
  }
  const Json& sctp = recv_transport.at("sctpParameters");
  remote.add_datachannel_section(sctp.at("port").get<std::uint64_t>(),
                                 sctp.at("maxMessageSize").get<std::uint64_t>());
  auto recv_offer = remote.build_offer();
  ASSERT_TRUE(recv_offer) << recv_offer.error().message();

  const auto parsed = parse_with_aiortc({*answer, *recv_offer});
  ASSERT_EQ(parsed.size(), 2u);

  const Json& answered = parsed[0].at("media");
  ASSERT_EQ(answered.size(), 4u) << parsed[0].dump();
  for (const auto& m : answered) {
    EXPECT_EQ(m.at("port"), 9);
    expect_transport_values(m, send_transport, "active");
  }
  EXPECT_EQ(answered[3].at("kind"), "application");

  const Json& received = parsed[1].at("media");
  ASSERT_EQ(received.size(), 4u) << parsed[1].dump();
  for (std::size_t i = 0; i < consumers.size(); ++i) {
    const Json& m = received[i];
    const Json& rtp = consumers[i].at("rtpParameters");
    expect_transport_values(m, recv_transport, "actpass");
    EXPECT_EQ(m.at("kind"), "video");
    EXPECT_EQ(m.at("mid"), rtp.at("mid"));
    EXPECT_EQ(m.at("direction"), "sendonly");
    // The consumer carries the producer's codec and extension ids, its own SSRC, and an RTX
    // stream of the stand-in's own that repairs the producer's codec.
    const Json& codecs = rtp.at("codecs");
    ASSERT_EQ(codecs.size(), produced[i].at("codecs").size() + 1) << codecs.dump();
    EXPECT_EQ(Json(std::vector<Json>(codecs.begin(), codecs.end() - 1)), produced[i].at("codecs"));
    EXPECT_EQ(codecs.back().at("mimeType"), "video/rtx");
    EXPECT_EQ(codecs.back().at("parameters"), (Json{{"apt", 96}}));
    EXPECT_EQ(rtp.at("headerExtensions"), produced[i].at("headerExtensions"));
    EXPECT_EQ(test::codec_summary(m),
              (std::vector<std::string>{"96 video/VP8/90000", "97 video/rtx/90000"}));
    EXPECT_EQ(m.at("headerExtensions")[0], Json::array({1, "urn:ietf:params:rtp-hdrext:sdes:mid"}));
    EXPECT_EQ(m.at("headerExtensions")[1],
              Json::array({3, "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"}));
    const Json& encoding = rtp.at("encodings")[0];
    ASSERT_EQ(m.at("ssrcs").size(), 2u);
    EXPECT_EQ(m.at("ssrcs")[0].at("ssrc"), encoding.at("ssrc"));
    EXPECT_EQ(m.at("ssrcs")[1].at("ssrc"), encoding.at("rtx").at("ssrc"));
    EXPECT_NE(encoding.at("ssrc"), encoding.at("rtx").at("ssrc"));
    for (const auto& ssrc : m.at("ssrcs")) EXPECT_EQ(ssrc.at("cname"), rtp.at("rtcp").at("cname"));
    EXPECT_EQ(
        m.at("ssrcGroups"),
        Json::array({Json::array({"FID", encoding.at("ssrc"), encoding.at("rtx").at("ssrc")})}));
  }
  const Json& application = received[3];
  expect_transport_values(application, recv_transport, "actpass");
  EXPECT_EQ(application.at("mid"), "datachannel");
  EXPECT_EQ(application.at("sctpPort"), sctp.at("port"));
  EXPECT_EQ(application.at("maxMessageSize"), sctp.at("maxMessageSize"));
}

}  // namespace
}  // namespace teleop::room::standin_transport_test

// The receive transport's remote offer and the send transport's answer, as we write them
// for realistic transports and consumers, read back by aiortc's SDP parser: every section
// keeps its kind, mid, payload types and codecs, and carries the transport's ICE and DTLS
// values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aiortc_sdp.hpp"
#include "core/json.hpp"
#include "room/sdp/remote_sdp.hpp"
#include "room/sdp/send_answer.hpp"
#include "webrtcbin_offers.hpp"

namespace teleop::room::aiortc_parse_test {
namespace {

using test::codec_summary;
using test::expect_transport_values;
using test::parse_with_aiortc;

// The text must be valid JSON, because the result is unwrapped here without a check.
Json parse(const std::string& text) { return read_json(text).value(); }

// A forwarding unit's transport: ICE lite, a UDP and a TCP candidate, one fingerprint.
const Json kTransport = parse(R"({
  "id":"9f6c2c1e-transport",
  "iceParameters":{"usernameFragment":"k3f2xt5c2jhb8yvn","password":"p0p5w1i2o8k6z7w4k3p6h7w8k5a5g2a8",
                   "iceLite":true},
  "iceCandidates":[
    {"foundation":"udpcandidate","priority":1076302079,"ip":"127.0.0.1","address":"127.0.0.1",
     "protocol":"udp","port":40001,"type":"host"},
    {"foundation":"tcpcandidate","priority":1076276479,"ip":"127.0.0.1","address":"127.0.0.1",
     "protocol":"tcp","port":40002,"type":"host","tcpType":"passive"}],
  "dtlsParameters":{"role":"auto","fingerprints":[
    {"algorithm":"sha-512","value":"AA:BB"},
    {"algorithm":"sha-256","value":"5D:1A:9C:E0:33:7B:42:F1:08:C6:9E:2D:77:A4:B5:13:6F:80:D9:2E:4C:11:AA:3B:95:E7:60:0F:C2:48:DE:71"}]},
  "sctpParameters":{"port":5000,"OS":1024,"MIS":1024,"maxMessageSize":262144}})");

// A camera consumer as the forwarding unit describes it: VP8 with RTX, the producer's
// header extensions, one encoding with its RTX stream.
Json camera_consumer(const std::string& mid, std::uint32_t ssrc) {
  // The members that are the same for each camera; mid and encodings differ and are filled in
  // below. Payload type 102 repairs 101 through its apt parameter. The extension ids 1, 4 and 7
  // leave 5 free, the id under which the offer test expects transport-wide congestion control.
  Json p = parse(R"({
    "codecs":[
      {"mimeType":"video/VP8","clockRate":90000,"payloadType":101,"parameters":{},
       "rtcpFeedback":[{"type":"nack","parameter":""},{"type":"nack","parameter":"pli"},
                       {"type":"ccm","parameter":"fir"},{"type":"transport-cc","parameter":""}]},
      {"mimeType":"video/rtx","clockRate":90000,"payloadType":102,"parameters":{"apt":101},
       "rtcpFeedback":[]}],
    "headerExtensions":[
      {"uri":"urn:ietf:params:rtp-hdrext:sdes:mid","id":1,"encrypt":false,"parameters":{}},
      {"uri":"http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time","id":4,"encrypt":false},
      {"uri":"http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time","id":7,"encrypt":false}],
    "rtcp":{"cname":"standin-p1","reducedSize":true,"mux":true}})");
  p["mid"] = mid;
  // The repair stream takes the next number: ssrc 1000 gives an RTX ssrc of 1001. Cameras in one
  // offer therefore need ssrcs at least two apart to stay distinct.
  p["encodings"] = Json::array({Json{{"ssrc", ssrc}, {"rtx", Json{{"ssrc", ssrc + 1}}}}});
  return p;
}

// An Opus consumer without a repair codec. Its extensions leave out encrypt and parameters, and
// its rtcp member leaves out mux and reducedSize, so the offer must also be built from such
// shorter descriptions.
Json microphone_consumer(const std::string& mid, std::uint32_t ssrc) {
  Json p = parse(R"({
    "codecs":[{"mimeType":"audio/opus","clockRate":48000,"channels":2,"payloadType":100,
               "parameters":{"minptime":10,"useinbandfec":1},
               "rtcpFeedback":[{"type":"transport-cc","parameter":""}]}],
    "headerExtensions":[{"uri":"urn:ietf:params:rtp-hdrext:sdes:mid","id":1},
                        {"uri":"urn:ietf:params:rtp-hdrext:ssrc-audio-level","id":10}],
    "rtcp":{"cname":"standin-p1"}})");
  p["mid"] = mid;
  // The missing rtx member is what the offer test looks at to expect a single ssrc line set and no
  // FID group.
  p["encodings"] = Json::array({Json{{"ssrc", ssrc}}});
  return p;
}

// Not among the extensions of camera_consumer, so finding it in a video section shows that
// building the offer added it.
const std::string kTwcc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The send answer is expected to keep this extension beside the mid one.
const std::string kCaptureTime = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";

// The kind stands beside the parameters because they have no member for it, and
// add_consumer_section takes it as an argument of its own.
struct Consumer {
  const char* kind;
  Json rtp_parameters;
};

// The order of the consumers is the order of the sections in the offer, and the data channel
// section, when asked for, comes after them. The checks rely on both to pair sections with
// consumers by index.
struct ReceiveCase {
  const char* name;
  std::vector<Consumer> consumers;
  bool data_channel;
};

// Builds the offers of all cases first and hands them to the parser together, so Python is started
// once. The results come back in the same order, which lets the second loop pair parsed[n] with
// cases[n].
TEST(RoomSdpAiortc, ReceiveOfferReadsBack) {
  const ReceiveCase cases[] = {
      {"one camera", {{"video", camera_consumer("0", 1000)}}, false},
      {"three cameras and data",
       {{"video", camera_consumer("0", 1000)},
        {"video", camera_consumer("1", 2000)},
        {"video", camera_consumer("2", 3000)}},
       true},
      {"microphone and camera",
       {{"audio", microphone_consumer("0", 500)}, {"video", camera_consumer("1", 1000)}},
       false},
  };
  std::vector<std::string> offers;
  for (const auto& c : cases) {
    RemoteSdp remote;
    remote.ice_parameters = kTransport["iceParameters"];
    remote.ice_candidates = kTransport["iceCandidates"];
    remote.dtls_parameters = kTransport["dtlsParameters"];
    for (std::size_t i = 0; i < c.consumers.size(); ++i) {
      // The id given here returns as the second half of the msid: consumer 1 is expected as
      // "standin-p1 consumer-1".
      auto mid = remote.add_consumer_section(c.consumers[i].kind, c.consumers[i].rtp_parameters,
                                             "consumer-" + std::to_string(i));
      ASSERT_TRUE(mid) << c.name << ": " << mid.error().message();
    }
    // The same port and message size as in the sctpParameters of kTransport, passed by hand; both
    // are expected back from the data section below.
    if (c.data_channel) remote.add_datachannel_section(5000, 262144);
    auto offer = remote.build_offer();
    ASSERT_TRUE(offer) << c.name << ": " << offer.error().message();
    offers.push_back(*offer);
  }
  const auto parsed = parse_with_aiortc(offers);
  // The parser helper returns an empty list when it fails, so this has to end the test before
  // parsed[n] is indexed.
  ASSERT_EQ(parsed.size(), std::size(cases));

  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    const Json& media = parsed[n].at("media");
    // Stops here on a wrong count, since the loop below indexes media by consumer. Three cameras
    // and data must give four sections.
    ASSERT_EQ(media.size(), c.consumers.size() + (c.data_channel ? 1 : 0)) << parsed[n].dump();
    // The expected group is made from the mids just read, so this checks that one group names all
    // sections in their order, such as BUNDLE, 0, 1, 2, datachannel. Whether the mids themselves
    // are right is checked per section.
    Json bundle = Json::array({"BUNDLE"});
    for (const auto& m : media) bundle.push_back(m.at("mid"));
    EXPECT_EQ(parsed[n].at("groups"), Json::array({bundle}));

    for (std::size_t i = 0; i < c.consumers.size(); ++i) {
      const Json& m = media[i];
      const Json& given = c.consumers[i].rtp_parameters;
      // As the offering side the transport leaves the DTLS role open; the answer test expects a
      // settled role instead.
      expect_transport_values(m, kTransport, "actpass");
      EXPECT_EQ(m.at("kind"), c.consumers[i].kind);
      EXPECT_EQ(m.at("mid"), given.at("mid"));
      // The port of the section's media line, not that of a candidate: the candidates carry 40001
      // and 40002 and are compared in expect_transport_values.
      EXPECT_EQ(m.at("port"), 7);
      EXPECT_EQ(m.at("profile"), "UDP/TLS/RTP/SAVPF");
      // The direction is seen from the remote side, which sends what we consume.
      EXPECT_EQ(m.at("direction"), "sendonly");
      EXPECT_EQ(m.at("rtcpMux"), true);
      // Payload types, codecs and their parameters as the consumer gave them.
      std::vector<std::string> fmt;
      std::vector<std::string> codecs;
      for (const auto& codec : given.at("codecs")) {
        fmt.push_back(std::to_string(codec.at("payloadType").get<int>()));
        // For a camera this gives "101 video/VP8/90000" and "102 video/rtx/90000", the form
        // codec_summary produces from the parsed section. The order of the codecs counts too.
        codecs.push_back(fmt.back() + " " + codec.at("mimeType").get<std::string>() + "/" +
                         std::to_string(codec.at("clockRate").get<int>()));
      }
      EXPECT_EQ(m.at("fmt"), Json(fmt));
      EXPECT_EQ(codec_summary(m), codecs);
      for (std::size_t k = 0; k < given.at("codecs").size(); ++k) {
        const Json& want = given.at("codecs")[k];
        const Json& seen = m.at("codecs")[k];
        EXPECT_EQ(seen.at("parameters"), want.at("parameters")) << seen.dump();
        // Only the number of entries is compared, four for VP8 and none for RTX, because the
        // parser gives feedback in another shape: pairs instead of objects, as the answer test
        // shows.
        EXPECT_EQ(seen.at("rtcpFeedback").size(), want.at("rtcpFeedback").size());
        // Only the Opus codec states channels; for the video codecs there is nothing to compare.
        if (want.contains("channels")) {
          EXPECT_EQ(seen.at("channels"), want.at("channels"));
        }
      }
      // The consumer's header extensions with their ids; a camera also gets transport-wide
      // congestion control on a free id.
      Json extensions = Json::array();
      for (const auto& e : given.at("headerExtensions")) {
        extensions.push_back(Json::array({e.at("id"), e.at("uri")}));
      }
      // The added extension is expected last, after the consumer's own, so a camera reads 1, 4, 7,
      // 5. The microphone gets none, although its codec lists transport-cc feedback.
      if (m.at("kind") == "video") extensions.push_back(Json::array({5, kTwcc}));
      EXPECT_EQ(m.at("headerExtensions"), extensions);
      // The consumer's stream and its repair stream under the consumer's cname.
      const Json& encoding = given.at("encodings")[0];
      const auto ssrc = encoding.at("ssrc").get<std::uint32_t>();
      // The msid is the cname, a space and the consumer id. The parser reports it for each ssrc,
      // so the repair stream below has to repeat the same cname and msid.
      Json ssrcs = Json::array({Json{{"ssrc", ssrc},
                                     {"cname", "standin-p1"},
                                     {"msid", "standin-p1 consumer-" + std::to_string(i)}}});
      Json groups = Json::array();
      if (encoding.contains("rtx")) {
        const auto rtx = encoding.at("rtx").at("ssrc").get<std::uint32_t>();
        ssrcs.push_back(Json{{"ssrc", rtx},
                             {"cname", "standin-p1"},
                             {"msid", "standin-p1 consumer-" + std::to_string(i)}});
        // The order matters: the media stream comes first and its repair stream second, as in FID
        // 1000 1001 for the first camera.
        groups.push_back(Json::array({"FID", ssrc, rtx}));
      }
      EXPECT_EQ(m.at("ssrcs"), ssrcs);
      EXPECT_EQ(m.at("ssrcGroups"), groups);
      // The section itself names the same stream as its ssrcs do.
      EXPECT_EQ(m.at("msid"), "standin-p1 consumer-" + std::to_string(i));
    }
    if (c.data_channel) {
      // The data section is the last one, whatever number of consumers came before it.
      const Json& m = media.back();
      expect_transport_values(m, kTransport, "actpass");
      EXPECT_EQ(m.at("kind"), "application");
      EXPECT_EQ(m.at("mid"), "datachannel");
      EXPECT_EQ(m.at("profile"), "UDP/DTLS/SCTP");
      EXPECT_EQ(m.at("fmt"), Json::array({"webrtc-datachannel"}));
      EXPECT_EQ(m.at("sctpPort"), 5000);
      EXPECT_EQ(m.at("maxMessageSize"), 262144);
    }
  }
}

// The mids are those expected in the answer, in section order. With data_channel set, the last of
// them belongs to the data section.
struct SendCase {
  const char* name;
  std::string offer;
  std::vector<std::string> mids;
  bool data_channel;
};

// The opposite direction: an offer from webrtcbin is answered with the values of the same
// transport, and the answer is read back. As with the offers, all answers go through one parser
// run and are paired with their cases by index.
TEST(RoomSdpAiortc, SendAnswerReadsBack) {
  const SendCase cases[] = {
      {"one camera", test::webrtcbin_one_camera_offer(), {"video0"}, false},
      {"three cameras and data",
       test::webrtcbin_three_cameras_offer(),
       {"video0", "video1", "video2", "application3"},
       true},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) {
    auto answer = build_send_answer_sdp(c.offer, kTransport);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    answers.push_back(*answer);
  }
  const auto parsed = parse_with_aiortc(answers);
  ASSERT_EQ(parsed.size(), std::size(cases));

  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    const Json& media = parsed[n].at("media");
    ASSERT_EQ(media.size(), c.mids.size()) << parsed[n].dump();
    Json bundle = Json::array({"BUNDLE"});
    // Here the group is built from the expected mids and not from those read, so a renamed or
    // dropped section fails this check as well.
    for (const auto& mid : c.mids) bundle.push_back(mid);
    EXPECT_EQ(parsed[n].at("groups"), Json::array({bundle}));
    for (std::size_t i = 0; i < c.mids.size(); ++i) {
      const Json& m = media[i];
      EXPECT_EQ(m.at("mid"), c.mids[i]);
      // Every section accepted, the bundle-only ones included; the offer's setup:actpass
      // is answered as the DTLS client.
      EXPECT_EQ(m.at("port"), 9) << m.dump();
      expect_transport_values(m, kTransport, "active");
      // True only for the last section of a case with data: in the second case that is index 3,
      // application3.
      const bool application = c.data_channel && i + 1 == c.mids.size();
      if (application) {
        EXPECT_EQ(m.at("kind"), "application");
        EXPECT_EQ(m.at("sctpPort"), 5000);
        // A data section has no codecs, direction or header extensions to compare, so the video
        // checks are skipped.
        continue;
      }
      EXPECT_EQ(m.at("kind"), "video");
      // The answer speaks for the forwarding unit, which receives the cameras we send.
      EXPECT_EQ(m.at("direction"), "recvonly");
      // One payload type alone is expected, so an answer that accepted a further codec would fail.
      EXPECT_EQ(m.at("fmt"), Json::array({"96"}));
      EXPECT_EQ(codec_summary(m), std::vector<std::string>{"96 video/VP8/90000"});
      // The parser gives each feedback entry as a pair of type and parameter, with null where
      // there is no parameter. The order is compared too.
      EXPECT_EQ(m.at("codecs")[0].at("rtcpFeedback"),
                parse(R"([["nack",null],["nack","pli"],["ccm","fir"],["transport-cc",null]])"));
      // This is the whole expected list with its ids 1 and 3; an additional extension in the
      // answer would fail the comparison.
      EXPECT_EQ(m.at("headerExtensions"),
                Json::array({Json::array({1, "urn:ietf:params:rtp-hdrext:sdes:mid"}),
                             Json::array({3, kCaptureTime})}));
    }
  }
}

}  // namespace
}  // namespace teleop::room::aiortc_parse_test

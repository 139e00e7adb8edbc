/*
 * Checks the SDP answer built from a local offer and a server's transport values, and the reading
 * of DTLS parameters out of an SDP. build_send_answer_sdp writes its own session part and the
 * server's transport lines, then mirrors each offered section with direction, setup role and rids
 * turned round. One test compares a full answer; others vary single offer lines through answer_of,
 * which passes no transport values. Input that is refused must give a ValidationError instead of
 * an answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "room/sdp/send_answer.hpp"
#include "sdp_lines.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::send_answer_test {
namespace {

using test::crlf;

Json parse(const std::string& text) { return read_json(text).value(); }

// The role given here does not decide the a=setup lines: with auto, the answer still says active
// or passive, depending on the setup offered in each section.
const Json kTransport = parse(R"({
  "iceParameters":{"usernameFragment":"sfuufrag","password":"sfupwd","iceLite":true},
  "iceCandidates":[{"foundation":"udpcandidate","protocol":"udp","priority":1076302079,
                    "ip":"198.51.100.7","port":44444,"type":"host"}],
  "dtlsParameters":{"role":"auto","fingerprints":[{"algorithm":"sha-256","value":"AB:CD:EF"}]}})");

// Repeated in every answered section of the full answer; the offer's own ufrag, loc, does not come
// through.
const std::string kIce =
    crlf({"a=ice-ufrag:sfuufrag", "a=ice-pwd:sfupwd",
          "a=candidate:udpcandidate 1 udp 1076302079 198.51.100.7 44444 typ host",
          "a=end-of-candidates"});

// An engine offer: audio, a VP8 camera with RTX, RED and ULPFEC, simulcast, and data.
const std::string kOffer =
    crlf({"v=0",
          "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
          "s=-",
          "t=0 0",
          "a=group:BUNDLE 0 1 2",
          "a=fingerprint:sha-256 11:22",
          "m=audio 9 UDP/TLS/RTP/SAVPF 111",
          "c=IN IP4 0.0.0.0",
          "a=ice-ufrag:loc",
          "a=setup:actpass",
          "a=mid:0",
          "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
          "a=sendrecv",
          "a=rtcp-mux",
          "a=rtpmap:111 opus/48000/2",
          "a=rtcp-fb:111 transport-cc",
          "a=fmtp:111 minptime=10;useinbandfec=1",
          "a=ssrc:5 cname:x",
          "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100",
          "c=IN IP4 0.0.0.0",
          "a=setup:active",
          "a=mid:1",
          "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
          "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time",
          "a=sendonly",
          "a=rtpmap:96 VP8/90000",
          "a=rtcp-fb:96 nack",
          "a=rtcp-fb:* ccm fir",
          "a=rtpmap:97 rtx/90000",
          "a=fmtp:97 apt=96",
          "a=rtpmap:98 RED/90000",
          "a=rtcp-fb:98 nack",
          "a=rtpmap:99 rtx/90000",
          "a=fmtp:99 apt=98",
          "a=rtpmap:100 UlpFec/90000",
          "a=rid:h send",
          "a=rid:m send",
          "a=rid:l send",
          "a=rid:x send pt=96",
          "a=rid:y recv",
          "a=simulcast:send h;m;l",
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
          "c=IN IP4 0.0.0.0",
          "a=setup:actpass",
          "a=mid:2",
          "a=sctp-port:5000",
          "a=max-message-size:262144"});

TEST(RoomSendAnswer, AnswersEverySection) {
  // Captured at info level, because the note on removed payload types is not a warning.
  testing::LogCapture log("zentrova::room_client::sdp=info");
  // 98 is RED and 100 is ULPFEC, whatever the case of the letters. 99 goes as well because its apt
  // points to 98, while 97 stays because it belongs to 96. The feedback and fmtp lines of removed
  // types go with them, but the "*" feedback stays.
  auto answer = build_send_answer_sdp(kOffer, kTransport);
  ASSERT_TRUE(answer) << answer.error().message();
  // Rids h, m and l come back as recv; x is left out for its pt= restriction and y because it is
  // not a send rid. The ssrc line is not copied. A section offered as actpass is answered with
  // active, and one offered as active with passive. The data section gets no direction or rtcp
  // lines.
  const std::string expected =
      crlf({"v=0", "o=sfu-server 10000 1 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=group:BUNDLE 0 1 2",
            "a=msid-semantic: WMS *", "a=ice-lite", "a=fingerprint:sha-256 AB:CD:EF",
            "m=audio 9 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 127.0.0.1", "a=mid:0"}) +
      kIce +
      crlf({"a=setup:active", "a=recvonly", "a=rtcp-mux", "a=rtcp-rsize",
            "a=rtpmap:111 opus/48000/2", "a=rtcp-fb:111 transport-cc",
            "a=fmtp:111 minptime=10;useinbandfec=1",
            "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid", "m=video 9 UDP/TLS/RTP/SAVPF 96 97",
            "c=IN IP4 127.0.0.1", "a=mid:1"}) +
      kIce +
      crlf({"a=setup:passive", "a=recvonly", "a=rtcp-mux", "a=rtcp-rsize", "a=rtpmap:96 VP8/90000",
            "a=rtcp-fb:96 nack", "a=rtcp-fb:* ccm fir", "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96",
            "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
            "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time",
            "a=rid:h recv", "a=rid:m recv", "a=rid:l recv", "a=simulcast:recv h;m;l",
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 127.0.0.1", "a=mid:2"}) +
      kIce + crlf({"a=setup:active", "a=sctp-port:5000", "a=max-message-size:262144"});
  EXPECT_EQ(test::show(*answer), test::show(expected));
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(log.messages_at(log::Level::Info),
            std::vector<std::string>{
                "answer SDP (mid=1): stripping RED/FEC payload types {98, 99, 100}"});
}

// A null transport leaves out the ICE lines and the fingerprint, which keeps the texts to search
// short. A failed call is recorded and gives an empty string, so the test can go on.
std::string answer_of(const std::string& offer) {
  auto r = build_send_answer_sdp(offer, Json());
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

TEST(RoomSendAnswer, DirectionsSetupAndCodecNames) {
  struct Case {
    const char* offered;
    const char* answered;
  };
  // The answering side only receives: an offer that sends gets recvonly, and one that does not
  // gets inactive. The later of two direction lines counts, and an offer without one is treated
  // like sendrecv.
  const Case directions[] = {{"a=sendonly", "a=recvonly"},
                             {"a=sendrecv", "a=recvonly"},
                             {"a=recvonly", "a=inactive"},
                             {"a=inactive", "a=inactive"},
                             {"a=sendonly\r\na=inactive", "a=inactive"},
                             {"", "a=recvonly"}};
  for (const auto& d : directions) {
    const auto answer =
        answer_of("m=video 9 P 96\r\na=mid:v\r\n" + std::string(d.offered) + "\r\n");
    // Finding a=setup:active right before the direction also covers the setup default, since these
    // offers have no setup line.
    EXPECT_NE(answer.find("a=setup:active\r\n" + std::string(d.answered) + "\r\na=rtcp-mux"),
              std::string::npos)
        << d.offered << "\n"
        << answer;
  }
  // An offer that is passive needs the active side as its partner.
  EXPECT_NE(answer_of("m=video 9 P 96\r\na=setup:passive\r\n").find("a=setup:active"),
            std::string::npos);
  // flexfec without its -03 suffix stays, the three names match in any case
  const auto answer =
      answer_of(crlf({"m=video 9 P 96 97 98 99 *", "a=mid:v", "a=rtpmap:96 flexfec/90000",
                      "a=rtpmap:97 FlexFEC-03/90000", "a=rtpmap:98 red/90000",
                      "a=rtpmap:99 ULPFEC/90000", "a=rtpmap:x red/90000"}));
  // 97, 98 and 99 are removed from the list, while the entry "*" is not a number and is carried
  // over.
  EXPECT_NE(answer.find("m=video 9 P 96 *\r\n"), std::string::npos) << answer;
  // The line for x names red, but without a numeric payload type it is not treated as one to
  // strip.
  EXPECT_NE(answer.find("a=rtpmap:96 flexfec/90000\r\na=rtpmap:x red/90000\r\n"),
            std::string::npos);
  // a section without a mid gives an empty one; an offer without m-lines the session part
  EXPECT_NE(answer_of("m=video 9 P 96\r\n").find("a=group:BUNDLE \r\n"), std::string::npos);
  EXPECT_NE(answer_of("m=video 9 P 96\r\n").find("a=mid:\r\n"), std::string::npos);
  EXPECT_EQ(answer_of("v=0\n"), crlf({"v=0", "o=sfu-server 10000 1 IN IP4 0.0.0.0", "s=-", "t=0 0",
                                      "a=group:BUNDLE ", "a=msid-semantic: WMS *"}));
}

TEST(RoomSendAnswer, SeveralCamerasWithBundleOnlySections) {
  // The engine offers later sections of a bundle as bundle-only on port 0; the answer
  // gives them a port, so every camera's section is accepted. A stopped section (port 0
  // without bundle-only) stays rejected.
  const auto offer = crlf({"v=0",
                           "a=group:BUNDLE 0 1 2",
                           "m=video 9 UDP/TLS/RTP/SAVPF 96",
                           "a=mid:0",
                           "a=sendonly",
                           "a=rtpmap:96 VP8/90000",
                           "m=video 0 UDP/TLS/RTP/SAVPF 96 98",
                           "a=bundle-only",
                           "a=mid:1",
                           "a=sendonly",
                           "a=rtpmap:96 VP8/90000",
                           "a=rtpmap:98 red/90000",
                           "m=video 0 UDP/TLS/RTP/SAVPF 96",
                           "a=bundle-only",
                           "a=mid:2",
                           "a=sendonly",
                           "a=rtpmap:96 VP8/90000",
                           "m=video 0 UDP/TLS/RTP/SAVPF 96",
                           "a=mid:3",
                           "a=inactive"});
  const auto answer = answer_of(offer);
  // The stopped section keeps its place in the group, although it is answered with port 0.
  EXPECT_NE(answer.find("a=group:BUNDLE 0 1 2 3\r\n"), std::string::npos);
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 127.0.0.1\r\na=mid:0\r\n"),
            std::string::npos);
  // Port 0 has become 9, and the red type 98 is gone from the list.
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 127.0.0.1\r\na=mid:1\r\n"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 127.0.0.1\r\na=mid:2\r\n"),
            std::string::npos);
  EXPECT_NE(answer.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 127.0.0.1\r\na=mid:3\r\n"),
            std::string::npos);
  EXPECT_EQ(answer.find("bundle-only"), std::string::npos);

  // Two sections under one mid would make the answer ambiguous: refused.
  for (const char* dup : {"m=video 9 P 96\r\na=mid:1\r\nm=video 9 P 96\r\na=mid:1\r\n",
                          "m=video 9 P 96\r\nm=audio 9 P 111\r\n"}) {
    // In the second text neither section has a mid. Both count as empty and so collide, even
    // though one is video and the other audio.
    auto r = build_send_answer_sdp(dup, kTransport);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SdkError::Kind::ValidationError);
    EXPECT_NE(r.error().detail.find("for two sections"), std::string::npos);
  }
}

TEST(RoomSendAnswer, RefusesUnsafeTransportValues) {
  const char* transports[] = {
      R"({"iceParameters":{"usernameFragment":"a\r\na=ice-lite"}})",
      R"({"iceCandidates":[{"ip":"1.2.3.4 5"}]})",
      R"({"dtlsParameters":{"fingerprints":[{"algorithm":"sha-256","value":"AB\nCD"}]}})",
  };
  // Each text sets only the value under test and leaves other transport parts out, so the error
  // can be traced to it.
  for (const char* t : transports) {
    auto r = build_send_answer_sdp("m=video 9 P 96\r\na=mid:0\r\n", parse(t));
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().kind, SdkError::Kind::ValidationError);
  }
}

TEST(RoomSendAnswer, DtlsParameters) {
  testing::LogCapture log("zentrova::room_client::sdp=warn");
  // Comparing the written text also fixes the order of the members. Both line endings are
  // accepted, "CC DD" keeps its space, and the fingerprint with nothing after its algorithm is
  // skipped. actpass becomes auto.
  EXPECT_EQ(write_json(extract_dtls_parameters(
                "a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-512 CC DD\na=fingerprint:x\n"
                "a=setup:actpass\r\n")),
            R"({"fingerprints":[{"algorithm":"sha-256","value":"AA:BB"},)"
            R"({"algorithm":"sha-512","value":"CC DD"}],"role":"auto"})");
  EXPECT_TRUE(log.messages_at(log::Level::Warn).empty());
  // The last setup line wins and is trimmed, so the role comes from active and not from passive.
  EXPECT_EQ(extract_dtls_parameters("a=setup:passive\na=setup: active ")["role"], "client");
  EXPECT_EQ(extract_dtls_parameters("a=setup:passive")["role"], "server");
  // Without a setup line the role is client, not auto.
  EXPECT_EQ(write_json(extract_dtls_parameters("v=0\r\n")),
            R"({"fingerprints":[],"role":"client"})");
  // The three calls since the check for no warnings had no fingerprint, and each added one warning
  // to the same capture. An absent fingerprint is reported but still gives a result with an empty
  // list.
  EXPECT_EQ(log.messages_at(log::Level::Warn).size(), 3u);
  EXPECT_EQ(log.messages_at(log::Level::Warn)[0], "No fingerprint found in local SDP answer");
}

}  // namespace
}  // namespace teleop::room::send_answer_test

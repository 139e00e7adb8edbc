/*
 * Checks the SDP offer that RemoteSdp writes for consumer and data channel sections. A test sets
 * the ICE and DTLS values, which may stay null, adds sections one by one and calls build_offer,
 * whose text is compared whole or searched for lines. Sections stay in the object and affect later
 * ones: they decide which mids are free and which id the capture-time extension gets. Values that
 * would break a line are refused, those of a section when it is added and those of the transport
 * only when the offer is built.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "room/sdp/remote_sdp.hpp"
#include "room/sdp/sdp_text.hpp"
#include "sdp_lines.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::remote_sdp_test {
namespace {

using test::crlf;

Json parse(const std::string& text) { return read_json(text).value(); }

RemoteSdp transport() {
  RemoteSdp sdp;
  sdp.ice_parameters = parse(R"({"usernameFragment":"uf1","password":"pw1","iceLite":true})");
  sdp.ice_candidates = parse(R"([{"foundation":"udpcandidate","protocol":"udp",
    "priority":1076302079,"ip":"203.0.113.5","port":40000,"type":"host"},{}])");
  // The sha-256 fingerprint is picked although it comes second, and the role server becomes
  // a=setup:passive.
  sdp.dtls_parameters = parse(R"({"role":"server","fingerprints":[
    {"algorithm":"sha-512","value":"AA:BB"},{"algorithm":"sha-256","value":"01:02"}]})");
  return sdp;
}

const std::string kAbs(kAbsCaptureTimeUri);
const std::string kTwcc(kTransportWideCcUri);

TEST(RoomRemoteSdp, OfferForAudioVideoAndData) {
  auto sdp = transport();
  // No mid is given, so the section takes the count of sections so far, 0. Its id for capture
  // time, 3, is used again in the video section.
  auto a = sdp.add_consumer_section("audio", parse(R"({
    "codecs":[{"mimeType":"audio/opus","payloadType":100,"clockRate":48000,"channels":2,
      "parameters":{"useinbandfec":1,"minptime":10},"rtcpFeedback":[{"type":"transport-cc"}]}],
    "headerExtensions":[{"id":1,"uri":"urn:ietf:params:rtp-hdrext:sdes:mid"},
      {"id":3,"uri":")" + kAbs + R"("}],
    "encodings":[{"ssrc":1111}],"rtcp":{"cname":"abc"}})"),
                                    "consumer-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "0");
  // A numeric mid is turned into text. The extension with id 6 has no uri and is left out, and
  // only the first encoding gets ssrc lines, so 4444 does not appear.
  auto v = sdp.add_consumer_section("video", parse(R"({"mid":5,
    "codecs":[{"mimeType":"video/VP8","payloadType":101,"clockRate":90000,
       "rtcpFeedback":[{"type":"nack","parameter":"pli"},{"type":"nack","parameter":""}]},
      {"mimeType":"video/rtx","payloadType":102,"clockRate":90000,"parameters":{"apt":101}}],
    "headerExtensions":[{"id":1,"uri":"urn:ietf:params:rtp-hdrext:sdes:mid"},
      {"id":4,"uri":"urn:3gpp:video-orientation"},{"id":6}],
    "encodings":[{"ssrc":2222,"rtx":{"ssrc":3333}},{"ssrc":4444}]})"),
                                    "consumer-v");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "5");
  // Zero for either value selects the default seen in the expected text, 5000 and 262144.
  sdp.add_datachannel_section(0, 0);
  sdp.add_datachannel_section(5001, 1000);  // only one application section
  ASSERT_EQ(sdp.sections.size(), 3u);

  const auto ice = {"a=ice-ufrag:uf1",
                    "a=ice-pwd:pw1",
                    "a=candidate:udpcandidate 1 udp 1076302079 203.0.113.5 40000 typ host",
                    "a=candidate:0 1 udp 0 127.0.0.1 9 typ host",
                    "a=end-of-candidates",
                    "a=setup:passive"};
  std::string ice_text;
  for (auto l : ice) ice_text += std::string(l) + "\r\n";

  // The video section gets two extensions its parameters do not name: transport-cc under the free
  // id 5 and capture time under 3. The fmtp keys come out sorted, an empty feedback parameter
  // leaves no trailing space, and an absent cname becomes zentrova-room.
  const std::string expected =
      crlf({"v=0", "o=zentrova-room 10000 1 IN IP4 0.0.0.0", "s=-", "t=0 0",
            "a=group:BUNDLE 0 5 datachannel", "a=msid-semantic: WMS *", "a=ice-lite",
            "a=fingerprint:sha-256 01:02", "m=audio 7 UDP/TLS/RTP/SAVPF 100", "c=IN IP4 127.0.0.1",
            "a=mid:0"}) +
      ice_text +
      crlf({"a=sendonly", "a=rtcp-mux", "a=rtcp-rsize", "a=rtpmap:100 opus/48000/2",
            "a=fmtp:100 minptime=10;useinbandfec=1", "a=rtcp-fb:100 transport-cc",
            "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid", "a=extmap:3 " + kAbs,
            "a=msid:abc consumer-a", "a=ssrc:1111 cname:abc", "a=ssrc:1111 msid:abc consumer-a",
            "m=video 7 UDP/TLS/RTP/SAVPF 101 102", "c=IN IP4 127.0.0.1", "a=mid:5"}) +
      ice_text +
      crlf({"a=sendonly",
            "a=rtcp-mux",
            "a=rtcp-rsize",
            "a=rtpmap:101 VP8/90000",
            "a=rtcp-fb:101 nack pli",
            "a=rtcp-fb:101 nack",
            "a=rtpmap:102 rtx/90000",
            "a=fmtp:102 apt=101",
            "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
            "a=extmap:4 urn:3gpp:video-orientation",
            "a=extmap:5 " + kTwcc,
            "a=extmap:3 " + kAbs,
            "a=msid:zentrova-room consumer-v",
            "a=ssrc:2222 cname:zentrova-room",
            "a=ssrc:2222 msid:zentrova-room consumer-v",
            "a=ssrc:3333 cname:zentrova-room",
            "a=ssrc:3333 msid:zentrova-room consumer-v",
            "a=ssrc-group:FID 2222 3333",
            "m=application 7 UDP/DTLS/SCTP webrtc-datachannel",
            "c=IN IP4 127.0.0.1",
            "a=mid:datachannel"}) +
      ice_text + crlf({"a=sctp-port:5000", "a=max-message-size:262144"});
  auto offer = sdp.build_offer();
  ASSERT_TRUE(offer) << offer.error().message();
  // Compared without CR first, so that a failure prints readable text; the next check then covers
  // the line endings.
  EXPECT_EQ(test::show(*offer), test::show(expected));
  EXPECT_EQ(*offer, expected);
}

TEST(RoomRemoteSdp, EmptyOfferAndVersions) {
  RemoteSdp sdp;  // null transport values: no ICE lines, no fingerprint
  // The number in the o= line rises with each build, even when no section has changed.
  for (int version = 1; version <= 3; ++version) {
    auto offer = sdp.build_offer();
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer,
              crlf({"v=0", "o=zentrova-room 10000 " + std::to_string(version) + " IN IP4 0.0.0.0",
                    "s=-", "t=0 0", "a=group:BUNDLE ", "a=msid-semantic: WMS *"}));
  }
}

TEST(RoomRemoteSdp, MidsNeverCollide) {
  RemoteSdp sdp;
  EXPECT_EQ(sdp.add_consumer_section("audio", parse(R"({"mid":"3"})"), "c1").value(), "3");
  // Mids 3 and 1 leave gaps, so the count of sections can later run into a mid that is in use.
  EXPECT_EQ(sdp.add_consumer_section("video", parse(R"({"mid":1})"), "c2").value(), "1");
  // The count of sections (2) is free; then the count (3) is taken and 4 is used.
  EXPECT_EQ(sdp.add_consumer_section("video", parse("{}"), "c3").value(), "2");
  EXPECT_EQ(sdp.add_consumer_section("video", parse("{}"), "c4").value(), "4");
  // A mid the forwarding unit repeats is refused and nothing is added.
  for (const char* dup : {R"({"mid":"3"})", R"({"mid":4})", R"({"mid":"datachannel"})"}) {
    // The number 4 collides with the text "4", and datachannel is reserved although no data
    // section exists.
    auto r = sdp.add_consumer_section("video", parse(dup), "c5");
    ASSERT_FALSE(r) << dup;
    EXPECT_EQ(r.error().kind, SdkError::Kind::ValidationError);
    EXPECT_NE(r.error().detail.find("already in use"), std::string::npos);
  }
  EXPECT_EQ(sdp.sections.size(), 4u);
}

TEST(RoomRemoteSdp, RefusesValuesThatWouldChangeTheSdp) {
  struct Case {
    const char* what;
    std::string kind;
    std::string params;
    std::string track;
  };
  const Case cases[] = {
      {"mid", "video", R"({"mid":"1\r\na=inject"})", "t"},
      {"mid", "video", R"({"mid":"a b"})", "t"},
      {"media kind", "video 9", "{}", "t"},
      {"track id", "video", "{}", "t x"},
      {"codec name", "video", R"({"codecs":[{"mimeType":"video/VP8\nx","payloadType":96}]})", "t"},
      {"fmtp parameter name", "video",
       R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"parameters":{"a=b":1}}]})", "t"},
      {"fmtp x", "video",
       R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"parameters":{"x":"1;y=2"}}]})", "t"},
      {"fmtp x", "video",
       R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"parameters":{"x":"1\u0000"}}]})",
       "t"},
      {"rtcp-fb type", "video",
       R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"rtcpFeedback":[{"type":"nack\r\n"}]}]})",
       "t"},
      {"rtcp-fb parameter", "video",
       R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"rtcpFeedback":[{"type":"nack","parameter":"p\n"}]}]})",
       "t"},
      {"extmap uri", "video", R"({"headerExtensions":[{"id":1,"uri":"urn:a b"}]})", "t"},
      {"cname", "video", R"({"encodings":[{"ssrc":1}],"rtcp":{"cname":"x\r\na=y"}})", "t"},
  };
  for (const auto& c : cases) {
    RemoteSdp sdp;
    auto r = sdp.add_consumer_section(c.kind, parse(c.params), c.track);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().kind, SdkError::Kind::ValidationError);
    // rfind with position 0 can only match at the start, so the message has to begin with the name
    // of the refused value.
    EXPECT_EQ(r.error().detail.rfind(std::string("unsafe SDP value for ") + c.what + ":", 0), 0u)
        << r.error().detail;
    // The refused section must not be stored, or it would end up in later offers.
    EXPECT_TRUE(sdp.sections.empty());
  }

  // Transport values are checked when the offer is written; nothing is returned then.
  const char* transports[][3] = {
      {R"({"usernameFragment":"u\r\na=x"})", "null", "null"},
      {R"({"password":"p w"})", "null", "null"},
      {"null", R"([{"ip":"1.2.3.4\r\n"}])", "null"},
      {"null", R"([{"foundation":"a b"}])", "null"},
      {"null", R"([{"type":"host\nx"}])", "null"},
      {"null", R"([{"protocol":"udp x"}])", "null"},
      {"null", "null", R"({"fingerprints":[{"algorithm":"sha-256","value":"AB:CD\r\n"}]})"},
      {"null", "null", R"({"fingerprints":[{"algorithm":"sha 256","value":"AB"}]})"},
  };
  // "null" leaves the other values as in a fresh object, so the error can only come from the one
  // that is set.
  for (const auto& t : transports) {
    RemoteSdp sdp;
    sdp.ice_parameters = parse(t[0]);
    sdp.ice_candidates = parse(t[1]);
    sdp.dtls_parameters = parse(t[2]);
    // ICE lines are written inside the sections, so the offer needs one for these values to be
    // used.
    sdp.add_datachannel_section(0, 0);
    auto r = sdp.build_offer();
    ASSERT_FALSE(r) << t[0] << t[1] << t[2];
    EXPECT_EQ(r.error().detail.rfind("unsafe SDP value for ", 0), 0u);
  }
}

// One video section with the given extension ids and the lines it gets besides them.
std::string video_extmaps(RemoteSdp& sdp, const std::string& extensions) {
  auto mid =
      sdp.add_consumer_section("video", parse(R"({"headerExtensions":)" + extensions + "}"), "t");
  EXPECT_TRUE(mid);
  auto offer = sdp.build_offer().value();
  std::string out;
  // Starting at the section's own mid line skips the extensions of earlier sections. The search
  // then runs to the end of the offer, so the video section must be the last one.
  const auto from = offer.find("a=mid:" + *mid + "\r\n");
  for (std::size_t at = offer.find("a=extmap:", from); at != std::string::npos;
       at = offer.find("a=extmap:", at + 1)) {
    const auto end = offer.find("\r\n", at);
    out += offer.substr(at, end - at) + "|";
  }
  return out;
}

// ids(1, 2) gives [{"id":1,"uri":"urn:x1"},{"id":2,"uri":"urn:x2"}], and a from above to gives an
// empty list.
std::string ids(int from, int to) {
  std::string out = "[";
  for (int i = from; i <= to; ++i) {
    if (i > from) out += ",";
    out += R"({"id":)" + std::to_string(i) + R"(,"uri":"urn:x)" + std::to_string(i) + R"("})";
  }
  return out + "]";
}

TEST(RoomRemoteSdp, InjectedTransportCcAndCaptureTime) {
  // One capture serves all blocks, so warnings add up: none after the first two blocks and exactly
  // one after the third.
  testing::LogCapture log("zentrova::sfu::remote_sdp=warn");
  {
    RemoteSdp sdp;
    // With 1 to 5 taken, transport-cc gets 6, the next free id, and capture time gets 7.
    const auto lines = video_extmaps(sdp, ids(1, 5));
    EXPECT_NE(lines.find("a=extmap:6 " + kTwcc), std::string::npos) << lines;
    EXPECT_NE(lines.find("a=extmap:7 " + kAbs), std::string::npos) << lines;
  }
  {
    RemoteSdp sdp;
    // Transport-cc gets 14, the last id a one-byte header can carry. Capture time is left out
    // without a warning.
    const auto lines = video_extmaps(sdp, ids(1, 13));
    EXPECT_NE(lines.find("a=extmap:14 " + kTwcc), std::string::npos) << lines;
    EXPECT_EQ(lines.find(kAbs), std::string::npos) << lines;  // 7 is taken
  }
  EXPECT_TRUE(log.messages_at(log::Level::Warn).empty());
  {
    RemoteSdp sdp;
    // All ids from 1 to 14 are in use, so transport-cc is left out as well, and this time a
    // warning says so.
    const auto lines = video_extmaps(sdp, ids(1, 14));
    EXPECT_EQ(lines.find(kTwcc), std::string::npos) << lines;
    EXPECT_EQ(log.messages_at(log::Level::Warn),
              std::vector<std::string>{"no free one-byte extmap id left on mid=0 for transport-cc; "
                                       "congestion control will be blind on this section"});
  }
  {
    // The capture-time id of an earlier audio section is reused; an audio section gets
    // nothing injected.
    RemoteSdp sdp;
    ASSERT_TRUE(sdp.add_consumer_section(
        "audio", parse(R"({"headerExtensions":[{"id":3,"uri":")" + kAbs + R"("}]})"), "a"));
    // Capture time follows the audio section's id 3 instead of 7, so the uri has one id across the
    // offer.
    const auto lines = video_extmaps(sdp, ids(1, 1));
    EXPECT_EQ(lines, "a=extmap:1 urn:x1|a=extmap:5 " + kTwcc + "|a=extmap:3 " + kAbs + "|");
    const auto offer = sdp.build_offer().value();
    const auto audio = offer.substr(0, offer.find("m=video"));
    EXPECT_EQ(audio.find(kTwcc), std::string::npos);
    RemoteSdp taken;
    ASSERT_TRUE(taken.add_consumer_section(
        "audio", parse(R"({"headerExtensions":[{"id":3,"uri":")" + kAbs + R"("}]})"), "a"));
    // Here 3 already stands for urn:x3 in the video section, so capture time is left out rather
    // than given another id.
    EXPECT_EQ(video_extmaps(taken, ids(3, 3)), "a=extmap:3 urn:x3|a=extmap:5 " + kTwcc + "|");
  }
}

TEST(RoomRemoteSdp, DefaultsForMissingMembers) {
  RemoteSdp sdp;
  sdp.dtls_parameters =
      parse(R"({"role":"auto","fingerprints":[{"algorithm":"sha-512","value":"AB"}]})");
  // A payload type that is negative or absent is written as 0 in its rtpmap line but is not listed
  // on the m-line, which names only 9. Absent names and rates become opus and 48000, a name
  // without a slash is used whole, and a single channel is not written. An rtx ssrc without a main
  // one still gets its lines, but no FID group.
  ASSERT_TRUE(sdp.add_consumer_section("audio", parse(R"({"codecs":[{"payloadType":-1},
    {"payloadType":9,"clockRate":8000,"channels":1,"mimeType":"audio/G722",
    "parameters":{"e":""},"rtcpFeedback":[{"parameter":5}]},{"mimeType":"noslash"}],
    "encodings":[{"rtx":{"ssrc":77}}]})"),
                                       "t"));
  // A codecs member that is not a list counts as no codecs, and the m-line then names 0.
  ASSERT_TRUE(sdp.add_consumer_section("video", parse(R"({"codecs":"x"})"), "u"));
  const auto offer = sdp.build_offer().value();
  // Entries that span several lines also fix the order of neighbours; the one ending in m=video
  // shows that the ssrc lines close the audio section.
  for (const char* line :
       {"a=fingerprint:sha-512 AB\r\n", "m=audio 7 UDP/TLS/RTP/SAVPF 9\r\n",
        "a=rtpmap:0 opus/48000\r\na=rtpmap:9 G722/8000\r\na=fmtp:9 e=\r\na=rtcp-fb:9 \r\n"
        "a=rtpmap:0 noslash/48000\r\n",
        "a=msid:zentrova-room t\r\na=ssrc:77 cname:zentrova-room\r\na=ssrc:77 msid:zentrova-room "
        "t\r\nm=video",
        "m=video 7 UDP/TLS/RTP/SAVPF 0\r\n", "a=setup:actpass\r\n"}) {
    EXPECT_NE(offer.find(line), std::string::npos) << line << "\n" << test::show(offer);
  }
  EXPECT_EQ(offer.find("ssrc-group"), std::string::npos);
  EXPECT_EQ(offer.find("a=ice-"), std::string::npos);
  EXPECT_EQ(offer.find("a=candidate"), std::string::npos);

  RemoteSdp client;
  client.dtls_parameters = parse(R"({"role":"client"})");
  // An empty candidate list still gives the end-of-candidates line. The role client becomes
  // active, and data channel values other than zero are written as they are.
  client.ice_candidates = Json::array();
  client.add_datachannel_section(6000, 1024);
  EXPECT_NE(client.build_offer().value().find("a=end-of-candidates\r\na=setup:active\r\na=sctp-"
                                              "port:6000\r\na=max-message-size:1024\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace teleop::room::remote_sdp_test

namespace teleop::room::remote_sdp_test {
namespace {

TEST(RoomRemoteSdp, FmtpParametersInKeyOrder) {
  RemoteSdp sdp;
  // The parameters are given in another order than they are written: keys come out sorted, numbers
  // and booleans keep their JSON form, and strings lose their quotes.
  ASSERT_TRUE(sdp.add_consumer_section("video", parse(R"({"codecs":[{"mimeType":"video/H264",
    "payloadType":125,"clockRate":90000,"parameters":{"profile-level-id":"42e01f",
    "packetization-mode":1,"level-asymmetry-allowed":1,"b":true,"a":1.5}}]})"),
                                       "t"));
  EXPECT_NE(sdp.build_offer().value().find(
                "a=rtpmap:125 H264/90000\r\na=fmtp:125 a=1.5;b=true;level-asymmetry-allowed=1;"
                "packetization-mode=1;profile-level-id=42e01f\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace teleop::room::remote_sdp_test

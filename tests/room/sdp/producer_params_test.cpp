/*
 * Checks how the RTP parameters of one media kind are read from an SDP offer and then fitted to
 * what a router supports. Offers are built from line lists, extract_rtp_params_from_offer turns
 * one section into JSON, and the result is compared with JSON literals. Later tests cover the
 * steps around it: header extensions are collected per kind, filtered by the router's list, and
 * borrowed from sibling sections when the chosen one has none. Messages count as behaviour too, so
 * a log capture is opened before the calls it watches.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "room/sdp/producer_params.hpp"
#include "room/sdp/sdp_text.hpp"
#include "sdp_lines.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::producer_params_test {
namespace {

using test::crlf;

Json parse(const std::string& text) { return read_json(text).value(); }

// These must stay above kOffer, whose initializer joins them in: objects at namespace scope in one
// file are initialized in order of definition.
const std::string kAbs(kAbsCaptureTimeUri);
const std::string kTwcc(kTransportWideCcUri);
const std::string kMid(kMidExtensionUri);

// A failure is recorded without stopping the test, and the caller then gets a null Json. Without a
// mid, the kind alone picks the section.
Json params_of(const std::string& sdp, const char* kind,
               std::optional<std::string> mid = std::nullopt) {
  auto r = extract_rtp_params_from_offer(sdp, kind, mid);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Json();
}

// The video section packs in awkward input: 96 is listed twice, 120 has no rtpmap, 130 has one but
// is not on the m-line, extension id 3 occurs twice, and an rtcp-fb line stands before the rtpmap
// it belongs to. The order of the lines therefore matters.
const std::string kOffer = crlf({"v=0",
                                 "m=audio 9 UDP/TLS/RTP/SAVPF 111",
                                 "a=mid:0",
                                 "a=rtpmap:111 opus/48000/2",
                                 "a=fmtp:111 minptime=10;useinbandfec=1",
                                 "a=rtcp-fb:111 transport-cc",
                                 "a=ssrc:5 cname:audiocname",
                                 "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 96 120",
                                 "a=mid:1",
                                 "a=extmap:1 " + kMid,
                                 "a=extmap:3/sendonly " + kAbs,
                                 "a=extmap:70000 urn:big",
                                 "a=extmap:3 urn:again",
                                 "a=rtcp-fb:96 nack",
                                 "a=rtpmap:96 VP8/90000",
                                 "a=rtcp-fb:96 nack pli",
                                 "a=rtcp-fb:96 transport-cc",
                                 "a=rtcp-fb:* ccm fir",
                                 "a=fmtp:96 x-google=1;p=42e01f;n=-5;a=; b=2;noeq",
                                 "a=rtpmap:97 rtx/90000",
                                 "a=fmtp:97 apt=96",
                                 "a=rtpmap:98 red/90000",
                                 "a=rtpmap:99 ulpfec/90000",
                                 "a=rtpmap:130 H264/90000",
                                 "a=ssrc-group:FID 11 12",
                                 "a=ssrc:11 cname:first",
                                 "a=ssrc:12 cname:second",
                                 "a=ssrc:11 msid:s t",
                                 "a=rtcp-rsize"});

TEST(RoomProducerParams, ReadsTheVideoSection) {
  const auto params = params_of(kOffer, "video");
  // The plain nack is lost because it stands before the rtpmap of 96, and the "*" feedback is
  // applied to no codec. In fmtp, 1 and -5 become numbers, 42e01f stays text, " b" keeps its space
  // and noeq is dropped for want of a "=". rtx and red give no codec, but ulpfec does. Extension
  // id 70000 is dropped, while both uses of id 3 stay.
  EXPECT_EQ(params, parse(R"({
    "codecs":[{"clockRate":90000,"mimeType":"video/VP8","payloadType":96,
       "parameters":{"x-google":1,"p":"42e01f","n":-5,"a":""," b":2},
       "rtcpFeedback":[{"parameter":"pli","type":"nack"},{"parameter":"","type":"transport-cc"}]},
      {"clockRate":90000,"mimeType":"video/ulpfec","payloadType":99,"parameters":{},"rtcpFeedback":[]}],
    "encodings":[{"rtx":{"ssrc":12},"scalabilityMode":"L1T1","ssrc":11}],
    "headerExtensions":[
      {"encrypt":false,"id":1,"parameters":{},"uri":"urn:ietf:params:rtp-hdrext:sdes:mid"},
      {"encrypt":false,"id":3,"parameters":{},"uri":")" +
                          kAbs + R"("},
      {"encrypt":false,"id":3,"parameters":{},"uri":"urn:again"}],
    "mid":"1","rtcp":{"cname":"first","reducedSize":true}})"))
      << params.dump();
  // Audio stops at the video section.
  EXPECT_EQ(params_of(kOffer, "audio"), parse(R"({
    "codecs":[{"channels":2,"clockRate":48000,"mimeType":"audio/opus","payloadType":111,
      "parameters":{"minptime":10,"useinbandfec":1},"rtcpFeedback":[{"parameter":"","type":"transport-cc"}]}],
    "encodings":[{"ssrc":5}],"headerExtensions":[],"mid":"0",
    "rtcp":{"cname":"audiocname","reducedSize":true}})"));
}

TEST(RoomProducerParams, CodecLinesOutOfOrder) {
  const auto params =
      params_of(crlf({"m=video 9 P 96 100", "a=mid:v", "a=fmtp:96 a=1", "a=rtcp-fb:96 nack",
                      "a=rtpmap:96 VP8/90000", "a=fmtp:96 b=1", "a=rtpmap:96 VP9",
                      "a=rtpmap:100 X/1/+2", "a=rtpmap:101 Y/1"}),
                "video");
  // A codec entry starts at its rtpmap line. For 96 the earlier lines have no entry to join, and
  // b=1 is lost when the second rtpmap starts the entry afresh as VP9, whose absent rate becomes
  // 0. "+2" reads as 2 channels. 101 is absent because the m-line does not list it.
  EXPECT_EQ(params["codecs"], parse(R"([
    {"clockRate":0,"mimeType":"video/VP9","parameters":{},"payloadType":96,"rtcpFeedback":[]},
    {"channels":2,"clockRate":1,"mimeType":"video/X","parameters":{},"payloadType":100,"rtcpFeedback":[]}])"));
  EXPECT_EQ(params["encodings"], Json::array());
  EXPECT_EQ(params["rtcp"], parse(R"({"cname":"","reducedSize":true})"));
}

TEST(RoomProducerParams, SectionChoiceAndMids) {
  const auto offer = crlf({"m=video 9 P 96", "a=mid:1", "a=rtpmap:96 VP8/90000", "m=audio 9 P 111",
                           "a=mid:2", "m=video 9 P 97", "a=mid:x", "a=mid: 3 ",
                           "a=rtpmap:97 VP9/90000", "m=application 9 D c"});
  // The last video section answers here, with its later mid line trimmed to 3, whereas extraction
  // without a mid takes the first section, mid 1. Passing the found mid on makes both work on the
  // same section.
  EXPECT_EQ(sdp_find_mid(offer, "video"), std::optional<std::string>("3"));
  EXPECT_EQ(sdp_find_mid(offer, "application"), std::nullopt);
  EXPECT_EQ(sdp_find_mid(offer, "vid"), std::nullopt);
  EXPECT_EQ(params_of(offer, "video")["mid"], "1");
  EXPECT_EQ(params_of(offer, "video", "3")["codecs"][0]["mimeType"], "video/VP9");
  EXPECT_EQ(params_of(offer, "video", "1")["mid"], "1");
  EXPECT_EQ(params_of(offer, "video", "9")["mid"], "3");  // none carries it: the last one

  // A section only counts with a non-empty mid and exactly the kind asked for, so "videox" does
  // not match. All five texts end in the same error.
  for (const char* bad : {"m=audio 9 P 111\r\na=mid:0\r\n", "m=video 9 P 96\r\na=mid:\r\n",
                          "m=video 9 P 96\r\n", "", "m=videox 9 P 96\r\na=mid:1\r\n"}) {
    auto r = extract_rtp_params_from_offer(bad, "video", std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), SdkError::rtc("No media section found for kind=video"));
    EXPECT_EQ(r.error().message(), "RTC error: No media section found for kind=video");
  }
}

// Encodings come from FID groups, or from the distinct ssrc lines when there are none. Two or more
// usable rids select simulcast, but only if there is a stream for each rid.
TEST(RoomProducerParams, Encodings) {
  struct Case {
    const char* name;
    const char* kind;
    std::vector<std::string_view> lines;
    const char* encodings;
    std::size_t warnings = 0;
  };
  // For bare video the rtx ssrc is the ssrc with its lowest bit flipped: 1000 gives 1001, and 1001
  // gives 1000. In "bare wide" 4294967297 is cut to 32 bits, which is 1, so its rtx is 0, while
  // the ssrc itself stays whole. A rid that is recv or has a pt= restriction does not count. An
  // a=simulcast:send list replaces the rid lines, and its empty entry is skipped. Three rids with
  // two FID groups fall back to the first group alone.
  const Case cases[] = {
      {"fid audio",
       "audio",
       {"a=ssrc-group:FID 11 12", "a=ssrc:11 cname:c", "a=ssrc:12 cname:c"},
       R"([{"ssrc":11,"rtx":{"ssrc":12}}])"},
      {"fid single",
       "video",
       {"a=ssrc-group:FID 11", "a=ssrc-group:FID 1 2 3", "a=ssrc-group:SIM 1 2"},
       R"([{"ssrc":11,"scalabilityMode":"L1T1"}])"},
      {"bare video",
       "video",
       {"a=ssrc:1000 cname:x"},
       R"([{"ssrc":1000,"rtx":{"ssrc":1001},"scalabilityMode":"L1T1"}])"},
      {"bare odd",
       "video",
       {"a=ssrc:1001 cname:x"},
       R"([{"ssrc":1001,"rtx":{"ssrc":1000},"scalabilityMode":"L1T1"}])"},
      {"bare wide",
       "video",
       {"a=ssrc:4294967297"},
       R"([{"ssrc":4294967297,"rtx":{"ssrc":0},"scalabilityMode":"L1T1"}])"},
      {"bare audio", "audio", {"a=ssrc:5 cname:x", "a=ssrc:-1 cname:y"}, R"([{"ssrc":5}])"},
      {"rid lines",
       "video",
       {"a=rid:h send", "a=rid:m send", "a=rid:l send", "a=rid:q send pt=96", "a=rid:r recv",
        "a=ssrc-group:FID 1 2", "a=ssrc-group:FID 3 4", "a=ssrc-group:FID 5"},
       R"([{"ssrc":1,"rid":"h","scalabilityMode":"L1T1","rtx":{"ssrc":2}},
           {"ssrc":3,"rid":"m","scalabilityMode":"L1T1","rtx":{"ssrc":4}},
           {"ssrc":5,"rid":"l","scalabilityMode":"L1T1"}])"},
      {"simulcast overrides rids",
       "audio",
       {"a=rid:a send", "a=rid:b send", "a=simulcast:recv x;y", "a=simulcast:send h;;m;l",
        "a=ssrc:1", "a=ssrc:2", "a=ssrc:3", "a=ssrc:1"},
       R"([{"ssrc":1,"rid":"h","scalabilityMode":"L1T1"},{"ssrc":2,"rid":"m","scalabilityMode":"L1T1"},
           {"ssrc":3,"rid":"l","scalabilityMode":"L1T1"}])",
       1},
      {"groups short of rids",
       "video",
       {"a=simulcast:send h;m;l", "a=ssrc-group:FID 1 2", "a=ssrc-group:FID 3 4"},
       R"([{"ssrc":1,"rtx":{"ssrc":2},"scalabilityMode":"L1T1"}])"},
      {"one rid",
       "video",
       {"a=rid:h send", "a=ssrc:7"},
       R"([{"ssrc":7,"rtx":{"ssrc":6},"scalabilityMode":"L1T1"}])"},
      {"nothing", "video", {"a=rid:h send", "a=rid:l send"}, "[]"},
  };
  for (const auto& c : cases) {
    // Opened inside the loop so that the warnings of one case are not counted for the next.
    testing::LogCapture log("zentrova::room_client::sdp=warn");
    // The mid is needed because extraction fails for a section without one.
    std::string sdp = "m=" + std::string(c.kind) + " 9 P 96\r\na=mid:m\r\n";
    for (auto l : c.lines) sdp += std::string(l) + "\r\n";
    EXPECT_EQ(params_of(sdp, c.kind)["encodings"], parse(c.encodings)) << c.name;
    EXPECT_EQ(log.messages_at(log::Level::Warn).size(), c.warnings) << c.name;
  }
  testing::LogCapture log("zentrova::room_client::sdp=warn");
  (void)params_of("m=video 9 P 96\r\na=mid:0\r\na=simulcast:send a;b\r\na=ssrc:1\r\na=ssrc:2\r\n",
                  "video");
  EXPECT_EQ(log.messages_at(log::Level::Warn),
            std::vector<std::string>{"[sdp] simulcast detected without FID groups (RTX appears "
                                     "disabled). Building 2 encodings from bare a=ssrc lines."});
}

// Extensions are gathered over all sections of the kind in offer order, and the first use of an id
// wins, so 3 stays urn:first. Unlike in extraction, 70000 is kept, here with an empty uri; -1 is
// dropped and +6 reads as 6.
TEST(RoomProducerParams, CollectExtmaps) {
  const auto offer =
      crlf({"m=video 9 P 96", "a=mid:0", "a=extmap:1 " + kMid, "a=extmap:3 urn:first",
            "m=audio 9 P 111", "a=extmap:5 urn:audio", "m=video 9 P 96", "a=mid:1",
            "a=extmap:3 urn:second", "a=extmap:4/recvonly urn:four x=1", "a=extmap:70000",
            "a=extmap:-1 urn:neg", "a=extmap:+6 urn:six"});
  EXPECT_EQ(Json(collect_extmaps(offer, "video")), parse(R"([{"id":1,"uri":")" + kMid + R"("},
    {"id":3,"uri":"urn:first"},{"id":4,"uri":"urn:four x=1"},{"id":70000,"uri":""},{"id":6,"uri":"urn:six"}])"));
  EXPECT_EQ(Json(collect_extmaps(offer, "audio")), parse(R"([{"id":5,"uri":"urn:audio"}])"));
}

TEST(RoomProducerParams, RouterUris) {
  // An entry is ruled out by a non-empty string kind other than the requested one, or by having no
  // uri. Empty, absent and numeric kinds therefore apply to video.
  const auto caps =
      parse(R"({"headerExtensions":[{"kind":"audio","uri":"A"},{"kind":"video","uri":"B"},
    {"kind":"","uri":"C"},{"uri":"D"},{"kind":5,"uri":"E"},{"kind":"video"}]})");
  EXPECT_EQ(router_header_extension_uris(caps, "video"),
            (std::set<std::string>{"B", "C", "D", "E"}));
  // An object in place of the list, or an array in place of the whole document, gives an empty set
  // instead of an error.
  EXPECT_TRUE(router_header_extension_uris(parse(R"({"headerExtensions":{}})"), "video").empty());
  EXPECT_TRUE(router_header_extension_uris(parse("[]"), "video").empty());
}

TEST(RoomProducerParams, FilterHeaderExtensions) {
  // Id 4 has no uri, which tells the filter modes apart: it goes when there are router uris to
  // match, and stays when there are none.
  const auto doc = parse(R"({"headerExtensions":[{"id":1,"uri":")" + kMid + R"("},
    {"id":2,"uri":")" + kTwcc +
                         R"("},{"id":3,"uri":")" + kAbs + R"("},{"id":4}]})");
  const std::string abs_warning = "produce(video): router does not advertise " + kAbs +
                                  "; publishing without it — receivers get no capture stamp and "
                                  "every frame counts as unsynced";
  struct Case {
    const char* name;
    std::optional<Json> caps;
    std::vector<int> kept_ids;
    std::vector<std::string> warn;
    std::vector<std::string> debug;
  };
  // In the first case id 2 stays because its router entry has no kind, and id 3 goes because the
  // router lists it for audio only. Caps that name no video extension cost only the capture-time
  // one, while absent caps switch the filter off.
  const Case cases[] = {
      {"router set",
       parse(R"({"headerExtensions":[{"kind":"video","uri":")" + kMid + R"("},
         {"uri":")" +
             kTwcc + R"("},{"kind":"audio","uri":")" + kAbs + R"("}]})"),
       {1, 2},
       {abs_warning},
       {"produce(video): headerExtensions 4 → 2"}},
      {"no video extension",
       parse(R"({"headerExtensions":[{"kind":"audio","uri":"x"}]})"),
       {1, 2, 4},
       {abs_warning},
       {"produce(video): headerExtensions 4 → 3"}},
      {"no list",
       parse("{}"),
       {1, 2, 4},
       {abs_warning},
       {"produce(video): headerExtensions 4 → 3"}},
      {"absent", std::nullopt, {1, 2, 3, 4}, {}, {}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log("zentrova::room_client::sdp=debug");
    // The filter edits its argument in place, so each case starts from a fresh copy.
    auto d = doc;
    filter_header_extensions(d, "video", c.caps);
    std::vector<int> ids;
    for (const auto& e : d["headerExtensions"]) ids.push_back(e["id"].get<int>());
    EXPECT_EQ(ids, c.kept_ids) << c.name;
    EXPECT_EQ(log.messages_at(log::Level::Warn), c.warn) << c.name;
    EXPECT_EQ(log.messages_at(log::Level::Debug), c.debug) << c.name;
  }
  testing::LogCapture log("zentrova::room_client::sdp=debug");
  auto all_offered = parse(R"({"headerExtensions":[{"id":1,"uri":")" + kMid + R"("}]})");
  const auto before = all_offered;
  filter_header_extensions(all_offered, "video",
                           parse(R"({"headerExtensions":[{"uri":")" + kMid + R"("}]})"));
  auto empty = parse(R"({"headerExtensions":[]})");
  filter_header_extensions(empty, "video", parse(R"({"headerExtensions":[]})"));
  EXPECT_EQ(all_offered, before);
  EXPECT_EQ(empty, parse(R"({"headerExtensions":[]})"));
  // Even at debug level nothing is written when no extension was removed.
  EXPECT_TRUE(log.lines().empty());
}

TEST(RoomProducerParams, RepairBorrowsFromOtherSections) {
  testing::LogCapture log("zentrova::room_client=warn");
  const auto offer = crlf({"m=video 9 P 96", "a=mid:0", "a=extmap:1 " + kMid, "a=extmap:3 " + kAbs,
                           "m=video 0 P 96", "a=bundle-only", "a=mid:1", "a=rtpmap:96 VP8/90000"});
  // The last video section is the bundle-only one, so the parameters start without extensions and
  // need the repair.
  auto params = params_of(offer, "video", sdp_find_mid(offer, "video"));
  ASSERT_EQ(params["mid"], "1");
  EXPECT_TRUE(params["headerExtensions"].empty());
  repair_header_extensions(params, offer, "video", false,
                           parse(R"({"headerExtensions":[{"uri":")" + kMid + R"("}]})"));
  // Both extensions of mid 0 are borrowed, and the router's list then leaves one. Borrowed entries
  // carry just id and uri, without the encrypt and parameters members of extracted ones.
  EXPECT_EQ(params["headerExtensions"], parse(R"([{"id":1,"uri":")" + kMid + R"("}])"));
  ASSERT_EQ(log.lines().size(), 2u);
  // The message counts what was borrowed before the router's list is applied, hence 2 although one
  // remains.
  EXPECT_EQ(log.lines()[0],
            "zentrova::room_client::media produce_track: target m-line had 0 extmap entries; "
            "merging 2 extensions from other video m-lines (is_share=false)");
}

TEST(RoomProducerParams, SimulcastLayerBitrates) {
  const auto layers = encodings_rid_bitrates(parse(R"([{"rid":"h","maxBitrate":1500000},
    {"rid":"l"},{"maxBitrate":100000},{"rid":""},{"rid":"a","maxBitrate":999},
    {"rid":"b","maxBitrate":-5},{"rid":"c","maxBitrate":2500.5},{"rid":7}])"));
  // maxBitrate is divided by 1000 and rounded down: 1500000 gives 1500 and 999 gives 0. A negative
  // or fractional bitrate counts as 0, but its layer stays. Entries whose rid is absent, empty or
  // not a string are left out, even with a bitrate.
  EXPECT_EQ(layers, (std::vector<EncodingLayer>{
                        {"h", 0, 1500}, {"l", 0, 0}, {"a", 0, 0}, {"b", 0, 0}, {"c", 0, 0}}));
  EXPECT_TRUE(encodings_rid_bitrates(parse("{}")).empty());
}

}  // namespace
}  // namespace teleop::room::producer_params_test

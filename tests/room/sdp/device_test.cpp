/*
 * Checks how the codecs and header extensions of the local side are matched with those of a
 * router, and how a Device keeps the outcome. The first tests follow the calculation step by step:
 * two codecs are compared, both capability sets are merged into an extended set, and the receive
 * capabilities are derived from that. The device tests then run it through load(), with the native
 * side coming from an engine factory or from the built-in defaults. Most of them share one router
 * description, made so that order, RTX links and unknown members matter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "engine/api/peer_connection_factory.hpp"
#include "room/sdp/device.hpp"
#include "room/sdp/ortc.hpp"

namespace teleop::room::device_test {
namespace {

// The text must be valid JSON, since the result is unwrapped without a check. The rejected inputs
// further down are valid JSON too, only of the wrong shape, so that it is load() that refuses
// them.
Json parse(const char* text) { return read_json(text).value(); }

// Goes through the capability reader instead of filling the record by hand, so a case can leave
// members out and cover what their absence means.
RtpCodecCapability codec(const char* json) {
  return read_rtp_codec_capability(parse(json)).value();
}

// Both codecs and headerExtensions must be present, even if empty; the reader's result is
// unwrapped unchecked.
RtpCapabilities caps(const char* json) { return read_rtp_capabilities(parse(json)).value(); }

// Each row compares two codecs with or without strict. The flag matters for the H264 parameters:
// profiles 42 and 64, or packetization modes 1 and 0, differ only when strict is set. Another
// codec name or another number of Opus channels is refused even without it.
TEST(RoomOrtc, MatchCodecs) {
  struct Case {
    const char* a;
    const char* b;
    bool strict;
    bool match;
  };
  const Case cases[] = {
      {R"({"mimeType":"VIDEO/Vp8","clockRate":90000})",
       R"({"mimeType":"video/vp8","clockRate":90000})", true, true},
      {R"({"mimeType":"video/VP8","clockRate":90000})",
       R"({"mimeType":"video/VP8","clockRate":48000})", true, false},
      {R"({"mimeType":"video/VP8","clockRate":90000})",
       R"({"mimeType":"video/VP9","clockRate":90000})", false, false},
      // opus channels: absent counts as 2, strict or not
      {R"({"mimeType":"audio/opus","clockRate":48000})",
       R"({"mimeType":"audio/opus","clockRate":48000,"channels":2})", true, true},
      {R"({"mimeType":"audio/opus","clockRate":48000})",
       R"({"mimeType":"audio/opus","clockRate":48000,"channels":1})", true, false},
      {R"({"mimeType":"audio/opus","clockRate":48000})",
       R"({"mimeType":"audio/opus","clockRate":48000,"channels":1})", false, false},
      // H264 profile: only profile_idc is compared; unparsable text matches anything
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"profile-level-id":"42e01f"}})",
       R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"profile-level-id":"42001f"}})",
       true, true},
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"profile-level-id":"42e01f"}})",
       R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"profile-level-id":"64001f"}})",
       true, false},
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"profile-level-id":"42e01f"}})",
       R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"profile-level-id":"64"}})",
       true, true},
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"profile-level-id":"42e01f"}})",
       R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"profile-level-id":"64001f"}})",
       false, true},
      // packetization-mode: missing or text counts as 0
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":1}})",
       R"({"mimeType":"video/H264","clockRate":90000})", true, false},
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":1}})",
       R"({"mimeType":"video/H264","clockRate":90000})", false, true},
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":"1"}})",
       R"({"mimeType":"video/H264","clockRate":90000})", true, true},
      {R"({"mimeType":"video/avc","clockRate":90000,"parameters":{"packetization-mode":1}})",
       R"({"mimeType":"video/AVC","clockRate":90000})", true, false},
  };
  // The two texts are printed on failure because the rows have no names; where two rows share
  // their texts, the expected value tells them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(match_codecs(codec(c.a), codec(c.b), c.strict), c.match) << c.a << " vs " << c.b;
  }
}

TEST(RoomOrtc, ProfileLevelId) {
  // Blanks around the text and the case of the digits do not matter. The six digits are read as
  // three bytes: 42, e0 and 1f.
  auto p = parse_profile_level_id("  42E01f  ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->profile_idc, 0x42);
  EXPECT_EQ(p->profile_iop, 0xe0);
  EXPECT_EQ(p->level_idc, 0x1f);
  EXPECT_TRUE(parse_profile_level_id("640c1fzz"));  // characters after the sixth ignored
  // Five digits are too few, and in the next line g is not a hexadecimal digit.
  EXPECT_FALSE(parse_profile_level_id("42e01"));
  EXPECT_FALSE(parse_profile_level_id("42g01f"));
  // The first text cannot be parsed, which counts as the same profile, not as a mismatch.
  EXPECT_TRUE(is_same_h264_profile("xx", "640c1f"));
}

// The order of the entries is part of the tests. RTX stands before the VP8 entry it repairs, so
// the two can be joined only through apt 101. VP8 appears twice, as 101 and 103, to show that the
// first match is taken. The mid extension has id 4 for video and 9 for audio, and the member named
// extra is one the capability record does not read.
constexpr const char* kRouterWithRtx = R"({"codecs":[
  {"mimeType":"audio/opus","clockRate":48000,"channels":2,"preferredPayloadType":100,
   "rtcpFeedback":[{"type":"transport-cc"},{"type":"nack"}]},
  {"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":102,"parameters":{"apt":101}},
  {"mimeType":"video/vp8","clockRate":90000,"preferredPayloadType":101,"parameters":{"x":1},
   "rtcpFeedback":[{"type":"nack"},{"type":"ccm","parameter":"fir"},{"type":"goog-remb","parameter":"x"}]},
  {"mimeType":"video/VP8","clockRate":90000,"preferredPayloadType":103}],
 "headerExtensions":[
  {"kind":"video","uri":"urn:ietf:params:rtp-hdrext:sdes:mid","preferredId":4},
  {"kind":"audio","uri":"urn:ietf:params:rtp-hdrext:sdes:mid","preferredId":9},
  {"kind":"video","uri":"urn:other","preferredId":5}],
 "extra":true})";

TEST(RoomOrtc, ExtendedAndReceiveCapabilities) {
  // The local side differs from the router on purpose: other payload types, another spelling of
  // Opus, feedback in another order, no channels for Opus and no id for the video extension.
  const auto local = caps(R"({"codecs":[
    {"mimeType":"video/VP8","clockRate":90000,"preferredPayloadType":96,
     "rtcpFeedback":[{"type":"goog-remb"},{"type":"ccm","parameter":"fir"},{"type":"nack"}]},
    {"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":97,"parameters":{"apt":96}},
    {"mimeType":"audio/OPUS","clockRate":48000}],
   "headerExtensions":[
    {"kind":"audio","uri":"urn:ietf:params:rtp-hdrext:sdes:mid","preferredId":1},
    {"kind":"video","uri":"urn:ietf:params:rtp-hdrext:sdes:mid"}]})");
  const auto remote = caps(kRouterWithRtx);
  const auto ext = get_extended_rtp_capabilities(local, remote);
  // Three local codecs give two entries, because RTX is not an entry of its own but is recorded in
  // the payload types of the VP8 entry.
  ASSERT_EQ(ext.codecs.size(), 2u);
  // The spelling is the local one; the matching router entry says video/vp8.
  EXPECT_EQ(ext.codecs[0].mime_type, "video/VP8");
  EXPECT_EQ(ext.codecs[0].kind, "video");
  EXPECT_EQ(ext.codecs[0].remote_payload_type, 101);  // the first match in router order
  // Each side's RTX is found through its own apt: 97 points to 96 locally, 102 points to 101 at
  // the router.
  EXPECT_EQ(ext.codecs[0].local_rtx_payload_type, std::optional<std::uint8_t>(97));
  EXPECT_EQ(ext.codecs[0].remote_rtx_payload_type, std::optional<std::uint8_t>(102));
  ASSERT_EQ(ext.codecs[0].rtcp_feedback.size(), 2u);  // goog-remb differs in its parameter
  // What both sides share keeps the local order, ccm before nack, while the router lists nack
  // first.
  EXPECT_EQ(ext.codecs[0].rtcp_feedback[0].type, "ccm");
  EXPECT_EQ(ext.codecs[1].mime_type, "audio/OPUS");
  EXPECT_EQ(ext.codecs[1].kind, "audio");
  EXPECT_EQ(ext.codecs[1].local_payload_type, 96);  // absent preferred payload type
  // The two local entries remain, and the router's urn:other has no local counterpart, so it is
  // left out.
  ASSERT_EQ(ext.header_extensions.size(), 2u);
  EXPECT_EQ(ext.header_extensions[0].recv_id, 4);  // uri alone decides, kind is not compared
  EXPECT_EQ(ext.header_extensions[1].recv_id, 4);
  // The local video entry states no preferredId, and 1 is expected in its place.
  EXPECT_EQ(ext.header_extensions[1].send_id, 1);

  const auto recv = get_recv_rtp_capabilities(ext);
  // The receive side speaks the router's numbers: VP8 becomes 101, and the apt of its RTX is 101
  // instead of the local 96. Parameters come from the router too, as x shows, but channels is null
  // for Opus because the local entry has none, although the router says 2. The expected text is
  // parsed and written again so that both sides have the same layout; members that are null are
  // compared as well.
  EXPECT_EQ(write_json(write_rtp_capabilities(recv)), write_json(parse(R"({"codecs":[
    {"mimeType":"video/VP8","clockRate":90000,"channels":null,"preferredPayloadType":101,
     "parameters":{"x":1},"rtcpFeedback":[{"type":"ccm","parameter":"fir"},{"type":"nack","parameter":null}]},
    {"mimeType":"video/rtx","clockRate":90000,"channels":null,"preferredPayloadType":102,
     "parameters":{"apt":101},"rtcpFeedback":null},
    {"mimeType":"audio/OPUS","clockRate":48000,"channels":null,"preferredPayloadType":100,
     "parameters":null,"rtcpFeedback":[]}],
   "headerExtensions":[
    {"kind":"audio","uri":"urn:ietf:params:rtp-hdrext:sdes:mid","preferredId":4,"preferredEncrypt":null,"direction":null},
    {"kind":"video","uri":"urn:ietf:params:rtp-hdrext:sdes:mid","preferredId":4,"preferredEncrypt":null,"direction":null}]})")));
}

// Having nothing in common is a normal outcome and not an error, whichever of the two sides is the
// empty one.
TEST(RoomOrtc, EmptySidesGiveEmptyResults) {
  const auto none = caps(R"({"codecs":[],"headerExtensions":[]})");
  const auto ext = get_extended_rtp_capabilities(none, caps(kRouterWithRtx));
  EXPECT_TRUE(ext.codecs.empty());
  EXPECT_TRUE(ext.header_extensions.empty());
  EXPECT_TRUE(
      get_extended_rtp_capabilities(default_native_rtp_capabilities(), none).codecs.empty());
}

// An engine factory that states the capabilities it is given (none: it states none) and
// counts how often it is asked. It makes no peer connections.
class CapabilitiesFactory final : public engine::PeerConnectionFactory {
 public:
  // Leaves native_ empty, which is how the factory states no capabilities.
  CapabilitiesFactory() = default;
  explicit CapabilitiesFactory(const RtpCapabilities& native) : native_(native) {}
  engine::Async<Result<std::shared_ptr<engine::PeerConnection>, engine::WebRtcError>>
  create_peer_connection(engine::PeerConnectionConfig) override {
    // The interface demands this method; the tests here need only the capabilities, so it reports
    // not_supported.
    co_return err(engine::WebRtcError::not_supported("no peer connections here"));
  }
  std::optional<RtpCapabilities> rtp_capabilities() const override {
    // Counted before the answer, so a call that states nothing is counted as well.
    ++asked;
    return native_;
  }
  engine::CodecPreferences codec_preferences() const override { return {}; }

  // Mutable because rtp_capabilities() is const in the interface and still has to count.
  mutable int asked = 0;

 private:
  // An empty value makes the device fall back to its default list, which is different from a set
  // with no codecs in it.
  std::optional<RtpCapabilities> native_;
};

// Without a factory the device uses its built-in list. The SCTP capabilities are there before any
// load, while the receive capabilities are read only after load() has succeeded.
TEST(RoomDevice, LoadsWithDefaultNativeCapabilities) {
  Device device;
  EXPECT_FALSE(device.loaded);
  EXPECT_EQ(write_json(device.sctp_capabilities), R"({"numStreams":{"MIS":1024,"OS":1024}})");
  ASSERT_TRUE(device.load(parse(kRouterWithRtx)));
  EXPECT_TRUE(device.loaded);
  // The default list has no RTX: none is offered for receiving.
  const auto& recv = *device.recv_rtp_capabilities;
  // Opus and VP8 remain from the router's four codecs: its RTX has no native counterpart, and the
  // second VP8 entry is not used.
  ASSERT_EQ(recv.codecs.size(), 2u);
  EXPECT_EQ(recv.codecs[0].mime_type, "audio/opus");
  // The payload type is the router's, since that is what arrives on the wire.
  EXPECT_EQ(recv.codecs[0].preferred_payload_type, std::optional<std::uint8_t>(100));
  EXPECT_EQ(recv.codecs[1].mime_type, "video/VP8");
  ASSERT_EQ(recv.header_extensions.size(), 2u);
  // The id of the first router entry with this uri, not the 9 of a later one.
  EXPECT_EQ(recv.header_extensions[0].preferred_id, std::optional<std::uint16_t>(4));
  // The router's value is kept as received, members the record does not read included.
  EXPECT_EQ(device.router_rtp_capabilities->at("extra"), Json(true));
}

// The factory states VP8 with RTX and nothing else. Opus must therefore vanish although the
// default list has it, and RTX must appear although the default list lacks it.
TEST(RoomDevice, EngineCapabilitiesReplaceTheDefaults) {
  auto factory = std::make_shared<CapabilitiesFactory>(
      caps(R"({"codecs":[{"mimeType":"video/VP8","clockRate":90000,"preferredPayloadType":96},
      {"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":97,"parameters":{"apt":96}}],
      "headerExtensions":[]})"));
  Device device(factory);
  EXPECT_EQ(device.factory, factory);
  EXPECT_EQ(factory->asked, 0);  // creating the device asks nothing
  ASSERT_TRUE(device.load(parse(kRouterWithRtx)));
  EXPECT_EQ(factory->asked, 1);
  const auto& recv = *device.recv_rtp_capabilities;
  ASSERT_EQ(recv.codecs.size(), 2u);
  EXPECT_EQ(recv.codecs[1].mime_type, "video/rtx");
  // The factory lists no header extensions, so none of the router's can be shared.
  EXPECT_TRUE(recv.header_extensions.empty());
  ASSERT_TRUE(device.load(parse(kRouterWithRtx)));
  EXPECT_EQ(factory->asked, 2);  // asked again at every load
}

// Loads the same router description with and without a factory and compares the results as text,
// so the defaults need not be repeated here.
TEST(RoomDevice, FactoryStatingNoCapabilitiesGivesTheDefaults) {
  auto factory = std::make_shared<CapabilitiesFactory>();
  Device with_factory(factory);
  Device without;
  ASSERT_TRUE(with_factory.load(parse(kRouterWithRtx)));
  ASSERT_TRUE(without.load(parse(kRouterWithRtx)));
  // The factory was asked, so the equal results below come from its empty answer and not from its
  // being passed over.
  EXPECT_EQ(factory->asked, 1);
  EXPECT_EQ(write_json(write_rtp_capabilities(*with_factory.recv_rtp_capabilities)),
            write_json(write_rtp_capabilities(*without.recv_rtp_capabilities)));
  EXPECT_EQ(with_factory.extended_rtp_capabilities->codecs.size(), 2u);  // opus and VP8
}

// Starts from a successful load, so that each failing one has earlier results it could damage.
TEST(RoomDevice, FailedLoadChangesNothing) {
  Device device;
  ASSERT_TRUE(device.load(parse(kRouterWithRtx)));
  const auto before = write_json(write_rtp_capabilities(*device.recv_rtp_capabilities));
  // Valid JSON of the wrong shape: an object without headerExtensions, a text, a number, null,
  // arrays of one and of three elements where two are accepted, and a codec without its clockRate.
  const char* bad[] = {R"({"codecs":[]})",
                       R"("text")",
                       "5",
                       "null",
                       R"([[]])",
                       R"([[],[],[]])",
                       R"({"codecs":[{"mimeType":"video/VP8"}],"headerExtensions":[]})"};
  for (const char* text : bad) {
    auto r = device.load(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, SdkError::Kind::RtcError);
    // Searching backwards from position 0 can only match at the start, so this tests for the
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(r.error().detail.rfind("Invalid router capabilities: ", 0), 0u) << r.error().detail;
    // The flag, the derived capabilities and the kept router value are checked after each failure,
    // so a load that stored a part of its results before failing would show here.
    EXPECT_TRUE(device.loaded);
    EXPECT_EQ(write_json(write_rtp_capabilities(*device.recv_rtp_capabilities)), before);
    EXPECT_EQ(device.router_rtp_capabilities->at("extra"), Json(true));
  }
  // A fresh device gives the full message, in which the text after the prefix names the member
  // that is absent.
  EXPECT_EQ(Device().load(parse(R"({"codecs":[]})")).error().detail,
            "Invalid router capabilities: missing field `headerExtensions`");

  // No shared codec is not an error; a later load replaces every result.
  ASSERT_TRUE(device.load(parse(R"([[{"mimeType":"video/H265","clockRate":90000}],[]])")));
  // The router value was an array of two elements, the codecs and then the header extensions,
  // which is accepted like the object form. H265 matches nothing on the native side, so the lists
  // are empty and the codecs of the first load are gone.
  EXPECT_TRUE(device.extended_rtp_capabilities->codecs.empty());
  EXPECT_TRUE(device.recv_rtp_capabilities->codecs.empty());
  // The array is kept in the form it was received in and is not turned into an object.
  EXPECT_TRUE(device.router_rtp_capabilities->is_array());
}

}  // namespace
}  // namespace teleop::room::device_test

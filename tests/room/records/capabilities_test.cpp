/*
 * Checks the readers and writers that turn JSON into room records, including the exact wording of
 * their errors. Most readers take an already parsed value; the ICE server list is read straight
 * from text, which lets its errors carry a line and column and follow the written order. The
 * tables pair an input with the expected message, and the later tests look at the values read. The
 * last test writes capabilities out, reads them back and compares the two written forms.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json.hpp"
#include "room/records/capabilities.hpp"

namespace teleop::room::capabilities_test {
namespace {

// Suited to well-formed JSON text, since the result is unwrapped without a check. Malformed input
// is tested through the list reader, which takes text.
Json parse(const char* text) { return read_json(text).value(); }

// Gives an empty string when the record was read, so an empty error in a table row means that the
// input must be accepted. The record type is deduced from the reader passed in.
template <class R>
std::string error_of(RecordResult<R> (*reader)(Json&&), const char* text) {
  auto r = reader(parse(text));
  return r ? std::string() : r.error().message();
}

TEST(RoomCapabilities, ErrorTexts) {
  struct Case {
    // The readers return different record types; wrapping each as text in, error text out lets
    // them share one table.
    std::function<std::string(const char*)> read;
    const char* input;
    const char* error;
  };
  // The returned lambda copies the reader pointer, so it stays usable after this call.
  auto of = [](auto reader) {
    return [reader](const char* text) { return error_of(reader, text); };
  };
  const auto peer = of(&read_peer_data);
  const auto codec = of(&read_rtp_codec_capability);
  const auto ext = of(&read_rtp_header_extension);
  const auto caps = of(&read_rtp_capabilities);
  const auto ice = of(&read_ice_server_config);
  // An unknown member such as "extra" is ignored. A record may also be an array in field order,
  // but then it needs its full length, with null for absent optional fields; a required field
  // refuses null. "Invalid type" means the wrong kind of value, "invalid value" an integer out of
  // range: 4294967296, 256 and 65536 are each one above the largest u32, u8 and u16. 48000.0 is
  // refused although it is whole, because it is a floating point number.
  const Case cases[] = {
      {peer, R"({"id":"p","extra":[1,2]})", ""},
      {peer, R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {peer, R"({"displayName":"x"})", "missing field `id`"},
      {peer, R"(["p",null,null,null,null,null])", ""},
      {peer, R"(["p"])", "invalid length 1, expected struct PeerData with 6 elements"},
      {codec, R"({"mimeType":"audio/opus","clockRate":48000})", ""},
      {codec, R"({"mimeType":"a","clockRate":-1})", "invalid value: integer `-1`, expected u32"},
      {codec, R"({"mimeType":"a","clockRate":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {codec, R"({"mimeType":"a","clockRate":48000.0})",
       "invalid type: floating point `48000.0`, expected u32"},
      {codec, R"({"mimeType":"a","clockRate":1,"preferredPayloadType":256})",
       "invalid value: integer `256`, expected u8"},
      {codec, R"({"mimeType":"a","clockRate":1,"parameters":[]})",
       "invalid type: sequence, expected a map"},
      {codec, R"({"mimeType":"a","clockRate":1,"rtcpFeedback":[{"parameter":"pli"}]})",
       "missing field `type`"},
      {codec, R"({"mimeType":"a","clockRate":null})", "invalid type: null, expected u32"},
      {ext, R"({"kind":"video"})", "missing field `uri`"},
      {ext, R"({"uri":"u","preferredId":65536})", "invalid value: integer `65536`, expected u16"},
      {ext, R"({"uri":"u","preferredEncrypt":0})", "invalid type: integer `0`, expected a boolean"},
      {caps, R"({"codecs":[]})", "missing field `headerExtensions`"},
      {caps, R"({"codecs":null,"headerExtensions":[]})", "invalid type: null, expected a sequence"},
      {caps, R"({"codecs":["x"],"headerExtensions":[]})",
       "invalid type: string \"x\", expected struct RtpCodecCapability"},
      {ice, R"({"urls":["a",1]})", "expected string in urls array"},
      {ice, R"({"urls":null})", "expected string or array for urls"},
      {ice, R"({"urls":5})", "expected string or array for urls"},
      {ice, R"({"username":"u"})", "missing field `urls`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input;
}

TEST(RoomCapabilities, ReadValues) {
  // A null metaData reads as absent, whereas any value kept there stays raw JSON, as the plain
  // string "m" below shows.
  auto p = read_peer_data(parse(R"({"id":"p","device":{"os":"linux"},"metaData":null})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->device, parse(R"({"os":"linux"})"));
  EXPECT_FALSE(p->meta_data);
  EXPECT_EQ(*read_peer_data(parse(R"({"id":"p","metaData":"m"})"))->meta_data, Json("m"));

  auto c = read_rtp_codec_capability(parse(
      R"({"mimeType":"video/VP8","clockRate":90000,"parameters":{},"rtcpFeedback":[{"type":"nack"}]})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->clock_rate, 90000u);
  // Present but empty is kept apart from absent: {} gives an empty map here, while a null
  // rtcpFeedback further down gives no list at all.
  ASSERT_TRUE(c->parameters);
  EXPECT_TRUE(c->parameters->empty());
  ASSERT_TRUE(c->rtcp_feedback);
  ASSERT_EQ(c->rtcp_feedback->size(), 1u);
  EXPECT_FALSE((*c->rtcp_feedback)[0].parameter);
  EXPECT_FALSE(c->preferred_payload_type);
  EXPECT_FALSE(
      read_rtp_codec_capability(parse(R"({"mimeType":"a","clockRate":1,"rtcpFeedback":null})"))
          ->rtcp_feedback);

  // A single string becomes a list of one, so callers see the same shape for both spellings. An
  // empty array is accepted as well and gives an empty list.
  auto i1 = read_ice_server_config(parse(R"({"urls":"stun:a"})"));
  ASSERT_TRUE(i1);
  EXPECT_EQ(i1->urls, std::vector<std::string>{"stun:a"});
  EXPECT_EQ(read_ice_server_config(parse(R"({"urls":["a","b"]})"))->urls,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read_ice_server_config(parse(R"({"urls":[]})"))->urls.empty());
}

TEST(RoomCapabilities, IceServerListIsReadFromTextInWrittenOrder) {
  // Object and array forms may be mixed in one list; the array form spells out its absent username
  // and credential as null.
  auto ok = read_ice_server_list(
      R"([{"urls":"turn:a","username":"u","credential":"c"},["stun:b",null,null]])");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].username, "u");
  EXPECT_EQ((*ok)[1].urls, std::vector<std::string>{"stun:b"});

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"urls":"a","urls":"b"}])", "duplicate field `urls` at line 1 column 19"},
      // Written order decides which error comes first (byte order would pick "urls").
      {R"([{"username":5,"urls":7}])",
       "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"([{"username":"u"}])", "missing field `urls` at line 1 column 17"},
      {R"([["a"]])",
       "invalid length 1, expected struct IceServerConfig with 3 elements at line "
       "1 column 6"},
      {R"([["a",null,null,null]])", "trailing characters at line 1 column 16"},
      {R"({"urls":"a"})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"([5])", "invalid type: integer `5`, expected struct IceServerConfig at line 1 column 2"},
      {R"([{"urls":"a"} x])", "expected `,` or `]` at line 1 column 15"},
      {"[{\"urls\":\n[\"a\",2]}]", "expected string in urls array at line 2 column 7"},
      {R"([{"urls":"a")", "EOF while parsing, expected `,` or `}` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_ice_server_list(c.text);
    // The error may be looked at just when reading failed, so a success ends the test here.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // Blanks around and inside the brackets do not matter.
  EXPECT_TRUE(read_ice_server_list(" [ ] ")->empty());
}

// This reader reports no error text: a value that does not fit simply gives no pin state. An empty
// object does fit and gives a state with both members unset. The array form, accepted for peer
// data, is refused here.
TEST(RoomCapabilities, PinStateIsAbsentWhenItDoesNotRead) {
  auto cam = read_pin_state(parse(R"({"cam":true})"));
  ASSERT_TRUE(cam);
  // Compares the held value. A plain truth test on the optional would also pass if it held false.
  EXPECT_EQ(cam->cam, true);
  EXPECT_FALSE(cam->share);
  auto empty = read_pin_state(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->cam);
  EXPECT_FALSE(read_pin_state(parse(R"({"cam":"yes"})")));
  EXPECT_FALSE(read_pin_state(parse("[true]")));
  EXPECT_FALSE(read_pin_state(std::nullopt));
}

TEST(RoomCapabilities, WrittenCapabilitiesCarryEveryFieldWithNullsForAbsentOnes) {
  RtpCapabilities caps;
  // The optional fields left out here are written as null, but the feedback list is set and empty,
  // so it is written as [].
  caps.codecs.push_back({.mime_type = "video/VP8",
                         .clock_rate = 90000,
                         .rtcp_feedback = std::vector<RtcpFeedback>{}});
  // Every optional field is filled in, so each one is seen once with a value and once as null.
  caps.codecs.push_back({.mime_type = "audio/opus",
                         .clock_rate = 48000,
                         .channels = 2,
                         .preferred_payload_type = 111,
                         .parameters = JsonMap{{"useinbandfec", Json(1)}},
                         .rtcp_feedback = std::vector<RtcpFeedback>{{"nack", "pli"}}});
  caps.header_extensions.push_back({.kind = "video", .uri = "urn:x", .preferred_id = 4});
  // Members come out in alphabetical order, not in the order of the struct: the feedback pair is
  // given as type then parameter and written the other way round.
  EXPECT_EQ(write_json(write_rtp_capabilities(caps)),
            R"({"codecs":[{"channels":null,"clockRate":90000,"mimeType":"video/VP8",)"
            R"("parameters":null,"preferredPayloadType":null,"rtcpFeedback":[]},)"
            R"({"channels":2,"clockRate":48000,"mimeType":"audio/opus",)"
            R"("parameters":{"useinbandfec":1},"preferredPayloadType":111,)"
            R"("rtcpFeedback":[{"parameter":"pli","type":"nack"}]}],)"
            R"("headerExtensions":[{"direction":null,"kind":"video","preferredEncrypt":null,)"
            R"("preferredId":4,"uri":"urn:x"}]})");
  // What is written reads back to the same record.
  auto back = read_rtp_capabilities(write_rtp_capabilities(caps));
  ASSERT_TRUE(back);
  // The written forms are compared, so a field lost while reading back would show up as null on
  // one side.
  EXPECT_EQ(write_rtp_capabilities(*back), write_rtp_capabilities(caps));
}

}  // namespace
}  // namespace teleop::room::capabilities_test

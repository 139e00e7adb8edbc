/*
 * Checks the wire codec from both sides. The builders below assemble payloads from raw integers
 * and floats; the decoding tests pass them to decode_frame and compare typed frames or exact
 * errors, and the encoding tests compare encoder output with the same builders or decode it again.
 * Because the builders share no code with the encoders, a layout mistake made alike in encoder and
 * decoder still shows up. The tests share only constants, so they can run in any order. A layout
 * change has to be repeated in the header builders and in the literal sizes and cut positions.
 */
#include "core/protocol/wire.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace teleop::wire_test {
namespace {

constexpr std::uint32_t kId = 0x5CE67088u;
// The second member sets how many floats a joint array holds, so with kTwo a command body is 8
// bytes after its header and with kNone it is empty.
const WireSchema kTwo{kId, 2};
const WireSchema kNone{kId, 0};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds payloads byte by byte, independently of the encoders.
struct Bytes {
  std::string b;
  Bytes& u8(std::uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u16(std::uint16_t v) { return le(v, 2); }
  Bytes& u32(std::uint32_t v) { return le(v, 4); }
  Bytes& u64(std::uint64_t v) { return le(v, 8); }
  // The cast keeps the bit pattern, so NaN and infinity reach the payload unchanged and can be
  // used to provoke the non-finite errors.
  Bytes& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  Bytes& f32s(std::initializer_list<float> vs) {
    for (float v : vs) f32(v);
    return *this;
  }
  // Appends the characters alone, with no length prefix and no terminator: a JSON body runs to the
  // end of the payload. A literal containing a NUL would stop there when converted to a
  // string_view.
  Bytes& text(std::string_view t) {
    b.append(t);
    return *this;
  }
  // Writes the low byte first whatever the host's byte order: kId, 0x5CE67088, becomes 88 70 E6
  // 5C. n may be at most 8, since a larger one would shift a 64-bit value by 64 or more.
  Bytes& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // Returns a shortened copy and leaves b alone. n must not exceed the size: the subtraction would
  // wrap to a huge length and substr would return the whole payload uncut.
  std::string drop_last(std::size_t n = 1) const { return b.substr(0, b.size() - n); }
};

// Kind 1 header: schema, seq 7, sent 1000, obs 5, cmd 9, lease 0xABCD, lead 0xFFFF, send 0xFFFE.
Bytes command_header(std::uint32_t schema = kId) {
  Bytes p;
  // Adds up to 41 bytes (1 + 4 + 4 + 8 + 8 + 8 + 4 + 2 + 2), the figure the size checks further
  // down rely on. The two last fields differ by one on purpose: 0xFFFF stands for none, 0xFFFE is
  // the largest real value.
  p.u8(1).u32(schema).u32(7).u64(1000).u64(5).u64(9).u32(0xABCD).u16(0xFFFF).u16(0xFFFE);
  return p;
}

// Kind 2 header up to the joints with the given sections byte.
Bytes state_header(std::uint8_t sections, std::uint8_t safe_state = 2) {
  Bytes p;
  // 39 bytes in all. The safe state is byte 25 and the sections byte is 26, so a payload cut to 26
  // bytes still holds the safe state and one cut to 25 does not. The closing 0xFFFFFFFF and 0
  // decode as no applied sequence and no command id.
  p.u8(2).u32(kId).u32(3).u64(123456).u64(11).u8(safe_state).u8(sections).u32(0xFFFFFFFF).u64(0);
  return p;
}

Bytes chunk_header(std::uint16_t rows) {
  Bytes p;
  // 43 bytes in all. The row count takes bytes 37 and 38 and the row interval bytes 39 to 42, so
  // cutting at 39 keeps the count, 38 splits it and 42 splits the interval.
  p.u8(9).u32(kId).u32(1).u64(2).u64(0).u64(4).u32(5).u16(rows).u32(20000);
  return p;
}

Bytes label_header(std::uint8_t kind, float dt) {
  Bytes p;
  // 18 bytes in all: the kind is byte 13 and dt takes bytes 14 to 17. Cutting at 14 therefore
  // leaves a readable kind with no dt, and cutting at 16 splits dt.
  p.u8(10).u32(kId).u64(42).u8(kind).f32(dt);
  return p;
}

WireError malformed(std::string_view t) { return WireError::malformed(t); }

// Compares the exact error, not just the failure, so the table also fixes the order in which the
// decoder makes its checks. Reordering those checks can break a case even though the payload is
// still refused.
TEST(WireDecode, MalformedPayloads) {
  struct Case {
    const char* name;
    // Varies because the joint count drives the expected length. SIZE_MAX / 4 + 1 floats overflow
    // when multiplied by 4; SIZE_MAX / 4 floats do not, but adding the 41 header bytes does. With
    // a 64-bit size_t, 1 << 30 floats overflow nowhere and the command is merely truncated. A
    // chunk whose row size overflows reports kChunkShort instead.
    WireSchema schema;
    std::string bytes;
    WireError expected;
  };
  using namespace wire_text;
  // Several payloads have two faults, and the expected error shows which check comes first. A
  // six-byte command with a foreign schema reports the mismatch, not its shortness, while four
  // bytes cannot hold the schema and report truncation. A chunk with zero rows is refused before
  // its missing interval is noticed. In a limit entry the correction precedes the rule on the
  // wire, so a NaN correction wins over the unknown rule 2.
  const std::vector<Case> cases = {
      {"empty", kTwo, "", malformed(kEmptyFrame)},
      {"kind 0", kTwo, Bytes().u8(0).b, WireError::unknown_kind(0)},
      {"kind 11", kTwo, Bytes().u8(11).b, WireError::unknown_kind(11)},
      {"kind 255", kTwo, Bytes().u8(255).u64(0).b, WireError::unknown_kind(255)},
      {"command kind byte only", kTwo, Bytes().u8(1).b, malformed(kTruncated)},
      {"command 4 bytes", kTwo, Bytes().u8(1).u16(0).u8(0).b, malformed(kTruncated)},
      {"descriptor kind byte only", kTwo, Bytes().u8(4).b, malformed(kNotJson)},
      {"command other schema, short", kTwo, Bytes().u8(1).u32(0x811C9DC5u).u8(0).b,
       WireError::schema_mismatch(kId, 0x811C9DC5u)},
      {"label other schema, 5 bytes", kTwo, Bytes().u8(10).u32(1).b,
       WireError::schema_mismatch(kId, 1)},
      {"command one byte short", kTwo, command_header().f32s({1, 2}).drop_last(),
       malformed(kTruncated)},
      {"command one byte long", kTwo, command_header().f32s({1, 2}).u8(0).b,
       malformed(kTrailingBytes)},
      {"command header short", kTwo, command_header().drop_last(), malformed(kTruncated)},
      {"command NaN", kTwo, command_header().f32s({1, kNaN}).b, malformed(kNonFinite)},
      {"command infinity", kTwo, command_header().f32s({-kInf, 1}).b, malformed(kNonFinite)},
      {"command joints overflow", WireSchema{kId, std::numeric_limits<std::size_t>::max() / 4 + 1},
       command_header().b, malformed(kLengthOverflow)},
      {"command end offset overflow", WireSchema{kId, std::numeric_limits<std::size_t>::max() / 4},
       command_header().b, malformed(kLengthOverflow)},
      {"command huge joint count", WireSchema{kId, 1u << 30}, command_header().b,
       malformed(kTruncated)},
      {"state safe state 5 at 26 bytes", kTwo, state_header(0, 5).b.substr(0, 26),
       malformed(kUnknownSafeState)},
      {"state ends inside header", kTwo, state_header(0).b.substr(0, 25), malformed(kTruncated)},
      {"state ends before joints", kTwo, state_header(0).f32s({1}).b, malformed(kTruncated)},
      {"state NaN joint", kTwo, state_header(0).f32s({kNaN, 1}).b, malformed(kNonFinite)},
      {"state frames count without entries", kTwo,
       state_header(0x01).f32s({1, 2}).u8(2).u8(0).u32(1).u64(5).b, malformed(kTruncated)},
      {"state frames entry cut", kTwo, state_header(0x01).f32s({1, 2}).u8(1).u8(0).u32(1).u32(0).b,
       malformed(kTruncated)},
      {"state telemetry missing temperature", kTwo, state_header(0x04).f32s({1, 2}).f32s({3, 4}).b,
       malformed(kTruncated)},
      {"state timing infinite", kTwo, state_header(0x08).f32s({1, 2}).f32s({1, kInf, 3}).b,
       malformed(kNonFinite)},
      {"state timing cut", kTwo, state_header(0x08).f32s({1, 2}).f32s({1, 2}).b,
       malformed(kTruncated)},
      {"state limit rule 2", kTwo,
       state_header(0x02)
           .f32s({1, 2})
           .u64(1)
           .u64(2)
           .u16(5)
           .f32s({1, 2, 3, 4})
           .u8(1)
           .u8(0)
           .f32(0.5f)
           .u8(2)
           .b,
       malformed(kUnknownLimitRule)},
      {"state limit correction NaN", kTwo,
       state_header(0x02)
           .f32s({1, 2})
           .u64(1)
           .u64(2)
           .u16(5)
           .f32s({1, 2, 3, 4})
           .u8(1)
           .u8(0)
           .f32(kNaN)
           .u8(2)
           .b,
       malformed(kNonFinite)},
      {"state limit entry cut", kTwo,
       state_header(0x02)
           .f32s({1, 2})
           .u64(1)
           .u64(2)
           .u16(5)
           .f32s({1, 2, 3, 4})
           .u8(2)
           .u8(0)
           .f32(1)
           .u8(0)
           .u8(1)
           .b,
       malformed(kTruncated)},
      {"state applied without limit count", kTwo,
       state_header(0x02).f32s({1, 2}).u64(1).u64(2).u16(5).f32s({1, 2, 3, 4}).b,
       malformed(kTruncated)},
      {"state trailing", kTwo, state_header(0).f32s({1, 2}).u8(0).b, malformed(kTrailingBytes)},
      {"chunk rows 0", kTwo, chunk_header(0).b.substr(0, 39), malformed(kChunkNoRows)},
      {"chunk cut in rows field", kTwo, chunk_header(3).b.substr(0, 38), malformed(kTruncated)},
      {"chunk cut in interval", kTwo, chunk_header(3).b.substr(0, 42), malformed(kTruncated)},
      {"chunk 3 rows, bytes for 2", kTwo, chunk_header(3).f32s({1, 2, 3, 4}).b,
       malformed(kChunkShort)},
      {"chunk rows overflow", WireSchema{kId, std::numeric_limits<std::size_t>::max()},
       chunk_header(1).f32s({1}).b, malformed(kChunkShort)},
      {"chunk row NaN", kTwo, chunk_header(2).f32s({1, 2, kNaN, 4}).b, malformed(kNonFinite)},
      {"chunk trailing", kTwo, chunk_header(1).f32s({1, 2}).u8(0).b, malformed(kTrailingBytes)},
      {"label kind 0 with values", kTwo, label_header(0, 0).f32s({1, 2}).b,
       malformed(kTrailingBytes)},
      {"label kind 3", kTwo, label_header(3, 0).b.substr(0, 14), malformed(kUnknownLabelKind)},
      {"label dt infinite", kTwo, label_header(1, kInf).f32s({1, 2}).b, malformed(kNonFinite)},
      {"label dt cut", kTwo, label_header(1, 1).b.substr(0, 16), malformed(kTruncated)},
      {"label values cut", kTwo, label_header(2, 1).f32s({1}).b, malformed(kTruncated)},
      {"heartbeat 15", kTwo, Bytes().u8(3).u32(1).u8(1).u64(5).u8(0).b, malformed(kTrailingBytes)},
      {"heartbeat 13", kTwo, Bytes().u8(3).u32(1).u8(1).u64(5).drop_last(), malformed(kTruncated)},
      {"ping 8", kTwo, Bytes().u8(7).u64(1).drop_last(), malformed(kTruncated)},
      {"ping 10", kTwo, Bytes().u8(7).u64(1).u8(0).b, malformed(kTrailingBytes)},
      {"pong 12", kTwo, Bytes().u8(8).u64(1).u32(2).drop_last(), malformed(kTruncated)},
      {"pong 14", kTwo, Bytes().u8(8).u64(1).u32(2).u8(0).b, malformed(kTrailingBytes)},
      {"event two objects", kTwo, Bytes().u8(5).text("{}\n{}").b, malformed(kNotJson)},
      {"event trailing text", kTwo, Bytes().u8(5).text("{} x").b, malformed(kNotJson)},
      {"stats invalid UTF-8", kTwo, Bytes().u8(6).text("\"\xFF\"").b, malformed(kNotJson)},
      {"descriptor byte-order mark", kTwo, Bytes().u8(4).text("\xEF\xBB\xBF{}").b,
       malformed(kNotJson)},
      {"descriptor too deep", kTwo,
       Bytes().u8(4).text(std::string(200, '[') + std::string(200, ']')).b, malformed(kNotJson)},
  };
  for (const auto& c : cases) {
    auto r = decode_frame(c.schema, c.bytes);
    // Has to be fatal, because there is no error to compare once a payload decodes. The comparison
    // after it is not, so one wrong error does not hide the remaining cases.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": got " << r.error().message();
  }
}

TEST(WireDecode, CommandLayout) {
  auto r = decode_frame(kTwo, command_header().f32s({1.5f, -2.0f}).b);
  ASSERT_TRUE(r.ok());
  const auto& f = std::get<CommandFrame>(*r);
  EXPECT_EQ(f.seq, 7u);
  EXPECT_EQ(f.sent_us, 1000u);
  EXPECT_EQ(f.observation_id, 5u);
  EXPECT_EQ(f.command_id, 9u);
  EXPECT_EQ(f.lease, 0xABCDu);
  EXPECT_EQ(f.lead_us, std::nullopt);  // 0xFFFF is none
  EXPECT_EQ(f.send_us, 65534u);        // 0xFFFE is a value
  EXPECT_EQ(f.values, (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(frame_kind(*r), FrameKind::Command);

  // No joints: exactly 41 bytes; zero optional fields read as none.
  Bytes zero;
  zero.u8(1).u32(kId).u32(0).u64(0).u64(0).u64(0).u32(0).u16(0).u16(0);
  ASSERT_EQ(zero.b.size(), 41u);
  auto z = decode_frame(kNone, zero.b);
  ASSERT_TRUE(z.ok());
  const auto& zf = std::get<CommandFrame>(*z);
  EXPECT_TRUE(zf.values.empty());
  EXPECT_EQ(zf.observation_id, std::nullopt);
  EXPECT_EQ(zf.command_id, std::nullopt);
  EXPECT_EQ(zf.lease, std::nullopt);
  // A zero duration is a real value, unlike the zero ids and lease above: the u16 fields use
  // 0xFFFF for none.
  EXPECT_EQ(zf.lead_us, 0u);
}

TEST(WireDecode, HeartbeatIgnoresSchema) {
  // The schema given here has another id and nine joints, yet the frame decodes, since a heartbeat
  // carries neither a schema nor joint values.
  auto r = decode_frame(WireSchema{1, 9}, Bytes().u8(3).u32(0).u8(7).u64(99).b);
  ASSERT_TRUE(r.ok());
  // Lease 0 reads as none, and the flag byte 7 reads as true, so a nonzero value other than 1 is
  // accepted.
  EXPECT_EQ(std::get<HeartbeatFrame>(*r), (HeartbeatFrame{std::nullopt, 99, true}));
}

TEST(WireDecode, StateSections) {
  // Bit 4 and above are ignored.
  auto plain = decode_frame(kTwo, state_header(0x10).f32s({1, 2}).b);
  ASSERT_TRUE(plain.ok());
  // The frame variant holds a state frame inside Boxed, hence the extra dereference here and in
  // the other state checks.
  const StateFrame& p = *std::get<Boxed<StateFrame>>(*plain);
  EXPECT_FALSE(p.frames || p.telemetry || p.timing || p.applied);
  // The header builder wrote 0xFFFFFFFF for this field, whereas the command id below it was
  // written as 0; the two fields mark absence differently.
  EXPECT_EQ(p.applied_seq, kNoAppliedSeq);
  EXPECT_EQ(p.command_id, std::nullopt);
  EXPECT_EQ(p.observation_id, 11u);
  EXPECT_EQ(p.safe_state, 2u);

  // An empty camera-frame section stays present.
  auto empty_frames = decode_frame(kTwo, state_header(0x01).f32s({1, 2}).u8(0).b);
  ASSERT_TRUE(empty_frames.ok());
  const StateFrame& e = *std::get<Boxed<StateFrame>>(*empty_frames);
  ASSERT_TRUE(e.frames.has_value());
  EXPECT_TRUE(e.frames->empty());

  // Sections travel in the order bit 0, bit 2, bit 3, bit 1.
  Bytes all = state_header(0x0F);
  all.f32s({1, 2});
  // One count byte, then 13 bytes per entry: camera index, frame id and timestamp. The struct
  // lists them the other way round, so wire order 3, 77, 555 is compared with {555, 77, 3} below.
  all.u8(1).u8(3).u32(77).u64(555);        // frames
  all.f32s({0.5f, 0.25f}).f32s({40, 41});  // telemetry
  all.f32s({10, 20, 30});                  // timing
  // Command id 0 and duration 0xFFFF both mean none. Then come the action and target floats, a
  // count of 1 and one entry of joint 1, correction 0.125 and rule 1. LimitEntry puts the
  // correction before the joint, so its initializer below is not in wire order.
  all.u64(0).u64(11).u16(0xFFFF).f32s({1, 2}).f32s({3, 4}).u8(1).u8(1).f32(0.125f).u8(
      1);  // applied
  auto r = decode_frame(kTwo, all.b);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(r.ok()) << r.error().message();
  const StateFrame& s = *std::get<Boxed<StateFrame>>(*r);
  EXPECT_EQ(*s.frames, (std::vector<CameraFrameStamp>{{555, 77, 3}}));
  EXPECT_EQ(*s.telemetry, (TelemetrySection{{0.5f, 0.25f}, {40, 41}}));
  EXPECT_EQ(*s.timing, (TimingSection{10, 20, 30}));
  ASSERT_TRUE(s.applied.has_value());
  EXPECT_EQ(s.applied->command_id, std::nullopt);
  EXPECT_EQ(s.applied->observation_id, 11u);
  EXPECT_EQ(s.applied->obs_to_applied, std::nullopt);
  EXPECT_EQ(s.applied->action, (std::vector<float>{1, 2}));
  EXPECT_EQ(s.applied->target, (std::vector<float>{3, 4}));
  EXPECT_EQ(s.applied->limits, (std::vector<LimitEntry>{{0.125f, 1, kLimitRuleSlew}}));
}

TEST(WireDecode, JsonBodies) {
  auto ev = decode_frame(kTwo, Bytes().u8(5).text("{\"a\":1}\n").b);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(std::get<EventFrame>(*ev).value, Json({{"a", 1}}));
  // Whitespace on either side of the value is accepted; other text after it is a kNotJson error in
  // the malformed table.
  auto desc = decode_frame(kTwo, Bytes().u8(4).text(" \t[1]\r\n ").b);
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(frame_kind(*desc), FrameKind::Descriptor);
  auto stats = decode_frame(kTwo, Bytes().u8(6).text("3").b);
  ASSERT_TRUE(stats.ok());
  // A body may be a bare number, not just an object or array.
  EXPECT_EQ(std::get<StatsFrame>(*stats).value, Json(3));
}

// ---- encoding ------------------------------------------------------------------

TEST(WireEncode, CommandBytesMatchLayout) {
  CommandFrame c;
  c.seq = 7;
  c.sent_us = 1000;
  c.observation_id = 5;
  c.command_id = 9;
  c.lease = 0xABCD;
  c.send_us = 65534;
  c.values = {1.5f, -2.0f};
  // lead_us is still unset at this point, so equality with the header builder also proves that an
  // absent duration is written as 0xFFFF.
  EXPECT_EQ(encode_command(kTwo, c), command_header().f32s({1.5f, -2.0f}).b);

  // Present u16 durations are capped at 65534 so they never read back as none.
  c.lead_us = 0xFFFF;
  const std::string capped = encode_command(kTwo, c);
  EXPECT_EQ(std::get<CommandFrame>(*decode_frame(kTwo, capped)).lead_us, 65534u);
}

TEST(WireEncode, RoundTripEveryKind) {
  // Positional initializers follow the order of the struct, not of the wire: the joint values
  // stand third here but come last in the payload.
  CommandFrame cmd{std::nullopt, 4, {0.25f, 3.0f}, 12, 99, 100, std::nullopt, 8};

  StateFrame st;
  st.observation_id = 17;
  st.command_id = 4;
  // Must have as many entries as the schema has joints, as must the telemetry, action and target
  // arrays below. The decoder takes their lengths from the schema, since the payload carries no
  // count for them.
  st.joints = {1, -1};
  st.frames = std::vector<CameraFrameStamp>{{10, 1, 0}, {20, 2, 1}};
  st.telemetry = TelemetrySection{{0.1f, 0.2f}, {30, 31}};
  st.timing = TimingSection{12.5f, 3.0f, 1.0f};
  st.applied = AppliedSection{4, 16, {1, 2}, {1.5f, 2}, {{0.5f, 0, kLimitRulePosition}}, 123};
  st.t_us = 1'000'000;
  st.state_seq = 5;
  st.applied_seq = 8;
  st.safe_state = 4;

  ChunkFrame ch{1, 2, {{1, 2}, {3, 4}, {5, 6}}, 7, 8, 9, 10000};
  LabelFrame lb{{0.5f, 0.75f}, 33, -10.0f, kLabelInterpolated};
  // The values have to be empty for a round trip, because this kind writes none and the decoded
  // frame would otherwise differ.
  LabelFrame lb0{{}, 34, 5.0f, kLabelNone};

  // Pairs encoder output with the frame it should decode to. The expected side is built from the
  // source object, so a field lost or swapped on the way shows up as inequality.
  const std::vector<std::pair<std::string, Frame>> frames = {
      {encode_command(kTwo, cmd), Frame(cmd)},
      {encode_state(kTwo, st), Frame(Boxed<StateFrame>(st))},
      {encode_heartbeat(HeartbeatFrame{0x1234, 55, false}),
       Frame(HeartbeatFrame{0x1234, 55, false})},
      {encode_json_frame(FrameKind::Descriptor, Json{{"t", "desc"}}),
       Frame(DescriptorFrame{Json{{"t", "desc"}}})},
      {encode_json_frame(FrameKind::Event, Json::array({1, "x"})),
       Frame(EventFrame{Json::array({1, "x"})})},
      {encode_json_frame(FrameKind::Stats, Json(nullptr)), Frame(StatsFrame{Json(nullptr)})},
      {encode_ping(PingFrame{77}), Frame(PingFrame{77})},
      {encode_pong(PongFrame{77, 12}), Frame(PongFrame{77, 12})},
      {encode_chunk(kTwo, ch), Frame(ch)},
      {encode_label(kTwo, lb), Frame(lb)},
      {encode_label(kTwo, lb0), Frame(lb0)},
  };
  for (const auto& [bytes, expected] : frames) {
    auto r = decode_frame(kTwo, bytes);
    ASSERT_TRUE(r.ok()) << "kind " << static_cast<int>(bytes[0]) << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << "kind " << static_cast<int>(bytes[0]);
  }
  // Two floats add 8 bytes to the command header, and three rows of two floats add 24 to the chunk
  // header. The label without values is its 18-byte header alone.
  EXPECT_EQ(encode_command(kTwo, cmd).size(), 41u + 8u);
  EXPECT_EQ(encode_chunk(kTwo, ch).size(), 43u + 24u);
  EXPECT_EQ(encode_label(kTwo, lb0).size(), 18u);
  // The keys go in as b, a and come out as a, b, without spaces, so equal objects give equal bytes
  // whatever their insertion order.
  EXPECT_EQ(encode_json_frame(FrameKind::Event, Json{{"b", 1}, {"a", 2}}), "\x05{\"a\":2,\"b\":1}");
}

// Holds for binary kinds because their length follows fully from the schema, the sections byte and
// the counts. It could not hold for JSON kinds: a body of 12 cut to 1 is still valid JSON.
TEST(WireEncode, EveryPrefixAndExtensionOfABinaryFrameFails) {
  StateFrame st;
  st.joints = {1, 2};
  st.frames = std::vector<CameraFrameStamp>{{1, 2, 3}};
  st.telemetry = TelemetrySection{{1, 2}, {3, 4}};
  st.timing = TimingSection{1, 2, 3};
  // All four sections are present and two limit entries are listed, so the prefixes end inside
  // each kind of section and also between two entries.
  st.applied = AppliedSection{1, 2, {1, 2}, {3, 4}, {{1, 0, 0}, {2, 1, 1}}, 5};
  const std::vector<std::string> frames = {
      encode_command(kTwo, CommandFrame{1, 2, {1, 2}, 3, 4, 5, 6, 7}),
      encode_state(kTwo, st),
      encode_heartbeat(HeartbeatFrame{1, 2, true}),
      encode_ping(PingFrame{1}),
      encode_pong(PongFrame{1, 2}),
      encode_chunk(kTwo, ChunkFrame{1, 2, {{1, 2}, {3, 4}}, 3, 4, 5, 6}),
      encode_label(kTwo, LabelFrame{{1, 2}, 1, 2, kLabelHeld}),
  };
  for (const auto& f : frames) {
    ASSERT_TRUE(decode_frame(kTwo, f).ok()) << "kind " << int(f[0]);
    for (std::size_t n = 0; n < f.size(); ++n) {
      EXPECT_FALSE(decode_frame(kTwo, f.substr(0, n)).ok())
          << "kind " << int(f[0]) << " prefix " << n;
    }
    // Adding a char appends one zero byte. The string literal "\0" would append nothing, as it
    // reads as an empty C string.
    auto longer = decode_frame(kTwo, f + '\0');
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error(), malformed(wire_text::kTrailingBytes)) << "kind " << int(f[0]);
  }
}

// The counts are one byte for camera frames and limits and two bytes for chunk rows. Surplus
// entries are dropped, keeping count and contents in step; letting the count wrap would turn 300
// into 44 and 70000 into 4464 and leave bytes the decoder rejects.
TEST(WireEncode, CountsAreCapped) {
  StateFrame st;
  st.joints = {};
  st.frames = std::vector<CameraFrameStamp>(300, CameraFrameStamp{1, 2, 3});
  st.applied = AppliedSection{};
  st.applied->limits = std::vector<LimitEntry>(300, LimitEntry{1, 0, 0});
  const std::string bytes = encode_state(kNone, st);
  // With no joints, the camera-frame count directly follows the 39-byte header. The cast matters
  // where char is signed, as 255 would otherwise compare as -1.
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[39]), 255u);
  // Header, frame count, 255 stamps of 13 bytes, 18 bytes of applied ids and duration, limit
  // count, 255 limits of 6 bytes: 4904 in total. Action and target add nothing without joints.
  EXPECT_EQ(bytes.size(), 39u + 1 + 13 * 255 + 18 + 1 + 6 * 255);
  auto r = decode_frame(kNone, bytes);
  ASSERT_TRUE(r.ok());
  const StateFrame& s = *std::get<Boxed<StateFrame>>(*r);
  EXPECT_EQ(s.frames->size(), 255u);
  EXPECT_EQ(s.applied->limits.size(), 255u);

  ChunkFrame ch;
  ch.rows.assign(70000, std::vector<float>{1.0f});
  ch.row_interval_us = 1;
  const WireSchema one{kId, 1};
  const std::string cb = encode_chunk(one, ch);
  EXPECT_EQ(cb.size(), 43u + 4u * 65535u);
  auto cr = decode_frame(one, cb);
  ASSERT_TRUE(cr.ok());
  EXPECT_EQ(std::get<ChunkFrame>(*cr).rows.size(), 65535u);
}

TEST(WireEncode, LabelKindNoneWritesNoValues) {
  const std::string bytes = encode_label(kTwo, LabelFrame{{1, 2}, 5, -3.5f, kLabelNone});
  // The builder always writes id 42, so the eight id bytes after kind and schema, starting at
  // offset 5, are overwritten with 5. Had the encoder written the two values, the decoder would
  // refuse them as trailing bytes.
  EXPECT_EQ(bytes, label_header(0, -3.5f).b.replace(5, 8, Bytes().u64(5).b));
  auto r = decode_frame(kTwo, bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::get<LabelFrame>(*r).values.empty());
}

TEST(WireReader, F32Array) {
  const std::string bytes = Bytes().f32s({1, 2, 3}).b;
  // The span only refers to the string, which must therefore stay alive and unmodified while the
  // cursors read from it.
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  // Starting at offset 4 skips the first float, so a read of two yields 2 and 3 and ends exactly
  // at the end. The second cursor asks for three, 12 bytes where 8 remain.
  WireCursor c(span, 4);
  auto two = read_f32_array(c, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (std::vector<float>{2, 3}));
  EXPECT_TRUE(c.at_end());
  WireCursor c2(span, 4);
  EXPECT_EQ(read_f32_array(c2, 3).error(), malformed(wire_text::kTruncated));
  EXPECT_EQ(c2.pos(), 4u);  // a failed read does not move the cursor
}

TEST(WireKind, PeekAndLeaseGate) {
  struct Case {
    std::string payload;
    std::optional<FrameKind> kind;
    bool needs_lease;
  };
  // Peeking looks at the first byte alone, so a lone kind byte or an invalid body still gives a
  // kind. The NUL payload needs the sized constructor, since a C string would come out empty and
  // repeat the first case.
  const Case cases[] = {
      {"", std::nullopt, false},
      {std::string(1, '\0'), std::nullopt, false},
      {"\x01", FrameKind::Command, true},
      {"\x02rest", FrameKind::State, false},
      {"\x03", FrameKind::Heartbeat, true},
      {"\x04{}", FrameKind::Descriptor, false},
      {"\x05", FrameKind::Event, false},
      {"\x06", FrameKind::Stats, false},
      {"\x07", FrameKind::Ping, false},
      {"\x08", FrameKind::Pong, false},
      {"\x09", FrameKind::Chunk, true},
      {"\x0a", FrameKind::Label, false},
      {"\x0b", std::nullopt, false},
      {"\xff", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    EXPECT_EQ(peek_frame_kind(c.payload), c.kind);
    // The left operand guards the dereference: payloads of no known kind count as needing no
    // lease. Of the known kinds, command, heartbeat and chunk need one.
    EXPECT_EQ(c.kind && needs_lease(*c.kind), c.needs_lease);
  }
}

TEST(WireErrorText, Messages) {
  EXPECT_EQ(WireError::malformed(wire_text::kChunkShort).message(),
            "chunk shorter than its horizon");
  // Schema ids print as eight lowercase hex digits padded with zeros, so 1 becomes 00000001, while
  // an unknown kind prints in decimal.
  EXPECT_EQ(WireError::schema_mismatch(0x5CE67088u, 1).message(),
            "schema mismatch: expected 5ce67088, got 00000001");
  EXPECT_EQ(WireError::unknown_kind(11).message(), "unknown frame kind 11");
}

}  // namespace
}  // namespace teleop::wire_test

/*
 * Turns payload bytes into typed frames and typed frames back into bytes. decode_frame picks a
 * decoder from the first byte; for the joint-carrying kinds it first matches the schema id,
 * because the bytes hold no joint count and the receiver's own count sets each array length. One
 * WireCursor then passes through the section decoders, and the first error ends the decode. The
 * encoders go the other way: each adds up the exact payload size, then a Writer fills that buffer
 * front to back. Field order and widths are spelled out separately on the two sides, so a layout
 * change has to be made in both, along with the header length constants.
 */
#include "core/protocol/wire.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

namespace teleop {

// ---- errors ------------------------------------------------------------------

std::string WireError::message() const {
  // The longest text written here, the schema mismatch, takes 48 characters plus the terminator.
  // The ids print as eight hex digits without a prefix, so 255 shows as 000000ff.
  char buf[96];
  switch (kind) {
    case Kind::SchemaMismatch:
      std::snprintf(buf, sizeof buf, "schema mismatch: expected %08x, got %08x", expected, got);
      return buf;
    case Kind::Malformed:
      return std::string(detail);
    case Kind::UnknownKind:
      std::snprintf(buf, sizeof buf, "unknown frame kind %u", static_cast<unsigned>(kind_byte));
      return buf;
  }
  // Reached only when kind holds a value outside the enumeration, since each case returns.
  return std::string(detail);
}

// Relies on the variant listing its alternatives in kind order: index 0 gives Command (1), index 9
// gives Label (10). Reordering the alternatives would also break the numeric in_place_index
// arguments in the decoders.
FrameKind frame_kind(const Frame& frame) noexcept {
  return static_cast<FrameKind>(frame.index() + 1);
}

// ---- reading -----------------------------------------------------------------

namespace {

// Assembles the value byte by byte, so the result depends on neither the host's byte order nor the
// alignment of p. The caller must have checked that sizeof(T) bytes are readable. Bytes 34 12 give
// 0x1234.
template <class T>
T load_le(const std::uint8_t* p) noexcept {
  T v = 0;
  // The inner cast widens the byte before the shift; for a 64-bit T, shifting a plain int by 32 or
  // more would be undefined.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

inline WireError malformed(std::string_view text) noexcept { return WireError::malformed(text); }

}  // namespace

// Like the other readers, leaves the position alone on failure, so the error has no side effect on
// the cursor.
Result<std::uint8_t, WireError> WireCursor::u8() noexcept {
  if (remaining() < 1) return err(malformed(wire_text::kTruncated));
  return bytes_[pos_++];
}

Result<std::uint16_t, WireError> WireCursor::u16() noexcept {
  if (remaining() < 2) return err(malformed(wire_text::kTruncated));
  const auto v = load_le<std::uint16_t>(bytes_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<std::uint32_t, WireError> WireCursor::u32() noexcept {
  if (remaining() < 4) return err(malformed(wire_text::kTruncated));
  const auto v = load_le<std::uint32_t>(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<std::uint64_t, WireError> WireCursor::u64() noexcept {
  if (remaining() < 8) return err(malformed(wire_text::kTruncated));
  const auto v = load_le<std::uint64_t>(bytes_.data() + pos_);
  pos_ += 8;
  return v;
}

Result<float, WireError> WireCursor::finite_f32() noexcept {
  if (remaining() < 4) return err(malformed(wire_text::kTruncated));
  const float v = std::bit_cast<float>(load_le<std::uint32_t>(bytes_.data() + pos_));
  // Tested before the position moves, so a rejected NaN or infinity leaves the cursor on the
  // field.
  if (!std::isfinite(v)) return err(malformed(wire_text::kNonFinite));
  pos_ += 4;
  return v;
}

// Works all or nothing: the cursor advances once, after the last value has passed, and stays at
// the start of the array on any error.
Result<std::vector<float>, WireError> read_f32_array(WireCursor& cursor, std::size_t count) {
  // Guards the multiplication by 4 below, which would otherwise wrap to a small length and pass
  // the later tests.
  if (count > std::numeric_limits<std::size_t>::max() / 4)
    return err(malformed(wire_text::kLengthOverflow));
  const std::size_t len = count * 4;
  if (len > std::numeric_limits<std::size_t>::max() - cursor.pos()) {
    return err(malformed(wire_text::kLengthOverflow));
  }
  // Comes before the vector is allocated, so the memory requested is bounded by the bytes actually
  // present and not by count alone.
  if (len > cursor.remaining()) return err(malformed(wire_text::kTruncated));
  const std::uint8_t* p = cursor.bytes().data() + cursor.pos();
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float v = std::bit_cast<float>(load_le<std::uint32_t>(p + 4 * i));
    if (!std::isfinite(v)) return err(malformed(wire_text::kNonFinite));
    out[i] = v;
  }
  cursor.advance(len);
  return out;
}

namespace {

// Evaluates a Result-returning expression; on error returns it from the caller.
#define WIRE_TRY(var, expr)                           \
  auto var##_res = (expr);                            \
  if (!var##_res.ok()) return err(var##_res.error()); \
  auto var = std::move(*var##_res)

// Maps the wire's absent marker to nullopt. A sender's real id or lease of 0 therefore can't be
// told from a missing one.
template <class T>
std::optional<T> none_if_zero(T v) noexcept {
  return v == 0 ? std::nullopt : std::optional<T>(v);
}

std::optional<std::uint16_t> none_if_ffff(std::uint16_t v) noexcept {
  return v == kU16None ? std::nullopt : std::optional<std::uint16_t>(v);
}

// Last step of the decoders for the joint-carrying kinds. Leftover bytes reject the whole frame,
// which also catches a joint array longer than the receiver's joint count.
Result<Frame, WireError> finish(WireCursor& c, Frame frame) {
  if (!c.at_end()) return err(malformed(wire_text::kTrailingBytes));
  return frame;
}

// Reads the fields in wire order, before any of them is converted. With 6 joints the payload must
// be exactly 41 + 24 = 65 bytes: 64 fails as truncated, 66 as trailing bytes.
Result<Frame, WireError> decode_command(WireCursor& c, std::size_t joints) {
  CommandFrame f;
  WIRE_TRY(seq, c.u32());
  WIRE_TRY(sent, c.u64());
  WIRE_TRY(obs, c.u64());
  WIRE_TRY(cmd, c.u64());
  WIRE_TRY(lease, c.u32());
  WIRE_TRY(lead, c.u16());
  WIRE_TRY(send, c.u16());
  WIRE_TRY(values, read_f32_array(c, joints));
  f.seq = seq;
  f.sent_us = sent;
  f.observation_id = none_if_zero(obs);
  f.command_id = none_if_zero(cmd);
  f.lease = none_if_zero(lease);
  f.lead_us = none_if_ffff(lead);
  f.send_us = none_if_ffff(send);
  f.values = std::move(values);
  return finish(c, Frame(std::in_place_index<0>, std::move(f)));
}

// The camera-frame section: a count, then 13-byte entries, each tested against
// the end of the payload before it is read.
Result<std::vector<CameraFrameStamp>, WireError> decode_camera_frames(WireCursor& c) {
  WIRE_TRY(n, c.u8());
  std::vector<CameraFrameStamp> out;
  // The count is a single byte, so this reserves at most 255 entries even when the payload turns
  // out to be too short for them.
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // Covers the whole entry (1 + 4 + 8 bytes), which is what allows the three reads below to be
    // dereferenced without testing each result.
    if (c.remaining() < 13) return err(malformed(wire_text::kTruncated));
    CameraFrameStamp s;
    s.camera = *c.u8();
    s.frame_id = *c.u32();
    s.capture_us = *c.u64();
    out.push_back(s);
  }
  return out;
}

// Reads the applied section at the cursor: ids and delay, two joint arrays of equal length, then a
// counted list of 6-byte limit entries. It does not check for the end of the payload; decode_state
// does that through finish.
Result<AppliedSection, WireError> decode_applied(WireCursor& c, std::size_t joints) {
  AppliedSection a;
  WIRE_TRY(cmd, c.u64());
  WIRE_TRY(obs, c.u64());
  WIRE_TRY(o2a, c.u16());
  WIRE_TRY(action, read_f32_array(c, joints));
  WIRE_TRY(target, read_f32_array(c, joints));
  WIRE_TRY(m, c.u8());
  a.command_id = none_if_zero(cmd);
  a.observation_id = none_if_zero(obs);
  a.obs_to_applied = none_if_ffff(o2a);
  a.action = std::move(action);
  a.target = std::move(target);
  a.limits.reserve(m);
  for (unsigned i = 0; i < m; ++i) {
    // Makes the two single-byte reads of the entry certain to succeed. The float between them
    // still needs its own test because it can be non-finite.
    if (c.remaining() < 6) return err(malformed(wire_text::kTruncated));
    LimitEntry e;
    e.joint = *c.u8();
    WIRE_TRY(corr, c.finite_f32());
    e.correction = corr;
    e.rule = *c.u8();
    if (e.rule > kLimitRuleSlew) return err(malformed(wire_text::kUnknownLimitRule));
    a.limits.push_back(e);
  }
  return a;
}

Result<Frame, WireError> decode_state(WireCursor& c, std::size_t joints) {
  // Fills the frame in its heap box from the start, so handing it to the variant moves a pointer
  // and not the whole struct. The reference f must not be used once boxed has been moved.
  Boxed<StateFrame> boxed;
  StateFrame& f = *boxed;
  WIRE_TRY(seq, c.u32());
  WIRE_TRY(t_us, c.u64());
  WIRE_TRY(obs, c.u64());
  WIRE_TRY(safe, c.u8());
  // Accepts the values 0 to 4; a new safe state needs this limit raised or receivers will reject
  // the entire frame.
  if (safe > 4) return err(malformed(wire_text::kUnknownSafeState));
  WIRE_TRY(sections, c.u8());
  WIRE_TRY(applied_seq, c.u32());
  WIRE_TRY(cmd, c.u64());
  WIRE_TRY(jv, read_f32_array(c, joints));
  f.state_seq = seq;
  f.t_us = t_us;
  f.observation_id = none_if_zero(obs);
  f.safe_state = safe;
  f.applied_seq = applied_seq;
  f.command_id = none_if_zero(cmd);
  f.joints = std::move(jv);

  // Sections follow each other in the order frames, telemetry, timing, applied, which is not the
  // numeric order of their bits. No section has a length prefix, so this order must match
  // encode_state: with bits 0x06 set, telemetry comes first and applied second.
  if (sections & kSectionFrames) {
    WIRE_TRY(frames, decode_camera_frames(c));
    f.frames = std::move(frames);
  }
  if (sections & kSectionTelemetry) {
    WIRE_TRY(load, read_f32_array(c, joints));
    WIRE_TRY(temp, read_f32_array(c, joints));
    f.telemetry = TelemetrySection{std::move(load), std::move(temp)};
  }
  if (sections & kSectionTiming) {
    WIRE_TRY(g2g, c.finite_f32());
    WIRE_TRY(lat, c.finite_f32());
    WIRE_TRY(wire, c.finite_f32());
    f.timing = TimingSection{g2g, lat, wire};
  }
  if (sections & kSectionApplied) {
    WIRE_TRY(applied, decode_applied(c, joints));
    f.applied = std::move(applied);
  }
  return finish(c, Frame(std::in_place_index<1>, std::move(boxed)));
}

// Decodes a row count and interval followed by that many joint arrays. A body too short for its
// rows gets its own error text, while surplus bytes are left for finish to reject.
Result<Frame, WireError> decode_chunk(WireCursor& c, std::size_t joints) {
  ChunkFrame f;
  WIRE_TRY(seq, c.u32());
  WIRE_TRY(sent, c.u64());
  WIRE_TRY(obs, c.u64());
  WIRE_TRY(cmd, c.u64());
  WIRE_TRY(lease, c.u32());
  WIRE_TRY(rows, c.u16());
  if (rows == 0) return err(malformed(wire_text::kChunkNoRows));
  WIRE_TRY(interval, c.u32());
  // The whole body must hold every row before any row is read.
  const std::size_t avail = c.remaining();
  const std::size_t per_row_max = std::numeric_limits<std::size_t>::max() / 4;
  // Keeps joints * 4 from wrapping before the row size is computed.
  bool fits = joints <= per_row_max;
  if (fits) {
    const std::size_t row_bytes = joints * 4;
    // Divides the available bytes instead of multiplying rows by row size, so nothing can
    // overflow. With 6 joints a row takes 24 bytes; 50 rows need 1200, and 1199 available bytes
    // give 49, so the chunk is refused. The zero test avoids dividing by zero for a schema without
    // joints.
    fits = row_bytes == 0 || rows <= avail / row_bytes;
  }
  if (!fits) return err(malformed(wire_text::kChunkShort));
  f.rows.reserve(rows);
  for (unsigned r = 0; r < rows; ++r) {
    WIRE_TRY(row, read_f32_array(c, joints));
    f.rows.push_back(std::move(row));
  }
  f.seq = seq;
  f.sent_us = sent;
  f.observation_id = none_if_zero(obs);
  f.command_id = none_if_zero(cmd);
  f.lease = none_if_zero(lease);
  f.row_interval_us = interval;
  return finish(c, Frame(std::in_place_index<8>, std::move(f)));
}

// The joint array is present only when the label kind is not kLabelNone; for that kind, any byte
// after the 18-byte header makes finish fail.
Result<Frame, WireError> decode_label(WireCursor& c, std::size_t joints) {
  LabelFrame f;
  WIRE_TRY(obs, c.u64());
  WIRE_TRY(kind, c.u8());
  if (kind > kLabelHeld) return err(malformed(wire_text::kUnknownLabelKind));
  WIRE_TRY(dt, c.finite_f32());
  // Stored as it stands: unlike in the other frames, 0 is not turned into an absent id here.
  f.observation_id = obs;
  f.label_kind = kind;
  f.dt_ms = dt;
  if (kind != kLabelNone) {
    WIRE_TRY(values, read_f32_array(c, joints));
    f.values = std::move(values);
  }
  return finish(c, Frame(std::in_place_index<9>, std::move(f)));
}

// Parses the bytes after the kind byte. Whatever the parser objected to, including a repeated key
// when the options forbid it, is reported as the one kNotJson error.
Result<Json, WireError> decode_json_body(std::span<const std::uint8_t> body,
                                         const JsonReadOptions& options) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = read_json(text, options);
  if (!parsed) return err(malformed(wire_text::kNotJson));
  return std::move(*parsed);
}

#undef WIRE_TRY

}  // namespace

// Checks in a fixed order: empty payload, kind range, then schema id or exact length, and only
// then the body.
Result<Frame, WireError> decode_frame(const WireSchema& expected,
                                      std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return err(malformed(wire_text::kEmptyFrame));
  const std::uint8_t kind = bytes[0];
  // Has to be widened together with FrameKind, the variant and the switch when a kind is added.
  if (kind < 1 || kind > 10) return err(WireError::unknown_kind(kind));

  const std::size_t joints = expected.joint_count;
  WireCursor c(bytes, 1);
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::Command:
    case FrameKind::State:
    case FrameKind::Chunk:
    case FrameKind::Label: {
      // Kind byte plus four schema bytes, so the schema read below can be dereferenced directly.
      if (bytes.size() < 5) return err(malformed(wire_text::kTruncated));
      const auto schema = *c.u32();
      // Must precede the body decoders: under another schema, the receiver's joint count could
      // split the bytes at the wrong places.
      if (schema != expected.schema_id)
        return err(WireError::schema_mismatch(expected.schema_id, schema));
      switch (static_cast<FrameKind>(kind)) {
        case FrameKind::Command:
          return decode_command(c, joints);
        case FrameKind::State:
          return decode_state(c, joints);
        case FrameKind::Chunk:
          return decode_chunk(c, joints);
        default:
          return decode_label(c, joints);
      }
    }
    case FrameKind::Heartbeat: {
      // Heartbeat, ping and pong have one exact length each. Testing it both ways up front lets
      // the field reads skip their own checks and makes a call to finish unnecessary.
      if (bytes.size() < kHeartbeatFrameLen) return err(malformed(wire_text::kTruncated));
      if (bytes.size() > kHeartbeatFrameLen) return err(malformed(wire_text::kTrailingBytes));
      HeartbeatFrame f;
      f.lease = none_if_zero(*c.u32());
      // Any nonzero byte counts as true, though encode_heartbeat writes only 0 or 1.
      f.deadman = *c.u8() != 0;
      f.sent_us = *c.u64();
      return Frame(std::in_place_index<2>, f);
    }
    case FrameKind::Ping: {
      if (bytes.size() < kPingFrameLen) return err(malformed(wire_text::kTruncated));
      if (bytes.size() > kPingFrameLen) return err(malformed(wire_text::kTrailingBytes));
      return Frame(std::in_place_index<6>, PingFrame{*c.u64()});
    }
    case FrameKind::Pong: {
      if (bytes.size() < kPongFrameLen) return err(malformed(wire_text::kTruncated));
      if (bytes.size() > kPongFrameLen) return err(malformed(wire_text::kTrailingBytes));
      PongFrame f;
      f.echo_us = *c.u64();
      f.hold_us = *c.u32();
      return Frame(std::in_place_index<7>, f);
    }
    case FrameKind::Descriptor:
    case FrameKind::Event:
    case FrameKind::Stats: {
      // An announce carries the descriptor and safety block, where a repeated key fails
      // the read; events and statistics keep the plain reading.
      auto body = decode_json_body(bytes.subspan(1), {.reject_duplicate_keys = kind == 4});
      if (!body) return err(body.error());
      if (kind == 4) return Frame(std::in_place_index<3>, DescriptorFrame{std::move(*body)});
      if (kind == 5) return Frame(std::in_place_index<4>, EventFrame{std::move(*body)});
      return Frame(std::in_place_index<5>, StatsFrame{std::move(*body)});
    }
  }
  // Every kind from 1 to 10 has returned by now, and the range test above stopped the rest.
  return err(WireError::unknown_kind(kind));
}

// Views the same bytes as unsigned without copying them. The encoders return std::string, so their
// output can be passed straight back in.
Result<Frame, WireError> decode_frame(const WireSchema& expected, std::string_view bytes) {
  return decode_frame(
      expected, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

// ---- writing -----------------------------------------------------------------

namespace {

// Fills a buffer sized up front, in offset order.
class Writer {
 public:
  // Takes the exact payload size. The put calls do no bounds check, so a size that is too small
  // would write past the buffer, and one that is too large would leave zero bytes at the end that
  // a strict decode refuses.
  explicit Writer(std::size_t size) {
    buf_.resize(size);
    p_ = buf_.data();
  }

  void u8(std::uint8_t v) noexcept { *p_++ = static_cast<char>(v); }
  void u16(std::uint16_t v) noexcept { put(v); }
  void u32(std::uint32_t v) noexcept { put(v); }
  void u64(std::uint64_t v) noexcept { put(v); }
  // Writes the bit pattern unchecked; a NaN or infinity passes here and is rejected by the
  // receiving decoder.
  void f32(float v) noexcept { put(std::bit_cast<std::uint32_t>(v)); }
  void f32s(const std::vector<float>& vs) noexcept {
    for (float v : vs) f32(v);
  }

  // Callable only on an rvalue, because it empties the buffer and leaves the writer unusable.
  std::string take() && {
    // The size computation and the writes must agree.
    return std::move(buf_);
  }

 private:
  // Counterpart of load_le, lowest byte first: 0x1234 becomes 34 12.
  template <class T>
  void put(T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i)
      *p_++ = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::string buf_;
  // Points into buf_, so a Writer should stay where it was built; a copy would keep writing into
  // the first one's buffer.
  char* p_ = nullptr;
};

template <class T>
T or_zero(const std::optional<T>& v) noexcept {
  return v.value_or(T{0});
}

// Lowers a present 0xFFFF to 0xFFFE, since the former would read back as absent.
std::uint16_t u16_duration(const std::optional<std::uint16_t>& v) noexcept {
  if (!v) return kU16None;
  return std::min(*v, kU16Max);
}

}  // namespace

std::string encode_command(const WireSchema& schema, const CommandFrame& command) {
  Writer w(kCommandHeaderLen + 4 * command.values.size());
  w.u8(static_cast<std::uint8_t>(FrameKind::Command));
  w.u32(schema.schema_id);
  w.u32(command.seq);
  w.u64(command.sent_us);
  w.u64(or_zero(command.observation_id));
  w.u64(or_zero(command.command_id));
  w.u32(or_zero(command.lease));
  w.u16(u16_duration(command.lead_us));
  w.u16(u16_duration(command.send_us));
  w.f32s(command.values);
  return std::move(w).take();
}

std::string encode_state(const WireSchema& schema, const StateFrame& state) {
  // The wire count is one byte, so entries past the first 255 are dropped. The capped number is
  // used for the size, the count byte and the loop alike, which keeps all three in agreement;
  // n_limits works the same way.
  const std::size_t n_frames = state.frames ? std::min<std::size_t>(state.frames->size(), 255) : 0;
  const std::size_t n_limits =
      state.applied ? std::min<std::size_t>(state.applied->limits.size(), 255) : 0;
  // This pass settles the size and section bits, and the write pass below must take the same
  // branches. For 6 joints and 2 camera frames alone the size is 39 + 24 + 1 + 26 = 90.
  std::size_t size = kStateHeaderLen + 4 * state.joints.size();
  std::uint8_t sections = 0;
  // Tests presence, not content: an empty list still sets its bit and writes a zero count, so the
  // receiver can tell it from no list.
  if (state.frames) {
    sections |= kSectionFrames;
    size += 1 + 13 * n_frames;
  }
  if (state.telemetry) {
    sections |= kSectionTelemetry;
    size += 4 * (state.telemetry->load.size() + state.telemetry->temperature.size());
  }
  if (state.timing) {
    sections |= kSectionTiming;
    size += 12;
  }
  if (state.applied) {
    sections |= kSectionApplied;
    // 18 bytes for two ids and the delay, both arrays, one count byte, then 6 bytes per limit
    // entry.
    size +=
        18 + 4 * (state.applied->action.size() + state.applied->target.size()) + 1 + 6 * n_limits;
  }

  Writer w(size);
  w.u8(static_cast<std::uint8_t>(FrameKind::State));
  w.u32(schema.schema_id);
  w.u32(state.state_seq);
  w.u64(state.t_us);
  w.u64(or_zero(state.observation_id));
  w.u8(state.safe_state);
  w.u8(sections);
  w.u32(state.applied_seq);
  w.u64(or_zero(state.command_id));
  w.f32s(state.joints);
  // Written in the order decode_state reads them, with the applied section last.
  if (state.frames) {
    w.u8(static_cast<std::uint8_t>(n_frames));
    for (std::size_t i = 0; i < n_frames; ++i) {
      const auto& s = (*state.frames)[i];
      w.u8(s.camera);
      w.u32(s.frame_id);
      w.u64(s.capture_us);
    }
  }
  if (state.telemetry) {
    w.f32s(state.telemetry->load);
    w.f32s(state.telemetry->temperature);
  }
  if (state.timing) {
    w.f32(state.timing->glass_to_glass_ms);
    w.f32(state.timing->teleop_latency_ms);
    w.f32(state.timing->wire_ms);
  }
  if (state.applied) {
    const auto& a = *state.applied;
    w.u64(or_zero(a.command_id));
    w.u64(or_zero(a.observation_id));
    w.u16(u16_duration(a.obs_to_applied));
    w.f32s(a.action);
    w.f32s(a.target);
    w.u8(static_cast<std::uint8_t>(n_limits));
    for (std::size_t i = 0; i < n_limits; ++i) {
      const auto& e = a.limits[i];
      w.u8(e.joint);
      w.f32(e.correction);
      w.u8(e.rule);
    }
  }
  return std::move(w).take();
}

std::string encode_chunk(const WireSchema& schema, const ChunkFrame& chunk) {
  // The row count travels as a u16, so rows beyond 65535 are left out of the size, the count and
  // the body.
  const std::size_t n_rows = std::min<std::size_t>(chunk.rows.size(), 65535);
  std::size_t size = kChunkHeaderLen;
  // Sums each row's own length so the buffer fits even uneven rows, but the receiver cuts the body
  // by its joint count and needs every row to have that length.
  for (std::size_t r = 0; r < n_rows; ++r) size += 4 * chunk.rows[r].size();
  Writer w(size);
  w.u8(static_cast<std::uint8_t>(FrameKind::Chunk));
  w.u32(schema.schema_id);
  w.u32(chunk.seq);
  w.u64(chunk.sent_us);
  w.u64(or_zero(chunk.observation_id));
  w.u64(or_zero(chunk.command_id));
  w.u32(or_zero(chunk.lease));
  w.u16(static_cast<std::uint16_t>(n_rows));
  w.u32(chunk.row_interval_us);
  for (std::size_t r = 0; r < n_rows; ++r) w.f32s(chunk.rows[r]);
  return std::move(w).take();
}

std::string encode_label(const WireSchema& schema, const LabelFrame& label) {
  // Values held by a kLabelNone label are neither sized nor written, matching what decode_label
  // expects.
  const bool with_values = label.label_kind != kLabelNone;
  Writer w(kLabelHeaderLen + (with_values ? 4 * label.values.size() : 0));
  w.u8(static_cast<std::uint8_t>(FrameKind::Label));
  w.u32(schema.schema_id);
  w.u64(label.observation_id);
  w.u8(label.label_kind);
  w.f32(label.dt_ms);
  if (with_values) w.f32s(label.values);
  return std::move(w).take();
}

// Carries no schema id, as nothing in it depends on the joint layout; the same holds for ping and
// pong.
std::string encode_heartbeat(const HeartbeatFrame& heartbeat) {
  Writer w(kHeartbeatFrameLen);
  w.u8(static_cast<std::uint8_t>(FrameKind::Heartbeat));
  w.u32(or_zero(heartbeat.lease));
  w.u8(heartbeat.deadman ? 1 : 0);
  w.u64(heartbeat.sent_us);
  return std::move(w).take();
}

std::string encode_ping(const PingFrame& ping) {
  Writer w(kPingFrameLen);
  w.u8(static_cast<std::uint8_t>(FrameKind::Ping));
  w.u64(ping.t_us);
  return std::move(w).take();
}

std::string encode_pong(const PongFrame& pong) {
  Writer w(kPongFrameLen);
  w.u8(static_cast<std::uint8_t>(FrameKind::Pong));
  w.u64(pong.echo_us);
  w.u32(pong.hold_us);
  return std::move(w).take();
}

// Writes the kind byte as given, without checking that it names a JSON kind.
std::string encode_json_frame(std::uint8_t kind, const Json& value) {
  std::string out(1, static_cast<char>(kind));
  out += write_json(value);
  return out;
}

std::string encode_json_frame(FrameKind kind, const Json& value) {
  // The cast selects the byte overload; without it this function would call itself.
  return encode_json_frame(static_cast<std::uint8_t>(kind), value);
}

}  // namespace teleop

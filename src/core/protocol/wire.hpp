// Binary wire frames exchanged on the data lanes.
//
// Byte 0 is the frame kind (1..10); multi-byte fields are little-endian and
// packed. Kinds 1, 2, 9 and 10 carry the sender's schema id at offset 1. A joint
// array is one f32 per joint in wire order with no count: its length is the
// receiver's joint count. Optional u64/u32 fields are 0 when absent, optional u16
// fields 0xFFFF. Decoding is strict: a payload decodes completely or is rejected
// with a WireError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/numeric.hpp"  // secs_to_us for wire stamps
#include "core/protocol/descriptor.hpp"
#include "core/result.hpp"

namespace teleop {

enum class FrameKind : std::uint8_t {
  Command = 1,
  State = 2,
  Heartbeat = 3,
  Descriptor = 4,
  Event = 5,
  Stats = 6,
  Ping = 7,
  Pong = 8,
  Chunk = 9,
  Label = 10,
};

// The kind a payload announces in its first byte; none for an empty payload or a byte
// outside 1..10. Says nothing about whether the rest decodes.
constexpr std::optional<FrameKind> peek_frame_kind(std::string_view payload) noexcept {
  if (payload.empty()) return std::nullopt;
  const auto byte = static_cast<std::uint8_t>(payload[0]);
  if (byte < static_cast<std::uint8_t>(FrameKind::Command) ||
      byte > static_cast<std::uint8_t>(FrameKind::Label))
    return std::nullopt;
  return static_cast<FrameKind>(byte);
}

// Commands, heartbeats and action chunks drive the arm: a follower takes them only from
// the holder of its lease.
constexpr bool needs_lease(FrameKind kind) noexcept {
  return kind == FrameKind::Command || kind == FrameKind::Heartbeat || kind == FrameKind::Chunk;
}

// Fixed sizes of the frame layouts.
inline constexpr std::size_t kCommandHeaderLen = 41;
inline constexpr std::size_t kStateHeaderLen = 39;
inline constexpr std::size_t kHeartbeatFrameLen = 14;
inline constexpr std::size_t kPingFrameLen = 9;
inline constexpr std::size_t kPongFrameLen = 13;
inline constexpr std::size_t kChunkHeaderLen = 43;
inline constexpr std::size_t kLabelHeaderLen = 18;

// Optional u16 durations: 0xFFFF is none, present values are capped at 65534.
inline constexpr std::uint16_t kU16None = 0xFFFF;
inline constexpr std::uint16_t kU16Max = 0xFFFE;
// applied_seq while no command has been applied.
inline constexpr std::uint32_t kNoAppliedSeq = 0xFFFFFFFFu;

// State section bits.
inline constexpr std::uint8_t kSectionFrames = 0x01;
inline constexpr std::uint8_t kSectionApplied = 0x02;
inline constexpr std::uint8_t kSectionTelemetry = 0x04;
inline constexpr std::uint8_t kSectionTiming = 0x08;

// Limit rule bytes.
inline constexpr std::uint8_t kLimitRulePosition = 0;
inline constexpr std::uint8_t kLimitRuleSlew = 1;

// Label kinds.
inline constexpr std::uint8_t kLabelNone = 0;
inline constexpr std::uint8_t kLabelInterpolated = 1;
inline constexpr std::uint8_t kLabelHeld = 2;

// Kind 1: one joint target per publish period.
struct CommandFrame {
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> command_id;
  std::vector<float> values;
  std::optional<std::uint32_t> lease;
  std::uint64_t sent_us = 0;
  std::optional<std::uint16_t> lead_us;
  std::optional<std::uint16_t> send_us;
  std::uint32_t seq = 0;

  friend bool operator==(const CommandFrame&, const CommandFrame&) = default;
};

// One clamp that fired on the applied command.
struct LimitEntry {
  float correction = 0.0f;  // |requested - applied|
  std::uint8_t joint = 0;   // wire index
  std::uint8_t rule = 0;    // kLimitRulePosition or kLimitRuleSlew

  friend bool operator==(const LimitEntry&, const LimitEntry&) = default;
};

// The command or chunk row the follower applied.
struct AppliedSection {
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint64_t> observation_id;
  std::vector<float> action;  // written to the arm, after clamping
  std::vector<float> target;  // asked for, before clamping
  std::vector<LimitEntry> limits;
  std::optional<std::uint16_t> obs_to_applied;  // tenths of a millisecond

  friend bool operator==(const AppliedSection&, const AppliedSection&) = default;
};

// A camera frame that belongs to the observation of a state.
struct CameraFrameStamp {
  std::uint64_t capture_us = 0;  // follower session clock
  std::uint32_t frame_id = 0;
  std::uint8_t camera = 0;  // position in the follower's announce order

  friend bool operator==(const CameraFrameStamp&, const CameraFrameStamp&) = default;
};

struct TelemetrySection {
  std::vector<float> load;
  std::vector<float> temperature;  // degrees Celsius

  friend bool operator==(const TelemetrySection&, const TelemetrySection&) = default;
};

// Milliseconds, each finite.
struct TimingSection {
  float glass_to_glass_ms = 0.0f;
  float teleop_latency_ms = 0.0f;
  float wire_ms = 0.0f;

  friend bool operator==(const TimingSection&, const TimingSection&) = default;
};

// Kind 2: the follower's state.
struct StateFrame {
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> command_id;
  std::optional<AppliedSection> applied;
  std::vector<float> joints;
  std::optional<std::vector<CameraFrameStamp>> frames;
  std::optional<TelemetrySection> telemetry;
  std::optional<TimingSection> timing;
  std::uint64_t t_us = 0;
  std::uint32_t state_seq = 0;
  std::uint32_t applied_seq = kNoAppliedSeq;
  std::uint8_t safe_state = 0;

  friend bool operator==(const StateFrame&, const StateFrame&) = default;
};

// Kind 3.
struct HeartbeatFrame {
  std::optional<std::uint32_t> lease;
  std::uint64_t sent_us = 0;
  bool deadman = false;

  friend bool operator==(const HeartbeatFrame&, const HeartbeatFrame&) = default;
};

// Kinds 4, 5, 6: one JSON value each.
struct DescriptorFrame {
  Json value;
  friend bool operator==(const DescriptorFrame&, const DescriptorFrame&) = default;
};
struct EventFrame {
  Json value;
  friend bool operator==(const EventFrame&, const EventFrame&) = default;
};
struct StatsFrame {
  Json value;
  friend bool operator==(const StatsFrame&, const StatsFrame&) = default;
};

// Kind 7.
struct PingFrame {
  std::uint64_t t_us = 0;
  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};

// Kind 8.
struct PongFrame {
  std::uint64_t echo_us = 0;
  std::uint32_t hold_us = 0;
  friend bool operator==(const PongFrame&, const PongFrame&) = default;
};

// Kind 9: an action chunk, rows one after another.
struct ChunkFrame {
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> command_id;
  std::vector<std::vector<float>> rows;
  std::optional<std::uint32_t> lease;
  std::uint64_t sent_us = 0;
  std::uint32_t seq = 0;
  std::uint32_t row_interval_us = 0;

  friend bool operator==(const ChunkFrame&, const ChunkFrame&) = default;
};

// Kind 10: the action in force at an observation.
struct LabelFrame {
  std::vector<float> values;  // empty for label kind 0
  std::uint64_t observation_id = 0;
  float dt_ms = 0.0f;
  std::uint8_t label_kind = kLabelNone;

  friend bool operator==(const LabelFrame&, const LabelFrame&) = default;
};

// Owning, deep-copying pointer: keeps a large variant alternative off the
// variant's own storage. A moved-from box may only be assigned or destroyed.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T value)
      : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Boxed(const Boxed& other) : p_(std::make_unique<T>(*other.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// A decoded frame: one alternative per kind, in kind order (index = kind - 1).
using Frame = std::variant<CommandFrame, Boxed<StateFrame>, HeartbeatFrame, DescriptorFrame,
                           EventFrame, StatsFrame, PingFrame, PongFrame, ChunkFrame, LabelFrame>;

FrameKind frame_kind(const Frame& frame) noexcept;

// The decoding error.
struct WireError {
  enum class Kind : std::uint8_t {
    SchemaMismatch = 0,  // expected, got
    Malformed = 1,       // detail
    UnknownKind = 2,     // kind_byte
  };

  Kind kind = Kind::Malformed;
  std::uint32_t expected = 0;
  std::uint32_t got = 0;
  std::string_view detail;  // one of the fixed Malformed texts (static storage)
  std::uint8_t kind_byte = 0;

  static WireError schema_mismatch(std::uint32_t expected, std::uint32_t got) noexcept {
    return {Kind::SchemaMismatch, expected, got, {}, 0};
  }
  static WireError malformed(std::string_view detail) noexcept {
    return {Kind::Malformed, 0, 0, detail, 0};
  }
  static WireError unknown_kind(std::uint8_t byte) noexcept {
    return {Kind::UnknownKind, 0, 0, {}, byte};
  }

  // Human-readable description, e.g. "schema mismatch: expected 0x..., got 0x...".
  std::string message() const;

  friend bool operator==(const WireError&, const WireError&) = default;
};

// The fixed Malformed texts.
namespace wire_text {
inline constexpr std::string_view kEmptyFrame = "empty frame";
inline constexpr std::string_view kTruncated = "frame truncated";
inline constexpr std::string_view kTrailingBytes = "trailing bytes";
inline constexpr std::string_view kNonFinite = "non-finite field";
inline constexpr std::string_view kLengthOverflow = "length overflow";
inline constexpr std::string_view kNotJson = "frame body is not JSON";
inline constexpr std::string_view kUnknownSafeState = "unknown safe state";
inline constexpr std::string_view kUnknownLimitRule = "unknown limit rule";
inline constexpr std::string_view kUnknownLabelKind = "unknown label kind";
inline constexpr std::string_view kChunkNoRows = "chunk with no rows";
inline constexpr std::string_view kChunkShort = "chunk shorter than its horizon";
}  // namespace wire_text

// A bounds-checked little-endian reader over one payload.
class WireCursor {
 public:
  explicit WireCursor(std::span<const std::uint8_t> bytes, std::size_t pos = 0) noexcept
      : bytes_(bytes), pos_(pos) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }

  // Each fails with "frame truncated" when the field runs past the payload.
  Result<std::uint8_t, WireError> u8() noexcept;
  Result<std::uint16_t, WireError> u16() noexcept;
  Result<std::uint32_t, WireError> u32() noexcept;
  Result<std::uint64_t, WireError> u64() noexcept;
  // Fails with "non-finite field" for NaN or an infinity.
  Result<float, WireError> finite_f32() noexcept;

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  void advance(std::size_t n) noexcept { pos_ += n; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
};

// Reads `count` finite f32 values and advances the cursor; "length overflow" when
// count x 4 or the end offset overflows, "frame truncated", "non-finite field".
Result<std::vector<float>, WireError> read_f32_array(WireCursor& cursor, std::size_t count);

// `expected` is the receiver's schema (id and joint count). Never reads past the payload.
Result<Frame, WireError> decode_frame(const WireSchema& expected,
                                      std::span<const std::uint8_t> bytes);
Result<Frame, WireError> decode_frame(const WireSchema& expected, std::string_view bytes);

// Encoders: `schema` supplies the schema id written at offset 1; joint arrays are
// written as given (callers pack them with pack_joints to the schema's joint count).
std::string encode_command(const WireSchema& schema, const CommandFrame& command);
std::string encode_state(const WireSchema& schema, const StateFrame& state);
std::string encode_chunk(const WireSchema& schema, const ChunkFrame& chunk);
std::string encode_label(const WireSchema& schema, const LabelFrame& label);
std::string encode_heartbeat(const HeartbeatFrame& heartbeat);
std::string encode_ping(const PingFrame& ping);
std::string encode_pong(const PongFrame& pong);
// The kind byte (4, 5 or 6) followed by the compact JSON text.
std::string encode_json_frame(FrameKind kind, const Json& value);
std::string encode_json_frame(std::uint8_t kind, const Json& value);

}  // namespace teleop

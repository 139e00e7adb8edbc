// Report helpers shared by the statistics reports, the recording rows and the
// control cores: decimal rounding, percentiles, the observation and state
// records with their rows, receive counters, latency accumulators and the body
// of a statistics frame. Everything here is a plain value or a pure function.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/result.hpp"
#include "core/ring.hpp"
#include "core/types.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// Numbers

// The value rounded to `decimals` places (at most 17), exactly as formatting the
// double in fixed notation with that many digits (nearest, ties to even on the
// exact binary value) and reading the text back. Non-finite values and values of
// magnitude 2^53 or more are returned unchanged.
double round_dp(double value, std::uint32_t decimals);

// Nearest-rank percentile of unsigned samples: the ceil(fraction x n)-th smallest
// (the smallest for a fraction of 0 or below); nullopt for no samples.
std::optional<std::uint64_t> percentile(std::span<const std::uint64_t> samples, double fraction);

// The same nearest-rank rule over doubles; 0 when there are none. The input is
// not reordered.
double ring_percentile(const Ring<double>& ring, double fraction);
double ring_percentile(std::span<const double> values, double fraction);

// 95th percentile of an ascending slice by the floor rule (element floor(0.95 n),
// clamped to the last); 0 for an empty slice.
double p95_sorted(std::span<const double> sorted);

// ---------------------------------------------------------------------------
// Observation and state records and their rows

// One camera frame of an observation.
struct FrameStamp {
  std::uint32_t frame_id = 0;
  double capture_mono = 0.0;  // session seconds
  double capture_ts = 0.0;    // wall-clock milliseconds
  friend bool operator==(const FrameStamp&, const FrameStamp&) = default;
};

// Camera label to its frame, in ascending label order.
using FrameStamps = std::map<std::string, FrameStamp, std::less<>>;

// (largest - smallest capture instant) x 1000 in milliseconds, unrounded; NaN
// instants are skipped. 0 with fewer than two frames; NaN when no instant is a
// number at all.
double sample_span(const FrameStamps& frames);

// One observation with its camera frames.
struct ObservationRecord {
  std::uint64_t observation_id = 0;
  double capture_mono = 0.0;  // session seconds
  double capture_ts = 0.0;    // wall-clock milliseconds
  FrameStamps frames;
  std::uint64_t state_us = 0;  // when the joints were read, session microseconds
  std::uint32_t state_seq = 0;
};

// One line of the "observations" stream.
struct ObservationRow {
  std::uint64_t oid = 0;
  double capture_mono = 0.0;
  double capture_ts = 0.0;
  std::optional<std::uint32_t> state_seq;
  std::optional<std::uint64_t> video_pts;
  std::optional<double> joint_s;
  double skew_ms = 0.0;
  FrameStamps frames;  // values rounded
  friend bool operator==(const ObservationRow&, const ObservationRow&) = default;
};

// Control glass-to-glass time, teleoperation latency and wire time (milliseconds)
// of the newest complete latency sample.
struct StateLatency {
  double glass_ms = 0.0;
  double teleop_ms = 0.0;
  double wire_ms = 0.0;
};

// The follower's state at one observation.
struct StateRecord {
  std::optional<std::uint64_t> command_id;
  std::optional<StateLatency> latency;
  std::optional<std::string> lease_holder;
  double ts = 0.0;    // wall-clock milliseconds
  double mono = 0.0;  // session seconds
  std::uint64_t state_us = 0;
  JointMap joints;
  JointMap load;
  JointMap temp_c;
  std::uint32_t state_seq = 0;
  std::int32_t applied_seq = -1;
  SafeState safe_state = SafeState::Disconnected;
  SafeStateReason reason = SafeStateReason::None;
};

// A value an aggregate's writer must give: it has no default, so braces that leave the
// member out do not compile ("no matching constructor" for the missing member).
template <class T>
class Required {
 public:
  template <class U>
  requires std::convertible_to<U&&, T> Required(U&& value)
      : value_(std::forward<U>(value)) {}  // NOLINT: implicit by design
  const T& operator*() const noexcept { return value_; }

 private:
  T value_;
};

// The follower's joints as it keeps them: names, values and which of them have a reading.
struct JointColumns {
  std::span<const std::string> names;
  std::span<const double> values;
  std::span<const char> present;
};

// The joints of a state record: a map, or the follower's columns (assigned in place).
class StateJoints {
 public:
  StateJoints(const JointMap& map) : map_(&map) {}          // NOLINT: implicit by design
  StateJoints(JointColumns columns) : columns_(columns) {}  // NOLINT: implicit by design
  void assign_to(JointMap& out) const;

 private:
  const JointMap* map_ = nullptr;
  JointColumns columns_{};
};

// Everything a state record is filled from. The follower names every member where it fills
// its state; the leader and the recorder fill theirs through `state_record` from a
// `ReportedState` below, which names every member once for both. No member has a default:
// braces that leave one out do not compile (a `Required` has no default constructor, a
// reference member cannot be left unbound, a `StateJoints` has no default constructor), so a
// new field of the record is written on both sides or on none.
struct StateFields {
  Required<std::optional<std::uint64_t>> command_id;
  Required<std::optional<StateLatency>> latency;
  const std::optional<std::string>& lease_holder;
  Required<double> ts;    // wall-clock milliseconds
  Required<double> mono;  // session seconds
  Required<std::uint64_t> state_us;
  StateJoints joints;
  const JointMap& load;
  const JointMap& temp_c;
  Required<std::uint32_t> state_seq;
  Required<std::int32_t> applied_seq;
  Required<SafeState> safe_state;
  Required<SafeStateReason> reason;
};

// The one filler of a state record: every field of `out` from `in`, over what `out` held
// (its maps and strings reuse their storage). A field added to StateRecord fails to compile
// here until it is added to StateFields, and then at every role until they give it.
void fill_state_record(StateRecord& out, const StateFields& in);
StateRecord state_record(const StateFields& in);

struct StateFrame;

// The follower's state as a receiver (the leader, the room recorder) has it: what the
// follower sent in a state frame, its joint arrays turned into maps by the robot's
// descriptor. A value the follower reports reaches both receivers' rows through this one
// record, so a new one is added here, in `reported_state` and in `state_record` below, and
// nowhere in the receivers.
struct ReportedState {
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> command_id;
  std::optional<StateLatency> latency;
  std::uint64_t t_us = 0;  // when the joints were read, the follower's session microseconds
  JointMap joints;
  JointMap load;    // empty without telemetry
  JointMap temp_c;  // empty without telemetry
  std::uint32_t state_seq = 0;
  std::int32_t applied_seq = -1;  // -1 before the first applied command
  SafeState safe_state = SafeState::Disconnected;
};

// The frame's state: its joints must match the descriptor (the error otherwise); telemetry
// arrays that do not match it are left out (empty maps). A new member of `StateFrame` stops
// this from compiling until it is taken or named as not recorded.
Result<ReportedState, DescriptorError> reported_state(const RobotDescriptor& descriptor,
                                                      const StateFrame& frame);

// What the receiver itself knows of the row: the lease holder it was told and the state's
// instant on its own clocks.
struct ReceivedStamps {
  const std::optional<std::string>& lease_holder;
  Required<double> ts;    // wall-clock milliseconds
  Required<double> mono;  // session seconds
};

// A receiver's state record: every reported value, the receiver's stamps, no reason (a
// state frame carries none).
StateRecord state_record(const ReportedState& state, const ReceivedStamps& own);

// One line of the "states" stream.
struct StateRow {
  std::uint32_t state_seq = 0;
  double ts = 0.0;
  double mono = 0.0;
  std::string safe_state;
  std::optional<std::string> reason;
  std::optional<std::string> lease_holder;
  std::int32_t applied_seq = -1;
  std::optional<std::uint64_t> command_id;
  JointMap joints;
  JointMap load;
  JointMap temp_c;
  friend bool operator==(const StateRow&, const StateRow&) = default;
};

ObservationRow observation_row(const ObservationRecord& record);
StateRow state_row(const StateRecord& record);

// A copy of the map with every value passed through round_dp.
JointMap round_map(const JointMap& values, std::uint32_t decimals);

// Row text: one compact JSON object with the keys in row order, without the line
// feed (the writer adds it). Doubles in the shortest round-trip form, integral
// values keeping ".0", non-finite values as null; absent optionals as null.
void append_observation_row(std::string& out, const ObservationRow& row);
void append_state_row(std::string& out, const StateRow& row);
std::string observation_row_line(const ObservationRow& row);
std::string state_row_line(const StateRow& row);

// Building blocks of row text, for writers of other rows.
void append_json_f64(std::string& out, double value);                       // number or null
void append_opt_f64(std::string& out, const std::optional<double>& value);  // number or null
void append_json_string(std::string& out, std::string_view text);           // quoted, escaped
void append_json_joint_map(std::string& out, const JointMap& values);

// ---------------------------------------------------------------------------
// Counters and accumulators

// Link snapshot that a runtime stores before each tick.
struct LinkSnapshot {
  std::uint64_t frames_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t dropped_local = 0;
  std::uint64_t send_errors = 0;
  friend bool operator==(const LinkSnapshot&, const LinkSnapshot&) = default;
};

// The receive counters of a core.
struct TransportCounters {
  std::optional<LinkSnapshot> link;
  std::uint64_t frames_received = 0;
  std::uint64_t octets_received = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;
  std::uint64_t gaps = 0;
  std::uint64_t in_order = 0;
  std::uint64_t lease_rejected = 0;
  std::uint64_t frames_rejected_schema = 0;
  std::uint64_t frames_unrecognised_kind = 0;
  std::uint64_t disconnects = 0;
  bool sequenced = false;
};

inline constexpr std::size_t kLatencyWindow = 512;

// The follower's obs-to-applied window. Sums and maxima cover the session, the
// rings the newest 512 samples.
struct WindowStats {
  Ring<double> obs_to_applied{kLatencyWindow};
  Ring<double> staleness{kLatencyWindow};
  Ring<double> slot_queue{kLatencyWindow};
  std::uint64_t count = 0;
  std::uint64_t correlated = 0;
  double obs_to_applied_sum = 0.0;
  double obs_to_applied_max = 0.0;
  double staleness_sum = 0.0;
  double staleness_max = 0.0;

  // Once per applied command; all times in milliseconds.
  void update(bool is_correlated, double obs_to_applied_ms, double staleness_ms,
              double slot_queue_ms);
};

// The follower's control glass-to-glass accumulator.
struct LatencyStats {
  std::optional<double> last_total;
  std::vector<double> totals;  // at most 512, overwritten at totals_cursor once full
  std::size_t totals_cursor = 0;
  Ring<double> lead_ring{kLatencyWindow};
  double total_max = 0.0;
  std::uint64_t samples = 0;
  std::uint64_t unstamped = 0;
  double last_lead = 0.0;
  double last_send = 0.0;
  double last_wire = 0.0;
  double last_apply = 0.0;
  double lead_max = 0.0;

  // Records one sample (milliseconds); returns its total, or nullopt (counted as
  // unstamped) when lead, send or wire is missing.
  std::optional<double> record(std::optional<double> lead, std::optional<double> send,
                               std::optional<double> wire, double apply);
};

// The object a statistics frame carries:
// {"stats":[reports...],"t":"stats","ts":timestamp,"v":2}.
Json stats_frame_body(std::span<const Json> reports, double timestamp);

// The first report of the list whose "type" is `type`; a null value when there is none,
// so that member reads on the result answer none.
const Json& find_report(std::span<const Json> reports, std::string_view type);

}  // namespace teleop

/*
 * Turns observation and state data into rounded rows, writes those rows as JSON text, and keeps
 * the percentile and latency figures used in statistics reports. A received state goes from
 * StateFrame through reported_state and fill_state_record into a StateRecord, then through
 * state_row to append_state_row; an observation goes from its record through observation_row to
 * append_observation_row. Records keep full precision, since rounding happens as a row is built.
 * The append functions add to the caller's string, so they can be chained into larger text.
 */
#include "core/protocol/report.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <compare>
#include <limits>
#include <system_error>

#include "core/numeric.hpp"
#include "core/protocol/wire.hpp"

namespace teleop {
namespace {

// IEEE total order, so sorting never meets an incomparable NaN.
bool total_less(double a, double b) noexcept { return std::strong_order(a, b) < 0; }

// Sorts small inputs by insertion, larger ones with a stable merge sort.
template <class T, class Less>
void sort_samples(std::vector<T>& v, Less less) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      T x = v[i];
      std::size_t j = i;
      // Strict less stops at an equal element, so equal samples keep their order, as they do under
      // the stable sort below.
      while (j > 0 && less(x, v[j - 1])) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
    return;
  }
  std::stable_sort(v.begin(), v.end(), less);
}

// Index of the nearest-rank percentile in n >= 1 sorted samples.
std::size_t nearest_rank(std::size_t n, double fraction) {
  // For 10 samples a fraction of 0.5 gives rank 5 and index 4, while 0.95 gives ceil(9.5) = 10 and
  // index 9.
  const auto k = saturating_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(n)));
  // Rank 0 comes from a fraction of 0; subtracting 1 from it would wrap to a huge index.
  std::uint64_t index = k == 0 ? 0 : k - 1;
  // The clamp catches fractions above 1. With n = 0 the bound n - 1 would itself wrap, hence the
  // callers return early on empty input.
  return static_cast<std::size_t>(std::min<std::uint64_t>(index, n - 1));
}

// True when nlohmann would write the text unchanged between quotes.
bool plain_json_text(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // One byte that needs escaping or UTF-8 checking sends the whole text to the slower path in
    // append_json_string.
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// Going through decimal text avoids the extra error of scaling by a power of ten. 2.675 at 2
// places gives 2.67, because the nearest double lies just below 2.675. A small negative value
// keeps its sign: -0.04 at 1 place becomes -0.0.
double round_dp(double value, std::uint32_t decimals) {
  // Doubles from 2^53 up have no fractional part, so there is nothing to round; the limit also
  // bounds the integer digits the buffer must hold.
  if (!std::isfinite(value) || std::fabs(value) >= 9007199254740992.0) return value;
  const int n = static_cast<int>(std::min<std::uint32_t>(decimals, 17));
  // Sign, 16 integer digits, point and 17 decimals fit with room to spare.
  std::array<char, 64> buf{};
  const auto printed =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, n);
  if (printed.ec != std::errc{}) return value;
  double parsed = 0.0;
  const auto read = std::from_chars(buf.data(), printed.ptr, parsed);
  if (read.ec != std::errc{} || read.ptr != printed.ptr) return value;
  return parsed;
}

std::optional<std::uint64_t> percentile(std::span<const std::uint64_t> samples, double fraction) {
  if (samples.empty()) return std::nullopt;
  // The samples are sorted in a copy, which leaves the caller's order alone at the cost of an
  // allocation per call.
  std::vector<std::uint64_t> sorted(samples.begin(), samples.end());
  sort_samples(sorted, std::less<std::uint64_t>{});
  return sorted[nearest_rank(sorted.size(), fraction)];
}

double ring_percentile(std::span<const double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::vector<double> sorted(values.begin(), values.end());
  // Under the total order a positive NaN ranks above infinity, so NaN samples gather at the ends
  // and can be the result for an extreme fraction.
  sort_samples(sorted, total_less);
  return sorted[nearest_rank(sorted.size(), fraction)];
}

double ring_percentile(const Ring<double>& ring, double fraction) {
  if (ring.empty()) return 0.0;
  std::vector<double> sorted = ring.to_vector();
  sort_samples(sorted, total_less);
  return sorted[nearest_rank(sorted.size(), fraction)];
}

// The caller must have sorted the slice. The floor rule can pick one element higher than
// nearest_rank: for 20 values it takes index 19, where nearest rank at 0.95 takes index 18.
double p95_sorted(std::span<const double> sorted) {
  if (sorted.empty()) return 0.0;
  const auto index =
      saturating_cast<std::uint64_t>(std::floor(0.95 * static_cast<double>(sorted.size())));
  return sorted[static_cast<std::size_t>(std::min<std::uint64_t>(index, sorted.size() - 1))];
}

double sample_span(const FrameStamps& frames) {
  if (frames.size() < 2) return 0.0;
  // Starting from NaN lets the first real instant replace both bounds. Instants 1.000 and 1.012
  // give about 12 ms; with one real instant among NaNs both bounds are equal and the span is 0.
  double hi = std::numeric_limits<double>::quiet_NaN();
  double lo = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [label, frame] : frames) {
    // fmax/fmin take the other operand when one is NaN, so NaN instants are skipped.
    hi = std::fmax(hi, frame.capture_mono);
    lo = std::fmin(lo, frame.capture_mono);
  }
  return (hi - lo) * 1000.0;
}

JointMap round_map(const JointMap& values, std::uint32_t decimals) {
  JointMap out;
  for (const auto& [name, v] : values) out.emplace_hint(out.end(), name, round_dp(v, decimals));
  return out;
}

ObservationRow observation_row(const ObservationRecord& record) {
  ObservationRow row;
  row.oid = record.observation_id;
  row.capture_mono = round_dp(record.capture_mono, 6);
  row.capture_ts = round_dp(record.capture_ts, 1);
  row.state_seq = record.state_seq;
  // An ObservationRecord holds no video timestamp, so rows built here leave the member empty and
  // it is written as null.
  row.video_pts = std::nullopt;
  // Microseconds become seconds, and six decimals keep the full microsecond: 1234567 becomes
  // 1.234567.
  row.joint_s = round_dp(static_cast<double>(record.state_us) / 1'000'000.0, 6);
  // The span is taken from the unrounded instants; using the rounded frames of the row could shift
  // its last digit.
  row.skew_ms = round_dp(sample_span(record.frames), 3);
  // Labels arrive in ascending order, so the end hint puts each frame in place without a search.
  for (const auto& [label, frame] : record.frames) {
    row.frames.emplace_hint(
        row.frames.end(), label,
        FrameStamp{frame.frame_id, round_dp(frame.capture_mono, 6), round_dp(frame.capture_ts, 1)});
  }
  return row;
}

void StateJoints::assign_to(JointMap& out) const {
  // A StateJoints built from a map ignores its columns, which are then empty.
  if (map_) {
    out = *map_;
    return;
  }
  // Reuses the map's nodes when it holds exactly the present joints already.
  const auto& [names, values, present] = columns_;
  std::size_t n = 0;
  bool same_keys = true;
  for (std::size_t i = 0; i < names.size() && same_keys; ++i) {
    if (!present[i]) continue;
    ++n;
    same_keys = out.count(names[i]) != 0;
  }
  // Finding each present name is not enough, since the map may hold more. With a, b and c in the
  // map and only a and b present, n is 2 against a size of 3, so the map is rebuilt and c goes.
  // The count relies on names being distinct.
  if (same_keys && n == out.size()) {
    // The check above found each present name, so find cannot return the end here.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (present[i]) out.find(names[i])->second = values[i];
    return;
  }
  out.clear();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (present[i]) out.insert_or_assign(names[i], values[i]);
}

void fill_state_record(StateRecord& out, const StateFields& in) {
  // Every field of the record by name: one added to StateRecord does not compile here
  // until it is filled (the binding takes exactly the record's fields).
  auto& [command_id, latency, lease_holder, ts, mono, state_us, joints, load, temp_c, state_seq,
         applied_seq, safe_state, reason] = out;
  command_id = *in.command_id;
  latency = *in.latency;
  // StateFields only refers to the lease holder, load and temperature maps; they are copied here
  // and need to live no longer than this call.
  lease_holder = in.lease_holder;
  ts = *in.ts;
  mono = *in.mono;
  state_us = *in.state_us;
  in.joints.assign_to(joints);
  load = in.load;
  temp_c = in.temp_c;
  state_seq = *in.state_seq;
  applied_seq = *in.applied_seq;
  safe_state = *in.safe_state;
  reason = *in.reason;
}

StateRecord state_record(const StateFields& in) {
  StateRecord out;
  fill_state_record(out, in);
  return out;
}

Result<ReportedState, DescriptorError> reported_state(const RobotDescriptor& descriptor,
                                                      const StateFrame& frame) {
  // Every member of the frame by name: one added to StateFrame does not compile here until
  // it is placed below.
  const auto& [observation_id, command_id, applied, joints, frames, telemetry, timing, t_us,
               state_seq, applied_seq, safe_state] = frame;
  // Not part of the state row: the applied section becomes the receiver's applied row, the
  // frames its observation.
  (void)applied;
  (void)frames;
  // Joints come first because a mismatch with the descriptor ends the whole conversion, whereas a
  // telemetry mismatch further down does not.
  auto joint_map = unpack_joints(descriptor, joints);
  if (!joint_map.ok()) return err(std::move(joint_map).error());
  ReportedState out;
  out.observation_id = observation_id;
  out.command_id = command_id;
  if (timing)
    out.latency =
        StateLatency{timing->glass_to_glass_ms, timing->teleop_latency_ms, timing->wire_ms};
  out.t_us = t_us;
  out.joints = std::move(*joint_map);
  // Load and temperature are unpacked independently, so a mismatch in one leaves that map empty
  // and still keeps the other.
  if (telemetry) {
    if (auto load = unpack_joints(descriptor, telemetry->load); load.ok())
      out.load = std::move(*load);
    if (auto temp = unpack_joints(descriptor, telemetry->temperature); temp.ok())
      out.temp_c = std::move(*temp);
  }
  out.state_seq = state_seq;
  // The frame marks "nothing applied yet" with a reserved value, which the signed record field
  // expresses as -1.
  out.applied_seq = applied_seq == kNoAppliedSeq ? -1 : static_cast<std::int32_t>(applied_seq);
  // The decoder refuses a byte above 4.
  out.safe_state = static_cast<SafeState>(safe_state);
  return out;
}

// The record mixes two clocks: ts and mono are the receiver's, state_us is the follower's session
// time, so mono and state_us cannot be subtracted from each other directly. The braces hold
// references into state and own, which last through the call.
StateRecord state_record(const ReportedState& state, const ReceivedStamps& own) {
  return state_record({.command_id = state.command_id,
                       .latency = state.latency,
                       .lease_holder = own.lease_holder,
                       .ts = *own.ts,
                       .mono = *own.mono,
                       .state_us = state.t_us,
                       .joints = state.joints,
                       .load = state.load,
                       .temp_c = state.temp_c,
                       .state_seq = state.state_seq,
                       .applied_seq = state.applied_seq,
                       .safe_state = state.safe_state,
                       .reason = SafeStateReason::None});
}

StateRow state_row(const StateRecord& record) {
  StateRow row;
  row.state_seq = record.state_seq;
  row.ts = round_dp(record.ts, 1);
  row.mono = round_dp(record.mono, 6);
  // The state byte is 0 to 4 wherever a record is built; any other byte has no text.
  if (auto text = safe_state_text(record.safe_state)) row.safe_state = std::string(*text);
  // A reason without text stays unset and is written as null, unlike safe_state, which would stay
  // an empty string.
  if (auto text = safe_state_reason_text(record.reason)) row.reason = std::string(*text);
  row.lease_holder = record.lease_holder;
  row.applied_seq = record.applied_seq;
  row.command_id = record.command_id;
  // Each map has its own precision: four decimals for joints, three for load, one for temperature,
  // so a joint at 0.123456 is recorded as 0.1235.
  row.joints = round_map(record.joints, 4);
  row.load = round_map(record.load, 3);
  row.temp_c = round_map(record.temp_c, 1);
  return row;
}

// ---------------------------------------------------------------------------
// Row text

void append_json_f64(std::string& out, double value) {
  // The JSON writer's own number form, without building a value.
  append_f64_text(out, value);
}

void append_json_string(std::string& out, std::string_view text) {
  // Plain text, the usual case for ASCII names, is copied between quotes without building a Json
  // value.
  if (plain_json_text(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Escapes and invalid UTF-8 follow the JSON writer exactly.
  out += write_json(Json(std::string(text)));
}

void append_json_joint_map(std::string& out, const JointMap& values) {
  out += '{';
  bool first = true;
  for (const auto& [name, v] : values) {
    // The comma goes before each entry but the first, so an empty map comes out as {}.
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json_f64(out, v);
  }
  out += '}';
}

namespace {

template <class U>
void append_integer(std::string& out, U value) {
  // The longest 64-bit values take 20 characters, either 20 digits or a sign and 19 digits, so
  // to_chars has room and its error code is not consulted.
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), r.ptr);
}

// Writing null instead of dropping the key gives each row of a stream the same set of keys.
template <class U>
void append_opt_uint(std::string& out, const std::optional<U>& value) {
  if (value) {
    append_integer(out, *value);
  } else {
    out += "null";
  }
}

void append_opt_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

void append_observation_row(std::string& out, const ObservationRow& row) {
  out += "{\"oid\":";
  append_integer(out, row.oid);
  out += ",\"capture_mono\":";
  append_json_f64(out, row.capture_mono);
  out += ",\"capture_ts\":";
  append_json_f64(out, row.capture_ts);
  out += ",\"state_seq\":";
  append_opt_uint(out, row.state_seq);
  out += ",\"video_pts\":";
  append_opt_uint(out, row.video_pts);
  out += ",\"joint_s\":";
  append_opt_f64(out, row.joint_s);
  out += ",\"skew_ms\":";
  append_json_f64(out, row.skew_ms);
  out += ",\"frames\":{";
  bool first = true;
  for (const auto& [label, frame] : row.frames) {
    if (!first) out += ',';
    first = false;
    // Camera labels are data and go through escaping, unlike the fixed keys, which are literals
    // with their quotes already escaped.
    append_json_string(out, label);
    out += ":{\"frame_id\":";
    append_integer(out, frame.frame_id);
    out += ",\"capture_mono\":";
    append_json_f64(out, frame.capture_mono);
    out += ",\"capture_ts\":";
    append_json_f64(out, frame.capture_ts);
    out += '}';
  }
  // Closes the frames object, then the row.
  out += "}}";
}

void append_state_row(std::string& out, const StateRow& row) {
  out += "{\"state_seq\":";
  append_integer(out, row.state_seq);
  out += ",\"ts\":";
  append_json_f64(out, row.ts);
  out += ",\"mono\":";
  append_json_f64(out, row.mono);
  out += ",\"safe_state\":";
  append_json_string(out, row.safe_state);
  out += ",\"reason\":";
  append_opt_string(out, row.reason);
  out += ",\"lease_holder\":";
  append_opt_string(out, row.lease_holder);
  out += ",\"applied_seq\":";
  append_integer(out, row.applied_seq);
  out += ",\"command_id\":";
  append_opt_uint(out, row.command_id);
  out += ",\"joints\":";
  append_json_joint_map(out, row.joints);
  out += ",\"load\":";
  append_json_joint_map(out, row.load);
  out += ",\"temp_c\":";
  append_json_joint_map(out, row.temp_c);
  out += '}';
}

std::string observation_row_line(const ObservationRow& row) {
  std::string out;
  // Only a starting capacity; a row with many frames or long labels still grows the string.
  out.reserve(256);
  append_observation_row(out, row);
  return out;
}

std::string state_row_line(const StateRow& row) {
  std::string out;
  out.reserve(256);
  append_state_row(out, row);
  return out;
}

// ---------------------------------------------------------------------------
// Accumulators

void WindowStats::update(bool is_correlated, double obs_to_applied_ms, double staleness_ms,
                         double slot_queue_ms) {
  ++count;
  // Without correlation the obs_to_applied_ms argument is ignored. A mean of obs_to_applied_sum
  // therefore divides by correlated, while one of staleness_sum divides by count.
  if (is_correlated) {
    ++correlated;
    obs_to_applied.push_back(obs_to_applied_ms);
    obs_to_applied_sum += obs_to_applied_ms;
    // The maximum starts at 0.0, so negative times never show in it, and a NaN fails the
    // comparison, though it does enter the sum.
    if (obs_to_applied_ms > obs_to_applied_max) obs_to_applied_max = obs_to_applied_ms;
  }
  staleness.push_back(staleness_ms);
  staleness_sum += staleness_ms;
  if (staleness_ms > staleness_max) staleness_max = staleness_ms;
  // Slot queue times have no session sum or maximum, just the ring of newest samples.
  slot_queue.push_back(slot_queue_ms);
}

std::optional<double> LatencyStats::record(std::optional<double> lead, std::optional<double> send,
                                           std::optional<double> wire, double apply) {
  // A total lacking one part would look too fast, so an incomplete sample only raises unstamped;
  // the last values, maxima and windows stay as they were.
  if (!lead || !send || !wire) {
    ++unstamped;
    return std::nullopt;
  }
  // Lead 5, send 2, wire 12 and apply 1 give a total of 20 ms.
  const double total = *lead + *send + *wire + apply;
  ++samples;
  last_total = total;
  lead_ring.push_back(*lead);
  if (*lead > lead_max) lead_max = *lead;
  last_lead = *lead;
  last_send = *send;
  last_wire = *wire;
  last_apply = apply;
  if (total > total_max) total_max = total;
  // The vector grows to 512 entries with the cursor at 0, where the oldest entry sits. Sample 513
  // then overwrites index 0, sample 514 index 1, and after index 511 the cursor wraps. Once full,
  // the vector is no longer in time order.
  if (totals.size() < kLatencyWindow) {
    totals.push_back(total);
  } else {
    totals[totals_cursor] = total;
    totals_cursor = (totals_cursor + 1) % kLatencyWindow;
  }
  return total;
}

Json stats_frame_body(std::span<const Json> reports, double timestamp) {
  Json body = Json::object();
  body["v"] = 2;
  body["t"] = "stats";
  body["ts"] = json_f64(timestamp);
  // Created as an array explicitly, so that an empty report list is written as [] and not as null.
  Json stats = Json::array();
  for (const auto& r : reports) stats.push_back(r);
  body["stats"] = std::move(stats);
  return body;
}

const Json& find_report(std::span<const Json> reports, std::string_view type) {
  // Static, so the reference returned for a miss outlives the call. A reference to a found report
  // points into the caller's list and lasts only as long as that list.
  static const Json kNone;
  for (const auto& r : reports) {
    // A report whose "type" is missing yields an empty optional, which equals no text, not even an
    // empty one.
    if (json_string(r, "type") == type) return r;
  }
  return kNone;
}

void append_opt_f64(std::string& out, const std::optional<double>& value) {
  // Null has two sources here: an absent value, and a present one that is not finite, which
  // append_json_f64 also writes as null.
  if (value) {
    append_json_f64(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace teleop

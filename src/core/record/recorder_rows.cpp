/*
 * Renders recording rows as JSON text straight into a caller's string, after whatever it already
 * holds. Each append function opens a brace, alternates a key with one value, and closes the
 * brace, so the order of the calls is the order of the keys in the line. The comma comes with the
 * key, not the value, so a new object must flag its first key. The line functions run the same
 * append functions on a new string, so both forms give the same text.
 */
#include "core/record/recorder_rows.hpp"

#include <charconv>
#include <string_view>

#include "core/protocol/report.hpp"

namespace teleop {
namespace {

// Rows start in a buffer with room for this many bytes.
constexpr std::size_t kRowBufferStart = 128;

template <class I>
void append_int(std::string& out, I value) {
  // The longest 64-bit value takes 20 characters (18446744073709551615, or the lowest signed value
  // with its minus sign), so the conversion cannot run out of room and its error code is not
  // checked.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no terminating zero, so the end of the digits must come from res.ptr.
  out.append(buf, res.ptr);
}

template <class I>
void append_opt_int(std::string& out, const std::optional<I>& value) {
  if (value) {
    append_int(out, *value);
  } else {
    out += "null";
  }
}

// `"key":` with a leading comma for every key but the first of an object.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  // The name goes in without escaping, so it must hold no quote, backslash or control character;
  // the callers here pass plain literals.
  out += name;
  out += "\":";
}

template <class Row, class Append>
std::string line_of(const Row& row, Append append) {
  std::string out;
  out.reserve(kRowBufferStart);
  append(out, row);
  return out;
}

}  // namespace

void append_command_row(std::string& out, const CommandRow& row) {
  out += '{';
  key(out, "command_id", true);
  append_opt_int(out, row.command_id);
  key(out, "seq");
  append_int(out, row.seq);
  key(out, "observation_id");
  append_opt_int(out, row.observation_id);
  key(out, "sent_ts");
  append_json_f64(out, row.sent_ts);
  key(out, "recv_mono");
  append_json_f64(out, row.recv_mono);
  key(out, "staleness_ms");
  append_json_f64(out, row.staleness_ms);
  key(out, "one_way_ms");
  append_json_f64(out, row.one_way_ms);
  key(out, "lease");
  // Only an absent lease becomes null; one that is present but empty still goes through the string
  // path.
  if (row.lease) {
    append_json_string(out, *row.lease);
  } else {
    out += "null";
  }
  out += '}';
}

void append_applied_row(std::string& out, const AppliedRow& row) {
  out += '{';
  key(out, "applied_seq", true);
  append_int(out, row.applied_seq);
  key(out, "applied_mono");
  append_json_f64(out, row.applied_mono);
  key(out, "applied_ts");
  append_json_f64(out, row.applied_ts);
  key(out, "command_id");
  append_opt_int(out, row.command_id);
  key(out, "observation_id");
  append_opt_int(out, row.observation_id);
  key(out, "observation_id_local");
  append_opt_int(out, row.observation_id_local);
  key(out, "obs_to_applied_ms");
  append_opt_f64(out, row.obs_to_applied_ms);
  key(out, "staleness_ms");
  append_json_f64(out, row.staleness_ms);
  key(out, "write_ok");
  out += row.write_ok ? "true" : "false";
  // Leaving out the whole pair keeps the object valid, because the next key brings its own comma:
  // without a chunk row, "write_ok":true is followed directly by ,"action":.
  if (row.chunk_row) {
    key(out, "chunk_row");
    append_int(out, *row.chunk_row);
  }
  key(out, "action");
  append_json_joint_map(out, row.action);
  key(out, "target");
  append_json_joint_map(out, row.target);
  key(out, "limits");
  out += '[';
  // Array elements have no key to bring their comma, so this flag places it between hits; with no
  // hits the result is [].
  bool first = true;
  for (const LimitHit& hit : row.limits) {
    if (!first) out += ',';
    first = false;
    out += '{';
    key(out, "joint", true);
    append_json_string(out, hit.joint);
    key(out, "requested");
    append_json_f64(out, hit.requested);
    key(out, "applied");
    append_json_f64(out, hit.applied);
    key(out, "rule");
    append_json_string(out, hit.rule);
    out += '}';
  }
  out += "]}";
}

void append_action_row(std::string& out, const ActionRow& row) {
  out += '{';
  key(out, "oid", true);
  append_int(out, row.oid);
  key(out, "kind");
  append_json_string(out, row.kind);
  key(out, "dt_ms");
  append_json_f64(out, row.dt_ms);
  if (row.action) {
    key(out, "action");
    append_json_joint_map(out, *row.action);
  }
  out += '}';
}

void append_shadow_command_row(std::string& out, const ShadowCommandRow& row) {
  out += '{';
  key(out, "sender", true);
  append_json_string(out, row.sender);
  key(out, "command_id");
  append_opt_int(out, row.command_id);
  key(out, "seq");
  append_int(out, row.seq);
  key(out, "observation_id");
  append_opt_int(out, row.observation_id);
  key(out, "sent_ts");
  append_json_f64(out, row.sent_ts);
  key(out, "recv_mono");
  append_json_f64(out, row.recv_mono);
  key(out, "target");
  out += '[';
  // Values keep their vector order and carry no joint names, so a reader must know that order; an
  // empty target gives [].
  for (std::size_t i = 0; i < row.target.size(); ++i) {
    if (i != 0) out += ',';
    append_json_f64(out, row.target[i]);
  }
  out += "]}";
}

std::string command_row_line(const CommandRow& row) { return line_of(row, append_command_row); }
std::string applied_row_line(const AppliedRow& row) { return line_of(row, append_applied_row); }
std::string action_row_line(const ActionRow& row) { return line_of(row, append_action_row); }
std::string shadow_command_row_line(const ShadowCommandRow& row) {
  return line_of(row, append_shadow_command_row);
}

}  // namespace teleop

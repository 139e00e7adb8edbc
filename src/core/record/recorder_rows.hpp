// Recording rows: the records that the runtimes hand to the episode recorder and
// their one-line JSON form.
//
// Every row is one compact JSON object with its keys in the order the record
// declares them, written without an intermediate JSON value. The line feed is
// added by the writer thread. Number forms follow the rest of the library:
// unsigned integers in decimal, doubles in the shortest round-trip form (an
// integral value keeps ".0"), non-finite doubles and absent optionals as null
// (except "chunk_row" of applied rows and "action" of action rows, whose keys are
// left out when absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace teleop {

// One clamp that acted on a joint while a target was written.
struct LimitHit {
  std::string joint;
  double requested = 0.0;
  double applied = 0.0;
  std::string rule;  // "position" or "slew"
  friend bool operator==(const LimitHit&, const LimitHit&) = default;
};

// One command (or chunk) that the follower accepted.
struct CommandRow {
  std::optional<std::uint64_t> command_id;
  std::uint32_t seq = 0;
  std::optional<std::uint64_t> observation_id;
  double sent_ts = 0.0;
  double recv_mono = 0.0;
  double staleness_ms = 0.0;
  double one_way_ms = 0.0;
  std::optional<std::string> lease;
  friend bool operator==(const CommandRow&, const CommandRow&) = default;
};

// One target written to the arm.
struct AppliedRow {
  std::int32_t applied_seq = -1;
  double applied_mono = 0.0;
  double applied_ts = 0.0;
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> observation_id_local;
  std::optional<double> obs_to_applied_ms;
  double staleness_ms = 0.0;
  bool write_ok = false;
  std::optional<std::uint32_t> chunk_row;  // key left out when absent
  JointMap action;                         // the clamped target that was written
  JointMap target;                         // the unclamped target that was asked for
  std::vector<LimitHit> limits;
  friend bool operator==(const AppliedRow&, const AppliedRow&) = default;
};

// One label of an observation.
struct ActionRow {
  std::uint64_t oid = 0;
  std::string kind;  // "none", "interp" or "hold"
  double dt_ms = 0.0;
  std::optional<JointMap> action;  // key left out when absent
  friend bool operator==(const ActionRow&, const ActionRow&) = default;
};

// One command frame that the room recorder saw, from whichever sender.
struct ShadowCommandRow {
  std::string sender;
  std::optional<std::uint64_t> command_id;
  std::uint32_t seq = 0;
  std::optional<std::uint64_t> observation_id;
  double sent_ts = 0.0;
  double recv_mono = 0.0;
  std::vector<double> target;  // wire order
  friend bool operator==(const ShadowCommandRow&, const ShadowCommandRow&) = default;
};

// One camera image.
struct ImageRow {
  std::string label;
  std::vector<std::uint8_t> jpeg;
  std::uint32_t frame_id = 0;
  friend bool operator==(const ImageRow&, const ImageRow&) = default;
};

// Appends the row's line (no line feed) to `out`.
void append_command_row(std::string& out, const CommandRow& row);
void append_applied_row(std::string& out, const AppliedRow& row);
void append_action_row(std::string& out, const ActionRow& row);
void append_shadow_command_row(std::string& out, const ShadowCommandRow& row);

// The row's line on its own.
std::string command_row_line(const CommandRow& row);
std::string applied_row_line(const AppliedRow& row);
std::string action_row_line(const ActionRow& row);
std::string shadow_command_row_line(const ShadowCommandRow& row);

}  // namespace teleop

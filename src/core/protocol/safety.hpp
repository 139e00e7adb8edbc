// The follower's safety envelope and failsafe policy, with its JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"

namespace teleop {

// The most a joint may travel in one control tick: one limit for every joint
// (`Uniform`) or one per named joint (`PerJoint`).
struct Slew {
  using PerJointMap = std::map<std::string, double, std::less<>>;

  std::variant<double, PerJointMap> value = 0.75;

  static Slew uniform(double limit) { return Slew{limit}; }
  static Slew per_joint(PerJointMap limits) { return Slew{std::move(limits)}; }

  bool is_uniform() const noexcept { return value.index() == 0; }
  bool is_per_joint() const noexcept { return value.index() == 1; }
  // Only valid for the matching variant.
  double uniform_value() const { return std::get<0>(value); }
  const PerJointMap& per_joint_map() const { return std::get<1>(value); }

  friend bool operator==(const Slew&, const Slew&) = default;
};

// What a watchdog trip does to the servos.
enum class FailsafeAction : std::uint8_t {
  Hold = 0,       // "hold": freeze the last commanded position
  TorqueOff = 1,  // "torque_off": release the servos
};

std::string_view failsafe_action_text(FailsafeAction action) noexcept;
std::optional<FailsafeAction> failsafe_action_from_text(std::string_view text) noexcept;

struct SafetyConfig {
  double watchdog_timeout_s = 0.5;
  double max_staleness_ms = 100.0;
  Slew slew = Slew::uniform(0.75);
  bool require_deadman = true;
  FailsafeAction on_starvation = FailsafeAction::Hold;
  bool resume_requires_reclaim = false;

  friend bool operator==(const SafetyConfig&, const SafetyConfig&) = default;
};

// A safety block read from JSON failed; `what` is a short internal note, never shown.
struct SafetyReadError {
  std::string_view detail;
  std::string message() const { return std::string(detail); }
  friend bool operator==(const SafetyReadError&, const SafetyReadError&) = default;
};

// An object with the six fields; keys in ascending byte order when written as
// text; non-finite numbers become null. Never fails.
Json safety_to_json(const SafetyConfig& config);
Json slew_to_json(const Slew& slew);

// An object (unknown keys skipped) or an array of up to six fields in declaration
// order; absent fields take their defaults. A parsed object holds each key once;
// text that must refuse a repeated key is read with reject_duplicate_keys.
Result<SafetyConfig, SafetyReadError> safety_from_value(const Json& value);
// A number gives Uniform; an object whose every value is a number gives PerJoint.
Result<Slew, SafetyReadError> slew_from_value(const Json& value);

}  // namespace teleop

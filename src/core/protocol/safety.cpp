/*
 * Converts the safety settings to and from JSON. Writing produces an object; reading accepts an
 * object or a positional array, and both forms go through read_field(), which selects a field by
 * index. That index ties the name table, the switch and the array layout together. Readers return
 * an error at the first bad value, and safety_from_value() fills a local config, so a caller gets
 * a complete config or an error, never a half-read one.
 */
#include "core/protocol/safety.hpp"

namespace teleop {

std::string_view failsafe_action_text(FailsafeAction action) noexcept {
  return action == FailsafeAction::TorqueOff ? "torque_off" : "hold";
}

std::optional<FailsafeAction> failsafe_action_from_text(std::string_view text) noexcept {
  if (text == "hold") return FailsafeAction::Hold;
  if (text == "torque_off") return FailsafeAction::TorqueOff;
  return std::nullopt;
}

Json slew_to_json(const Slew& slew) {
  // A reader tells the two forms apart by JSON type alone: a number is uniform, an object is per
  // joint, even when it is empty.
  if (slew.is_uniform()) return json_f64(slew.uniform_value());
  Json j = Json::object();
  for (const auto& [name, limit] : slew.per_joint_map()) j[name] = json_f64(limit);
  return j;
}

Json safety_to_json(const SafetyConfig& config) {
  Json j = Json::object();
  j["watchdog_timeout_s"] = json_f64(config.watchdog_timeout_s);
  j["max_staleness_ms"] = json_f64(config.max_staleness_ms);
  j["slew"] = slew_to_json(config.slew);
  j["require_deadman"] = config.require_deadman;
  j["on_starvation"] = failsafe_action_text(config.on_starvation);
  j["resume_requires_reclaim"] = config.resume_requires_reclaim;
  return j;
}

namespace {

template <class T>
using Read = Result<T, SafetyReadError>;

// The error keeps a view of `what`, not a copy, so the text must outlive it; the callers here pass
// string literals.
Read<double> read_number(const Json& v, std::string_view what) {
  if (!v.is_number()) return err(SafetyReadError{what});
  return v.get<double>();
}

Read<bool> read_bool(const Json& v, std::string_view what) {
  if (!v.is_boolean()) return err(SafetyReadError{what});
  return v.get<bool>();
}

// Takes the name as a plain string or as the only key of an object whose value is null: "hold" and
// {"hold": null} read the same. The size test comes before begin() is dereferenced, which an empty
// object would not allow.
Read<FailsafeAction> read_action(const Json& v) {
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = &v.begin().key();
  }
  if (text == nullptr) return err(SafetyReadError{"on_starvation"});
  auto a = failsafe_action_from_text(*text);
  if (!a) return err(SafetyReadError{"on_starvation"});
  return *a;
}

// Reads one field by its position in declaration order.
Status<SafetyReadError> read_field(SafetyConfig& c, std::size_t index, const Json& v) {
  // The case numbers must follow the order of kFieldNames. Moving one without the other would
  // store a value under the wrong field, and changing both would alter what existing arrays mean.
  switch (index) {
    case 0: {
      auto r = read_number(v, "watchdog_timeout_s");
      if (!r) return err(r.error());
      c.watchdog_timeout_s = *r;
      return ok_unit;
    }
    case 1: {
      auto r = read_number(v, "max_staleness_ms");
      if (!r) return err(r.error());
      c.max_staleness_ms = *r;
      return ok_unit;
    }
    case 2: {
      auto r = slew_from_value(v);
      if (!r) return err(r.error());
      c.slew = std::move(*r);
      return ok_unit;
    }
    case 3: {
      auto r = read_bool(v, "require_deadman");
      if (!r) return err(r.error());
      c.require_deadman = *r;
      return ok_unit;
    }
    case 4: {
      auto r = read_action(v);
      if (!r) return err(r.error());
      c.on_starvation = *r;
      return ok_unit;
    }
    case 5: {
      auto r = read_bool(v, "resume_requires_reclaim");
      if (!r) return err(r.error());
      c.resume_requires_reclaim = *r;
      return ok_unit;
    }
    default:
      return err(SafetyReadError{"too many fields"});
  }
}

// A name's position here is the index given to read_field(), and the table's size is also the
// longest array accepted.
constexpr std::string_view kFieldNames[] = {
    "watchdog_timeout_s", "max_staleness_ms", "slew",
    "require_deadman",    "on_starvation",    "resume_requires_reclaim"};

}  // namespace

Result<Slew, SafetyReadError> slew_from_value(const Json& value) {
  if (value.is_number()) return Slew::uniform(value.get<double>());
  if (value.is_object()) {
    Slew::PerJointMap m;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // One value that is not a number rejects the whole map, so no joint silently loses its
      // limit.
      if (!it.value().is_number()) return err(SafetyReadError{"slew value"});
      m.emplace(it.key(), it.value().get<double>());
    }
    return Slew::per_joint(std::move(m));
  }
  return err(SafetyReadError{"slew"});
}

Result<SafetyConfig, SafetyReadError> safety_from_value(const Json& value) {
  // Starts from the defaults, and each field found overwrites one; an empty object or array
  // therefore gives the default config.
  SafetyConfig c;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A key that matches no name leaves this loop without effect, so unknown keys are skipped
      // whatever their value.
      for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
        if (it.key() == kFieldNames[i]) {
          auto r = read_field(c, i, it.value());
          if (!r) return err(r.error());
          break;
        }
      }
    }
    return c;
  }
  if (value.is_array()) {
    // A shorter array sets only the leading fields: [0.3, 50] sets the watchdog timeout and the
    // staleness limit and leaves slew at 0.75. A field cannot be skipped with null, since its
    // reader refuses that.
    if (value.size() > std::size(kFieldNames)) return err(SafetyReadError{"too many fields"});
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto r = read_field(c, i, value[i]);
      if (!r) return err(r.error());
    }
    return c;
  }
  return err(SafetyReadError{"safety type"});
}

}  // namespace teleop

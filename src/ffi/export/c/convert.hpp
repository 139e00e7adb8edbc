// From the C interface's plain structures to the handles' records, and the host's C
// callback tables presented as the handles' callback interfaces.
//
// Header-only, like cabi.hpp, so the conversion rules are testable from C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "ffi/adapters.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/export/c/cabi.hpp"
#include "ffi/export/c/gen_convert.hpp"
#include "ffi/records.hpp"
#include "ffi/teleop_error.hpp"
#include "teleop/teleop.h"

namespace teleop::cabi {

// The structures' member-by-member conversions are generated (gen_convert.hpp, from
// interface.json); what is written here is the rest: the joint arrays, the limits buffer and
// the callback tables.

// ---------------------------------------------------------------------------
// Joint schema and joint values from the host

inline DescriptorFfi default_descriptor(std::string robot_id) {
  DescriptorFfi d;
  d.robot_id = std::move(robot_id);
  // Only the rate the arm announces in its descriptor when the C table gives none; the tick
  // rate is the settings' control_hz (200 by default).
  d.control_hz = 50;
  return d;
}

// NULL names or values: empty; a repeated name keeps its last value.
inline JointMap joint_map_from_c(const CJointArray& a) {
  JointMap m;
  if (!a.names || !a.values) return m;
  for (std::size_t i = 0; i < a.count; ++i) m[in_text(a.names[i])] = a.values[i];
  return m;
}

inline constexpr std::size_t kFirstLimitCapacity = 64;
inline constexpr std::size_t kMostLimits = 4096;

// Asks `limits` with a growing buffer until the answer fits (at most 4096 entries).
template <class Fn>
std::vector<JointLimit> read_limits(Fn&& limits) {
  std::size_t capacity = kFirstLimitCapacity;
  for (;;) {
    std::vector<CJointLimit> buf(capacity, CJointLimit{nullptr, 0.0, 0.0});
    const std::size_t n = limits(buf.data(), capacity);
    std::size_t used = n;
    if (n >= capacity) {
      if (capacity < kMostLimits) {
        capacity *= 2;
        continue;
      }
      used = kMostLimits;
      TLOG_ERROR(kTarget, "the arm reported more than {} joint limits; the rest are being ignored",
                 kMostLimits);
    }
    std::vector<JointLimit> out;
    out.reserve(used);
    for (std::size_t i = 0; i < used; ++i) out.push_back(joint_limit_from_c(buf[i]));
    return out;
  }
}

// ---------------------------------------------------------------------------
// Callback tables as callback interfaces

class CArmTable final : public ArmCallbacks {
 public:
  explicit CArmTable(CArmCallbacks table) : t_(table) {}

  DescriptorFfi descriptor() override {
    if (!t_.descriptor) return default_descriptor("follower");
    return descriptor_from_c(t_.descriptor(t_.user_data));
  }
  std::vector<JointLimit> limits() override {
    if (!t_.limits) return {};
    return read_limits(
        [this](CJointLimit* buf, std::size_t cap) { return t_.limits(t_.user_data, buf, cap); });
  }
  TeleopResult<JointMap> read_joints() override {
    if (!t_.read_joints) return err(TeleopError::driver("no read_joints"));
    CJointArray out{nullptr, nullptr, 0};
    if (!t_.read_joints(t_.user_data, &out)) return err(TeleopError::driver("read_joints failed"));
    return joint_map_from_c(out);
  }
  TeleopStatus write_joints(const JointMap& joints) override {
    if (!t_.write_joints) return err(TeleopError::driver("no write_joints"));
    std::vector<std::string> names;
    std::vector<const char*> name_ptrs;
    std::vector<double> values;
    names.reserve(joints.size());
    values.reserve(joints.size());
    for (const auto& [name, value] : joints) {
      names.push_back(to_c_string(name));
      values.push_back(value);
    }
    name_ptrs.reserve(names.size());
    for (const auto& n : names) name_ptrs.push_back(n.c_str());
    const CJointArray arr{name_ptrs.data(), values.data(), values.size()};
    if (!t_.write_joints(t_.user_data, &arr))
      return err(TeleopError::driver("write_joints failed"));
    return ok_unit;
  }
  TeleopStatus torque_enable(bool on) override {
    if (!t_.torque_enable) return err(TeleopError::driver("no torque_enable"));
    if (!t_.torque_enable(t_.user_data, on))
      return err(TeleopError::driver("torque_enable failed"));
    return ok_unit;
  }
  TeleopStatus connect() override {
    if (t_.connect && !t_.connect(t_.user_data)) return err(TeleopError::driver("connect failed"));
    return ok_unit;
  }
  void disconnect() override {
    if (t_.disconnect) t_.disconnect(t_.user_data);
  }

 private:
  const CArmCallbacks t_;
};

class COperatorTable final : public OperatorCallbacks {
 public:
  explicit COperatorTable(COperatorCallbacks table) : t_(table) {}

  DescriptorFfi descriptor() override {
    if (!t_.descriptor) return default_descriptor("operator");
    return descriptor_from_c(t_.descriptor(t_.user_data));
  }
  TeleopResult<JointMap> read_joints() override {
    if (!t_.read_joints) return err(TeleopError::driver("no read_joints"));
    CJointArray out{nullptr, nullptr, 0};
    if (!t_.read_joints(t_.user_data, &out)) return err(TeleopError::driver("read_joints failed"));
    return joint_map_from_c(out);
  }

 private:
  const COperatorCallbacks t_;
};

}  // namespace teleop::cabi

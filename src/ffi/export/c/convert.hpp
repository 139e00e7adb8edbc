// From the C interface's plain structures to the handles' records, and the host's C
// callback tables presented as the handles' callback interfaces.
//
// Header-only, like cabi.hpp, so the conversion rules are testable from C++.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "ffi/adapters.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/export/c/cabi.hpp"
#include "ffi/records.hpp"
#include "ffi/teleop_error.hpp"
#include "teleop/teleop.h"

namespace teleop::cabi {

inline SessionConfig session_config_from_c(const CSessionConfig& c) {
  SessionConfig s;
  s.meeting_id = in_text(c.meeting_id);
  s.token = in_text(c.token);
  s.name = in_text(c.name);
  s.signaling_base_url = in_text(c.signaling_base_url);
  s.robot_id = in_text(c.robot_id);
  s.loopback = c.loopback;
  return s;
}

inline CameraSpecFfi camera_from_c(const CCameraSpec& c) {
  CameraSpecFfi cam;
  cam.label = in_text(c.label);
  cam.width = c.width;
  cam.height = c.height;
  cam.fps = c.fps;
  cam.pushed = c.pushed;
  cam.device = in_text(c.device);
  cam.fourcc = in_text(c.fourcc);
  return cam;
}

inline FollowerSettings follower_settings_from_c(const CFollowerSettings& c) {
  FollowerSettings s;
  s.control_hz = c.control_hz;
  s.observation_hz = c.observation_hz;
  s.telemetry_hz = c.telemetry_hz;
  s.announce_hz = c.announce_hz;
  s.stats_hz = c.stats_hz;
  s.torque_control = c.torque_control;
  s.cloud_recording = false;
  s.cloud_recording_timeout_s = 90.0;
  s.auto_episode = c.auto_episode;
  s.host_clock = c.host_clock;
  if (c.cameras) {
    s.cameras.reserve(c.camera_count);
    for (std::size_t i = 0; i < c.camera_count; ++i)
      s.cameras.push_back(camera_from_c(c.cameras[i]));
  }
  s.video_bitrate =
      c.video_bitrate == 0 ? std::nullopt : std::optional<std::uint32_t>(c.video_bitrate);
  s.keyframe_interval_s = c.keyframe_interval_s > 0.0 ? c.keyframe_interval_s : 2.0;
  s.safety.watchdog_timeout_s = c.watchdog_timeout_s;
  s.safety.max_staleness_ms = c.max_staleness_ms;
  s.safety.slew = c.slew;
  s.safety.slew_per_joint.clear();
  s.safety.require_deadman = c.require_deadman;
  s.safety.on_starvation = c.on_starvation == TELEOP_FAILSAFE_TORQUE_OFF
                               ? FailsafeActionFfi::TorqueOff
                               : FailsafeActionFfi::Hold;
  s.safety.resume_requires_reclaim = c.resume_requires_reclaim;
  return s;
}

inline LeaderSettings leader_settings_from_c(const CLeaderSettings& c) {
  LeaderSettings s;
  s.publish_hz = c.publish_hz;
  s.heartbeat_hz = c.heartbeat_hz;
  s.stats_hz = c.stats_hz;
  // NaN is not negative: it is copied, as 0 and positive limits are.
  s.max_misalignment =
      c.max_misalignment < 0.0 ? std::nullopt : std::optional<double>(c.max_misalignment);
  s.tol_ms = c.tol_ms;
  s.max_wait_ms = 250.0;
  s.hold_ms = 120.0;
  s.sync_video = c.sync_video;
  s.host_clock = c.host_clock;
  std::string robot = in_text(c.robot_id);
  s.robot_id = robot.empty() ? std::nullopt : std::optional<std::string>(std::move(robot));
  return s;
}

// ---------------------------------------------------------------------------
// Joint schema and joint values from the host

inline SpaceFfi space_from_c(const char* word) {
  const std::string w = in_text(word);
  if (w == "velocity") return SpaceFfi::Velocity;
  if (w == "effort") return SpaceFfi::Effort;
  return SpaceFfi::Position;
}

inline UnitsFfi units_from_c(const char* word) {
  const std::string w = in_text(word);
  if (w == "rad") return UnitsFfi::Rad;
  if (w == "m") return UnitsFfi::Meters;
  if (w == "norm") return UnitsFfi::Normalized;
  return UnitsFfi::Deg;
}

inline DescriptorFfi default_descriptor(std::string robot_id) {
  DescriptorFfi d;
  d.robot_id = std::move(robot_id);
  // Only the rate the arm announces in its descriptor when the C table gives none; the tick
  // rate is the settings' control_hz (200 by default).
  d.control_hz = 50;
  return d;
}

inline DescriptorFfi descriptor_from_c(const CDescriptor& c) {
  DescriptorFfi d;
  d.robot_id = in_text(c.robot_id);
  d.profile = in_text(c.profile);
  d.control_hz = c.control_hz;
  if (c.groups) {
    d.groups.reserve(c.group_count);
    for (std::size_t i = 0; i < c.group_count; ++i) {
      const CGroup& g = c.groups[i];
      GroupFfi group;
      group.name = in_text(g.name);
      if (g.names) {
        group.names.reserve(g.name_count);
        for (std::size_t j = 0; j < g.name_count; ++j) group.names.push_back(in_text(g.names[j]));
      }
      group.space = space_from_c(g.space);
      group.units = units_from_c(g.units);
      d.groups.push_back(std::move(group));
    }
  }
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
    for (std::size_t i = 0; i < used; ++i)
      out.push_back({in_text(buf[i].joint), buf[i].min, buf[i].max});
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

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

#include "core/aggregate.hpp"
#include "core/log.hpp"
#include "ffi/adapters.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/export/c/cabi.hpp"
#include "ffi/records.hpp"
#include "ffi/teleop_error.hpp"
#include "teleop/teleop.h"

namespace teleop::cabi {

// Every conversion below names each member of the C structure it reads (a structured
// binding, which does not compile once the structure has a member more or less) and
// initialises each member of the record it builds, whose member count is checked beside
// it: a member added to either side fails to compile here until it is carried.

static_assert(member_count<SessionConfig>() == 6, "session_config_from_c sets every member");
inline SessionConfig session_config_from_c(const CSessionConfig& c) {
  const auto& [meeting_id, token, name, signaling_base_url, robot_id, loopback] = c;
  return SessionConfig{.meeting_id = in_text(meeting_id),
                       .token = in_text(token),
                       .name = in_text(name),
                       .signaling_base_url = in_text(signaling_base_url),
                       .robot_id = in_text(robot_id),
                       .loopback = loopback};
}

static_assert(member_count<CameraSpecFfi>() == 7, "camera_from_c sets every member");
inline CameraSpecFfi camera_from_c(const CCameraSpec& c) {
  const auto& [label, width, height, fps, pushed, device, fourcc] = c;
  return CameraSpecFfi{.label = in_text(label),
                       .width = width,
                       .height = height,
                       .fps = fps,
                       .pushed = pushed,
                       .device = in_text(device),
                       .fourcc = in_text(fourcc)};
}

// Two members of FollowerSettings have no C counterpart and keep their defaults:
// realtime_priority and lock_memory (teleop_follower_set_realtime sets them later).
static_assert(member_count<FollowerSettings>() == 16 && member_count<SafetyFfi>() == 7,
              "follower_settings_from_c sets every member");
inline FollowerSettings follower_settings_from_c(const CFollowerSettings& c) {
  const auto& [control_hz, observation_hz, telemetry_hz, announce_hz, stats_hz, torque_control,
               auto_episode, host_clock, watchdog_timeout_s, max_staleness_ms, slew,
               require_deadman, on_starvation, resume_requires_reclaim, cameras, camera_count,
               video_bitrate, keyframe_interval_s] = c;
  std::vector<CameraSpecFfi> specs;
  if (cameras) {
    specs.reserve(camera_count);
    for (std::size_t i = 0; i < camera_count; ++i) specs.push_back(camera_from_c(cameras[i]));
  }
  return FollowerSettings{
      .control_hz = control_hz,
      .observation_hz = observation_hz,
      .telemetry_hz = telemetry_hz,
      .announce_hz = announce_hz,
      .stats_hz = stats_hz,
      .torque_control = torque_control,
      .cloud_recording = false,
      .cloud_recording_timeout_s = 90.0,
      .auto_episode = auto_episode,
      .host_clock = host_clock,
      .cameras = std::move(specs),
      .video_bitrate =
          video_bitrate == 0 ? std::nullopt : std::optional<std::uint32_t>(video_bitrate),
      .keyframe_interval_s = keyframe_interval_s > 0.0 ? keyframe_interval_s : 2.0,
      .safety = SafetyFfi{.watchdog_timeout_s = watchdog_timeout_s,
                          .max_staleness_ms = max_staleness_ms,
                          .slew = slew,
                          .slew_per_joint = {},
                          .require_deadman = require_deadman,
                          .on_starvation = on_starvation == TELEOP_FAILSAFE_TORQUE_OFF
                                               ? FailsafeActionFfi::TorqueOff
                                               : FailsafeActionFfi::Hold,
                          .resume_requires_reclaim = resume_requires_reclaim},
      .realtime_priority = 0,
      .lock_memory = false};
}

// As for the follower, realtime_priority and lock_memory have no C counterpart.
static_assert(member_count<LeaderSettings>() == 12, "leader_settings_from_c sets every member");
inline LeaderSettings leader_settings_from_c(const CLeaderSettings& c) {
  const auto& [publish_hz, heartbeat_hz, stats_hz, max_misalignment, tol_ms, sync_video, host_clock,
               robot_id] = c;
  std::string robot = in_text(robot_id);
  return LeaderSettings{
      .publish_hz = publish_hz,
      .heartbeat_hz = heartbeat_hz,
      .stats_hz = stats_hz,
      // NaN is not negative: it is copied, as 0 and positive limits are.
      .max_misalignment =
          max_misalignment < 0.0 ? std::nullopt : std::optional<double>(max_misalignment),
      .tol_ms = tol_ms,
      .max_wait_ms = 250.0,
      .hold_ms = 120.0,
      .sync_video = sync_video,
      .host_clock = host_clock,
      .robot_id = robot.empty() ? std::nullopt : std::optional<std::string>(std::move(robot)),
      .realtime_priority = 0,
      .lock_memory = false};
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

static_assert(member_count<DescriptorFfi>() == 5 && member_count<GroupFfi>() == 4,
              "descriptor_from_c sets every member");
inline GroupFfi group_from_c(const CGroup& c) {
  const auto& [name, names, name_count, space, units] = c;
  std::vector<std::string> joints;
  if (names) {
    joints.reserve(name_count);
    for (std::size_t j = 0; j < name_count; ++j) joints.push_back(in_text(names[j]));
  }
  return GroupFfi{.name = in_text(name),
                  .names = std::move(joints),
                  .space = space_from_c(space),
                  .units = units_from_c(units)};
}

inline DescriptorFfi descriptor_from_c(const CDescriptor& c) {
  const auto& [robot_id, profile, groups, group_count, control_hz] = c;
  std::vector<GroupFfi> out;
  if (groups) {
    out.reserve(group_count);
    for (std::size_t i = 0; i < group_count; ++i) out.push_back(group_from_c(groups[i]));
  }
  return DescriptorFfi{.robot_id = in_text(robot_id),
                       .profile = in_text(profile),
                       .groups = std::move(out),
                       .control_hz = control_hz,
                       .capabilities = {}};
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

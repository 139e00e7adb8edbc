// Robot descriptors for tests and benchmarks, built from a few parts instead of by hand.
// Needs only the core library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/descriptor.hpp"

namespace teleop::testing {

// `count` joint names "<prefix><first>", "<prefix><first + 1>", ...
inline std::vector<std::string> numbered_joints(std::size_t count, std::size_t first = 1,
                                                std::string_view prefix = "j") {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i)
    names.push_back(std::string(prefix) + std::to_string(first + i));
  return names;
}

// A group of joints; position control in radians unless told otherwise.
inline Group joint_group(std::string name, std::vector<std::string> joints,
                         Space space = Space::Position, Units units = Units::Rad) {
  return Group{std::move(name), std::move(joints), space, units};
}

// A descriptor of `robot_id` with `groups` in wire order.
inline RobotDescriptor descriptor_of(std::string robot_id, std::vector<Group> groups,
                                     std::string profile = {},
                                     std::uint32_t control_hz = kDefaultControlHz) {
  RobotDescriptor d;
  d.robot_id = std::move(robot_id);
  d.profile = std::move(profile);
  d.groups = std::move(groups);
  d.control_hz = control_hz;
  return d;
}

// The small arm most core tests drive: one group "arm" of joints j1 and j2, positions in
// radians.
inline RobotDescriptor two_joint_arm(std::string robot_id = "arm-1", std::string profile = {}) {
  return descriptor_of(std::move(robot_id), {joint_group("arm", {"j1", "j2"})}, std::move(profile));
}

// An arm with a gripper: group "arm" of `arm_joints` (positions in radians), then group
// `grip` of one normalized joint `grip_joint`.
inline RobotDescriptor arm_and_gripper(std::string robot_id, std::vector<std::string> arm_joints,
                                       std::string grip, std::string grip_joint) {
  return descriptor_of(std::move(robot_id), {joint_group("arm", std::move(arm_joints)),
                                             joint_group(std::move(grip), {std::move(grip_joint)},
                                                         Space::Position, Units::Normalized)});
}

// The simulated arm's descriptor: robot "sim-arm" of profile "sim", one group "arm" of
// `joints` joints j0, j1, ... in degrees, controlled at 200 Hz.
inline RobotDescriptor sim_arm_descriptor(std::size_t joints = 6) {
  return descriptor_of(
      "sim-arm", {joint_group("arm", numbered_joints(joints, 0), Space::Position, Units::Deg)},
      "sim", 200);
}

}  // namespace teleop::testing

// The host's simulated devices for the handle tests: an arm and an operator device as a
// host program hands them to the handles through the callback interfaces (the runtime's
// own simulated arm and operator are in sim_arm.hpp and sim_operator.hpp). Needs the
// handles library.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ffi/callbacks.hpp"

namespace teleop::testing {

// A two-joint arm as a host describes it: group "arm" of j1 and j2 in radians, 100 Hz.
inline DescriptorFfi two_joint_host_descriptor(std::string robot_id = "sim-arm") {
  DescriptorFfi d;
  d.robot_id = std::move(robot_id);
  d.profile = "sim";
  d.groups.push_back(GroupFfi{"arm", {"j1", "j2"}, SpaceFfi::Position, UnitsFfi::Rad});
  d.control_hz = 100;
  return d;
}

// An arm that holds its position and records every write. `on_read` runs inside
// read_joints (on whatever thread the runtime reads on).
class SimHostArm : public ArmCallbacks {
 public:
  explicit SimHostArm(DescriptorFfi descriptor = two_joint_host_descriptor())
      : descriptor_(std::move(descriptor)) {}

  DescriptorFfi descriptor() override {
    ++descriptor_calls;
    return descriptor_;
  }
  std::vector<JointLimit> limits() override { return {{"j1", -3.0, 3.0}, {"j2", -3.0, 3.0}}; }
  TeleopResult<JointMap> read_joints() override {
    if (on_read) on_read();
    std::lock_guard lock(mu);
    if (fail_read) return err(TeleopError::driver("bus timeout"));
    return joints;
  }
  std::vector<PushedFrame> read_images() override {
    std::lock_guard lock(mu);
    return images;
  }
  TeleopStatus write_joints(const JointMap& target) override {
    std::lock_guard lock(mu);
    writes.push_back(target);
    for (const auto& [k, v] : target) joints[k] = v;
    return ok_unit;
  }
  TeleopStatus torque_enable(bool on) override {
    torque_calls.push_back(on);
    return ok_unit;
  }
  TeleopStatus connect() override {
    ++connects;
    if (fail_connect) return err(TeleopError::driver("no bus"));
    return ok_unit;
  }
  void disconnect() override { ++disconnects; }

  std::mutex mu;
  DescriptorFfi descriptor_;
  JointMap joints{{"j1", 0.0}, {"j2", 0.0}};
  std::vector<JointMap> writes;
  std::vector<PushedFrame> images;
  std::vector<bool> torque_calls;
  std::function<void()> on_read;
  bool fail_read = false;
  bool fail_connect = false;
  std::atomic<int> descriptor_calls{0};
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
};

// An operator device that reports a settable pose.
class SimHostOperator : public OperatorCallbacks {
 public:
  explicit SimHostOperator(DescriptorFfi descriptor = two_joint_host_descriptor("sim-leader"))
      : descriptor_(std::move(descriptor)) {}
  DescriptorFfi descriptor() override { return descriptor_; }
  TeleopResult<JointMap> read_joints() override {
    if (on_read) on_read();
    std::lock_guard lock(mu);
    if (fail_read) return err(TeleopError::driver("encoder unplugged"));
    return joints;
  }

  std::mutex mu;
  DescriptorFfi descriptor_;
  JointMap joints{{"j1", 0.0}, {"j2", 0.0}};
  std::function<void()> on_read;
  bool fail_read = false;
};

// A loopback session config with a meeting id of its own.
inline SessionConfig loopback_config(const std::string& meeting, const std::string& name) {
  SessionConfig c;
  c.meeting_id = meeting;
  c.name = name;
  c.robot_id = "sim-arm";
  c.loopback = true;
  return c;
}

}  // namespace teleop::testing

// A simulated arm implementing ArmDriver, for tests, benchmarks and the demo program.
//
// The arm follows every written target at once (an ideal servo), records what the
// runtime asked of it, and can be told to fail or to stall inside a callback. Every
// operation is thread-safe: the stall watchdog calls torque_enable on its own thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/descriptors.hpp"
#include "teleop/follower/follower_runtime_arm.hpp"

namespace teleop::testing {

class SimArm final : public ArmDriver {
 public:
  struct TorqueCall {
    bool on;
    std::string thread_name;  // the calling thread's name (as /proc shows it)
    std::chrono::steady_clock::time_point at;
    int sched_policy = -1;  // the calling thread's scheduling policy (SCHED_OTHER, SCHED_FIFO)
  };

  // A six-joint arm with one group "arm" of joints j0..j5 in degrees, all at 0.
  static RobotDescriptor default_descriptor(std::size_t joints = 6) {
    return sim_arm_descriptor(joints);
  }

  explicit SimArm(RobotDescriptor descriptor = default_descriptor(), JointLimits limits = {})
      : descriptor_(std::move(descriptor)), limits_(std::move(limits)) {
    for (const auto& g : descriptor_.groups)
      for (const auto& n : g.names) joints_[n] = 0.0;
  }

  // ---- ArmDriver
  RobotDescriptor descriptor() override { return descriptor_; }
  JointLimits limits() override { return limits_; }

  Result<JointMap, DeviceError> read() override {
    std::unique_lock lock(mu_);
    ++reads_;
    if (fail_read_) return err(DeviceError::failure("bus read timeout"));
    JointMap out = joints_;
    for (const auto& name : hide_joints_) out.erase(name);
    for (const auto& [name, v] : extra_joints_) out[name] = v;
    return out;
  }

  Status<DeviceError> write_joints(const JointMap& target) override {
    block_if_asked();
    std::unique_lock lock(mu_);
    ++writes_;
    if (fail_write_) return err(DeviceError::failure("bus write failed"));
    if (log_writes_) writes_log_.push_back(target);
    for (const auto& [name, v] : target) {
      auto it = joints_.find(name);
      if (it != joints_.end()) it->second = v;
    }
    return ok_unit;
  }

  Result<std::optional<ArmTelemetry>, DeviceError> telemetry() override {
    std::unique_lock lock(mu_);
    ++telemetry_reads_;
    if (fail_telemetry_) return err(DeviceError::failure("telemetry read timeout"));
    ArmTelemetry t;
    for (const auto& [name, v] : joints_) {
      t.load[name] = 0.1;
      t.temp_c[name] = 30.0;
      (void)v;
    }
    return std::optional<ArmTelemetry>(std::move(t));
  }

  Status<DeviceError> torque_enable(bool on) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    int policy = -1;
    sched_param param{};
    (void)pthread_getschedparam(pthread_self(), &policy, &param);
    std::unique_lock lock(mu_);
    torque_calls_.push_back({on, name, std::chrono::steady_clock::now(), policy});
    cv_.notify_all();
    if (block_torque_) {
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !block_torque_; });
    }
    if (!supports_torque_) return err(DeviceError::unsupported("torque_enable"));
    torque_on_ = on;
    return ok_unit;
  }

  Status<DeviceError> connect() override {
    std::unique_lock lock(mu_);
    ++connects_;
    if (fail_connect_) return err(DeviceError::failure("no servo bus at /dev/ttyUSB0"));
    return ok_unit;
  }

  void disconnect() override {
    std::unique_lock lock(mu_);
    ++disconnects_;
  }

  // ---- test controls
  void set_fail_connect(bool v) {
    std::unique_lock l(mu_);
    fail_connect_ = v;
  }
  void set_fail_read(bool v) {
    std::unique_lock l(mu_);
    fail_read_ = v;
  }
  // Whether each write is kept in writes_log() (the default). Benchmarks turn it off so
  // that what they count is the runtime's work, not the log's copies.
  void set_log_writes(bool v) {
    std::unique_lock l(mu_);
    log_writes_ = v;
  }
  void set_fail_telemetry(bool v) {
    std::unique_lock l(mu_);
    fail_telemetry_ = v;
  }
  void set_fail_write(bool v) {
    std::unique_lock l(mu_);
    fail_write_ = v;
  }
  void set_supports_torque(bool v) {
    std::unique_lock l(mu_);
    supports_torque_ = v;
  }
  void hide_joint(std::string name) {
    std::unique_lock l(mu_);
    hide_joints_.push_back(std::move(name));
  }
  void set_extra_joint(std::string name, double v) {
    std::unique_lock l(mu_);
    extra_joints_.emplace_back(std::move(name), v);
  }
  void set_joint(const std::string& name, double v) {
    std::unique_lock l(mu_);
    joints_[name] = v;
  }

  // The next write_joints blocks until release_block() (it holds the runtime's
  // driver lock meanwhile; the stall watchdog's torque cut may run beside it).
  void block_next_write() {
    std::unique_lock l(mu_);
    block_ = true;
    blocked_ = false;
  }
  // The next torque_enable blocks until release_block(), once it has been noted.
  void block_next_torque() {
    std::unique_lock l(mu_);
    block_torque_ = true;
    blocked_ = false;
  }
  void wait_until_blocked() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return blocked_; });
  }
  void release_block() {
    std::unique_lock l(mu_);
    block_ = false;
    block_torque_ = false;
    cv_.notify_all();
  }

  // Waits (up to `timeout`) until a torque call has been made; returns it.
  std::optional<TorqueCall> wait_torque_call(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !torque_calls_.empty(); })) return std::nullopt;
    return torque_calls_.front();
  }

  JointMap joints() const {
    std::unique_lock l(mu_);
    return joints_;
  }
  std::vector<JointMap> writes_log() const {
    std::unique_lock l(mu_);
    return writes_log_;
  }
  std::vector<TorqueCall> torque_calls() const {
    std::unique_lock l(mu_);
    return torque_calls_;
  }
  bool torque_on() const {
    std::unique_lock l(mu_);
    return torque_on_;
  }
  int connects() const {
    std::unique_lock l(mu_);
    return connects_;
  }
  int disconnects() const {
    std::unique_lock l(mu_);
    return disconnects_;
  }
  int telemetry_reads() const {
    std::unique_lock l(mu_);
    return telemetry_reads_;
  }
  int reads() const {
    std::unique_lock l(mu_);
    return reads_;
  }
  int writes() const {
    std::unique_lock l(mu_);
    return writes_;
  }

 private:
  void block_if_asked() {
    std::unique_lock l(mu_);
    if (!block_) return;
    blocked_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !block_; });
  }

  RobotDescriptor descriptor_;
  JointLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  JointMap joints_;
  std::vector<std::string> hide_joints_;
  std::vector<std::pair<std::string, double>> extra_joints_;
  std::vector<JointMap> writes_log_;
  std::vector<TorqueCall> torque_calls_;
  bool fail_connect_ = false, fail_read_ = false, fail_write_ = false, fail_telemetry_ = false;
  int telemetry_reads_ = 0;
  bool log_writes_ = true;
  bool supports_torque_ = true, torque_on_ = true;
  bool block_ = false, block_torque_ = false, blocked_ = false;
  int connects_ = 0, disconnects_ = 0, reads_ = 0, writes_ = 0;
};

}  // namespace teleop::testing

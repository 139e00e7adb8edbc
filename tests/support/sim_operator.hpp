// A simulated operator device implementing OperatorSource, for tests, benchmarks and the
// demo program.
//
// The runtime owns its OperatorSource, so the device's state lives in a shared
// `SimOperatorPad` that the test (or the demo) keeps and moves: set joints, sweep them,
// make reads fail or take time. Every operation is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "teleop/leader/leader_runtime.hpp"

namespace teleop::testing {

class SimOperatorPad {
 public:
  explicit SimOperatorPad(RobotDescriptor descriptor) : descriptor_(std::move(descriptor)) {
    for (const auto& g : descriptor_.groups)
      for (const auto& n : g.names) joints_[n] = 0.0;
  }

  RobotDescriptor descriptor() const {
    std::lock_guard l(mu_);
    return descriptor_;
  }

  Result<JointMap, OperatorError> read() {
    std::chrono::microseconds delay{};
    {
      std::lock_guard l(mu_);
      ++reads_;
      delay = read_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard l(mu_);
    if (fail_) return err(OperatorError::failure("operator device unplugged"));
    JointMap out = joints_;
    for (const auto& name : hidden_) out.erase(name);
    return out;
  }

  void set_joint(const std::string& name, double v) {
    std::lock_guard l(mu_);
    joints_[name] = v;
  }
  // Every joint to the same value.
  void set_all(double v) {
    std::lock_guard l(mu_);
    for (auto& [n, x] : joints_) x = v;
  }
  void set_fail(bool v) {
    std::lock_guard l(mu_);
    fail_ = v;
  }
  void hide_joint(std::string name) {
    std::lock_guard l(mu_);
    hidden_.push_back(std::move(name));
  }
  void set_read_delay(std::chrono::microseconds d) {
    std::lock_guard l(mu_);
    read_delay_ = d;
  }
  JointMap joints() const {
    std::lock_guard l(mu_);
    return joints_;
  }
  int reads() const {
    std::lock_guard l(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  RobotDescriptor descriptor_;
  JointMap joints_;
  std::vector<std::string> hidden_;
  std::chrono::microseconds read_delay_{};
  bool fail_ = false;
  int reads_ = 0;
};

class SimOperator final : public OperatorSource {
 public:
  explicit SimOperator(std::shared_ptr<SimOperatorPad> pad) : pad_(std::move(pad)) {}
  RobotDescriptor descriptor() override { return pad_->descriptor(); }
  Result<JointMap, OperatorError> read_joints() override { return pad_->read(); }

 private:
  std::shared_ptr<SimOperatorPad> pad_;
};

}  // namespace teleop::testing

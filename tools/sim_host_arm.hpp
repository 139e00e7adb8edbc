// A simulated arm as a host hands it to a follower handle, shared by the run program and
// the room benchmarks: the joints it is made with, each within ±3 rad and starting at 0.
// A write first goes to the write hook (where a latency probe stamps it), then moves the
// joints and is counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "ffi/callbacks.hpp"

namespace teleop::tools {

class SimHostArm : public ArmCallbacks {
 public:
  using WriteHook = std::function<void(const JointMap&)>;

  SimHostArm(DescriptorFfi descriptor, const std::vector<std::string>& joints,
             WriteHook on_write = {})
      : descriptor_(std::move(descriptor)), on_write_(std::move(on_write)) {
    JointMap zero;
    for (const auto& j : joints) {
      zero[j] = 0.0;
      limits_.push_back({j, -3.0, 3.0});
    }
    (void)pose_.with([&](JointMap& pose) { pose = std::move(zero); });
  }

  DescriptorFfi descriptor() override { return descriptor_; }
  std::vector<JointLimit> limits() override { return limits_; }
  TeleopResult<JointMap> read_joints() override {
    auto pose = pose_.with([](const JointMap& p) { return p; });
    if (!pose) return err(TeleopError::state(pose.error().detail));
    return std::move(*pose);
  }
  TeleopStatus write_joints(const JointMap& joints) override {
    if (on_write_) on_write_(joints);
    auto moved = pose_.with([&](JointMap& pose) {
      for (const auto& [name, v] : joints) pose[name] = v;
    });
    if (!moved) return err(TeleopError::state(moved.error().detail));
    writes_.fetch_add(1, std::memory_order_relaxed);
    return ok_unit;
  }

  std::uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }

 private:
  const DescriptorFfi descriptor_;
  std::vector<JointLimit> limits_;
  const WriteHook on_write_;
  Guarded<JointMap> pose_{"simulated arm poisoned"};
  std::atomic<std::uint64_t> writes_{0};
};

}  // namespace teleop::tools

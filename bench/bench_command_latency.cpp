// Command-to-apply latency over the loopback net: from the start of the leader tick that
// read the operator's pose to the arm write that carries it, with the leader and the
// follower each ticked at the same rate from their own thread.
//
// Counters: p50_us and p99_us of the latency, samples, and goal_us (one follower period
// plus 100 microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <compare>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "support/sim_operator.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/leader/leader_runtime.hpp"
#include "teleop/transport/loopback.hpp"

namespace {

using namespace teleop;
using Steady = std::chrono::steady_clock;

// An ideal arm that notes when each new value of j0 was first written.
class TimedArm final : public ArmDriver {
 public:
  explicit TimedArm(std::size_t capacity) : first_write_(capacity, Steady::time_point{}) {}
  RobotDescriptor descriptor() override { return inner_.descriptor(); }
  JointLimits limits() override { return inner_.limits(); }
  Result<JointMap, ArmError> read() override { return inner_.read(); }
  Status<ArmError> write_joints(const JointMap& target) override {
    const auto now = Steady::now();
    auto it = target.find("j0");
    if (it != target.end() && it->second >= 1.0) {
      const auto index = static_cast<std::size_t>(it->second);
      std::lock_guard l(mu_);
      if (index < first_write_.size() && first_write_[index] == Steady::time_point{})
        first_write_[index] = now;
    }
    return inner_.write_joints(target);
  }
  std::optional<ArmTelemetry> telemetry() override { return std::nullopt; }
  Status<ArmError> torque_enable(bool on) override { return inner_.torque_enable(on); }
  Status<ArmError> connect() override { return inner_.connect(); }
  void disconnect() override { inner_.disconnect(); }

  std::vector<Steady::time_point> first_writes() {
    std::lock_guard l(mu_);
    return first_write_;
  }

 private:
  teleop::testing::SimArm inner_;
  std::mutex mu_;
  std::vector<Steady::time_point> first_write_;
};

// Runs `body` at `hz` until `stop`, on deadlines of the machine clock.
template <class F>
void paced(std::uint32_t hz, const std::atomic<bool>& stop, F&& body) {
  const auto period =
      std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / hz));
  auto deadline = Steady::now();
  while (!stop.load(std::memory_order_relaxed)) {
    body();
    deadline += period;
    const auto now = Steady::now();
    if (deadline > now) {
      std::this_thread::sleep_until(deadline);
    } else {
      deadline = now;
    }
  }
}

void BM_CommandToApplyLatency(benchmark::State& state) {
  const auto hz = static_cast<std::uint32_t>(state.range(0));
  const std::size_t commands = static_cast<std::size_t>(hz) * 3;  // three seconds of commands
  std::vector<double> latencies_us;

  for (auto _ : state) {
    const teleop::testing::LoopbackMeeting meeting("bench-command-latency");
    auto arm = std::make_shared<TimedArm>(commands + 2);
    auto clock = std::make_shared<SystemClock>();

    FollowerRuntimeConfig fc;
    fc.safety.slew = Slew::uniform(1e9);
    fc.safety.max_staleness_ms = 1e6;
    fc.safety.watchdog_timeout_s = 1.0;
    fc.control_hz = hz;
    fc.observation_hz = 50;
    auto follower =
        FollowerRuntime::build_core(fc, join_loopback(meeting.id(), "robot"), arm, clock).value();
    if (!follower->connect().ok()) {
      state.SkipWithError("follower connect failed");
      return;
    }

    auto pad = std::make_shared<teleop::testing::SimOperatorPad>(
        teleop::testing::SimArm::default_descriptor());
    LeaderRuntimeConfig lc;
    lc.publish_hz = hz;
    lc.heartbeat_hz = 10;
    auto leader = LeaderRuntime::create(lc, join_loopback(meeting.id(), "operator"),
                                        std::make_unique<teleop::testing::SimOperator>(pad), clock)
                      .value();
    (void)leader->attach();

    std::atomic<bool> stop_follower{false};
    std::thread follower_thread([&] { paced(hz, stop_follower, [&] { (void)follower->tick(); }); });

    // Adopt, claim, hold the deadman.
    const auto until = Steady::now() + std::chrono::seconds(10);
    while (leader->robot_peer().value().empty() && Steady::now() < until) {
      (void)leader->tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool held = leader->claim_control(5.0).value_or(false) && leader->hold_deadman(true).ok();
    if (!held) {
      stop_follower = true;
      follower_thread.join();
      state.SkipWithError("could not take control of the robot");
      return;
    }

    std::vector<Steady::time_point> sent(commands + 2);
    std::size_t next = 1;
    std::atomic<bool> stop_leader{false};
    paced(hz, stop_leader, [&] {
      pad->set_all(static_cast<double>(next));
      sent[next] = Steady::now();
      (void)leader->tick();
      if (++next > commands) stop_leader = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_follower = true;
    follower_thread.join();
    leader->disconnect();
    follower->disconnect();

    const auto applied = arm->first_writes();
    for (std::size_t i = 1; i <= commands; ++i) {
      if (applied[i] == Steady::time_point{}) continue;
      latencies_us.push_back(
          std::chrono::duration<double, std::micro>(applied[i] - sent[i]).count());
    }
  }

  std::sort(latencies_us.begin(), latencies_us.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  const auto pick = [&](double f) {
    if (latencies_us.empty()) return 0.0;
    const auto i =
        static_cast<std::size_t>(std::ceil(f * static_cast<double>(latencies_us.size()))) - 1;
    return latencies_us[std::min(i, latencies_us.size() - 1)];
  };
  state.counters["p50_us"] = pick(0.50);
  state.counters["p99_us"] = pick(0.99);
  state.counters["samples"] = static_cast<double>(latencies_us.size());
  state.counters["goal_us"] = 1e6 / static_cast<double>(hz) + 100.0;
}

BENCHMARK(BM_CommandToApplyLatency)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

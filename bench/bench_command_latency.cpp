// Command-to-apply latency over the loopback net: from the start of the leader tick that
// read the operator's pose to the arm write that carries it, with the leader and the
// follower each ticked at the same rate from their own thread. The follower runs the
// runtimes' own paced loop (`run_paced`, behind ticks(hz, n)), so its wake-ups are the
// product's.
//
// Every command sent is counted: a command that a newer one overtook before the arm saw
// it is applied when the first newer one is written (its intent reached the arm then).
//
// Counters: p50_us and p99_us of the latency, samples, superseded (the share of commands
// only a newer one carried), goal_us (one follower period plus 100 microseconds), and
// follower_cpu_pct (the follower thread's CPU time over its wall time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <compare>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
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
  Result<JointMap, DeviceError> read() override { return inner_.read(); }
  Status<DeviceError> write_joints(const JointMap& target) override {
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
  Status<DeviceError> torque_enable(bool on) override { return inner_.torque_enable(on); }
  Status<DeviceError> connect() override { return inner_.connect(); }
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
  // How the follower's loop waits: 0 as configured by default, 1 with a real-time
  // priority (where the host permits it), 2 spinning through the last 100 microseconds,
  // 3 the loop the runtimes had before (std::this_thread::sleep_until on the steady clock
  // at the thread's default timer slack: `paced` above), kept as the baseline; 4 as a host
  // asks through the follower's and the leader's settings: both ticking threads at real-
  // time priority 50 and the process's memory locked (where the host permits it).
  PacedOptions wait;
  if (state.range(1) == 1) wait.realtime_priority = 50;
  if (state.range(1) == 2) wait.spin = std::chrono::microseconds(100);
  if (state.range(1) == 4) wait = PacedOptions{.realtime_priority = 50, .lock_memory = true};
  const std::size_t commands = static_cast<std::size_t>(hz) * 3;  // three seconds of commands
  std::vector<double> latencies_us;
  std::size_t superseded = 0, never = 0, sent_total = 0;
  double follower_wall_s = 0.0, follower_cpu_total_s = 0.0;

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
    if (state.range(1) == 4) fc.paced = wait;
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
    if (state.range(1) == 4) lc.paced = wait;
    auto leader = LeaderRuntime::create(lc, join_loopback(meeting.id(), "operator"),
                                        std::make_unique<teleop::testing::SimOperator>(pad), clock)
                      .value();
    (void)leader->attach();

    std::atomic<bool> stop_follower{false};
    double follower_cpu_s = 0.0;
    const auto follower_start = Steady::now();
    std::thread follower_thread([&] {
      const double c0 = teleop::bench::thread_cpu_s();
      if (state.range(1) == 3) {
        paced(hz, stop_follower, [&] { (void)follower->tick(); });
      } else {
        run_paced(
            hz, UINT64_MAX,
            [&] {
              (void)follower->tick();
              return !stop_follower.load(std::memory_order_relaxed);
            },
            wait);
      }
      follower_cpu_s = teleop::bench::thread_cpu_s() - c0;
    });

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

    // The leader ticks on this thread: under mode 4 at its settings' priority.
    std::optional<ScopedRealtime> leader_realtime;
    if (state.range(1) == 4) leader_realtime.emplace(lc.paced.realtime_priority, "the leader");
    // A quarter second of commands before the counted ones: the follower goes ACTIVE once
    // the deadman hold reaches it, and the start-up is not what is measured.
    {
      std::size_t warm = 0;
      std::atomic<bool> stop_warm{false};
      paced(hz, stop_warm, [&] {
        pad->set_all(0.5);
        (void)leader->tick();
        if (++warm >= hz / 4) stop_warm = true;
      });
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
    leader_realtime.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_follower = true;
    follower_thread.join();
    follower_wall_s += std::chrono::duration<double>(Steady::now() - follower_start).count();
    follower_cpu_total_s += follower_cpu_s;
    leader->disconnect();
    follower->disconnect();

    // Walk back from the newest command: the earliest write of it or of any newer one.
    const auto applied = arm->first_writes();
    std::vector<double> run_us(commands + 1, -1.0);
    Steady::time_point earliest{};
    for (std::size_t i = commands; i >= 1; --i) {
      if (applied[i] != Steady::time_point{}) {
        if (earliest == Steady::time_point{} || applied[i] < earliest) earliest = applied[i];
      } else {
        ++superseded;
      }
      if (earliest != Steady::time_point{}) {
        run_us[i] = std::chrono::duration<double, std::micro>(earliest - sent[i]).count();
      } else {
        ++never;
      }
    }
    for (std::size_t i = 1; i <= commands; ++i) {
      // A command no write ever carried counts as the longest wait of the run.
      latencies_us.push_back(run_us[i] >= 0.0 ? run_us[i] : 1e9);
    }
    sent_total += commands;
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
  state.counters["superseded"] =
      sent_total == 0 ? 0.0 : static_cast<double>(superseded) / static_cast<double>(sent_total);
  state.counters["never_applied"] = static_cast<double>(never);
  state.counters["follower_cpu_pct"] =
      follower_wall_s > 0.0 ? 100.0 * follower_cpu_total_s / follower_wall_s : 0.0;
}

BENCHMARK(BM_CommandToApplyLatency)
    ->ArgsProduct({{200, 1000}, {3, 0, 1, 2, 4}})
    ->ArgNames({"hz", "wait"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

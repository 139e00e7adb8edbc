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
// only a newer one carried), and follower_cpu_pct (the follower thread's CPU time over its
// wall time). The floor: beside the counted commands, in the same seconds, runs the bare
// loop (bench_floor.hpp: a process of its own under SCHED_FIFO with its memory locked, at
// the priority this mode's follower asks for, normal priority otherwise) for as many
// periods (one iteration per mode: the product and its floor make one pair), and floor_p99_us is
// its p99 lateness per period (a stall of n periods counts n late periods, as this
// benchmark counts every command a stall holds up; floor_wake_p99_us counts it once); goal_us is
// one period + floor_p99_us + 100 microseconds, over_goal is p99_us / goal_us (at most 1 meets it),
// load the machine's 1-minute load average.
//
// Where the time goes, per command (p99 of each, microseconds): leader_p99_us from the start
// of the leader tick to the end of its send (the loopback net hands the frame to the follower
// on the leader's thread, so the follower holds it then), wait_p99_us from there to the start
// of the first follower tick after it, and apply_p99_us from that tick's start to its arm
// write. Per follower tick: late_p99_us (how much later than one period after the tick before
// it a tick started) and tick_p99_us (its wall time). Per batch of 100 ticks (read around the
// batch, not inside each tick: each reading is a system call): tick_cpu_p99_us (the batch's
// mean CPU time per tick, p99 over batches), blocked_switches (times the thread gave up the
// CPU of its own accord: it waited on a lock or for a page) and preempted_switches (times it
// was switched out).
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

#include <sys/resource.h>

#include "bench_floor.hpp"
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
// Follower ticks per reading of its thread's CPU time and context switches.
constexpr std::size_t kBatch = 100;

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
  Result<std::optional<ArmTelemetry>, DeviceError> telemetry() override {
    return std::optional<ArmTelemetry>();
  }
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
  std::vector<double> leader_us, wait_us, apply_us, late_us, tick_us, tick_cpu_us;
  std::uint64_t blocked_switches = 0, preempted_switches = 0;
  std::vector<double> floor_p99_us, floor_wake_p99_us;
  double load = 0.0;
  std::size_t superseded = 0, never = 0, sent_total = 0;
  double follower_wall_s = 0.0, follower_cpu_total_s = 0.0;

  for (auto _ : state) {
    load += teleop::bench::load_1min();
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
    // Every follower tick's start and end (the steady clock, read without a system call),
    // and per batch of kBatch ticks the thread's CPU time and context switches: reading
    // those costs a system call each (about 6 us here), which inside every tick would
    // delay the tick it measures. Room for the whole run is made before the ticks start.
    struct TickRecord {
      Steady::time_point start, end;
    };
    struct BatchRecord {
      double cpu_s = 0.0;
      long voluntary = 0, involuntary = 0;
    };
    std::vector<TickRecord> ticks;
    std::vector<BatchRecord> batches;
    ticks.reserve(static_cast<std::size_t>(hz) * 60);
    batches.reserve(ticks.capacity() / kBatch + 1);
    const auto follower_start = Steady::now();
    std::thread follower_thread([&] {
      const double c0 = teleop::bench::thread_cpu_s();
      rusage r0{};
      double b0 = c0;
      (void)getrusage(RUSAGE_THREAD, &r0);
      const auto timed_tick = [&] {
        TickRecord t;
        t.start = Steady::now();
        (void)follower->tick();
        t.end = Steady::now();
        if (ticks.size() < ticks.capacity()) ticks.push_back(t);
        if (ticks.size() % kBatch == 0 && batches.size() < batches.capacity()) {
          rusage r1{};
          const double b1 = teleop::bench::thread_cpu_s();
          (void)getrusage(RUSAGE_THREAD, &r1);
          batches.push_back({b1 - b0, r1.ru_nvcsw - r0.ru_nvcsw, r1.ru_nivcsw - r0.ru_nivcsw});
          b0 = b1;
          r0 = r1;
        }
      };
      if (state.range(1) == 3) {
        paced(hz, stop_follower, timed_tick);
      } else {
        run_paced(
            hz, UINT64_MAX,
            [&] {
              timed_tick();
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
    std::vector<Steady::time_point> sent(commands + 2), delivered(commands + 2);
    std::size_t next = 1;
    std::atomic<bool> stop_leader{false};
    // The floor, beside the counted commands in the same seconds: the bare loop for as many
    // periods, at the priority this mode's follower asks for.
    teleop::bench::FloorBeside floor_beside(hz, commands, wait.realtime_priority);
    paced(hz, stop_leader, [&] {
      pad->set_all(static_cast<double>(next));
      sent[next] = Steady::now();
      (void)leader->tick();
      delivered[next] = Steady::now();
      if (++next > commands) stop_leader = true;
    });
    {
      const auto floor = floor_beside.take();
      floor_p99_us.push_back(floor.p(0.99));
      floor_wake_p99_us.push_back(floor.wake_p(0.99));
    }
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

    // The parts of each command's way: the leader's tick, the wait for the next follower
    // tick, and that tick up to its write (when it wrote this command or a newer one).
    const auto us = [](Steady::duration d) {
      return std::chrono::duration<double, std::micro>(d).count();
    };
    std::size_t k = 0;
    for (std::size_t i = 1; i <= commands; ++i) {
      leader_us.push_back(us(delivered[i] - sent[i]));
      while (k < ticks.size() && ticks[k].start < delivered[i]) ++k;
      if (k == ticks.size()) break;
      wait_us.push_back(us(ticks[k].start - delivered[i]));
      if (run_us[i] >= 0.0) apply_us.push_back(run_us[i] - us(ticks[k].start - sent[i]));
    }
    const auto period = std::chrono::duration<double, std::micro>(1e6 / hz).count();
    for (std::size_t t = 0; t < ticks.size(); ++t) {
      if (t > 0) late_us.push_back(std::max(0.0, us(ticks[t].start - ticks[t - 1].start) - period));
      tick_us.push_back(us(ticks[t].end - ticks[t].start));
    }
    for (const auto& b : batches) {
      tick_cpu_us.push_back(b.cpu_s * 1e6 / kBatch);
      blocked_switches += static_cast<std::uint64_t>(b.voluntary);
      preempted_switches += static_cast<std::uint64_t>(b.involuntary);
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
  // The goal: one period, plus the bare loop's p99 lateness from the same seconds, plus
  // 0.1 ms (with one iteration, the bare run beside it).
  const double floor_p99 =
      floor_p99_us.empty() ? 0.0 : *std::max_element(floor_p99_us.begin(), floor_p99_us.end());
  state.counters["floor_p99_us"] = floor_p99;
  state.counters["floor_wake_p99_us"] =
      floor_wake_p99_us.empty()
          ? 0.0
          : *std::max_element(floor_wake_p99_us.begin(), floor_wake_p99_us.end());
  state.counters["goal_us"] = 1e6 / static_cast<double>(hz) + floor_p99 + 100.0;
  state.counters["over_goal"] = pick(0.99) / (1e6 / static_cast<double>(hz) + floor_p99 + 100.0);
  state.counters["load"] =
      load / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["superseded"] =
      sent_total == 0 ? 0.0 : static_cast<double>(superseded) / static_cast<double>(sent_total);
  state.counters["never_applied"] = static_cast<double>(never);
  const auto p99 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return teleop::bench::percentile(v, 0.99);
  };
  state.counters["leader_p99_us"] = p99(leader_us);
  state.counters["wait_p99_us"] = p99(wait_us);
  state.counters["apply_p99_us"] = p99(apply_us);
  state.counters["late_p99_us"] = p99(late_us);
  state.counters["tick_p99_us"] = p99(tick_us);
  state.counters["tick_cpu_p99_us"] = p99(tick_cpu_us);
  state.counters["blocked_switches"] = static_cast<double>(blocked_switches);
  state.counters["preempted_switches"] = static_cast<double>(preempted_switches);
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

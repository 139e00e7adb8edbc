// E-stop latency through the real handle path over the loopback net: from the call of
// FollowerHandle::estop to the last arm write that started after it (0 when none did),
// with an operator commanding the robot from its own thread so that every tick writes.
// Two roads: from inside the host's write_joints callback, and from another host thread
// while the host thread runs ticks(hz, n). Goal: at most one control period.
//
// The trip point varies from sample to sample, so that the call meets the tick in every
// phase: on the callback road at the start of a write or after its work; on the other
// road at a tenth of a period steps (0.0 .. 0.9, and a little jitter) after a write began.
//
// Counters: p50_us / p99_us / max_us of that latency, writes_after (most writes that
// started after an e-stop call in one sample), call_p50_us / call_p99_us / call_max_us and
// call_cpu_p50_us (wall and thread CPU time of the estop() call itself), tick_wall_us /
// tick_cpu_us (host thread per tick, to tell preemption from work), samples, goal_us (one
// period).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <compare>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/follower_handle.hpp"
#include "support/commanding_operator.hpp"
#include "support/loopback_meeting.hpp"
#include "support/sim_host_devices.hpp"

namespace {

using namespace teleop;
using Steady = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The host's arm: notes the start of every write and whether it began after the e-stop
// call, and runs the chosen step inside one write.
class BenchArm final : public testing::SimHostArm {
 public:
  TeleopStatus write_joints(const JointMap& target) override {
    const std::int64_t t = now_ns();
    const int n = ++writes;
    if (t > estop_ns.load()) {
      ++writes_after;
      last_after_ns = t;
    }
    if (n == trigger_at.load() && inside_write && !after_work.load()) inside_write();
    auto out = testing::SimHostArm::write_joints(target);
    if (n == trigger_at.load() && inside_write && after_work.load()) inside_write();
    return out;
  }

  void arm_sample(int trigger) {
    writes_after = 0;
    last_after_ns = 0;
    estop_ns = std::numeric_limits<std::int64_t>::max();
    trigger_at = trigger;
  }

  std::atomic<int> writes{0};
  std::atomic<int> writes_after{0};
  std::atomic<std::int64_t> last_after_ns{0};
  std::atomic<std::int64_t> estop_ns{std::numeric_limits<std::int64_t>::max()};
  std::atomic<int> trigger_at{-1};
  std::atomic<bool> after_work{false};  // the callback road trips after the write's work
  std::function<void()> inside_write;   // set before the ticks start
};

enum class Road { Callback = 0, OtherThread = 1 };

double percentile(std::vector<double> v, double f) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  const auto i = static_cast<std::size_t>(std::ceil(f * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

void BM_EstopLatency(benchmark::State& state) {
  const auto hz = static_cast<std::uint32_t>(state.range(0));
  const auto road = static_cast<Road>(state.range(1));
  constexpr int kSamples = 60;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
  const std::uint64_t batch_ticks = std::max<std::uint64_t>(40, hz / 5);

  std::vector<double> latency_us, call_us, call_cpu_us;
  double tick_wall_us = 0.0, tick_cpu_us = 0.0;
  std::uint64_t ticks_run = 0;
  int writes_after_max = 0;

  for (auto _ : state) {
    const teleop::testing::LoopbackMeeting meeting("bench-estop");
    auto arm = std::make_shared<BenchArm>();
    FollowerSettings fs;
    fs.control_hz = hz;
    fs.safety.watchdog_timeout_s = 5.0;
    fs.safety.max_staleness_ms = 1e6;
    fs.safety.slew = 1e9;
    FollowerHandle robot(teleop::testing::loopback_config(meeting.id(), "robot"), fs, arm);
    teleop::testing::CommandingOperator op(teleop::testing::loopback_config(meeting.id(), "op"));
    if (!robot.connect().ok() || !op.take_control(robot, [&] { return arm->writes.load(); })) {
      state.SkipWithError("could not bring the robot under command");
      return;
    }
    op.start();

    std::atomic<double> call_wall{0.0}, call_cpu{0.0};
    const auto timed_estop = [&] {
      const double cpu0 = thread_cpu_us();
      const auto t0 = Steady::now();
      arm->estop_ns = now_ns();
      (void)robot.estop("bench");
      call_wall = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
      call_cpu = thread_cpu_us() - cpu0;
    };
    arm->inside_write = road == Road::Callback ? std::function<void()>(timed_estop) : nullptr;

    for (int sample = 0; sample < kSamples; ++sample) {
      // Back under command: the host clears, the operator claims again.
      robot.clear_estop();
      const int start = arm->writes.load();
      const auto until = Steady::now() + std::chrono::seconds(10);
      while ((robot.state() != SafeState::Active || arm->writes.load() < start + 3) &&
             Steady::now() < until) {
        (void)robot.tick(0);
        std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / hz));
      }
      if (robot.state() != SafeState::Active) {
        state.SkipWithError("the robot did not come back under command");
        return;
      }
      const int trigger = arm->writes.load() + 10 + sample % 7;
      arm->arm_sample(trigger);
      arm->after_work = sample % 2 == 1;
      // The other road trips a tenth of a period further into the tick each sample, with
      // a little jitter so that it does not lock onto the tick's own steps.
      const auto delay = period * (sample % 10) / 10 + std::chrono::microseconds(sample % 3 * 7);

      std::thread other;
      if (road == Road::OtherThread) {
        other = std::thread([&, delay] {
          while (arm->writes.load() < trigger) std::this_thread::yield();
          if (delay.count() > 0) std::this_thread::sleep_until(Steady::now() + delay);
          timed_estop();
        });
      }
      const double cpu0 = thread_cpu_us();
      const auto t0 = Steady::now();
      (void)robot.ticks(hz, batch_ticks);
      tick_wall_us += std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
      tick_cpu_us += thread_cpu_us() - cpu0;
      ticks_run += batch_ticks;
      if (other.joinable()) other.join();

      const std::int64_t called = arm->estop_ns.load();
      const std::int64_t last = arm->last_after_ns.load();
      latency_us.push_back(last > called ? static_cast<double>(last - called) / 1e3 : 0.0);
      writes_after_max = std::max(writes_after_max, arm->writes_after.load());
      call_us.push_back(call_wall.load());
      call_cpu_us.push_back(call_cpu.load());
    }
    op.stop();
    robot.disconnect();
  }

  state.counters["p50_us"] = percentile(latency_us, 0.5);
  state.counters["p99_us"] = percentile(latency_us, 0.99);
  state.counters["max_us"] = percentile(latency_us, 1.0);
  state.counters["writes_after"] = writes_after_max;
  state.counters["call_p50_us"] = percentile(call_us, 0.5);
  state.counters["call_p99_us"] = percentile(call_us, 0.99);
  state.counters["call_max_us"] = percentile(call_us, 1.0);
  state.counters["call_cpu_p50_us"] = percentile(call_cpu_us, 0.5);
  state.counters["tick_wall_us"] = ticks_run ? tick_wall_us / static_cast<double>(ticks_run) : 0;
  state.counters["tick_cpu_us"] = ticks_run ? tick_cpu_us / static_cast<double>(ticks_run) : 0;
  state.counters["samples"] = static_cast<double>(latency_us.size());
  state.counters["goal_us"] = 1e6 / static_cast<double>(hz);
}

BENCHMARK(BM_EstopLatency)
    ->ArgNames({"hz", "road"})
    ->Args({200, static_cast<int>(Road::Callback)})
    ->Args({200, static_cast<int>(Road::OtherThread)})
    ->Args({1000, static_cast<int>(Road::Callback)})
    ->Args({1000, static_cast<int>(Road::OtherThread)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

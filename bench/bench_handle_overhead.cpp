// What the binding handles add to a tick, read beside the runtime they wrap.
//
// Follower: FollowerHandle::tick beside FollowerRuntime::tick, both over the loopback net
// with the same host arm behind the same callback adapter, the same configuration and clock,
// paced at 200 Hz, while the same kind of leader (a leader runtime on a thread of its own,
// streaming a moving pose at 200 Hz) holds the lease, so each tick writes the arm and reports
// what it applied.
//
// Leader: LeaderHandle::tick beside LeaderRuntime::tick, with the same host operator device
// behind the same callback adapter, configuration and clock, paced at 200 Hz and publishing
// every tick, while holding the lease of a follower runtime that ticks on a thread of its own.
//
// Counters (microseconds): p50_us, p99_us of wall time; cpu_p50_us, cpu_p99_us of the
// ticking thread's CPU time; writes_per_tick (the follower arm's writes); allocs_per_tick
// (the ticking thread's heap allocations). The overhead is the handle's median less the
// runtime's, read from one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_alloc_count.hpp"
#include "bench_support.hpp"
#include "ffi/adapters.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/frames.hpp"
#include "ffi/host_clock.hpp"
#include "ffi/leader_handle.hpp"
#include "support/descriptors.hpp"
#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "support/sim_host_devices.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/leader/leader_runtime.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/transport/loopback.hpp"

namespace {

using teleop::bench::percentile;
using teleop::bench::thread_cpu_s;
constexpr std::uint32_t kHz = 200;

// Ticks `tick` once per period for every iteration of `state` and fills the counters.
template <class Tick, class Writes>
void measure(benchmark::State& state, Tick&& tick, Writes&& writes) {
  std::vector<double> wall, cpu;
  wall.reserve(state.max_iterations);
  cpu.reserve(state.max_iterations);
  const long writes_before = static_cast<long>(writes());
  std::uint64_t allocations = 0;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kHz);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += period;
    teleop::sleep_until_deadline(next);
    const std::uint64_t a0 = teleop::bench::thread_allocations();
    const double c0 = thread_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    tick();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_s();
    allocations += teleop::bench::thread_allocations() - a0;
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    wall.push_back(d * 1e6);
    cpu.push_back((c1 - c0) * 1e6);
  }
  const long n = static_cast<long>(writes()) - writes_before;
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["p50_us"] = percentile(wall, 0.50);
  state.counters["p99_us"] = percentile(wall, 0.99);
  state.counters["cpu_p50_us"] = percentile(cpu, 0.50);
  state.counters["cpu_p99_us"] = percentile(cpu, 0.99);
  state.counters["writes_per_tick"] =
      wall.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(wall.size());
  state.counters["allocs_per_tick"] =
      wall.empty() ? 0.0 : static_cast<double>(allocations) / static_cast<double>(wall.size());
}

void BM_RuntimeTick(benchmark::State& state) {
  const teleop::testing::LoopbackMeeting meeting("bench-runtime-overhead");
  // The handle's own configuration, clock and arm road (the host arm behind the callback
  // adapter), so that what differs is the handle alone.
  teleop::FollowerSettings settings;
  settings.control_hz = kHz;
  settings.safety.watchdog_timeout_s = 5.0;
  auto host_arm = std::make_shared<teleop::testing::SimHostArm>();
  auto clock = std::make_shared<teleop::HostClock>(settings.host_clock);
  auto arm_state =
      std::make_shared<teleop::HostArmState>(host_arm, clock, settings.torque_control, 0);
  auto rt =
      teleop::FollowerRuntime::build_core(teleop::follower_runtime_config(settings),
                                          teleop::join_loopback(meeting.id(), "arm"),
                                          std::make_shared<teleop::CallbackArm>(arm_state), clock)
          .value();
  arm_state->attach(rt->cameras(), rt->origin_mono_s(), rt->origin_wall_ms());
  if (!rt->connect().ok()) {
    state.SkipWithError("connect failed");
    arm_state->detach();
    return;
  }
  const auto writes = [&] {
    std::lock_guard lock(host_arm->mu);
    return host_arm->writes.size();
  };
  teleop::bench::CommandingLeader leader(meeting.id(), kHz, std::make_shared<teleop::SystemClock>(),
                                         teleop::testing::two_joint_arm());
  if (!leader.take_control([&] { (void)rt->tick(); }, writes)) {
    state.SkipWithError("the leader could not take control");
    rt->disconnect();
    arm_state->detach();
    return;
  }
  leader.start();
  // The runtime's events are taken every tick, as the handle does, but left as they are.
  measure(
      state,
      [&] {
        (void)rt->tick();
        benchmark::DoNotOptimize(rt->take_events());
      },
      writes);
  leader.stop();
  rt->disconnect();
  arm_state->detach();
}

void BM_HandleTick(benchmark::State& state) {
  const teleop::testing::LoopbackMeeting meeting("bench-handle-overhead");
  teleop::FollowerSettings settings;
  settings.control_hz = kHz;
  settings.safety.watchdog_timeout_s = 5.0;
  auto arm = std::make_shared<teleop::testing::SimHostArm>();
  teleop::FollowerHandle robot({.meeting_id = meeting.id(), .name = "arm", .loopback = true},
                               settings, arm);
  if (!robot.connect().ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  const auto writes = [&] {
    std::lock_guard lock(arm->mu);
    return arm->writes.size();
  };
  // The runtime benchmark's leader, so that both ticks see the same commands.
  teleop::bench::CommandingLeader leader(meeting.id(), kHz, std::make_shared<teleop::SystemClock>(),
                                         teleop::testing::two_joint_arm());
  if (!leader.take_control([&] { (void)robot.tick(0); }, writes)) {
    state.SkipWithError("the leader could not take control");
    robot.disconnect();
    return;
  }
  leader.start();
  measure(
      state, [&] { benchmark::DoNotOptimize(robot.tick(0)); }, writes);
  leader.stop();
  robot.disconnect();
}

// A follower runtime over a simulated two-joint arm, ticking at kHz on a thread of its own:
// the robot the leader benchmarks command.
class TickingRobot {
 public:
  explicit TickingRobot(const std::string& meeting) {
    teleop::FollowerRuntimeConfig cfg;
    cfg.control_hz = kHz;
    cfg.safety.watchdog_timeout_s = 5.0;
    arm_ = std::make_shared<teleop::testing::SimArm>(teleop::testing::two_joint_arm("sim-arm"));
    rt_ = teleop::FollowerRuntime::build_core(cfg, teleop::join_loopback(meeting, "arm"), arm_,
                                              std::make_shared<teleop::SystemClock>())
              .value();
    ok_ = rt_->connect().ok();
    if (!ok_) return;
    running_ = true;
    thread_ = std::thread([this] {
      teleop::run_paced(kHz, UINT64_MAX, [&] {
        (void)rt_->tick();
        (void)rt_->take_events();
        return running_.load(std::memory_order_relaxed);
      });
    });
  }
  ~TickingRobot() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    rt_->disconnect();
  }
  TickingRobot(const TickingRobot&) = delete;
  TickingRobot& operator=(const TickingRobot&) = delete;

  bool ok() const { return ok_; }
  long writes() const { return arm_->writes(); }

 private:
  std::shared_ptr<teleop::testing::SimArm> arm_;
  std::unique_ptr<teleop::FollowerRuntime> rt_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  bool ok_ = false;
};

teleop::LeaderSettings leader_settings() {
  teleop::LeaderSettings s;
  s.publish_hz = kHz;
  return s;
}

// Ticks `tick` until `has_control` holds and the robot has written its arm, claiming and
// holding the deadman now and then; false after ten seconds.
template <class Tick, class Claim, class HasControl>
bool take_lease(Tick&& tick, Claim&& claim, HasControl&& has_control, const TickingRobot& robot) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int since_claim = 50;
  long start = -1;
  while (std::chrono::steady_clock::now() < until) {
    tick();
    if (++since_claim >= 50) {
      since_claim = 0;
      claim();
    }
    if (has_control()) {
      if (start < 0) start = robot.writes();
      if (robot.writes() > start + 2) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void BM_LeaderRuntimeTick(benchmark::State& state) {
  const teleop::testing::LoopbackMeeting meeting("bench-leader-runtime-overhead");
  TickingRobot robot(meeting.id());
  if (!robot.ok()) {
    state.SkipWithError("the robot could not connect");
    return;
  }
  // The handle's configuration, clock and operator road (the host device behind the
  // callback adapter).
  const teleop::LeaderSettings settings = leader_settings();
  auto device = std::make_shared<teleop::testing::SimHostOperator>();
  auto clock = std::make_shared<teleop::HostClock>(settings.host_clock);
  auto rt = teleop::LeaderRuntime::create(
                teleop::leader_runtime_config(settings), teleop::join_loopback(meeting.id(), "op"),
                std::make_unique<teleop::CallbackOperator>(device, 0), clock)
                .value();
  if (!rt->attach().ok()) {
    state.SkipWithError("attach failed");
    rt->disconnect();
    return;
  }
  const bool leased = take_lease(
      [&] {
        (void)rt->tick();
        (void)rt->take_events();
      },
      [&] {
        if (rt->robot_peer().value_or("").empty()) return;
        (void)rt->claim();
        (void)rt->hold_deadman(true);
      },
      [&] { return rt->has_control().value_or(false); }, robot);
  if (!leased) {
    state.SkipWithError("the leader could not take control");
    rt->disconnect();
    return;
  }
  // The runtime's events are taken every tick, as the handle does, but left as they are.
  measure(
      state,
      [&] {
        (void)rt->tick();
        benchmark::DoNotOptimize(rt->take_events());
      },
      [&] { return robot.writes(); });
  rt->disconnect();
}

void BM_LeaderHandleTick(benchmark::State& state) {
  const teleop::testing::LoopbackMeeting meeting("bench-leader-handle-overhead");
  TickingRobot robot(meeting.id());
  if (!robot.ok()) {
    state.SkipWithError("the robot could not connect");
    return;
  }
  teleop::LeaderHandle op({.meeting_id = meeting.id(), .name = "op", .loopback = true},
                          leader_settings(), std::make_shared<teleop::testing::SimHostOperator>());
  if (!op.connect().ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  const bool leased = take_lease([&] { (void)op.tick(0); },
                                 [&] {
                                   if (op.robot_peer().empty()) return;
                                   op.claim();
                                   (void)op.hold_deadman(true);
                                 },
                                 [&] { return op.has_control(); }, robot);
  if (!leased) {
    state.SkipWithError("the leader could not take control");
    op.disconnect();
    return;
  }
  measure(
      state, [&] { benchmark::DoNotOptimize(op.tick(0)); }, [&] { return robot.writes(); });
  op.disconnect();
}

BENCHMARK(BM_RuntimeTick)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandleTick)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LeaderRuntimeTick)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LeaderHandleTick)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

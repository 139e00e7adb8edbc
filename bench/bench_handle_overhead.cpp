// What the binding handles add to a tick, read beside the runtime they wrap.
//
// Follower: FollowerHandle::tick_into (a kept plan, the C interface's road; BM_FollowerOverhead-
// ByValue: tick, a fresh plan every period, the binding's road) beside FollowerRuntime::tick, both
// over the loopback net with the same host arm behind the same callback adapter, the same
// configuration and clock, paced at 200 Hz, while the same kind of leader (a leader runtime on a
// thread of its own, streaming a moving pose at 200 Hz) holds the lease, so each tick writes the
// arm and reports what it applied.
//
// Leader: LeaderHandle::tick beside LeaderRuntime::tick, with the same host operator device
// behind the same callback adapter, configuration and clock, paced at 200 Hz and publishing
// every tick, while holding the lease of a follower runtime that ticks on a thread of its own.
//
// Every benchmark runs with a two-joint and a six-joint arm (the argument): the handle's
// work per tick grows with the joints it hands across, so the small arm alone flatters it.
//
// The *Tick benchmarks run one side at a time. Counters (microseconds): p50_us, p99_us of
// wall time; cpu_p50_us, cpu_p99_us of the ticking thread's CPU time; writes_per_tick (the
// follower arm's writes); allocs_per_tick (the ticking thread's heap allocations).
//
// The *Overhead benchmarks run both sides at once, each in a session of its own, and tick
// them one after the other in every period (alternating which goes first), so both see the
// same machine at the same moment; on a shared machine this is the figure to read. Their
// leaders are stepped from the measuring thread just before the two ticks (not streamed
// from threads of their own, whose phases against the two followers differ and gave each
// side a different share of periods with a command waiting: a bias as large as the
// overhead), so both followers apply one fresh command in every period. Counters:
// the same per side (runtime_*, handle_*), and overhead_p50_us, overhead_cpu_p50_us: the
// median over periods of the handle's time less the runtime's in that period, taken apart
// for the periods the runtime went first and those the handle did, the two averaged.
// BM_FollowerPairBias pairs two runtimes the same way: what it reports is the pairing's own
// bias (two sessions are never quite alike), to read the overheads against.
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

// The arm of a benchmark: one group "arm" of joints j1..jN, positions in radians.
std::vector<std::string> joint_names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back("j" + std::to_string(i));
  return out;
}
teleop::RobotDescriptor arm_of(std::size_t n, std::string robot_id = "arm-1") {
  return teleop::testing::descriptor_of(std::move(robot_id),
                                        {teleop::testing::joint_group("arm", joint_names(n))});
}
teleop::DescriptorFfi host_arm_of(std::size_t n, std::string robot_id = "sim-arm") {
  teleop::DescriptorFfi d = teleop::testing::two_joint_host_descriptor(std::move(robot_id));
  d.groups.at(0).names = joint_names(n);
  return d;
}
teleop::JointMap rest_pose(std::size_t n) {
  teleop::JointMap m;
  for (const auto& j : joint_names(n)) m[j] = 0.0;
  return m;
}
template <class Device>
std::shared_ptr<Device> host_device_of(std::size_t n, std::string robot_id) {
  auto d = std::make_shared<Device>(host_arm_of(n, std::move(robot_id)));
  d->joints = rest_pose(n);
  return d;
}

// One side's samples: wall and CPU time per tick (microseconds), allocations, arm writes.
struct Samples {
  std::vector<double> wall, cpu;
  std::uint64_t allocations = 0;
  long writes_before = 0;
  long writes = 0;

  explicit Samples(std::size_t n) {
    wall.reserve(n);
    cpu.reserve(n);
  }

  // Runs `tick` once and records it; its wall time in seconds.
  template <class Tick>
  double record(Tick&& tick) {
    const std::uint64_t a0 = teleop::bench::thread_allocations();
    const double c0 = thread_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    tick();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_s();
    allocations += teleop::bench::thread_allocations() - a0;
    const double d = std::chrono::duration<double>(t1 - t0).count();
    wall.push_back(d * 1e6);
    cpu.push_back((c1 - c0) * 1e6);
    return d;
  }

  // Fills the counters, each name after `prefix`.
  void report(benchmark::State& state, const std::string& prefix) {
    const auto per_tick = [&](double v) {
      return wall.empty() ? 0.0 : v / static_cast<double>(wall.size());
    };
    std::vector<double> w = wall, c = cpu;
    std::sort(w.begin(), w.end());
    std::sort(c.begin(), c.end());
    state.counters[prefix + "p50_us"] = percentile(w, 0.50);
    state.counters[prefix + "p99_us"] = percentile(w, 0.99);
    state.counters[prefix + "cpu_p50_us"] = percentile(c, 0.50);
    state.counters[prefix + "cpu_p99_us"] = percentile(c, 0.99);
    state.counters[prefix + "writes_per_tick"] = per_tick(static_cast<double>(writes));
    state.counters[prefix + "allocs_per_tick"] = per_tick(static_cast<double>(allocations));
  }
};

// Ticks `tick` once per period for every iteration of `state` and fills the counters.
template <class Tick, class Writes>
void measure(benchmark::State& state, Tick&& tick, Writes&& writes) {
  Samples s(static_cast<std::size_t>(state.max_iterations));
  s.writes_before = static_cast<long>(writes());
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kHz);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += period;
    teleop::sleep_until_deadline(next);
    state.SetIterationTime(s.record(tick));
  }
  s.writes = static_cast<long>(writes()) - s.writes_before;
  s.report(state, "");
}

// Ticks a runtime rig and a handle rig in every period, alternating which goes first, and
// fills both sides' counters and the per-period differences.
template <class RuntimeRig, class HandleRig>
void measure_pair(benchmark::State& state, RuntimeRig& runtime, HandleRig& handle) {
  const auto n = static_cast<std::size_t>(state.max_iterations);
  Samples rt(n), h(n);
  rt.writes_before = runtime.writes();
  h.writes_before = handle.writes();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kHz);
  auto next = std::chrono::steady_clock::now();
  bool runtime_first = true;
  for (auto _ : state) {
    next += period;
    teleop::sleep_until_deadline(next);
    double d = 0.0;
    // Both followers get the same step of their leaders' streams, just before their ticks,
    // so that neither finds more or fewer commands waiting because of its leader's phase.
    runtime.feed();
    handle.feed();
    if (runtime_first) {
      rt.record([&] { runtime.tick(); });
      d = h.record([&] { handle.tick(); });
    } else {
      d = h.record([&] { handle.tick(); });
      rt.record([&] { runtime.tick(); });
    }
    runtime_first = !runtime_first;
    state.SetIterationTime(d);
  }
  rt.writes = runtime.writes() - rt.writes_before;
  h.writes = handle.writes() - h.writes_before;
  // The side that goes second finds warmer caches, so the differences are taken apart by
  // order and the two medians averaged.
  std::vector<double> dw[2], dc[2];
  for (std::size_t i = 0; i < h.wall.size(); ++i) {
    dw[i % 2].push_back(h.wall[i] - rt.wall[i]);
    dc[i % 2].push_back(h.cpu[i] - rt.cpu[i]);
  }
  const auto median_of_both = [](std::vector<double>(&d)[2]) {
    for (auto& v : d) std::sort(v.begin(), v.end());
    return (percentile(d[0], 0.50) + percentile(d[1], 0.50)) / 2.0;
  };
  rt.report(state, "runtime_");
  h.report(state, "handle_");
  state.counters["overhead_p50_us"] = median_of_both(dw);
  state.counters["overhead_cpu_p50_us"] = median_of_both(dc);
}

teleop::FollowerSettings follower_settings() {
  teleop::FollowerSettings s;
  s.control_hz = kHz;
  s.safety.watchdog_timeout_s = 5.0;
  return s;
}

// The runtime side of the follower: the handle's own configuration, clock and arm road (the
// host arm behind the callback adapter), so that what differs is the handle alone. The
// runtime's events are taken every tick, as the handle does, but left as they are.
class FollowerRuntimeRig {
 public:
  FollowerRuntimeRig(const std::string& meeting, std::size_t joints)
      : leader_(meeting, kHz, std::make_shared<teleop::SystemClock>(), arm_of(joints)) {
    const teleop::FollowerSettings settings = follower_settings();
    arm_ = host_device_of<teleop::testing::SimHostArm>(joints, "sim-arm");
    auto clock = std::make_shared<teleop::HostClock>(settings.host_clock);
    arm_state_ = std::make_shared<teleop::HostArmState>(arm_, clock, settings.torque_control, 0);
    rt_ = teleop::FollowerRuntime::build_core(
              teleop::follower_runtime_config(settings), teleop::join_loopback(meeting, "arm"),
              std::make_shared<teleop::CallbackArm>(arm_state_), clock)
              .value();
    arm_state_->attach(rt_->cameras(), rt_->origin_mono_s(), rt_->origin_wall_ms());
    if (!rt_->connect().ok()) {
      error_ = "connect failed";
      return;
    }
    if (!leader_.take_control([&] { (void)rt_->tick(); }, [&] { return writes(); })) {
      error_ = "the leader could not take control";
      return;
    }
  }
  ~FollowerRuntimeRig() {
    leader_.stop();
    rt_->disconnect();
    arm_state_->detach();
  }
  FollowerRuntimeRig(const FollowerRuntimeRig&) = delete;
  FollowerRuntimeRig& operator=(const FollowerRuntimeRig&) = delete;

  const char* error() const { return error_; }
  void start() { leader_.start(); }
  void feed() { leader_.step(); }
  void tick() {
    (void)rt_->tick();
    benchmark::DoNotOptimize(rt_->take_events());
  }
  long writes() const {
    std::lock_guard lock(arm_->mu);
    return static_cast<long>(arm_->writes.size());
  }

 private:
  teleop::bench::CommandingLeader leader_;
  std::shared_ptr<teleop::testing::SimHostArm> arm_;
  std::shared_ptr<teleop::HostArmState> arm_state_;
  std::unique_ptr<teleop::FollowerRuntime> rt_;
  const char* error_ = nullptr;
};

// The handle side of the follower, commanded by the runtime side's kind of leader. It ticks
// into a plan it keeps, as the C interface does; with `ByValue` it takes a fresh plan from
// every tick, as the binding interface does before it writes the plan out for its host.
template <bool ByValue>
class FollowerHandleRigOf {
 public:
  FollowerHandleRigOf(const std::string& meeting, std::size_t joints)
      : leader_(meeting, kHz, std::make_shared<teleop::SystemClock>(), arm_of(joints)),
        arm_(host_device_of<teleop::testing::SimHostArm>(joints, "sim-arm")),
        robot_({.meeting_id = meeting, .name = "arm", .loopback = true}, follower_settings(),
               arm_) {
    if (!robot_.connect().ok()) {
      error_ = "connect failed";
      return;
    }
    if (!leader_.take_control([&] { (void)robot_.tick(0); }, [&] { return writes(); })) {
      error_ = "the leader could not take control";
      return;
    }
  }
  ~FollowerHandleRigOf() {
    leader_.stop();
    robot_.disconnect();
  }
  FollowerHandleRigOf(const FollowerHandleRigOf&) = delete;
  FollowerHandleRigOf& operator=(const FollowerHandleRigOf&) = delete;

  const char* error() const { return error_; }
  void start() { leader_.start(); }
  void feed() { leader_.step(); }
  void tick() {
    if constexpr (ByValue) {
      benchmark::DoNotOptimize(robot_.tick(0));
    } else {
      benchmark::DoNotOptimize(robot_.tick_into(0, plan_));
      benchmark::DoNotOptimize(plan_);
    }
  }
  long writes() const {
    std::lock_guard lock(arm_->mu);
    return static_cast<long>(arm_->writes.size());
  }

 private:
  teleop::bench::CommandingLeader leader_;
  std::shared_ptr<teleop::testing::SimHostArm> arm_;
  teleop::FollowerHandle robot_;
  teleop::TickPlan plan_;
  const char* error_ = nullptr;
};
using FollowerHandleRig = FollowerHandleRigOf<false>;
using FollowerHandleByValueRig = FollowerHandleRigOf<true>;

// A follower runtime over a simulated two-joint arm, ticking at kHz on a thread of its own:
// the robot the leader benchmarks command.
class TickingRobot {
 public:
  TickingRobot(const std::string& meeting, std::size_t joints) {
    teleop::FollowerRuntimeConfig cfg;
    cfg.control_hz = kHz;
    cfg.safety.watchdog_timeout_s = 5.0;
    arm_ = std::make_shared<teleop::testing::SimArm>(arm_of(joints, "sim-arm"));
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

// The runtime side of the leader: the handle's configuration, clock and operator road (the
// host device behind the callback adapter). Its events are taken every tick, as the handle
// does, but left as they are.
class LeaderRuntimeRig {
 public:
  LeaderRuntimeRig(const std::string& meeting, std::size_t joints) : robot_(meeting, joints) {
    if (!robot_.ok()) {
      error_ = "the robot could not connect";
      return;
    }
    const teleop::LeaderSettings settings = leader_settings();
    auto device = host_device_of<teleop::testing::SimHostOperator>(joints, "sim-leader");
    auto clock = std::make_shared<teleop::HostClock>(settings.host_clock);
    rt_ = teleop::LeaderRuntime::create(
              teleop::leader_runtime_config(settings), teleop::join_loopback(meeting, "op"),
              std::make_unique<teleop::CallbackOperator>(device, 0), clock)
              .value();
    if (!rt_->attach().ok()) {
      error_ = "attach failed";
      return;
    }
    const bool leased = take_lease(
        [&] {
          (void)rt_->tick();
          (void)rt_->take_events();
        },
        [&] {
          if (rt_->robot_peer().value_or("").empty()) return;
          (void)rt_->claim();
          (void)rt_->hold_deadman(true);
        },
        [&] { return rt_->has_control().value_or(false); }, robot_);
    if (!leased) error_ = "the leader could not take control";
  }
  ~LeaderRuntimeRig() {
    if (rt_) rt_->disconnect();
  }
  LeaderRuntimeRig(const LeaderRuntimeRig&) = delete;
  LeaderRuntimeRig& operator=(const LeaderRuntimeRig&) = delete;

  const char* error() const { return error_; }
  void start() {}
  void feed() {}
  void tick() {
    (void)rt_->tick();
    benchmark::DoNotOptimize(rt_->take_events());
  }
  long writes() const { return robot_.writes(); }

 private:
  TickingRobot robot_;
  std::unique_ptr<teleop::LeaderRuntime> rt_;
  const char* error_ = nullptr;
};

class LeaderHandleRig {
 public:
  LeaderHandleRig(const std::string& meeting, std::size_t joints)
      : robot_(meeting, joints),
        op_({.meeting_id = meeting, .name = "op", .loopback = true}, leader_settings(),
            host_device_of<teleop::testing::SimHostOperator>(joints, "sim-leader")) {
    if (!robot_.ok()) {
      error_ = "the robot could not connect";
      return;
    }
    if (!op_.connect().ok()) {
      error_ = "connect failed";
      return;
    }
    const bool leased = take_lease([&] { (void)op_.tick(0); },
                                   [&] {
                                     if (op_.robot_peer().empty()) return;
                                     op_.claim();
                                     (void)op_.hold_deadman(true);
                                   },
                                   [&] { return op_.has_control(); }, robot_);
    if (!leased) error_ = "the leader could not take control";
  }
  ~LeaderHandleRig() { op_.disconnect(); }
  LeaderHandleRig(const LeaderHandleRig&) = delete;
  LeaderHandleRig& operator=(const LeaderHandleRig&) = delete;

  const char* error() const { return error_; }
  void start() {}
  void feed() {}
  void tick() { benchmark::DoNotOptimize(op_.tick(0)); }
  long writes() const { return robot_.writes(); }

 private:
  TickingRobot robot_;
  teleop::LeaderHandle op_;
  const char* error_ = nullptr;
};

template <class Rig>
void run_one(benchmark::State& state, const char* meeting_name) {
  const teleop::testing::LoopbackMeeting meeting(meeting_name);
  Rig rig(meeting.id(), static_cast<std::size_t>(state.range(0)));
  if (rig.error()) {
    state.SkipWithError(rig.error());
    return;
  }
  rig.start();
  measure(
      state, [&] { rig.tick(); }, [&] { return rig.writes(); });
}

template <class RuntimeRig, class HandleRig>
void run_pair(benchmark::State& state, const char* runtime_meeting, const char* handle_meeting) {
  const teleop::testing::LoopbackMeeting m1(runtime_meeting);
  const teleop::testing::LoopbackMeeting m2(handle_meeting);
  const auto joints = static_cast<std::size_t>(state.range(0));
  RuntimeRig runtime(m1.id(), joints);
  HandleRig handle(m2.id(), joints);
  if (runtime.error() || handle.error()) {
    state.SkipWithError(runtime.error() ? runtime.error() : handle.error());
    return;
  }
  // The leaders are stepped by measure_pair, not streamed from threads of their own.
  measure_pair(state, runtime, handle);
}

void BM_RuntimeTick(benchmark::State& state) {
  run_one<FollowerRuntimeRig>(state, "bench-runtime-overhead");
}
void BM_HandleTick(benchmark::State& state) {
  run_one<FollowerHandleRig>(state, "bench-handle-overhead");
}
void BM_LeaderRuntimeTick(benchmark::State& state) {
  run_one<LeaderRuntimeRig>(state, "bench-leader-runtime-overhead");
}
void BM_LeaderHandleTick(benchmark::State& state) {
  run_one<LeaderHandleRig>(state, "bench-leader-handle-overhead");
}
void BM_FollowerOverhead(benchmark::State& state) {
  run_pair<FollowerRuntimeRig, FollowerHandleRig>(state, "bench-pair-runtime", "bench-pair-handle");
}
void BM_FollowerOverheadByValue(benchmark::State& state) {
  run_pair<FollowerRuntimeRig, FollowerHandleByValueRig>(state, "bench-pair-runtime-v",
                                                         "bench-pair-handle-v");
}
// Two runtimes paired the same way: the pairing's own bias, to read the overheads against.
void BM_FollowerPairBias(benchmark::State& state) {
  run_pair<FollowerRuntimeRig, FollowerRuntimeRig>(state, "bench-bias-first", "bench-bias-second");
}
void BM_LeaderOverhead(benchmark::State& state) {
  run_pair<LeaderRuntimeRig, LeaderHandleRig>(state, "bench-pair-leader-runtime",
                                              "bench-pair-leader-handle");
}

// Every benchmark here: arms of 2 and 6 joints, 2000 ticks, each tick timed by hand.
void ticks_of_two_and_six_joints(benchmark::internal::Benchmark* b) {
  b->Arg(2)->Arg(6)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_RuntimeTick)->Apply(ticks_of_two_and_six_joints);
BENCHMARK(BM_HandleTick)->Apply(ticks_of_two_and_six_joints);
BENCHMARK(BM_LeaderRuntimeTick)->Apply(ticks_of_two_and_six_joints);
BENCHMARK(BM_LeaderHandleTick)->Apply(ticks_of_two_and_six_joints);
BENCHMARK(BM_FollowerOverhead)->Apply(ticks_of_two_and_six_joints);
BENCHMARK(BM_FollowerOverheadByValue)->Apply(ticks_of_two_and_six_joints);
BENCHMARK(BM_FollowerPairBias)->Apply(ticks_of_two_and_six_joints);
BENCHMARK(BM_LeaderOverhead)->Apply(ticks_of_two_and_six_joints);

}  // namespace

// The stall cut under CPU load. A follower on the loopback net with a simulated arm (torque
// control on, torque off on starvation, watchdog timeout 200 ms) is ticked at 200 Hz by the
// host's thread while a leader streams commands from a thread of its own. In each trial the
// host goes silent right after a tick of the active follower, and the time from the start of
// that last tick to the stall watchdog's torque_enable(false) is taken; the host then re-arms
// the follower and ticks until it is active again. In the cases with a blocking write the
// host does not fall silent: its last tick hangs in the arm's write (a bus that stopped
// answering) for 1.5 s, and the time is taken from the start of that tick. The trials run with and
// without the follower's real-time priority (its paced setting, which the host's ticking thread
// takes too), while CPU hogs (child processes spinning, 8 by default) load every core.
//
// Reports, per case: the trials, the cut's p50, p99 and worst case in milliseconds (also
// from the end of the last tick), the trials over timeout + 50 ms, the cuts made under
// SCHED_FIFO, the stall thread's CPU time and its longest wait on the run queue in one trial
// (from /proc schedstat: preemption told from work), its involuntary context switches, the
// host's tick wall and CPU time at p99, and the process's CPU time over wall time.
//
// Environment: TELEOP_BENCH_HOGS (CPU hogs, default 8), TELEOP_BENCH_TRIALS (default 200).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/transport/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using teleop::testing::SimArm;

constexpr double kTimeoutS = 0.2;
constexpr double kBudgetMs = kTimeoutS * 1000.0 + 50.0;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::max(0, std::atoi(v));
}

// The simulated arm, with the moment of each torque cut the stall thread makes.
class CutWatch final : public teleop::ArmDriver {
 public:
  struct Cut {
    Clock::time_point at;
    bool fifo = false;
  };
  explicit CutWatch(std::shared_ptr<SimArm> arm) : arm_(std::move(arm)) {}

  teleop::RobotDescriptor descriptor() override { return arm_->descriptor(); }
  teleop::JointLimits limits() override { return arm_->limits(); }
  teleop::Result<teleop::JointMap, teleop::DeviceError> read() override { return arm_->read(); }
  teleop::Status<teleop::DeviceError> write_joints(const teleop::JointMap& target) override {
    if (block_next_.exchange(false)) {
      // A bus that hangs: this write returns after the block, whatever happens meanwhile.
      std::this_thread::sleep_for(block_);
    }
    return arm_->write_joints(target);
  }
  // The next write blocks for `block`.
  void block_next_write(std::chrono::milliseconds block) {
    block_ = block;
    block_next_ = true;
  }
  teleop::Result<std::optional<teleop::ArmTelemetry>, teleop::DeviceError> telemetry() override {
    return arm_->telemetry();
  }
  teleop::Status<teleop::DeviceError> torque_enable(bool on) override {
    const auto at = Clock::now();
    if (!on) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      int policy = -1;
      sched_param param{};
      (void)pthread_getschedparam(pthread_self(), &policy, &param);
      if (std::string(name) == "teleop-stall") {
        std::lock_guard lock(mu_);
        cuts_.push_back({at, policy == SCHED_FIFO});
        cv_.notify_all();
      }
    }
    return arm_->torque_enable(on);
  }
  teleop::Status<teleop::DeviceError> connect() override { return arm_->connect(); }
  void disconnect() override { arm_->disconnect(); }

  std::size_t cuts() {
    std::lock_guard lock(mu_);
    return cuts_.size();
  }
  // The stall thread's cut after the first `seen`, waiting up to `limit`.
  std::optional<Cut> wait_cut(std::size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return cuts_.size() > seen; })) return std::nullopt;
    return cuts_[seen];
  }
  int writes() const { return arm_->writes(); }

 private:
  std::shared_ptr<SimArm> arm_;
  std::atomic<bool> block_next_{false};
  std::chrono::milliseconds block_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Cut> cuts_;
};

// The thread named `name` of this process, by its /proc entry.
std::optional<std::string> task_of(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c == name) return e.path().string();
  }
  return std::nullopt;
}

struct TaskTimes {
  double cpu_ms = 0;        // on the CPU
  double runqueue_ms = 0;   // runnable, waiting for a CPU
  std::uint64_t nvcsw = 0;  // involuntary context switches
};

TaskTimes task_times(const std::optional<std::string>& task) {
  TaskTimes t;
  if (!task) return t;
  std::ifstream sched(*task + "/schedstat");
  double run_ns = 0;
  double wait_ns = 0;
  if (sched >> run_ns >> wait_ns) {
    t.cpu_ms = run_ns * 1e-6;
    t.runqueue_ms = wait_ns * 1e-6;
  }
  std::ifstream status(*task + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      t.nvcsw = std::strtoull(line.c_str() + 27, nullptr, 10);
  }
  return t;
}

void BM_StallCut(benchmark::State& state) {
  constexpr std::uint32_t kHz = 200;
  const int priority = static_cast<int>(state.range(0));
  // With a blocking write the host is not silent but stuck in its arm's write, which
  // returns after this long; each such trial lasts the block, so there are fewer.
  const auto block = std::chrono::milliseconds(state.range(2));
  const int trials = env_int("TELEOP_BENCH_TRIALS", block.count() > 0 ? 30 : 200);
  // The hogs start before any thread of this case, so that each child only spins.
  const teleop::bench::CpuHogs hogs(env_int("TELEOP_BENCH_HOGS", static_cast<int>(state.range(1))));

  const teleop::testing::LoopbackMeeting meeting("bench-stall");
  teleop::FollowerRuntimeConfig cfg;
  cfg.control_hz = kHz;
  cfg.observation_hz = 30;
  cfg.torque_control = true;
  cfg.safety.on_starvation = teleop::FailsafeAction::TorqueOff;
  cfg.safety.watchdog_timeout_s = kTimeoutS;
  cfg.safety.max_staleness_ms = 10'000;
  cfg.paced.realtime_priority = priority;
  auto sim = std::make_shared<SimArm>();
  sim->set_log_writes(false);
  auto arm = std::make_shared<CutWatch>(sim);
  auto rt =
      std::move(teleop::FollowerRuntime::build_core(cfg, teleop::join_loopback(meeting.id(), "arm"),
                                                    arm, std::make_shared<teleop::SystemClock>()))
          .value();
  const auto leader = teleop::bench::connect_under_command(state, *rt, meeting.id(), kHz,
                                                           [&] { return arm->writes(); });
  if (!leader) return;
  const auto stall_task = task_of("teleop-stall");

  // The host's ticking thread runs as the runtime's own paced loop would.
  const teleop::ScopedRealtime host_realtime(priority, "the benchmark's host thread");
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kHz);
  std::vector<double> tick_us, tick_cpu_us;
  // Ticks at 200 Hz until the follower is active (and at least `min_ticks`); re-arms it when
  // it is not. Returns the start and end of the last tick, or nothing after five seconds.
  const auto tick_until_active =
      [&](int min_ticks) -> std::optional<std::pair<Clock::time_point, Clock::time_point>> {
    const auto until = Clock::now() + std::chrono::seconds(5);
    auto next = Clock::now();
    for (int i = 0; Clock::now() < until; ++i) {
      next += period;
      std::this_thread::sleep_until(next);
      const double c0 = teleop::bench::thread_cpu_s();
      const auto t0 = Clock::now();
      (void)rt->tick();
      const auto t1 = Clock::now();
      tick_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      tick_cpu_us.push_back((teleop::bench::thread_cpu_s() - c0) * 1e6);
      (void)rt->take_events();
      const auto s = rt->state();
      if (s.ok() && *s == teleop::SafeState::Active) {
        if (i >= min_ticks) return std::make_pair(t0, t1);
      } else if (i % 20 == 19) {
        (void)rt->arm();
      }
    }
    return std::nullopt;
  };

  std::vector<double> from_start_ms, from_end_ms;
  int over = 0;
  int fifo_cuts = 0;
  int missing = 0;
  double worst_runqueue_ms = 0;
  const TaskTimes stall0 = task_times(stall_task);
  const double proc0 = teleop::bench::process_cpu_s();
  const auto wall0 = Clock::now();
  for (auto _ : state) {
    for (int trial = 0; trial < trials; ++trial) {
      // Active for a while (the first trial waits for the leader's stream to settle).
      const auto last = tick_until_active(trial == 0 ? 100 : 40);
      if (!last) {
        state.SkipWithError("the follower did not become active again");
        break;
      }
      const std::size_t seen = arm->cuts();
      const TaskTimes before = task_times(stall_task);
      auto from = *last;
      if (block.count() > 0) {
        // The host's next tick hangs in its write: the cut must not wait for it.
        arm->block_next_write(block);
        const auto t0 = Clock::now();
        (void)rt->tick();
        from = {t0, t0};
      }
      // The host is silent from here (or was stuck in its write).
      const auto cut = arm->wait_cut(seen, std::chrono::milliseconds(3000));
      const TaskTimes after = task_times(stall_task);
      if (!cut) {
        ++missing;
        ++over;
        continue;
      }
      const double ms = std::chrono::duration<double, std::milli>(cut->at - from.first).count();
      from_start_ms.push_back(ms);
      from_end_ms.push_back(
          std::chrono::duration<double, std::milli>(cut->at - from.second).count());
      if (ms > kBudgetMs) ++over;
      if (cut->fifo) ++fifo_cuts;
      worst_runqueue_ms = std::max(worst_runqueue_ms, after.runqueue_ms - before.runqueue_ms);
      // The host comes back and re-arms the follower; the leader's stream reactivates it.
      (void)rt->arm();
    }
  }
  const double wall_s = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double proc_s = teleop::bench::process_cpu_s() - proc0;
  const TaskTimes stall1 = task_times(stall_task);
  leader->stop();
  rt->disconnect();

  std::sort(from_start_ms.begin(), from_start_ms.end());
  std::sort(from_end_ms.begin(), from_end_ms.end());
  std::sort(tick_us.begin(), tick_us.end());
  std::sort(tick_cpu_us.begin(), tick_cpu_us.end());
  state.counters["hogs"] = hogs.count();
  state.counters["trials"] = static_cast<double>(from_start_ms.size() + missing);
  state.counters["over_budget"] = over;
  state.counters["no_cut"] = missing;
  state.counters["fifo_cuts"] = fifo_cuts;
  state.counters["p50_ms"] = teleop::bench::percentile(from_start_ms, 0.50);
  state.counters["p99_ms"] = teleop::bench::percentile(from_start_ms, 0.99);
  state.counters["worst_ms"] = from_start_ms.empty() ? 0.0 : from_start_ms.back();
  state.counters["worst_from_end_ms"] = from_end_ms.empty() ? 0.0 : from_end_ms.back();
  state.counters["stall_cpu_ms"] = stall1.cpu_ms - stall0.cpu_ms;
  state.counters["stall_runq_worst_ms"] = worst_runqueue_ms;
  state.counters["stall_nvcsw"] = static_cast<double>(stall1.nvcsw - stall0.nvcsw);
  state.counters["tick_p99_us"] = teleop::bench::percentile(tick_us, 0.99);
  state.counters["tick_cpu_p99_us"] = teleop::bench::percentile(tick_cpu_us, 0.99);
  state.counters["proc_cpu_pct"] = 100.0 * proc_s / wall_s;
  std::ostringstream line;
  line << "priority " << priority << ", " << hogs.count() << " hogs";
  if (block.count() > 0) line << ", writes blocking " << block.count() << " ms";
  line << ": " << over << " of " << from_start_ms.size() + missing << " over " << kBudgetMs
       << " ms";
  state.SetLabel(line.str());
}

// Arguments: the follower's real-time priority (0: none), the CPU hogs, and how long the
// host's last write blocks (0: the host just stops ticking).
BENCHMARK(BM_StallCut)
    ->ArgNames({"rt_priority", "hogs", "write_block_ms"})
    ->Args({0, 8, 0})
    ->Args({10, 8, 0})
    ->Args({0, 8, 1500})
    ->Args({10, 8, 1500})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

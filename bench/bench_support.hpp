// Pieces the follower benchmarks share: a follower runtime with its cameras and recording
// set up, a leader runtime that commands the follower from a thread of its own (so that
// every follower tick runs the command path and writes the arm), the CPU clocks of the
// calling thread and of the process, and percentiles.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/record/recorder.hpp"
#include "media/capture.hpp"
#include "support/sim_arm.hpp"
#include "support/sim_operator.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/leader/leader_runtime.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::bench {

// Child processes that spin until killed (and die with this process).
class CpuHogs {
 public:
  explicit CpuHogs(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuHogs() {
    for (pid_t pid : pids_) (void)kill(pid, SIGKILL);
    for (pid_t pid : pids_) (void)waitpid(pid, nullptr, 0);
  }
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;
  int count() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

// CPU time of the calling thread, in seconds.
inline double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the whole process (every thread, user and system), in seconds.
inline double process_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// The value at fraction p of a sorted list (nearest rank).
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// A leader on the loopback net that adopts the robot, claims its lease, holds the deadman
// and then streams a slowly moving pose at `hz` from its own thread until destroyed.
class CommandingLeader {
 public:
  CommandingLeader(const std::string& meeting, std::uint32_t hz, std::shared_ptr<Clock> clock,
                   RobotDescriptor descriptor = teleop::testing::SimArm::default_descriptor())
      : hz_(hz), pad_(std::make_shared<teleop::testing::SimOperatorPad>(std::move(descriptor))) {
    LeaderRuntimeConfig lc;
    lc.publish_hz = hz;
    lc.heartbeat_hz = 10;
    leader_ = LeaderRuntime::create(lc, join_loopback(meeting, "operator"),
                                    std::make_unique<teleop::testing::SimOperator>(pad_),
                                    std::move(clock))
                  .value();
    (void)leader_->attach();
  }
  ~CommandingLeader() {
    stop();
    leader_->disconnect();
  }
  CommandingLeader(const CommandingLeader&) = delete;
  CommandingLeader& operator=(const CommandingLeader&) = delete;

  // Ticks `follower_tick` and the leader on the calling thread until `writes()` (the arm's
  // write count) has grown under the leader's command; false after ten seconds.
  template <class Tick, class Writes>
  bool take_control(Tick&& follower_tick, Writes&& writes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int since_claim = 50;
    bool claimed = false;
    long start = -1;
    while (std::chrono::steady_clock::now() < until) {
      follower_tick();
      pad_->set_all(0.01 * static_cast<double>(since_claim % 7));
      (void)leader_->tick();
      if (!leader_->robot_peer().value_or("").empty() && ++since_claim >= 50) {
        since_claim = 0;
        (void)leader_->claim();
        (void)leader_->hold_deadman(true);
        claimed = true;
      }
      if (claimed && leader_->has_control().value_or(false)) {
        if (start < 0) start = static_cast<long>(writes());
        if (static_cast<long>(writes()) > start + 2) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Streams commands on a thread of its own, paced at the leader's rate.
  void start() {
    if (thread_.joinable()) return;
    running_ = true;
    thread_ = std::thread([this] {
      run_paced(hz_, UINT64_MAX, [&] {
        step();
        return running_.load(std::memory_order_relaxed);
      });
    });
  }
  // Sends the next command of the stream from the calling thread (instead of start()), so
  // that a benchmark can put every follower it compares in the same step of the stream.
  void step() {
    pad_->set_all(0.2 * std::sin(static_cast<double>(step_++) * 0.01));
    (void)leader_->tick();
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::uint32_t hz_;
  std::shared_ptr<teleop::testing::SimOperatorPad> pad_;
  std::unique_ptr<LeaderRuntime> leader_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::uint64_t step_ = 0;
};

// The cameras of a BenchFollower: a synthetic capture of width x height at fps for each label.
struct BenchCameras {
  std::vector<std::string> labels;
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  std::uint32_t fps = 30;
};

// A follower runtime ticking at `hz` and observing at 30 Hz, its watchdog at 5 s, on `robot`,
// over a simulated arm whose write log is off (what is counted is the runtime's work, not
// the log's), connected; with `cameras`,
// each camera configured and its capture thread running; with `record_root`, recording
// there with the episode "bench" open. None, with the benchmark skipped, when a step fails.
struct BenchFollower {
  std::shared_ptr<testing::SimArm> arm;
  std::shared_ptr<SystemClock> clock;
  std::unique_ptr<FollowerRuntime> rt;
};
inline std::optional<BenchFollower> start_follower(
    benchmark::State& state, std::shared_ptr<Transport> robot, std::uint32_t hz,
    const BenchCameras& cameras = {}, const std::filesystem::path* record_root = nullptr) {
  FollowerRuntimeConfig cfg;
  cfg.control_hz = hz;
  cfg.observation_hz = 30.0;
  cfg.safety.watchdog_timeout_s = 5.0;
  for (const auto& l : cameras.labels)
    cfg.cameras.push_back(CameraSpec{l, cameras.width, cameras.height, cameras.fps});
  BenchFollower f{std::make_shared<testing::SimArm>(), std::make_shared<SystemClock>(), nullptr};
  f.arm->set_log_writes(false);
  auto built = FollowerRuntime::build_core(cfg, std::move(robot), f.arm, f.clock);
  if (!built.ok()) {
    state.SkipWithError("build failed");
    return std::nullopt;
  }
  f.rt = std::move(built).value();
  if (!f.rt->connect().ok()) {
    state.SkipWithError("connect failed");
    return std::nullopt;
  }
  std::vector<std::unique_ptr<CaptureSource>> sources;
  for (const auto& l : cameras.labels) {
    auto s = SyntheticCapture::create(l, f.clock, cameras.width, cameras.height, cameras.fps);
    if (!s.ok()) {
      state.SkipWithError("camera failed");
      return std::nullopt;
    }
    sources.push_back(std::move(s).value());
  }
  if (!sources.empty()) f.rt->spawn_camera_threads(std::move(sources));
  if (record_root) {
    EpisodeRecorderConfig rc;
    rc.root = *record_root;
    auto rec = EpisodeRecorder::start(rc, testing::SimArm::default_descriptor(), cfg.safety,
                                      std::nullopt, 1.7e9);
    if (!rec.ok()) {
      state.SkipWithError("recorder failed");
      return std::nullopt;
    }
    f.rt->start_recording(std::move(rec).value());
    (void)f.rt->start_episode("bench");
  }
  return f;
}

// A CommandingLeader on `meeting` in control of `follower` (a follower runtime, ticked on
// the calling thread until the leader holds it) and streaming at `hz`; none, with the
// benchmark skipped, when it could not take control. `writes()` counts the arm's writes.
template <class Follower, class Writes>
std::unique_ptr<CommandingLeader> leader_in_control(
    benchmark::State& state, Follower& follower, const std::string& meeting, std::uint32_t hz,
    Writes&& writes, std::shared_ptr<Clock> clock = std::make_shared<SystemClock>()) {
  auto leader = std::make_unique<CommandingLeader>(meeting, hz, std::move(clock));
  if (!leader->take_control([&] { (void)follower.tick(); }, writes)) {
    state.SkipWithError("the leader could not take control");
    return nullptr;
  }
  leader->start();
  return leader;
}

// Connects `follower` and brings in a leader_in_control; none, with the benchmark skipped,
// when either fails.
template <class Follower, class Writes>
std::unique_ptr<CommandingLeader> connect_under_command(benchmark::State& state, Follower& follower,
                                                        const std::string& meeting,
                                                        std::uint32_t hz, Writes&& writes) {
  if (!follower.connect().ok()) {
    state.SkipWithError("connect failed");
    return nullptr;
  }
  return leader_in_control(state, follower, meeting, hz, std::forward<Writes>(writes));
}

}  // namespace teleop::bench

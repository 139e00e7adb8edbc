// The follower tick at 200 Hz with three synthetic 640x480 cameras at 30 fps (capture
// and publish threads running, a peer receiving the video), with recording off and on,
// while a leader on its own thread holds the lease and streams commands at 200 Hz.
//
// Counters (microseconds): p50_us, p99_us and max_us over every tick; obs_p50_us and
// obs_p99_us over the ticks that minted an observation (those read the arm and, while
// recording, hand each camera's frame to the episode writer, whose thread makes the JPEG);
// ctl_p99_us over the other ticks; cpu_p50_us and cpu_p99_us of the thread's CPU time per
// tick. obs_ticks is how many observation ticks the run had, writes_per_tick the arm writes
// per tick.
// allocs_per_tick, obs_allocs_per_tick and ctl_allocs_per_tick: the ticking thread's
// heap allocations per tick, over all ticks, the observation ticks and the others.
// preempted_ticks: the ticks during which the ticking thread was switched out against its
// will (its involuntary context switches grew), to tell preemption from work.
//
// Observations are taken at 30 Hz, as the run program takes them. The second argument
// runs the ticking thread at that SCHED_FIFO priority (0: normal priority), as a host
// that asks for real time does; the camera, publish and writer threads stay normal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_alloc_count.hpp"
#include "bench_floor.hpp"
#include "bench_support.hpp"
#include "media/capture.hpp"
#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "support/temp_dir.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/transport/loopback.hpp"

namespace {

// Wants every camera and drops what it gets, so the publish threads do their full work.
class Viewer final : public teleop::TransportEvents {
 public:
  void on_data(const std::string&, std::string_view, teleop::Lane) override {}
  void on_link(bool, const std::string&) override {}
  bool wants_video(const teleop::RemoteVideoTrack&) override { return true; }
  void on_video_frame(teleop::RemoteVideoFrame) override {}
};

using teleop::bench::percentile;

long involuntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

void BM_FollowerTickWithCameras(benchmark::State& state) {
  constexpr std::uint32_t kHz = 200;
  constexpr std::uint32_t kWidth = 640;
  constexpr std::uint32_t kHeight = 480;
  constexpr std::uint32_t kFps = 30;
  const bool recording = state.range(0) != 0;
  const teleop::testing::LoopbackMeeting meeting("bench-cameras");
  auto robot = teleop::join_loopback(meeting.id(), "arm");
  auto viewer = teleop::join_loopback(meeting.id(), "viewer");
  viewer->set_event_handler(std::make_shared<Viewer>());

  const teleop::testing::TempDir dir("bench-cameras");
  auto follower = teleop::bench::start_follower(state, robot, kHz,
                                                {{"top", "left", "grip"}, kWidth, kHeight, kFps},
                                                recording ? &dir.path() : nullptr);
  if (!follower) return;
  auto& [arm, clock, rt] = *follower;
  // Let every camera deliver its first frames before measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto newest_oid = [&]() -> std::uint64_t {
    auto o = rt->with_core([](teleop::FollowerCore& c) {
      const auto& obs = c.view().latest_observation;
      return obs ? obs->observation_id : std::uint64_t{0};
    });
    return o.ok() ? *o : 0;
  };

  const auto leader = teleop::bench::leader_in_control(
      state, *rt, meeting.id(), kHz, [&] { return arm->writes(); }, clock);
  if (!leader) return;
  const int writes_before = arm->writes();
  std::vector<double> all, obs, ctl, cpu;
  for (auto* v : {&all, &obs, &ctl, &cpu}) v->reserve(state.max_iterations);
  std::uint64_t last_oid = newest_oid();
  std::uint64_t obs_allocs = 0;
  std::uint64_t ctl_allocs = 0;
  std::uint64_t preempted = 0;
  const teleop::ScopedRealtime realtime(static_cast<int>(state.range(1)), "the bench tick");
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kHz);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += period;
    teleop::sleep_until_deadline(next);
    const long sw0 = involuntary_switches();
    const std::uint64_t a0 = teleop::bench::thread_allocations();
    const double c0 = teleop::bench::thread_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    (void)rt->tick();
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back((teleop::bench::thread_cpu_s() - c0) * 1e6);
    if (involuntary_switches() != sw0) ++preempted;
    const std::uint64_t allocs = teleop::bench::thread_allocations() - a0;
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    all.push_back(d * 1e6);
    const std::uint64_t oid = newest_oid();
    (oid != last_oid ? obs : ctl).push_back(d * 1e6);
    (oid != last_oid ? obs_allocs : ctl_allocs) += allocs;
    last_oid = oid;
    benchmark::DoNotOptimize(rt->take_events());  // as a host takes them, after every tick
  }
  const int writes = arm->writes() - writes_before;
  leader->stop();
  for (auto* v : {&all, &obs, &ctl, &cpu}) std::sort(v->begin(), v->end());
  state.counters["cpu_p50_us"] = percentile(cpu, 0.50);
  state.counters["cpu_p99_us"] = percentile(cpu, 0.99);
  state.counters["writes_per_tick"] =
      all.empty() ? 0.0 : static_cast<double>(writes) / static_cast<double>(all.size());
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["max_us"] = all.empty() ? 0.0 : all.back();
  state.counters["obs_p50_us"] = percentile(obs, 0.50);
  state.counters["obs_p99_us"] = percentile(obs, 0.99);
  state.counters["ctl_p99_us"] = percentile(ctl, 0.99);
  state.counters["obs_ticks"] = static_cast<double>(obs.size());
  state.counters["preempted_ticks"] = static_cast<double>(preempted);
  const auto per = [](std::uint64_t n, std::size_t ticks) {
    return ticks == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(ticks);
  };
  state.counters["allocs_per_tick"] = per(obs_allocs + ctl_allocs, all.size());
  state.counters["obs_allocs_per_tick"] = per(obs_allocs, obs.size());
  state.counters["ctl_allocs_per_tick"] = per(ctl_allocs, ctl.size());
  rt->disconnect();
  viewer->leave();
}

BENCHMARK(BM_FollowerTickWithCameras)
    ->ArgsProduct({{0, 1}, {0, 50}})
    ->ArgNames({"rec", "rt"})
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// The longest gap between arm writes around an episode end met in a tick, beside the
// longest elsewhere and beside the floor. A follower at 200 Hz records two synthetic cameras
// at 30 fps (640x480 or 1920x1080: the writer's threads encode every picture to JPEG) while a
// leader streams commands; every 1.5 s the tick ends the open episode (as a peer's "ep_req"
// end does inside the tick) and, 0.5 s later, starts the next. The gap is measured between
// the ends of consecutive ticks that wrote the arm (the ticking thread at normal priority).
// The cases run quiet and with CPU hogs (child processes spinning, one per core), and with
// the recording's disk healthy, full (a small tmpfs filled up after the session started) or
// read-only (a read-only tmpfs over the session's episode folder): a disk that fails costs
// the writer its files, never the tick its period. The disk cases need the right to mount
// (root); without it they are skipped.
//
// Counters (milliseconds): end_gap_max_ms, the longest gap that began at most 100 ms
// before an end or after it (the end's effect lasts well below the 1 s before the next);
// other_gap_max_ms, the longest gap anywhere else in the run; end_added_ms, how much the
// first exceeds the second (the goal: below one period); end_tick_max_ms, the longest tick
// that carried an end; cpu_end_tick_max_ms, that tick's thread CPU time; start_tick_max_ms,
// the longest tick that started an episode (the writer makes its folder); tick_p99_ms and
// tick_max_ms over every tick (the goal with a failing disk: within the period), and
// worst_tick_phase, where the longest fell in the 300-tick cycle (0 the end, 100 the start);
// floor_gap_max_ms, the longest gap of the bare periodic loop (bench_floor.hpp, normal
// priority as the ticking thread here) run just after, in the same load: one period plus
// its latest wake-up; ends, the episode ends in the run; period_ms, the control period.
enum class Disk { Healthy = 0, Full = 1, ReadOnly = 2 };

// A tmpfs of `megabytes` mounted at `dir` for the life of this object; mounted() false when
// this process may not mount.
class ScratchMount {
 public:
  ScratchMount(const std::filesystem::path& dir, int megabytes, bool read_only) : dir_(dir) {
    const std::string opts = "size=" + std::to_string(megabytes) + "m";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, opts.c_str()) == 0;
  }
  ~ScratchMount() {
    if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Writes zeros into `path` until the file system says it is full.
void fill_up(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::vector<char> zeros(1 << 16, 0);
  while (::write(fd, zeros.data(), zeros.size()) > 0) {
  }
  ::close(fd);
}

void BM_EpisodeEndArmWriteGap(benchmark::State& state) {
  constexpr std::uint32_t kHz = 200;
  constexpr std::uint32_t kFps = 30;
  const bool full_hd = state.range(0) != 0;
  const int hog_count = static_cast<int>(state.range(1));
  const auto disk = static_cast<Disk>(state.range(2));
  const std::uint32_t width = full_hd ? 1920 : 640;
  const std::uint32_t height = full_hd ? 1080 : 480;
  // The hogs start before any thread of this case, so that each child only spins.
  const teleop::bench::CpuHogs hogs(hog_count);
  const teleop::testing::LoopbackMeeting meeting("bench-episode-end");
  auto robot = teleop::join_loopback(meeting.id(), "arm");

  const teleop::testing::TempDir dir("bench-episode-end");
  std::optional<ScratchMount> scratch;
  if (disk == Disk::Full) {
    scratch.emplace(dir.path(), 16, false);
    if (!scratch->mounted()) {
      state.SkipWithError("no right to mount a tmpfs here");
      return;
    }
  }
  auto follower = teleop::bench::start_follower(
      state, robot, kHz, {{"top", "wrist"}, width, height, kFps}, &dir.path());
  if (!follower) return;
  auto& [arm, clock, rt] = *follower;
  std::optional<ScratchMount> read_only;
  if (disk == Disk::Full) {
    fill_up(dir.path() / "filler");
  } else if (disk == Disk::ReadOnly && rt->recorder()) {
    // Every later episode folder is refused; the open episode's files fail as they grow.
    read_only.emplace(rt->recorder()->session_dir() / "episodes", 1, true);
    if (!read_only->mounted()) {
      state.SkipWithError("no right to mount a tmpfs here");
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto leader = teleop::bench::leader_in_control(
      state, *rt, meeting.id(), kHz, [&] { return arm->writes(); }, clock);
  if (!leader) return;

  const double period_ms = 1000.0 / kHz;

  using SteadyClock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kHz);
  constexpr int kEndEvery = 300;    // ticks: 1.5 s
  constexpr int kStartAfter = 100;  // ticks after an end
  double end_gap_max = 0.0, other_gap_max = 0.0, end_tick_max = 0.0, end_cpu_max = 0.0;
  double start_tick_max = 0.0, worst_tick = 0.0;
  int worst_tick_phase = 0;
  std::vector<double> tick_ms;
  tick_ms.reserve(static_cast<std::size_t>(state.max_iterations));
  int ends = 0;
  std::optional<SteadyClock::time_point> last_write;
  std::optional<SteadyClock::time_point> last_end;
  int tick_no = 0;
  auto next = SteadyClock::now();
  for (auto _ : state) {
    next += period;
    teleop::sleep_until_deadline(next);
    ++tick_no;
    const int writes0 = arm->writes();
    const double c0 = teleop::bench::thread_cpu_s();
    const auto t0 = SteadyClock::now();
    const bool ending = tick_no % kEndEvery == 0;
    bool starting = false;
    if (ending) {
      // As the tick does with a peer's "ep_req" end: the episode closes inside the tick.
      (void)rt->end_episode(std::nullopt);
      last_end = t0;
      ++ends;
    } else if (tick_no % kEndEvery == kStartAfter && ends > 0) {
      (void)rt->start_episode("bench");
      starting = true;
    }
    (void)rt->tick();
    const auto t1 = SteadyClock::now();
    tick_ms.push_back(std::chrono::duration<double>(t1 - t0).count() * 1e3);
    if (starting) start_tick_max = std::max(start_tick_max, tick_ms.back());
    if (tick_ms.back() > worst_tick) {
      worst_tick = tick_ms.back();
      worst_tick_phase = tick_no % kEndEvery;
    }
    if (ending) {
      end_tick_max = std::max(end_tick_max, std::chrono::duration<double>(t1 - t0).count() * 1e3);
      end_cpu_max = std::max(end_cpu_max, (teleop::bench::thread_cpu_s() - c0) * 1e3);
    }
    if (arm->writes() != writes0) {
      if (last_write) {
        const double gap = std::chrono::duration<double>(t1 - *last_write).count() * 1e3;
        // Around an end: the gap began at most 100 ms before the end (or after it).
        const bool near_end = last_end && *last_end + std::chrono::milliseconds(100) >= *last_write;
        double& slot = near_end ? end_gap_max : other_gap_max;
        slot = std::max(slot, gap);
      }
      last_write = t1;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    benchmark::DoNotOptimize(rt->take_events());
  }
  // The floor in the same load (the leader streaming, the cameras and the writer running):
  // the bare loop at the ticking thread's (normal) priority, for as many periods.
  const auto floor =
      teleop::bench::run_bare_loop(kHz, static_cast<std::uint64_t>(state.max_iterations), 0);
  leader->stop();
  std::sort(tick_ms.begin(), tick_ms.end());
  state.counters["end_gap_max_ms"] = end_gap_max;
  state.counters["other_gap_max_ms"] = other_gap_max;
  state.counters["end_added_ms"] = end_gap_max - other_gap_max;
  state.counters["end_tick_max_ms"] = end_tick_max;
  state.counters["cpu_end_tick_max_ms"] = end_cpu_max;
  state.counters["start_tick_max_ms"] = start_tick_max;
  state.counters["worst_tick_phase"] = worst_tick_phase;
  state.counters["tick_p99_ms"] = percentile(tick_ms, 0.99);
  state.counters["tick_max_ms"] = tick_ms.empty() ? 0.0 : tick_ms.back();
  state.counters["floor_gap_max_ms"] =
      period_ms + (floor.wake_late_us.empty() ? 0.0 : floor.wake_late_us.back() / 1000.0);
  state.counters["hogs"] = hogs.count();
  state.counters["ends"] = ends;
  state.counters["period_ms"] = period_ms;
  rt->disconnect();
}

// Arguments: 1080p (else 640x480), CPU hogs, the disk (0 healthy, 1 full, 2 read-only).
BENCHMARK(BM_EpisodeEndArmWriteGap)
    ->ArgNames({"1080p", "hogs", "disk"})
    ->ArgsProduct({{0, 1}, {0, 8}, {0}})
    ->Args({0, 8, 1})
    ->Args({0, 8, 2})
    ->UseManualTime()
    ->Iterations(1500)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The run program's own configuration against the floor, in the same seconds: each
// iteration runs `teleop-session` (follower and leader on the loopback net, its default
// cameras and recording) at --hz HZ with --realtime 50 and reads its summary, while the bare
// loop (bench_floor.hpp) runs beside it for the program's --seconds. Each run is judged
// against the floor of its own window.
//
// Counters: p50_ms (median of the runs) and p99_ms (the worst run's) of its read -> write
// (every operator command to the arm write that carried it); over_goal, the worst pair's
// p99 / goal (at most 1 meets it), where a pair's goal is one period + its floor's p99
// lateness per period (a stall of n periods counting n late periods, as the program counts
// every command) + 0.1 ms; goal_ms and floor_p99_ms are that worst pair's, floor_wake_p99_ms
// its floor's per wake-up, pairs_over_goal how many pairs missed their goal; reached_p99_ms (to the
// arm standing at the value: the slew limit's catch-up included, 0 when no write was held short),
// realtime_ok (1 when the summary says every ticking thread ran under SCHED_FIFO and the memory was
// locked), child_cpu_pct (the program's CPU time, every thread, over its wall time) and load
// (the 1-minute load average). Every thread's CPU time is printed on stderr, by name (a thread seen
// under SCHED_FIFO marked "/fifo": the ticking threads).
//
// The program is found beside this one (../tools/teleop-session) or at $TELEOP_SESSION.
// Run under CPU hogs (`yes >/dev/null` x 8) for the figure the goal is set for.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_floor.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string session_program() {
  if (const char* p = std::getenv("TELEOP_SESSION")) return p;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "tools" / "teleop-session").string();
}

// CPU seconds of each of a process's threads, by thread name (threads of one name summed);
// a thread under SCHED_FIFO gets "/fifo" after its name, which tells the program's ticking
// threads from its main thread where they share the program's name.
void sample_threads(pid_t pid, std::map<int, std::pair<std::string, double>>& seen) {
  std::error_code ec;
  const long tck = ::sysconf(_SC_CLK_TCK);
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    int policy = 0;
    for (int i = 3; i <= 41 && rest >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
      if (i == 41) policy = std::atoi(field.c_str());
    }
    std::string name = text.substr(open + 1, close - open - 1);
    auto& entry = seen[std::atoi(e.path().filename().c_str())];
    // Once seen under SCHED_FIFO, a thread keeps the mark after it steps down at the end.
    if (policy == SCHED_FIFO || entry.first == name + "/fifo") name += "/fifo";
    entry = {std::move(name), (utime + stime) / static_cast<double>(tck)};
  }
}

struct SessionRun {
  bool ok = false;
  double p50_ms = 0, p99_ms = 0, reached_p99_ms = 0;
  bool realtime_ok = false;
  double cpu_s = 0, wall_s = 0;
  std::map<std::string, double> thread_cpu_s;
  std::string summary;
};

SessionRun run_session(std::uint32_t hz, int seconds) {
  SessionRun out;
  const teleop::testing::TempDir dir("bench-run-program");
  const std::string log = (dir.path() / "out.txt").string();
  const std::string program = session_program();
  std::vector<std::string> args = {program,
                                   "--hz",
                                   std::to_string(hz),
                                   "--realtime",
                                   "50",
                                   "--seconds",
                                   std::to_string(seconds),
                                   "--quiet",
                                   "--out",
                                   (dir.path() / "sessions").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return out;
  // Every thread's CPU time, sampled until the program ends (the last sample of each).
  std::map<int, std::pair<std::string, double>> seen;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    sample_threads(pid, seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  out.cpu_s =
      secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  for (const auto& [tid, named] : seen) out.thread_cpu_s[named.first] += named.second;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    out.summary += line + "\n";
    if (line.find("read -> write (ms)") != std::string::npos) {
      const auto p50 = line.find("p50 "), p99 = line.find("p99 ");
      if (p50 != std::string::npos && p99 != std::string::npos) {
        out.p50_ms = std::atof(line.c_str() + p50 + 4);
        out.p99_ms = std::atof(line.c_str() + p99 + 4);
        out.ok = true;
      }
    }
    if (line.find("slew catch-up") != std::string::npos) {
      const auto p99 = line.find("p99 ");
      if (p99 != std::string::npos) out.reached_p99_ms = std::atof(line.c_str() + p99 + 4);
    }
    if (line.find("real time") != std::string::npos)
      out.realtime_ok = line.find("refused") == std::string::npos &&
                        line.find("memory locked") != std::string::npos;
  }
  return out;
}

void BM_RunProgramBesideFloor(benchmark::State& state) {
  const auto hz = static_cast<std::uint32_t>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  std::vector<double> p50, p99, reached;
  teleop::bench::PairVerdict worst_pair;
  double worst_pair_wake = 0;
  int pairs_over = 0;
  double load = 0, cpu = 0, wall = 0;
  bool realtime_ok = true;
  int n = 0;
  std::map<std::string, double> threads;
  for (auto _ : state) {
    teleop::bench::FloorBeside beside(hz, static_cast<std::uint64_t>(hz) * seconds, 50);
    const SessionRun run = run_session(hz, seconds);
    const teleop::bench::FloorRun bare = beside.take();
    if (!run.ok) {
      std::fprintf(stderr, "%s", run.summary.c_str());
      state.SkipWithError("the run program gave no latency");
      return;
    }
    p50.push_back(run.p50_ms);
    p99.push_back(run.p99_ms);
    reached.push_back(run.reached_p99_ms);
    const auto pair =
        teleop::bench::judge_pair(run.p99_ms, 1000.0 / hz, bare.p(0.99) / 1000.0, 0.1);
    if (pair.ratio > 1.0) ++pairs_over;
    if (n == 0 || pair.ratio > worst_pair.ratio) {
      worst_pair = pair;
      worst_pair_wake = bare.wake_p(0.99) / 1000.0;
    }
    realtime_ok = realtime_ok && run.realtime_ok && bare.realtime;
    cpu += run.cpu_s;
    wall += run.wall_s;
    load += teleop::bench::load_1min();
    for (const auto& [name, s] : run.thread_cpu_s) threads[name] += s;
    std::fprintf(stderr,
                 "run %d: p50 %.2f ms p99 %.2f ms beside floor p99 %.3f ms (goal %.3f ms, "
                 "ratio %.2f), reached p99 %.2f ms\n",
                 n + 1, run.p50_ms, run.p99_ms, pair.floor_p99, pair.goal, pair.ratio,
                 run.reached_p99_ms);
    ++n;
  }
  const auto worst = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["p50_ms"] = median(p50);
  state.counters["p99_ms"] = worst(p99);
  state.counters["floor_p99_ms"] = worst_pair.floor_p99;
  state.counters["floor_wake_p99_ms"] = worst_pair_wake;
  state.counters["goal_ms"] = worst_pair.goal;
  state.counters["over_goal"] = worst_pair.ratio;
  state.counters["pairs_over_goal"] = pairs_over;
  state.counters["reached_p99_ms"] = worst(reached);
  state.counters["realtime_ok"] = realtime_ok ? 1 : 0;
  state.counters["child_cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
  state.counters["load"] = n > 0 ? load / n : 0.0;
  std::fprintf(stderr, "CPU seconds by thread over %d runs:", n);
  std::vector<std::pair<double, std::string>> by_cpu;
  for (const auto& [name, s] : threads) by_cpu.emplace_back(s, name);
  std::sort(by_cpu.rbegin(), by_cpu.rend());
  for (const auto& [s, name] : by_cpu) std::fprintf(stderr, "  %s %.2f", name.c_str(), s);
  std::fprintf(stderr, "\n");
}

BENCHMARK(BM_RunProgramBesideFloor)
    ->Args({1000, 12})
    ->ArgNames({"hz", "seconds"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

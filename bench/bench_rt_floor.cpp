// The floor for a periodic thread on this host: a bare loop (SCHED_FIFO, memory locked,
// absolute clock_nanosleep deadlines, none of the project's code) in a process of its own,
// at normal priority and at real-time priority. Run it beside a product benchmark; the
// product's tail is judged against this one measured in the same minutes.
//
// Counters: p50_us, p99_us and max_us of how late each period was served (a stall of n
// periods counts n late periods), wake_p99_us of how late each wake-up came (a stall counts
// once);
// realtime and locked (1 when SCHED_FIFO and mlockall took effect); cpu_pct (the loop's CPU
// time over its wall time, read once around the whole loop); involuntary (times it was
// switched out); load (the machine's 1-minute load average at the end).
#include <benchmark/benchmark.h>

#include "bench_floor.hpp"

namespace {

void BM_BareLoop(benchmark::State& state) {
  const auto hz = static_cast<std::uint32_t>(state.range(0));
  const int priority = static_cast<int>(state.range(1));
  teleop::bench::FloorRun run;
  for (auto _ : state) run = teleop::bench::run_bare_loop(hz, hz * 5ULL, priority);
  if (run.late_us.empty()) {
    state.SkipWithError("the bare loop did not run");
    return;
  }
  state.counters["p50_us"] = run.p(0.50);
  state.counters["p99_us"] = run.p(0.99);
  state.counters["max_us"] = run.p(1.0);
  state.counters["wake_p99_us"] = run.wake_p(0.99);
  state.counters["realtime"] = run.realtime ? 1 : 0;
  state.counters["locked"] = run.locked ? 1 : 0;
  state.counters["cpu_pct"] = run.wall_s > 0 ? 100.0 * run.cpu_s / run.wall_s : 0.0;
  state.counters["involuntary"] = static_cast<double>(run.involuntary);
  state.counters["load"] = teleop::bench::load_1min();
}

BENCHMARK(BM_BareLoop)
    ->ArgsProduct({{1000}, {0, 50}})
    ->ArgNames({"hz", "prio"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// One follower tick with a simulated arm over the loopback net, paced at 200 Hz and
// 1 kHz, with recording off and on, while a leader on its own thread holds the lease and
// streams commands (so every tick runs the command path and writes the arm). Reports the
// tick's p50, p99 and maximum in microseconds of wall time and of the thread's CPU time, the
// arm writes per tick and the heap allocations of the ticking thread per tick (mean, and the
// median tick's). The runtime's events are taken after every tick, outside the timing, as a
// host takes them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_alloc_count.hpp"
#include "bench_support.hpp"
#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "support/temp_dir.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/transport/loopback.hpp"

namespace {

class Quiet final : public teleop::TransportEvents {
 public:
  void on_data(const std::string&, std::string_view, teleop::Lane) override {}
  void on_link(bool, const std::string&) override {}
};

void BM_FollowerTick(benchmark::State& state) {
  const auto hz = static_cast<std::uint32_t>(state.range(0));
  const bool recording = state.range(1) != 0;
  const teleop::testing::LoopbackMeeting meeting("bench-tick");
  auto robot = teleop::join_loopback(meeting.id(), "arm");
  auto pilot = teleop::join_loopback(meeting.id(), "pilot");
  pilot->set_event_handler(std::make_shared<Quiet>());
  const teleop::testing::TempDir dir("bench-tick");
  auto follower =
      teleop::bench::start_follower(state, robot, hz, {}, recording ? &dir.path() : nullptr);
  if (!follower) return;
  auto& [arm, clock, rt] = *follower;
  const auto leader =
      teleop::bench::leader_in_control(state, *rt, meeting.id(), hz, [&] { return arm->writes(); });
  if (!leader) return;
  const int writes_before = arm->writes();
  std::vector<double> us, cpu_us;
  us.reserve(state.max_iterations);
  cpu_us.reserve(state.max_iterations);
  std::uint64_t allocations = 0;
  std::vector<double> tick_allocations;
  tick_allocations.reserve(state.max_iterations);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += period;
    std::this_thread::sleep_until(next);
    const std::uint64_t a0 = teleop::bench::thread_allocations();
    const double c0 = teleop::bench::thread_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    (void)rt->tick();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = teleop::bench::thread_cpu_s();
    const std::uint64_t a1 = teleop::bench::thread_allocations() - a0;
    allocations += a1;
    tick_allocations.push_back(static_cast<double>(a1));
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
    cpu_us.push_back((c1 - c0) * 1e6);
    benchmark::DoNotOptimize(rt->take_events());
  }
  const int writes = arm->writes() - writes_before;
  leader->stop();
  std::sort(us.begin(), us.end());
  std::sort(cpu_us.begin(), cpu_us.end());
  std::sort(tick_allocations.begin(), tick_allocations.end());
  state.counters["allocs_p50"] = teleop::bench::percentile(tick_allocations, 0.50);
  state.counters["p50_us"] = teleop::bench::percentile(us, 0.50);
  state.counters["p99_us"] = teleop::bench::percentile(us, 0.99);
  state.counters["cpu_p50_us"] = teleop::bench::percentile(cpu_us, 0.50);
  state.counters["cpu_p99_us"] = teleop::bench::percentile(cpu_us, 0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
  state.counters["cpu_max_us"] = cpu_us.empty() ? 0.0 : cpu_us.back();
  state.counters["writes_per_tick"] =
      us.empty() ? 0.0 : static_cast<double>(writes) / static_cast<double>(us.size());
  state.counters["allocs_per_tick"] =
      us.empty() ? 0.0 : static_cast<double>(allocations) / static_cast<double>(us.size());
  rt->disconnect();
  pilot->leave();
}

BENCHMARK(BM_FollowerTick)
    ->ArgsProduct({{200, 1000}, {0, 1}})
    ->ArgNames({"hz", "rec"})
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

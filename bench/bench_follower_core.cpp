// One follower control period: frame intake, tick (watchdog, command path,
// clamp), apply_targets and the state frame, for 6 and 20 joints, with and
// without an action chunk playing. Besides the wall time it reports the thread's
// CPU time per period and the heap allocations per period, in total and of the
// tick + write alone (the part of the period on the control thread without the
// intake, which runs on a transport thread, and the state frame, due at the
// observation rate only).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_alloc_count.hpp"
#include "bench_support.hpp"
#include "core/control/follower_core.hpp"
#include "core/numeric.hpp"
#include "support/descriptors.hpp"

namespace teleop {
namespace {

RobotDescriptor descriptor(std::size_t joints) {
  return testing::descriptor_of(
      "bench", {testing::joint_group("arm", testing::numbered_joints(joints, 0, "joint_"))});
}

void BM_ControlPeriod(benchmark::State& state) {
  const auto joints = static_cast<std::size_t>(state.range(0));
  const bool with_chunk = state.range(1) != 0;
  JointLimits limits;
  JointMap pose;
  for (std::size_t i = 0; i < joints; ++i) {
    const std::string name = "joint_" + std::to_string(i);
    limits[name] = {-3.0, 3.0};
    pose[name] = 0.0;
  }
  FollowerCfg cfg;
  cfg.control_hz = 1000;
  cfg.observation_hz = 1000;  // a state frame every period
  cfg.telemetry_hz = 1000;
  cfg.ping_hz = 0.0;
  SafetyConfig safety;
  safety.watchdog_timeout_s = 1e9;  // never starve during the run
  safety.max_staleness_ms = 1e9;
  auto built = FollowerCore::create(descriptor(joints), limits, safety, cfg);
  if (!built) {
    state.SkipWithError("core construction failed");
    return;
  }
  FollowerCore core = std::move(built).value();
  core.on_connected(pose, 1.0, 1.0e6);
  auto grant = core.on_control("op", follower_control::Claim{});
  const std::uint32_t lease = *core.view().lease;
  const WireSchema schema{core.view().schema_id, core.view().joint_count};
  core.on_frame("op", encode_heartbeat(HeartbeatFrame{lease, 1'000'000, true}), 1.0, 1.0);

  // A chunk of 50 rows one period apart; a fresh one (next sequence, moved rows) follows
  // every 50 periods, so the chunk case plays moving rows throughout. Its encoding runs
  // once per 50 periods inside the timed loop, a small share of the period.
  constexpr std::uint32_t kChunkRows = 50;
  ChunkFrame chunk;
  chunk.lease = lease;
  chunk.row_interval_us = 1'000;
  std::uint32_t chunk_seq = 1;
  const auto send_chunk = [&](double at) {
    chunk.seq = chunk_seq++;
    chunk.sent_us = secs_to_us(at);
    chunk.rows.clear();
    for (std::uint32_t r = 0; r < kChunkRows; ++r)
      chunk.rows.emplace_back(joints,
                              0.001f * static_cast<float>((chunk.seq * kChunkRows + r) % 1000));
    core.on_frame("op", encode_chunk(schema, chunk), at, at);
  };
  if (with_chunk) send_chunk(1.0);

  CommandFrame command;
  command.lease = lease;
  command.values.assign(joints, 0.0f);
  std::uint32_t seq = 10;
  double now = 1.0;
  std::uint64_t bytes = 0;
  std::uint64_t period = 0;
  std::uint64_t allocations = 0;
  std::uint64_t step_allocations = 0;
  TickOutput out;
  FollowerOutbox written;
  const double cpu0 = teleop::bench::thread_cpu_s();
  for (auto _ : state) {
    now += 0.001;
    const auto now_us = secs_to_us(now);
    std::string frame;
    if (with_chunk) {
      if (++period % kChunkRows == 0) send_chunk(now);
      frame = encode_heartbeat(HeartbeatFrame{lease, now_us, true});
    } else {
      command.seq = seq++;
      command.sent_us = now_us;
      for (std::size_t i = 0; i < joints; ++i)
        command.values[i] = static_cast<float>((seq % 100) * 0.01);
      frame = encode_command(schema, command);
    }
    const std::uint64_t a0 = teleop::bench::thread_allocations();
    auto intake = core.on_frame("op", frame, now, now);
    const std::uint64_t a1 = teleop::bench::thread_allocations();
    core.tick(now, now, out);
    if (out.target) {
      written.effects.clear();
      written.messages.clear();
      benchmark::DoNotOptimize(core.apply_targets(true, now, now * 1000.0, written));
    }
    const std::uint64_t a2 = teleop::bench::thread_allocations();
    PublishOutput published = core.publish_state(*out.target, std::nullopt, {}, now, now * 1000.0);
    allocations += teleop::bench::thread_allocations() - a0;
    step_allocations += a2 - a1;
    bytes += published.frame.size();
    benchmark::DoNotOptimize(intake);
    benchmark::DoNotOptimize(published);
  }
  const double cpu = teleop::bench::thread_cpu_s() - cpu0;
  const auto n = static_cast<double>(state.iterations());
  state.counters["state_bytes"] = benchmark::Counter(static_cast<double>(bytes) / n);
  state.counters["cpu_us"] = benchmark::Counter(cpu * 1e6 / n);
  state.counters["allocs_per_period"] = benchmark::Counter(static_cast<double>(allocations) / n);
  state.counters["step_allocs"] = benchmark::Counter(static_cast<double>(step_allocations) / n);
}

BENCHMARK(BM_ControlPeriod)
    ->ArgNames({"joints", "chunk"})
    ->Args({6, 0})
    ->Args({6, 1})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace teleop

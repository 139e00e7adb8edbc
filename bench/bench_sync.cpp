// StateBuffer: cost of an in-order push (steady state, full ring), a late push
// into a full buffer, and lookups that interpolate or take the nearest sample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol/sync.hpp"

namespace {

using teleop::JointMap;
using teleop::StateBuffer;
using teleop::StateSample;

constexpr std::uint64_t kStepUs = 10'000;  // 100 Hz follower states

JointMap joints(int count, double phase) {
  JointMap out;
  for (int j = 0; j < count; ++j) out.emplace("joint_" + std::to_string(j), phase + 0.1 * j);
  return out;
}

StateBuffer full_buffer(int joint_count) {
  StateBuffer buffer;
  for (std::uint64_t i = 0; i < teleop::kStateBufferCapacity; ++i) {
    buffer.insert(StateSample{i * kStepUs, i, joints(joint_count, static_cast<double>(i) * 0.01)});
  }
  return buffer;
}

// Steady state: the ring is full and every push replaces the oldest sample.
void BM_PushInOrder(benchmark::State& state) {
  const int joint_count = static_cast<int>(state.range(0));
  StateBuffer buffer = full_buffer(joint_count);
  const JointMap values = joints(joint_count, 0.5);
  std::uint64_t t = teleop::kStateBufferCapacity * kStepUs;
  for (auto _ : state) {
    buffer.insert(StateSample{t, t, values});
    t += kStepUs;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushInOrder)->Arg(6)->Arg(20);

// A sample arriving 5 states late into a full buffer.
void BM_PushLate(benchmark::State& state) {
  const int joint_count = static_cast<int>(state.range(0));
  StateBuffer buffer = full_buffer(joint_count);
  const JointMap values = joints(joint_count, 0.5);
  std::uint64_t t = teleop::kStateBufferCapacity * kStepUs;
  for (auto _ : state) {
    buffer.insert(StateSample{t, t, values});
    buffer.insert(StateSample{t - 5 * kStepUs + 1, t, values});
    t += kStepUs;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_PushLate)->Arg(6)->Arg(20);

// Interpolated lookups at instants spread over the whole buffer (cold samples).
void BM_AtBracketed(benchmark::State& state) {
  const int joint_count = static_cast<int>(state.range(0));
  StateBuffer buffer = full_buffer(joint_count);
  std::vector<std::uint64_t> instants;
  for (std::uint64_t i = 1; i < 1024; ++i) instants.push_back((i * 37 % 2000) * kStepUs + 3'333);
  std::size_t k = 0;
  for (auto _ : state) {
    auto at = buffer.at(instants[k]);
    benchmark::DoNotOptimize(at);
    k = (k + 1) % instants.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtBracketed)->Arg(6)->Arg(20);

// The usual case: a video frame a little older than the newest state, so the
// samples it touches are warm.
void BM_AtBracketedRecent(benchmark::State& state) {
  const int joint_count = static_cast<int>(state.range(0));
  StateBuffer buffer = full_buffer(joint_count);
  const std::uint64_t t = *buffer.last_key() - 8 * kStepUs + 3'333;
  for (auto _ : state) {
    auto at = buffer.at(t);
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtBracketedRecent)->Arg(6)->Arg(20);

// The newest-frame case: an instant just past the last sample.
void BM_AtNearest(benchmark::State& state) {
  const int joint_count = static_cast<int>(state.range(0));
  StateBuffer buffer = full_buffer(joint_count);
  const std::uint64_t t = *buffer.last_key() + 5'000;
  for (auto _ : state) {
    auto at = buffer.at(t);
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtNearest)->Arg(6)->Arg(20);

}  // namespace

// Encode and decode cost of the frames that go out at the control rate.
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/protocol/wire.hpp"

namespace {

using namespace teleop;

// Measures what it costs to encode and decode command and state frames. The builders fill a frame
// with fixed numbers for a given joint count, and each benchmark takes that count from its
// registered argument for both schema and frame, so the two agree. Frames, and the bytes to
// decode, are prepared before the timed loop, which leaves the codec call and the check of its
// result inside it.
std::vector<float> joints(std::size_t n, float base) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + 0.01f * static_cast<float>(i);
  return v;
}

CommandFrame command(std::size_t n) {
  CommandFrame c;
  c.observation_id = 1234;
  c.command_id = 99;
  c.values = joints(n, 0.5f);
  c.lease = 0xDEADBEEF;
  c.sent_us = 123'456'789;
  c.lead_us = 800;
  c.send_us = 120;
  c.seq = 42;
  return c;
}

// A state as the follower sends it: two cameras, applied command with one clamp, timing.
StateFrame state(std::size_t n) {
  StateFrame s;
  s.observation_id = 1235;
  s.command_id = 99;
  s.joints = joints(n, 0.4f);
  s.frames = std::vector<CameraFrameStamp>{{123'000'000, 77, 0}, {123'001'000, 78, 1}};
  s.timing = TimingSection{45.0f, 12.0f, 3.5f};
  // The second joint array lies about 0.01 above the first at each joint, the same amount the
  // single clamp entry carries.
  s.applied = AppliedSection{
      99, 1234, joints(n, 0.5f), joints(n, 0.51f), {{0.01f, 2, kLimitRuleSlew}}, 180};
  s.t_us = 123'456'999;
  s.state_seq = 500;
  s.applied_seq = 42;
  s.safe_state = 2;
  return s;
}

void BM_EncodeCommand(benchmark::State& st) {
  const WireSchema schema{0x5CE67088u, static_cast<std::size_t>(st.range(0))};
  const CommandFrame c = command(schema.joint_count);
  // DoNotOptimize keeps the unused result alive; without it the compiler could drop the work being
  // timed.
  for (auto _ : st) benchmark::DoNotOptimize(encode_command(schema, c));
}

void BM_DecodeCommand(benchmark::State& st) {
  const WireSchema schema{0x5CE67088u, static_cast<std::size_t>(st.range(0))};
  const std::string bytes = encode_command(schema, command(schema.joint_count));
  for (auto _ : st) {
    auto f = decode_frame(schema, bytes);
    if (!f.ok()) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(f);
  }
}

void BM_EncodeState(benchmark::State& st) {
  const WireSchema schema{0x5CE67088u, static_cast<std::size_t>(st.range(0))};
  const StateFrame s = state(schema.joint_count);
  for (auto _ : st) benchmark::DoNotOptimize(encode_state(schema, s));
}

void BM_DecodeState(benchmark::State& st) {
  const WireSchema schema{0x5CE67088u, static_cast<std::size_t>(st.range(0))};
  const std::string bytes = encode_state(schema, state(schema.joint_count));
  for (auto _ : st) {
    auto f = decode_frame(schema, bytes);
    if (!f.ok()) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(f);
  }
}

}  // namespace

// Each Arg becomes st.range(0), so the benchmark runs once with 6 joints and once with 20.
BENCHMARK(BM_EncodeCommand)->Arg(6)->Arg(20);
BENCHMARK(BM_DecodeCommand)->Arg(6)->Arg(20);
BENCHMARK(BM_EncodeState)->Arg(6)->Arg(20);
BENCHMARK(BM_DecodeState)->Arg(6)->Arg(20);

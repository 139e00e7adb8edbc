// Leader core: the video/state join per video frame, the statistics report, and
// one command tick.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/control/follower_core.hpp"
#include "core/control/leader_core.hpp"
#include "core/control/stats_reports.hpp"
#include "core/protocol/wire.hpp"
#include "support/descriptors.hpp"

namespace teleop {
namespace {

// Times a leader core's join, report and tick paths, plus a follower core's report, with simulated
// clocks and in-memory frames instead of a network. Cores are built from one six-joint descriptor,
// so schema, joint names and camera labels agree wherever frames pass between them. Setup runs
// before the timed loop: a descriptor frame or an adopted robot comes first, then lease and
// deadman where commands are wanted, then samples. Times mix units: frame stamps are microseconds,
// monotonic times seconds, and wall times milliseconds on a 1.0e12 base.
RobotDescriptor six_joints() {
  return testing::arm_and_gripper("bench", testing::numbered_joints(5), "grip", "g");
}

LeaderCore make_core() {
  LeaderCoreConfig cfg;
  cfg.publish_hz = 100;
  auto core = std::move(LeaderCore::create(six_joints(), cfg)).value();
  Json ann = descriptor_to_json(six_joints());
  ann["vtracks"] = Json::array({Json{{"label", "front"}}, Json{{"label", "wrist"}}});
  ann["vepoch_wall"] = 1.0e12;
  (void)core.on_frame("bot", encode_json_frame(FrameKind::Descriptor, ann), 0.0, 1.0e12);
  return core;
}

// Reads the schema id and joint count from the core's view, so the core must already have taken in
// the descriptor frame. The sequence number doubles as observation id and sets the joint values:
// 250 puts every joint at 0.25.
std::string state_frame(const LeaderCore& core, std::uint32_t seq, std::uint64_t t_us) {
  StateFrame f;
  f.state_seq = seq;
  f.observation_id = seq;
  f.t_us = t_us;
  f.joints.assign(core.view().joint_count, static_cast<float>(seq) * 0.001f);
  f.safe_state = 2;
  f.timing = TimingSection{20.0f, 10.0f, 3.0f};
  return encode_state(WireSchema{core.view().schema_id, core.view().joint_count}, f);
}

// Steady state at 30 fps with states at 100 Hz: per iteration one anchor frame,
// one frame of the second camera, three or four states, then one join step that
// emits the row. The state frames are encoded before the timed loop (that is the
// follower's work), and the whole intake and join of a video frame is timed, without
// pausing the timer per iteration.
constexpr std::int64_t kSyncFrames = 20'000;
void BM_SyncStepPerVideoFrame(benchmark::State& st) {
  LeaderCore core = make_core();
  core.configure_sync({"front", "wrist"}, std::string("front"), 5'000, 200'000, 20'000);
  struct Frame {
    std::uint64_t t;
    std::vector<std::string> states;
  };
  std::vector<Frame> plan(kSyncFrames);
  {
    std::uint32_t seq = 0;
    std::uint64_t t = 1'000'000;
    std::uint64_t next_state = t;
    for (auto& f : plan) {
      t += 33'333;
      f.t = t;
      // States run up to 10 ms past the frame, so the join has samples on both sides of it. The
      // first frame, at 1'033'333, takes five (1'000'000 to 1'040'000); the next, at 1'066'666,
      // takes three, up to 1'070'000.
      while (next_state <= t + 10'000) {
        f.states.push_back(state_frame(core, ++seq, next_state));
        next_state += 10'000;
      }
    }
  }
  std::uint32_t frame = 0;
  std::size_t rows = 0;
  for (auto _ : st) {
    const Frame& f = plan[frame % plan.size()];
    for (const auto& bytes : f.states)
      (void)core.on_frame("bot", bytes, static_cast<double>(f.t) / 1e6, 1.0e12);
    // The wrist frame is stamped 500 us after the front one and handed over first, so both are in
    // before the step that joins them.
    core.on_video_frame("wrist", f.t + 500, frame, f.t);
    core.on_video_frame("front", f.t, frame, f.t);
    ++frame;
    // The wall time is the frame's own time in milliseconds on the 1.0e12 base, plus 80 ms.
    auto out = core.sync_step(f.t + 1'000, 1.0e12 + static_cast<double>(f.t) / 1000.0 + 80.0);
    rows += out.size();
    benchmark::DoNotOptimize(out);
  }
  st.counters["rows_per_step"] = static_cast<double>(rows) / static_cast<double>(st.iterations());
}
// The fixed count plays the plan exactly once. More iterations would wrap the index and send
// timestamps backwards.
BENCHMARK(BM_SyncStepPerVideoFrame)->Iterations(kSyncFrames);

// A populated core (join configured, 512 lead samples, 512 glass samples).
LeaderCore populated_core() {
  LeaderCore core = make_core();
  core.configure_sync({"front", "wrist"}, std::string("front"), 5'000, 200'000, 20'000);
  // More samples than the 512 kept, with values cycling from 1.0 to 2.6, so the report works on
  // varied data.
  for (int i = 0; i < 600; ++i) core.record_lead(1.0 + (i % 17) * 0.1);
  std::uint64_t t = 1'000'000;
  for (std::uint32_t s = 1; s <= 700; ++s) {
    (void)core.on_frame("bot", state_frame(core, s, t), static_cast<double>(t) / 1e6, 1.0e12);
    core.on_video_frame("wrist", t, s, t);
    core.on_video_frame("front", t, s, t);
    (void)core.sync_step(t + 1'000, 1.0e12 + static_cast<double>(t) / 1000.0 + 50.0 + (s % 13));
    t += 10'000;
  }
  return core;
}

void BM_LeaderReport(benchmark::State& st) {
  LeaderCore core = populated_core();
  for (auto _ : st) {
    auto reports = leader_report(core, 1.0e12);
    benchmark::DoNotOptimize(reports);
  }
}
BENCHMARK(BM_LeaderReport);

void BM_LeaderReportAsText(benchmark::State& st) {
  LeaderCore core = populated_core();
  for (auto _ : st) {
    std::string frame = core.stats_frame(1.0e12);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_LeaderReportAsText);

// A follower driven through 600 commands and states by a leader core.
void BM_FollowerReport(benchmark::State& st) {
  auto f = std::move(FollowerCore::create(six_joints(), {}, SafetyConfig{}, FollowerCfg{})).value();
  LeaderCoreConfig lcfg;
  lcfg.ping_hz = 0.0;
  auto l = std::move(LeaderCore::create(six_joints(), lcfg)).value();
  JointMap pose{{"j1", 0}, {"j2", 0}, {"j3", 0}, {"j4", 0}, {"j5", 0}, {"g", 0}};
  (void)f.on_connected(pose, 0.0, 1.0e12);
  l.adopt_robot("bot");
  // Plays the claim handshake in memory: the follower's replies go back to the leader, and those
  // that are not lease notices for "op" are skipped.
  for (const auto& m : l.request_claim().messages) {
    for (const auto& reply : f.on_control("op", *parse_control(*m.message)).messages) {
      if (auto n = parse_lease_notice(*reply.message, "op")) (void)l.on_control("bot", *n);
    }
  }
  (void)l.arm_deadman(true, std::nullopt);
  double now = 0.0;
  for (int i = 1; i <= 600; ++i) {
    now = 0.01 * i;
    JointMap reading = pose;
    // The copy of the pose supplies only the joint names; each value is overwritten by a ramp from
    // 0 to 0.049 that restarts every 50 steps.
    for (auto& [name, v] : reading) v = 0.001 * (i % 50);
    for (const auto& m : l.tick(reading, now).messages) (void)f.on_frame("op", m.bytes, now, now);
    TickOutput t;
    f.tick(now, now, t);
    // Without a new target the pose keeps its last value. With one, the published state follows it
    // exactly, like an arm without lag.
    if (t.target) {
      pose = *t.target;
      (void)f.apply_targets(true, now, 1.0e12 + now * 1000.0);
    }
    const CameraSnapshot cams[2] = {
        {"front", now, 1.0e12 + now * 1000.0, static_cast<std::uint32_t>(i)},
        {"wrist", now - 0.002, 1.0e12 + now * 1000.0 - 2.0, static_cast<std::uint32_t>(i)}};
    (void)f.publish_state(pose, std::nullopt, std::span(cams, 2), now, 1.0e12 + now * 1000.0);
  }
  for (auto _ : st) {
    // The clock stays at the last step's 6.0 s, so every iteration reports on the same moment.
    auto reports = follower_report(f, now, 1.0e12);
    benchmark::DoNotOptimize(reports);
  }
}
BENCHMARK(BM_FollowerReport);

void BM_LeaderTickWithCommand(benchmark::State& st) {
  LeaderCoreConfig cfg;
  cfg.ping_hz = 0.0;
  auto core = std::move(LeaderCore::create(six_joints(), cfg)).value();
  core.adopt_robot("bot");
  (void)core.on_control("bot", lease_notice::Grant{1, std::nullopt});
  (void)core.arm_deadman(true, std::nullopt);
  JointMap reading{{"j1", 0.1}, {"j2", 0.2}, {"j3", 0.3}, {"j4", 0.4}, {"j5", 0.5}, {"g", 0.6}};
  double now = 0.0;
  for (auto _ : st) {
    auto out = core.tick(reading, now);
    // Simulated time moves 10 ms per iteration however fast the loop runs.
    now += 0.01;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LeaderTickWithCommand);

}  // namespace
}  // namespace teleop

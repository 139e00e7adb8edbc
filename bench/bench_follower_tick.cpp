// One follower tick with a simulated arm over the loopback net, paced at 200 Hz and
// 1 kHz, with recording off and on. Reports the tick's p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "support/temp_dir.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/transport/loopback.hpp"

namespace {

using teleop::testing::SimArm;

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
  teleop::FollowerRuntimeConfig cfg;
  cfg.control_hz = hz;
  cfg.observation_hz = 30;
  cfg.safety.watchdog_timeout_s = 5.0;
  auto arm = std::make_shared<SimArm>();
  auto rt = std::move(teleop::FollowerRuntime::build_core(cfg, robot, arm,
                                                          std::make_shared<teleop::SystemClock>()))
                .value();
  if (!rt->connect().ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  const teleop::testing::TempDir dir("bench-tick");
  if (recording) {
    teleop::EpisodeRecorderConfig rc;
    rc.root = dir.path();
    auto rec = teleop::EpisodeRecorder::start(rc, SimArm::default_descriptor(), cfg.safety,
                                              std::nullopt, 1.7e9);
    if (!rec.ok()) {
      state.SkipWithError("recorder failed");
      return;
    }
    rt->start_recording(std::move(rec).value());
    (void)rt->start_episode("bench");
  }
  std::vector<double> us;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += period;
    std::this_thread::sleep_until(next);
    const auto t0 = std::chrono::steady_clock::now();
    (void)rt->tick();
    const auto t1 = std::chrono::steady_clock::now();
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
    if (us.size() % 4096 == 0) (void)rt->take_events();
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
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

// Room recorder: cost of one robot state on the recorder's host thread, from the
// transport handler to the episode writer's queues, with three cameras at 30 fps.
//
// Each iteration is one robot state period at the given rate: the state frame (and,
// every 1/30 s, one decoded frame per camera) goes through RecorderEvents as the
// transport would hand it over, then one pump files everything, joins the rows that
// the cameras' watermark has passed to the nearest frames and hands observation, state
// and image jobs to the writer of an open episode. The writer thread writes to a
// temporary folder beside it; its cost is not on the timed thread.
//
// The periods are paced on the machine's clock (the manual session clock follows), so
// the writer meets the load at its real rate rather than a flood it must drop. The time
// reported is the pumping thread's work per period (wall; cpu_us is its CPU time). After
// the run the recording is closed and read back: rows_written and images_written are what
// reached the disk (per period, and in total), images_handed what the cameras gave,
// dropped what the episode writer counted as dropped (by kind in the label; "unlabeled"
// counts observations written without a label row, which this feed never sends) and
// inbox_dropped what the recorder's inbox refused before the pump.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/descriptor.hpp"
#include "core/protocol/wire.hpp"
#include "support/descriptors.hpp"
#include "support/manual_clock.hpp"
#include "support/null_transport.hpp"
#include "support/temp_dir.hpp"
#include "teleop/recorder/recorder_runtime.hpp"

namespace {

using namespace teleop;

constexpr double kEpochMs = 1.7e12;
constexpr std::uint64_t kCameraPeriodUs = 33'333;

std::uint64_t ntp_of_pts(std::uint64_t pts_us) {
  const std::uint64_t unix_us = static_cast<std::uint64_t>(kEpochMs) * 1000 + pts_us;
  const std::uint64_t secs = unix_us / 1'000'000 + 2'208'988'800ull;
  const std::uint64_t frac = (((unix_us % 1'000'000) << 32) + 500'000) / 1'000'000;
  return (secs << 32) | frac;
}

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// What a closed recording holds: rows (lines of its .jsonl streams inside episodes),
// images and the drops its episodes counted.
struct OnDisk {
  std::uint64_t rows = 0, images = 0, dropped = 0;
  std::map<std::string, std::uint64_t> dropped_by_kind;
};
OnDisk read_back(const std::filesystem::path& root) {
  OnDisk d;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const auto& path = e.path();
    if (path.parent_path().parent_path().filename() != "episodes" &&
        path.parent_path().parent_path().parent_path().filename() != "episodes")
      continue;
    if (path.extension() == ".jpg") {
      ++d.images;
    } else if (path.extension() == ".jsonl") {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) ++d.rows;
    } else if (path.filename() == "episode.json") {
      std::ifstream in(path);
      const Json j = Json::parse(in, nullptr, false);
      if (j.is_object() && j.contains("dropped") && j["dropped"].is_object())
        for (const auto& [k, v] : j["dropped"].items())
          if (v.is_number() && v.get<std::uint64_t>() != 0) {
            d.dropped += v.get<std::uint64_t>();
            d.dropped_by_kind[k] += v.get<std::uint64_t>();
          }
    }
  }
  return d;
}

class BenchTransport : public testing::NullTransport {
 public:
  void set_event_handler(std::shared_ptr<TransportEvents> h) override { handler = std::move(h); }
  std::shared_ptr<TransportEvents> handler;
};

void BM_PumpPerRobotState(benchmark::State& st) {
  const auto hz = static_cast<std::uint64_t>(st.range(0));
  const std::uint64_t period_us = 1'000'000 / hz;
  testing::TempDir dir("teleop-bench-roomrec");
  auto clock = std::make_shared<testing::ManualClock>(1.0, kEpochMs);
  auto transport = std::make_shared<BenchTransport>();
  RecorderConfig cfg;
  cfg.root = (dir.path() / "rec").string();
  RecorderRuntime rt(cfg, transport, clock);
  rt.attach();
  auto& events = *rt.events();

  const RobotDescriptor desc = testing::sim_arm_descriptor(6);
  const WireSchema schema = schema_id_and_joint_count(desc);
  const std::vector<std::string> cams = {"front", "wrist", "top"};
  Json body = descriptor_to_json(desc);
  body["vepoch_wall"] = kEpochMs;
  Json vtracks = Json::array();
  for (const auto& c : cams) vtracks.push_back(Json{{"label", c}, {"pid", "p-" + c}});
  body["vtracks"] = vtracks;
  events.on_data("robot", encode_json_frame(FrameKind::Descriptor, body), Lane::Reliable);
  for (const auto& c : cams) events.on_video_track(RemoteVideoTrack{c, "robot", c, "p-" + c, true});
  events.on_rec("robot", Json{{"op", "ev"}, {"kind", "episode_start"}, {"oid", 1}});
  rt.pump();

  const auto jpeg = share_bytes(std::vector<std::uint8_t>(8 * 1024, 0x5a));
  StateFrame state;
  state.joints.assign(joint_count(desc), 0.25f);
  state.safe_state = 2;
  std::uint64_t oid = 1;
  std::uint64_t t_us = 0;
  std::uint64_t next_frame_us = 0;
  std::uint64_t images_handed = 0;
  double cpu_us = 0.0;
  const auto period = std::chrono::microseconds(period_us);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : st) {
    next += period;
    std::this_thread::sleep_until(next);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_us();
    // The cameras run a little ahead of the state, as their frames arrive first.
    while (next_frame_us <= t_us + kCameraPeriodUs) {
      for (const auto& c : cams) {
        RemoteVideoFrame f;
        f.track_id = c;
        f.capture_ntp = ntp_of_pts(next_frame_us);
        f.image = FramePixels::jpeg(jpeg);
        events.on_video_frame(std::move(f));
        ++images_handed;
      }
      next_frame_us += kCameraPeriodUs;
    }
    state.observation_id = oid;
    state.state_seq = static_cast<std::uint32_t>(oid);
    state.t_us = t_us;
    state.joints[0] = static_cast<float>(oid % 100) * 0.01f;
    events.on_data("robot", encode_state(schema, state), Lane::Unreliable);
    rt.pump();
    cpu_us += thread_cpu_us() - c0;
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ++oid;
    t_us += period_us;
    clock->advance(static_cast<double>(period_us) / 1e6);
  }
  const auto n = static_cast<double>(st.iterations());
  st.SetItemsProcessed(st.iterations());
  const Json stats = rt.stats_json();
  st.counters["cpu_us"] = cpu_us / n;
  st.counters["observations_handed"] = stats["observationsWritten"].get<double>() / n;
  st.counters["incomplete"] = stats["sync"]["incomplete"].get<double>() / n;
  st.counters["inbox_dropped"] = stats["inbox"]["dropped"].get<double>();
  rt.close("left");
  const OnDisk disk = read_back(dir.path());
  st.counters["rows_written"] = static_cast<double>(disk.rows) / n;
  st.counters["rows_total"] = static_cast<double>(disk.rows);
  st.counters["images_handed"] = static_cast<double>(images_handed);
  st.counters["images_written"] = static_cast<double>(disk.images);
  st.counters["dropped"] = static_cast<double>(disk.dropped);
  std::string label = "dropped:";
  for (const auto& [kind, count] : disk.dropped_by_kind)
    label += " " + kind + " " + std::to_string(count);
  st.SetLabel(disk.dropped == 0 ? "nothing dropped" : label);
}
BENCHMARK(BM_PumpPerRobotState)
    ->Arg(100)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PumpPerRobotState)
    ->Arg(500)
    ->Iterations(2500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

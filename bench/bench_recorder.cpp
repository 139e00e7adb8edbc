// Episode recorder: how long a row or image takes the caller to hand over, and how
// fast the writer thread gets a realistic load to disk.
//
// The load model: a 1 kHz control loop (observation + state, command, applied and
// action rows every tick) with three cameras at 30 fps. Where the writer's work is
// measured, camera frames are 640x480 I420 pictures handed over as the follower hands
// them (record_camera_frame): the writer encodes each to JPEG before it writes it, so the
// figures include real encoding, not a copy of random bytes. Producers are paced at the
// load model's rates and say what was dropped: an unpaced producer times the drop path.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench_alloc_count.hpp"
#include "bench_floor.hpp"
#include "bench_support.hpp"
#include "core/record/recorder.hpp"
#include "media/pixels.hpp"
#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"
#include "teleop/support/frame_record.hpp"

namespace teleop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kJpegBytes = 60 * 1024;
constexpr int kControlHz = 1000;
constexpr int kCameras = 3;
constexpr int kCameraFps = 30;

RobotDescriptor six_joint_arm() {
  using testing::joint_group;
  return testing::descriptor_of(
      "bench",
      {joint_group("arm",
                   {"shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll"},
                   Space::Position, Units::Deg),
       joint_group("gripper", {"gripper"}, Space::Position, Units::Normalized)});
}

JointMap joints(double phase) {
  return {{"elbow_flex", 12.3456 + phase}, {"gripper", 0.5},        {"shoulder_lift", -45.125},
          {"shoulder_pan", 3.25 + phase},  {"wrist_flex", 88.0625}, {"wrist_roll", -0.0625}};
}

struct Rows {
  ObservationRow obs;
  StateRow state;
  CommandRow command;
  AppliedRow applied;
  ActionRow action;
};

Rows make_rows(std::uint64_t tick) {
  const double t = static_cast<double>(tick) * 0.001;
  Rows r;
  r.obs.oid = tick;
  r.obs.capture_mono = t;
  r.obs.capture_ts = 1700000000000.0 + t * 1000.0;
  r.obs.state_seq = static_cast<std::uint32_t>(tick);
  r.obs.joint_s = t;
  r.obs.skew_ms = 1.25;
  for (const char* cam : {"front", "wrist", "top"})
    r.obs.frames.emplace(cam, FrameStamp{42, t, r.obs.capture_ts});
  r.state.state_seq = static_cast<std::uint32_t>(tick);
  r.state.ts = r.obs.capture_ts;
  r.state.mono = t;
  r.state.safe_state = "active";
  r.state.lease_holder = "operator-1";
  r.state.applied_seq = static_cast<std::int32_t>(tick);
  r.state.command_id = tick;
  r.state.joints = joints(t);
  r.state.load = joints(0.0);
  r.state.temp_c = joints(1.0);
  r.command.command_id = tick;
  r.command.seq = static_cast<std::uint32_t>(tick);
  r.command.observation_id = tick;
  r.command.sent_ts = r.obs.capture_ts;
  r.command.recv_mono = t;
  r.command.staleness_ms = 2.5;
  r.command.one_way_ms = 1.25;
  r.command.lease = "0000abcd";
  r.applied.applied_seq = static_cast<std::int32_t>(tick);
  r.applied.applied_mono = t;
  r.applied.applied_ts = r.obs.capture_ts;
  r.applied.command_id = tick;
  r.applied.observation_id = tick;
  r.applied.obs_to_applied_ms = 3.5;
  r.applied.staleness_ms = 2.5;
  r.applied.write_ok = true;
  r.applied.action = joints(t);
  r.applied.target = joints(t + 0.5);
  r.applied.limits = {LimitHit{"elbow_flex", 13.0, 12.75, "slew"}};
  r.action.oid = tick;
  r.action.kind = "interp";
  r.action.dt_ms = 1.0;
  r.action.action = joints(t);
  return r;
}

std::vector<std::uint8_t> jpeg_sized(std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(kJpegBytes);
  std::mt19937 gen(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// A 640x480 I420 camera picture with texture and a moving gradient, as a camera gives.
FramePixels camera_picture(std::uint32_t n) {
  constexpr std::uint32_t w = 640, h = 480;
  std::vector<std::uint8_t> f(std::size_t{w} * h * 3 / 2);
  std::uint32_t seed = 777 + n;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>((seed >> 24) % 9) - 4;
      const int v = static_cast<int>(((x + 3 * n) * 255 / w + (y + 2 * n) * 128 / h) % 256);
      f[std::size_t{y} * w + x] = static_cast<std::uint8_t>(std::clamp(v + noise, 0, 255));
    }
  }
  for (std::size_t i = std::size_t{w} * h; i < f.size(); ++i)
    f[i] = static_cast<std::uint8_t>(128 + ((i + n) % 16));
  return FramePixels::i420(share_bytes(std::move(f)), w, h);
}

// A few pictures to cycle through (making one takes longer than a frame period).
const std::vector<FramePixels>& camera_pictures() {
  static const std::vector<FramePixels> pics = [] {
    std::vector<FramePixels> v;
    for (std::uint32_t n = 0; n < 8; ++n) v.push_back(camera_picture(n));
    return v;
  }();
  return pics;
}

void record_frame(EpisodeRecorder& rec, const char* cam, std::uint32_t frame) {
  record_camera_frame(rec, cam, frame, camera_pictures()[frame % camera_pictures().size()], 85,
                      "bench");
}

std::uint64_t dropped_total(const EpisodeRecorder& rec) {
  std::uint64_t n = 0;
  for (const auto& [name, k] : rec.dropped()) n += k;
  return n;
}

// The images the recorder refused, as the counter "images_dropped".
void report_images_dropped(benchmark::State& state, const EpisodeRecorder& rec) {
  const auto dropped = rec.dropped();
  const auto it = dropped.find("images");
  state.counters["images_dropped"] = it == dropped.end() ? 0.0 : static_cast<double>(it->second);
}

// Image files the session holds.
std::uint64_t images_on_disk(const fs::path& root) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".jpg") ++n;
  return n;
}

EpisodeRecorder start_recorder(const fs::path& root, EpisodeRecorderConfig cfg) {
  cfg.root = root;
  auto r = EpisodeRecorder::start(cfg, six_joint_arm(), SafetyConfig{}, std::string("bench"),
                                  1700000000.0);
  if (!r.ok()) std::abort();
  EpisodeRecorder rec = std::move(r).value();
  if (!rec.start_episode("bench", std::string("ep"), 0, 1700000000.0).ok()) std::abort();
  return rec;
}

// A recorder in `root` whose queues hold a whole session of `rows` and the frames of three
// cameras, encoding pictures on `encoders` threads.
EpisodeRecorder start_session_recorder(const fs::path& root, const std::vector<Rows>& rows,
                                       int frames_per_camera, std::uint32_t encoders) {
  EpisodeRecorderConfig cfg;
  cfg.row_queue_capacity = static_cast<std::uint64_t>(rows.size()) * 6;
  cfg.image_queue_capacity = static_cast<std::uint64_t>(frames_per_camera) * kCameras;
  cfg.image_encoders = encoders;
  return start_recorder(root, cfg);
}

// Hands the recorder every tick's rows, and the cameras' frames at 30 fps: a frame every
// 1000/30 ticks.
void record_session(EpisodeRecorder& rec, const std::vector<Rows>& rows, int frames_per_camera) {
  int frame = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Rows& r = rows[i];
    rec.record_observation(r.obs, r.state);
    rec.record_command(r.command);
    rec.record_applied(r.applied);
    rec.record_action(r.action);
    while (frame < frames_per_camera && static_cast<int>(i) * kCameraFps >= frame * kControlHz) {
      for (const char* cam : {"front", "wrist", "top"})
        record_frame(rec, cam, static_cast<std::uint32_t>(frame));
      ++frame;
    }
  }
}

double percentile_ns(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k),
                   samples.end());
  return samples[k];
}

// One control tick's worth of rows handed to the recorder (5 rows), paced at the control
// rate, with the writer thread running against the disk. Reports p50/p99 of the per-tick
// cost in wall and thread CPU time, what was dropped (0 expected) and the rows written.
void BM_ProducerTick(benchmark::State& state) {
  const testing::TempDir dir("bench-recorder");
  EpisodeRecorder rec = start_recorder(dir.path(), EpisodeRecorderConfig{});
  std::vector<double> ns, cpu_ns;
  ns.reserve(1 << 16);
  cpu_ns.reserve(1 << 16);
  std::uint64_t tick = 0;
  auto next = Clock::now();
  for (auto _ : state) {
    next += std::chrono::microseconds(1'000'000 / kControlHz);
    std::this_thread::sleep_until(next);
    const Rows r = make_rows(++tick);
    const double c0 = bench::thread_cpu_s();
    const auto t0 = Clock::now();
    rec.record_observation(r.obs, r.state);
    rec.record_command(r.command);
    rec.record_applied(r.applied);
    rec.record_action(r.action);
    const auto t1 = Clock::now();
    const double c1 = bench::thread_cpu_s();
    if (ns.size() < ns.capacity()) {
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      cpu_ns.push_back((c1 - c0) * 1e9);
    }
  }
  state.counters["p50_ns"] = percentile_ns(ns, 0.50);
  state.counters["p99_ns"] = percentile_ns(ns, 0.99);
  state.counters["cpu_p50_ns"] = percentile_ns(cpu_ns, 0.50);
  state.counters["cpu_p99_ns"] = percentile_ns(cpu_ns, 0.99);
  state.counters["rows_dropped"] = static_cast<double>(dropped_total(rec));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 5);
  rec.stop(1700000001.0);
  state.counters["rows_written"] = static_cast<double>(rec.counters().rows_written);
}
BENCHMARK(BM_ProducerTick)->Iterations(5000)->UseRealTime();

// The control loop as it runs: ticks paced at 1 kHz, each handing over its rows,
// and every 1000/30 ticks one 640x480 picture from each of three cameras (encoded to JPEG
// by the writer). Reports the per-tick hand-over cost (rows and images) in wall and CPU
// time, what was dropped, and the rows and images that reached the disk.
void BM_ProducerTickPaced(benchmark::State& state) {
  const testing::TempDir dir("bench-recorder");
  EpisodeRecorder rec = start_recorder(dir.path(), EpisodeRecorderConfig{});
  (void)camera_pictures();
  std::vector<double> ns, cpu_ns;
  ns.reserve(1 << 16);
  cpu_ns.reserve(1 << 16);
  std::uint64_t tick = 0;
  std::uint32_t frame = 0;
  auto next = Clock::now();
  for (auto _ : state) {
    next += std::chrono::microseconds(1000);
    std::this_thread::sleep_until(next);
    const Rows r = make_rows(++tick);
    const auto t0 = Clock::now();
    if (state.range(0) == 0) {
      // Formatting alone at the same pace, for comparison.
      std::string line;
      append_observation_row(line, r.obs);
      append_state_row(line, r.state);
      append_command_row(line, r.command);
      append_applied_row(line, r.applied);
      append_action_row(line, r.action);
      benchmark::DoNotOptimize(line.data());
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      continue;
    }
    const double c0 = bench::thread_cpu_s();
    rec.record_observation(r.obs, r.state);
    rec.record_command(r.command);
    rec.record_applied(r.applied);
    rec.record_action(r.action);
    if (tick * kCameraFps >= static_cast<std::uint64_t>(frame) * kControlHz) {
      for (const char* cam : {"front", "wrist", "top"}) record_frame(rec, cam, frame);
      ++frame;
    }
    const auto t1 = Clock::now();
    const double c1 = bench::thread_cpu_s();
    if (ns.size() < ns.capacity()) {
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      cpu_ns.push_back((c1 - c0) * 1e9);
    }
  }
  state.counters["p50_ns"] = percentile_ns(ns, 0.50);
  state.counters["p99_ns"] = percentile_ns(ns, 0.99);
  if (state.range(0) == 1) {
    state.counters["cpu_p50_ns"] = percentile_ns(cpu_ns, 0.50);
    state.counters["cpu_p99_ns"] = percentile_ns(cpu_ns, 0.99);
    state.counters["dropped"] = static_cast<double>(dropped_total(rec));
  }
  rec.stop(1700000001.0);
  const RecorderCounters c = rec.counters();
  state.counters["write_errors"] = static_cast<double>(c.write_errors);
  if (state.range(0) == 1) {
    state.counters["rows_written"] = static_cast<double>(c.rows_written);
    state.counters["images_queued"] = static_cast<double>(frame) * kCameras;
    state.counters["images_written"] = static_cast<double>(images_on_disk(dir.path()));
  }
}
BENCHMARK(BM_ProducerTickPaced)->Arg(0)->Arg(1)->Iterations(5000)->UseRealTime();

// Building the five row lines of one tick, without any queueing: the part of the
// hand-over that is pure text formatting.
void BM_SerialiseTick(benchmark::State& state) {
  const Rows r = make_rows(12345);
  std::string line;
  line.reserve(1024);
  for (auto _ : state) {
    line.clear();
    append_observation_row(line, r.obs);
    append_state_row(line, r.state);
    append_command_row(line, r.command);
    append_applied_row(line, r.applied);
    append_action_row(line, r.action);
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["bytes_per_tick"] = static_cast<double>(line.size());
}
BENCHMARK(BM_SerialiseTick);

// One camera image handed over (one copy of ~60 KB into the queue), at the rate the
// load model produces them: three cameras at 30 fps, so one image every 1/90 s, with
// the writer keeping up. Every image is kept (images_dropped should read 0); cpu_* is
// the handing thread's CPU time.
void BM_ProducerImage(benchmark::State& state) {
  const testing::TempDir dir("bench-recorder");
  EpisodeRecorder rec = start_recorder(dir.path(), EpisodeRecorderConfig{});
  ImageRow img{"front", jpeg_sized(1), 0};
  const char* const cams[] = {"front", "wrist", "top"};
  std::vector<double> ns, cpu_ns;
  ns.reserve(1 << 12);
  cpu_ns.reserve(1 << 12);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / (kCameras * kCameraFps));
  auto next = Clock::now();
  std::uint64_t n = 0;
  for (auto _ : state) {
    next += period;
    std::this_thread::sleep_until(next);
    img.label = cams[n % kCameras];
    img.frame_id = static_cast<std::uint32_t>(n / kCameras);
    ++n;
    const double c0 = bench::thread_cpu_s();
    const auto t0 = Clock::now();
    rec.record_image(img);
    const auto t1 = Clock::now();
    const double c1 = bench::thread_cpu_s();
    if (ns.size() < ns.capacity()) {
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      cpu_ns.push_back((c1 - c0) * 1e9);
    }
  }
  state.counters["p50_ns"] = percentile_ns(ns, 0.50);
  state.counters["p99_ns"] = percentile_ns(ns, 0.99);
  state.counters["cpu_p50_ns"] = percentile_ns(cpu_ns, 0.50);
  state.counters["cpu_p99_ns"] = percentile_ns(cpu_ns, 0.99);
  report_images_dropped(state, rec);
  rec.stop(1700000001.0);
}
BENCHMARK(BM_ProducerImage)->Iterations(450)->UseRealTime();

// The drop path, labelled as such: images handed over back to back, far faster than
// any camera, so once the image queue is full nearly every call is a refusal. This is
// what a flood costs the caller, not what a kept image costs.
void BM_ProducerImageDropPath(benchmark::State& state) {
  const testing::TempDir dir("bench-recorder");
  EpisodeRecorder rec = start_recorder(dir.path(), EpisodeRecorderConfig{});
  ImageRow img{"front", jpeg_sized(1), 0};
  std::vector<double> ns;
  ns.reserve(1 << 16);
  for (auto _ : state) {
    ++img.frame_id;
    const auto t0 = Clock::now();
    rec.record_image(img);
    const auto t1 = Clock::now();
    if (ns.size() < ns.capacity())
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["p50_ns"] = percentile_ns(ns, 0.50);
  state.counters["p99_ns"] = percentile_ns(ns, 0.99);
  report_images_dropped(state, rec);
  rec.stop(1700000001.0);
}
BENCHMARK(BM_ProducerImageDropPath)->Iterations(3000)->UseRealTime();

// The writer's throughput: `seconds` of the load model queued at once, timed until
// the writer has written, flushed and synced everything (stop returns). Every camera
// picture is encoded to JPEG by the writer and its helpers (the second argument: threads
// that encode side by side, 1 = the writer alone), as in the follower. Every row and
// image must reach the disk. "cpu_per_s" is the process CPU time (every thread) per
// second of recorded load; "realtime_factor" is recorded seconds per wall second.
void BM_WriterThroughput(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const auto encoders = static_cast<std::uint32_t>(state.range(1));
  const int ticks = seconds * kControlHz;
  const int frames_per_camera = seconds * kCameraFps;
  std::vector<Rows> rows;
  rows.reserve(static_cast<std::size_t>(ticks));
  for (int i = 0; i < ticks; ++i) rows.push_back(make_rows(static_cast<std::uint64_t>(i)));
  (void)camera_pictures();

  std::uint64_t total_rows = 0;
  std::uint64_t total_images = 0;
  std::uint64_t total_bytes = 0;
  double total_s = 0.0;
  double total_cpu_s = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const testing::TempDir dir("bench-recorder");
    EpisodeRecorder rec = start_session_recorder(dir.path(), rows, frames_per_camera, encoders);
    state.ResumeTiming();

    const double cpu0 = bench::process_cpu_s();
    const auto t0 = Clock::now();
    record_session(rec, rows, frames_per_camera);
    rec.stop(1700000100.0);
    total_s += std::chrono::duration<double>(Clock::now() - t0).count();
    total_cpu_s += bench::process_cpu_s() - cpu0;

    state.PauseTiming();
    const RecorderCounters c = rec.counters();
    if (c.write_errors != 0 || c.rows_written != static_cast<std::uint64_t>(ticks) * 5) {
      state.SkipWithError("rows lost");
    }
    const std::uint64_t images = images_on_disk(dir.path());
    if (images != static_cast<std::uint64_t>(frames_per_camera) * kCameras)
      state.SkipWithError("images lost");
    total_rows += c.rows_written;
    total_images += images;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) total_bytes += e.file_size();
    }
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = static_cast<double>(total_rows) / total_s;
  state.counters["MB_per_s"] = static_cast<double>(total_bytes) / 1e6 / total_s;
  state.counters["images_per_s"] = static_cast<double>(total_images) / total_s;
  const double recorded_s = static_cast<double>(seconds) * static_cast<double>(state.iterations());
  state.counters["realtime_factor"] = recorded_s / total_s;
  state.counters["cpu_per_s"] = total_cpu_s / recorded_s;
  state.counters["cpu_realtime_factor"] = recorded_s / total_cpu_s;
}
BENCHMARK(BM_WriterThroughput)
    ->Args({5, 1})
    ->Args({5, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The plain writer's own JSON: the same keys and values as the recorder's rows, written
// by code of its own (std::to_chars for numbers, the shortest form that reads back; a
// minimal string escape), so that the floor shares nothing with what it is held against.
namespace plain {

void number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}
template <class I>
requires std::is_integral_v<I>
void number(std::string& out, I v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}
template <class T>
void number(std::string& out, const std::optional<T>& v) {
  if (v)
    number(out, *v);
  else
    out += "null";
}
void text(std::string& out, std::string_view v) {
  out += '"';
  for (const char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}
void text_or_null(std::string& out, const std::optional<std::string>& v) {
  if (v)
    text(out, *v);
  else
    out += "null";
}
void field(std::string& out, const char* name, bool first = false) {
  out += first ? "{\"" : ",\"";
  out += name;
  out += "\":";
}
void joint_map(std::string& out, const JointMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [name, v] : m) {
    if (!first) out += ',';
    first = false;
    text(out, name);
    out += ':';
    number(out, v);
  }
  out += '}';
}

void observation(std::string& out, const ObservationRow& r) {
  field(out, "oid", true);
  number(out, r.oid);
  field(out, "capture_mono");
  number(out, r.capture_mono);
  field(out, "capture_ts");
  number(out, r.capture_ts);
  field(out, "state_seq");
  number(out, r.state_seq);
  field(out, "video_pts");
  number(out, r.video_pts);
  field(out, "joint_s");
  number(out, r.joint_s);
  field(out, "skew_ms");
  number(out, r.skew_ms);
  field(out, "frames");
  out += '{';
  bool first = true;
  for (const auto& [label, f] : r.frames) {
    if (!first) out += ',';
    first = false;
    text(out, label);
    out += ':';
    field(out, "frame_id", true);
    number(out, f.frame_id);
    field(out, "capture_mono");
    number(out, f.capture_mono);
    field(out, "capture_ts");
    number(out, f.capture_ts);
    out += '}';
  }
  out += "}}\n";
}

void state(std::string& out, const StateRow& r) {
  field(out, "state_seq", true);
  number(out, r.state_seq);
  field(out, "ts");
  number(out, r.ts);
  field(out, "mono");
  number(out, r.mono);
  field(out, "safe_state");
  text(out, r.safe_state);
  field(out, "reason");
  text_or_null(out, r.reason);
  field(out, "lease_holder");
  text_or_null(out, r.lease_holder);
  field(out, "applied_seq");
  number(out, r.applied_seq);
  field(out, "command_id");
  number(out, r.command_id);
  field(out, "joints");
  joint_map(out, r.joints);
  field(out, "load");
  joint_map(out, r.load);
  field(out, "temp_c");
  joint_map(out, r.temp_c);
  out += "}\n";
}

void command(std::string& out, const CommandRow& r) {
  field(out, "command_id", true);
  number(out, r.command_id);
  field(out, "seq");
  number(out, r.seq);
  field(out, "observation_id");
  number(out, r.observation_id);
  field(out, "sent_ts");
  number(out, r.sent_ts);
  field(out, "recv_mono");
  number(out, r.recv_mono);
  field(out, "staleness_ms");
  number(out, r.staleness_ms);
  field(out, "one_way_ms");
  number(out, r.one_way_ms);
  field(out, "lease");
  text_or_null(out, r.lease);
  out += "}\n";
}

void applied(std::string& out, const AppliedRow& r) {
  field(out, "applied_seq", true);
  number(out, r.applied_seq);
  field(out, "applied_mono");
  number(out, r.applied_mono);
  field(out, "applied_ts");
  number(out, r.applied_ts);
  field(out, "command_id");
  number(out, r.command_id);
  field(out, "observation_id");
  number(out, r.observation_id);
  field(out, "observation_id_local");
  number(out, r.observation_id_local);
  field(out, "obs_to_applied_ms");
  number(out, r.obs_to_applied_ms);
  field(out, "staleness_ms");
  number(out, r.staleness_ms);
  field(out, "write_ok");
  out += r.write_ok ? "true" : "false";
  if (r.chunk_row) {
    field(out, "chunk_row");
    number(out, *r.chunk_row);
  }
  field(out, "action");
  joint_map(out, r.action);
  field(out, "target");
  joint_map(out, r.target);
  field(out, "limits");
  out += '[';
  bool first = true;
  for (const LimitHit& hit : r.limits) {
    if (!first) out += ',';
    first = false;
    field(out, "joint", true);
    text(out, hit.joint);
    field(out, "requested");
    number(out, hit.requested);
    field(out, "applied");
    number(out, hit.applied);
    field(out, "rule");
    text(out, hit.rule);
    out += '}';
  }
  out += "]}\n";
}

void action(std::string& out, const ActionRow& r) {
  field(out, "oid", true);
  number(out, r.oid);
  field(out, "kind");
  text(out, r.kind);
  field(out, "dt_ms");
  number(out, r.dt_ms);
  if (r.action) {
    field(out, "action");
    joint_map(out, *r.action);
  }
  out += "}\n";
}

}  // namespace plain

// The floor for the writer: a plain writer on the calling thread that does the same work
// with none of the recorder's machinery (no queues, no threads, none of its formatters): it
// formats the same rows with its own JSON (above) into five stream files (fwrite), encodes
// the same pictures with libjpeg-turbo (4:2:0, quality 85, as the recorder at that quality)
// into a file each, and ends with fflush and syncfs.
struct PlainWriterResult {
  std::uint64_t rows = 0, images = 0;
};
PlainWriterResult plain_writer(const fs::path& dir, const std::vector<Rows>& rows,
                               int frames_per_camera) {
  PlainWriterResult out;
  const char* const streams[] = {"observations", "states", "commands", "applied", "actions"};
  FILE* files[5] = {};
  for (int i = 0; i < 5; ++i)
    files[i] = std::fopen((dir / (std::string(streams[i]) + ".jsonl")).c_str(), "wb");
  for (const char* cam : {"front", "wrist", "top"}) fs::create_directories(dir / cam);
  tjhandle jpeg = tjInitCompress();
  std::string line;
  int frame = 0;
  const auto put = [&](int stream) {
    std::fwrite(line.data(), 1, line.size(), files[stream]);
    line.clear();
    ++out.rows;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Rows& r = rows[i];
    plain::observation(line, r.obs);
    put(0);
    plain::state(line, r.state);
    put(1);
    plain::command(line, r.command);
    put(2);
    plain::applied(line, r.applied);
    put(3);
    plain::action(line, r.action);
    put(4);
    while (frame < frames_per_camera && static_cast<int>(i) * kCameraFps >= frame * kControlHz) {
      for (const char* cam : {"front", "wrist", "top"}) {
        const FramePixels& pic =
            camera_pictures()[static_cast<std::size_t>(frame) % camera_pictures().size()];
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        tjCompressFromYUV(jpeg, pic.data->data(), static_cast<int>(pic.width), 1,
                          static_cast<int>(pic.height), TJSAMP_420, &buf, &size, 85, 0);
        const fs::path file = dir / cam / (std::to_string(frame) + ".jpg");
        if (FILE* f = std::fopen(file.c_str(), "wb")) {
          std::fwrite(buf, 1, size, f);
          std::fclose(f);
          ++out.images;
        }
        tjFree(buf);
      }
      ++frame;
    }
  }
  tjDestroy(jpeg);
  for (FILE* f : files) {
    std::fflush(f);
    std::fclose(f);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    (void)::syncfs(fd);
    ::close(fd);
  }
  return out;
}

// Minor page faults of the whole process so far.
std::uint64_t process_minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::uint64_t>(ru.ru_minflt);
}

// What one side of the comparison cost, summed over its runs.
struct SideCost {
  double cpu_s = 0, wall_s = 0, caller_cpu_s = 0;
  std::uint64_t caller_allocations = 0, minor_faults = 0;
};

// Times `work` on the calling thread: process CPU (every thread), wall, the calling
// thread's own CPU and heap allocations, and the process's minor page faults.
template <class Work>
void timed(SideCost& cost, Work&& work) {
  const double cpu0 = bench::process_cpu_s();
  const double caller0 = bench::thread_cpu_s();
  const std::uint64_t allocs0 = bench::thread_allocations();
  const std::uint64_t faults0 = process_minor_faults();
  const auto t0 = Clock::now();
  work();
  cost.wall_s += std::chrono::duration<double>(Clock::now() - t0).count();
  cost.cpu_s += bench::process_cpu_s() - cpu0;
  cost.caller_cpu_s += bench::thread_cpu_s() - caller0;
  cost.caller_allocations += bench::thread_allocations() - allocs0;
  cost.minor_faults += process_minor_faults() - faults0;
}

// The recorder (the writer encoding alone, 1) beside the plain writer above, on the same
// load model of `seconds`, in the same run: each iteration runs both, the order swapped
// every iteration. Counters: recorder_cpu_per_s and plain_cpu_per_s (process CPU time,
// every thread, per recorded second), cpu_ratio (recorder over plain), the recorder's start
// (timed apart) per recorded second and the ratio with it counted, the same for wall
// time, the median and the largest of the per-iteration ratios (a recorder run over the
// plain run beside it), the calling thread's share of the CPU (*_caller_cpu_per_s), its
// heap allocations and the process's minor page faults per recorded second, and load
// (the machine's 1-minute load average). Every row and image must reach the disk on both
// sides.
void BM_RecorderBesidePlainWriter(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const auto encoders = static_cast<std::uint32_t>(state.range(1));
  const int ticks = seconds * kControlHz;
  const int frames_per_camera = seconds * kCameraFps;
  std::vector<Rows> rows;
  rows.reserve(static_cast<std::size_t>(ticks));
  for (int i = 0; i < ticks; ++i) rows.push_back(make_rows(static_cast<std::uint64_t>(i)));
  (void)camera_pictures();
  SideCost rec, rec_start, plain;
  double load = 0;
  int n = 0;
  const auto run_recorder = [&] {
    const testing::TempDir dir("bench-recorder");
    // Starting is timed apart: it makes the session folder and the row queue's batches.
    std::optional<EpisodeRecorder> started;
    timed(rec_start, [&] {
      started.emplace(start_session_recorder(dir.path(), rows, frames_per_camera, encoders));
    });
    EpisodeRecorder& r = *started;
    timed(rec, [&] {
      record_session(r, rows, frames_per_camera);
      r.stop(1700000100.0);
    });
    const RecorderCounters c = r.counters();
    if (c.write_errors != 0 || c.rows_written != static_cast<std::uint64_t>(ticks) * 5 ||
        images_on_disk(dir.path()) != static_cast<std::uint64_t>(frames_per_camera) * kCameras)
      state.SkipWithError("the recorder lost rows or images");
  };
  const auto run_plain = [&] {
    const testing::TempDir dir("bench-plain-writer");
    PlainWriterResult r;
    timed(plain, [&] { r = plain_writer(dir.path(), rows, frames_per_camera); });
    if (r.rows != static_cast<std::uint64_t>(ticks) * 5 ||
        r.images != static_cast<std::uint64_t>(frames_per_camera) * kCameras)
      state.SkipWithError("the plain writer lost rows or images");
  };
  std::vector<double> pair_ratios;
  for (auto _ : state) {
    const double rec_before = rec.cpu_s, plain_before = plain.cpu_s;
    if (n % 2 == 0) {
      run_recorder();
      run_plain();
    } else {
      run_plain();
      run_recorder();
    }
    if (plain.cpu_s > plain_before)
      pair_ratios.push_back((rec.cpu_s - rec_before) / (plain.cpu_s - plain_before));
    load += bench::load_1min();
    ++n;
  }
  const double recorded_s = static_cast<double>(seconds) * n;
  const auto per_s = [&](auto v) { return static_cast<double>(v) / recorded_s; };
  state.counters["recorder_cpu_per_s"] = per_s(rec.cpu_s);
  state.counters["plain_cpu_per_s"] = per_s(plain.cpu_s);
  state.counters["cpu_ratio"] = plain.cpu_s > 0 ? rec.cpu_s / plain.cpu_s : 0.0;
  state.counters["recorder_start_cpu_per_s"] = per_s(rec_start.cpu_s);
  state.counters["cpu_ratio_with_start"] =
      plain.cpu_s > 0 ? (rec.cpu_s + rec_start.cpu_s) / plain.cpu_s : 0.0;
  std::sort(pair_ratios.begin(), pair_ratios.end());
  state.counters["cpu_ratio_pair_median"] = bench::percentile(pair_ratios, 0.5);
  state.counters["cpu_ratio_pair_max"] = pair_ratios.empty() ? 0.0 : pair_ratios.back();
  state.counters["recorder_wall_per_s"] = per_s(rec.wall_s);
  state.counters["plain_wall_per_s"] = per_s(plain.wall_s);
  state.counters["wall_ratio"] = plain.wall_s > 0 ? rec.wall_s / plain.wall_s : 0.0;
  state.counters["recorder_caller_cpu_per_s"] = per_s(rec.caller_cpu_s);
  state.counters["plain_caller_cpu_per_s"] = per_s(plain.caller_cpu_s);
  state.counters["recorder_caller_allocs_per_s"] = per_s(rec.caller_allocations);
  state.counters["plain_caller_allocs_per_s"] = per_s(plain.caller_allocations);
  state.counters["recorder_minflt_per_s"] = per_s(rec.minor_faults);
  state.counters["plain_minflt_per_s"] = per_s(plain.minor_faults);
  state.counters["load"] = n > 0 ? load / n : 0.0;
}
BENCHMARK(BM_RecorderBesidePlainWriter)
    ->Args({5, 1})
    ->Args({5, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

}  // namespace
}  // namespace teleop

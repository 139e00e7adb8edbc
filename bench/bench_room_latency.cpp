// Latency over a local room beside the loopback net.
//
// Command to apply: a simulated operator's read until the simulated arm writes it, through
// the leader and follower handles (each with its own transport), while the follower also
// publishes two 320x240 cameras at 15 fps. Every read of the window is counted until it,
// or a newer one, reaches the arm; one that none reaches within a second after the window
// counts as waiting until then (never_applied says how many).
//
// Data-lane round trip: a numbered payload every 5 ms on the unreliable lane, echoed back by
// the far side's transport; every payload sent is counted, one never echoed as lost.
//
// Glass to glass: a camera frame's capture until it is decoded on the far side, through
// two transports (VP8 over the room, with the capture time carried in the frame's
// abs-capture-time extension), 320x240 at 30 fps. Frames are counted by capture time:
// frames_written are those the writer took during the window, frames_decoded those of them
// that came out of the far side's decoder by a second after it (the percentiles are theirs);
// lost_packets is the receiver's count of RTP packets that never came.
//
// The room is the project's stand-in (tests/room/standin, with its forwarding side) on
// 127.0.0.1, started once for the program with ICE restricted to 127.0.0.1. Each case runs
// set-up (join, adoption, control, first frame) outside the timed region, then one timed
// window of kWindow. Counters: percentiles in ms; cpu_pct is the whole process's CPU time
// (every thread: ticks, transports, encoders, decoders) per wall time over the window;
// *_tick_cpu_us the mean thread CPU time per tick of the follower's and leader's tick
// threads. The stand-in's own CPU time (a Python process) is not counted.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "room/standin/standin_process.hpp"
#include "sim_host_arm.hpp"
#include "teleop/room/meeting_session.hpp"
#include "teleop/room/zentrova_transport.hpp"
#include "teleop/transport/loopback.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 10s;
constexpr auto kSetUpWait = 60s;

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t ntp_of(double unix_s) {
  const double ntp = unix_s + 2208988800.0;
  const auto secs = static_cast<std::uint64_t>(ntp);
  const auto frac = static_cast<std::uint64_t>((ntp - static_cast<double>(secs)) * 4294967296.0);
  return (secs << 32) | (frac & 0xFFFFFFFFull);
}

double unix_of_ntp(std::uint64_t ntp) {
  return static_cast<double>(ntp >> 32) - 2208988800.0 +
         static_cast<double>(ntp & 0xFFFFFFFFull) / 4294967296.0;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, k == 0 ? 0 : k - 1)];
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The stand-in, started on first use and kept for the program.
teleop::test::StandInProcess* standin() {
  static std::unique_ptr<teleop::test::StandInProcess> process = [] {
    auto p = std::make_unique<teleop::test::StandInProcess>(
        std::vector<std::string>{"--media", "--room", "commands", "--room", "video"}, 60s);
    if (p->up()) {
      ::setenv("ZENTROVA_ICE_SERVERS_KEY", teleop::test::kStandInAesKey, 1);
      ::setenv("ZENTROVA_ICE_SERVERS_IV", teleop::test::kStandInAesIv, 1);
      ::setenv(std::string(teleop::kRoomCaFileVariable).c_str(), p->ca_path().c_str(), 1);
      ::setenv(std::string(teleop::kIceAddressesVariable).c_str(), "127.0.0.1", 1);
    }
    return p;
  }();
  return process->up() ? process.get() : nullptr;
}

// ---------------------------------------------------------------------------
// Command to apply

const std::vector<std::string> kJoints = {"j1", "j2", "j3", "j4", "j5", "j6"};

teleop::DescriptorFfi descriptor(std::uint32_t hz) {
  teleop::DescriptorFfi d;
  d.robot_id = "bench-arm";
  d.profile = "sim6";
  d.groups.push_back({.name = "arm", .names = kJoints});
  d.control_hz = hz;
  return d;
}

// Reads in order; a write of one read's value completes it and every older read still
// waiting (they were superseded by it).
class Commands {
 public:
  void read(float key, double t) {
    std::lock_guard lock(mu_);
    pending_.push_back(Pending{key, t, recording_});
    ++reads_;
    while (pending_.size() > 4096) {
      if (pending_.front().counted) never_applied(pending_.front(), t);
      pending_.pop_front();
    }
  }
  // Every read of the window counts until it, or a newer read, reaches the arm, also when
  // that happens after the window.
  void wrote(float key, double t) {
    std::lock_guard lock(mu_);
    std::size_t i = 0;
    while (i < pending_.size() && pending_[i].key != key) ++i;
    if (i == pending_.size()) return;
    for (std::size_t j = 0; j <= i; ++j) {
      if (pending_[j].counted) samples_ms_.push_back((t - pending_[j].at) * 1000.0);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i + 1));
  }
  void record(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }
  // Reads of the window that no write carried by `now` count as waits until `now`.
  void close(double now) {
    std::lock_guard lock(mu_);
    for (const auto& p : pending_) {
      if (p.counted) never_applied(p, now);
    }
    pending_.clear();
  }
  std::vector<double> samples() {
    std::lock_guard lock(mu_);
    return samples_ms_;
  }
  std::uint64_t never_applied_count() {
    std::lock_guard lock(mu_);
    return never_applied_;
  }

 private:
  struct Pending {
    float key;
    double at;
    bool counted;
  };
  void never_applied(const Pending& p, double now) {
    samples_ms_.push_back((now - p.at) * 1000.0);
    ++never_applied_;
  }

  std::mutex mu_;
  std::deque<Pending> pending_;
  std::vector<double> samples_ms_;
  std::uint64_t reads_ = 0;
  std::uint64_t never_applied_ = 0;
  bool recording_ = false;
};

// The follower's arm: each write of the first joint goes to the command probe.
std::shared_ptr<teleop::tools::SimHostArm> make_arm(std::uint32_t hz, Commands& commands) {
  return std::make_shared<teleop::tools::SimHostArm>(
      ::descriptor(hz), kJoints, [&commands](const teleop::JointMap& joints) {
        const double t = wall_s();
        if (auto it = joints.find(kJoints[0]); it != joints.end())
          commands.wrote(static_cast<float>(it->second), t);
      });
}
class Operator final : public teleop::OperatorCallbacks {
 public:
  Operator(std::uint32_t hz, Commands& c) : hz_(hz), commands_(c) {}
  teleop::DescriptorFfi descriptor() override { return ::descriptor(hz_); }
  teleop::TeleopResult<teleop::JointMap> read_joints() override {
    const double t = wall_s();
    // Small steps stay inside the slew limit, so each value reaches the arm unchanged.
    const float key = static_cast<float>(static_cast<double>(n_++ % 4000) * 1e-4);
    teleop::JointMap m;
    m[kJoints[0]] = key;
    for (std::size_t i = 1; i < kJoints.size(); ++i) m[kJoints[i]] = 0.1;
    commands_.read(key, t);
    return m;
  }

 private:
  std::uint32_t hz_;
  Commands& commands_;
  std::uint64_t n_ = 0;
};

// Calls tick() at hz until stop; adds the thread's CPU time per tick to cpu_s.
template <class Tick>
void paced(std::uint32_t hz, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& ticks,
           std::atomic<double>& cpu_s, Tick tick) {
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / static_cast<double>(hz)));
  auto next = Clock::now();
  while (!stop.load()) {
    const double c0 = thread_cpu_s();
    tick();
    cpu_s.store(cpu_s.load() + (thread_cpu_s() - c0));
    ++ticks;
    next += period;
    if (next < Clock::now()) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
}

teleop::SessionConfig session(bool room, const std::string& meeting, const char* name) {
  teleop::SessionConfig c;
  c.meeting_id = meeting;
  c.name = name;
  c.robot_id = "bench-arm";
  c.loopback = !room;
  if (room) {
    c.token = teleop::test::kStandInToken;
    c.signaling_base_url = standin()->https_base();
  }
  return c;
}

void BM_CommandToApply(benchmark::State& state, bool room) {
  if (room && !standin()) {
    state.SkipWithError("the room stand-in did not start");
    return;
  }
  constexpr std::uint32_t kFollowerHz = 200, kLeaderHz = 100;
  const std::string meeting = room ? "commands" : "bench-commands";
  if (!room) teleop::reset_loopback(meeting);
  Commands commands;
  teleop::FollowerSettings fs;
  fs.control_hz = kFollowerHz;
  fs.observation_hz = 30;
  fs.cameras.push_back({.label = "front", .width = 320, .height = 240, .fps = 15});
  fs.cameras.push_back({.label = "wrist", .width = 320, .height = 240, .fps = 15});
  fs.safety.slew = 0.5;
  fs.auto_episode = false;
  teleop::LeaderSettings ls;
  ls.publish_hz = kLeaderHz;
  ls.robot_id = "bench-arm";
  teleop::FollowerHandle follower(session(room, meeting, "robot"), fs,
                                  make_arm(kFollowerHz, commands));
  teleop::LeaderHandle leader(session(room, meeting, "operator"), ls,
                              std::make_shared<Operator>(kFollowerHz, commands));
  if (auto r = follower.connect(); !r) {
    state.SkipWithError(("follower connect: " + r.error().message()).c_str());
    return;
  }
  if (auto r = leader.connect(); !r) {
    state.SkipWithError(("leader connect: " + r.error().message()).c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> f_ticks{0}, l_ticks{0};
  std::atomic<double> f_cpu{0.0}, l_cpu{0.0};
  std::thread robot(
      [&] { paced(kFollowerHz, stop, f_ticks, f_cpu, [&] { (void)follower.tick(0); }); });
  std::thread station(
      [&] { paced(kLeaderHz, stop, l_ticks, l_cpu, [&] { (void)leader.tick(0); }); });
  auto finish = [&] {
    stop = true;
    robot.join();
    station.join();
    leader.disconnect();
    follower.disconnect();
    if (!room) teleop::reset_loopback(meeting);
  };
  bool ready = wait_until([&] { return !leader.robot_peer().empty(); }, kSetUpWait);
  if (ready) {
    leader.claim();
    ready = wait_until([&] { return leader.has_control(); }, kSetUpWait) &&
            leader.hold_deadman(true).ok() &&
            wait_until([&] { return leader.applied_seq() > 0; }, kSetUpWait);
  }
  if (!ready) {
    finish();
    state.SkipWithError("set-up did not finish (adoption, control, first command)");
    return;
  }
  std::this_thread::sleep_for(1s);  // past the start-up transient

  double cpu0 = 0, wall0 = 0, f0 = 0, l0 = 0;
  std::uint64_t ft0 = 0, lt0 = 0;
  for (auto _ : state) {
    cpu0 = process_cpu_s();
    wall0 = wall_s();
    f0 = f_cpu.load();
    l0 = l_cpu.load();
    ft0 = f_ticks.load();
    lt0 = l_ticks.load();
    commands.record(true);
    std::this_thread::sleep_for(kWindow);
    commands.record(false);
  }
  const double cpu = process_cpu_s() - cpu0;
  const double wall = wall_s() - wall0;
  // The window's last reads get a second to reach the arm; what has not by then counts.
  std::this_thread::sleep_for(1s);
  commands.close(wall_s());
  const auto samples = commands.samples();
  state.counters["never_applied"] = static_cast<double>(commands.never_applied_count());
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = percentile(samples, 1.0);
  state.counters["samples"] = static_cast<double>(samples.size());
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["follower_tick_cpu_us"] =
      1e6 * (f_cpu.load() - f0) / static_cast<double>(std::max<std::uint64_t>(1, f_ticks - ft0));
  state.counters["leader_tick_cpu_us"] =
      1e6 * (l_cpu.load() - l0) / static_cast<double>(std::max<std::uint64_t>(1, l_ticks - lt0));
  finish();
}

// ---------------------------------------------------------------------------
// Glass to glass

class Viewer final : public teleop::TransportEvents {
 public:
  void on_data(const std::string&, std::string_view, teleop::Lane) override {}
  void on_link(bool, const std::string&) override {}
  bool wants_video(const teleop::RemoteVideoTrack&) override { return true; }
  void on_video_frame(teleop::RemoteVideoFrame frame) override {
    const double now = wall_s();
    std::lock_guard lock(mu_);
    ++frames_;
    lost_packets_ = frame.source_tag;
    if (frame.capture_ntp) {
      const double captured = unix_of_ntp(*frame.capture_ntp);
      decoded_.emplace_back(captured, (now - captured) * 1000.0);
    }
  }
  std::uint64_t frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::uint64_t lost_packets() {
    std::lock_guard lock(mu_);
    return lost_packets_;
  }
  // Glass-to-glass times of the frames captured in [from, to).
  std::vector<double> samples(double from, double to) {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (const auto& [captured, ms] : decoded_)
      if (captured >= from && captured < to) out.push_back(ms);
    return out;
  }

 private:
  std::mutex mu_;
  std::uint64_t frames_ = 0;
  std::uint64_t lost_packets_ = 0;
  std::vector<std::pair<double, double>> decoded_;  // capture time, glass to glass in ms
};

teleop::TransportResult<std::shared_ptr<teleop::Transport>> open(bool room,
                                                                 const std::string& meeting,
                                                                 const char* name,
                                                                 const char* role) {
  if (!room) return std::shared_ptr<teleop::Transport>(teleop::join_loopback(meeting, name));
  teleop::TransportJoin s;
  s.room.token = teleop::test::kStandInToken;
  s.room.meeting_id = meeting;
  s.room.participant_name = name;
  s.room.signaling_base_url = standin()->https_base();
  s.role = role;
  auto t = teleop::ZentrovaTransport::connect(std::move(s));
  if (!t.ok()) return teleop::err(t.error());
  return std::shared_ptr<teleop::Transport>(std::move(t).value());
}

void BM_GlassToGlass(benchmark::State& state, bool room) {
  if (room && !standin()) {
    state.SkipWithError("the room stand-in did not start");
    return;
  }
  constexpr std::uint32_t kWidth = 320, kHeight = 240, kFps = 30;
  const std::string meeting = room ? "video" : "bench-video";
  if (!room) teleop::reset_loopback(meeting);
  auto camera = open(room, meeting, "camera", "follower");
  if (!camera.ok()) {
    state.SkipWithError(("camera side: " + camera.error().message()).c_str());
    return;
  }
  auto viewer_side = open(room, meeting, "viewer", "leader");
  if (!viewer_side.ok()) {
    state.SkipWithError(("viewer side: " + viewer_side.error().message()).c_str());
    return;
  }
  auto viewer = std::make_shared<Viewer>();
  (*viewer_side)->set_event_handler(viewer);
  auto writer = (*camera)->publish_camera("front", kWidth, kHeight, kFps);
  if (!writer.ok()) {
    state.SkipWithError(("publish_camera: " + writer.error().message()).c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::mutex written_mu;
  std::vector<double> written_at;  // capture times of the frames the writer took
  std::thread source([&] {
    const auto period = std::chrono::microseconds(1'000'000 / kFps);
    auto next = Clock::now();
    const auto start = Clock::now();
    std::uint64_t n = 0;
    while (!stop.load()) {
      // A moving gradient, so that every frame has something to encode.
      std::vector<std::uint8_t> planes(kWidth * kHeight * 3 / 2, 128);
      for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
          planes[y * kWidth + x] = static_cast<std::uint8_t>(x + y + 4 * n);
      teleop::LocalVideoFrame frame;
      frame.image =
          teleop::FramePixels::i420(teleop::share_bytes(std::move(planes)), kWidth, kHeight);
      const auto media_us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      frame.capture_us = static_cast<std::uint64_t>(media_us.count());
      frame.media_us = frame.capture_us + n;  // strictly increasing
      const double captured = wall_s();
      frame.capture_ntp = ntp_of(captured);
      frame.keyframe = n == 0;
      if ((*writer)->write_frame(frame).ok()) {
        std::lock_guard lock(written_mu);
        written_at.push_back(captured);
      }
      ++n;
      next += period;
      if (next < Clock::now()) next = Clock::now();
      std::this_thread::sleep_until(next);
    }
  });
  auto finish = [&] {
    stop = true;
    source.join();
    (*viewer_side)->leave();
    (*camera)->leave();
    if (!room) teleop::reset_loopback(meeting);
  };
  if (!wait_until([&] { return viewer->frames() > 0; }, kSetUpWait)) {
    finish();
    state.SkipWithError("no frame arrived");
    return;
  }
  std::this_thread::sleep_for(1s);

  double cpu0 = 0, wall0 = 0;
  std::uint64_t lost0 = 0;
  for (auto _ : state) {
    cpu0 = process_cpu_s();
    wall0 = wall_s();
    lost0 = viewer->lost_packets();
    std::this_thread::sleep_for(kWindow);
  }
  const double cpu = process_cpu_s() - cpu0;
  const double wall1 = wall_s();
  const double wall = wall1 - wall0;
  // The window's last frames get a second to arrive; one that has not by then is lost.
  std::this_thread::sleep_for(1s);
  const auto samples = viewer->samples(wall0, wall1);
  std::size_t written_n = 0;
  {
    std::lock_guard lock(written_mu);
    for (const double t : written_at) written_n += t >= wall0 && t < wall1 ? 1 : 0;
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = percentile(samples, 1.0);
  state.counters["frames_written"] = static_cast<double>(written_n);
  state.counters["frames_decoded"] = static_cast<double>(samples.size());
  state.counters["lost_packets"] = static_cast<double>(viewer->lost_packets() - lost0);
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  finish();
}

// ---------------------------------------------------------------------------
// Data-lane round trip

// Echoes every payload back to its sender on the lane it came on.
class Echo final : public teleop::TransportEvents {
 public:
  explicit Echo(std::weak_ptr<teleop::Transport> self) : self_(std::move(self)) {}
  void on_data(const std::string&, std::string_view payload, teleop::Lane lane) override {
    if (auto t = self_.lock()) (void)t->send(lane, payload);
  }
  void on_link(bool, const std::string&) override {}

 private:
  std::weak_ptr<teleop::Transport> self_;
};

// Times the echoes of numbered payloads: each sent payload is counted, and one whose echo
// never comes counts as lost (not in the percentiles; `lost` says how many).
class Pinger final : public teleop::TransportEvents {
 public:
  void on_data(const std::string&, std::string_view payload, teleop::Lane) override {
    const double now = wall_s();
    if (payload.size() != sizeof(std::uint64_t)) return;
    std::uint64_t n = 0;
    std::memcpy(&n, payload.data(), sizeof n);
    std::lock_guard lock(mu_);
    auto it = sent_.find(n);
    if (it == sent_.end()) return;
    samples_ms_.emplace_back(n, (now - it->second) * 1000.0);
    sent_.erase(it);
    ++echoed_;
  }
  void on_link(bool, const std::string&) override {}
  std::string payload(std::uint64_t n) {
    std::lock_guard lock(mu_);
    sent_[n] = wall_s();
    while (sent_.size() > 4096) sent_.erase(sent_.begin());
    std::string p(sizeof n, '\0');
    std::memcpy(p.data(), &n, sizeof n);
    return p;
  }
  std::uint64_t echoed() {
    std::lock_guard lock(mu_);
    return echoed_;
  }
  // Round trips of the payloads numbered [from, to), whenever their echoes came.
  std::vector<double> samples(std::uint64_t from, std::uint64_t to) {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (const auto& [n, ms] : samples_ms_)
      if (n >= from && n < to) out.push_back(ms);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, double> sent_;
  std::uint64_t echoed_ = 0;
  std::vector<std::pair<std::uint64_t, double>> samples_ms_;
};

// A payload every 5 ms on the unreliable lane, echoed by the far side.
void BM_DataLaneRoundTrip(benchmark::State& state, bool room) {
  if (room && !standin()) {
    state.SkipWithError("the room stand-in did not start");
    return;
  }
  const std::string meeting = room ? "commands" : "bench-rtt";
  if (!room) teleop::reset_loopback(meeting);
  auto a = open(room, meeting, "pinger", "leader");
  if (!a.ok()) {
    state.SkipWithError(("pinger: " + a.error().message()).c_str());
    return;
  }
  auto b = open(room, meeting, "echo", "follower");
  if (!b.ok()) {
    state.SkipWithError(("echo: " + b.error().message()).c_str());
    return;
  }
  auto pinger = std::make_shared<Pinger>();
  (*a)->set_event_handler(pinger);
  (*b)->set_event_handler(std::make_shared<Echo>(*b));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> next_n{0};
  std::thread source([&] {
    auto next = Clock::now();
    while (!stop.load()) {
      (void)(*a)->send(teleop::Lane::Unreliable, pinger->payload(next_n.load()));
      ++next_n;
      next += 5ms;
      if (next < Clock::now()) next = Clock::now();
      std::this_thread::sleep_until(next);
    }
  });
  auto finish = [&] {
    stop = true;
    source.join();
    (*a)->leave();
    (*b)->leave();
    if (!room) teleop::reset_loopback(meeting);
  };
  if (!wait_until([&] { return pinger->echoed() > 10; }, kSetUpWait)) {
    finish();
    state.SkipWithError("no echo arrived");
    return;
  }
  std::this_thread::sleep_for(1s);
  double cpu0 = 0, wall0 = 0;
  std::uint64_t from = 0;
  for (auto _ : state) {
    cpu0 = process_cpu_s();
    wall0 = wall_s();
    from = next_n.load();
    std::this_thread::sleep_for(kWindow);
  }
  const double cpu = process_cpu_s() - cpu0;
  const double wall = wall_s() - wall0;
  const std::uint64_t to = next_n.load();
  std::this_thread::sleep_for(200ms);  // the window's last echoes
  const auto samples = pinger->samples(from, to);
  const auto sent_n = to - from;
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = percentile(samples, 1.0);
  state.counters["sent"] = static_cast<double>(sent_n);
  state.counters["echoed"] = static_cast<double>(samples.size());
  state.counters["lost"] = static_cast<double>(sent_n) - static_cast<double>(samples.size());
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  finish();
}

BENCHMARK_CAPTURE(BM_DataLaneRoundTrip, loopback, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DataLaneRoundTrip, room, true)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandToApply, loopback, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandToApply, room, true)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GlassToGlass, loopback, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GlassToGlass, room, true)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

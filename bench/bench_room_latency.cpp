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
// that came out of the far side's decoder by a second after it; a written frame not decoded
// by then counts in the percentiles as the time it had waited (frames_lost says how many);
// lost_packets is the receiver's count of RTP packets that never came. The room case's
// floor runs beside its window: the same frames (tests/engine/frames.hpp's picture) through
// the engine alone, a direct pair of peer connections with the room client's jitter-buffer
// latency (bench_webrtc's BM_GlassToGlass/200 in a process of its own, started as the window
// begins): floor_p50_ms, floor_p99_ms, p50_over_floor_ms and p99_ratio_floor. With
// TELEOP_BENCH_UDP_LOSS=P (0 < P < 1) the room case drops each UDP datagram to or from the
// stand-in with probability P during its window (both ways: media, RTCP, repairs): an
// iptables rule on the stand-in's own UDP ports on 127.0.0.1, added after set-up and deleted
// when the window's frames are in, when the program is interrupted, or at exit. The counter
// udp_loss says which loss applied.
//
// The room is the project's stand-in (tests/room/standin, with its forwarding side) on
// 127.0.0.1, started once for the program with ICE restricted to 127.0.0.1. Each case runs
// set-up (join, adoption, control, first frame) outside the timed region, then one timed
// window of kWindow. Counters: percentiles in ms; cpu_pct is the whole process's CPU time
// (every thread: ticks, transports, encoders, decoders) per wall time over the window;
// *_tick_cpu_us the mean thread CPU time per tick of the follower's and leader's tick
// threads. The stand-in's own CPU time (a Python process) is not counted.
//
// A camera under a narrowed path: the camera's bitrate following the bandwidth estimate as
// the stand-in narrows its path and widens it again (see BM_CameraUnderNarrowPath).
//
// Follower CPU: the follower alone in this process (two cameras, observations at 30 Hz,
// 200 Hz control) while a leader in a child process (this program again) commands every
// period through the stand-in; its CPU is this process's, the leader's is counted apart.
//
// Trace record: one record of the room SDK's tracer (a participant log with one attribute,
// as the room's notifications write them) from 1 and 4 threads at once on one tracer, with
// the console output printing it to a line writer that drops the line ("console"), or with
// the level at NONE so that only the placeholder output takes it ("filtered": what remains
// is the tracer's own path, its locks included). wall_ns and cpu_ns are each thread's wall
// and CPU time per record (mean over the threads).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/frames.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "room/standin/standin_process.hpp"
#include "room/tracer/tracer.hpp"
#include "sim_host_arm.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_ports.hpp"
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
        std::vector<std::string>{"--media", "--room", "commands", "--room", "video", "--room",
                                 "cpu", "--room", "bandwidth"},
        60s);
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
  // Whether a frame captured at this time (as written) was decoded.
  bool decoded(double captured) {
    std::lock_guard lock(mu_);
    for (const auto& [t, ms] : decoded_)
      if (std::abs(t - captured) < 1e-4) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::uint64_t frames_ = 0;
  std::uint64_t lost_packets_ = 0;
  std::vector<std::pair<double, double>> decoded_;  // capture time, glass to glass in ms
};

double load_average_1m() {
  std::ifstream in("/proc/loadavg");
  double l = NAN;
  in >> l;
  return l;
}

// ---------------------------------------------------------------------------
// Loss on the stand-in's UDP ports

// TELEOP_BENCH_UDP_LOSS as a probability in (0, 1), or 0 when unset or not one.
double udp_loss_wanted() {
  const char* text = std::getenv("TELEOP_BENCH_UDP_LOSS");
  if (text == nullptr || *text == '\0') return 0.0;
  char* end = nullptr;
  const double p = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(p > 0.0 && p < 1.0)) return 0.0;
  return p;
}

// The argument vectors of the rules in force, kept where a signal handler can read them.
constexpr std::size_t kMaxRules = 8;
constexpr std::size_t kRuleArgs = 24;
constexpr std::size_t kRuleArgLen = 128;
char g_rule_text[kMaxRules][kRuleArgs][kRuleArgLen];
char* g_rule_argv[kMaxRules][kRuleArgs + 1];
volatile sig_atomic_t g_rules = 0;

// Deletes the rules in force; only async-signal-safe calls (fork, execv, waitpid).
void delete_rules_now() {
  const int n = g_rules;
  g_rules = 0;
  for (int i = 0; i < n; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execv("/usr/sbin/iptables", g_rule_argv[i]);
      _exit(127);
    }
    if (child > 0) {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

extern "C" void delete_rules_on_signal(int sig) {
  delete_rules_now();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Drops each UDP datagram to or from `ports` on 127.0.0.1 with probability p while it
// lives (iptables, INPUT: on loopback every datagram passes it once); interrupting the
// program or leaving it deletes the rules too.
class PortLoss {
 public:
  PortLoss(double p, const std::vector<int>& ports) {
    static const bool hooked = [] {
      std::atexit(delete_rules_now);
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, delete_rules_on_signal);
      return true;
    }();
    (void)hooked;
    char probability[32];
    std::snprintf(probability, sizeof probability, "%.4f", p);
    for (std::size_t at = 0; at < ports.size() && g_rules < static_cast<int>(kMaxRules); at += 15) {
      std::string list;
      for (std::size_t i = at; i < std::min(ports.size(), at + 15); ++i)
        list += (list.empty() ? "" : ",") + std::to_string(ports[i]);
      const std::vector<std::string> args = {"iptables",
                                             "-w",
                                             "-D",
                                             "INPUT",
                                             "-i",
                                             "lo",
                                             "-d",
                                             "127.0.0.1",
                                             "-p",
                                             "udp",
                                             "-m",
                                             "multiport",
                                             "--ports",
                                             list,
                                             "-m",
                                             "statistic",
                                             "--mode",
                                             "random",
                                             "--probability",
                                             probability,
                                             "-j",
                                             "DROP"};
      const int slot = g_rules;
      for (std::size_t i = 0; i < args.size() && i < kRuleArgs; ++i) {
        std::snprintf(g_rule_text[slot][i], kRuleArgLen, "%s", args[i].c_str());
        g_rule_argv[slot][i] = g_rule_text[slot][i];
      }
      g_rule_argv[slot][std::min(args.size(), kRuleArgs)] = nullptr;
      std::string add = "iptables -w -A";
      for (std::size_t i = 3; i < args.size(); ++i) add += " " + args[i];
      if (std::system((add + " >/dev/null 2>&1").c_str()) != 0) {
        failed_ = true;
        break;
      }
      g_rules = slot + 1;
    }
    if (ports.empty()) failed_ = true;
  }
  ~PortLoss() { delete_rules_now(); }
  PortLoss(const PortLoss&) = delete;
  PortLoss& operator=(const PortLoss&) = delete;
  bool added() const { return !failed_; }

 private:
  bool failed_ = false;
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
  s.room_ca_file = standin()->ca_path();
  s.ice_addresses = "127.0.0.1";
  auto t = teleop::ZentrovaTransport::connect(std::move(s));
  if (!t.ok()) return teleop::err(t.error());
  return std::shared_ptr<teleop::Transport>(std::move(t).value());
}

// A camera side publishing one camera and a viewer side watching it, in one meeting; on a
// failure the benchmark is skipped with the reason and nothing is returned.
struct CameraPair {
  std::shared_ptr<teleop::Transport> camera;
  std::shared_ptr<teleop::Transport> viewer_side;
  std::shared_ptr<Viewer> viewer;
  std::shared_ptr<teleop::CameraWriter> writer;
};

std::optional<CameraPair> open_camera_pair(benchmark::State& state, bool room,
                                           const std::string& meeting, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t fps) {
  auto camera = open(room, meeting, "camera", "follower");
  if (!camera.ok()) {
    state.SkipWithError(("camera side: " + camera.error().message()).c_str());
    return std::nullopt;
  }
  auto viewer_side = open(room, meeting, "viewer", "leader");
  if (!viewer_side.ok()) {
    state.SkipWithError(("viewer side: " + viewer_side.error().message()).c_str());
    return std::nullopt;
  }
  auto viewer = std::make_shared<Viewer>();
  (*viewer_side)->set_event_handler(viewer);
  auto writer = (*camera)->publish_camera("front", width, height, fps);
  if (!writer.ok()) {
    state.SkipWithError(("publish_camera: " + writer.error().message()).c_str());
    return std::nullopt;
  }
  return CameraPair{std::move(camera).value(), std::move(viewer_side).value(), std::move(viewer),
                    std::move(writer).value()};
}

// The glass-to-glass floor: bench_webrtc (beside this program) runs its engine-only pair for
// as many frames at the same rate, with the room client's jitter-buffer latency; its JSON
// counters, or an empty object when it failed. The calling thread waits for it.
nlohmann::json glass_to_glass_floor() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto program = self.parent_path() / "bench_webrtc";
  const std::string command = program.string() +
                              " --benchmark_filter='^BM_GlassToGlass/200/'"
                              " --benchmark_format=json 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nlohmann::json::object();
  std::string text;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) text += buf;
  (void)::pclose(pipe);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("benchmarks") || parsed["benchmarks"].empty())
    return nlohmann::json::object();
  return parsed["benchmarks"][0];
}

void BM_GlassToGlass(benchmark::State& state, bool room) {
  if (room && !standin()) {
    state.SkipWithError("the room stand-in did not start");
    return;
  }
  constexpr std::uint32_t kWidth = 320, kHeight = 240, kFps = 30;
  const std::string meeting = room ? "video" : "bench-video";
  if (!room) teleop::reset_loopback(meeting);
  auto pair = open_camera_pair(state, room, meeting, kWidth, kHeight, kFps);
  if (!pair) return;
  const auto& camera = pair->camera;
  const auto& viewer_side = pair->viewer_side;
  const auto& viewer = pair->viewer;
  const auto& writer = pair->writer;
  std::atomic<bool> stop{false};
  std::mutex written_mu;
  std::vector<double> written_at;  // capture times of the frames the writer took
  std::thread source([&] {
    const auto period = std::chrono::microseconds(1'000'000 / kFps);
    auto next = Clock::now();
    const auto start = Clock::now();
    std::uint64_t n = 0;
    while (!stop.load()) {
      // A moving picture, so that every frame has something to encode: the floor's frames.
      auto planes =
          teleop::engine::testing::i420_picture(kWidth, kHeight, static_cast<std::uint32_t>(n));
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
      if (writer->write_frame(frame).ok()) {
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
    viewer_side->leave();
    camera->leave();
    if (!room) teleop::reset_loopback(meeting);
  };
  if (!wait_until([&] { return viewer->frames() > 0; }, kSetUpWait)) {
    finish();
    state.SkipWithError("no frame arrived");
    return;
  }
  // The floor beside the window: its own set-up takes about the second before it.
  nlohmann::json floor = nlohmann::json::object();
  std::thread floor_thread;
  if (room) floor_thread = std::thread([&floor] { floor = glass_to_glass_floor(); });
  std::this_thread::sleep_for(1s);

  const double loss = room ? udp_loss_wanted() : 0.0;
  std::optional<PortLoss> lossy;
  if (loss > 0.0) {
    lossy.emplace(loss, teleop::testing::udp_ports_of(standin()->pid()));
    if (!lossy->added()) {
      lossy.reset();
      finish();
      if (floor_thread.joinable()) floor_thread.join();
      state.SkipWithError("the drop rule on the stand-in's UDP ports could not be added");
      return;
    }
  }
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
  lossy.reset();
  const double waited_until = wall_s();
  auto samples = viewer->samples(wall0, wall1);
  const std::size_t decoded_n = samples.size();
  std::size_t written_n = 0, lost_n = 0;
  {
    std::lock_guard lock(written_mu);
    for (const double t : written_at) {
      if (t < wall0 || t >= wall1) continue;
      ++written_n;
      // Never decoded: it waited at least until now.
      if (!viewer->decoded(t)) {
        samples.push_back((waited_until - t) * 1000.0);
        ++lost_n;
      }
    }
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = percentile(samples, 1.0);
  state.counters["frames_written"] = static_cast<double>(written_n);
  state.counters["frames_decoded"] = static_cast<double>(decoded_n);
  state.counters["frames_lost"] = static_cast<double>(lost_n);
  state.counters["lost_packets"] = static_cast<double>(viewer->lost_packets() - lost0);
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["udp_loss"] = loss;
  state.counters["load_1m"] = load_average_1m();
  finish();
  if (floor_thread.joinable()) floor_thread.join();
  if (room) {
    const double floor_p50 = floor.value("g2g_p50_ms", 0.0);
    const double floor_p99 = floor.value("g2g_p99_ms", 0.0);
    state.counters["floor_p50_ms"] = floor_p50;
    state.counters["floor_p99_ms"] = floor_p99;
    if (floor_p50 > 0) state.counters["p50_over_floor_ms"] = percentile(samples, 0.5) - floor_p50;
    if (floor_p99 > 0) state.counters["p99_ratio_floor"] = percentile(samples, 0.99) / floor_p99;
  }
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
// never came counts in the percentiles as the time it had waited when the window's last
// echoes were awaited (a loss is at least that long a wait, not a gap; `lost` says how many).
// A payload is 64 bytes, its number first, as the floors' (bench_data_lane_floor.py) are.
class Pinger final : public teleop::TransportEvents {
 public:
  static constexpr std::size_t kPayloadBytes = 64;
  void on_data(const std::string&, std::string_view payload, teleop::Lane) override {
    const double now = wall_s();
    if (payload.size() != kPayloadBytes) return;
    std::uint64_t n = 0;
    std::memcpy(&n, payload.data(), sizeof n);
    std::lock_guard lock(mu_);
    auto it = sent_.find(n);
    if (it == sent_.end()) return;
    samples_ms_.emplace_back(n, (now - it->second) * 1000.0);
    sent_.erase(it);
    answered_.insert(n);
    ++echoed_;
  }
  void on_link(bool, const std::string&) override {}
  std::string payload(std::uint64_t n) {
    std::lock_guard lock(mu_);
    sent_[n] = wall_s();
    while (sent_.size() > kMaxSent) sent_.erase(sent_.begin());
    std::string p(kPayloadBytes, '\0');
    std::memcpy(p.data(), &n, sizeof n);
    return p;
  }
  std::uint64_t echoed() {
    std::lock_guard lock(mu_);
    return echoed_;
  }
  // Round trips of the payloads numbered [from, to), whenever their echoes came, and for
  // each one still unanswered the time it has waited until `now` (wall seconds); `lost`
  // gets how many those are.
  std::vector<double> samples(std::uint64_t from, std::uint64_t to, double now,
                              std::uint64_t& lost) {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (const auto& [n, ms] : samples_ms_)
      if (n >= from && n < to) out.push_back(ms);
    lost = 0;
    for (std::uint64_t n = from; n < to; ++n) {
      if (answered(n)) continue;
      const auto it = sent_.find(n);
      // Pushed out of the send record unanswered: it waited at least the record's span.
      out.push_back(it != sent_.end() ? (now - it->second) * 1000.0
                                      : kMaxSent * 5.0 /* ms between payloads */);
      ++lost;
    }
    return out;
  }

 private:
  static constexpr std::size_t kMaxSent = 4096;
  bool answered(std::uint64_t n) const { return answered_.count(n) != 0; }
  std::mutex mu_;
  std::map<std::uint64_t, double> sent_;
  std::set<std::uint64_t> answered_;
  std::uint64_t echoed_ = 0;
  std::vector<std::pair<std::uint64_t, double>> samples_ms_;
};

// One run of a floor of the data-lane round trip (bench_data_lane_floor.py beside this
// file: "aiortc", two aiortc clients through the stand-in, "webrtcbin", a direct pair of
// webrtcbin endpoints, or "webrtcbin-room", webrtcbin clients through the stand-in; none
// of the project's code), as the JSON line it prints; an empty
// object when it failed. The calling thread waits for it: its seconds plus set-up.
nlohmann::json data_lane_floor(const char* which, int seconds) {
  const auto script = std::filesystem::path(__FILE__).parent_path() / "bench_data_lane_floor.py";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + which + " " +
                              std::to_string(seconds) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nlohmann::json::object();
  std::string text;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) text += buf;
  (void)::pclose(pipe);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// A payload every 5 ms on the unreliable lane, echoed by the far side. Through the room,
// the floors run beside it, each in a process of its own started with our set-up and
// measuring for the window's length and a few seconds more (their set-up is shorter than
// ours, so their windows cover ours): the aiortc pair through a stand-in of its own, the
// direct webrtcbin pair, and four webrtcbin endpoints through a stand-in of their own (our
// path with none of our code). Counters beside ours: aiortc_p50_ms, direct_p50_ms,
// direct_p99_ms, direct_cpu_ms_per_rt, engine_room_p50_ms, engine_room_p99_ms, and the
// goals' ratios: p50_over_aiortc_ms (ours less the aiortc pair's, goal <= 0.3),
// p99_ratio_direct (goal <= 1.5), cpu_ratio_two_direct (ours per round trip over two direct
// ones, goal <= 1.3); p50_over_engine_room_ms is our own share at the median; load beside
// them.
void BM_DataLaneRoundTrip(benchmark::State& state, bool room) {
  nlohmann::json aiortc = nlohmann::json::object(), direct = nlohmann::json::object(),
                 engine_room = nlohmann::json::object();
  const int floor_s =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()) + 5;
  // Each floor on a thread of its own, which waits for its process; all are joined before
  // this function returns, whichever way it does.
  struct Floors {
    std::vector<std::thread> threads;
    void join() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
    ~Floors() { join(); }
  } floors;
  if (room) {
    floors.threads.emplace_back([&] { aiortc = data_lane_floor("aiortc", floor_s); });
    floors.threads.emplace_back([&] { direct = data_lane_floor("webrtcbin", floor_s); });
    floors.threads.emplace_back([&] { engine_room = data_lane_floor("webrtcbin-room", floor_s); });
  }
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
  std::uint64_t lost = 0;
  const auto samples = pinger->samples(from, to, wall_s(), lost);
  const auto sent_n = to - from;
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = percentile(samples, 1.0);
  state.counters["sent"] = static_cast<double>(sent_n);
  state.counters["echoed"] = static_cast<double>(samples.size() - lost);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  const double cpu_per_rt_ms =
      samples.size() == lost ? 0.0 : 1000.0 * cpu / static_cast<double>(samples.size() - lost);
  state.counters["cpu_ms_per_rt"] = cpu_per_rt_ms;
  double load[3] = {0, 0, 0};
  state.counters["load"] = ::getloadavg(load, 3) >= 1 ? load[0] : -1.0;
  finish();
  if (!room) return;
  floors.join();
  const auto num = [](const nlohmann::json& j, const char* key) { return j.value(key, 0.0); };
  state.counters["aiortc_p50_ms"] = num(aiortc, "p50_ms");
  state.counters["aiortc_p99_ms"] = num(aiortc, "p99_ms");
  state.counters["direct_p50_ms"] = num(direct, "p50_ms");
  state.counters["direct_p99_ms"] = num(direct, "p99_ms");
  state.counters["direct_cpu_ms_per_rt"] = num(direct, "cpu_ms_per_rt");
  state.counters["engine_room_p50_ms"] = num(engine_room, "p50_ms");
  state.counters["engine_room_p99_ms"] = num(engine_room, "p99_ms");
  state.counters["p50_over_aiortc_ms"] = percentile(samples, 0.5) - num(aiortc, "p50_ms");
  if (num(engine_room, "p50_ms") > 0)
    state.counters["p50_over_engine_room_ms"] =
        percentile(samples, 0.5) - num(engine_room, "p50_ms");
  if (num(direct, "p99_ms") > 0)
    state.counters["p99_ratio_direct"] = percentile(samples, 0.99) / num(direct, "p99_ms");
  if (num(direct, "cpu_ms_per_rt") > 0)
    state.counters["cpu_ratio_two_direct"] = cpu_per_rt_ms / (2.0 * num(direct, "cpu_ms_per_rt"));
}

// ---------------------------------------------------------------------------
// The follower's own CPU

// The leader of the follower CPU case runs in a child process: this program started again
// with this first argument, then the signalling base, the meeting and the rate.
constexpr char kLeaderChildFlag[] = "--room-leader-child";

std::atomic<bool> g_child_stop{false};
extern "C" void on_child_term(int) { g_child_stop.store(true); }

// Each read a new value in small steps (inside the slew limit), so every period carries a
// new command.
class StepOperator final : public teleop::OperatorCallbacks {
 public:
  explicit StepOperator(std::uint32_t hz) : hz_(hz) {}
  teleop::DescriptorFfi descriptor() override { return ::descriptor(hz_); }
  teleop::TeleopResult<teleop::JointMap> read_joints() override {
    teleop::JointMap m;
    m[kJoints[0]] = static_cast<double>(n_++ % 4000) * 1e-4;
    for (std::size_t i = 1; i < kJoints.size(); ++i) m[kJoints[i]] = 0.1;
    return m;
  }

 private:
  std::uint32_t hz_;
  std::uint64_t n_ = 0;
};

// The child: a leader that adopts the robot, takes control, holds the deadman and commands
// once per period at hz until SIGTERM. Says "LEADER-READY" once the first command was
// applied, and "LEADER-DONE ..." with its counts at the end.
int run_leader_child(const std::string& base, const std::string& meeting, std::uint32_t hz) {
  struct sigaction sa {};
  sa.sa_handler = on_child_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  // The benchmark ending in any way ends this process too.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 1;
  teleop::SessionConfig c;
  c.meeting_id = meeting;
  c.name = "operator";
  c.robot_id = "bench-arm";
  c.loopback = false;
  c.token = teleop::test::kStandInToken;
  c.signaling_base_url = base;
  teleop::LeaderSettings ls;
  ls.publish_hz = hz;
  ls.robot_id = "bench-arm";
  teleop::LeaderHandle leader(c, ls, std::make_shared<StepOperator>(hz));
  if (auto r = leader.connect(); !r) {
    std::printf("LEADER-FAILED connect: %s\n", r.error().message().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<double> cpu{0.0};
  std::thread station([&] { paced(hz, stop, ticks, cpu, [&] { (void)leader.tick(0); }); });
  auto until = [&](auto pred) {
    const auto limit = Clock::now() + kSetUpWait;
    while (!g_child_stop.load() && Clock::now() < limit && !pred())
      std::this_thread::sleep_for(10ms);
    return pred();
  };
  bool ready = until([&] { return !leader.robot_peer().empty(); });
  if (ready) {
    leader.claim();
    ready = until([&] { return leader.has_control(); }) && leader.hold_deadman(true).ok() &&
            until([&] { return leader.applied_seq() > 0; });
  }
  std::printf(ready ? "LEADER-READY\n" : "LEADER-FAILED set-up\n");
  std::fflush(stdout);
  while (ready && !g_child_stop.load()) std::this_thread::sleep_for(20ms);
  const auto counters = leader.counters();
  const auto sent = counters.find("commands_sent");
  (void)leader.hold_deadman(false);
  leader.release_control();
  stop = true;
  station.join();
  leader.disconnect();
  std::printf("LEADER-DONE commands_sent %llu ticks %llu\n",
              static_cast<unsigned long long>(sent == counters.end() ? 0 : sent->second),
              static_cast<unsigned long long>(ticks.load()));
  std::fflush(stdout);
  return ready ? 0 : 1;
}

// utime + stime of a process or one of its threads from its stat file, in seconds.
double stat_cpu_s(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return 0.0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of each of this process's threads, by thread id, with its name.
std::map<std::string, std::pair<std::string, double>> thread_cpu_table() {
  std::map<std::string, std::pair<std::string, double>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[e.path().filename().string()] = {name, stat_cpu_s((e.path() / "stat").string())};
  }
  return out;
}

// Frames the follower's cameras handed to the transport, summed over its cameras.
std::uint64_t frames_published(teleop::FollowerHandle& follower) {
  const auto parsed = nlohmann::json::parse(follower.stats().json, nullptr, false);
  if (!parsed.is_array()) return 0;
  std::uint64_t n = 0;
  for (const auto& r : parsed) {
    if (!r.is_object() || r.value("type", std::string()) != "teleop-camera") continue;
    n += r.value("published", std::uint64_t{0});
  }
  return n;
}

// The follower of the run program's room role, on its own in this process: a simulated
// six-joint arm at 200 Hz, observations at 30 Hz, two 320x240 cameras at `fps`, and a
// leader in another process commanding every period through the stand-in. The window's
// counters: follower_cpu_pct is this process's CPU time (every thread) per wall time, in
// per cent of one core; leader_cpu_pct the leader process's, from its stat file;
// frames_sent the frames the two cameras handed to the transport; arm_commands the writes
// that carried a new value. The table printed after the case splits the follower's CPU by
// thread name. Run it alone (--benchmark_filter=FollowerProcessCpu): threads the other
// cases leave behind would count here too.
void BM_FollowerProcessCpu(benchmark::State& state, std::uint32_t fps) {
  if (!standin()) {
    state.SkipWithError("the room stand-in did not start");
    return;
  }
  constexpr std::uint32_t kHz = 200;
  const std::string meeting = "cpu";
  std::atomic<std::uint64_t> writes{0}, commands{0};
  auto arm = std::make_shared<teleop::tools::SimHostArm>(
      ::descriptor(kHz), kJoints,
      [&, last = std::optional<double>()](const teleop::JointMap& joints) mutable {
        ++writes;
        auto it = joints.find(kJoints[0]);
        if (it != joints.end() && last != it->second) {
          last = it->second;
          ++commands;
        }
      });
  teleop::FollowerSettings fs;
  fs.control_hz = kHz;
  fs.observation_hz = 30;
  fs.cameras.push_back({.label = "front", .width = 320, .height = 240, .fps = fps});
  fs.cameras.push_back({.label = "wrist", .width = 320, .height = 240, .fps = fps});
  fs.safety.slew = 0.5;
  fs.auto_episode = false;
  teleop::FollowerHandle follower(session(true, meeting, "robot"), fs, arm);
  if (auto r = follower.connect(); !r) {
    state.SkipWithError(("follower connect: " + r.error().message()).c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<double> tick_cpu{0.0};
  std::thread robot([&] { paced(kHz, stop, ticks, tick_cpu, [&] { (void)follower.tick(0); }); });
  teleop::testing::TempDir dir("bench-leader");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  teleop::test::ChildProcess leader(
      {self, kLeaderChildFlag, standin()->https_base(), meeting, std::to_string(kHz)},
      (dir.path() / "leader.log").string());
  auto finish = [&] {
    (void)leader.terminate(15s);
    stop = true;
    robot.join();
    follower.disconnect();
  };
  if (!leader.wait_for_line("LEADER-READY", kSetUpWait + 10s)) {
    finish();
    state.SkipWithError(("the leader did not take control: " + leader.output()).c_str());
    return;
  }
  std::this_thread::sleep_for(1s);  // past the start-up transient

  const std::string leader_stat = "/proc/" + std::to_string(leader.pid()) + "/stat";
  double cpu0 = 0, wall0 = 0, lcpu0 = 0, tcpu0 = 0;
  std::uint64_t frames0 = 0, writes0 = 0, commands0 = 0, ticks0 = 0;
  std::map<std::string, std::pair<std::string, double>> threads0;
  for (auto _ : state) {
    frames0 = frames_published(follower);
    threads0 = thread_cpu_table();
    lcpu0 = stat_cpu_s(leader_stat);
    writes0 = writes.load();
    commands0 = commands.load();
    ticks0 = ticks.load();
    tcpu0 = tick_cpu.load();
    cpu0 = process_cpu_s();
    wall0 = wall_s();
    std::this_thread::sleep_for(kWindow);
  }
  const double cpu = process_cpu_s() - cpu0;
  const double wall = wall_s() - wall0;
  const double lcpu = stat_cpu_s(leader_stat) - lcpu0;
  const auto threads1 = thread_cpu_table();
  const std::uint64_t frames = frames_published(follower) - frames0;
  const std::uint64_t window_ticks = ticks.load() - ticks0;
  state.counters["follower_cpu_pct"] = 100.0 * cpu / wall;
  state.counters["leader_cpu_pct"] = 100.0 * lcpu / wall;
  state.counters["wall_s"] = wall;
  state.counters["frames_sent"] = static_cast<double>(frames);
  state.counters["arm_writes"] = static_cast<double>(writes.load() - writes0);
  state.counters["arm_commands"] = static_cast<double>(commands.load() - commands0);
  state.counters["ticks"] = static_cast<double>(window_ticks);
  state.counters["tick_cpu_us"] = 1e6 * (tick_cpu.load() - tcpu0) /
                                  static_cast<double>(std::max<std::uint64_t>(1, window_ticks));
  state.counters["load_1m"] = load_average_1m();
  finish();

  // The follower's CPU by thread name over the window (threads that ended in it are left out).
  std::map<std::string, std::pair<double, int>> by_name;
  for (const auto& [tid, entry] : threads1) {
    const auto before = threads0.find(tid);
    const double spent = entry.second - (before == threads0.end() ? 0.0 : before->second.second);
    auto& slot = by_name[entry.first];
    slot.first += spent;
    slot.second += 1;
  }
  std::vector<std::pair<std::string, std::pair<double, int>>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("follower threads at %u fps (CPU %% of one core over %.1f s):\n", fps, wall);
  for (const auto& [name, v] : rows) {
    if (v.first <= 0.0) continue;
    std::printf("  %-16s x%-2d %6.2f %%\n", name.c_str(), v.second, 100.0 * v.first / wall);
  }
  std::printf("  leader process: %s", leader.output().c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// A camera following the bandwidth estimate through a narrowed room path

// One camera at 640x480, 30 fps, published with no bitrate set (it follows the send
// transport's bandwidth estimate), decoded by a second transport. The stand-in's bottleneck
// narrows the camera's path to kNarrowKbps for kNarrowFor after kFreeFor, then lifts it for
// kWideFor. One row a second: the estimate and the encoder's target (kbit/s, from the
// transport's statistics), what was sent (video bytes of the send transport's statistics,
// as kbit/s over that second), frames decoded on the far side in that second, the
// bottleneck's queue (the newest packet's wait and the longest wait of the second, in ms,
// and packets it dropped) and this process's CPU over that second (every thread: encoder,
// decoder, both transports; the stand-in is a process of its own and is not counted).
// Counters: down_s (from the limit until the target is under it), narrow_* (the narrow
// phase from 5 s on: the mean sent rate, the largest one-second rate, frames per second),
// up_s (from the lift until the target is past twice the limit), cpu_pct over the run.
constexpr std::uint32_t kNarrowKbps = 300;
constexpr auto kFreeFor = 20s;
constexpr auto kNarrowFor = 20s;
constexpr auto kWideFor = 25s;

// What the narrow-path camera films: fresh noise over a moving gradient in every frame (the
// encoder needs all it is given: a stress case), or a robot cell: a still textured scene, an arm
// crossing it and a little sensor noise (what a camera on a work cell sends).
enum class Scene { Noise, Cell };

// One frame's luma of the scene at frame n. `noise` holds 2 x luma random bytes.
void draw_scene(Scene scene, std::uint64_t n, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint8_t>& noise, std::vector<std::uint8_t>& planes) {
  const std::size_t luma = std::size_t{width} * height;
  const std::size_t shift = (n * 7919) % luma;
  if (scene == Scene::Noise) {
    for (std::size_t i = 0; i < luma; ++i)
      planes[i] = static_cast<std::uint8_t>((i % width) + 3 * n + (noise[shift + i] & 0x3F));
    return;
  }
  // Tiles of a few shades with soft lines between them, a bar that sweeps across in 4 s and
  // noise of a few levels.
  const std::uint32_t arm_x = static_cast<std::uint32_t>((n * width / 120) % width);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      int v = 60 + 40 * static_cast<int>(((x / 80) + (y / 60)) % 3);
      if (x % 80 < 2 || y % 60 < 2) v -= 30;
      if (x >= arm_x && x < arm_x + 48 && y > height / 4) v = 220 - static_cast<int>(y / 8);
      planes[i] = static_cast<std::uint8_t>(v + (noise[shift + i] & 0x3));
    }
  }
}

void BM_CameraUnderNarrowPath(benchmark::State& state, Scene scene) {
  if (!standin()) {
    state.SkipWithError("the room stand-in did not start");
    return;
  }
  constexpr std::uint32_t kWidth = 640, kHeight = 480, kFps = 30;
  auto pair = open_camera_pair(state, true, "bandwidth", kWidth, kHeight, kFps);
  if (!pair) return;
  const auto& camera = pair->camera;
  const auto& viewer_side = pair->viewer_side;
  const auto& viewer = pair->viewer;
  const auto& writer = pair->writer;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> refused{0};
  std::thread source([&] {
    const std::size_t luma = std::size_t{kWidth} * kHeight;
    std::vector<std::uint8_t> noise(2 * luma);
    std::uint32_t x = 2463534242U;
    for (auto& b : noise) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    const auto period = std::chrono::microseconds(1'000'000 / kFps);
    auto next = Clock::now();
    const auto start = Clock::now();
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      std::vector<std::uint8_t> planes(luma * 3 / 2, 128);
      draw_scene(scene, n, kWidth, kHeight, noise, planes);
      teleop::LocalVideoFrame frame;
      frame.image =
          teleop::FramePixels::i420(teleop::share_bytes(std::move(planes)), kWidth, kHeight);
      frame.capture_us = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      frame.media_us = frame.capture_us + n;
      frame.capture_ntp = ntp_of(wall_s());
      frame.keyframe = n == 0;
      if (!writer->write_frame(frame).ok()) refused.fetch_add(1);
      next += period;
      if (next < Clock::now()) next = Clock::now();
      std::this_thread::sleep_until(next);
    }
  });
  auto finish = [&] {
    stop = true;
    source.join();
    (void)standin()->command("bottleneck " + camera->local_id() + " off");
    viewer_side->leave();
    camera->leave();
  };
  if (!wait_until([&] { return viewer->frames() > 0; }, kSetUpWait)) {
    finish();
    state.SkipWithError("no frame arrived");
    return;
  }
  const std::string bottleneck = "bottleneck " + camera->local_id();
  // The stand-in's view of the camera's path: the newest packet's wait, the longest wait
  // since the last reading, packets dropped so far.
  const auto queue = [&] {
    std::array<double, 3> out{NAN, NAN, NAN};
    const auto line = standin()->command(bottleneck);
    if (!line) return out;
    const auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded() || !j.contains("bottleneck") || j["bottleneck"].empty()) return out;
    const auto& b = j["bottleneck"][0];
    out = {b.value("delayMs", NAN), b.value("maxDelayMs", NAN),
           static_cast<double>(b.value("dropped", 0))};
    return out;
  };

  std::printf("  t_s phase   estimate target   sent frames delay_ms max_ms dropped cpu_pct\n");
  double down_s = NAN, up_s = NAN;
  std::vector<double> narrow_kbps;
  std::uint64_t narrow_frames = 0;
  double narrow_s = 0;
  const double cpu_start = process_cpu_s();
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto mark = Clock::now();
    double cpu_mark = process_cpu_s();
    std::uint64_t bytes_mark = camera->link_stats().bytes_sent_wire.value_or(0);
    std::uint64_t frames_mark = viewer->frames();
    (void)queue();
    bool limited = false, lifted = false;
    for (int second = 1;; ++second) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(second));
      const auto now = Clock::now();
      const double t = std::chrono::duration<double>(now - t0).count();
      if (!limited && now - t0 >= kFreeFor) {
        limited = standin()->command(bottleneck + " " + std::to_string(kNarrowKbps)).has_value();
      } else if (limited && !lifted && now - t0 >= kFreeFor + kNarrowFor) {
        lifted = standin()->command(bottleneck + " off").has_value();
      }
      const teleop::LinkStats s = camera->link_stats();
      const double dt = std::chrono::duration<double>(now - mark).count();
      const std::uint64_t bytes = s.bytes_sent_wire.value_or(0);
      const double sent_kbps = static_cast<double>(bytes - bytes_mark) * 8 / dt / 1000;
      const std::uint64_t frames = viewer->frames();
      const double cpu = process_cpu_s();
      const auto q = queue();
      const double target = s.video_target_kbps.value_or(0);
      const char* phase = lifted ? "wide" : limited ? "narrow" : "free";
      std::printf("%5.0f %-7s %8u %6.0f %6.0f %6llu %8.1f %6.1f %7.0f %7.1f\n", t, phase,
                  s.send_estimate_kbps.value_or(0), target, sent_kbps,
                  static_cast<unsigned long long>(frames - frames_mark), q[0], q[1], q[2],
                  100.0 * (cpu - cpu_mark) / dt);
      const double since_limit = t - std::chrono::duration<double>(kFreeFor).count();
      const double since_lift = since_limit - std::chrono::duration<double>(kNarrowFor).count();
      if (limited && !lifted) {
        if (std::isnan(down_s) && target > 0 && target <= kNarrowKbps) down_s = since_limit;
        if (since_limit >= 5) {
          narrow_kbps.push_back(sent_kbps);
          narrow_frames += frames - frames_mark;
          narrow_s += dt;
        }
      }
      if (lifted && std::isnan(up_s) && target >= 2 * kNarrowKbps) up_s = since_lift;
      mark = now;
      bytes_mark = bytes;
      frames_mark = frames;
      cpu_mark = cpu;
      if (now - t0 >= kFreeFor + kNarrowFor + kWideFor) break;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_s() - cpu_start;
  std::fflush(stdout);
  double narrow_mean = 0, narrow_max = 0;
  for (const double k : narrow_kbps) {
    narrow_mean += k / static_cast<double>(narrow_kbps.size());
    narrow_max = std::max(narrow_max, k);
  }
  state.counters["limit_kbps"] = kNarrowKbps;
  state.counters["down_s"] = down_s;
  state.counters["narrow_sent_kbps"] = narrow_mean;
  state.counters["narrow_max_kbps"] = narrow_max;
  state.counters["narrow_fps"] = narrow_s > 0 ? static_cast<double>(narrow_frames) / narrow_s : 0;
  state.counters["up_s"] = up_s;
  state.counters["frames_refused"] = static_cast<double>(refused.load());
  state.counters["frames_skipped"] =
      static_cast<double>(camera->link_stats().video_frames_skipped.value_or(0));
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["load_1m"] = load_average_1m();
  finish();
}

// One tracer per case for the whole program: its threads share it as the room's do.
teleop::room::Tracer& bench_tracer(teleop::room::SdkLogLevel level) {
  using teleop::room::SdkLogLevel;
  using teleop::room::Tracer;
  static Tracer* const console = [] {
    auto* t = new Tracer([](std::string_view line) { benchmark::DoNotOptimize(line.size()); });
    t->set_level(SdkLogLevel::Info);
    return t;
  }();
  static Tracer* const filtered = [] {
    auto* t = new Tracer([](std::string_view line) { benchmark::DoNotOptimize(line.size()); });
    t->set_level(SdkLogLevel::None);
    return t;
  }();
  return level == SdkLogLevel::None ? *filtered : *console;
}

void BM_TraceRecord(benchmark::State& state, teleop::room::SdkLogLevel level) {
  using namespace teleop::room;
  Tracer& t = bench_tracer(level);
  const double cpu0 = thread_cpu_s();
  const auto wall0 = Clock::now();
  for (auto _ : state) {
    t.log("Consumer layers changed for peerId: p1",
          TraceAttributes{{"spatialLayer", std::int64_t{2}}}, nullptr, TraceComponent::Participant,
          TraceSeverity::Info, false);
  }
  const double n = static_cast<double>(state.iterations());
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  state.counters["wall_ns"] = benchmark::Counter(wall * 1e9 / n, benchmark::Counter::kAvgThreads);
  state.counters["cpu_ns"] =
      benchmark::Counter((thread_cpu_s() - cpu0) * 1e9 / n, benchmark::Counter::kAvgThreads);
}

BENCHMARK_CAPTURE(BM_TraceRecord, console, teleop::room::SdkLogLevel::Info)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TraceRecord, filtered, teleop::room::SdkLogLevel::None)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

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
// 15 fps is the run program's camera rate, 30 fps the glass-to-glass case's.
BENCHMARK_CAPTURE(BM_FollowerProcessCpu, room_15fps, 15u)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FollowerProcessCpu, room_30fps, 30u)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CameraUnderNarrowPath, noise, Scene::Noise)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CameraUnderNarrowPath, cell, Scene::Cell)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The benchmarks, or with kLeaderChildFlag first the leader of the follower CPU case.
int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == kLeaderChildFlag) {
    const long hz = std::strtol(argv[4], nullptr, 10);
    if (hz < 1 || hz > 2000) return 2;
    return run_leader_child(argv[2], argv[3], static_cast<std::uint32_t>(hz));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

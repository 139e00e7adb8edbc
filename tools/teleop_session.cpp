// teleop-session: a complete teleoperation session in one process.
//
// A simulated six-joint arm (the follower) and a simulated operator (the leader) meet
// on the in-process loopback net. The leader adopts the robot, claims control, holds
// the deadman and streams joint commands; the follower applies them inside its safety
// envelope and publishes state and two synthetic cameras; both sides record episodes.
// At the end it prints what was applied, how long commands took from the operator's
// read to the arm's write, and where the episodes were written.
//
//   teleop-session [--out DIR] [--seconds S] [--episodes N] [--hz HZ] [--quiet]

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "ffi/session.hpp"
#include "teleop/transport/loopback.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string out = "sessions";
  double seconds = 6.0;
  int episodes = 2;
  std::uint32_t follower_hz = 200;
  bool quiet = false;
};

const std::vector<std::string> kJoints = {"shoulder_pan", "shoulder_lift", "elbow",
                                          "wrist_flex",   "wrist_roll",    "gripper"};

teleop::DescriptorFfi arm_descriptor(std::uint32_t hz) {
  teleop::DescriptorFfi d;
  d.robot_id = "sim-arm-1";
  d.profile = "sim6";
  d.groups.push_back({.name = "arm", .names = kJoints});
  d.control_hz = hz;
  return d;
}

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Operator reads, keyed by the first joint's value as the arm will see it (a 32-bit
// float), so that every arm write can be traced back to the read that produced it.
class LatencyProbe {
 public:
  void read(float key, double t) {
    std::lock_guard lock(mu_);
    reads_[key] = t;
    if (reads_.size() > 20000) reads_.erase(reads_.begin());
  }
  void wrote(double value, double t) {
    std::lock_guard lock(mu_);
    ++writes_;
    auto it = reads_.find(static_cast<float>(value));
    if (it == reads_.end()) return;
    samples_ms_.push_back((t - it->second) * 1000.0);
    reads_.erase(it);
  }
  std::uint64_t writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<double> samples() {
    std::lock_guard lock(mu_);
    return samples_ms_;
  }

 private:
  std::mutex mu_;
  std::map<float, double> reads_;
  std::vector<double> samples_ms_;
  std::uint64_t writes_ = 0;
};

class SimArm final : public teleop::ArmCallbacks {
 public:
  SimArm(std::uint32_t hz, LatencyProbe& probe) : hz_(hz), probe_(probe) {
    for (const auto& j : kJoints) pose_[j] = 0.0;
  }
  teleop::DescriptorFfi descriptor() override { return arm_descriptor(hz_); }
  std::vector<teleop::JointLimit> limits() override {
    std::vector<teleop::JointLimit> out;
    for (const auto& j : kJoints) out.push_back({j, -3.0, 3.0});
    return out;
  }
  teleop::TeleopResult<teleop::JointMap> read_joints() override {
    std::lock_guard lock(mu_);
    return pose_;
  }
  teleop::TeleopStatus write_joints(const teleop::JointMap& joints) override {
    const double t = now_s();
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, v] : joints) pose_[name] = v;
    }
    if (auto it = joints.find(kJoints[0]); it != joints.end()) probe_.wrote(it->second, t);
    return teleop::ok_unit;
  }
  std::optional<teleop::Telemetry> telemetry() override {
    teleop::Telemetry t;
    for (const auto& j : kJoints) {
      t.load[j] = 0.1;
      t.temp_c[j] = 31.5;
    }
    return t;
  }

 private:
  std::uint32_t hz_;
  LatencyProbe& probe_;
  std::mutex mu_;
  teleop::JointMap pose_;
};

// A hand on the leader arm: slow sweeps on every joint. The first joint carries a
// counter so that each read is unique.
class SimOperator final : public teleop::OperatorCallbacks {
 public:
  SimOperator(std::uint32_t hz, LatencyProbe& probe) : hz_(hz), probe_(probe) {}
  teleop::DescriptorFfi descriptor() override { return arm_descriptor(hz_); }
  teleop::TeleopResult<teleop::JointMap> read_joints() override {
    const double t = now_s();
    const std::uint64_t n = reads_++;
    teleop::JointMap m;
    // Small steps stay inside the follower's slew limit, so the value arrives unchanged.
    const float key = static_cast<float>(static_cast<double>(n % 4000) * 1e-4);
    m[kJoints[0]] = key;
    for (std::size_t i = 1; i < kJoints.size(); ++i)
      m[kJoints[i]] = 0.4 * std::sin(0.5 * t + static_cast<double>(i));
    probe_.read(key, t);
    return m;
  }

 private:
  std::uint32_t hz_;
  LatencyProbe& probe_;
  std::uint64_t reads_ = 0;
};

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--out")
      o.out = value("--out");
    else if (a == "--seconds")
      o.seconds = std::atof(value("--seconds"));
    else if (a == "--episodes")
      o.episodes = std::atoi(value("--episodes"));
    else if (a == "--hz")
      o.follower_hz = static_cast<std::uint32_t>(std::atoi(value("--hz")));
    else if (a == "--quiet")
      o.quiet = true;
    else if (a == "--help" || a == "-h")
      return false;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (!(o.seconds > 0 && o.seconds <= 3600) || o.episodes < 1 || o.episodes > 1000 ||
      o.follower_hz < 1 || o.follower_hz > 2000) {
    std::fprintf(stderr, "out of range: --seconds (0, 3600], --episodes 1..1000, --hz 1..2000\n");
    return false;
  }
  return true;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, k == 0 ? 0 : k - 1)];
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_args(argc, argv, opt)) {
    std::fprintf(
        stderr,
        "usage: teleop-session [--out DIR] [--seconds S] [--episodes N] [--hz HZ] [--quiet]\n");
    return 2;
  }
  auto say = [&](const std::string& s) {
    if (!opt.quiet) std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  };

  std::error_code ec;
  fs::create_directories(opt.out, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", opt.out.c_str(), ec.message().c_str());
    return 1;
  }
  const fs::path out = fs::absolute(opt.out);
  const std::string meeting = "teleop-session-" + std::to_string(::getpid());
  teleop::reset_loopback(meeting);

  LatencyProbe probe;
  auto arm = std::make_shared<SimArm>(opt.follower_hz, probe);
  auto op = std::make_shared<SimOperator>(opt.follower_hz, probe);

  teleop::FollowerSettings fs_;
  fs_.control_hz = opt.follower_hz;
  fs_.observation_hz = 30.0;
  fs_.cameras.push_back({.label = "front", .width = 320, .height = 240, .fps = 15});
  fs_.cameras.push_back({.label = "wrist", .width = 320, .height = 240, .fps = 15});
  fs_.safety.slew = 0.5;
  fs_.auto_episode = false;  // episodes are started and ended below
  teleop::LeaderSettings ls;
  ls.publish_hz = 100;
  ls.robot_id = "sim-arm-1";

  teleop::FollowerHandle follower(
      {.meeting_id = meeting, .name = "robot", .robot_id = "sim-arm-1", .loopback = true}, fs_,
      arm);
  teleop::LeaderHandle leader(
      {.meeting_id = meeting, .name = "operator", .robot_id = "sim-arm-1", .loopback = true}, ls,
      op);

  if (auto r = follower.connect(); !r) {
    std::fprintf(stderr, "follower connect: %s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = leader.connect(); !r) {
    std::fprintf(stderr, "leader connect: %s\n", r.error().message().c_str());
    return 1;
  }
  say("connected: follower and leader on loopback meeting " + meeting);

  // Each side ticks on its own thread, as a robot and an operator station would.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> follower_ticks{0}, leader_ticks{0};
  std::thread robot([&] {
    const auto chunk = std::max<std::uint32_t>(1, opt.follower_hz / 20);
    while (!stop.load()) {
      if (follower.ticks(opt.follower_hz, chunk))
        follower_ticks += chunk;
      else
        std::this_thread::sleep_for(1ms);
    }
  });
  std::thread station([&] {
    const auto chunk = std::max<std::uint32_t>(1, ls.publish_hz / 20);
    while (!stop.load()) {
      if (leader.ticks(ls.publish_hz, chunk))
        leader_ticks += chunk;
      else
        std::this_thread::sleep_for(1ms);
    }
  });
  auto finish = [&](int code) {
    stop = true;
    robot.join();
    station.join();
    leader.disconnect();
    follower.disconnect();
    teleop::reset_loopback(meeting);
    return code;
  };

  if (!wait_for([&] { return !leader.robot_peer().empty(); }, 5s)) {
    std::fprintf(stderr, "the leader did not adopt the robot\n");
    return finish(1);
  }
  say("adopted robot " + leader.robot_peer() + " with schema " + leader.schema());

  if (auto r = follower.start_recording((out / "follower").string()); !r) {
    std::fprintf(stderr, "follower recording: %s\n", r.error().message().c_str());
    return finish(1);
  }
  if (auto r = leader.start_recording((out / "leader").string()); !r) {
    std::fprintf(stderr, "leader recording: %s\n", r.error().message().c_str());
    return finish(1);
  }

  if (!leader.claim_control(3.0)) {
    std::fprintf(stderr, "claim_control was not granted\n");
    return finish(1);
  }
  if (auto r = leader.hold_deadman(true); !r) {
    std::fprintf(stderr, "deadman: %s\n", r.error().message().c_str());
    return finish(1);
  }
  say("control granted, deadman held");

  std::vector<std::string> episodes;
  const auto per_episode = std::chrono::duration<double>(opt.seconds / opt.episodes);
  for (int e = 0; e < opt.episodes; ++e) {
    auto id = follower.start_episode("sweep " + std::to_string(e + 1));
    if (auto r = leader.start_episode("sweep " + std::to_string(e + 1), id); !r)
      say("leader episode: " + r.error().message());
    if (id) episodes.push_back(*id);
    const auto end = Clock::now() + per_episode;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(250ms);
      if (!opt.quiet) {
        std::printf("  episode %d  state=%s  writes=%llu  robot=%s\n", e + 1,
                    std::string(teleop::safe_state_text(follower.state()).value_or("?")).c_str(),
                    static_cast<unsigned long long>(probe.writes()),
                    leader.robot_safe_state().c_str());
        std::fflush(stdout);
      }
    }
    follower.end_episode(true);
    leader.end_episode(true);
  }

  (void)leader.hold_deadman(false);
  leader.release_control();
  const auto quality = leader.quality();
  follower.stop_recording();
  leader.stop_recording();
  const int code = finish(0);

  auto lat = probe.samples();
  std::printf("\nsummary\n");
  std::printf("  follower ticks      %llu at %u Hz, leader ticks %llu at %u Hz\n",
              static_cast<unsigned long long>(follower_ticks.load()), opt.follower_hz,
              static_cast<unsigned long long>(leader_ticks.load()), ls.publish_hz);
  std::printf("  commands applied    %llu arm writes; %zu of them carried a new operator reading\n",
              static_cast<unsigned long long>(probe.writes()), lat.size());
  std::printf("  read -> write (ms)  p50 %.2f  p95 %.2f  p99 %.2f  max %.2f\n",
              percentile(lat, 0.5), percentile(lat, 0.95), percentile(lat, 0.99),
              percentile(lat, 1.0));
  std::printf("  synced observations %llu rows, coverage %.2f, camera skew p50 %.2f ms\n",
              static_cast<unsigned long long>(quality.rows), quality.coverage, quality.skew_p50_ms);
  std::printf("  episodes            %zu per side, recorded under %s\n", episodes.size(),
              out.c_str());
  for (const auto& side : {"follower", "leader"}) {
    std::error_code it_ec;
    for (const auto& session : fs::directory_iterator(out / side, it_ec)) {
      if (!session.is_directory()) continue;
      for (const auto& ep : fs::directory_iterator(session.path() / "episodes", it_ec))
        if (fs::exists(ep.path() / "episode.json")) std::printf("    %s\n", ep.path().c_str());
    }
  }
  return code;
}

// teleop-session: a complete teleoperation session in one process.
//
// A simulated six-joint arm (the follower) and a simulated operator (the leader) meet
// on the in-process loopback net. The leader adopts the robot, claims control, holds
// the deadman and streams joint commands; the follower applies them inside its safety
// envelope and publishes state and two synthetic cameras; both sides record episodes.
// At the end it prints what was applied, how long commands took from the operator's
// read to the arm's write, and where this run's episodes were written.
//
// The run takes its --seconds, set-up included; the episodes share what set-up leaves.
// Then comes the wind-down (episodes closed, recordings flushed, both sides
// disconnected), which is cut off after kWindDownLimit. SIGINT or SIGTERM ends the run
// early the same way; a second one exits at once.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "ffi/session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMaxSeconds = 3600.0;
constexpr long long kMaxEpisodes = 1000;
constexpr long long kMaxHz = 2000;
constexpr double kMaxObservationHz = 30.0;
constexpr std::uint32_t kLeaderHz = 100;
// The longest the wind-down may take before the program gives up on a clean close.
constexpr auto kWindDownLimit = 15s;
// The longest one set-up step (adoption, the grant of control) may wait.
constexpr auto kSetUpWait = 5s;

constexpr const char* kUsage =
    R"(usage: teleop-session [--out DIR] [--seconds S] [--episodes N] [--hz HZ] [--quiet]

Runs a simulated arm (the follower) and a simulated operator (the leader) on the
in-process loopback net; the operator drives the arm and both sides record episodes.

  --out DIR      folder for the recordings: DIR/follower/<session> and
                 DIR/leader/<session> (default: sessions)
  --seconds S    length of the run, set-up included: a number above 0 and at
                 most 3600 (default: 6)
  --episodes N   episodes to record, sharing the run's time: 1..1000 (default: 2);
                 each needs at least one control period
  --hz HZ        the arm's control rate: an integer in 1..2000 (default: 200);
                 observations are taken at 30 Hz, or at HZ when it is lower
  --quiet        print no progress, only the summary
  -h, --help     print this and exit

After the run the episodes are closed, the recordings flushed and a summary printed;
this wind-down normally takes well under a second and is cut off after 15 s.
Ctrl-C (SIGINT) or SIGTERM ends the run early the same way; a second one exits at once.
Exit status: 0 done (also when ended by a signal), 1 the session failed, 2 bad options.
)";

struct Options {
  std::string out = "sessions";
  double seconds = 6.0;
  int episodes = 2;
  std::uint32_t follower_hz = 200;
  bool quiet = false;
};

// ---------------------------------------------------------------------------
// Signals: the handler only records the signal; a second one ends the process.

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_signal(int sig) {
  if (g_signal.exchange(sig) != 0) _exit(128 + sig);
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_signal.load() != 0; }

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// ---------------------------------------------------------------------------
// Options

std::optional<long long> parse_integer(std::string_view text) {
  long long v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::optional<double> parse_number(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

enum class Parsed { Run, Help, Bad };

// Reads the options into `o`; on a bad option prints why on stderr.
Parsed parse_args(int argc, char** argv, Options& o) {
  auto bad = [](const std::string& text) {
    std::fprintf(stderr, "teleop-session: %s\n(teleop-session --help lists the options)\n",
                 text.c_str());
    return Parsed::Bad;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return Parsed::Help;
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    const char* rule = nullptr;
    if (a == "--out")
      rule = "a folder name";
    else if (a == "--seconds")
      rule = "a number above 0 and at most 3600";
    else if (a == "--episodes")
      rule = "an integer in 1..1000";
    else if (a == "--hz")
      rule = "an integer in 1..2000";
    else
      return bad("unknown option '" + std::string(a) + "'");
    if (i + 1 >= argc) return bad(std::string(a) + " needs a value: " + rule);
    const std::string v = argv[++i];
    const std::string wrong = std::string(a) + " must be " + rule + ", got '" + v + "'";
    if (a == "--out") {
      if (v.empty()) return bad(wrong);
      o.out = v;
    } else if (a == "--seconds") {
      const auto n = parse_number(v);
      if (!n || !(*n > 0.0 && *n <= kMaxSeconds)) return bad(wrong);
      o.seconds = *n;
    } else if (a == "--episodes") {
      const auto n = parse_integer(v);
      if (!n || *n < 1 || *n > kMaxEpisodes) return bad(wrong);
      o.episodes = static_cast<int>(*n);
    } else {
      const auto n = parse_integer(v);
      if (!n || *n < 1 || *n > kMaxHz) return bad(wrong);
      o.follower_hz = static_cast<std::uint32_t>(*n);
    }
  }
  // Every episode needs at least one control period.
  const double fit = std::floor(o.seconds * o.follower_hz);
  if (fit < o.episodes) {
    char text[256];
    const double period_ms = 1000.0 / o.follower_hz;
    if (fit < 1)
      std::snprintf(text, sizeof text,
                    "--seconds %g is shorter than one control period at --hz %u (%g ms)", o.seconds,
                    o.follower_hz, period_ms);
    else
      std::snprintf(text, sizeof text,
                    "--episodes %d do not fit into --seconds %g at --hz %u: an episode needs at "
                    "least one control period (%g ms), so at most %.0f fit",
                    o.episodes, o.seconds, o.follower_hz, period_ms, fit);
    return bad(text);
  }
  return Parsed::Run;
}

// ---------------------------------------------------------------------------
// The simulated arm and operator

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

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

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

// ---------------------------------------------------------------------------
// Timing helpers

// Sleeps until `until`, waking early when `stop` is set.
void sleep_until(Clock::time_point until, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, 10ms));
  }
}

// Calls tick() at `hz` until `stop` is set; a late tick is not made up for.
template <class Tick>
void run_paced(std::uint32_t hz, const std::atomic<bool>& stop, Tick tick) {
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / static_cast<double>(std::max<std::uint32_t>(hz, 1))));
  auto next = Clock::now();
  while (!stop.load()) {
    tick();
    next += period;
    const auto now = Clock::now();
    if (next < now) next = now;
    sleep_until(next, stop);
  }
}

// Waits until pred() holds, the run is interrupted or `until` passes; pred()'s last value.
template <class Pred>
bool wait_until(Pred pred, Clock::time_point until) {
  while (!interrupted() && Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Ends the process when the wind-down runs past its limit (or set-up hangs past the
// run's end and the limit): the run's length stays bounded whatever happens inside.
class WindDownGuard {
 public:
  explicit WindDownGuard(Clock::time_point run_end)
      : limit_(run_end + kWindDownLimit), thread_([this] { watch(); }) {}
  ~WindDownGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  WindDownGuard(const WindDownGuard&) = delete;
  WindDownGuard& operator=(const WindDownGuard&) = delete;

  // The wind-down starts now: it may take kWindDownLimit from here.
  void start() {
    {
      std::lock_guard lock(mu_);
      limit_ = std::min(limit_, Clock::now() + kWindDownLimit);
    }
    cv_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto limit = limit_;
      if (cv_.wait_until(lock, limit, [&] { return done_ || limit_ != limit; })) {
        if (done_) return;
        continue;
      }
      std::fprintf(stderr, "teleop-session: the wind-down took longer than %lld s; exiting\n",
                   static_cast<long long>(kWindDownLimit.count()));
      std::fflush(nullptr);
      _exit(1);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Clock::time_point limit_;
  std::thread thread_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, k == 0 ? 0 : k - 1)];
}

// One episode of this run as both sides recorded it.
struct Episode {
  std::string id;
  std::string task;
  bool leader = false;  // the leader recorded it too
  double seconds = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  install_signal_handlers();
  Options opt;
  switch (parse_args(argc, argv, opt)) {
    case Parsed::Help:
      std::fputs(kUsage, stdout);
      return 0;
    case Parsed::Bad:
      return 2;
    case Parsed::Run:
      break;
  }
  const auto run_end = started + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(opt.seconds));
  WindDownGuard guard(run_end);

  auto say = [&](const std::string& s) {
    if (!opt.quiet) std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  };

  std::error_code ec;
  fs::create_directories(opt.out, ec);
  if (ec) {
    std::fprintf(stderr, "teleop-session: cannot create %s: %s\n", opt.out.c_str(),
                 ec.message().c_str());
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
  fs_.observation_hz = std::min(kMaxObservationHz, static_cast<double>(opt.follower_hz));
  fs_.cameras.push_back({.label = "front", .width = 320, .height = 240, .fps = 15});
  fs_.cameras.push_back({.label = "wrist", .width = 320, .height = 240, .fps = 15});
  fs_.safety.slew = 0.5;
  fs_.auto_episode = false;  // episodes are started and ended below
  teleop::LeaderSettings ls;
  ls.publish_hz = kLeaderHz;
  ls.robot_id = "sim-arm-1";

  teleop::FollowerHandle follower(
      {.meeting_id = meeting, .name = "robot", .robot_id = "sim-arm-1", .loopback = true}, fs_,
      arm);
  teleop::LeaderHandle leader(
      {.meeting_id = meeting, .name = "operator", .robot_id = "sim-arm-1", .loopback = true}, ls,
      op);

  if (auto r = follower.connect(); !r) {
    std::fprintf(stderr, "teleop-session: follower connect: %s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = leader.connect(); !r) {
    std::fprintf(stderr, "teleop-session: leader connect: %s\n", r.error().message().c_str());
    return 1;
  }
  say("connected: follower and leader on loopback meeting " + meeting);

  // Each side ticks on its own thread, as a robot and an operator station would.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> follower_ticks{0}, leader_ticks{0};
  std::thread robot([&] {
    run_paced(opt.follower_hz, stop, [&] {
      if (follower.tick(0)) ++follower_ticks;
    });
  });
  std::thread station([&] {
    run_paced(ls.publish_hz, stop, [&] {
      if (leader.tick(0)) ++leader_ticks;
    });
  });

  // What set-up and the episodes leave behind is recorded here and closed by wind_down.
  std::string follower_session, leader_session;
  bool claimed = false, controlling = false;
  std::vector<Episode> episodes;
  std::optional<Clock::time_point> winding_down;
  auto wind_down = [&] {
    winding_down = Clock::now();
    guard.start();
    if (controlling) (void)leader.hold_deadman(false);
    if (claimed) leader.release_control();
    follower.stop_recording();  // closes an open episode first
    leader.stop_recording();
    stop = true;
    robot.join();
    station.join();
    leader.disconnect();
    follower.disconnect();
    teleop::reset_loopback(meeting);
  };
  auto fail = [&](const std::string& text) {
    std::fprintf(stderr, "teleop-session: %s\n", text.c_str());
    wind_down();
    return 1;
  };
  const std::string out_of_time = " in time (a set-up step waits at most " +
                                  std::to_string(kSetUpWait.count()) +
                                  " s, and never past the run's --seconds)";

  // Set-up steps wait at most kSetUpWait each, and never past the run's end.
  auto set_up_limit = [&] { return std::min(run_end, Clock::now() + kSetUpWait); };
  if (!wait_until([&] { return !leader.robot_peer().empty(); }, set_up_limit()) && !interrupted())
    return fail(std::string("the leader did not adopt the robot") + out_of_time);
  if (!interrupted()) {
    say("adopted robot " + leader.robot_peer() + " with schema " + leader.schema());
    if (auto r = follower.start_recording((out / "follower").string()); !r)
      return fail("follower recording: " + r.error().message());
    follower_session = (out / "follower" / follower.session_id().value_or("?")).string();
    if (auto r = leader.start_recording((out / "leader").string()); !r)
      return fail("leader recording: " + r.error().message());
    leader_session = leader.recording_dir();
  }
  if (!interrupted()) {
    leader.claim();
    claimed = true;
    if (!wait_until([&] { return leader.has_control(); }, set_up_limit())) {
      if (!interrupted()) return fail(std::string("control was not granted") + out_of_time);
    } else {
      controlling = true;
      if (auto r = leader.hold_deadman(true); !r) return fail("deadman: " + r.error().message());
      say("control granted, deadman held");
    }
  }

  // The episodes share what set-up left of the run, at least one control period each.
  const auto episodes_start = Clock::now();
  const double left = std::max(0.0, seconds_between(episodes_start, run_end));
  int planned = interrupted() ? 0 : opt.episodes;
  if (planned > 0) {
    const int fit = static_cast<int>(std::min<double>(planned, std::floor(left * opt.follower_hz)));
    if (fit < planned) {
      std::fprintf(stderr,
                   "teleop-session: set-up took %.2f s; %d of %d episodes fit into the %.3f s "
                   "left (at least one control period each)\n",
                   seconds_between(started, episodes_start), fit, planned, left);
      if (fit == 0) return fail("no episode was recorded");
      planned = fit;
    }
  }
  auto next_progress = Clock::now() + 250ms;
  for (int e = 0; e < planned && !interrupted(); ++e) {
    if (Clock::now() >= run_end) break;
    const std::string task = "sweep " + std::to_string(e + 1);
    auto id = follower.start_episode(task);
    if (!id) {
      say("follower episode " + std::to_string(e + 1) + " did not start");
      continue;
    }
    Episode ep{.id = *id, .task = task};
    if (auto r = leader.start_episode(task, id); !r)
      say("leader episode: " + r.error().message());
    else
      ep.leader = true;
    // This episode and the ones after it share what is left, so a slow start or end
    // of one episode is not taken out of the next one alone.
    const auto begin = Clock::now();
    const auto end = begin + (run_end - begin) / (planned - e);
    while (!interrupted() && Clock::now() < end) {
      std::this_thread::sleep_until(std::min({end, next_progress, Clock::now() + 10ms}));
      if (Clock::now() >= next_progress) {
        next_progress = Clock::now() + 250ms;
        if (!opt.quiet) {
          std::printf("  episode %d  state=%s  writes=%llu  robot=%s\n", e + 1,
                      std::string(teleop::safe_state_text(follower.state()).value_or("?")).c_str(),
                      static_cast<unsigned long long>(probe.writes()),
                      leader.robot_safe_state().c_str());
          std::fflush(stdout);
        }
      }
    }
    ep.seconds = seconds_between(begin, Clock::now());
    // An episode cut short by a signal is closed without a verdict on its success.
    const std::optional<bool> success = interrupted() ? std::nullopt : std::optional<bool>(true);
    follower.end_episode(success);
    if (ep.leader) leader.end_episode(success);
    episodes.push_back(std::move(ep));
  }

  const auto quality = leader.quality();
  wind_down();
  const auto finished = Clock::now();

  auto lat = probe.samples();
  std::printf("\nsummary\n");
  if (const int sig = g_signal.load(); sig != 0)
    std::printf("  ended early         by %s after %.2f s; open episodes were closed\n",
                signal_name(sig), seconds_between(started, *winding_down));
  std::printf("  run                 %.2f s of %g s, then %.2f s to close the recording\n",
              seconds_between(started, *winding_down), opt.seconds,
              seconds_between(*winding_down, finished));
  std::printf("  follower ticks      %llu at %u Hz, leader ticks %llu at %u Hz\n",
              static_cast<unsigned long long>(follower_ticks.load()), opt.follower_hz,
              static_cast<unsigned long long>(leader_ticks.load()), ls.publish_hz);
  std::printf("  commands applied    %llu arm writes; %zu of them carried a new operator reading\n",
              static_cast<unsigned long long>(probe.writes()), lat.size());
  if (lat.empty())
    std::printf("  read -> write (ms)  no samples\n");
  else
    std::printf("  read -> write (ms)  p50 %.2f  p95 %.2f  p99 %.2f  max %.2f\n",
                percentile(lat, 0.5), percentile(lat, 0.95), percentile(lat, 0.99),
                percentile(lat, 1.0));
  std::printf("  synced observations %llu rows at %g Hz, coverage %.2f, camera skew p50 %.2f ms\n",
              static_cast<unsigned long long>(quality.rows), fs_.observation_hz, quality.coverage,
              quality.skew_p50_ms);
  std::printf("  follower session    %s\n",
              follower_session.empty() ? "(not recorded)" : follower_session.c_str());
  std::printf("  leader session      %s\n",
              leader_session.empty() ? "(not recorded)" : leader_session.c_str());
  const auto leader_count =
      std::count_if(episodes.begin(), episodes.end(), [](const Episode& e) { return e.leader; });
  if (episodes.empty())
    std::printf("  episodes            none recorded\n");
  else
    std::printf("  episodes            %zu on the follower, %zu on the leader, in order:\n",
                episodes.size(), static_cast<std::size_t>(leader_count));
  for (const auto& ep : episodes) {
    std::string missing;
    if (!fs::exists(fs::path(follower_session) / "episodes" / ep.id / "episode.json"))
      missing += "  (follower: not closed)";
    if (!ep.leader)
      missing += "  (leader: not recorded)";
    else if (!fs::exists(fs::path(leader_session) / "episodes" / ep.id / "episode.json"))
      missing += "  (leader: not closed)";
    std::printf("    episodes/%s  %-9s %6.2f s%s\n", ep.id.c_str(), ep.task.c_str(), ep.seconds,
                missing.c_str());
  }
  std::fflush(stdout);
  return 0;
}

// teleop-session: a complete teleoperation session in one process.
//
// A simulated six-joint arm (the follower) and a simulated operator (the leader) meet
// on the in-process loopback net. The leader adopts the robot, claims control, holds
// the deadman and streams joint commands; the follower applies them inside its safety
// envelope and publishes state and two synthetic cameras; both sides record episodes.
// At the end it prints what was applied, how long commands took from the operator's
// read to the arm's write, and where this run's episodes were written.
//
// With --role it runs one peer instead (the follower with its simulated arm and two
// synthetic cameras, the operator as leader, or a recorder) in a room on a signalling
// service, so that each role can run as its own process, on its own machine or beside the
// others. The room's token comes from ZENTROVA_TOKEN and is never printed.
//
// The run takes its --seconds, set-up included; the episodes share what set-up leaves.
// Then comes the wind-down (episodes closed, recordings flushed, both sides
// disconnected), which is cut off after kWindDownLimit. SIGINT or SIGTERM ends the run
// early the same way; a second one exits at once. In a room, a role whose link to the room
// is lost for good ends early the same way too, and fails.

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
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/record/recorder_shared.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "ffi/recorder_handle.hpp"
#include "ffi/session.hpp"
#include "sim_host_arm.hpp"
#include "teleop/support/loops.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMaxSeconds = 3600.0;
constexpr long long kMaxEpisodes = 1000;
constexpr long long kMaxHz = 2000;
constexpr double kMaxObservationHz = 30.0;
constexpr long long kMaxRealtimePriority = 99;
constexpr long long kMaxImageEncoders = teleop::kMaxImageEncoders;
// The longest the wind-down may take before the program gives up on a clean close. A
// ThreadSanitizer build runs the engine's teardown many times slower: it gets longer.
#if defined(__SANITIZE_THREAD__)
constexpr auto kWindDownLimit = 90s;
#else
constexpr auto kWindDownLimit = 15s;
#endif
// The longest one set-up step (adoption, the grant of control) may wait.
constexpr auto kSetUpWait = 5s;
// The same in a room, where the peers start one by one and the first video takes a while.
constexpr auto kRoomSetUpWait = 60s;
constexpr std::uint32_t kRecorderHz = 20;
// How long a room role waits for what only the room's media transport brings (the robot's
// descriptor, a command) before it says the transport has likely not connected.
constexpr auto kMediaHintAfter = 10s;

constexpr const char* kUsage =
    R"(usage: teleop-session [--out DIR] [--seconds S] [--episodes N] [--hz HZ] [--quiet]
                      [--no-cameras] [--realtime PRIO] [--image-encoders N]
       teleop-session --role follower|leader|recorder --room ID [--room-url URL]
                      [--robot ID] [--name NAME] [--out DIR] [--seconds S] [--episodes N]
                      [--hz HZ] [--quiet] [--no-cameras] [--realtime PRIO]
                      [--image-encoders N]

Runs a simulated arm (the follower) and a simulated operator (the leader) on the
in-process loopback net; the operator drives the arm and both sides record episodes.

With --role, runs one peer in a room instead; start each role as its own process:
  follower       the simulated arm with two synthetic cameras ("front", "wrist");
                 it records to DIR/follower/<session> the episodes the leader asks for
  leader         the simulated operator: adopts the robot, takes control, holds the
                 deadman, asks for --episodes episodes and records them to
                 DIR/leader/<session>
  recorder       records the robot's episodes to DIR/recorder/<session>: the first
                 robot that announces itself, or with --robot only that one
A follower or recorder runs until --seconds or a signal; a leader until its episodes
are done. A role whose link to the room is lost (kicked, or the signalling
connection gone for good) stops at once: a leader stops commanding and closes its open
episode as not successful, the recording is flushed, the reason printed and the exit
status is 1. Room settings:
  --room ID      the room (meeting id); required with --role
  --room-url URL the signalling base (default: SIGNALING_BASE_URL, else the platform's)
  --robot ID     the robot's id (default: sim-arm-1; a recorder without it takes
                 whichever robot announces itself first)
  --name NAME    display name in the room (default: the role)
  ZENTROVA_TOKEN            the room token (required; never printed)
  ZENTROVA_ICE_SERVERS_KEY, ZENTROVA_ICE_SERVERS_IV
                            key and IV of the room configuration's ICE server list
  TELEOP_ROOM_CA_FILE       a PEM file of further certificate authorities to trust
  TELEOP_ICE_ADDRESSES      local addresses to gather ICE candidates on (default: every
                            interface; 127.0.0.1 for a room on this host (--room-url on
                            loopback) or on a host with only loopback up)
  TELEOP_JOIN_TIMEOUT_S     the join deadline in seconds (default 20)

  --out DIR      folder for the recordings: DIR/follower/<session> and
                 DIR/leader/<session> (default: sessions)
  --seconds S    length of the run, set-up included: a number above 0 and at
                 most 3600 (default: 6)
  --episodes N   episodes to record, sharing the run's time: 1..1000 (default: 2);
                 each needs a control period and the time it takes to start and end
                 one; when not all fit, those that do are recorded, the run says how
                 many fit and exits 1
  --hz HZ        the arm's control rate: an integer in 1..2000 (default: 200);
                 the operator commands at the same rate; observations are taken
                 at 30 Hz, or at HZ when it is lower
  --realtime PRIO  run the ticking threads (the arm's and the operator's) under
                 SCHED_FIFO at PRIO (1..99) and lock the process's memory; where
                 the host does not permit it a warning says so and the run goes on
                 at normal priority (cameras, recorders and transports always run
                 at normal priority)
  --image-encoders N  threads each recording (the follower's, the leader's)
                 encodes its camera pictures on, its writing thread included:
                 an integer in 1..8 (default: the library's, 3); 1 suits a
                 machine of two cores, more spreads a burst of pictures over
                 spare ones (not with --role recorder)
  --quiet        print no progress, only the summary
  --no-cameras   the follower publishes no cameras
  -h, --help     print this and exit
An option's value follows it (--hz 100) or is joined to it by '=' (--hz=100).

In a room, set-up steps (adoption, control, the first video) wait up to 60 s each
instead of 5 s, and never past --seconds.

After the run the episodes are closed, the recordings flushed and a summary printed;
this wind-down normally takes well under a second and is cut off after 15 s.
Ctrl-C (SIGINT) or SIGTERM ends the run early the same way; a second one exits at once.
Exit status: 0 done (also when ended by a signal), 1 the session failed (the link to the
room lost, or fewer episodes than asked for, included; a failed run keeps no session
folder without an episode), 2 bad options.
)";

enum class Role { Both, Follower, Leader, Recorder };

struct Options {
  Role role = Role::Both;
  std::string room;
  std::string room_url;
  std::string robot = "sim-arm-1";
  bool robot_given = false;  // --robot was given: the recorder records only that robot
  std::string name;
  std::string out = "sessions";
  double seconds = 6.0;
  int episodes = 2;
  std::uint32_t follower_hz = 200;
  bool quiet = false;
  bool cameras = true;
  int realtime = 0;  // --realtime: SCHED_FIFO priority of the ticking threads, 0 none
  // --image-encoders: threads encoding the recordings' camera pictures, 0 the library's own.
  std::uint32_t image_encoders = 0;
};

// ---------------------------------------------------------------------------
// Signals: the handler only records the signal; a second one ends the process.

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Set by a room role's ticking thread once its handle reports the link to the room lost.
std::atomic<bool> g_link_lost{false};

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

// The run ends early: a signal, or the link to the room lost.
bool interrupted() { return g_signal.load() != 0 || g_link_lost.load(); }

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// The role's main thread rests until `until`, waking every 10 ms so that a signal or a lost
// link ends the run at once (the signal handler can only raise a flag).
void rest_until(Clock::time_point until) {
  while (!interrupted() && Clock::now() < until)
    std::this_thread::sleep_until(std::min(until, Clock::now() + 10ms));
}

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
    std::string_view a = argv[i];
    // "--key=value" is read as "--key value".
    std::optional<std::string> attached;
    if (a.rfind("--", 0) == 0) {
      if (const auto eq = a.find('='); eq != std::string_view::npos) {
        attached = std::string(a.substr(eq + 1));
        a = a.substr(0, eq);
      }
    }
    if (a == "--help" || a == "-h") return Parsed::Help;
    if (a == "--quiet" || a == "--no-cameras") {
      if (attached) return bad(std::string(a) + " takes no value, got '" + *attached + "'");
      if (a == "--quiet")
        o.quiet = true;
      else
        o.cameras = false;
      continue;
    }
    const char* rule = nullptr;
    if (a == "--role")
      rule = "follower, leader or recorder";
    else if (a == "--room")
      rule = "a room id";
    else if (a == "--room-url")
      rule = "a signalling base URL";
    else if (a == "--robot")
      rule = "a robot id";
    else if (a == "--name")
      rule = "a display name";
    else if (a == "--out")
      rule = "a folder name";
    else if (a == "--seconds")
      rule = "a number above 0 and at most 3600";
    else if (a == "--episodes")
      rule = "an integer in 1..1000";
    else if (a == "--hz")
      rule = "an integer in 1..2000";
    else if (a == "--realtime")
      rule = "an integer in 1..99";
    else if (a == "--image-encoders")
      rule = "an integer in 1..8";
    else
      return bad("unknown option '" + std::string(a) + "'");
    if (!attached && i + 1 >= argc) return bad(std::string(a) + " needs a value: " + rule);
    const std::string v = attached ? *attached : std::string(argv[++i]);
    const std::string wrong = std::string(a) + " must be " + rule + ", got '" + v + "'";
    if (a == "--role") {
      if (v == "follower")
        o.role = Role::Follower;
      else if (v == "leader")
        o.role = Role::Leader;
      else if (v == "recorder")
        o.role = Role::Recorder;
      else
        return bad(wrong);
    } else if (a == "--room" || a == "--robot" || a == "--name") {
      if (v.empty()) return bad(wrong);
      (a == "--room" ? o.room : a == "--robot" ? o.robot : o.name) = v;
      if (a == "--robot") o.robot_given = true;
    } else if (a == "--room-url") {
      o.room_url = v;
    } else if (a == "--out") {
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
    } else if (a == "--realtime") {
      const auto n = parse_integer(v);
      if (!n || *n < 1 || *n > kMaxRealtimePriority) return bad(wrong);
      o.realtime = static_cast<int>(*n);
    } else if (a == "--image-encoders") {
      const auto n = parse_integer(v);
      if (!n || *n < 1 || *n > kMaxImageEncoders) return bad(wrong);
      o.image_encoders = static_cast<std::uint32_t>(*n);
    } else {
      const auto n = parse_integer(v);
      if (!n || *n < 1 || *n > kMaxHz) return bad(wrong);
      o.follower_hz = static_cast<std::uint32_t>(*n);
    }
  }
  if (o.role != Role::Both && o.room.empty()) return bad("--role needs --room");
  if (o.role == Role::Both && !o.room.empty())
    return bad("--room needs --role (without it both peers run on the loopback net)");
  if (o.role == Role::Recorder && o.image_encoders != 0)
    return bad(
        "--image-encoders applies to the follower's and the leader's recordings, not to "
        "--role recorder");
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
  // The program takes the room's token from the environment only, never from its options
  // (where other users of the machine could read it).
  if (o.role != Role::Both) {
    const char* token = std::getenv("ZENTROVA_TOKEN");
    if (token == nullptr || *token == '\0')
      return bad("--role needs the room's token in the environment variable ZENTROVA_TOKEN");
  }
  return Parsed::Run;
}

// ---------------------------------------------------------------------------
// The simulated arm and operator

const std::vector<std::string> kJoints = {"shoulder_pan", "shoulder_lift", "elbow",
                                          "wrist_flex",   "wrist_roll",    "gripper"};

teleop::DescriptorFfi arm_descriptor(std::uint32_t hz, const std::string& robot_id) {
  teleop::DescriptorFfi d;
  d.robot_id = robot_id;
  d.profile = "sim6";
  d.groups.push_back({.name = "arm", .names = kJoints});
  d.control_hz = hz;
  return d;
}

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Operator reads, each keyed by the first joint's value as the arm will see it (a 32-bit
// float), so that every arm write can be traced back to the read that produced it. Every
// read counts: it is done when it, or a newer read, reaches the arm, and its time is
// measured to that write. Reads still waiting at the end are counted apart. Only reads
// taken while the operator commands (counting on) are commands.
class LatencyProbe {
 public:
  void counting(bool on) { counting_.store(on); }
  void read(float key, double t) {
    if (!counting_.load()) return;
    std::lock_guard lock(mu_);
    ++reads_;
    pending_.push_back({key, t});
    if (pending_.size() > kMaxPending) {
      pending_.pop_front();
      ++overflowed_;
    }
  }
  void wrote(double value, double t) {
    std::lock_guard lock(mu_);
    ++writes_;
    const auto key = static_cast<float>(value);
    // The oldest waiting read with this value; every read before it was superseded by it.
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.key == key; });
    if (it == pending_.end()) return;
    for (auto p = pending_.begin(); p != std::next(it); ++p)
      samples_ms_.push_back((t - p->t) * 1000.0);
    pending_.erase(pending_.begin(), std::next(it));
  }
  std::uint64_t writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::uint64_t reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Reads that never reached the arm: still waiting, or pushed out of the window.
  std::uint64_t unapplied() {
    std::lock_guard lock(mu_);
    return pending_.size() + overflowed_;
  }
  std::vector<double> samples() {
    std::lock_guard lock(mu_);
    return samples_ms_;
  }

 private:
  struct Pending {
    float key;
    double t;
  };
  static constexpr std::size_t kMaxPending = 20000;
  std::atomic<bool> counting_{false};
  std::mutex mu_;
  std::deque<Pending> pending_;
  std::vector<double> samples_ms_;
  std::uint64_t reads_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t overflowed_ = 0;
};

// The simulated arm: every write of the first joint goes to the latency probe; it reports
// a steady load and temperature.
class SimArm final : public teleop::tools::SimHostArm {
 public:
  SimArm(std::uint32_t hz, LatencyProbe& probe, std::string robot_id = "sim-arm-1")
      : SimHostArm(arm_descriptor(hz, robot_id), kJoints, [&probe](const teleop::JointMap& joints) {
          const double t = now_s();
          if (auto it = joints.find(kJoints[0]); it != joints.end()) probe.wrote(it->second, t);
        }) {}
  std::optional<teleop::Telemetry> telemetry() override {
    teleop::Telemetry t;
    for (const auto& j : kJoints) {
      t.load[j] = 0.1;
      t.temp_c[j] = 31.5;
    }
    return t;
  }
};

// A hand on the leader arm: slow sweeps on every joint. The first joint carries a
// counter that climbs and falls back by 1e-4 rad per read (0..0.4 rad), so that each read
// differs from the last and no step jumps into the follower's slew limit.
class SimOperator final : public teleop::OperatorCallbacks {
 public:
  SimOperator(std::uint32_t hz, LatencyProbe& probe, std::string robot_id = "sim-arm-1")
      : hz_(hz), probe_(probe), robot_id_(std::move(robot_id)) {}
  teleop::DescriptorFfi descriptor() override { return arm_descriptor(hz_, robot_id_); }
  teleop::TeleopResult<teleop::JointMap> read_joints() override {
    const double t = now_s();
    const std::uint64_t n = reads_++;
    teleop::JointMap m;
    // Small steps stay inside the follower's slew limit, so the value arrives unchanged.
    const std::uint64_t phase = n % 8000;
    const float key =
        static_cast<float>(static_cast<double>(phase < 4000 ? phase : 8000 - phase) * 1e-4);
    m[kJoints[0]] = key;
    for (std::size_t i = 1; i < kJoints.size(); ++i)
      m[kJoints[i]] = 0.4 * std::sin(0.5 * t + static_cast<double>(i));
    probe_.read(key, t);
    return m;
  }

 private:
  std::uint32_t hz_;
  LatencyProbe& probe_;
  std::string robot_id_;
  std::uint64_t reads_ = 0;
};

// ---------------------------------------------------------------------------
// Timing helpers

// Sleeps until `until` (on an absolute deadline), waking early when `stop` is set.
void sleep_until(Clock::time_point until, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const auto now = Clock::now();
    if (now >= until) return;
    teleop::sleep_until_deadline(std::min<Clock::time_point>(until, now + 10ms));
  }
}

// Calls tick() at `hz` until `stop` is set; a late tick is not made up for. With a
// real-time priority (--realtime) the calling thread runs under SCHED_FIFO meanwhile.
template <class Tick>
void run_paced(std::uint32_t hz, const std::atomic<bool>& stop, int realtime, const char* what,
               Tick tick) {
  const teleop::ScopedTimerSlack slack(teleop::kPacedTimerSlackNs);
  const teleop::ScopedRealtime rt(realtime, what);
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

// How many episodes fit into the time left. Each needs a control period of its own plus
// what starting and ending one costs (its folders and files, the flush at its end, and in
// a room the request to the robot), measured on the episodes so far. The last episode's
// end falls into the wind-down after the run's time, as the closing of the recording does.
class EpisodeBudget {
 public:
  EpisodeBudget(std::uint32_t hz, int asked) : period_s_(1.0 / hz), asked_(asked) {}

  void add_cost(double start_s, double end_s) {
    start_s_ += start_s;
    end_s_ += end_s;
    ++measured_;
  }
  // The mean cost of starting and ending one episode so far (0 before the first).
  double cost_s() const { return measured_ == 0 ? 0.0 : (start_s_ + end_s_) / measured_; }
  // Of the episodes from `done` on, how many more fit into `left_s`.
  int more_fit(int done, double left_s) const {
    const double end_s = measured_ == 0 ? 0.0 : end_s_ / measured_;
    const double fit = std::floor(std::max(0.0, left_s + end_s) / (period_s_ + cost_s()));
    return static_cast<int>(std::min<double>(fit, asked_ - done));
  }
  // Says on stderr how many of the episodes asked for were recorded, when not all were.
  // True when that is so.
  bool report_short(int recorded, const Options& o) const {
    if (recorded >= asked_) return false;
    std::fprintf(stderr,
                 "teleop-session: only %d of the %d episodes asked for fit into --seconds %g at "
                 "--hz %u: starting and ending an episode takes %.1f ms here, besides its "
                 "control period; ask for fewer episodes or more seconds\n",
                 recorded, asked_, o.seconds, o.follower_hz, cost_s() * 1000.0);
    return true;
  }

 private:
  double period_s_;
  int asked_;
  double start_s_ = 0.0;
  double end_s_ = 0.0;
  int measured_ = 0;
};

// The control loop's ticks against the rate asked for: a line in the summary when the
// loop fell short by more than a tenth (a loaded machine, or a rate the host cannot keep).
void print_rate_shortfall(std::uint64_t ticks, double seconds, std::uint32_t hz) {
  if (seconds <= 0.0) return;
  const double reached = static_cast<double>(ticks) / seconds;
  if (reached >= 0.9 * hz) return;
  std::printf(
      "  control rate        not reached: %llu ticks in %.2f s is %.0f Hz of the %u Hz "
      "asked for\n",
      static_cast<unsigned long long>(ticks), seconds, reached, hz);
}

// A failed run keeps no session folder without an episode: its manifest and logs
// describe nothing. The role's folder goes too when that leaves it empty. True when the
// session folder is gone.
bool forget_empty_session(const std::string& session) {
  if (session.empty()) return false;
  std::error_code ec;
  const fs::path dir(session);
  if (!fs::is_directory(dir, ec)) return false;
  if (fs::exists(dir / "episodes", ec) && !fs::is_empty(dir / "episodes", ec)) return false;
  fs::remove_all(dir, ec);
  if (ec) return false;
  fs::remove(dir.parent_path(), ec);  // only when empty
  return true;
}

// ---------------------------------------------------------------------------
// The peers' settings, shared by both ways of running

teleop::FollowerSettings follower_settings(std::uint32_t hz, bool cameras, int realtime) {
  teleop::FollowerSettings s;
  s.control_hz = hz;
  s.realtime_priority = realtime;
  s.lock_memory = realtime > 0;
  s.observation_hz = std::min(kMaxObservationHz, static_cast<double>(hz));
  if (cameras) {
    s.cameras.push_back({.label = "front", .width = 320, .height = 240, .fps = 15});
    s.cameras.push_back({.label = "wrist", .width = 320, .height = 240, .fps = 15});
  }
  s.safety.slew = 0.5;
  s.auto_episode = false;  // episodes are started and ended on request
  return s;
}

// The operator commands once per control period of the arm, so that every period
// carries a new command.
teleop::LeaderSettings leader_settings(const Options& o) {
  teleop::LeaderSettings s;
  s.publish_hz = o.follower_hz;
  s.realtime_priority = o.realtime;
  s.lock_memory = o.realtime > 0;
  return s;
}

// Gives a handle the --image-encoders its recordings encode pictures with (without the
// option it keeps the library's number); false, with the reason printed, when refused.
template <class Handle>
bool set_image_encoders(Handle& handle, const Options& o, const char* who) {
  if (o.image_encoders == 0) return true;
  if (auto r = handle.set_image_encoders(o.image_encoders); !r) {
    std::fprintf(stderr, "teleop-session: %s image encoders: %s\n", who,
                 r.error().message().c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// One role in a room

teleop::SessionConfig room_config(const Options& o, const char* role) {
  teleop::SessionConfig c;
  c.meeting_id = o.room;
  if (const char* token = std::getenv("ZENTROVA_TOKEN")) c.token = token;
  c.name = o.name.empty() ? std::string(role) : o.name;
  c.signaling_base_url = o.room_url;
  c.robot_id = o.robot;
  c.loopback = false;
  return c;
}

// What one recorded episode folder holds: its rows (lines of its .jsonl files), its
// images and whether it was closed (episode.json written).
struct EpisodeOnDisk {
  std::string id;
  std::uint64_t rows = 0;
  std::uint64_t images = 0;
  bool closed = false;
};

std::vector<EpisodeOnDisk> episodes_on_disk(const fs::path& session) {
  std::vector<EpisodeOnDisk> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(session / "episodes", ec)) {
    if (!entry.is_directory(ec)) continue;
    EpisodeOnDisk e;
    e.id = entry.path().filename().string();
    e.closed = fs::is_regular_file(entry.path() / "episode.json", ec);
    for (auto it = fs::recursive_directory_iterator(entry.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const auto ext = it->path().extension();
      if (ext == ".jpg") {
        ++e.images;
      } else if (ext == ".jsonl") {
        std::FILE* f = std::fopen(it->path().c_str(), "rb");
        if (f == nullptr) continue;
        for (int c; (c = std::fgetc(f)) != EOF;)
          if (c == '\n') ++e.rows;
        std::fclose(f);
      }
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const EpisodeOnDisk& a, const EpisodeOnDisk& b) { return a.id < b.id; });
  return out;
}

void print_session(const char* who, const std::string& dir) {
  std::printf("  %-8s session    %s\n", who, dir.empty() ? "(not recorded)" : dir.c_str());
  if (dir.empty()) return;
  const auto episodes = episodes_on_disk(dir);
  std::printf("  %-8s episodes   %zu\n", who, episodes.size());
  for (const auto& e : episodes)
    std::printf("    episodes/%s  rows %llu  images %llu  %s\n", e.id.c_str(),
                static_cast<unsigned long long>(e.rows), static_cast<unsigned long long>(e.images),
                e.closed ? "closed" : "not closed");
}

// Says that the room's media transport has likely not connected, and what to set.
void hint_media_not_connected(const char* what) {
  std::fprintf(stderr,
               "teleop-session: warning: %s after %lld s: the room's media transport has likely "
               "not connected. For a room on this host, or one reached through one network "
               "interface only, set TELEOP_ICE_ADDRESSES to the local address to use (for "
               "example TELEOP_ICE_ADDRESSES=127.0.0.1)\n",
               what, static_cast<long long>(kMediaHintAfter.count()));
  std::fflush(stderr);
}

// The follower: the simulated arm and its cameras, recording what the leader asks for,
// until the run's end or a signal.
int run_follower_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end) {
  LatencyProbe probe;
  auto arm = std::make_shared<SimArm>(opt.follower_hz, probe, opt.robot);
  teleop::FollowerHandle follower(room_config(opt, "follower"),
                                  follower_settings(opt.follower_hz, opt.cameras, opt.realtime),
                                  arm);
  if (!set_image_encoders(follower, opt, "follower")) return 1;
  if (auto r = follower.connect(); !r) {
    std::fprintf(stderr, "teleop-session: follower connect: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("connected: follower in room %s\n", opt.room.c_str());
  std::fflush(stdout);
  const fs::path out = fs::absolute(opt.out);
  std::string session;
  if (auto r = follower.start_recording((out / "follower").string()); !r)
    std::fprintf(stderr, "teleop-session: follower recording: %s\n", r.error().message().c_str());
  else
    session = (out / "follower" / follower.session_id().value_or("?")).string();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  const auto ticking_since = Clock::now();
  std::thread robot([&] {
    run_paced(opt.follower_hz, stop, opt.realtime, "the follower's tick", [&] {
      if (follower.tick(0)) ++ticks;
      if (!follower.link_up()) g_link_lost = true;
    });
  });
  // A leader holding control whose commands never arrive points at the media transport.
  std::optional<Clock::time_point> lease_seen;
  bool hinted = false;
  while (!interrupted() && Clock::now() < run_end) {
    rest_until(std::min(run_end, Clock::now() + 1s));
    if (!hinted && follower.lease_holder()) {
      if (!lease_seen) lease_seen = Clock::now();
      if (probe.writes() == 0 && Clock::now() - *lease_seen >= kMediaHintAfter) {
        hint_media_not_connected("a leader holds control but none of its commands has arrived");
        hinted = true;
      }
    }
    if (!opt.quiet) {
      std::printf("  state=%s  writes=%llu  lease=%s\n",
                  std::string(teleop::safe_state_text(follower.state()).value_or("?")).c_str(),
                  static_cast<unsigned long long>(probe.writes()),
                  follower.lease_holder().value_or("-").c_str());
      std::fflush(stdout);
    }
  }
  guard.start();
  follower.stop_recording();
  stop = true;
  robot.join();
  const auto ticking_until = Clock::now();
  const bool link_lost = g_link_lost.load();
  if (link_lost)
    std::fprintf(stderr, "teleop-session: follower: the link to the room was lost (%s)\n",
                 follower.link_lost_reason().c_str());
  follower.disconnect();
  if (link_lost && forget_empty_session(session)) session.clear();

  std::printf("\nsummary\n");
  std::printf("  follower ticks      %llu at %u Hz\n",
              static_cast<unsigned long long>(ticks.load()), opt.follower_hz);
  print_rate_shortfall(ticks.load(), seconds_between(ticking_since, ticking_until),
                       opt.follower_hz);
  std::printf("  arm writes          %llu\n", static_cast<unsigned long long>(probe.writes()));
  print_session("follower", session);
  std::fflush(stdout);
  return link_lost ? 1 : 0;
}

// The leader: adopts the robot, takes control, asks for the episodes and records them.
int run_leader_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end) {
  LatencyProbe probe;
  auto op = std::make_shared<SimOperator>(opt.follower_hz, probe, opt.robot);
  teleop::LeaderSettings ls = leader_settings(opt);
  ls.robot_id = opt.robot;
  teleop::LeaderHandle leader(room_config(opt, "leader"), ls, op);
  if (!set_image_encoders(leader, opt, "leader")) return 1;
  if (auto r = leader.connect(); !r) {
    std::fprintf(stderr, "teleop-session: leader connect: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("connected: leader in room %s\n", opt.room.c_str());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread station([&] {
    run_paced(ls.publish_hz, stop, opt.realtime, "the leader's tick", [&] {
      (void)leader.tick(0);
      if (!leader.link_up()) g_link_lost = true;
    });
  });

  const fs::path out = fs::absolute(opt.out);
  std::string session;
  bool claimed = false, controlling = false;
  int status = 0;
  auto set_up_limit = [&] { return std::min(run_end, Clock::now() + kRoomSetUpWait); };
  auto failed = [&](const std::string& text) {
    std::fprintf(stderr, "teleop-session: %s\n", text.c_str());
    status = 1;
  };
  int episodes = 0;
  const auto adopt_limit = set_up_limit();
  auto adopted = [&] { return !leader.robot_peer().empty(); };
  if (!wait_until(adopted, std::min(adopt_limit, Clock::now() + kMediaHintAfter)) &&
      !interrupted() && Clock::now() < adopt_limit)
    hint_media_not_connected("the robot has not announced itself");
  if (!wait_until(adopted, adopt_limit)) {
    if (!interrupted()) failed("the leader did not adopt the robot in time");
  } else {
    std::printf("adopted robot %s (peer %s) with schema %s\n", opt.robot.c_str(),
                leader.robot_peer().c_str(), leader.schema().c_str());
    if (auto r = leader.start_recording((out / "leader").string()); !r)
      failed("leader recording: " + r.error().message());
    else
      session = leader.recording_dir();
    leader.claim();
    claimed = true;
    if (!wait_until([&] { return leader.has_control(); }, set_up_limit())) {
      if (!interrupted()) failed("control was not granted in time");
    } else if (auto r = leader.hold_deadman(true); !r) {
      failed("deadman: " + r.error().message());
    } else {
      controlling = true;
      std::printf("control granted, deadman held\n");
    }
  }
  if (controlling && opt.cameras &&
      !wait_until([&] { return leader.cameras().size() >= 2; }, set_up_limit()) && !interrupted())
    failed("video of both cameras did not arrive in time");
  std::fflush(stdout);

  // The episodes share what set-up left of the run. Each is recorded under the id the
  // robot announces for it, so that the follower's, the leader's and a recorder's folders
  // of one episode carry the same name. Starting and ending one costs a round trip to the
  // robot: when the episodes so far show that the rest cannot all fit, the run records
  // those that do and fails saying how many that is.
  EpisodeBudget budget(opt.follower_hz, opt.episodes);
  int planned = opt.episodes;
  std::optional<std::string> last_id;
  for (int e = 0; status == 0 && controlling && e < planned && !interrupted(); ++e) {
    planned = std::min(planned, e + budget.more_fit(e, seconds_between(Clock::now(), run_end)));
    if (e >= planned) break;
    const std::string task = "sweep " + std::to_string(e + 1);
    const auto starting = Clock::now();
    leader.request_episode("start", task, std::nullopt);
    std::optional<std::string> id;
    (void)wait_until(
        [&] {
          id = leader.robot_episode();
          return id && id != last_id;
        },
        std::min(run_end, Clock::now() + kSetUpWait));
    if (!id || id == last_id) {
      id.reset();
      std::fprintf(stderr,
                   "teleop-session: the robot did not announce episode %d in time; the leader "
                   "records it under an id of its own\n",
                   e + 1);
    }
    last_id = id;
    if (auto r = leader.start_episode(task, id); !r)
      std::fprintf(stderr, "teleop-session: leader episode: %s\n", r.error().message().c_str());
    const double start_s = seconds_between(starting, Clock::now());
    const auto begin = Clock::now();
    const auto end = begin + (run_end - begin) / (planned - e);
    while (!interrupted() && Clock::now() < end) {
      rest_until(std::min(end, Clock::now() + 1s));
      if (!opt.quiet) {
        std::printf("  episode %d  applied_seq=%d  robot=%s  coverage=%.2f\n", e + 1,
                    leader.applied_seq(), leader.robot_safe_state().c_str(),
                    leader.quality().coverage);
        std::fflush(stdout);
      }
    }
    const std::optional<bool> success = interrupted() ? std::nullopt : std::optional<bool>(true);
    const auto ending = Clock::now();
    leader.request_episode("end", task, success);
    leader.end_episode(success);
    budget.add_cost(start_s, seconds_between(ending, Clock::now()));
    ++episodes;
  }
  if (status == 0 && controlling && !interrupted() && budget.report_short(episodes, opt))
    status = 1;
  // The runtime has already stopped commanding and closed the open episode as not
  // successful; what is left is to say why and fail.
  if (g_link_lost)
    failed("leader: the link to the room was lost (" + leader.link_lost_reason() +
           "): commanding stopped, an open episode was closed as not successful");

  // What arrived: commands applied, video with capture times, synced observations.
  const auto quality = leader.quality();
  const auto counters = leader.counters();
  const auto sizes = leader.camera_sizes();
  const auto observation = leader.peek();
  const std::int32_t applied = leader.applied_seq();

  guard.start();
  if (controlling) (void)leader.hold_deadman(false);
  if (claimed) leader.release_control();
  leader.stop_recording();
  stop = true;
  station.join();
  leader.disconnect();
  if (status != 0 && forget_empty_session(session)) session.clear();

  auto counter = [&](const char* key) {
    auto it = counters.find(key);
    return static_cast<unsigned long long>(it == counters.end() ? 0 : it->second);
  };
  std::printf("\nsummary\n");
  std::printf("  episodes asked for  %d\n", episodes);
  std::printf("  commands sent       %llu, applied_seq %d\n", counter("commands_sent"), applied);
  std::printf("  observations seen   %llu\n", counter("observations_seen"));
  std::printf("  video               %zu cameras:", sizes.size());
  for (const auto& [label, hw] : sizes)
    std::printf(" %s %ux%u", label.c_str(), hw.size() > 1 ? hw[1] : 0, hw.empty() ? 0 : hw[0]);
  std::printf("\n");
  if (observation && observation->capture_ts_ms)
    std::printf("  newest observation  %zu images, capture time %.3f ms, skew %.2f ms\n",
                observation->images.size(), *observation->capture_ts_ms, observation->skew_ms);
  else
    std::printf("  newest observation  none with a capture time\n");
  std::printf("  synced observations %llu rows, coverage %.2f, camera skew p50 %.2f ms\n",
              static_cast<unsigned long long>(quality.rows), quality.coverage, quality.skew_p50_ms);
  print_session("leader", session);
  std::fflush(stdout);
  return status;
}

// The recorder: records the robot's episodes until the run's end or a signal.
int run_recorder_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end) {
  const fs::path out = fs::absolute(opt.out);
  teleop::RecorderSettings rs;
  rs.root = (out / "recorder").string();
  teleop::SessionConfig config = room_config(opt, "recorder");
  // Without --robot the recorder adopts the first robot that announces itself.
  if (!opt.robot_given) config.robot_id.clear();
  teleop::RecorderHandle recorder(config, rs);
  if (auto r = recorder.connect(); !r) {
    std::fprintf(stderr, "teleop-session: recorder connect: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("connected: recorder in room %s\n", opt.room.c_str());
  std::fflush(stdout);
  int status = 0;
  while (!interrupted() && Clock::now() < run_end) {
    if (auto r = recorder.run(kRecorderHz, kRecorderHz / 4); !r) {
      std::fprintf(stderr, "teleop-session: recorder: %s\n", r.error().message().c_str());
      status = 1;
      break;
    }
    if (!recorder.link_up()) {
      std::fprintf(stderr, "teleop-session: recorder: the link to the room was lost (%s)\n",
                   recorder.link_lost_reason().c_str());
      status = 1;
      break;
    }
  }
  guard.start();
  std::string session = recorder.session_dir().value_or("");
  // "left" is the normal end; any other reason marks the recording as failed.
  recorder.close(status == 0 ? "left" : "failed");
  const auto closed = recorder.take_closed_episodes();
  if (status != 0 && forget_empty_session(session)) session.clear();
  std::printf("\nsummary\n");
  std::printf("  closed episodes     %zu\n", closed.size());
  print_session("recorder", session);
  std::fflush(stdout);
  return status;
}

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
  // A run that recorded nothing leaves no folder of its own behind.
  struct OutFolder {
    fs::path dir;
    bool existed;
    ~OutFolder() {
      std::error_code ignored;
      if (!existed) fs::remove(dir, ignored);  // only when empty
    }
  } out_folder{opt.out, fs::exists(opt.out, ec)};
  fs::create_directories(opt.out, ec);
  if (ec) {
    std::fprintf(stderr, "teleop-session: cannot create %s: %s\n", opt.out.c_str(),
                 ec.message().c_str());
    return 1;
  }
  switch (opt.role) {
    case Role::Follower:
      return run_follower_role(opt, guard, run_end);
    case Role::Leader:
      return run_leader_role(opt, guard, run_end);
    case Role::Recorder:
      return run_recorder_role(opt, guard, run_end);
    case Role::Both:
      break;
  }
  const fs::path out = fs::absolute(opt.out);
  const std::string meeting = "teleop-session-" + std::to_string(::getpid());
  teleop::reset_loopback(meeting);

  LatencyProbe probe;
  auto arm = std::make_shared<SimArm>(opt.follower_hz, probe);
  auto op = std::make_shared<SimOperator>(opt.follower_hz, probe);

  const teleop::FollowerSettings fs_ =
      follower_settings(opt.follower_hz, opt.cameras, opt.realtime);
  teleop::LeaderSettings ls = leader_settings(opt);
  ls.robot_id = "sim-arm-1";

  teleop::FollowerHandle follower(
      {.meeting_id = meeting, .name = "robot", .robot_id = "sim-arm-1", .loopback = true}, fs_,
      arm);
  teleop::LeaderHandle leader(
      {.meeting_id = meeting, .name = "operator", .robot_id = "sim-arm-1", .loopback = true}, ls,
      op);

  if (!set_image_encoders(follower, opt, "follower") || !set_image_encoders(leader, opt, "leader"))
    return 1;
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
  const auto ticking_since = Clock::now();
  std::optional<Clock::time_point> ticking_until;
  std::thread robot([&] {
    run_paced(opt.follower_hz, stop, opt.realtime, "the follower's tick", [&] {
      if (follower.tick(0)) ++follower_ticks;
    });
  });
  std::thread station([&] {
    run_paced(ls.publish_hz, stop, opt.realtime, "the leader's tick", [&] {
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
    ticking_until = Clock::now();
    station.join();
    leader.disconnect();
    follower.disconnect();
    teleop::reset_loopback(meeting);
  };
  auto fail = [&](const std::string& text) {
    std::fprintf(stderr, "teleop-session: %s\n", text.c_str());
    wind_down();
    forget_empty_session(follower_session);
    forget_empty_session(leader_session);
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
    say("adopted robot " + ls.robot_id.value_or("") + " (peer " + leader.robot_peer() +
        ") with schema " + leader.schema());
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
      probe.counting(true);
      say("control granted, deadman held");
    }
  }

  // The episodes share what set-up left of the run. Each needs a control period and what
  // starting and ending it costs; when the episodes so far show that the rest cannot all
  // fit, the run records those that do and fails saying how many that is.
  const auto episodes_start = Clock::now();
  int planned = interrupted() ? 0 : opt.episodes;
  EpisodeBudget budget(opt.follower_hz, opt.episodes);
  if (planned > 0) {
    const int fit = budget.more_fit(0, seconds_between(episodes_start, run_end));
    if (fit < planned) {
      std::fprintf(stderr, "teleop-session: set-up took %.2f s; %d of the %d episodes fit\n",
                   seconds_between(started, episodes_start), fit, planned);
      if (fit == 0) return fail("no episode was recorded");
      planned = fit;
    }
  }
  auto next_progress = Clock::now() + 250ms;
  for (int e = 0; e < planned && !interrupted(); ++e) {
    if (e > 0) {
      planned = std::min(planned, e + budget.more_fit(e, seconds_between(Clock::now(), run_end)));
      if (e >= planned) break;
    }
    const std::string task = "sweep " + std::to_string(e + 1);
    const auto starting = Clock::now();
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
    const double start_s = seconds_between(starting, Clock::now());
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
    const auto ending = Clock::now();
    follower.end_episode(success);
    if (ep.leader) leader.end_episode(success);
    budget.add_cost(start_s, seconds_between(ending, Clock::now()));
    episodes.push_back(std::move(ep));
  }

  probe.counting(false);
  const auto quality = leader.quality();
  wind_down();
  const auto finished = Clock::now();

  auto lat = probe.samples();
  std::printf("%ssummary\n", opt.quiet ? "" : "\n");
  if (const int sig = g_signal.load(); sig != 0)
    std::printf("  ended early         by %s after %.2f s; open episodes were closed\n",
                signal_name(sig), seconds_between(started, *winding_down));
  std::printf("  run                 %.2f s of %g s, then %.2f s to close the recording\n",
              seconds_between(started, *winding_down), opt.seconds,
              seconds_between(*winding_down, finished));
  std::printf("  follower ticks      %llu at %u Hz, leader ticks %llu at %u Hz\n",
              static_cast<unsigned long long>(follower_ticks.load()), opt.follower_hz,
              static_cast<unsigned long long>(leader_ticks.load()), ls.publish_hz);
  print_rate_shortfall(follower_ticks.load(), seconds_between(ticking_since, *ticking_until),
                       opt.follower_hz);
  std::printf(
      "  commands applied    %llu arm writes; %llu operator commands, %zu reached the "
      "arm (itself or a newer one), %llu never did\n",
      static_cast<unsigned long long>(probe.writes()),
      static_cast<unsigned long long>(probe.reads()), lat.size(),
      static_cast<unsigned long long>(probe.unapplied()));
  if (lat.empty())
    std::printf("  read -> write (ms)  no samples\n");
  else
    std::printf("  read -> write (ms)  p50 %.2f  p95 %.2f  p99 %.2f  max %.2f  (every command)\n",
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
  // A run a signal cut short is done; otherwise every episode asked for must be there.
  if (g_signal.load() == 0 && budget.report_short(static_cast<int>(episodes.size()), opt)) return 1;
  return 0;
}

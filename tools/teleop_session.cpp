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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/record/recorder_shared.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "ffi/recorder_handle.hpp"
#include "ffi/session.hpp"
#include "room_hints.hpp"
#include "sim_host_arm.hpp"
#include "status_line.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/transport/transport.hpp"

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
are done. The join keeps to --seconds (TELEOP_JOIN_TIMEOUT_S is capped by what is left)
and a signal calls it off. When the data lanes to the room are lost while the signalling
lives, the roles wait for them until the run's end: the follower holds the arm, the
leader closes the open episode as not successful, claims control again once they are
back and runs that episode again, the recorder goes on recording. A role whose link to
the room is lost for good (kicked, or the signalling connection gone: nothing rejoins)
stops at once: a leader stops commanding and closes its open episode as not successful,
the recording is flushed, the reason printed and the exit status is 1; so is a follower
that no leader's commands reached during its run. Room settings:
  --room ID      the room (meeting id); required with --role
  --room-url URL the signalling base: https://, or http:// on this host (default:
                 SIGNALING_BASE_URL, else the platform's)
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
  std::uint32_t follower_hz = 200;  // the follower settings' own default
  bool quiet = false;
  bool cameras = true;
  int realtime = 0;  // --realtime: SCHED_FIFO priority of the ticking threads, 0 none
  // --image-encoders: threads encoding the recordings' camera pictures, 0 the library's own.
  std::uint32_t image_encoders = 0;
};

// ---------------------------------------------------------------------------
// Signals: the handler only records the signal and wakes the main thread; a second one ends
// the process.

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Set by a room role's ticking thread once its handle reports the link to the room lost for
// good (a loss that may heal, the data lanes', does not set it).
std::atomic<bool> g_link_lost{false};
// Ticking threads that asked for --realtime: those that got SCHED_FIFO, those refused.
std::atomic<int> g_realtime_threads{0};
std::atomic<int> g_realtime_refused{0};
// The main thread's wake-up: a byte written here (by the signal handler, or by a ticking
// thread that saw the link lost for good) ends its nap at once. Both ends non-blocking.
int g_wake_pipe[2] = {-1, -1};

void wake_main() {
  const char byte = 1;
  if (g_wake_pipe[1] >= 0) (void)!::write(g_wake_pipe[1], &byte, 1);
}

extern "C" void on_signal(int sig) {
  if (g_signal.exchange(sig) != 0) _exit(128 + sig);
  wake_main();  // write() is async-signal-safe
}

void install_signal_handlers() {
  if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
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

// The main thread sleeps until `until`, a signal, a wake_main() or, when `other` is a file
// descriptor, until that one is readable; at most until `until` in any case.
void nap_until(Clock::time_point until, int other = -1) {
  pollfd fds[2] = {{g_wake_pipe[0], POLLIN, 0}, {other, POLLIN, 0}};
  const nfds_t count = other >= 0 ? 2 : 1;
  while (!interrupted()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    const int n = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n <= 0) continue;  // timed out (checked above) or a signal (EINTR)
    if (fds[0].revents != 0) {
      char drained[64];
      while (::read(g_wake_pipe[0], drained, sizeof drained) > 0) {
      }
      return;
    }
    if (count == 2 && fds[1].revents != 0) return;
  }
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
      rule = "an https:// signalling base URL (http:// only on this host)";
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
      if (const auto problem = teleop::tools::room_url_problem(v); !problem.empty())
        return bad(wrong + ": " + problem);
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

// Latencies in milliseconds, counted in fixed bins: 10 us wide up to 100 ms, 1 ms wide up
// to 10 s, one bin beyond. Its memory is fixed and touched once when made, so a run of any
// length keeps the same resident set (storing every sample grew by kilobytes a second at
// 1 kHz); a percentile is read to within its bin, at the bin's upper edge.
class LatencyHistogram {
 public:
  LatencyHistogram() : bins_(kFine + kCoarse + 1, 0) {}
  void add(double ms) {
    ++count_;
    max_ = std::max(max_, ms);
    if (!(ms >= 0.0)) ms = 0.0;
    std::size_t i = 0;
    if (ms < kFineEndMs)
      i = static_cast<std::size_t>(ms / kFineMs);
    else if (ms < kCoarseEndMs)
      i = kFine + static_cast<std::size_t>((ms - kFineEndMs) / kCoarseMs);
    else
      i = kFine + kCoarse;
    ++bins_[std::min(i, bins_.size() - 1)];
  }
  std::uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The nearest-rank percentile q (0..1), as its bin's upper edge; the largest sample for 1.
  double percentile(double q) const {
    if (count_ == 0) return NAN;
    if (q >= 1.0) return max_;
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < bins_.size(); ++i) {
      seen += bins_[i];
      if (seen >= rank) {
        const double edge = i < kFine
                                ? (static_cast<double>(i) + 1) * kFineMs
                                : kFineEndMs + (static_cast<double>(i - kFine) + 1) * kCoarseMs;
        return std::min(edge, max_);
      }
    }
    return max_;
  }

 private:
  static constexpr double kFineMs = 0.01, kFineEndMs = 100.0;
  static constexpr double kCoarseMs = 1.0, kCoarseEndMs = 10'000.0;
  static constexpr std::size_t kFine = 10'000;   // kFineEndMs / kFineMs
  static constexpr std::size_t kCoarse = 9'900;  // (kCoarseEndMs - kFineEndMs) / kCoarseMs
  std::vector<std::uint64_t> bins_;
  std::uint64_t count_ = 0;
  double max_ = 0.0;
};

// Operator reads, each keyed by the first joint's value as the arm will see it (a 32-bit
// float), so that every arm write can be traced back to the read that produced it. Every
// read counts: it is written when the first arm write made from it, or from a newer read,
// happens, and reached when the arm first stands at its value or a newer read's. The two
// differ only where the follower's slew limit holds a write short of its command (after a
// hiccup the arm catches up at the slew rate): such a write carries the command all the
// same, so the time to it is the command's latency, and the catch-up is reported apart.
// Reads still waiting at the end are counted apart. Only reads taken while the operator
// commands (counting on) are commands.
//
// The arm's write and the operator's read (the two ticking threads) take the lock, each
// for a short search; the counts the main thread reads for progress are atomics, so a
// thread at normal priority never holds what a real-time tick waits for.
class LatencyProbe {
 public:
  void counting(bool on) { counting_.store(on); }
  void read(float key, double t) {
    if (!counting_.load()) return;
    std::lock_guard lock(mu_);
    reads_.fetch_add(1, std::memory_order_relaxed);
    for (auto* q : {&unwritten_, &unreached_}) {
      q->push_back({key, t});
      if (q->size() > kMaxPending) {
        q->pop_front();
        if (q == &unwritten_) overflowed_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  // From the arm's write, on the follower's tick thread.
  void wrote(double value, double t) {
    writes_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    const auto key = static_cast<float>(value);
    // A write at a read's value carries it (or a newer one that came back to the same
    // value, which the search by value cannot tell apart).
    if (settle(unreached_, key, t, reached_ms_)) {
      (void)settle(unwritten_, key, t, written_ms_);
    } else if (!unwritten_.empty()) {
      held_write_t_ = t;  // short of every command waiting: carried() finds which it carried
    }
  }
  // After a tick, on the follower's tick thread: when the tick's write stood short of its
  // command, the command it carried (from the tick's "applied" event) is written now.
  void carried(const teleop::TickPlan& plan) {
    double t = 0.0;
    {
      std::lock_guard lock(mu_);
      if (held_write_t_ == 0.0) return;
      t = std::exchange(held_write_t_, 0.0);
    }
    for (const auto& ev : plan.events) {
      if (ev.kind != "applied") continue;
      const auto doc = teleop::read_json(ev.payload.str());
      if (!doc.ok()) continue;
      const teleop::Json* action = teleop::json_member(*doc, "action");
      const auto key = action ? teleop::json_number(*action, kJoints[0]) : std::nullopt;
      if (!key) continue;
      std::lock_guard lock(mu_);
      if (settle(unwritten_, static_cast<float>(*key), t, written_ms_)) ++slewed_;
    }
  }
  std::uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
  // Reads that never reached the arm: still waiting, or pushed out of the window.
  std::uint64_t unapplied() {
    std::lock_guard lock(mu_);
    return unwritten_.size() + overflowed_.load(std::memory_order_relaxed);
  }
  // read -> the write that carried it (or a newer read), per command, in ms.
  LatencyHistogram samples() {
    std::lock_guard lock(mu_);
    return written_ms_;
  }
  // read -> the arm at its value (or a newer read's), per command, in ms.
  LatencyHistogram reached_samples() {
    std::lock_guard lock(mu_);
    return reached_ms_;
  }
  // Writes the slew limit held short of the command they carried.
  std::uint64_t slewed() {
    std::lock_guard lock(mu_);
    return slewed_;
  }

 private:
  struct Pending {
    float key;
    double t;
  };
  // The oldest waiting read with this key; it and every read before it are done at `t`.
  static bool settle(std::deque<Pending>& q, float key, double t, LatencyHistogram& out) {
    auto it = std::find_if(q.begin(), q.end(), [&](const Pending& p) { return p.key == key; });
    if (it == q.end()) return false;
    for (auto p = q.begin(); p != std::next(it); ++p) out.add((t - p->t) * 1000.0);
    q.erase(q.begin(), std::next(it));
    return true;
  }
  static constexpr std::size_t kMaxPending = 20000;
  std::atomic<bool> counting_{false};
  std::atomic<std::uint64_t> reads_{0}, writes_{0}, overflowed_{0};
  std::mutex mu_;
  std::deque<Pending> unwritten_, unreached_;
  LatencyHistogram written_ms_, reached_ms_;
  double held_write_t_ = 0.0;
  std::uint64_t slewed_ = 0;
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
  if (realtime > 0) teleop::prefault_stack();
  const teleop::ScopedRealtime rt(realtime, what);
  if (realtime > 0) (rt.active() ? g_realtime_threads : g_realtime_refused).fetch_add(1);
  teleop::PaceSchedule schedule(teleop::PaceSchedule::period_of(hz), Clock::now());
  while (!stop.load()) {
    tick();
    if (const auto wake = schedule.after_step(Clock::now())) sleep_until(*wake, stop);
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

// The --out folder when this run made it (empty otherwise): a run that ends with nothing
// recorded removes it again, also when it ends the process early.
fs::path g_out_made;

void forget_out_folder() {
  std::error_code ignored;
  if (!g_out_made.empty()) fs::remove(g_out_made, ignored);  // only when empty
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
      forget_out_folder();
      _exit(1);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Clock::time_point limit_;
  std::thread thread_;
};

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

// The time from the operator's read until the arm stood at its value, where the slew
// limit held writes short of their commands: the arm catching up, apart from the latency.
void print_slew_catch_up(LatencyProbe& probe) {
  const std::uint64_t slewed = probe.slewed();
  if (slewed == 0) return;
  const auto reached = probe.reached_samples();
  std::printf(
      "  slew catch-up       %llu writes held short by the slew limit; read -> arm at the "
      "value (ms) p50 %.2f  p99 %.2f  max %.2f\n",
      static_cast<unsigned long long>(slewed), reached.percentile(0.5), reached.percentile(0.99),
      reached.percentile(1.0));
}

// Whether --realtime took effect: the ticking threads under SCHED_FIFO, the memory locked.
void print_realtime(const Options& o) {
  if (o.realtime <= 0) {
    std::printf("  real time           off (normal priority, memory not locked)\n");
    return;
  }
  const int on = g_realtime_threads.load(), refused = g_realtime_refused.load();
  std::printf("  real time           SCHED_FIFO %d on %d of %d ticking threads%s; memory %s\n",
              o.realtime, on, on + refused, refused > 0 ? " (refused by the host)" : "",
              teleop::lock_process_memory() ? "locked" : "not locked (refused by the host)");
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
        // Read in blocks: a byte at a time costs the summary a noticeable part of the exit.
        char block[1 << 16];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
          e.rows += static_cast<std::uint64_t>(std::count(block, block + n, '\n'));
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

// One of the leader's counters (0 when it has none by that name).
std::uint64_t counter_of(teleop::LeaderHandle& leader, const char* key) {
  const auto counters = leader.counters();
  const auto it = counters.find(key);
  return it == counters.end() ? 0 : it->second;
}

// When a room role's run started: its end less its --seconds.
Clock::time_point started_at(Clock::time_point run_end, const Options& o) {
  return run_end -
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
}

// Status lines: what the arm does, at what rates, and who holds control.
struct ArmStatus {
  teleop::tools::RateMeter tick_rate, write_rate;

  std::vector<std::pair<std::string, std::string>> items(teleop::FollowerHandle& follower,
                                                         std::uint64_t ticks, std::uint64_t writes,
                                                         Clock::time_point now) {
    return {{"state", std::string(teleop::safe_state_text(follower.state()).value_or("?"))},
            {"ticks", teleop::tools::rate_text(tick_rate.rate(ticks, now))},
            {"writes", teleop::tools::rate_text(write_rate.rate(writes, now)) + " (" +
                           std::to_string(writes) + ")"}};
  }
};

// The follower role's status line. The room names peers by id only: the lease holder is
// shown by its id, shortened.
std::string follower_status(ArmStatus& arm, teleop::FollowerHandle& follower, std::uint64_t ticks,
                            std::uint64_t writes, Clock::time_point now, Clock::time_point run_end,
                            const Options& o) {
  auto items = arm.items(follower, ticks, writes, now);
  const auto holder = follower.lease_holder();
  items.emplace_back("control", holder ? "peer " + holder->substr(0, 8) : "none");
  return teleop::tools::status_text({.elapsed_s = seconds_between(started_at(run_end, o), now),
                                     .total_s = o.seconds,
                                     .items = std::move(items)});
}

// The leader role's status line: the robot by its id, what it applied, the command rate and
// how well video and joint state are joined.
struct LeaderStatus {
  teleop::tools::RateMeter command_rate;

  std::string text(teleop::LeaderHandle& leader, int episode, int episodes, Clock::time_point now,
                   Clock::time_point run_end, const Options& o) {
    char coverage[16];
    std::snprintf(coverage, sizeof coverage, "%.2f", leader.quality().coverage);
    return teleop::tools::status_text(
        {.elapsed_s = seconds_between(started_at(run_end, o), now),
         .total_s = o.seconds,
         .episode = episode,
         .episodes = episodes,
         .items = {{"robot", o.robot + " " + leader.robot_safe_state()},
                   {"applied_seq", std::to_string(leader.applied_seq())},
                   {"commands", teleop::tools::rate_text(
                                    command_rate.rate(counter_of(leader, "commands_sent"), now))},
                   {"coverage", coverage}}});
  }
};

// The loopback run's status line: the arm, and which of the two peers holds control.
std::string loopback_status(ArmStatus& arm, teleop::FollowerHandle& follower,
                            teleop::LeaderHandle& leader, std::uint64_t ticks, std::uint64_t writes,
                            Clock::time_point now, Clock::time_point started, int episode,
                            int episodes, const Options& o) {
  auto items = arm.items(follower, ticks, writes, now);
  items.emplace_back("control", leader.has_control() ? "operator" : "none");
  items.emplace_back("robot", leader.robot_safe_state());
  return teleop::tools::status_text({.elapsed_s = seconds_between(started, now),
                                     .total_s = o.seconds,
                                     .episode = episode,
                                     .episodes = episodes,
                                     .items = std::move(items)});
}

// The recorder role's status line: its state and the session it records into.
std::string recorder_status(teleop::RecorderHandle& recorder, Clock::time_point now,
                            Clock::time_point run_end, const Options& o) {
  const char* state = "?";
  switch (recorder.state()) {
    case teleop::RecorderStateFfi::Idle:
      state = "idle";
      break;
    case teleop::RecorderStateFfi::Running:
      state = "running";
      break;
    case teleop::RecorderStateFfi::Completed:
      state = "completed";
      break;
    case teleop::RecorderStateFfi::Failed:
      state = "failed";
      break;
  }
  return teleop::tools::status_text(
      {.elapsed_s = seconds_between(started_at(run_end, o), now),
       .total_s = o.seconds,
       .items = {{"state", state}, {"session", recorder.session_id().value_or("none")}}});
}

// The join deadline the room client reads (TELEOP_JOIN_TIMEOUT_S, 20 s unless set) capped by
// what is left of the run, less a moment for a failed join to close what it opened. Called by
// the main thread before any thread of the library runs.
void cap_join_deadline(Clock::time_point run_end) {
  constexpr double kLibraryDefaultS = 20.0;
  constexpr double kClosingS = 0.5;
  const double cap = std::max(0.1, seconds_between(Clock::now(), run_end) - kClosingS);
  std::optional<double> asked;
  if (const char* text = std::getenv("TELEOP_JOIN_TIMEOUT_S")) {
    std::string_view v = text;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (const auto n = parse_number(v); n && *n > 0.0) asked = *n;
  }
  if (asked.value_or(kLibraryDefaultS) <= cap) return;
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", cap);
  ::setenv("TELEOP_JOIN_TIMEOUT_S", text, 1);
}

// Joins the room with `connect` (the handle's connect()) on a thread of its own, while the
// main thread waits for it, a signal or the run's end. The room client's own deadline is
// capped by the run's time first, so a join that gets no answer fails by itself, naming
// what the room left unanswered. A join cannot be called off inside the room client: on a
// signal (or past the run's end, when a step overran) the process ends right there, the
// --out folder it made removed, and the room sees the connection drop. True once joined;
// otherwise the error and, where one applies, the setting to fix are printed.
template <class Connect>
bool join_room(const char* who, Clock::time_point run_end, Connect connect) {
  cap_join_deadline(run_end);
  const int joined_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<teleop::TeleopStatus> result;
  std::atomic<bool> done{false};
  std::thread joining([&] {
    result.emplace(connect());
    done.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    if (joined_fd >= 0) (void)!::write(joined_fd, &one, sizeof one);
  });
  // The main thread waits here for the join, a signal or the run's end (and a second past it).
  const auto give_up = run_end + 1s;
  while (!done.load(std::memory_order_acquire)) {
    const int sig = g_signal.load();
    if (sig != 0 || Clock::now() >= give_up) {
      if (sig != 0)
        std::fprintf(stderr, "teleop-session: %s: the join was called off by %s\n", who,
                     signal_name(sig));
      else
        std::fprintf(stderr, "teleop-session: %s: the join did not end within the run's time\n",
                     who);
      std::fflush(nullptr);
      forget_out_folder();
      _exit(sig != 0 ? 0 : 1);  // the joining thread is still inside the room client
    }
    // A missing eventfd leaves a nap of 50 ms at a time.
    nap_until(joined_fd >= 0 ? give_up : std::min(give_up, Clock::now() + 50ms), joined_fd);
  }
  joining.join();
  if (joined_fd >= 0) ::close(joined_fd);
  if (*result) return true;
  const std::string error = result->error().message();
  std::fprintf(stderr, "teleop-session: %s connect: %s\n", who, error.c_str());
  if (const auto hint = teleop::tools::room_error_hint(error); !hint.empty())
    std::fprintf(stderr, "teleop-session: %s\n", hint.c_str());
  return false;
}

// What a room role's ticking thread saw of the link to the room, for the main thread: the
// losses it was told of, whether the link is up now, how far ticking has got and the
// longest time between two ticks.
class LinkWatch {
 public:
  // The ticking thread, after each tick: when the tick began, whether the link is up now
  // and whether the tick reported a loss ("disconnected").
  void ticked(Clock::time_point began, bool up, bool lost) {
    if (lost || (!up && up_.load())) losses_.fetch_add(1);
    up_.store(up);
    const auto at = began.time_since_epoch().count();
    const auto previous = last_began_.exchange(at);
    if (previous != 0) {
      const auto gap = at - previous;
      auto longest = longest_gap_.load();
      while (gap > longest && !longest_gap_.compare_exchange_weak(longest, gap)) {
      }
    }
    ticked_through_.store(at, std::memory_order_release);
  }

  bool up() const { return up_.load(); }
  std::uint64_t losses() const { return losses_.load(); }
  // The longest time between the starts of two ticks since the last call.
  Clock::duration take_longest_gap() { return Clock::duration(longest_gap_.exchange(0)); }
  // The main thread waits here (1 ms at a time, at most `limit`) until a tick that began
  // at or after `t` has ended: from then on every link notice that reached the session
  // before `t` has been counted. False when ticking did not get there in time.
  bool caught_up(Clock::time_point t, Clock::duration limit) const {
    const auto until = Clock::now() + limit;
    while (ticked_through_.load(std::memory_order_acquire) < t.time_since_epoch().count()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::atomic<bool> up_{true};
  std::atomic<std::uint64_t> losses_{0};
  std::atomic<Clock::rep> last_began_{0};
  std::atomic<Clock::rep> longest_gap_{0};
  std::atomic<Clock::rep> ticked_through_{0};
};

// True when a tick's events report the link to the room lost.
template <class Events>
bool reports_loss(const Events& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const teleop::TeleopEvent& e) { return e.kind == "disconnected"; });
}

// Says on stderr that the link is lost for good, and that nothing rejoins.
void say_lost_for_good(const char* who, const std::string& reason, const char* what) {
  std::fprintf(stderr,
               "teleop-session: %s: the link to the room was lost for good (%s)%s; nothing "
               "rejoins by itself (a lost signalling connection cannot be resumed): start the "
               "role again to rejoin\n",
               who, reason.c_str(), what);
  std::fflush(stderr);
}

// A loss of the data lanes, which may come back, as a role waits it out: said when it
// begins and when it ends.
class LanesOutage {
 public:
  explicit LanesOutage(const char* who) : who_(who) {}
  // The role's newest view of its link: up, or down for a reason that may heal.
  void seen(bool up) {
    const auto now = Clock::now();
    if (!up && !since_) {
      since_ = now;
      ++count_;
      std::fprintf(stderr,
                   "teleop-session: %s: warning: the data lanes to the room are lost; waiting "
                   "for them to come back (until the run's end)\n",
                   who_);
    } else if (up && since_) {
      const double lasted = seconds_between(*since_, now);
      total_s_ += lasted;
      since_.reset();
      std::fprintf(stderr, "teleop-session: %s: the data lanes to the room are back after %.1f s\n",
                   who_, lasted);
    }
    std::fflush(stderr);
  }
  bool ongoing() const { return since_.has_value(); }
  // How long the lanes have been lost, when they are.
  double lasting_s() const { return since_ ? seconds_between(*since_, Clock::now()) : 0.0; }
  int count() const { return count_; }
  double total_s() const { return total_s_ + lasting_s(); }

 private:
  const char* who_;
  std::optional<Clock::time_point> since_;
  int count_ = 0;
  double total_s_ = 0.0;
};

// The follower: the simulated arm and its cameras, recording what the leader asks for,
// until the run's end or a signal.
int run_follower_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end) {
  LatencyProbe probe;
  auto arm = std::make_shared<SimArm>(opt.follower_hz, probe, opt.robot);
  teleop::FollowerHandle follower(room_config(opt, "follower"),
                                  follower_settings(opt.follower_hz, opt.cameras, opt.realtime),
                                  arm);
  if (!set_image_encoders(follower, opt, "follower")) return 1;
  if (!join_room("follower", run_end, [&] { return follower.connect(); })) return 1;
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
  LinkWatch link;
  const auto ticking_since = Clock::now();
  std::thread robot([&] {
    run_paced(opt.follower_hz, stop, opt.realtime, "the follower's tick", [&] {
      const auto began = Clock::now();
      bool lost = false;
      if (auto plan = follower.tick(0)) {
        ++ticks;
        lost = reports_loss(plan->events);
      }
      const bool up = follower.link_up();
      link.ticked(began, up, lost);
      // Lanes lost while the signalling lives may come back: the arm holds meanwhile.
      if (!up && !g_link_lost.load() && teleop::link_loss_is_final(follower.link_lost_reason())) {
        g_link_lost = true;
        wake_main();
      }
    });
  });
  // A leader holding control whose commands never arrive points at the media transport.
  std::optional<Clock::time_point> lease_seen;
  bool hinted = false;
  LanesOutage outage("follower");
  teleop::tools::StatusLine progress(stdout, opt.quiet);
  ArmStatus arm_status;
  while (!interrupted() && Clock::now() < run_end) {
    nap_until(std::min(run_end, Clock::now() + progress.period()));
    if (interrupted()) break;
    outage.seen(link.up());
    if (follower.lease_holder()) {
      if (!lease_seen) lease_seen = Clock::now();
      if (!hinted && probe.writes() == 0 && Clock::now() - *lease_seen >= kMediaHintAfter) {
        progress.end();
        hint_media_not_connected("a leader holds control but none of its commands has arrived");
        hinted = true;
      }
    }
    if (const auto now = Clock::now(); progress.due(now))
      progress.show(
          follower_status(arm_status, follower, ticks, probe.writes(), now, run_end, opt));
  }
  progress.end();
  guard.start();
  follower.stop_recording();
  stop = true;
  robot.join();
  const auto ticking_until = Clock::now();
  const bool link_lost = g_link_lost.load();
  int status = 0;
  if (link_lost) {
    say_lost_for_good("follower", follower.link_lost_reason(), "");
    status = 1;
  } else if (outage.ongoing() && g_signal.load() == 0) {
    std::fprintf(stderr,
                 "teleop-session: follower: the data lanes to the room were lost %.1f s before "
                 "the end and did not come back\n",
                 outage.lasting_s());
    status = 1;
  }
  // Commands come only over the room's media transport: a run in which none reached the arm
  // either had no leader in control or a transport that never connected.
  if (status == 0 && probe.writes() == 0) {
    if (lease_seen)
      std::fprintf(stderr,
                   "teleop-session: follower: no leader's commands reached this follower during "
                   "its run, though a leader held control: the room's media transport has "
                   "likely not connected (see TELEOP_ICE_ADDRESSES)\n");
    else
      std::fprintf(stderr,
                   "teleop-session: follower: no leader's commands reached this follower during "
                   "its run: no leader took control of it\n");
    status = 1;
  }
  follower.disconnect();
  if (status != 0 && forget_empty_session(session)) session.clear();

  std::printf("\nsummary\n");
  std::printf("  follower ticks      %llu at %u Hz\n",
              static_cast<unsigned long long>(ticks.load()), opt.follower_hz);
  print_rate_shortfall(ticks.load(), seconds_between(ticking_since, ticking_until),
                       opt.follower_hz);
  std::printf("  arm writes          %llu\n", static_cast<unsigned long long>(probe.writes()));
  print_realtime(opt);
  if (outage.count() > 0)
    std::printf("  lanes lost          %d times, %.1f s in all\n", outage.count(),
                outage.total_s());
  print_session("follower", session);
  std::fflush(stdout);
  return status;
}

// The leader: adopts the robot, takes control, asks for the episodes and records them.
int run_leader_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end) {
  LatencyProbe probe;
  auto op = std::make_shared<SimOperator>(opt.follower_hz, probe, opt.robot);
  teleop::LeaderSettings ls = leader_settings(opt);
  ls.robot_id = opt.robot;
  teleop::LeaderHandle leader(room_config(opt, "leader"), ls, op);
  if (!set_image_encoders(leader, opt, "leader")) return 1;
  if (!join_room("leader", run_end, [&] { return leader.connect(); })) return 1;
  std::printf("connected: leader in room %s\n", opt.room.c_str());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  LinkWatch link;
  std::thread station([&] {
    run_paced(ls.publish_hz, stop, opt.realtime, "the leader's tick", [&] {
      const auto began = Clock::now();
      const auto events = leader.tick(0);
      const bool up = leader.link_up();
      link.ticked(began, up, events && reports_loss(*events));
      // Lanes lost while the signalling lives may come back: the main thread waits for them.
      if (!up && !g_link_lost.load() && teleop::link_loss_is_final(leader.link_lost_reason())) {
        g_link_lost = true;
        wake_main();
      }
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
      !interrupted() && Clock::now() < adopt_limit) {
    std::fprintf(stderr,
                 "teleop-session: warning: no robot in the room: none has announced itself "
                 "after %lld s (start the follower, or check --robot; a follower already in "
                 "the room that is not heard points at its media transport, see "
                 "TELEOP_ICE_ADDRESSES); waiting\n",
                 static_cast<long long>(kMediaHintAfter.count()));
    std::fflush(stderr);
  }
  if (!wait_until(adopted, adopt_limit)) {
    if (!interrupted()) failed("no robot in the room: none announced itself in time");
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
  teleop::tools::StatusLine progress(stdout, opt.quiet);
  LeaderStatus leader_status;
  // The robot's episode ids used so far: a late announcement of an old one (a frame held up
  // by loss) is not taken for the next episode's.
  std::set<std::string> used_ids;
  int not_successful = 0;
  LanesOutage outage("leader");
  // A tick loop that stood still this long commanded nothing meanwhile (a frozen station):
  // the episode it falls into is not a success. Three periods, and never under 1 s.
  const auto stall_limit =
      std::max<Clock::duration>(1s, std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(3.0 / ls.publish_hz)));
  // After a loss of the data lanes: waits for them to come back (until the run's end), then
  // claims control and holds the deadman again. False when that did not happen: the run
  // ends (failed, unless a signal ended it).
  auto regain_control = [&] {
    outage.seen(link.up());
    while (!link.up() && !interrupted() && Clock::now() < run_end) {
      nap_until(std::min(run_end, Clock::now() + 50ms));
      outage.seen(link.up());
    }
    if (g_signal.load() != 0) return false;
    if (g_link_lost.load()) return false;  // said below, with the reason
    if (!link.up()) {
      failed("leader: the data lanes to the room were lost " +
             std::to_string(static_cast<int>(outage.lasting_s())) +
             " s before the run's end and did not come back");
      return false;
    }
    std::printf("the link to the room is back: claiming control again\n");
    std::fflush(stdout);
    leader.claim();
    if (!wait_until([&] { return leader.has_control(); }, set_up_limit())) {
      if (!interrupted()) failed("control was not granted again in time after the lanes came back");
      return false;
    }
    if (auto r = leader.hold_deadman(true); !r) {
      failed("deadman: " + r.error().message());
      return false;
    }
    std::printf("control granted again, deadman held\n");
    std::fflush(stdout);
    return true;
  };
  // `e` counts the episodes done; one a loss of the link cut short is run again while the
  // run's time lasts (`episodes` counts every one started).
  int e = 0;
  while (status == 0 && controlling && e < planned && !interrupted()) {
    // Control lost with the lanes (between episodes, or in the one before) comes first.
    if ((!link.up() || !leader.has_control()) && !regain_control()) break;
    planned = std::min(planned, e + budget.more_fit(e, seconds_between(Clock::now(), run_end)));
    if (e >= planned) break;
    const std::string task = "sweep " + std::to_string(e + 1);
    const auto starting = Clock::now();
    ++episodes;
    const std::uint64_t losses_before = link.losses();
    (void)link.take_longest_gap();
    leader.request_episode("start", task, std::nullopt);
    std::optional<std::string> id;
    (void)wait_until(
        [&] {
          id = leader.robot_episode();
          return id && used_ids.count(*id) == 0;
        },
        std::min(run_end, Clock::now() + kSetUpWait));
    if (!id || used_ids.count(*id) != 0) {
      id.reset();
      progress.end();
      std::fprintf(stderr,
                   "teleop-session: the robot did not announce episode %d in time; the leader "
                   "records it under an id of its own\n",
                   e + 1);
    }
    if (id) used_ids.insert(*id);
    if (auto r = leader.start_episode(task, id); !r) {
      progress.end();
      std::fprintf(stderr, "teleop-session: leader episode: %s\n", r.error().message().c_str());
    }
    const double start_s = seconds_between(starting, Clock::now());
    const auto begin = Clock::now();
    const auto end = begin + (run_end - begin) / (planned - e);
    // A loss of the link ends the episode at once: the runtime has stopped commanding.
    while (!interrupted() && Clock::now() < end && link.losses() == losses_before) {
      nap_until(std::min({end, Clock::now() + progress.period(), Clock::now() + 50ms}));
      if (const auto now = Clock::now(); progress.due(now))
        progress.show(leader_status.text(leader, e + 1, planned, now, run_end, opt));
    }
    // The verdict sees every loss the room reported up to here, and a stand-still of the
    // tick loop, whichever thread noticed first.
    (void)link.caught_up(Clock::now(), std::max<Clock::duration>(500ms, 2 * stall_limit / 3));
    const bool lost = link.losses() != losses_before;
    const auto stalled = link.take_longest_gap();
    std::optional<bool> success;
    if (g_signal.load() == 0) {
      success = !lost && stalled < stall_limit;
      if (lost)
        std::fprintf(stderr,
                     "teleop-session: episode %d is not a success: the link to the room was "
                     "lost during it; it is run again once the link is back\n",
                     e + 1);
      else if (!*success)
        std::fprintf(stderr,
                     "teleop-session: episode %d is not a success: the leader's control loop "
                     "stood still for %.1f s during it\n",
                     e + 1, std::chrono::duration<double>(stalled).count());
      if (!*success) ++not_successful;
    }
    const auto ending = Clock::now();
    leader.request_episode("end", task, success);
    leader.end_episode(success);
    budget.add_cost(start_s, seconds_between(ending, Clock::now()));
    if (!lost) ++e;
  }
  progress.end();
  if (status == 0 && controlling && !interrupted() && e < opt.episodes && outage.count() > 0) {
    failed("only " + std::to_string(e) + " of the " + std::to_string(opt.episodes) +
           " episodes asked for were done: the data lanes to the room were lost for " +
           std::to_string(static_cast<int>(outage.total_s())) + " s of the run");
  } else if (status == 0 && controlling && !interrupted() && budget.report_short(e, opt)) {
    status = 1;
  }
  // The runtime has already stopped commanding and closed the open episode as not
  // successful; what is left is to say why and fail.
  if (g_link_lost) {
    say_lost_for_good("leader", leader.link_lost_reason(),
                      ": commanding stopped, an open episode was closed as not successful");
    status = 1;
  }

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
  std::printf("  episodes run        %d (%d asked for)", episodes, opt.episodes);
  if (not_successful > 0) std::printf(", %d not a success", not_successful);
  std::printf("\n");
  if (outage.count() > 0)
    std::printf("  lanes lost          %d times, %.1f s in all\n", outage.count(),
                outage.total_s());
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
  if (opt.robot_given) rs.robot_id = opt.robot;
  teleop::RecorderHandle recorder(config, rs);
  if (!join_room("recorder", run_end, [&] { return recorder.connect(); })) return 1;
  std::printf("connected: recorder in room %s\n", opt.room.c_str());
  std::fflush(stdout);
  int status = 0;
  LanesOutage outage("recorder");
  teleop::tools::StatusLine progress(stdout, opt.quiet);
  // Pumps a tenth of a second at a time, so that the run's end and a signal are seen soon.
  while (!interrupted() && Clock::now() < run_end) {
    if (auto r = recorder.run(kRecorderHz, kRecorderHz / 10); !r) {
      progress.end();
      std::fprintf(stderr, "teleop-session: recorder: %s\n", r.error().message().c_str());
      status = 1;
      break;
    }
    const bool up = recorder.link_up();
    if (!up && teleop::link_loss_is_final(recorder.link_lost_reason())) {
      progress.end();
      say_lost_for_good("recorder", recorder.link_lost_reason(), "");
      status = 1;
      break;
    }
    // Lanes lost while the signalling lives may come back; the recording stays open.
    outage.seen(up);
    if (const auto now = Clock::now(); progress.due(now))
      progress.show(recorder_status(recorder, now, run_end, opt));
  }
  if (status == 0 && outage.ongoing() && g_signal.load() == 0) {
    std::fprintf(stderr,
                 "teleop-session: recorder: the data lanes to the room were lost %.1f s before "
                 "the end and did not come back\n",
                 outage.lasting_s());
    status = 1;
  }
  progress.end();
  guard.start();
  std::string session = recorder.session_dir().value_or("");
  // "left" is the normal end; any other reason marks the recording as failed.
  recorder.close(status == 0 ? "left" : "failed");
  const auto closed = recorder.take_closed_episodes();
  if (status != 0 && forget_empty_session(session)) session.clear();
  std::printf("\nsummary\n");
  std::printf("  closed episodes     %zu\n", closed.size());
  if (outage.count() > 0)
    std::printf("  lanes lost          %d times, %.1f s in all\n", outage.count(),
                outage.total_s());
  print_session("recorder", session);
  std::fflush(stdout);
  return status;
}

// Follower and leader in one process on the loopback net: the simulated arm and operator,
// the episodes recorded on both sides, then the summary.
int run_loopback(const Options& opt, WindDownGuard& guard, Clock::time_point started,
                 Clock::time_point run_end) {
  auto say = [&](const std::string& s) {
    if (!opt.quiet) std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  };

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
      if (auto plan = follower.tick(0)) {
        ++follower_ticks;
        probe.carried(*plan);
      }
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
  teleop::tools::StatusLine progress(stdout, opt.quiet);
  ArmStatus arm_status;
  for (int e = 0; e < planned && !interrupted(); ++e) {
    if (e > 0) {
      planned = std::min(planned, e + budget.more_fit(e, seconds_between(Clock::now(), run_end)));
      if (e >= planned) break;
    }
    const std::string task = "sweep " + std::to_string(e + 1);
    const auto starting = Clock::now();
    auto id = follower.start_episode(task);
    if (!id) {
      progress.end();
      say("follower episode " + std::to_string(e + 1) + " did not start");
      continue;
    }
    Episode ep{.id = *id, .task = task};
    if (auto r = leader.start_episode(task, id); !r) {
      progress.end();
      say("leader episode: " + r.error().message());
    } else {
      ep.leader = true;
    }
    const double start_s = seconds_between(starting, Clock::now());
    // This episode and the ones after it share what is left, so a slow start or end
    // of one episode is not taken out of the next one alone.
    const auto begin = Clock::now();
    const auto end = begin + (run_end - begin) / (planned - e);
    while (!interrupted() && Clock::now() < end) {
      std::this_thread::sleep_until(std::min(end, Clock::now() + 10ms));
      if (const auto now = Clock::now(); progress.due(now))
        progress.show(loopback_status(arm_status, follower, leader, follower_ticks, probe.writes(),
                                      now, started, e + 1, planned, opt));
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

  progress.end();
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
      static_cast<unsigned long long>(probe.reads()), static_cast<std::size_t>(lat.count()),
      static_cast<unsigned long long>(probe.unapplied()));
  if (lat.empty())
    std::printf("  read -> write (ms)  no samples\n");
  else
    std::printf("  read -> write (ms)  p50 %.2f  p95 %.2f  p99 %.2f  max %.2f  (every command)\n",
                lat.percentile(0.5), lat.percentile(0.95), lat.percentile(0.99),
                lat.percentile(1.0));
  print_slew_catch_up(probe);
  print_realtime(opt);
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

  std::error_code ec;
  // A run that recorded nothing leaves no folder of its own behind.
  struct OutFolder {
    ~OutFolder() { forget_out_folder(); }
  } out_folder;
  if (!fs::exists(opt.out, ec)) g_out_made = opt.out;
  fs::create_directories(opt.out, ec);
  if (ec) {
    std::fprintf(stderr, "teleop-session: cannot create %s: %s\n", opt.out.c_str(),
                 ec.message().c_str());
    return 1;
  }
  WindDownGuard guard(run_end);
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
  return run_loopback(opt, guard, started, run_end);
}

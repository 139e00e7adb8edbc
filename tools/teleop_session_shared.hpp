// What the parts of the run program teleop-session share: its options, the signal and
// wake-up plumbing of the main thread, the simulated arm and operator with their latency
// probe, the wind-down guard, the episode budget and the peers' settings.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/environment.hpp"
#include "core/json.hpp"
#include "core/record/recorder_shared.hpp"
#include "episode_control.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "ffi/recorder_handle.hpp"
#include "ffi/session.hpp"
#include "room_hints.hpp"
#include "sim_host_arm.hpp"
#include "status_line.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop::tools::session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr double kMaxSeconds = 3600.0;
inline constexpr long long kMaxEpisodes = 1000;
inline constexpr long long kMaxHz = 2000;
inline constexpr double kMaxObservationHz = 30.0;
inline constexpr long long kMaxRealtimePriority = 99;
inline constexpr long long kMaxImageEncoders = teleop::kMaxImageEncoders;
// The longest the wind-down may take before the program gives up on a clean close. A
// ThreadSanitizer build runs the engine's teardown many times slower: it gets longer.
#if defined(__SANITIZE_THREAD__)
inline constexpr auto kWindDownLimit = 90s;
#else
inline constexpr auto kWindDownLimit = 15s;
#endif
// The longest one set-up step (adoption, the grant of control) may wait.
inline constexpr auto kSetUpWait = 5s;
// The same in a room, where the peers start one by one and the first video takes a while.
inline constexpr auto kRoomSetUpWait = 60s;
inline constexpr std::uint32_t kRecorderHz = 20;
// How long a room role waits for what only the room's media transport brings (the robot's
// descriptor, a command) before it says the transport has likely not connected.
inline constexpr auto kMediaHintAfter = 10s;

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
  // --core-dumps: a room role lets a crash leave a core file (which holds the token).
  bool core_dumps = false;
  // --malloc-defaults: leave glibc's allocator at its defaults (allocator_setup.hpp).
  bool malloc_defaults = false;

  bool operator==(const Options&) const = default;
};

// ---------------------------------------------------------------------------
// Signals and the main thread's wake-up (teleop_session_support.cpp)

extern std::atomic<int> g_signal;
extern std::atomic<bool> g_link_lost;
extern std::atomic<int> g_realtime_threads;
extern std::atomic<int> g_realtime_refused;

void wake_main();
void install_signal_handlers();
// The episode a second signal leaves unclosed, named in the line it prints before exiting;
// note_episode_closed once it is closed (the line then says only that recording was cut).
void note_open_episode(std::string_view id);
void note_episode_closed();
// A process that holds the room's token keeps it out of core files: it makes itself
// non-dumpable (no core file, no ptrace attach or /proc/PID/mem read by other processes of
// the user) and sets its core-file limit to 0. Empty on success, else what failed.
std::string keep_token_out_of_core_files();
bool interrupted();
const char* signal_name(int sig);
void nap_until(Clock::time_point until);

// ---------------------------------------------------------------------------
// Options (teleop_session_options.cpp)

std::optional<long long> parse_integer(std::string_view text);
std::optional<double> parse_number(std::string_view text);

enum class Parsed { Run, Help, Bad };

// One row of the options table, which drives the parser, --help and the README's options
// table (a test holds the README to it). A new option is one row here and, where it sets
// something new, its field in Options: nothing else reads the command line.
enum class OptionValue {
  None,     // a switch: takes no value
  Text,     // any text but the empty one
  AnyText,  // any text: `set` decides
  Integer,  // an integer in [low, high]
  Number,   // a finite decimal above low and at most high
  Help,     // --help: prints the usage and exits
};
enum class OptionPlace {
  Both,       // the loopback run and every room role
  RoomNeeds,  // a room role needs it (shown bare in the room form's synopsis)
  Room,       // a room role's setting
};
struct OptionRow {
  std::string_view name;        // "--hz"
  std::string_view alias = {};  // another spelling ("-h"); empty none
  std::string_view meta = {};   // the value's placeholder ("HZ"); empty for a switch
  OptionValue value;
  OptionPlace place;
  double low = 0, high = 0;  // Integer and Number: the range
  // What a value must be, for the error texts; Integer and Number say their range.
  std::string_view rule = {};
  // --help's text, lines split by '\n'; empty: the row is in the synopsis only.
  std::string_view help = {};
  // The README options table's default and "what" columns; an empty `readme` keeps the
  // row out of that table.
  std::string_view readme_default = {};
  std::string_view readme = {};
  // Stores the checked value: `text` as given, `number` for Integer and Number. Returns
  // nothing when taken; else why not ("" when the rule says it all).
  std::optional<std::string> (*set)(Options& o, const std::string& text, double number);
};

std::span<const OptionRow> option_table();
// The rule a bad value's message names.
std::string option_rule(const OptionRow& row);
// The usage text: the synopsis, then each row's help in the table's order, from the table.
std::string usage_text();
// The README's options table rows (`| option | default | what |` lines) from the table.
std::string readme_option_rows();

Parsed parse_args(int argc, char** argv, Options& o);

// ---------------------------------------------------------------------------
// The simulated arm and operator

inline const std::vector<std::string> kJoints = {"shoulder_pan", "shoulder_lift", "elbow",
                                                 "wrist_flex",   "wrist_roll",    "gripper"};

teleop::DescriptorFfi arm_descriptor(std::uint32_t hz, const std::string& robot_id);
double now_s();
double seconds_between(Clock::time_point a, Clock::time_point b);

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

void sleep_until(Clock::time_point until, const std::atomic<bool>& stop);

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

extern fs::path g_out_made;
void forget_out_folder();

// Ends the process when the wind-down runs past its limit (or set-up hangs past the
// run's end and the limit): the run's length stays bounded whatever happens inside.
class WindDownGuard {
 public:
  explicit WindDownGuard(Clock::time_point run_end)
      : run_end_(run_end), limit_(run_end + kWindDownLimit), thread_([this] { watch(); }) {}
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
      const auto now = Clock::now();
      // From the run's end, or from now when a signal or a lost link ends it early.
      if (!began_) began_ = std::min(now, run_end_);
      limit_ = std::min(limit_, now + kWindDownLimit);
    }
    cv_.notify_all();
  }

  // Seconds since the wind-down started (the run's end, or an earlier start); none before.
  std::optional<double> seconds_so_far() const {
    std::lock_guard lock(mu_);
    if (!began_) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - *began_).count();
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

  const Clock::time_point run_end_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Clock::time_point limit_;
  std::optional<Clock::time_point> began_;
  std::thread thread_;
};

// The summary's last line, how long a room role's own wind-down took, from its start to the
// role's handle gone (its episode closed, its recording flushed, out of the room, the
// library's threads joined): what the process adds after it (its exit, a sanitizer's checks)
// is not the role's doing.
void print_wind_down(const WindDownGuard& guard);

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

// ---------------------------------------------------------------------------
// The summary and the peers' settings (teleop_session_support.cpp)

void print_rate_shortfall(std::uint64_t ticks, double seconds, std::uint32_t hz);
// Says on stderr that `who`'s recording lost data, and why: the handle's first write failure
// (the episode, the file and the system's reason), or its session folder gone from the disk
// (removed during the run). True when so: the run then fails.
bool say_recording_lost(const char* who, const std::optional<std::string>& failure,
                        const std::string& session);
bool forget_empty_session(const std::string& session);
void print_slew_catch_up(LatencyProbe& probe);
void print_realtime(const Options& o);
teleop::FollowerSettings follower_settings(std::uint32_t hz, bool cameras, int realtime);
teleop::LeaderSettings leader_settings(const Options& o);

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
// A role in a room: its settings, what it prints (teleop_session_room.cpp)

teleop::SessionConfig room_config(const Options& o, const char* role);
void print_session(const char* who, const std::string& dir);
void hint_media_not_connected(const char* what);
std::uint64_t counter_of(teleop::LeaderHandle& leader, const char* key);
// The robot's states a recorder has heard (rows made, or states let go between episodes or
// for want of a time).
std::uint64_t states_heard(teleop::RecorderHandle& recorder);
Clock::time_point started_at(Clock::time_point run_end, const Options& o);

// Status lines: what the arm does, at what rates, and who holds control.
struct ArmStatus {
  teleop::tools::RateMeter tick_rate, write_rate;

  std::vector<std::pair<std::string, std::string>> items(teleop::FollowerHandle& follower,
                                                         std::uint64_t ticks, std::uint64_t writes,
                                                         Clock::time_point now) {
    return {{"state", std::string(teleop::safe_state_text(follower.state()).value_or("?"))},
            {"ticks", teleop::tools::rate_text(tick_rate.rate(ticks, now))},
            {"writes", teleop::tools::count_text(write_rate, writes, now)}};
  }
};

std::string follower_status(ArmStatus& arm, teleop::FollowerHandle& follower, std::uint64_t ticks,
                            std::uint64_t writes, Clock::time_point now, Clock::time_point run_end,
                            const Options& o);
// The recorder's: its state, the robot's states it has heard and the session it records into.
struct RecorderStatus {
  teleop::tools::RateMeter state_rate;
  // The robot's states heard by the recorders of earlier joins of this run: the status line
  // counts the run's states, not only the present join's.
  std::uint64_t states_before = 0;

  std::string text(teleop::RecorderHandle& recorder, Clock::time_point now,
                   Clock::time_point run_end, const Options& o);
};

// ---------------------------------------------------------------------------
// The ways of running (teleop_session_roles.cpp, teleop_session_loopback.cpp)

int run_follower_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end);
int run_leader_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end);
int run_recorder_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end);
int run_loopback(const Options& opt, WindDownGuard& guard, Clock::time_point started,
                 Clock::time_point run_end);

}  // namespace teleop::tools::session

// teleop-session: the main thread's signals and wake-up, the simulated arm's pieces, the
// summary's lines and the peers' settings.

#include <cerrno>
#include <cstring>

#include "teleop_session_shared.hpp"

namespace teleop::tools::session {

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
namespace {
int g_wake_pipe[2] = {-1, -1};
}  // namespace

void wake_main() {
  const char byte = 1;
  if (g_wake_pipe[1] >= 0) (void)!::write(g_wake_pipe[1], &byte, 1);
}

// What a second signal says before the process exits: the episode left open, when one is.
// The main thread writes the text into the buffer not shown and then shows it; the handler
// only reads the one shown and writes it out (write() is async-signal-safe).
namespace {
constexpr std::size_t kCutTextBytes = 512;
char g_cut_text[2][kCutTextBytes] = {};
std::atomic<int> g_cut_shown{-1};  // which buffer holds the text, -1 for none
static_assert(std::atomic<int>::is_always_lock_free);
constexpr std::string_view kCutNoEpisode =
    "teleop-session: recording cut at a second signal: the recordings were not closed\n";
}  // namespace

void note_open_episode(std::string_view id) {
  const int next = g_cut_shown.load() == 0 ? 1 : 0;
  std::snprintf(g_cut_text[next], kCutTextBytes,
                "teleop-session: recording cut: episode %.*s left unclosed (its folder has no "
                "episode.json)\n",
                static_cast<int>(std::min<std::size_t>(id.size(), 200)), id.data());
  g_cut_shown.store(next);
}

void note_episode_closed() { g_cut_shown.store(-1); }

namespace {
extern "C" void on_signal(int sig) {
  if (g_signal.exchange(sig) != 0) {
    const int shown = g_cut_shown.load();
    const char* text = shown >= 0 ? g_cut_text[shown] : kCutNoEpisode.data();
    (void)!::write(STDERR_FILENO, text, shown >= 0 ? ::strlen(text) : kCutNoEpisode.size());
    _exit(128 + sig);
  }
  wake_main();  // write() is async-signal-safe
}
}  // namespace

std::string keep_token_out_of_core_files() {
  std::string failed;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    failed = std::string("RLIMIT_CORE: ") + std::strerror(errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
    if (!failed.empty()) failed += "; ";
    failed += std::string("PR_SET_DUMPABLE: ") + std::strerror(errno);
  }
  return failed;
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

// The main thread sleeps until `until`, a signal or a wake_main(); at most until `until` in
// any case. Without the wake-up pipe (it could not be made) it looks every 50 ms, so that a
// wake_main() is still seen; a signal cuts the poll short either way.
void nap_until(Clock::time_point until) {
  pollfd fds[1] = {{g_wake_pipe[0], POLLIN, 0}};
  const nfds_t count = 1;
  const bool piped = g_wake_pipe[0] >= 0;
  while (!interrupted()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    const int n = ::poll(fds, count,
                         static_cast<int>(std::min<long long>(left.count(), piped ? 60'000 : 50)));
    if (n <= 0 && !piped) return;  // the caller looks again
    if (n <= 0) continue;          // timed out (checked above) or a signal (EINTR)
    if (fds[0].revents != 0) {
      char drained[64];
      while (::read(g_wake_pipe[0], drained, sizeof drained) > 0) {
      }
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// The simulated arm and operator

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

// The --out folder when this run made it (empty otherwise): a run that ends with nothing
// recorded removes it again, also when it ends the process early.
fs::path g_out_made;

void forget_out_folder() {
  std::error_code ignored;
  if (!g_out_made.empty()) fs::remove(g_out_made, ignored);  // only when empty
}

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

bool say_recording_lost(const char* who, const std::optional<std::string>& failure,
                        const std::string& session) {
  std::error_code ec;
  if (failure) {
    std::fprintf(stderr, "teleop-session: %s: the recording lost data: %s\n", who,
                 failure->c_str());
  } else if (!session.empty() && !fs::is_directory(session, ec)) {
    std::fprintf(stderr,
                 "teleop-session: %s: the recording lost data: its session folder %s is gone "
                 "(removed during the run)\n",
                 who, session.c_str());
  } else {
    return false;
  }
  std::fflush(stderr);
  return true;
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
    s.cameras.push_back(
        {.label = "front", .width = 320, .height = 240, .fps = 15, .device = "", .fourcc = ""});
    s.cameras.push_back(
        {.label = "wrist", .width = 320, .height = 240, .fps = 15, .device = "", .fourcc = ""});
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

}  // namespace teleop::tools::session

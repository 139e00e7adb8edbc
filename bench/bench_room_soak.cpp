// Memory of a follower, a leader and (with --recorder) a room recorder over minutes in a
// local room, without and with UDP loss.
//
//   bench_room_soak [MINUTES] [--loss P] [--interval SECONDS] [--logs DIR] [--heal SECONDS]
//                   [--phases both|clear|lossy] [--follower-wrap CMD] [--leader-wrap CMD]
//                   [--hz HZ] [--warm-up SECONDS] [--recorder [EPISODE_SECONDS]]
//                   [--recorder-wrap CMD] [--kill-at-end] [--run-allocator] [--trim SECONDS]
//
// Each phase starts the project's room stand-in (tests/room/standin, with its forwarding
// side), a follower process (HZ control, default 200, two synthetic 320x240 cameras at
// 15 fps) and a leader process (commands at HZ, holding control with the deadman held),
// waits until commands reach the arm, lets the start-up settle (--warm-up, one interval by
// default), and then samples the resident set size, thread count and descriptor count of
// both processes every interval for MINUTES (default 3). Beside the slopes, each role's
// growth from the first sample to the last is printed in percent (the goal at 1 kHz: at
// most 1 % over 300 s after the warm-up; with episodes, the growth from minute 1 on is printed
// beside it: see "What counts as warm-up"). The lossy phase drops each incoming UDP datagram with
// probability P (default 0.3) by an iptables rule; the loss applies to media, RTCP, STUN and SCTP
// alike, in both directions. The slope is a least-squares fit over all samples, in MB per minute;
// the second-half slope tells growth that levels off from growth that does not. Beside the
// resident set each role reports the allocator's view every few seconds (heap in use, and
// held from the system): growth in use is memory something keeps; growth held but not in
// use is the allocator's (fragmentation, per-thread arenas).
//
// Everything runs inside a private network namespace with only loopback up (`unshare -n`),
// so that the rule touches nothing else; the program re-runs itself there. Without a
// namespace, or without iptables, it says so and stops.
//
// The roles are this same program (`--role follower|leader`): each is its own process, so
// its resident set is its own. At the end each prints what it did (ticks, arm writes,
// commands applied), so that a phase whose link died is seen as such. Their logs go to a
// temporary folder, or to DIR (kept) with --logs.
//
// The leader does what a host should when its link comes back ("reconnected"): it claims
// control again and holds the deadman; its summary counts the losses ("link_losses") and the
// times control came back ("reclaims"), and says whether it holds control at the end. With
// --heal the lossy phase deletes its rule after the sampling and keeps both roles running
// for SECONDS more, so that the summary tells whether control came back once the path did.
//
// With --recorder the run records as the run program does: the follower records its side,
// a recorder process adopts the robot and records its episodes, and the leader asks the
// robot for one episode after another, EPISODE_SECONDS long (60 unless given; the first
// starts when the leader holds control). The recorder pumps 20 times a second, as the run
// program's does, and takes the closed episodes as an uploader would. Both recordings go to
// the temporary folder and are removed with it.
//
// What counts as warm-up: the roles keep bounded windows of recent observations and samples
// that fill at the observation rate; until they are full the resident set climbs to its
// bound. The recorder's largest (4096 observations, about 7 MB, 140 s at 30 Hz) is gone: it
// keeps an observation only until its row is written, and the ids and frame indices it keeps
// longer sit in blocks taken at once. A warm-up of 180 s measures past any fill; 60 s is the
// goal's. Growth in use that keeps on past the fill is memory something keeps; held but not
// in use is the allocator's (glibc gives threads arenas of their own:
// GLIBC_TUNABLES=glibc.malloc.arena_max=2 in the environment of the soak, which its roles
// inherit, tells the two apart). With episodes the leader asks for the first one when it holds
// control, as the warm-up starts, so with a warm-up of 60 s and episodes of 60 s the first
// close falls on the first sample: the growth from the first sample at minute 1 or later (a
// warm-up that has covered one whole episode and its close) is printed beside the goal's.
//
// Episode closes: an image queued for a recording holds its picture (115 KB at 320x240)
// until it is stored, the follower's from the camera threads' heaps, the recorder's from
// the decoders'; pictures that wait together at a close make those heaps grow, and the heaps
// keep that room afterwards (the resident set steps up at the close that held the most so
// far, the first close, 60 s after the leader got control, right at the end of a 60 s
// warm-up, among them). The recording's writer hands a close's waits for the disk to a
// thread of its own and goes on storing the images queued behind the close meanwhile, and
// the room recorder's pump, which waits for each close to be on disk before it hands the
// episode on, takes the camera frames that come in while it waits (else they would wait in
// its inbox, up to 32, and the oldest be dropped). The allocator's reports (below) show
// which heaps grew.
//
// Where the memory sits: each sample also reads the resident set's anonymous and file-backed
// parts (a library's code pages touched for the first time are file-backed, not a leak), and
// the summary sets the growth of each beside that of the heap in use, the heap held free
// (fragmentation) and the blocks mapped on their own, with slopes from minute 2 on. Beside each
// role's log the soak keeps its memory map with each mapping's resident size at the first
// sample and the last (ROLE-PHASE-first.smaps, -last.smaps), and each role writes the
// allocator's own report (malloc_info) once a minute (ROLE-PHASE-malloc-MM.xml): which arena
// or mapping grew. bench_room_soak_floor.py is the floor to read this against: the same
// traffic through the same stand-in from plain webrtcbin endpoints, none of our runtime.
//
// The allocator: by default the roles run with glibc's defaults (or what GLIBC_TUNABLES in
// the soak's environment says: the roles inherit it). --run-allocator makes each role take
// the run program's choice first (tools/allocator_setup.hpp: the role starts itself again
// once with glibc's per-thread caches off, and fixes the mmap threshold at 64 KiB, unless the
// environment sets them), so that a soak with it and one without, run at the same moment,
// tell what the choice does; each role's log says what it got ("ALLOCATOR ..."). --trim
// SECONDS makes each role trim the allocator's free memory that often (malloc_trim(0) from a
// thread of its own, at nice 19), and the summary says how long the trims took ("TRIM ..."):
// measured, and not what the run program does.
//
// Tick timing: the follower's and the leader's paced loops and the recorder's pump time each
// step, wall time and the thread's CPU time ("TICKS ...": p50, p99, p99.9, max, and the steps
// over 1 ms), so that what the allocator's settings cost the ticking threads is seen beside
// the memory. A step whose wall time runs far past its CPU time waited (a lock, the processor).
//
// MINUTES may be a fraction (1.5 for a quick look; the default 3 runs about 10 minutes in
// all, set-up included). --phases runs one phase only. --follower-wrap, --leader-wrap and
// --recorder-wrap start that role under a command (a heap profiler, e.g. "heaptrack -o /tmp/f");
// the samples are then of the role's own process below the wrapper. --kill-at-end ends the
// roles with SIGKILL right after the last sample instead of asking them to leave: under a
// heap profiler, what it reports as never freed is then what was live at that moment
// (compare a short run's with a long run's to see what grows).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "allocator_setup.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "ffi/recorder_handle.hpp"
#include "room/standin/standin_process.hpp"
#include "sim_host_arm.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "teleop/room/meeting_session.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsideVariable = "TELEOP_SOAK_PRIVATE_NETWORK";
// The follower's control rate and the leader's command rate (--hz; the roles get it on
// their command line). Set once in main, before any thread starts.
std::uint32_t g_hz = 200;
// Seconds per episode the leader asks for (--recorder; 0: no episodes, nothing recorded).
double g_episode_s = 0;
// The recorder's pumps per second, as the run program's recorder.
constexpr std::uint32_t kRecorderHz = 20;
constexpr auto kSetUpWait = 120s;
// Where a role writes the allocator's reports (--dump; the soak passes its log folder).
std::string g_dump_prefix;
// --run-allocator: each role makes the run program's allocator choice first
// (tools/allocator_setup.hpp), as teleop-session does; without it glibc's defaults.
bool g_run_allocator = false;
// --trim SECONDS: each role also trims the allocator's free memory that often
// (AllocatorTrimmer); 0 never.
double g_trim_s = 0;

std::atomic<bool> g_stop{false};

void on_term(int) { g_stop = true; }

std::string self_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until && !g_stop.load()) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// ---------------------------------------------------------------------------
// The roles

const std::vector<std::string> kJoints = {"j1", "j2", "j3", "j4", "j5", "j6"};

teleop::DescriptorFfi descriptor() {
  teleop::DescriptorFfi d;
  d.robot_id = "soak-arm";
  d.profile = "sim6";
  d.groups.push_back({.name = "arm", .names = kJoints});
  d.control_hz = g_hz;
  return d;
}

// A slow sweep inside the slew limit.
class Operator final : public teleop::OperatorCallbacks {
 public:
  teleop::DescriptorFfi descriptor() override { return ::descriptor(); }
  teleop::TeleopResult<teleop::JointMap> read_joints() override {
    const double t = static_cast<double>(n_++) / static_cast<double>(g_hz);
    teleop::JointMap m;
    for (std::size_t i = 0; i < kJoints.size(); ++i)
      m[kJoints[i]] = 0.2 * std::sin(0.5 * t + static_cast<double>(i));
    return m;
  }

 private:
  std::uint64_t n_ = 0;
};

// The end of a soak thread's periodic loop: the thread waits between its steps with wait_for,
// which returns true (at once) when its owner has called stop(); the owner then joins it.
class StopSignal {
 public:
  bool wait_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, period, [this] { return stopped_; });
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Prints the allocator's view every few seconds until the process is asked to stop, so that
// the soak can set the heap in use beside the resident set: "HEAP <in use> <held> <free>
// <mmapped> MB" (held: taken from the system by the allocator, in use or free, mmapped
// blocks included; free: held in the arenas but not in use; mmapped: blocks mapped on their
// own). With a dump prefix (--dump, beside the role's log) it also writes the allocator's own
// report (malloc_info: each arena's free chunks by size) once a minute, as
// PREFIX-malloc-MM.xml, so that the arenas at two minutes can be set beside those at ten.
class HeapReporter {
 public:
  explicit HeapReporter(std::string dump_prefix = {})
      : dump_prefix_(std::move(dump_prefix)), thread_([this] {
          for (std::uint64_t n = 0;; ++n) {
            const struct mallinfo2 m = ::mallinfo2();
            std::printf("HEAP %.3f %.3f %.3f %.3f MB\n",
                        static_cast<double>(m.uordblks + m.hblkhd) / 1e6,
                        static_cast<double>(m.arena + m.hblkhd) / 1e6,
                        static_cast<double>(m.fordblks) / 1e6, static_cast<double>(m.hblkhd) / 1e6);
            std::fflush(stdout);
            if (!dump_prefix_.empty() && n % 12 == 0) dump(n / 12);
            if (stop_.wait_for(5s)) break;
          }
        }) {}
  ~HeapReporter() {
    stop_.stop();
    thread_.join();
  }
  HeapReporter(const HeapReporter&) = delete;
  HeapReporter& operator=(const HeapReporter&) = delete;

 private:
  void dump(std::uint64_t minute) const {
    char name[32];
    std::snprintf(name, sizeof name, "-malloc-%02llu.xml", static_cast<unsigned long long>(minute));
    if (FILE* f = std::fopen((dump_prefix_ + name).c_str(), "w")) {
      ::malloc_info(0, f);
      std::fclose(f);
    }
  }

  std::string dump_prefix_;
  StopSignal stop_;
  std::thread thread_;
};

// Gives the allocator's free memory back to the system every `period` (malloc_trim(0): the
// free pages inside every heap, not only at a heap's top), from a thread of its own
// ("soak-trim", nice 19) that waits on a condition variable between trims and is joined when
// the trimmer goes. Measured, not shipped: the run program does not trim (README, "Memory
// over hours"). A trim holds each heap's lock in turn while it walks that heap.
class AllocatorTrimmer {
 public:
  struct Stats {
    std::uint64_t trims = 0;
    std::uint64_t released = 0;  // trims that gave memory back
    double total_ms = 0;
    double max_ms = 0;
  };

  explicit AllocatorTrimmer(std::chrono::milliseconds period)
      : period_(period), thread_([this] { run(); }) {}
  ~AllocatorTrimmer() {
    stop_.stop();
    thread_.join();
  }
  AllocatorTrimmer(const AllocatorTrimmer&) = delete;
  AllocatorTrimmer& operator=(const AllocatorTrimmer&) = delete;

  Stats stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "soak-trim");
    // Linux takes a thread's id for the nice value of that thread alone.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    while (!stop_.wait_for(period_)) {
      const auto began = Clock::now();
      const bool released = ::malloc_trim(0) == 1;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      std::lock_guard lock(mu_);
      ++stats_.trims;
      if (released) ++stats_.released;
      stats_.total_ms += ms;
      stats_.max_ms = std::max(stats_.max_ms, ms);
    }
  }

  const std::chrono::milliseconds period_;
  mutable std::mutex mu_;  // stats_
  Stats stats_;
  StopSignal stop_;
  std::thread thread_;
};

// How long each call of a paced loop's step took, wall time and the thread's CPU time, in
// fixed bins (1 us wide up to 20 ms, one bin beyond): "TICKS <what> n=... wall p50/p99/p99.9/max
// ... cpu ..." at the end. A step whose wall time runs far past its CPU time waited (for a
// lock, the processor); the allocator's trims and arenas show up here.
class StepTimes {
 public:
  void add(double wall_us, double cpu_us) {
    wall_.add(wall_us);
    cpu_.add(cpu_us);
  }
  void print(const char* what) const {
    std::printf(
        "TICKS %s n=%llu wall p50 %.0f p99 %.0f p99.9 %.0f max %.0f us, over 1 ms %llu; cpu p50 "
        "%.0f p99 %.0f p99.9 %.0f max %.0f us\n",
        what, static_cast<unsigned long long>(wall_.n), wall_.at(0.5), wall_.at(0.99),
        wall_.at(0.999), wall_.max, static_cast<unsigned long long>(wall_.over(1000)), cpu_.at(0.5),
        cpu_.at(0.99), cpu_.at(0.999), cpu_.max);
  }

 private:
  struct Bins {
    static constexpr std::size_t kBins = 20000;
    std::vector<std::uint64_t> count = std::vector<std::uint64_t>(kBins + 1, 0);
    std::uint64_t n = 0;
    double max = 0;
    void add(double us) {
      ++n;
      max = std::max(max, us);
      ++count[std::min(kBins, static_cast<std::size_t>(std::max(0.0, us)))];
    }
    double at(double q) const {
      if (n == 0) return 0;
      const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(n)));
      std::uint64_t seen = 0;
      for (std::size_t i = 0; i < count.size(); ++i) {
        seen += count[i];
        if (seen >= rank) return std::min(max, static_cast<double>(i + 1));
      }
      return max;
    }
    std::uint64_t over(std::size_t us) const {
      std::uint64_t c = 0;
      for (std::size_t i = us; i < count.size(); ++i) c += count[i];
      return c;
    }
  };
  Bins wall_, cpu_;
};

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Calls tick() at hz until the process is asked to stop; with `times`, times each call.
template <class Tick>
void paced(std::uint32_t hz, std::atomic<std::uint64_t>& ticks, Tick tick,
           StepTimes* times = nullptr) {
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / static_cast<double>(hz)));
  auto next = Clock::now();
  while (!g_stop.load()) {
    const auto began = Clock::now();
    const double cpu_began = times ? thread_cpu_us() : 0.0;
    tick();
    if (times)
      times->add(std::chrono::duration<double, std::micro>(Clock::now() - began).count(),
                 thread_cpu_us() - cpu_began);
    ++ticks;
    next += period;
    if (next < Clock::now()) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
}

teleop::SessionConfig session(const std::string& base, const std::string& meeting,
                              const char* name) {
  teleop::SessionConfig c;
  c.meeting_id = meeting;
  c.name = name;
  c.robot_id = "soak-arm";
  c.loopback = false;
  c.token = teleop::test::kStandInToken;
  c.signaling_base_url = base;
  return c;
}

int run_follower(const std::string& base, const std::string& meeting,
                 const std::string& record_root) {
  teleop::FollowerSettings fs;
  fs.control_hz = g_hz;
  fs.observation_hz = 30;
  fs.cameras.push_back({.label = "front",
                        .width = 320,
                        .height = 240,
                        .fps = 15,
                        .pushed = false,
                        .device = "",
                        .fourcc = ""});
  fs.cameras.push_back({.label = "wrist",
                        .width = 320,
                        .height = 240,
                        .fps = 15,
                        .pushed = false,
                        .device = "",
                        .fourcc = ""});
  fs.safety.slew = 0.5;
  fs.auto_episode = false;
  auto arm = std::make_shared<teleop::tools::SimHostArm>(::descriptor(), kJoints);
  teleop::FollowerHandle follower(session(base, meeting, "robot"), fs, arm);
  if (auto r = follower.connect(); !r) {
    std::printf("FAILED follower connect: %s\n", r.error().message().c_str());
    return 1;
  }
  if (!record_root.empty()) {
    if (auto r = follower.start_recording(record_root); !r) {
      std::printf("FAILED follower recording: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::printf("UP\n");
  std::fflush(stdout);
  HeapReporter heap(g_dump_prefix);
  std::atomic<std::uint64_t> ticks{0};
  std::uint64_t episodes = 0;
  StepTimes times;
  paced(
      g_hz, ticks,
      [&] {
        auto plan = follower.tick(0);
        if (!plan) return;
        for (const auto& e : plan->events) {
          if (e.kind == "episode" && e.payload.str().find("\"start\"") != std::string::npos)
            ++episodes;
        }
      },
      &times);
  times.print("follower");
  std::printf("SUMMARY follower ticks=%llu arm_writes=%llu episodes_started=%llu\n",
              static_cast<unsigned long long>(ticks.load()),
              static_cast<unsigned long long>(arm->writes()),
              static_cast<unsigned long long>(episodes));
  std::fflush(stdout);
  if (!record_root.empty()) follower.stop_recording();
  follower.disconnect();
  return 0;
}

int run_leader(const std::string& base, const std::string& meeting) {
  teleop::LeaderSettings ls;
  ls.publish_hz = g_hz;
  ls.robot_id = "soak-arm";
  teleop::LeaderHandle leader(session(base, meeting, "operator"), ls, std::make_shared<Operator>());
  if (auto r = leader.connect(); !r) {
    std::printf("FAILED leader connect: %s\n", r.error().message().c_str());
    return 1;
  }
  HeapReporter heap(g_dump_prefix);
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> link_losses{0};
  std::atomic<bool> link_back{false};
  StepTimes times;  // the station's, read after it is joined
  std::thread station([&] {
    paced(
        g_hz, ticks,
        [&] {
          auto e = leader.tick(0);
          if (!e.ok()) return;
          events += e->size();
          for (const auto& event : *e) {
            if (event.kind == "disconnected") {
              ++link_losses;
              link_back = false;
            } else if (event.kind == "reconnected") {
              link_back = true;
            }
          }
        },
        &times);
  });
  bool ready = wait_until([&] { return !leader.robot_peer().empty(); }, kSetUpWait);
  if (ready) {
    leader.claim();
    ready = wait_until([&] { return leader.has_control(); }, kSetUpWait) &&
            leader.hold_deadman(true).ok() &&
            wait_until([&] { return leader.applied_seq() > 0; }, kSetUpWait);
  }
  if (ready) {
    std::printf("READY\n");
  } else {
    std::printf("FAILED leader set-up (adoption, control, first command)\n");
  }
  std::fflush(stdout);
  // After a lost link, control is claimed again once the link is back (at most once a
  // second while it is not granted), and the deadman held again once it is.
  std::uint64_t reclaims = 0;
  auto last_claim = Clock::now() - 1h;
  // With episodes, one follows another: the end of one and the start of the next.
  std::uint64_t episodes = 0;
  const auto episode_length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_episode_s));
  auto episode_due = Clock::now();
  while (!g_stop.load()) {
    std::this_thread::sleep_for(50ms);
    if (ready && g_episode_s > 0 && Clock::now() >= episode_due) {
      if (episodes > 0) leader.request_episode("end", "soak", true);
      leader.request_episode("start", "soak", std::nullopt);
      ++episodes;
      episode_due = Clock::now() + episode_length;
    }
    if (!ready || !link_back.load()) continue;
    if (!leader.has_control()) {
      if (Clock::now() - last_claim >= 1s) {
        leader.claim();
        last_claim = Clock::now();
      }
    } else if (leader.hold_deadman(true).ok()) {
      link_back = false;
      ++reclaims;
    }
  }
  station.join();
  times.print("leader");
  std::string counters;
  for (const auto& [name, value] : leader.counters()) {
    if (value != 0) counters += " " + name + "=" + std::to_string(value);
  }
  std::printf(
      "SUMMARY leader ticks=%llu events=%llu applied_seq=%d has_control=%d link_losses=%llu "
      "reclaims=%llu episodes_asked=%llu%s\n",
      static_cast<unsigned long long>(ticks.load()), static_cast<unsigned long long>(events.load()),
      leader.applied_seq(), leader.has_control() ? 1 : 0,
      static_cast<unsigned long long>(link_losses.load()),
      static_cast<unsigned long long>(reclaims), static_cast<unsigned long long>(episodes),
      counters.c_str());
  std::fflush(stdout);
  if (episodes > 0) leader.request_episode("end", "soak", true);
  leader.disconnect();
  return ready ? 0 : 1;
}

// The recorder: adopts the robot, records its episodes and takes each closed one as an
// uploader would, pumping kRecorderHz times a second until asked to stop.
int run_recorder(const std::string& base, const std::string& meeting,
                 const std::string& record_root) {
  teleop::RecorderSettings rs;
  rs.root = record_root;
  teleop::RecorderHandle recorder(session(base, meeting, "recorder"), rs);
  if (auto r = recorder.connect(); !r) {
    std::printf("FAILED recorder connect: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("UP\n");
  std::fflush(stdout);
  HeapReporter heap(g_dump_prefix);
  std::atomic<std::uint64_t> pumps{0};
  std::uint64_t failed_pumps = 0;
  std::uint64_t closed = 0;
  StepTimes times;
  paced(
      kRecorderHz, pumps,
      [&] {
        if (!recorder.pump()) ++failed_pumps;
        closed += recorder.take_closed_episodes().size();
      },
      &times);
  times.print("recorder");
  const std::string stats = recorder.stats();
  recorder.close("left");
  closed += recorder.take_closed_episodes().size();
  std::printf("SUMMARY recorder pumps=%llu failed_pumps=%llu episodes_closed=%llu failure=%s\n",
              static_cast<unsigned long long>(pumps.load()),
              static_cast<unsigned long long>(failed_pumps),
              static_cast<unsigned long long>(closed),
              recorder.recording_failure().value_or("none").c_str());
  std::printf("STATS %s\n", stats.c_str());
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// The soak

struct ProcSample {
  double rss_mb = 0;
  double anon_mb = 0;  // the resident set's anonymous pages (heap, stacks, arenas)
  double file_mb = 0;  // and those of mapped files (code touched for the first time)
  long threads = 0;
  long fds = 0;
  double cpu_s = 0;  // user + system time of all its threads
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[96];
  std::snprintf(text, sizeof text, "load %.1f %.1f %.1f on %ld cores", one, five, fifteen,
                ::sysconf(_SC_NPROCESSORS_ONLN));
  return text;
}

std::optional<ProcSample> sample(pid_t pid) {
  ProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream statm(dir + "/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  s.rss_mb = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    if (line.rfind("RssAnon:", 0) == 0) s.anon_mb = std::stod(line.substr(8)) * 1024 / 1e6;
    if (line.rfind("RssFile:", 0) == 0) s.file_mb = std::stod(line.substr(8)) * 1024 / 1e6;
  }
  {
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; i <= 13 && rest >> field; ++i) {
      }
      rest >> utime >> stime;
      s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// The process below `root` (itself included, at most a few levels down) that runs `exe`.
pid_t find_role_process(pid_t root, const std::string& exe) {
  std::vector<pid_t> level{root};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<pid_t> next;
    for (pid_t p : level) {
      std::error_code ec;
      const auto target =
          std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).string();
      if (!ec && target == exe) return p;
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(it->path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      long parent = 0;
      rest >> state >> parent;
      for (pid_t p : level) {
        if (parent == p) next.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    level = std::move(next);
  }
  return -1;
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const auto n = static_cast<double>(x.size());
  if (x.size() < 2) return NAN;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? NAN : (n * sxy - sx * sy) / d;
}

struct Series {
  std::vector<double> cpu_s;
  std::vector<double> minutes;
  std::vector<double> rss_mb;
  std::vector<long> threads;
  std::vector<long> fds;
  std::vector<double> heap_in_use_mb;  // the role's last HEAP line at each sample
  std::vector<double> heap_held_mb;
  std::vector<double> heap_free_mb;
  std::vector<double> heap_mmapped_mb;
  std::vector<double> anon_mb;
  std::vector<double> file_mb;

  double slope_all() const { return slope(minutes, rss_mb); }
  double slope_second_half() const {
    const std::size_t from = minutes.size() / 2;
    return slope(
        std::vector<double>(minutes.begin() + static_cast<std::ptrdiff_t>(from), minutes.end()),
        std::vector<double>(rss_mb.begin() + static_cast<std::ptrdiff_t>(from), rss_mb.end()));
  }
};

// One role's process and what was seen of it.
struct RoleRun {
  std::string name;
  std::unique_ptr<teleop::test::ChildProcess> process;  // the role, or its wrapper
  pid_t pid = -1;                                       // the role itself
  Series series;
  std::string summary;
  std::string stats;  // the recorder's statistics at its end
  std::string ticks;  // its paced loop's step times (TICKS)
  std::string trims;  // its allocator trims (TRIM, with --trim)
};

struct Phase {
  double loss = 0;
  bool ok = false;
  std::string failure;
  std::vector<RoleRun> roles;
  double wall_minutes = 0;
  std::string load_start;
  std::string load_end;
};

std::string drop_rule(double p) {
  char text[160];
  std::snprintf(text, sizeof text,
                "INPUT -p udp -m statistic --mode random --probability %.3f -j DROP", p);
  return text;
}

// Adds the rule now and deletes it when it goes.
class LossRule {
 public:
  explicit LossRule(double p) : rule_(drop_rule(p)) {
    added_ = std::system(("iptables -A " + rule_ + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~LossRule() {
    if (added_) (void)std::system(("iptables -D " + rule_ + " >/dev/null 2>&1").c_str());
  }
  LossRule(const LossRule&) = delete;
  LossRule& operator=(const LossRule&) = delete;
  bool added() const { return added_; }

 private:
  std::string rule_;
  bool added_ = false;
};

std::string last_line_starting(const teleop::test::ChildProcess& p, const std::string& prefix) {
  std::istringstream in(p.output());
  std::string found;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) found = line;
  }
  return found;
}

struct HeapView {
  double in_use = 0, held = 0, free = 0, mmapped = 0;
};

// The role's last "HEAP <in use> <held> <free> <mmapped> MB" line; zeros before the first.
HeapView last_heap(const teleop::test::ChildProcess& p) {
  std::istringstream line(last_line_starting(p, "HEAP "));
  std::string word;
  HeapView h;
  line >> word >> h.in_use >> h.held >> h.free >> h.mmapped;
  return h;
}

// A copy of the role's memory map with each mapping's resident size, at the first sample and
// at the last, beside its log: which mapping grew (the main heap, a thread's arena, stacks,
// a library's pages).
// (Read as a stream: a file under /proc reports no size, so a copy of the file copies nothing.)
void save_smaps(pid_t pid, const std::filesystem::path& to) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ofstream out(to);
  out << in.rdbuf();
}

struct Wraps {
  std::string follower;
  std::string leader;
  std::string recorder;
  bool kill_at_end = false;
};

// The role's command line, under `wrap` when one is given.
std::vector<std::string> role_command(const std::string& wrap, std::vector<std::string> argv) {
  if (wrap.empty()) return argv;
  std::string line = "exec " + wrap;
  for (const auto& a : argv) line += " " + quoted(a);
  return {"/bin/sh", "-c", line};
}

// Asks the role to end (through its wrapper, which then finishes its own work).
// With --kill-at-end the role is killed instead, so that a heap profiler wrapping it reports
// what was live at the last sample as not freed; the wrapper is given time to write it out.
void stop_role(teleop::test::ChildProcess& wrapper, pid_t role, bool kill_at_end) {
  if (kill_at_end && role > 0 && role != wrapper.pid()) {
    ::kill(role, SIGKILL);
    (void)wrapper.exited(std::chrono::seconds(300));
  } else if (role > 0 && role != wrapper.pid()) {
    ::kill(role, SIGTERM);
  }
  wrapper.terminate(std::chrono::seconds(120));
}

Phase run_phase(double loss, std::chrono::seconds duration, std::chrono::seconds interval,
                std::chrono::seconds warm_up, std::chrono::seconds heal, const std::string& self,
                const std::filesystem::path& logs, const std::filesystem::path& records,
                const Wraps& wraps) {
  Phase phase;
  phase.loss = loss;
  const std::string meeting = loss > 0 ? "soak-lossy" : "soak-clear";
  teleop::test::StandInProcess standin({"--media", "--room", meeting}, 60s);
  if (!standin.up()) {
    phase.failure = "the room stand-in did not start";
    return phase;
  }
  ::setenv("ZENTROVA_ICE_SERVERS_KEY", teleop::test::kStandInAesKey, 1);
  ::setenv("ZENTROVA_ICE_SERVERS_IV", teleop::test::kStandInAesIv, 1);
  ::setenv(std::string(teleop::kRoomCaFileVariable).c_str(), standin.ca_path().c_str(), 1);
  ::setenv(std::string(teleop::kIceAddressesVariable).c_str(), "127.0.0.1", 1);
  const std::string base = standin.https_base();
  const std::string tag = loss > 0 ? "lossy" : "clear";
  const bool recording = g_episode_s > 0;
  const auto start_role = [&](const std::string& name, const std::string& wrap,
                              const char* ready_line) -> RoleRun* {
    std::vector<std::string> argv = {self,
                                     "--role",
                                     name,
                                     "--base",
                                     base,
                                     "--meeting",
                                     meeting,
                                     "--hz",
                                     std::to_string(g_hz),
                                     "--dump",
                                     (logs / (name + "-" + tag)).string()};
    if (g_run_allocator) argv.push_back("--run-allocator");
    if (g_trim_s > 0) argv.insert(argv.end(), {"--trim", std::to_string(g_trim_s)});
    if (recording) {
      argv.insert(argv.end(), {"--episode-seconds", std::to_string(g_episode_s)});
      if (name != "leader") {
        std::filesystem::create_directories(records / tag / name);
        argv.insert(argv.end(), {"--record", (records / tag / name).string()});
      }
    }
    RoleRun& role = phase.roles.emplace_back();
    role.name = name;
    role.process = std::make_unique<teleop::test::ChildProcess>(
        role_command(wrap, argv), (logs / (name + "-" + tag + ".log")).string());
    if (!role.process->wait_for_line(ready_line, kSetUpWait)) {
      phase.failure =
          "the " + name + " did not get ready (" + ready_line + "):\n" + role.process->output();
      return nullptr;
    }
    return &role;
  };
  phase.roles.reserve(3);
  if (!start_role("follower", wraps.follower, "UP")) return phase;
  if (recording && !start_role("recorder", wraps.recorder, "UP")) return phase;
  if (!start_role("leader", wraps.leader, "READY")) return phase;
  std::this_thread::sleep_for(warm_up);  // past the start-up transient
  for (auto& role : phase.roles) {
    role.pid = find_role_process(role.process->pid(), self);
    if (role.pid <= 0) {
      phase.failure = "the role processes were not found below their wrappers";
      return phase;
    }
  }
  std::optional<LossRule> rule;
  if (loss > 0) {
    rule.emplace(loss);
    if (!rule->added()) {
      phase.failure = "iptables could not add the drop rule";
      return phase;
    }
  }
  const auto all_running = [&] {
    for (const auto& role : phase.roles) {
      if (!role.process->running()) return false;
    }
    return true;
  };
  const auto start = Clock::now();
  phase.load_start = load_average();
  for (auto next = start;; next += interval) {
    std::this_thread::sleep_until(next);
    if (!all_running()) {
      phase.failure = "a role process ended during the soak";
      break;
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
    std::vector<std::optional<ProcSample>> samples;
    for (const auto& role : phase.roles) samples.push_back(sample(role.pid));
    bool whole = true;
    for (const auto& x : samples) whole = whole && x.has_value();
    if (!whole) continue;
    std::string line = "  " + tag + " t=";
    char text[160];
    std::snprintf(text, sizeof text, "%5.2f min", t);
    line += text;
    for (std::size_t i = 0; i < phase.roles.size(); ++i) {
      RoleRun& role = phase.roles[i];
      const ProcSample& x = *samples[i];
      const auto h = last_heap(*role.process);
      Series& series = role.series;
      series.heap_in_use_mb.push_back(h.in_use);
      series.heap_held_mb.push_back(h.held);
      series.heap_free_mb.push_back(h.free);
      series.heap_mmapped_mb.push_back(h.mmapped);
      series.anon_mb.push_back(x.anon_mb);
      series.file_mb.push_back(x.file_mb);
      series.minutes.push_back(t);
      series.rss_mb.push_back(x.rss_mb);
      series.threads.push_back(x.threads);
      series.fds.push_back(x.fds);
      series.cpu_s.push_back(x.cpu_s);
      std::snprintf(text, sizeof text, "  %s %7.2f MB (heap %6.2f of %6.2f) %3ld thr %3ld fds",
                    role.name.c_str(), x.rss_mb, h.in_use, h.held, x.threads, x.fds);
      line += text;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    const bool last = Clock::now() - start >= duration;
    if (phase.roles.front().series.minutes.size() == 1 || last) {
      for (const auto& role : phase.roles)
        save_smaps(role.pid,
                   logs / (role.name + "-" + tag + (last ? "-last" : "-first") + ".smaps"));
    }
    if (last) break;
  }
  phase.wall_minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
  phase.load_end = load_average();
  rule.reset();  // heal the link before the roles leave
  if (loss > 0 && heal.count() > 0 && phase.failure.empty()) {
    std::printf("  %s healed: the roles run %lld s more\n", tag.c_str(),
                static_cast<long long>(heal.count()));
    std::fflush(stdout);
    const auto until = Clock::now() + heal;
    while (Clock::now() < until && !g_stop.load() && all_running())
      std::this_thread::sleep_for(200ms);
  }
  // The leader first (it ends the open episode), the follower last.
  for (auto it = phase.roles.rbegin(); it != phase.roles.rend(); ++it) {
    stop_role(*it->process, it->pid, wraps.kill_at_end);
    it->summary = last_line_starting(*it->process, "SUMMARY");
    it->stats = last_line_starting(*it->process, "STATS");
    it->ticks = last_line_starting(*it->process, "TICKS");
    it->trims = last_line_starting(*it->process, "TRIM");
  }
  phase.ok = phase.failure.empty();
  return phase;
}

void print_series(const char* role, const Series& s) {
  if (s.rss_mb.empty()) return;
  std::printf(
      "  %-8s rss %7.2f -> %7.2f MB  slope %+6.2f MB/min  (second half %+6.2f)  "
      "threads %ld -> %ld  fds %ld -> %ld  cpu %.1f s\n",
      role, s.rss_mb.front(), s.rss_mb.back(), s.slope_all(), s.slope_second_half(),
      s.threads.front(), s.threads.back(), s.fds.front(), s.fds.back(),
      s.cpu_s.back() - s.cpu_s.front());
  std::printf("  %-8s rss growth %+.2f %% over %.1f min (first sample to last)", "",
              s.rss_mb.front() > 0 ? 100.0 * (s.rss_mb.back() / s.rss_mb.front() - 1.0) : 0.0,
              s.minutes.back() - s.minutes.front());
  // Beside it, from the first sample at minute 1 or later: with episodes of 60 s and a warm-up
  // of 60 s, the first episode's close falls on the first sample; from minute 1 on, the warm-up
  // has covered one whole episode with its close.
  for (std::size_t i = 0; i < s.minutes.size(); ++i) {
    if (s.minutes[i] < 1.0) continue;
    if (s.rss_mb[i] > 0)
      std::printf("; %+.2f %% from minute %.1f", 100.0 * (s.rss_mb.back() / s.rss_mb[i] - 1.0),
                  s.minutes[i]);
    break;
  }
  std::printf("\n");
  std::printf(
      "  %-8s heap in use %6.2f -> %6.2f MB  slope %+6.2f MB/min; held by the allocator "
      "%6.2f -> %6.2f MB  slope %+6.2f MB/min\n",
      "", s.heap_in_use_mb.front(), s.heap_in_use_mb.back(), slope(s.minutes, s.heap_in_use_mb),
      s.heap_held_mb.front(), s.heap_held_mb.back(), slope(s.minutes, s.heap_held_mb));
  const auto growth = [](const std::vector<double>& v) { return v.back() - v.front(); };
  std::printf(
      "  %-8s from the first sample to the last: resident anonymous %+.2f MB, files %+.2f MB; "
      "heap in use %+.2f MB, held free %+.2f MB, mapped on its own %+.2f MB\n",
      "", growth(s.anon_mb), growth(s.file_mb), growth(s.heap_in_use_mb), growth(s.heap_free_mb),
      growth(s.heap_mmapped_mb));
  // From minute 2 on (past any fill that the warm-up left), by least squares.
  std::vector<double> t2, in_use2, free2, anon2;
  for (std::size_t i = 0; i < s.minutes.size(); ++i) {
    if (s.minutes[i] < 2.0) continue;
    t2.push_back(s.minutes[i]);
    in_use2.push_back(s.heap_in_use_mb[i]);
    free2.push_back(s.heap_free_mb[i]);
    anon2.push_back(s.anon_mb[i]);
  }
  if (t2.size() >= 2)
    std::printf(
        "  %-8s from minute 2: slope resident anonymous %+.3f, heap in use %+.3f, held free "
        "%+.3f MB/min\n",
        "", slope(t2, anon2), slope(t2, in_use2), slope(t2, free2));
}

int run_soak(double minutes, double loss, double interval_s, double warm_up_s, double heal_s,
             const std::string& logs_dir, const std::string& phases_wanted, const Wraps& wraps) {
  if (std::system("iptables -L INPUT -n >/dev/null 2>&1") != 0) {
    std::printf(
        "iptables is not usable here (scripts/bootstrap.sh installs it): no lossy phase "
        "can be made\n");
    return 1;
  }
  const std::string self = self_path();
  teleop::testing::TempDir temp("soak");
  std::filesystem::path logs = temp.path();
  if (!logs_dir.empty()) {
    logs = std::filesystem::absolute(logs_dir);
    std::filesystem::create_directories(logs);
  }
  const auto duration = std::chrono::seconds(static_cast<long>(std::lround(minutes * 60)));
  const auto interval = std::chrono::seconds(std::max(1L, std::lround(interval_s)));
  const auto warm_up = warm_up_s > 0 ? std::chrono::seconds(std::lround(warm_up_s)) : interval;
  std::printf(
      "soak: %.1f min per phase at %u Hz, warm-up %lld s, samples every %lld s, loss %.0f %% of "
      "incoming UDP; %s; allocator: %s, trim every %g s (GLIBC_TUNABLES %s)\n",
      minutes, g_hz, static_cast<long long>(warm_up.count()),
      static_cast<long long>(interval.count()), loss * 100,
      g_episode_s > 0 ? ("recording episodes of " + std::to_string(g_episode_s) + " s").c_str()
                      : "no recording",
      g_run_allocator ? "the run program's" : "glibc's defaults", g_trim_s,
      std::getenv("GLIBC_TUNABLES") ? std::getenv("GLIBC_TUNABLES") : "unset");
  std::vector<Phase> phases;
  for (double p : {0.0, loss}) {
    if (phases_wanted != "both" && phases_wanted != (p > 0 ? "lossy" : "clear")) continue;
    std::printf("phase: %s\n", p > 0 ? "lossy" : "no loss");
    std::fflush(stdout);
    phases.push_back(run_phase(p, duration, interval, warm_up,
                               std::chrono::seconds(std::lround(heal_s)), self, logs,
                               temp.path() / "recordings", wraps));
  }
  std::printf("\nRSS slope per minute (least squares over every sample)\n");
  bool all_ok = true;
  for (const auto& ph : phases) {
    std::printf("%s (UDP loss %.0f %%)%s\n", ph.loss > 0 ? "lossy" : "clear", ph.loss * 100,
                ph.ok ? "" : " FAILED");
    std::printf("  wall %.2f min sampled; %s at the start, %s at the end\n", ph.wall_minutes,
                ph.load_start.c_str(), ph.load_end.c_str());
    if (!ph.ok) {
      std::printf("  %s\n", ph.failure.c_str());
      all_ok = false;
    }
    for (const auto& role : ph.roles) print_series(role.name.c_str(), role.series);
    for (const auto& role : ph.roles) {
      if (!role.summary.empty()) std::printf("  %s\n", role.summary.c_str());
      if (!role.stats.empty()) std::printf("  %s\n", role.stats.c_str());
      if (!role.ticks.empty()) std::printf("  %s\n", role.ticks.c_str());
      if (!role.trims.empty()) std::printf("  %s\n", role.trims.c_str());
    }
  }
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 3;
  double loss = 0.3;
  double interval = 10;
  double heal = 0;
  double warm_up = 0;
  long hz = 200;
  std::string role, base, meeting, logs_dir, record_root;
  std::string phases = "both";
  Wraps wraps;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
    if (args[i] == "--role") {
      role = value();
    } else if (args[i] == "--base") {
      base = value();
    } else if (args[i] == "--meeting") {
      meeting = value();
    } else if (args[i] == "--loss") {
      loss = std::atof(value().c_str());
    } else if (args[i] == "--logs") {
      logs_dir = value();
    } else if (args[i] == "--phases") {
      phases = value();
    } else if (args[i] == "--follower-wrap") {
      wraps.follower = value();
    } else if (args[i] == "--leader-wrap") {
      wraps.leader = value();
    } else if (args[i] == "--recorder-wrap") {
      wraps.recorder = value();
    } else if (args[i] == "--run-allocator") {
      g_run_allocator = true;
    } else if (args[i] == "--trim") {
      g_trim_s = std::atof(value().c_str());
    } else if (args[i] == "--kill-at-end") {
      wraps.kill_at_end = true;
    } else if (args[i] == "--recorder") {
      g_episode_s = 60;
      if (i + 1 < args.size() && std::atof(args[i + 1].c_str()) > 0 &&
          args[i + 1].find_first_not_of("0123456789.") == std::string::npos)
        g_episode_s = std::atof(value().c_str());
    } else if (args[i] == "--episode-seconds") {
      g_episode_s = std::atof(value().c_str());
    } else if (args[i] == "--dump") {
      g_dump_prefix = value();
    } else if (args[i] == "--record") {
      record_root = value();
    } else if (args[i] == "--interval") {
      interval = std::atof(value().c_str());
    } else if (args[i] == "--heal") {
      heal = std::atof(value().c_str());
    } else if (args[i] == "--hz") {
      hz = std::strtol(value().c_str(), nullptr, 10);
    } else if (args[i] == "--warm-up") {
      warm_up = std::atof(value().c_str());
    } else if (args[i] == "-h" || args[i] == "--help") {
      std::printf(
          "usage: %s [MINUTES] [--loss P] [--interval SECONDS] [--logs DIR] [--heal SECONDS]\n"
          "          [--phases both|clear|lossy] [--follower-wrap CMD] [--leader-wrap CMD]\n"
          "          [--hz HZ] [--warm-up SECONDS] [--recorder [EPISODE_SECONDS]]\n"
          "          [--recorder-wrap CMD] [--kill-at-end] [--run-allocator] [--trim SECONDS]\n",
          argv[0]);
      return 0;
    } else {
      minutes = std::atof(args[i].c_str());
    }
  }
  if (hz < 1 || hz > 2000) {
    std::printf("--hz takes 1..2000\n");
    return 2;
  }
  g_hz = static_cast<std::uint32_t>(hz);
  if (!role.empty()) {
    if (g_run_allocator) {
      // As the run program: started again once with the caches off, then the threshold.
      const auto restart = teleop::tools::restart_for_allocator(false, argv);
      const auto choice = teleop::tools::apply_allocator_choice(
          false, [](const char* name) { return std::getenv(name); }, restart);
      std::printf("ALLOCATOR %s\n", choice.note.c_str());
    }
    struct sigaction sa {};
    sa.sa_handler = on_term;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    std::optional<AllocatorTrimmer> trimmer;
    if (g_trim_s > 0) trimmer.emplace(std::chrono::milliseconds(std::lround(g_trim_s * 1000)));
    int status = 2;
    if (role == "follower")
      status = run_follower(base, meeting, record_root);
    else if (role == "leader")
      status = run_leader(base, meeting);
    else if (role == "recorder")
      status = run_recorder(base, meeting, record_root);
    else
      std::printf("unknown role %s\n", role.c_str());
    if (trimmer) {
      const auto t = trimmer->stats();
      std::printf(
          "TRIM %s every %.0f s: %llu trims (%llu gave memory back), mean %.2f ms, max %.2f ms\n",
          role.c_str(), g_trim_s, static_cast<unsigned long long>(t.trims),
          static_cast<unsigned long long>(t.released),
          t.trims > 0 ? t.total_ms / static_cast<double>(t.trims) : 0.0, t.max_ms);
      std::fflush(stdout);
    }
    return status;
  }
  if (!(minutes > 0) || !(loss > 0 && loss < 1) || !(interval > 0) || !(heal >= 0) ||
      !(warm_up >= 0) || (phases != "both" && phases != "clear" && phases != "lossy")) {
    std::printf(
        "minutes and interval must be positive, heal and warm-up not negative, loss between 0 and "
        "1, "
        "phases both, clear or lossy\n");
    return 2;
  }
  if (const char* inside = std::getenv(kInsideVariable); inside && std::string(inside) == "1")
    return run_soak(minutes, loss, interval, warm_up, heal, logs_dir, phases, wraps);
  // The drop rule must never reach this machine's own firewall: run in a namespace of our own.
  if (std::system("unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1") != 0) {
    std::printf(
        "no private network namespace can be made here (unshare -n): the soak needs one "
        "for its loss rule\n");
    return 1;
  }
  std::string command = std::string("env ") + kInsideVariable +
                        "=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" \"$@\"' " +
                        quoted(self_path());
  for (const auto& a : args) command += " " + quoted(a);
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

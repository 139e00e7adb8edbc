// The runtimes' two loops on the calling thread: steps paced at a fixed rate
// (`run_paced`, behind every ticks(hz, n) and the camera publish threads), and ticks
// until an answer has come or a timeout passed (`wait_ticking`, behind perform_rpc and
// claim_control). Both run on the machine's clock, whatever the session clock does.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/result.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// Paced steps

// When the steps of a paced loop are due: each one period after the one before. A
// step that ends after its successor was due restarts the schedule from that moment,
// so a late loop goes on at its rate instead of bursting to catch up.
class PaceSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  PaceSchedule(Clock::duration period, Clock::time_point start) : period_(period), next_(start) {}

  // The period of a rate in steps per second (0 is read as 1).
  static Clock::duration period_of(std::uint32_t hz) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / static_cast<double>(std::max<std::uint32_t>(hz, 1))));
  }

  // After a step that ended at `now`: the instant to sleep until before the next step,
  // or nothing when it is due already (the schedule then restarts at `now`).
  std::optional<Clock::time_point> after_step(Clock::time_point now) {
    next_ += period_;
    if (next_ > now) return next_;
    next_ = now;
    return std::nullopt;
  }

  Clock::duration period() const noexcept { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// Sleeps until `wake` on the machine's monotonic clock (the clock behind
// std::chrono::steady_clock), on an absolute deadline: a signal or a late start does not
// stretch the sleep the way a relative one would.
inline void sleep_until_deadline(PaceSchedule::Clock::time_point wake) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch());
  if (since.count() <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The timer slack a paced loop runs with: the kernel may defer a wake-up by this much to
// batch it with others (50 us by default for ordinary threads).
inline constexpr unsigned long kPacedTimerSlackNs = 10'000;

// Sets the calling thread's timer slack for its lifetime and puts the old one back after.
// Where the kernel refuses, the thread keeps its slack.
class ScopedTimerSlack {
 public:
  explicit ScopedTimerSlack(unsigned long ns) {
    const int old = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (old > 0 && static_cast<unsigned long>(old) != ns &&
        prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0) == 0)
      old_ = static_cast<unsigned long>(old);
  }
  ~ScopedTimerSlack() {
    if (old_ != 0) (void)prctl(PR_SET_TIMERSLACK, old_, 0, 0, 0);
  }
  ScopedTimerSlack(const ScopedTimerSlack&) = delete;
  ScopedTimerSlack& operator=(const ScopedTimerSlack&) = delete;

 private:
  unsigned long old_ = 0;
};

// How a paced loop waits for its steps. All are off by default: they trade CPU time,
// memory or a host permission for a step that starts on time.
struct PacedOptions {
  // A SCHED_FIFO priority (1..99) for the loop's thread while the loop runs; 0 leaves the
  // thread's scheduling alone. Where the host does not permit it, a warning says so and
  // the loop runs at the thread's own priority. Only the loop's thread gets it: threads
  // the library starts run at normal priority whoever starts them.
  int realtime_priority = 0;
  // Locks the process's memory, present and future, into RAM before the loop runs
  // (lock_process_memory), so that a step never waits for a page to come back from
  // swap or to be faulted in. Where the host refuses, a warning says so.
  bool lock_memory = false;
  // Sleeps only until this long before each deadline and spins through the rest, which
  // costs up to this much CPU time per step; 0 sleeps through.
  std::chrono::microseconds spin{0};
};

// Puts the calling thread under SCHED_FIFO at a priority for its lifetime and back to its
// old policy after; a refusal is logged (naming `what` runs on) and leaves the thread as
// it was.
class ScopedRealtime {
 public:
  explicit ScopedRealtime(int priority, std::string_view what = "the paced loop") {
    if (priority <= 0) return;
    const pthread_t self = pthread_self();
    if (pthread_getschedparam(self, &old_policy_, &old_param_) != 0) return;
    sched_param p{};
    p.sched_priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO),
                                  sched_get_priority_max(SCHED_FIFO));
    const int rc = pthread_setschedparam(self, SCHED_FIFO, &p);
    if (rc == 0) {
      set_ = true;
    } else {
      TLOG_WARN("zentrova_teleop::loops",
                "real-time priority {} not permitted here (error {}): {} runs at normal "
                "priority",
                p.sched_priority, rc, what);
    }
  }
  ~ScopedRealtime() {
    if (set_) (void)pthread_setschedparam(pthread_self(), old_policy_, &old_param_);
  }
  // Whether the thread runs under the real-time policy now.
  bool active() const noexcept { return set_; }
  ScopedRealtime(const ScopedRealtime&) = delete;
  ScopedRealtime& operator=(const ScopedRealtime&) = delete;

 private:
  bool set_ = false;
  int old_policy_ = SCHED_OTHER;
  sched_param old_param_{};
};

// Locks every page of the process, present and future, into RAM for the rest of its life,
// so that a step never waits for a page to come back from swap. Done at most once per
// process; a refusal (no permission, or a lock limit smaller than the process) is logged
// once, naming `what` asked for it, and leaves the memory as it was. Whether the memory is
// locked now.
//
// The pages the process has are faulted in and locked at once (MCL_CURRENT). Later
// mappings are locked page by page as they are first touched (MCL_FUTURE with
// MCL_ONFAULT), not in full when mapped: with a plain MCL_FUTURE every new mapping (a
// thread's 8 MiB stack, a malloc arena, each mprotect that grows an arena) is populated in
// full inside the system call, under the address-space lock, and a real-time tick that
// takes a page fault or maps anything meanwhile waits for it (milliseconds per thread
// started). A page, once touched, stays locked either way; what a tick touches every
// period is touched in its first periods (prefault_stack covers its stack).
//
// Under a finite lock limit (RLIMIT_MEMLOCK) an unprivileged process locks only the pages
// it has: with future pages locked too, every allocation past the limit would fail, and
// the process with it. A warning says the newer pages stay unlocked.
inline bool lock_process_memory(std::string_view what = "the paced loop") {
  // Tried by the first caller; callers that come meanwhile wait for its answer.
  static const bool locked = [what] {
    rlimit limit{};
    const bool bounded = ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 &&
                         limit.rlim_cur != RLIM_INFINITY && ::geteuid() != 0;
    if (::mlockall(MCL_CURRENT) == 0) {
      if (bounded) {
        TLOG_WARN("zentrova_teleop::loops",
                  "memory locked up to now only: the lock limit ({} bytes) would make later "
                  "allocations fail; {} may fault in newer pages",
                  static_cast<unsigned long long>(limit.rlim_cur), what);
        return true;
      }
#ifdef MCL_ONFAULT
      // Only the flag for later mappings: the pages locked above stay locked.
      if (::mlockall(MCL_FUTURE | MCL_ONFAULT) == 0) return true;
#endif
      // A kernel without MCL_ONFAULT (before Linux 4.4) populates later mappings in full.
      if (::mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return true;
    }
    const int error = errno;
    TLOG_WARN("zentrova_teleop::loops",
              "locking the process's memory was refused (error {}): {} runs with memory that "
              "may be paged out",
              error, what);
    return false;
  }();
  return locked;
}

// Touches the top 256 KiB of the calling thread's stack, so that a real-time loop's first
// periods do not fault its stack pages in (with the memory locked they then stay in).
[[gnu::noinline]] inline void prefault_stack() {
  volatile unsigned char block[256 * 1024];
  for (std::size_t i = 0; i < sizeof(block); i += 4096) block[i] = 0;
}

// Runs step() n times at hz steps per second (0 is read as 1), each followed by the
// rest of its period, so n steps take n periods. A step that returns false ends the
// loop at once. The caller holds no lock across a step unless the step takes it, so
// other threads get their turn between steps. The loop sleeps on absolute deadlines with
// a small timer slack, so that a step starts close to when it is due.
template <class Step>
void run_paced(std::uint32_t hz, std::uint64_t n, Step&& step, PacedOptions options = {}) {
  const ScopedTimerSlack slack(kPacedTimerSlackNs);
  if (options.lock_memory) {
    (void)lock_process_memory();
    prefault_stack();
  }
  const ScopedRealtime realtime(options.realtime_priority);
  PaceSchedule schedule(PaceSchedule::period_of(hz), PaceSchedule::Clock::now());
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!step()) return;
    if (auto wake = schedule.after_step(PaceSchedule::Clock::now())) {
      if (options.spin.count() > 0) {
        sleep_until_deadline(*wake - options.spin);
        while (PaceSchedule::Clock::now() < *wake) {
        }
      } else {
        sleep_until_deadline(*wake);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Ticking until an answer

// The longest wait a runtime accepts: a day.
inline constexpr double kLongestWaitS = 86'400.0;

// A wait in seconds made safe for the machine clock: NaN and negative give 0, more
// than a day (or infinity) gives a day.
inline double bounded_wait_s(double s) {
  if (std::isnan(s) || s < 0.0) return 0.0;
  return std::min(s, kLongestWaitS);
}

enum class WaitEnd : std::uint8_t { Done, TimedOut };

// Looks at done(); until it holds and while timeout_s seconds of machine time (read
// through bounded_wait_s) have not passed, runs tick() and pauses for `pause`. A tick
// that fails ends the wait with its error. done() is asked first, so an answer that
// is already in needs no tick, and a timeout of 0 runs none.
template <class Done, class Tick>
auto wait_ticking(double timeout_s, std::chrono::milliseconds pause, Done&& done, Tick&& tick)
    -> Result<WaitEnd, typename std::invoke_result_t<Tick&>::error_type> {
  const double deadline = machine_mono_s() + bounded_wait_s(timeout_s);
  for (;;) {
    if (done()) return WaitEnd::Done;
    if (machine_mono_s() >= deadline) return WaitEnd::TimedOut;
    if (auto t = tick(); !t.ok()) return err(std::move(t).error());
    std::this_thread::sleep_for(pause);
  }
}

// As wait_ticking, but each round runs tick() before it looks at done(): for an answer
// that lands in shared state before the tick that reports it to the host, so the wait
// ends with that tick run and its events handed out. A timeout of 0 runs no tick and
// ends TimedOut; the caller then reads the current state itself.
template <class Done, class Tick>
auto tick_until(double timeout_s, std::chrono::milliseconds pause, Done&& done, Tick&& tick)
    -> Result<WaitEnd, typename std::invoke_result_t<Tick&>::error_type> {
  const double deadline = machine_mono_s() + bounded_wait_s(timeout_s);
  for (;;) {
    if (machine_mono_s() >= deadline) return WaitEnd::TimedOut;
    if (auto t = tick(); !t.ok()) return err(std::move(t).error());
    if (done()) return WaitEnd::Done;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace teleop

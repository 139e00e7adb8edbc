// The floor of a periodic real-time thread on this host: a bare loop with none of the
// project's code (SCHED_FIFO, all memory locked, absolute clock_nanosleep deadlines) in a
// child process of its own, so that its memory lock and priority touch nothing of the
// benchmark around it. What it reports is how late each period was served: a wake-up that
// comes after a stall serves every period whose deadline passed meanwhile, each as late as
// it waited, as a product that counts every command counts the commands a stall held up
// (how late each wake-up came is kept too; there a stall counts once). A product's tail is
// judged against this figure measured in the same minutes.
//
// The child only makes system calls and stores into a shared mapping made before fork():
// no allocation, no locks, nothing that a fork of a threaded process could find held.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"

namespace teleop::bench {

// The load averages of the machine (1, 5, 15 min), for printing beside a figure.
inline double load_1min() {
  double l[3] = {0, 0, 0};
  return ::getloadavg(l, 3) >= 1 ? l[0] : -1.0;
}

struct FloorRun {
  // How late each period was served (a wake-up after a stall serves every period whose
  // deadline passed, each as late as it waited), sorted: the figure to hold a product
  // against that counts every command.
  std::vector<double> late_us;
  // How late each wake-up came after its deadline, sorted (a stall counts once).
  std::vector<double> wake_late_us;
  bool realtime = false;  // SCHED_FIFO took effect
  bool locked = false;    // mlockall took effect
  double cpu_s = 0.0;     // the loop's CPU time (read once, around the whole loop)
  double wall_s = 0.0;
  long voluntary = 0, involuntary = 0;
  double p(double q) const { return percentile(late_us, q); }
  double wake_p(double q) const { return percentile(wake_late_us, q); }
};

// Runs the bare loop for `ticks` periods at `hz` under SCHED_FIFO `priority` (0: normal
// priority) in a child process; the calling thread waits for it (at most the loop's own
// length plus its exit).
inline FloorRun run_bare_loop(std::uint32_t hz, std::uint64_t ticks, int priority) {
  struct Header {
    int realtime, locked;
    std::int64_t cpu_ns, wall_ns;
    long voluntary, involuntary;
    std::uint64_t n, wakes;
  };
  const std::size_t bytes = sizeof(Header) + 2 * ticks * sizeof(std::int64_t);
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  FloorRun out;
  if (shared == MAP_FAILED) return out;
  std::memset(shared, 0, bytes);  // faulted in here, not in the child's loop
  auto* head = static_cast<Header*>(shared);
  auto* late = reinterpret_cast<std::int64_t*>(head + 1);
  auto* late_wake = late + ticks;
  const pid_t pid = ::fork();
  if (pid == 0) {
    head->locked = ::mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
    sched_param sp{};
    sp.sched_priority = priority;
    head->realtime = priority > 0 && ::sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
    // The stack the loop uses, touched once before the first deadline.
    volatile char stack[64 * 1024];
    for (std::size_t i = 0; i < sizeof(stack); i += 4096) stack[i] = 0;
    const std::int64_t period = 1'000'000'000 / static_cast<std::int64_t>(hz);
    const auto ns = [](const timespec& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    timespec c0{}, w0{}, next{}, now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    ::clock_gettime(CLOCK_MONOTONIC, &w0);
    rusage r0{};
    ::getrusage(RUSAGE_SELF, &r0);
    std::int64_t deadline = ns(w0) + period;
    std::uint64_t wakes = 0;
    for (std::uint64_t i = 0; i < ticks;) {
      next.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
      next.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
      }
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::int64_t woke = ns(now);
      late_wake[wakes++] = woke - deadline;
      // Every period whose deadline passed is served by this wake-up, each as late as it
      // waited (a stall of n periods counts n late periods, as a product that counts every
      // command does); the missed ones are not made up for.
      while (i < ticks && deadline <= woke) {
        late[i++] = woke - deadline;
        deadline += period;
      }
    }
    timespec c1{}, w1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    ::clock_gettime(CLOCK_MONOTONIC, &w1);
    rusage r1{};
    ::getrusage(RUSAGE_SELF, &r1);
    head->cpu_ns = ns(c1) - ns(c0);
    head->wall_ns = ns(w1) - ns(w0);
    head->voluntary = r1.ru_nvcsw - r0.ru_nvcsw;
    head->involuntary = r1.ru_nivcsw - r0.ru_nivcsw;
    head->n = ticks;
    head->wakes = wakes;
    ::_exit(0);
  }
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.realtime = head->realtime != 0;
    out.locked = head->locked != 0;
    out.cpu_s = static_cast<double>(head->cpu_ns) * 1e-9;
    out.wall_s = static_cast<double>(head->wall_ns) * 1e-9;
    out.voluntary = head->voluntary;
    out.involuntary = head->involuntary;
    out.late_us.reserve(head->n);
    for (std::uint64_t i = 0; i < head->n; ++i)
      out.late_us.push_back(static_cast<double>(late[i]) * 1e-3);
    std::sort(out.late_us.begin(), out.late_us.end());
    out.wake_late_us.reserve(head->wakes);
    for (std::uint64_t i = 0; i < head->wakes; ++i)
      out.wake_late_us.push_back(static_cast<double>(late_wake[i]) * 1e-3);
    std::sort(out.wake_late_us.begin(), out.wake_late_us.end());
  }
  ::munmap(shared, bytes);
  return out;
}

}  // namespace teleop::bench

namespace teleop::bench {

// The bare loop run beside a product, in the same seconds: started on a thread of its own
// (which waits for the loop's child process) when made, taken when the product is done. The
// product and its floor then share one window of the machine's load, so each product run is
// judged against the floor measured while it ran, not before or after it.
class FloorBeside {
 public:
  FloorBeside(std::uint32_t hz, std::uint64_t ticks, int priority)
      : thread_([this, hz, ticks, priority] { run_ = run_bare_loop(hz, ticks, priority); }) {}
  FloorBeside(const FloorBeside&) = delete;
  FloorBeside& operator=(const FloorBeside&) = delete;
  ~FloorBeside() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits (the calling thread, at most the loop's remaining periods and its exit) for the
  // loop's end and gives what it measured.
  FloorRun take() {
    if (thread_.joinable()) thread_.join();
    return std::move(run_);
  }

 private:
  FloorRun run_;
  std::thread thread_;
};

// One product run judged against the floor of its own window: the goal is one period plus
// the floor's p99 lateness plus a fixed allowance, and the ratio at most 1 meets it.
struct PairVerdict {
  double floor_p99 = 0.0;
  double goal = 0.0;
  double ratio = 0.0;
};

inline PairVerdict judge_pair(double product_p99, double period, double floor_p99,
                              double allowance) {
  PairVerdict v;
  v.floor_p99 = floor_p99;
  v.goal = period + floor_p99 + allowance;
  v.ratio = v.goal > 0.0 ? product_p99 / v.goal : 0.0;
  return v;
}

}  // namespace teleop::bench

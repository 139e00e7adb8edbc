// Locks that a real-time thread shares with ordinary ones.
//
// A control tick may run under a real-time policy while the threads it shares records
// with (transport deliveries, camera capture and publishing, the episode writer) run at
// normal priority. With an ordinary mutex, a normal thread that holds the lock and is
// preempted by busy work keeps the tick waiting for as long as the machine is busy: the
// tick inherits the priority of the least important thread. `PiMutex` is a mutex with
// priority inheritance (PTHREAD_PRIO_INHERIT): while a higher-priority thread waits on
// it, its holder runs at the waiter's priority until it lets go, so the wait lasts as
// long as the holder's own critical section and no longer. Taking a free one costs what
// an ordinary mutex costs (one atomic exchange, no system call).
//
// A kernel without priority-inheriting futexes (some container sandboxes answer them with
// ENOSYS; the C library then refuses PTHREAD_PRIO_INHERIT with ENOTSUP) gets an ordinary
// mutex instead: everything works, only without the lent priority. The first such mutex
// says so once in the log, as soon as a log is installed to show it.
//
// `PiCondition` is the condition variable that goes with it (on the machine's monotonic
// clock, so a change of the wall clock does not stretch a wait).
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace teleop {

class PiMutex {
 public:
  PiMutex() noexcept : inherits_(init_pi_mutex(&mu_)) {}
  ~PiMutex() { (void)pthread_mutex_destroy(&mu_); }
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  // Fails as std::mutex::lock does, with the system's error.
  void lock() {
    const int rc = pthread_mutex_lock(&mu_);
    if (rc != 0) throw std::system_error(rc, std::system_category(), "mutex lock");
  }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mu_) == 0; }
  // Waits for the lock until `deadline` on the steady clock; false when it is still held
  // then. While the caller waits, the holder runs at the caller's priority (where the
  // host gives priority inheritance), so a real-time waiter is not kept waiting by a
  // preempted holder. The wait is timed on the wall clock, which the kernel's
  // priority-inheriting lock takes: a change of the wall clock meanwhile moves the
  // deadline, so the deadline is checked again on the steady clock.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) noexcept {
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return try_lock();
      timespec ts{};
      (void)clock_gettime(CLOCK_REALTIME, &ts);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const long long total = static_cast<long long>(ts.tv_nsec) + ns % 1'000'000'000;
      ts.tv_sec += static_cast<time_t>(ns / 1'000'000'000 + total / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(total % 1'000'000'000);
      const int rc = pthread_mutex_timedlock(&mu_, &ts);
      if (rc == 0) return true;
      if (rc != ETIMEDOUT && rc != EINTR) return false;
    }
  }
  void unlock() noexcept { (void)pthread_mutex_unlock(&mu_); }

  pthread_mutex_t* native_handle() noexcept { return &mu_; }
  // False where the host gave an ordinary mutex instead (no priority inheritance).
  bool inherits_priority() const noexcept { return inherits_; }

 private:
  // Initialises `mu` with priority inheritance, or, where the host refuses it, as an
  // ordinary mutex (noted in the log once); true when it inherits.
  static bool init_pi_mutex(pthread_mutex_t* mu) noexcept;

  pthread_mutex_t mu_;
  bool inherits_ = false;
};

class PiCondition {
 public:
  PiCondition() noexcept {
    pthread_condattr_t attr;
    (void)pthread_condattr_init(&attr);
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    (void)pthread_cond_init(&cv_, &attr);
    (void)pthread_condattr_destroy(&attr);
  }
  ~PiCondition() { (void)pthread_cond_destroy(&cv_); }
  PiCondition(const PiCondition&) = delete;
  PiCondition& operator=(const PiCondition&) = delete;

  void notify_one() noexcept { (void)pthread_cond_signal(&cv_); }
  void notify_all() noexcept { (void)pthread_cond_broadcast(&cv_); }

  // Waits, with the lock released meanwhile, until notified or until `deadline` on the
  // steady clock (which is the monotonic clock); false on the deadline. Spurious wake-ups
  // happen, as with any condition variable.
  bool wait_until(std::unique_lock<PiMutex>& lock, std::chrono::steady_clock::time_point deadline) {
    const auto since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    timespec ts{};
    if (since.count() > 0) {
      ts.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
    }
    return pthread_cond_timedwait(&cv_, lock.mutex()->native_handle(), &ts) != ETIMEDOUT;
  }
  template <class Clock, class Duration>
  bool wait_until(std::unique_lock<PiMutex>& lock,
                  const std::chrono::time_point<Clock, Duration>& deadline) {
    const auto left = deadline - Clock::now();
    return wait_until(lock,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  template <class Rep, class Period>
  bool wait_for(std::unique_lock<PiMutex>& lock, const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lock, std::chrono::steady_clock::now() +
                                std::chrono::ceil<std::chrono::steady_clock::duration>(d));
  }
  void wait(std::unique_lock<PiMutex>& lock) {
    (void)pthread_cond_wait(&cv_, lock.mutex()->native_handle());
  }

 private:
  pthread_cond_t cv_;
};

}  // namespace teleop

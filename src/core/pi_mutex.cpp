#include "core/pi_mutex.hpp"

#include <atomic>

#include "core/log.hpp"

namespace teleop {
namespace {

constexpr std::string_view kLockLogTarget = "zentrova_teleop_core::lock";

// Whether the missing priority inheritance has been reported.
std::atomic<bool> g_fallback_told{false};
// Set on a thread while it reports, so that the log's own lock, made on that path, does
// not report again.
thread_local bool t_telling = false;

// Reports the fallback once. Before a log is installed nothing would show, so the note
// waits for the first ordinary mutex made after (locks are made with every session).
void tell_fallback(int rc) noexcept {
  if (t_telling || g_fallback_told.load(std::memory_order_relaxed)) return;
  t_telling = true;
  try {
    if (log::enabled(kLockLogTarget, log::Level::Warn) &&
        !g_fallback_told.exchange(true, std::memory_order_relaxed)) {
      log::write(log::Level::Warn, kLockLogTarget,
                 fmt::format("this system has no priority-inheriting locks ({}); ordinary "
                             "mutexes are used, so a real-time tick may wait for a preempted "
                             "thread of normal priority",
                             std::system_category().message(rc)));
    }
  } catch (...) {
    // No memory for the note: a later mutex tries again.
  }
  t_telling = false;
}

}  // namespace

bool PiMutex::init_pi_mutex(pthread_mutex_t* mu) noexcept {
  pthread_mutexattr_t attr;
  (void)pthread_mutexattr_init(&attr);
  int rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  // The C library refuses a priority-inheriting mutex where the kernel has none
  // (ENOTSUP) and leaves the mutex unwritten: it must then be made anew.
  if (rc == 0) rc = pthread_mutex_init(mu, &attr);
  (void)pthread_mutexattr_destroy(&attr);
  if (rc == 0) return true;
  (void)pthread_mutex_init(mu, nullptr);
  tell_fallback(rc);
  return false;
}

}  // namespace teleop

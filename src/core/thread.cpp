#include "core/thread.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>

#include <exception>
#include <new>
#include <utility>

#include "core/log.hpp"

namespace teleop {
namespace {

// A new thread inherits its starter's scheduling: one started from a tick running under a
// real-time policy would compete with the tick at its priority. The library's own threads
// (cameras, the episode writer, transports) run at normal priority; a thread that needs
// more asks for it itself.
void leave_realtime_policy() noexcept {
  int policy = SCHED_OTHER;
  sched_param param{};
  if (::pthread_getschedparam(::pthread_self(), &policy, &param) != 0) return;
  if (policy != SCHED_FIFO && policy != SCHED_RR) return;
  sched_param normal{};
  normal.sched_priority = 0;
  (void)::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
}

}  // namespace

Result<std::thread, std::error_code> start_named_thread(std::string name,
                                                        std::function<void()> body) {
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  try {
    std::thread t([name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      leave_realtime_policy();
      // Nothing a thread body lets escape may end the process (a host callback that
      // throws on a library thread, an allocation that fails): it is logged instead.
      try {
        body();
      } catch (const abi::__forced_unwind&) {
        throw;  // pthread_exit or cancellation ends the thread: not a failure
      } catch (const std::exception& e) {
        TLOG_ERROR("zentrova_teleop::thread", "thread {} stopped on a failure: {}", name, e.what());
      } catch (...) {
        TLOG_ERROR("zentrova_teleop::thread", "thread {} stopped on a failure", name);
      }
    });
    ::pthread_setname_np(t.native_handle(), name.c_str());
    return t;
  } catch (const std::system_error& e) {
    return err(e.code());
  } catch (const std::bad_alloc&) {
    return err(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace teleop

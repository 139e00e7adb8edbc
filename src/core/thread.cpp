#include "core/thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <new>
#include <utility>

#include "core/log.hpp"

namespace teleop {

Result<std::thread, std::error_code> start_named_thread(std::string name,
                                                        std::function<void()> body) {
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  try {
    std::thread t([name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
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

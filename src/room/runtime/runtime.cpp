#include "room/runtime/runtime.hpp"

#include <future>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace teleop::room {

RoomRuntime::RoomRuntime(std::string thread_name) : work_(io_.get_executor()) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  auto thread = start_named_thread(std::move(thread_name), [this, &started] {
    started.set_value(std::this_thread::get_id());
    // A coroutine that escapes with an exception must not end the thread: log and go on.
    while (true) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        TLOG_ERROR("zentrova::runtime", "room task failed: {}", e.what());
      } catch (...) {
        TLOG_ERROR("zentrova::runtime", "room task failed");
      }
    }
  });
  if (thread) {
    thread_ = std::move(thread).value();
    thread_id_ = id.get();
  } else {
    // No thread: run the loop on a plain one rather than hang every caller.
    thread_ = std::thread([this, &started] {
      started.set_value(std::this_thread::get_id());
      io_.run();
    });
    thread_id_ = id.get();
  }
}

RoomRuntime::~RoomRuntime() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // Destroy suspended coroutines (and what they own) now, on this thread.
  io_.restart();
  io_.poll();
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(net::use_awaitable);
}

}  // namespace teleop::room

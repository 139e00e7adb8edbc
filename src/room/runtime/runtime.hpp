// The room SDK's asynchronous runtime: one I/O thread running C++20 coroutines on Asio,
// plus the small pieces the room code is written with (timed steps, broadcast channels
// that report lag, one-shot completions).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace teleop::room {

namespace net = boost::asio;

template <class T = void>
using Task = net::awaitable<T>;

// One I/O thread. Everything the room SDK does runs as coroutines on it; other threads
// hand work over with spawn or run_sync. Destruction stops the loop and joins the thread
// (coroutines still suspended are destroyed, releasing what they hold).
class RoomRuntime {
 public:
  explicit RoomRuntime(std::string thread_name = "room-io");
  ~RoomRuntime();
  RoomRuntime(const RoomRuntime&) = delete;
  RoomRuntime& operator=(const RoomRuntime&) = delete;

  net::any_io_executor executor() { return io_.get_executor(); }

  // Starts `task` on the runtime without waiting for it.
  template <class T>
  void spawn(Task<T> task) {
    net::co_spawn(io_, std::move(task), net::detached);
  }

  // Runs `task` on the runtime and waits for its result (rethrows what it threw). Must
  // not be called from the runtime's own thread.
  template <class T>
  T run_sync(Task<T> task) {
    return net::co_spawn(io_, std::move(task), net::use_future).get();
  }

  bool on_runtime_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }

 private:
  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id thread_id_;
};

// Runs `task`, giving up after `timeout`: none when the time ran out first (the task is
// then cancelled and destroyed).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration timeout) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, timeout);
  auto result = co_await (std::move(task) || timer.async_wait(net::use_awaitable));
  if (result.index() == 0) co_return std::optional<T>(std::get<0>(std::move(result)));
  co_return std::nullopt;
}

// Waits `duration` on the current executor.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace teleop::room

// The room SDK's asynchronous runtime: one I/O thread running C++20 coroutines on Asio,
// plus the small pieces the room code is written with (timed steps, broadcast channels
// that report lag, one-shot completions).
#pragma once

#include <chrono>
#include <future>
#include <memory>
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
    return start(std::move(task)).get();
  }

  // Starts `task` on the runtime; its result (or what it threw) arrives in the future.
  template <class T>
  std::future<T> start(Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    net::co_spawn(io_, deliver(std::move(task), promise), net::detached);
    return future;
  }

  bool on_runtime_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }

 private:
  template <class T>
  static Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id thread_id_;
};

namespace detail {
// Wraps the result so that a task giving a variant is not merged into the variant the
// racing operator builds.
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
}  // namespace detail

// Runs `task`, giving up after `timeout`: none when the time ran out first (the task is
// then cancelled and destroyed).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration timeout) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, timeout);
  auto result =
      co_await (detail::as_optional(std::move(task)) || timer.async_wait(net::use_awaitable));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

// Waits `duration` on the current executor.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace teleop::room

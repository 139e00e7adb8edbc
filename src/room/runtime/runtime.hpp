// The room's asynchronous runtime: worker threads running C++20 coroutines on one Asio I/O
// context, plus the small pieces the room code is written with (timed steps, broadcast
// channels that report lag, one-shot completions).
//
// Every coroutine of the room SDK runs on the runtime's one main strand (the SDK objects are
// written for one thread at a time). Tasks that touch no SDK object (camera sample writers,
// remote video readers) each get a strand of their own: a coroutine that races two waits
// (a packet or a timer) then never sees both completions at once on two workers.
//
// Ending: the owner first ends what it started (leaves the room, closes its readers); the
// destructor then lets the workers run until nothing is left to do, for at most the drain
// time, and joins them. Coroutines still suspended after that cannot be destroyed safely
// (their frames own room objects whose destructors use the I/O context's services), so
// the context is abandoned with them: an error line says so and abandoned_runtimes()
// counts it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.hpp"

namespace teleop::room {

namespace net = boost::asio;

template <class T = void>
using Task = net::awaitable<T>;

// Raised by run_sync when the caller is itself a worker of a room runtime: it would wait
// for work that its own thread has to do.
class BlockOnRuntimeThread : public std::logic_error {
 public:
  BlockOnRuntimeThread()
      : std::logic_error("cannot block on the room runtime from one of its own threads") {}
};

struct RuntimeOptions {
  std::string thread_name = "room-io";
  std::size_t workers = 1;
  // How long the destructor lets started work finish before it gives up on it. Zero: stop
  // at once and destroy what is still suspended (for owners whose coroutines own nothing
  // that needs the context's services to go).
  std::chrono::milliseconds drain{0};
};

// No worker thread could be started: the operating system's text.
struct RuntimeStartError {
  std::string detail;

  const std::string& message() const noexcept { return detail; }
  friend bool operator==(const RuntimeStartError&, const RuntimeStartError&) = default;
};

class RoomRuntime {
 public:
  // Starts the workers. A worker that cannot be started as a named thread runs on a plain
  // one; create() reports the failure instead.
  explicit RoomRuntime(std::string thread_name = "room-io");
  explicit RoomRuntime(RuntimeOptions options);
  // The runtime, or the operating system's text when no worker thread can be started.
  static Result<std::unique_ptr<RoomRuntime>, RuntimeStartError> create(RuntimeOptions options);
  ~RoomRuntime();
  RoomRuntime(const RoomRuntime&) = delete;
  RoomRuntime& operator=(const RoomRuntime&) = delete;

  // The main strand: every room SDK coroutine runs here.
  net::any_io_executor executor() { return strand_; }
  // The whole pool (no ordering between handlers).
  net::any_io_executor pool() { return io_->get_executor(); }
  // A fresh strand of the pool, for one task that runs beside the SDK.
  net::any_io_executor new_strand() { return net::make_strand(*io_); }

  // Starts `task` on the main strand without waiting for it.
  template <class T>
  void spawn(Task<T> task) {
    net::co_spawn(strand_, std::move(task), net::detached);
  }
  // Starts `task` on a strand of its own.
  template <class T>
  void spawn_apart(Task<T> task) {
    net::co_spawn(new_strand(), std::move(task), net::detached);
  }

  // Runs `task` on the main strand and waits for its result (rethrows what it threw).
  // Throws BlockOnRuntimeThread on a worker of any room runtime.
  template <class T>
  T run_sync(Task<T> task) {
    return start(std::move(task)).get();
  }

  // Starts `task` on the main strand; its result (or what it threw) arrives in the future.
  // Throws BlockOnRuntimeThread on a worker of any room runtime.
  template <class T>
  std::future<T> start(Task<T> task) {
    if (on_runtime_thread()) throw BlockOnRuntimeThread();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    net::co_spawn(strand_, deliver(std::move(task), promise), net::detached);
    return future;
  }

  // True on a worker of any room runtime.
  static bool on_runtime_thread() noexcept;
  std::size_t worker_count() const noexcept { return threads_.size(); }
  // Runtimes whose destructor had to leave suspended coroutines behind (process-wide).
  static std::size_t abandoned_runtimes() noexcept;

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

  struct Init {};
  RoomRuntime(Init, RuntimeOptions options);
  // Starts one worker; the failure's text.
  std::optional<std::string> start_worker(bool plain_fallback);
  void run_worker() noexcept;

  RuntimeOptions options_;
  std::unique_ptr<net::io_context> io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  net::strand<net::io_context::executor_type> strand_;
  std::vector<std::thread> threads_;
  std::mutex finished_mutex_;
  std::condition_variable finished_cv_;
  std::size_t finished_ = 0;  // workers whose run() has returned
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

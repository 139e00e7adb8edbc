// The room transport's own async runtime: four worker threads named "teleop-rt" over one
// Asio I/O context, with one strand on which every coroutine of the room SDK runs (the SDK
// objects are written for one thread at a time). Adapter tasks that touch no SDK object
// (camera sample writers, remote video decoders) run on the whole pool.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/result.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop {

namespace net = boost::asio;

inline constexpr std::size_t kTeleopRtWorkers = 4;
inline constexpr const char* kTeleopRtThreadName = "teleop-rt";

// Raised by block_on when the caller is itself a worker of this runtime.
class BlockOnRuntimeThread : public std::logic_error {
 public:
  BlockOnRuntimeThread()
      : std::logic_error("cannot block on the teleop-rt runtime from one of its own threads") {}
};

class AdapterRuntime {
 public:
  // Starts the workers; the operating system's error text when no thread can be started.
  static Result<std::unique_ptr<AdapterRuntime>, std::string> create(
      std::size_t workers = kTeleopRtWorkers);
  // Stops the loop, joins the workers and destroys the coroutines still suspended.
  ~AdapterRuntime();
  AdapterRuntime(const AdapterRuntime&) = delete;
  AdapterRuntime& operator=(const AdapterRuntime&) = delete;

  net::any_io_executor pool() { return io_.get_executor(); }
  net::any_io_executor room_strand() { return strand_; }

  // Starts `task` on the pool or on the room strand without waiting for it.
  template <class T>
  void spawn(room::Task<T> task) {
    net::co_spawn(io_, std::move(task), net::detached);
  }
  template <class T>
  void spawn_room(room::Task<T> task) {
    net::co_spawn(strand_, std::move(task), net::detached);
  }

  // Runs `task` on the room strand and waits for it on the calling thread (rethrows what
  // it threw). Throws BlockOnRuntimeThread on a worker of this runtime.
  template <class T>
  T block_on(room::Task<T> task) {
    if (on_runtime_thread()) throw BlockOnRuntimeThread();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    net::co_spawn(strand_, deliver(std::move(task), promise), net::detached);
    return future.get();
  }

  // True on any worker of any adapter runtime (the workers of other runtimes included).
  static bool on_runtime_thread() noexcept;
  std::size_t worker_count() const noexcept { return threads_.size(); }

 private:
  AdapterRuntime();

  template <class T>
  static room::Task<void> deliver(room::Task<T> task, std::shared_ptr<std::promise<T>> promise) {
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

  void run_worker() noexcept;

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  net::strand<net::io_context::executor_type> strand_;
  std::vector<std::thread> threads_;
};

}  // namespace teleop

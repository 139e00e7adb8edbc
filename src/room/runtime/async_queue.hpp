// An unbounded first-in first-out queue with many senders and one receiving coroutine.
// push() never waits and may be called from any thread (engine callbacks included);
// recv() suspends until an item or the close arrives.
//
// The wake-up of a waiting recv() touches that coroutine's I/O context, which a sender on
// another thread may outlive: it runs only while the context lives (LiveExecutor), under
// the queue's lock, and the waiter's signal goes with its recv() however that ends (an
// item, the close, a cancelled wait or the context's end), so that nothing of the context
// is left in the queue for a late sender.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include "room/runtime/live_executor.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

template <class T>
class AsyncQueue {
  using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  AsyncQueue() = default;
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // False (and the item is dropped) once the queue is closed.
  bool push(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    wake();
    return true;
  }

  // Ends the queue: items already queued are still received, then recv gives none.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake();
  }

  // The oldest item; none once the queue is closed and drained. One receiver at a time.
  Task<std::optional<T>> recv() {
    auto executor = co_await net::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor, 1);
    // The waiter leaves the queue with this frame, however it ends.
    const WaiterScope scope{*this, signal.get()};
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (closed_) co_return std::nullopt;
        if (!waiter_ || waiter_->signal != signal)
          waiter_.emplace(Waiter{signal, LiveExecutor(executor)});
      }
      auto [ec] = co_await signal->async_receive(net::as_tuple(net::use_awaitable));
      if (ec) throw boost::system::system_error(ec);  // the wait was cancelled
    }
  }

  // The oldest item if one is waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  struct Waiter {
    std::shared_ptr<Signal> signal;
    LiveExecutor live;  // the waiting coroutine's executor
  };
  struct WaiterScope {
    AsyncQueue& queue;
    const Signal* signal;
    WaiterScope(AsyncQueue& q, const Signal* s) : queue(q), signal(s) {}
    WaiterScope(const WaiterScope&) = delete;
    WaiterScope& operator=(const WaiterScope&) = delete;
    ~WaiterScope() {
      std::lock_guard lock(queue.mutex_);
      if (queue.waiter_ && queue.waiter_->signal.get() == signal) queue.waiter_.reset();
    }
  };

  // Under mutex_.
  void wake() {
    if (!waiter_) return;
    (void)waiter_->live.while_alive(
        [&] { waiter_->signal->try_send(boost::system::error_code{}); });
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::optional<Waiter> waiter_;
  bool closed_ = false;
};

}  // namespace teleop::room

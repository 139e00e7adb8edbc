// An unbounded first-in first-out queue with many senders and one receiving coroutine.
// push() never waits and may be called from any thread (engine callbacks included);
// recv() suspends until an item or the close arrives.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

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
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      wake = waiter_;
    }
    if (wake) wake->try_send(boost::system::error_code{});
    return true;
  }

  // Ends the queue: items already queued are still received, then recv gives none.
  void close() {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = waiter_;
    }
    if (wake) wake->try_send(boost::system::error_code{});
  }

  // The oldest item; none once the queue is closed and drained. One receiver at a time.
  Task<std::optional<T>> recv() {
    auto executor = co_await net::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor, 1);
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          waiter_.reset();
          co_return std::optional<T>(std::move(item));
        }
        if (closed_) {
          waiter_.reset();
          co_return std::nullopt;
        }
        waiter_ = signal;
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
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::shared_ptr<Signal> waiter_;
  bool closed_ = false;
};

}  // namespace teleop::room

// A wake-up signal that keeps one pending wake-up: notify() from any thread wakes the
// coroutine waiting in notified(), or, when nobody waits, lets the next notified()
// return at once. Several notify() calls before a wait count as one.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include "room/runtime/runtime.hpp"

namespace teleop::room {

class Notify {
  using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mutex_);
      permit_ = true;
      wake = std::move(waiter_);
    }
    if (wake) wake->try_send(boost::system::error_code{});
  }

  // One waiter at a time.
  Task<void> notified() {
    auto executor = co_await net::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor, 1);
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (permit_) {
          permit_ = false;
          co_return;
        }
        waiter_ = signal;
      }
      auto [ec] = co_await signal->async_receive(net::as_tuple(net::use_awaitable));
      if (ec) throw boost::system::system_error(ec);  // the wait was cancelled
    }
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Signal> waiter_;
  bool permit_ = false;
};

}  // namespace teleop::room

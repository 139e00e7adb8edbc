// A wake-up signal that keeps one pending wake-up: notify() from any thread wakes the
// coroutine waiting in notified(), or, when nobody waits, lets the next notified()
// return at once. Several notify() calls before a wait count as one.
//
// notify() may come from a thread that outlives the waiter's I/O context (a caller of the
// room client, an engine callback): the wake-up runs only while that context lives
// (LiveExecutor), under the lock, and the waiter's signal leaves with its notified()
// however that ends (woken, its wait cancelled, or destroyed with the context), so that
// nothing of the context stays behind in the Notify.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include "room/runtime/live_executor.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

class Notify {
  using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() {
    std::lock_guard lock(mutex_);
    permit_ = true;
    if (!waiter_) return;
    (void)waiter_->live.while_alive(
        [&] { waiter_->signal->try_send(boost::system::error_code{}); });
  }

  // One waiter at a time.
  Task<void> notified() {
    auto executor = co_await net::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor, 1);
    // The waiter leaves with this frame, however it ends.
    const WaiterScope scope{*this, signal.get()};
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (permit_) {
          permit_ = false;
          co_return;
        }
        if (!waiter_ || waiter_->signal != signal)
          waiter_.emplace(Waiter{signal, LiveExecutor(executor)});
      }
      auto [ec] = co_await signal->async_receive(net::as_tuple(net::use_awaitable));
      if (ec) throw boost::system::system_error(ec);  // the wait was cancelled
    }
  }

 private:
  struct Waiter {
    std::shared_ptr<Signal> signal;
    LiveExecutor live;  // the waiting coroutine's executor
  };
  struct WaiterScope {
    Notify& notify;
    const Signal* signal;
    WaiterScope(Notify& n, const Signal* s) : notify(n), signal(s) {}
    WaiterScope(const WaiterScope&) = delete;
    WaiterScope& operator=(const WaiterScope&) = delete;
    ~WaiterScope() {
      std::lock_guard lock(notify.mutex_);
      if (notify.waiter_ && notify.waiter_->signal.get() == signal) notify.waiter_.reset();
    }
  };

  std::mutex mutex_;
  std::optional<Waiter> waiter_;
  bool permit_ = false;
};

}  // namespace teleop::room

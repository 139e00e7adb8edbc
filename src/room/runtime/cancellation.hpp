// A cancellation token: copies share one flag; cancel() sets it once and wakes every
// coroutine waiting in cancelled(). A cancelled token stays cancelled: whoever needs a
// fresh start makes a new token.
//
//   co_await (token.cancelled() || receiver.recv());  // with awaitable_operators
//
// cancel() may come from a thread that outlives a waiter's I/O context (an engine callback,
// an owner ending on its own thread): a waiter's wake-up runs only while its context lives
// (LiveExecutor), and the token keeps only a weak hold on a waiter's signal, which goes
// with its wait.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include "room/runtime/live_executor.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

class CancellationToken {
  using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;
  // A waiting coroutine's signal, and its context.
  struct Waiter {
    std::weak_ptr<Signal> signal;
    LiveExecutor live;
  };
  struct State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    std::vector<Waiter> waiters;
  };

 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  // Sets the flag and wakes the waiters; later calls do nothing. Any thread.
  void cancel() {
    std::vector<Waiter> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.exchange(true)) return;
      wake = std::exchange(state_->waiters, {});
    }
    for (const Waiter& w : wake) {
      (void)w.live.while_alive([&] {
        // Kept only here: should the wait have ended meanwhile, its signal goes here too,
        // while the context still lives.
        if (auto s = w.signal.lock()) s->try_send(boost::system::error_code{});
      });
    }
  }

  bool is_cancelled() const noexcept { return state_->cancelled.load(); }

  // Completes once the token is cancelled (at once when it already is). A wait that is
  // itself cancelled (a racing operation won) ends with operation_aborted.
  Task<void> cancelled() const {
    if (state_->cancelled.load()) co_return;
    auto executor = co_await net::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor, 1);
    Waiter waiter{signal, LiveExecutor(executor)};
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.load()) co_return;
      std::erase_if(state_->waiters, [](const Waiter& w) { return w.signal.expired(); });
      state_->waiters.push_back(std::move(waiter));
    }
    auto [ec] = co_await signal->async_receive(net::as_tuple(net::use_awaitable));
    if (ec) throw boost::system::system_error(ec);  // the wait itself was cancelled
  }

  // True when both are copies of one token.
  bool same_as(const CancellationToken& other) const noexcept { return state_ == other.state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace teleop::room

// A cancellation token: copies share one flag; cancel() sets it once and wakes every
// coroutine waiting in cancelled(). A cancelled token stays cancelled: whoever needs a
// fresh start makes a new token.
//
//   co_await (token.cancelled() || receiver.recv());  // with awaitable_operators
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include "room/runtime/runtime.hpp"

namespace teleop::room {

class CancellationToken {
  using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    std::vector<std::weak_ptr<Signal>> waiters;
  };

 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  // Sets the flag and wakes the waiters; later calls do nothing. Any thread.
  void cancel() {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.exchange(true)) return;
      for (auto& w : state_->waiters) {
        if (auto s = w.lock()) wake.push_back(std::move(s));
      }
      state_->waiters.clear();
    }
    for (auto& s : wake) s->try_send(boost::system::error_code{});
  }

  bool is_cancelled() const noexcept { return state_->cancelled.load(); }

  // Completes once the token is cancelled (at once when it already is). A wait that is
  // itself cancelled (a racing operation won) ends with operation_aborted.
  Task<void> cancelled() const {
    auto executor = co_await net::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor, 1);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.load()) co_return;
      std::erase_if(state_->waiters, [](const auto& w) { return w.expired(); });
      state_->waiters.push_back(signal);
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

/*
 * Keeps a shared flag and a list of one-slot channels under one mutex, so that a waiter either
 * sees the flag set or is in the list that cancel() wakes.
 */
#include "room/meeting/cancel_token.hpp"

#include <boost/asio/as_tuple.hpp>

namespace teleop::room {

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
  std::vector<std::shared_ptr<Signal>> wake;
  {
    std::lock_guard lock(state_->mutex);
    // exchange returns the previous value, so only the first cancel goes on to wake the waiters.
    if (state_->cancelled.exchange(true)) return;
    for (const auto& w : state_->waiters) {
      if (auto s = w.lock()) wake.push_back(std::move(s));
    }
    state_->waiters.clear();
  }
  for (auto& s : wake) s->try_send(boost::system::error_code{});
}

bool CancelToken::cancelled() const noexcept { return state_->cancelled.load(); }

Task<void> CancelToken::cancelled_wait() const {
  // The capacity of 1 lets try_send store the signal even when async_receive has not started yet.
  auto signal = std::make_shared<Signal>(co_await net::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load()) co_return;
    // Waiters that ended without a cancellation leave expired entries behind, which are swept out
    // here.
    std::erase_if(state_->waiters, [](const auto& w) { return w.expired(); });
    state_->waiters.push_back(signal);
  }
  co_await signal->async_receive(net::as_tuple(net::use_awaitable));
}

}  // namespace teleop::room

// A cancellation token shared by copies: cancelling any copy cancels them all, once and
// for good. Coroutines wait on it with cancelled_wait(); cancel() may come from any
// thread and wakes every waiter.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "room/runtime/runtime.hpp"

namespace teleop::room {

class CancelToken {
 public:
  CancelToken();

  void cancel();
  bool cancelled() const noexcept;
  // Completes once the token is cancelled (at once when it already is).
  Task<void> cancelled_wait() const;

 private:
  using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<Signal>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace teleop::room

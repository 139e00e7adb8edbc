// The two small runtime pieces of a data lane: a wake-up signal that keeps one pending
// wake-up while nobody waits, and the handle of a spawned task that can be cancelled
// from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include "room/runtime/runtime.hpp"

namespace teleop::room {

// notify() may be called from any thread and never waits. A notify given while nobody
// waits is kept (one, however many were given) and ends the next wait at once. One
// waiter at a time.
class WakeSignal {
  using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  void notify() {
    std::lock_guard lock(mutex_);
    if (channel_) {
      channel_->try_send(boost::system::error_code{});  // full: a wake-up is pending already
    } else {
      pending_ = true;
    }
  }

  // Ends at the next notify (or at once when one is pending). Cancellable: the wait ends
  // by throwing when the awaiting task is cancelled.
  Task<void> wait() {
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard lock(mutex_);
      if (!channel_) channel_ = std::make_shared<Channel>(co_await net::this_coro::executor, 1);
      if (pending_) {
        pending_ = false;
        channel_->try_send(boost::system::error_code{});
      }
      channel = channel_;
    }
    auto [ec] = co_await channel->async_receive(net::as_tuple(net::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Channel> channel_;  // made with the first waiter's executor
  bool pending_ = false;
};

// A task started with spawn_cancellable. cancel() may be called from any thread: the task
// stops at its next suspension point (an operation in flight is abandoned). Releasing the
// handle without cancel() leaves the task running.
class TaskHandle {
 public:
  struct State {
    explicit State(net::any_io_executor ex) : executor(std::move(ex)) {}
    net::any_io_executor executor;
    net::cancellation_signal signal;  // touched on the executor only
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
  };

  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void cancel() {
    if (state_->stop.exchange(true)) return;
    net::post(state_->executor,
              [s = state_] { s->signal.emit(net::cancellation_type::terminal); });
  }
  bool stop_requested() const { return state_->stop.load(); }
  bool finished() const { return state_->finished.load(); }

 private:
  std::shared_ptr<State> state_;
};

// Starts `make(state)` on `executor` with a cancellation slot the handle can trigger. The
// task keeps the state alive itself, so releasing the handle is safe while it runs.
template <class MakeTask>
TaskHandle spawn_cancellable(net::any_io_executor executor, MakeTask make) {
  auto state = std::make_shared<TaskHandle::State>(executor);
  auto run = [](std::shared_ptr<TaskHandle::State> s, MakeTask m) -> Task<void> {
    try {
      co_await m(s);
    } catch (const boost::system::system_error&) {
      // cancelled at a suspension point
    }
    s->finished = true;
  };
  net::co_spawn(executor, run(state, std::move(make)),
                net::bind_cancellation_slot(state->signal.slot(), net::detached));
  return TaskHandle(state);
}

}  // namespace teleop::room

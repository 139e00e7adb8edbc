// A broadcast channel of bounded memory: every receiver present at publication gets
// its own copy; a receiver that falls more than `capacity` records behind loses the
// oldest and is told how many on its next receive. Publishing never waits, and a
// record published while nobody subscribes is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "room/runtime/runtime.hpp"

namespace teleop::room {

struct Lagged {
  std::uint64_t missed = 0;
};
struct ChannelEnded {};

template <class T>
using BroadcastItem = std::variant<T, Lagged, ChannelEnded>;

template <class T>
class Broadcast {
  using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct State {
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> items;
    std::uint64_t head_seq = 0;  // sequence number of items.front()
    std::uint64_t next_seq = 0;  // sequence number the next record gets
    std::vector<std::weak_ptr<Signal>> signals;
    std::size_t receivers = 0;
    bool ended = false;

    explicit State(std::size_t cap) : capacity(cap) {}
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    // The next record, a lag report, or the end of the channel.
    Task<BroadcastItem<T>> recv() {
      while (true) {
        {
          std::lock_guard lock(state_->mutex);
          if (next_ < state_->head_seq) {
            const auto missed = state_->head_seq - next_;
            next_ = state_->head_seq;
            co_return BroadcastItem<T>(Lagged{missed});
          }
          if (next_ < state_->next_seq) {
            T item = state_->items[next_ - state_->head_seq];
            ++next_;
            co_return BroadcastItem<T>(std::move(item));
          }
          if (state_->ended) co_return BroadcastItem<T>(ChannelEnded{});
        }
        co_await signal_->async_receive(net::as_tuple(net::use_awaitable));
      }
    }

    // A record already waiting, without suspending; none when there is nothing yet.
    std::optional<BroadcastItem<T>> try_recv() {
      std::lock_guard lock(state_->mutex);
      if (next_ < state_->head_seq) {
        const auto missed = state_->head_seq - next_;
        next_ = state_->head_seq;
        return BroadcastItem<T>(Lagged{missed});
      }
      if (next_ < state_->next_seq)
        return BroadcastItem<T>(state_->items[next_++ - state_->head_seq]);
      if (state_->ended) return BroadcastItem<T>(ChannelEnded{});
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::shared_ptr<Signal> signal, std::uint64_t next)
        : state_(std::move(state)), signal_(std::move(signal)), next_(next) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<Signal> signal_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // A receiver of every record published from now on; it wakes on `executor`.
  Receiver subscribe(const net::any_io_executor& executor) {
    auto signal = std::make_shared<Signal>(executor, 1);
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    std::erase_if(state_->signals, [](const auto& w) { return w.expired(); });
    state_->signals.push_back(signal);
    return Receiver(state_, std::move(signal), state_->next_seq);
  }

  // False when nobody subscribes (the record is dropped).
  bool publish(T item) {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0 || state_->ended) return false;
      state_->items.push_back(std::move(item));
      ++state_->next_seq;
      while (state_->items.size() > state_->capacity) {
        state_->items.pop_front();
        ++state_->head_seq;
      }
      wake = live_signals();
    }
    for (auto& s : wake) s->try_send(boost::system::error_code{});
    return true;
  }

  // Ends the channel: receivers get what is left, then ChannelEnded.
  void end() {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
      wake = live_signals();
    }
    for (auto& s : wake) s->try_send(boost::system::error_code{});
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::vector<std::shared_ptr<Signal>> live_signals() {
    std::vector<std::shared_ptr<Signal>> out;
    for (const auto& w : state_->signals) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  std::shared_ptr<State> state_;
};

}  // namespace teleop::room

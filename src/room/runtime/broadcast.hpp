// A broadcast channel of bounded memory: every receiver present at publication gets
// its own copy. The channel holds a record until every receiver has taken it, and never
// more than `capacity` records nor more than `byte_budget` bytes (each record counts its
// own object plus the bytes its publisher reports it holds); past either bound the oldest
// records go first, those still unread are counted (dropped()), and a receiver that lost
// any is told how many on its next receive. The newest record is always kept, so one
// record larger than the budget still goes through, alone. Publishing never waits, and a
// record published while nobody subscribes is dropped.
//
// Publishing may come from a thread that outlives a receiver's I/O context (an engine
// callback): a receiver's wake-up runs only while that context lives (LiveExecutor), and
// the channel keeps only a weak hold on a receiver's signal, which goes with the receiver.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "room/runtime/live_executor.hpp"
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

  struct Held {
    T item;
    std::size_t bytes;
  };

  // A receiver's signal, and the context its waits run on.
  struct Waker {
    std::weak_ptr<Signal> signal;
    LiveExecutor live;

    void wake() const {
      (void)live.while_alive([&] {
        // Kept only here: should the receiver have gone meanwhile, its signal goes here too,
        // while the context still lives.
        if (auto s = signal.lock()) s->try_send(boost::system::error_code{});
      });
    }
  };

  struct State {
    std::mutex mutex;
    std::size_t capacity;
    std::size_t byte_budget;
    std::deque<Held> items;
    std::size_t bytes = 0;       // the sum of items' bytes
    std::uint64_t head_seq = 0;  // sequence number of items.front()
    std::uint64_t next_seq = 0;  // sequence number the next record gets
    std::uint64_t dropped = 0;   // records pushed out before every receiver had them
    // The next sequence number of each receiver.
    std::list<std::uint64_t> cursors;
    std::vector<Waker> wakers;
    bool ended = false;

    State(std::size_t cap, std::size_t budget) : capacity(cap < 1 ? 1 : cap), byte_budget(budget) {}

    void pop_front() {
      bytes -= items.front().bytes;
      items.pop_front();
      ++head_seq;
    }
    // Lets go of the records every receiver has taken.
    void release_read() {
      std::uint64_t slowest = next_seq;
      for (const auto c : cursors) slowest = std::min(slowest, c);
      while (!items.empty() && head_seq < slowest) pop_front();
    }
    // Pushes out the oldest records until the bounds hold (the newest always stays).
    void enforce_bounds() {
      while (items.size() > capacity || (bytes > byte_budget && items.size() > 1)) {
        for (const auto c : cursors) {
          if (c <= head_seq) {
            ++dropped;
            break;
          }
        }
        pop_front();
      }
    }
  };

 public:
  // What a record counts beyond the bytes its publisher reports.
  static constexpr std::size_t kRecordCharge = sizeof(Held) + 16;

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)),
          signal_(std::move(other.signal_)),
          cursor_(other.cursor_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
        signal_ = std::move(other.signal_);
        cursor_ = other.cursor_;
      }
      return *this;
    }
    ~Receiver() { leave(); }

    // The next record, a lag report, or the end of the channel.
    Task<BroadcastItem<T>> recv() {
      while (true) {
        {
          std::lock_guard lock(state_->mutex);
          if (auto item = take_locked()) co_return std::move(*item);
        }
        co_await signal_->async_receive(net::as_tuple(net::use_awaitable));
      }
    }

    // A record already waiting, without suspending; none when there is nothing yet.
    std::optional<BroadcastItem<T>> try_recv() {
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::shared_ptr<Signal> signal,
             std::list<std::uint64_t>::iterator cursor)
        : state_(std::move(state)), signal_(std::move(signal)), cursor_(cursor) {}

    // What only this receiver still held goes with it. The state is let go only after its
    // lock: this receiver may hold the last reference (the channel already gone).
    void leave() {
      if (!state_) return;
      const std::shared_ptr<State> state = std::move(state_);
      std::lock_guard lock(state->mutex);
      state->cursors.erase(cursor_);
      state->release_read();
    }

    std::optional<BroadcastItem<T>> take_locked() {
      std::uint64_t& next = *cursor_;
      if (next < state_->head_seq) {
        const auto missed = state_->head_seq - next;
        next = state_->head_seq;
        return BroadcastItem<T>(Lagged{missed});
      }
      if (next < state_->next_seq) {
        const bool oldest = next == state_->head_seq;
        BroadcastItem<T> out(state_->items[next - state_->head_seq].item);
        ++next;
        if (oldest) state_->release_read();
        return out;
      }
      if (state_->ended) return BroadcastItem<T>(ChannelEnded{});
      return std::nullopt;
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<Signal> signal_;
    std::list<std::uint64_t>::iterator cursor_;
  };

  static constexpr std::size_t kNoByteBudget = std::numeric_limits<std::size_t>::max();

  explicit Broadcast(std::size_t capacity, std::size_t byte_budget = kNoByteBudget)
      : state_(std::make_shared<State>(capacity, byte_budget)) {}

  // A receiver of every record published from now on; it wakes on `executor`, whose
  // context must be live now and must be the one its receives run on.
  Receiver subscribe(const net::any_io_executor& executor) {
    auto signal = std::make_shared<Signal>(executor, 1);
    Waker waker{signal, LiveExecutor(executor)};
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->wakers, [](const Waker& w) { return w.signal.expired(); });
    state_->wakers.push_back(std::move(waker));
    state_->cursors.push_back(state_->next_seq);
    return Receiver(state_, std::move(signal), std::prev(state_->cursors.end()));
  }

  // False when nobody subscribes (the record is dropped). `bytes` is what the record holds
  // beyond its own object (its texts, buffers, documents).
  bool publish(T item, std::size_t bytes = 0) {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cursors.empty() || state_->ended) return false;
      const std::size_t charge = kRecordCharge + std::min(bytes, kNoByteBudget - kRecordCharge);
      state_->items.push_back(Held{std::move(item), charge});
      state_->bytes += charge;
      ++state_->next_seq;
      state_->enforce_bounds();
      wake = state_->wakers;
    }
    for (const Waker& w : wake) w.wake();
    return true;
  }

  // Ends the channel: receivers get what is left, then ChannelEnded.
  void end() {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
      wake = state_->wakers;
    }
    for (const Waker& w : wake) w.wake();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->cursors.size();
  }
  // Records held, and the bytes they count.
  std::size_t held() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  std::size_t held_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
  }
  // Records the bounds pushed out before every receiver had taken them.
  std::uint64_t dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace teleop::room

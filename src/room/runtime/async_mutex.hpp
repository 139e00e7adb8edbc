// A mutex for coroutines: lock() suspends the caller instead of blocking its thread, so
// a holder may await network exchanges while others wait. Waiters are served in arrival
// order. A waiter that is cancelled (a timed step gave up, its frame was destroyed) drops
// out of the queue; if the lock had already been handed to it, it passes it on.
//
//   auto guard = co_await client.send_negotiation.lock();
//   ... co_await exchanges ...
//   // released when `guard` goes out of scope (or at guard.unlock())
//
// lock() must run on an Asio executor; unlock (the guard's destructor) may run anywhere,
// also on a thread that outlives the waiters' I/O contexts: a waiter's wake-up runs only
// while its context lives (LiveExecutor), under the mutex's lock, and the queue keeps only
// a weak hold on a waiter's signal, which goes with its lock() however that ends.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include "room/runtime/live_executor.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

class AsyncMutex;

// Holds an AsyncMutex until destroyed, moved from, or unlock() is called.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  bool owns_lock() const noexcept { return mutex_ != nullptr; }
  inline void unlock() noexcept;

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
  using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;
  enum class WaitState { Waiting, Granted };
  struct Waiter {
    explicit Waiter(const net::any_io_executor& executor) : signal(executor, 1) {}
    Signal signal;
    WaitState state = WaitState::Waiting;  // under AsyncMutex::mutex_
  };

  // A waiter in line: its signal, held only by its lock(), and that coroutine's context.
  struct InLine {
    std::weak_ptr<Waiter> waiter;
    const Waiter* id;
    LiveExecutor live;
  };

  // Marks a waiter that leaves lock() without the lock: it drops out of the queue, and a
  // lock handed to it meanwhile goes to the next waiter.
  struct AbandonOnExit {
    AsyncMutex* self;
    const Waiter* waiter;
    bool kept = false;
    AbandonOnExit(AsyncMutex* s, const Waiter* w) : self(s), waiter(w) {}
    AbandonOnExit(const AbandonOnExit&) = delete;
    AbandonOnExit& operator=(const AbandonOnExit&) = delete;
    ~AbandonOnExit() {
      if (kept) return;
      std::unique_lock lock(self->mutex_);
      std::erase_if(self->waiters_, [&](const InLine& w) { return w.id == waiter; });
      if (waiter->state == WaitState::Granted) self->release_locked(lock);
    }
  };

 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Throws boost::system::system_error (operation_aborted) when the
  // wait is cancelled before the lock was granted.
  Task<AsyncMutexGuard> lock() {
    auto executor = co_await net::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return AsyncMutexGuard(this);
      }
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(InLine{waiter, waiter.get(), LiveExecutor(executor)});
    }
    AbandonOnExit exit{this, waiter.get()};
    auto [ec] = co_await waiter->signal.async_receive(net::as_tuple(net::use_awaitable));
    {
      std::lock_guard lock(mutex_);
      if (waiter->state == WaitState::Granted) {
        exit.kept = true;
        co_return AsyncMutexGuard(this);
      }
    }
    // Not granted: the wait was cancelled; `exit` takes the waiter out of line.
    throw boost::system::system_error(ec ? ec : net::error::operation_aborted);
  }

  // The lock when it is free right now, else an empty guard.
  AsyncMutexGuard try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return {};
    locked_ = true;
    return AsyncMutexGuard(this);
  }

  bool is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }

 private:
  friend class AsyncMutexGuard;

  void unlock() noexcept {
    std::unique_lock lock(mutex_);
    release_locked(lock);
  }

  // Hands the lock to the first waiter whose context lives, or frees it. The lock stays
  // held throughout: a waiter's end takes it to leave the line.
  void release_locked([[maybe_unused]] std::unique_lock<std::mutex>& lock) noexcept {
    while (!waiters_.empty()) {
      const InLine next = std::move(waiters_.front());
      waiters_.pop_front();
      bool granted = false;
      (void)next.live.while_alive([&] {
        const auto waiter = next.waiter.lock();
        if (!waiter) return;
        waiter->state = WaitState::Granted;
        waiter->signal.try_send(boost::system::error_code{});
        granted = true;
      });
      if (granted) return;
    }
    locked_ = false;
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<InLine> waiters_;
};

inline void AsyncMutexGuard::unlock() noexcept {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

// A value that lives behind its own AsyncMutex: the slots of the room client.
//
//   { auto slot = co_await client.signaling.lock();  *slot = std::move(new_client); }
template <class T>
class AsyncSlot {
 public:
  class [[nodiscard]] Locked {
   public:
    T& operator*() noexcept { return *value_; }
    T* operator->() noexcept { return value_; }
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class AsyncSlot;
    Locked(AsyncMutexGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutexGuard guard_;
    T* value_;
  };

  AsyncSlot() = default;
  explicit AsyncSlot(T value) : value_(std::move(value)) {}

  Task<Locked> lock() {
    auto guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), &value_);
  }

  // A copy of the value, taken under the lock.
  Task<T> get() {
    auto guard = co_await mutex_.lock();
    co_return value_;
  }
  // Replaces the value under the lock.
  Task<void> set(T value) {
    auto guard = co_await mutex_.lock();
    value_ = std::move(value);
  }
  // Moves the value out under the lock, leaving a default-constructed one.
  Task<T> take() {
    auto guard = co_await mutex_.lock();
    // Not std::exchange(value_, T{}): GCC's optimiser takes the members of that temporary
    // for uninitialised when T is an optional.
    T taken = std::move(value_);
    value_ = {};
    co_return taken;
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace teleop::room

// Guarded<T>: a value behind a mutex that remembers a holder that failed.
//
// Every record that threads share (a runtime's core and queues, the recorder's
// queues) lives in one of these. A caller hands in a function that runs on the value
// with the lock held. When that function fails (an exception leaves it) the value may
// be half changed, so the lock is marked poisoned: the function that failed and every
// later caller get a `RuntimeFault` naming the lock ("follower core poisoned") instead
// of the value. Nothing is thrown out of a guard and nothing ends the program; each
// caller decides what a poisoned lock means for it.
//
// The lock inherits priority (`PiMutex`): a real-time tick that waits for a record held by
// a normal-priority thread lends that thread its priority until the record is let go.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/pi_mutex.hpp"
#include "core/result.hpp"

namespace teleop {

// A lock that a failed holder left behind, reported by its name ("follower core poisoned").
struct RuntimeFault {
  std::string detail;

  const std::string& message() const noexcept { return detail; }
};
using RuntimeStatus = Status<RuntimeFault>;

template <class T>
class Guarded {
 public:
  // `name` is the text of the fault ("leader core poisoned"); it must outlive the
  // guard (a string literal).
  explicit Guarded(std::string_view name, T value = T{}) : name_(name), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The held lock as a `with_held` function sees it: the value, and waits on a
  // condition variable that release the lock meanwhile.
  class Held {
   public:
    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }

    // Waits until notified or `deadline`. False when another holder failed while the
    // lock was released: the value must then be left alone and the function return.
    template <class Clock, class Duration>
    bool wait_until(PiCondition& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
      cv.wait_until(lock_, deadline);
      return !owner_.poisoned();
    }
    template <class Rep, class Period>
    bool wait_for(PiCondition& cv, const std::chrono::duration<Rep, Period>& d) {
      cv.wait_for(lock_, d);
      return !owner_.poisoned();
    }

   private:
    friend class Guarded;
    Held(Guarded& owner, std::unique_lock<PiMutex>& lock) : owner_(owner), lock_(lock) {}
    Guarded& owner_;
    std::unique_lock<PiMutex>& lock_;
  };

  template <class F, class Arg>
  using Returned = std::conditional_t<std::is_void_v<std::invoke_result_t<F, Arg>>, Unit,
                                      std::invoke_result_t<F, Arg>>;

  // Runs f(value) under the lock and hands back what it returns (Unit for nothing).
  // A poisoned lock runs nothing.
  template <class F>
  auto with(F&& f) -> Result<Returned<F, T&>, RuntimeFault> {
    std::lock_guard lock(mu_);
    return run<T&>(std::forward<F>(f), value_);
  }

  // The same for a function that takes the Held lock, to wait on a condition variable.
  // A function whose wait reported a failed holder gets the fault too.
  template <class F>
  auto with_held(F&& f) -> Result<Returned<F, Held&>, RuntimeFault> {
    std::unique_lock lock(mu_);
    Held held(*this, lock);
    auto out = run<Held&>(std::forward<F>(f), held);
    if (out.ok() && poisoned()) return err(fault());
    return out;
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  std::string_view name() const noexcept { return name_; }
  RuntimeFault fault() const { return RuntimeFault{std::string(name_)}; }

  // Marks the lock as a failed holder would.
  void poison_for_tests() {
    std::lock_guard lock(mu_);
    poisoned_.store(true, std::memory_order_relaxed);
  }

 private:
  template <class Arg, class F, class V>
  auto run(F&& f, V& v) -> Result<Returned<F, Arg>, RuntimeFault> {
    if (poisoned()) return err(fault());
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, Arg>>) {
        std::forward<F>(f)(v);
        return Unit{};
      } else {
        return Result<Returned<F, Arg>, RuntimeFault>(std::forward<F>(f)(v));
      }
    } catch (...) {
      poisoned_.store(true, std::memory_order_relaxed);
      return err(fault());
    }
  }

  std::string_view name_;
  PiMutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace teleop

// SharedGuarded<T>: a value behind a reader-writer lock that remembers a writer that failed.
//
// The reader-writer form of `Guarded`, for records that many threads read at once and few
// change (the tracer's outputs and level, read by every trace record). `read(f)` runs
// f(const T&) under the shared lock, so readers never wait for each other; `with(f)` runs
// f(T&) under the exclusive lock, which waits for the readers in it to leave and keeps
// every other caller out.
//
// The poisoning rule is Guarded's: a writer that fails (an exception leaves it) may leave
// the value half changed, so the lock is marked poisoned, and that writer and every later
// reader and writer get a `RuntimeFault` naming the lock ("tracer routing poisoned")
// instead of the value. A reader that fails does not poison: it saw the value through a
// const reference and cannot have changed it, so the value is as good as before and later
// callers go on as usual. That reader alone gets a fault ("tracer routing reader failed").
// Nothing is thrown out of the guard and nothing ends the program.
//
// The shared lock does not inherit priority (std::shared_mutex has no priority
// inheritance, and a lock with many holders could not lend one waiter's priority to all
// of them), and the C library lets readers in ahead of a waiting writer. So this form is for
// state that the real-time tick never waits on; what the tick shares stays in `Guarded`.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace teleop {

template <class T>
class SharedGuarded {
 public:
  // `name` names the lock in its faults ("tracer routing" gives "tracer routing poisoned");
  // it must outlive the guard (a string literal).
  explicit SharedGuarded(std::string_view name, T value = T{})
      : name_(name), value_(std::move(value)) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  template <class F, class Arg>
  using Returned = std::conditional_t<std::is_void_v<std::invoke_result_t<F, Arg>>, Unit,
                                      std::invoke_result_t<F, Arg>>;

  // Runs f(value) under the shared lock, beside any other readers, and hands back what it
  // returns (Unit for nothing). A poisoned lock runs nothing; a reader that fails gets the
  // reader's fault and leaves the lock as it was.
  template <class F>
  auto read(F&& f) const -> Result<Returned<F, const T&>, RuntimeFault> {
    std::shared_lock lock(mu_);
    if (poisoned()) return err(fault());
    try {
      return call<const T&>(std::forward<F>(f), value_);
    } catch (...) {
      return err(RuntimeFault{std::string(name_) + " reader failed"});
    }
  }

  // Runs f(value) under the exclusive lock. A poisoned lock runs nothing; a writer that
  // fails poisons it.
  template <class F>
  auto with(F&& f) -> Result<Returned<F, T&>, RuntimeFault> {
    std::unique_lock lock(mu_);
    if (poisoned()) return err(fault());
    try {
      return call<T&>(std::forward<F>(f), value_);
    } catch (...) {
      poisoned_.store(true, std::memory_order_relaxed);
      return err(fault());
    }
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  std::string_view name() const noexcept { return name_; }
  RuntimeFault fault() const { return RuntimeFault{std::string(name_) + " poisoned"}; }

  // Marks the lock as a failed writer would.
  void poison_for_tests() {
    std::unique_lock lock(mu_);
    poisoned_.store(true, std::memory_order_relaxed);
  }

 private:
  template <class Arg, class F, class V>
  static auto call(F&& f, V& v) -> Result<Returned<F, Arg>, RuntimeFault> {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Arg>>) {
      std::forward<F>(f)(v);
      return Unit{};
    } else {
      return Result<Returned<F, Arg>, RuntimeFault>(std::forward<F>(f)(v));
    }
  }

  std::string_view name_;
  mutable std::shared_mutex mu_;
  // Set only under the exclusive lock, read under either lock.
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace teleop

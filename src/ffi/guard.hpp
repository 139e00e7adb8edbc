// The handle guard: serialises a handle's methods and detects re-entrant calls.
//
// Every thread that enters a handle draws one token (process-wide counter, first
// value 1, 0 never used) and keeps it for its life. A handle keeps the token of the
// thread inside it in its owner word. A call from the thread already inside (a
// host callback calling back in) takes no lock and works as if no session were
// connected; any other call locks the handle and stores its token until it returns.
//
// A thread that runs a host callback of a handle is also marked for the callback's
// duration (CallbackScope). A call into that same handle from such a thread counts
// as re-entrant too, even on a thread that does not own the handle (the stall
// watchdog's torque cut), so a callback can never deadlock against its own handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/pi_mutex.hpp"

namespace teleop {

// The calling thread's token, drawn on first use.
std::uint64_t current_thread_token() noexcept;

// Marks the calling thread as inside a host callback of handle `handle_id`
// (0 marks nothing) until the scope ends. Scopes nest.
class CallbackScope {
 public:
  explicit CallbackScope(std::uint64_t handle_id) noexcept;
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  std::uint64_t handle_id_;
};

// Whether the calling thread is inside a host callback of handle `handle_id`.
bool inside_callback_of(std::uint64_t handle_id) noexcept;

// Whether the calling thread is inside the handle with this owner word and id (it holds
// the handle, or runs one of its host callbacks), without taking any lock: the test a
// guard makes, for methods that must not wait for the handle lock (an e-stop).
bool inside_handle(const std::atomic<std::uint64_t>& owner, std::uint64_t handle_id) noexcept;

class HandleGuard {
 public:
  // `handle_id` ties the guard to the callbacks of its handle (0: none).
  HandleGuard(PiMutex& mu, std::atomic<std::uint64_t>& owner, std::uint64_t handle_id = 0);
  ~HandleGuard();
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

  // True when the call came from inside the handle: no lock was taken.
  bool reentrant() const noexcept { return reentrant_; }

 private:
  std::unique_lock<PiMutex> lock_;
  std::atomic<std::uint64_t>* owner_;
  bool reentrant_ = false;
};

// Holds a handle for one guarded method: the handle lock (unless re-entrant) and the
// latched e-stop, applied on the way in and on the way out while the lock is held.
// `Handle` befriends its entry and has `mu_`, `owner_`, `frame_handle_`, `runtime_` and
// `apply_latched_estop()`.
template <class Handle, class Runtime>
class HandleEntry {
 public:
  explicit HandleEntry(Handle& h) : h_(h), guard_(h.mu_, h.owner_, h.frame_handle_) {
    if (!guard_.reentrant()) h_.apply_latched_estop();
  }
  ~HandleEntry() {
    if (!guard_.reentrant()) h_.apply_latched_estop();
  }
  HandleEntry(const HandleEntry&) = delete;
  HandleEntry& operator=(const HandleEntry&) = delete;

  bool reentrant() const noexcept { return guard_.reentrant(); }
  // The connected runtime; null without one and for a re-entrant call.
  Runtime* runtime() const noexcept { return guard_.reentrant() ? nullptr : h_.runtime_.get(); }

 private:
  Handle& h_;
  HandleGuard guard_;
};

}  // namespace teleop

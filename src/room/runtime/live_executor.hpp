// LiveExecutor: an executor that threads outside the runtime (engine callbacks) may keep and
// use without knowing whether the runtime still exists.
//
// A plain executor must not be used after its I/O context is gone, not even destroyed: a
// strand unlinks itself from its context's service when its last copy goes. A LiveExecutor
// holds its executor only while the context lives. The context's end (RoomRuntime's
// destructor, or the context's own shutdown for any other) takes every handle's executor
// away under one lock per context, so that:
//  - post() hands work to the executor while the context lives, and does nothing once it
//    has ended (false);
//  - while_alive() runs a function on the calling thread while holding the end off, for
//    work that touches the context's objects (waking a coroutine's channel);
//  - a handle may be copied, kept and dropped on any thread at any time.
// Neither function may be called again from inside itself (post's handler is destroyed
// there when its executor has begun to end; while_alive's function runs there) on a
// handle of the same context: the lock is not recursive.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace teleop::room {

namespace net = boost::asio;

namespace detail {

// The handles made on one context, and whether it has ended. Handles keep it by a shared
// pointer: it outlives the context when they do.
struct LiveRegistry {
  struct Slot {
    std::shared_ptr<LiveRegistry> registry;
    std::optional<net::any_io_executor> executor;  // under registry->mutex; none once ended

    Slot(std::shared_ptr<LiveRegistry> r, net::any_io_executor ex) : registry(std::move(r)) {
      std::lock_guard lock(registry->mutex);
      if (registry->ended) return;
      registry->slots.insert(this);
      executor.emplace(std::move(ex));
    }
    ~Slot() {
      std::lock_guard lock(registry->mutex);
      registry->slots.erase(this);
      executor.reset();  // while the context still lives, or already gone
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
  };

  // Not Guarded: once poisoned it could not take away executors that must go before the context.
  std::mutex mutex;
  bool ended = false;
  std::unordered_set<Slot*> slots;

  // Lets go of every handle's executor; later posts do nothing. Idempotent.
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    for (Slot* slot : slots) slot->executor.reset();
    slots.clear();
  }
};

// Keeps a context's registry; its shutdown ends the registry for a context that nobody
// ended before (a context not owned by a RoomRuntime).
class ContextLife : public net::execution_context::service {
 public:
  using key_type = ContextLife;
  static inline net::execution_context::id id;

  explicit ContextLife(net::execution_context& context)
      : net::execution_context::service(context), registry_(std::make_shared<LiveRegistry>()) {}

  const std::shared_ptr<LiveRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override { registry_->end(); }

  std::shared_ptr<LiveRegistry> registry_;
};

}  // namespace detail

class LiveExecutor {
 public:
  // Posts nothing.
  LiveExecutor() = default;
  // To be made while `executor`'s context lives (on one of its threads, or before the
  // context ends).
  explicit LiveExecutor(net::any_io_executor executor)
      : slot_(std::make_shared<detail::LiveRegistry::Slot>(registry_of(executor),
                                                           std::move(executor))) {}

  // Posts `f` to the executor; false (and `f` is dropped) once the context has ended.
  template <class F>
  bool post(F&& f) const {
    if (!slot_) return false;
    std::lock_guard lock(slot_->registry->mutex);
    if (!slot_->executor) return false;
    net::post(*slot_->executor, std::forward<F>(f));
    return true;
  }

  // Runs `f` here while the context lives (its end waits meanwhile); false when it has
  // ended (`f` is not run).
  template <class F>
  bool while_alive(F&& f) const {
    if (!slot_) return false;
    std::lock_guard lock(slot_->registry->mutex);
    if (!slot_->executor) return false;
    std::forward<F>(f)();
    return true;
  }

  bool alive() const {
    if (!slot_) return false;
    std::lock_guard lock(slot_->registry->mutex);
    return slot_->executor.has_value();
  }

  // Ends every handle of `context`'s executors (the owner of the context calls this before
  // destroying it; the context's shutdown does it otherwise).
  static void end_all(net::execution_context& context) {
    net::use_service<detail::ContextLife>(context).registry()->end();
  }

 private:
  static std::shared_ptr<detail::LiveRegistry> registry_of(const net::any_io_executor& ex) {
    return net::use_service<detail::ContextLife>(net::query(ex, net::execution::context))
        .registry();
  }

  std::shared_ptr<detail::LiveRegistry::Slot> slot_;
};

}  // namespace teleop::room

// Bridges from the engine's threads to an awaiting coroutine, resumed on its own executor:
// promise replies (await_promise) and hooks that the engine fires later (await_hook).
// Private to the adapter.
//
// Every waiter the engine holds is registered with a gate that belongs to the waiting
// coroutine's execution context. An engine thread resumes a waiter only through the gate,
// under its lock; when the context shuts down (its destructor), the gate closes under the
// same lock and destroys the waiters still registered, while the context can still take
// their unwinding. So no engine thread is ever inside a post to an executor that is being
// destroyed, and no waiter is released into a context that no longer exists, however late
// the engine replies or drops a request.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/guarded.hpp"
#include "engine/api/async.hpp"
#include "engine/gst/handoff.hpp"

namespace teleop::engine::gst {

// A promise's outcome: the reply (copied) or why there is none. A reply whose "error"
// field is set counts as an error with that message.
struct GstReply {
  std::shared_ptr<GstStructure> reply;
  std::optional<std::string> error;
};

namespace detail {

struct PendingBase {
  virtual ~PendingBase() = default;
  // Resumes the waiter with `reply`; only the first call (or abandon) counts.
  virtual void complete(GstReply reply) = 0;
  // The gate's lock is held. Gives the waiter up without resuming it: the returned owner
  // destroys it when released.
  virtual std::shared_ptr<void> abandon() = 0;
};

struct GateState {
  bool open = true;
  std::set<PendingBase*> waiting;
};
// The gate's lock also covers each registered waiter's handler and executor, and is held
// while a waiter is posted to its executor: the context cannot shut down during a post.
using Gate = Guarded<GateState>;

// One per execution context (a service of it): the waiters of that context which the
// engine still holds.
class ReplyGate final : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;
  explicit ReplyGate(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  const std::shared_ptr<Gate>& state() const { return state_; }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<void>> abandoned;
    (void)state_->with([&](GateState& g) {
      g.open = false;
      for (PendingBase* p : g.waiting) abandoned.push_back(p->abandon());
      g.waiting.clear();
    });
    // The waiters are destroyed here, outside the lock: their coroutines unwind through
    // the context, which still has its scheduler.
  }
  std::shared_ptr<Gate> state_ = std::make_shared<Gate>("reply gate poisoned");
};

inline std::shared_ptr<Gate> gate_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(
      executor, boost::asio::execution::context_as<boost::asio::execution_context&>);
  return boost::asio::use_service<ReplyGate>(context).state();
}

template <class Handler>
struct Pending final : PendingBase {
  Pending(Handler h, const boost::asio::any_io_executor& fallback)
      : gate(gate_of(fallback)), executor(boost::asio::get_associated_executor(h, fallback)) {
    handler.emplace(std::move(h));
    (void)gate->with([&](GateState& g) {
      if (g.open) g.waiting.insert(this);
    });
  }
  // A request the engine frees without a reply still resumes its waiter.
  ~Pending() override {
    complete(GstReply{nullptr, std::string("the engine dropped the request")});
  }
  void complete(GstReply reply) override {
    (void)gate->with([&](GateState& g) {
      if (!handler || !g.open) return;
      g.waiting.erase(this);
      // Posted under the gate's lock: the context cannot shut down while this runs.
      boost::asio::post(*executor, [h = std::move(*handler), r = std::move(reply)]() mutable {
        std::move(h)(std::move(r));
      });
      handler.reset();
      executor.reset();
    });
  }
  std::shared_ptr<void> abandon() override {
    if (!handler) return nullptr;
    auto owner = std::make_shared<Handler>(std::move(*handler));
    handler.reset();
    executor.reset();
    return owner;
  }
  std::shared_ptr<Gate> gate;
  std::optional<boost::asio::any_io_executor> executor;
  std::optional<Handler> handler;
};

void promise_changed(GstPromise* promise, gpointer data);
void pending_free(gpointer data);

struct PromiseInitiation {
  GstElement* element;
  const char* signal;
  gpointer argument;
  boost::asio::any_io_executor executor;
  template <class Handler>
  void operator()(Handler handler) const {
    auto* pending = new Pending<Handler>(std::move(handler), executor);
    // The promise's reply comes on an engine thread: the waiter is handed over to it.
    handed_over(pending);
    GstPromise* promise = gst_promise_new_with_change_func(promise_changed, pending, pending_free);
    g_signal_emit_by_name(element, signal, argument, promise);
    gst_promise_unref(promise);
  }
};

// `arm` gets the waiter and installs whatever completes it; without a completion within
// `limit` (when positive), the waiter is resumed with an error.
struct HookInitiation {
  std::function<void(std::shared_ptr<PendingBase>)> arm;
  std::chrono::milliseconds limit;
  boost::asio::any_io_executor executor;
  // Where the limit's timer is handed back, so that the waiting coroutine cancels it once
  // the reply came first.
  std::shared_ptr<std::shared_ptr<boost::asio::steady_timer>> timer_slot;
  template <class Handler>
  void operator()(Handler handler) const {
    std::shared_ptr<PendingBase> pending =
        std::make_shared<Pending<Handler>>(std::move(handler), executor);
    if (limit.count() <= 0) {
      arm(std::move(pending));
      return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, limit);
    *timer_slot = timer;
    timer->async_wait(
        [timer, weak = std::weak_ptr<PendingBase>(pending)](const boost::system::error_code&) {
          if (auto p = weak.lock()) p->complete(GstReply{nullptr, std::string("timed out")});
        });
    arm(std::move(pending));
  }
};

}  // namespace detail

// Emits the action signal `signal` of `element` with one argument and a promise, and waits
// for the reply. (Only plain values cross into the coroutine: GCC 12 mishandles
// temporaries with destructors, lambdas and std::function among them, in co_await
// expressions.)
inline Async<GstReply> await_promise(GstElement* element, const char* signal, gpointer argument) {
  // The executor is awaited into a named local first: GCC 12 miscounts the references of a
  // co_await result used inside a braced initialiser, and the strand it names would be
  // released once too often on every call.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  detail::PromiseInitiation init{element, signal, argument, executor};
  GstReply reply =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(GstReply)>(
          init, boost::asio::use_awaitable);
  co_return reply;
}

using HookArm = std::function<void(std::shared_ptr<detail::PendingBase>)>;

// Waits until a hook that `arm` installs completes the waiter it is given (from any
// thread), or `limit` passes when it is positive (the reply's error is then "timed out").
// Whoever holds the waiter holds the waiting coroutine: hold it no longer than needed, and
// never from an object that the coroutine itself keeps alive. `arm` is a named
// object of the caller (see above).
inline Async<GstReply> await_hook(const HookArm& arm, std::chrono::milliseconds limit) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<std::shared_ptr<boost::asio::steady_timer>>();
  detail::HookInitiation init{arm, limit, executor, timer};
  GstReply reply =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(GstReply)>(
          init, boost::asio::use_awaitable);
  // Back on the executor: a timer the reply beat is cancelled. Left to run out, it would keep
  // its context busy for the rest of the limit, and a runtime that lets its work finish
  // before it stops would wait that long (every leave closes its channels with a limit).
  if (*timer) (*timer)->cancel();
  co_return reply;
}

}  // namespace teleop::engine::gst

// Bridges from GStreamer's promise replies (which arrive on the engine's threads) to an
// awaiting coroutine, resumed on its own executor. Private to the adapter.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/api/async.hpp"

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
  virtual void complete(GstReply reply) = 0;
};

template <class Handler, class Executor>
struct Pending final : PendingBase {
  Pending(Handler h, Executor e) : handler(std::move(h)), executor(std::move(e)) {}
  // A promise freed without a reply still completes the waiter.
  ~Pending() override { finish(GstReply{nullptr, std::string("the engine dropped the request")}); }
  void complete(GstReply reply) override { finish(std::move(reply)); }
  void finish(GstReply reply) {
    std::unique_lock lock(mutex);
    if (done) return;
    done = true;
    auto h = std::move(*handler);
    handler.reset();
    lock.unlock();
    auto ex = boost::asio::get_associated_executor(h, executor);
    boost::asio::post(
        ex, [h = std::move(h), r = std::move(reply)]() mutable { std::move(h)(std::move(r)); });
  }
  std::mutex mutex;
  std::optional<Handler> handler;
  Executor executor;
  bool done = false;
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
    auto* pending =
        new Pending<Handler, boost::asio::any_io_executor>(std::move(handler), executor);
    GstPromise* promise = gst_promise_new_with_change_func(promise_changed, pending, pending_free);
    g_signal_emit_by_name(element, signal, argument, promise);
    gst_promise_unref(promise);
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

}  // namespace teleop::engine::gst

#include "room/runtime/live_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "room/runtime/async_mutex.hpp"
#include "room/runtime/async_queue.hpp"
#include "room/runtime/broadcast.hpp"
#include "room/runtime/cancellation.hpp"
#include "room/runtime/notify.hpp"
#include "room/runtime/runtime.hpp"
#include "support/late_signal.hpp"

namespace teleop::room::live_executor_test {
namespace {

using namespace std::chrono_literals;

// A handle on a strand runs posts while its context lives; once the context has ended a
// post is dropped, and the handle (the only copy of the strand left) may still be dropped
// on any thread. The same whoever ends the context: a RoomRuntime, or a plain I/O context
// that simply goes.
TEST(LiveExecutor, PostsWhileTheContextLivesAndNothingAfterItsEnd) {
  struct Case {
    const char* name;
    // Makes a context: its strand, a way to run what was posted, and its end.
    std::function<void(std::function<void(net::any_io_executor, std::function<void()> run,
                                          std::function<void()> end)>)>
        with_context;
  };
  const Case cases[] = {
      {"room runtime",
       [](auto body) {
         auto rt = std::make_unique<RoomRuntime>();
         body(
             rt->executor(), [&] { rt->run_sync([]() -> Task<void> { co_return; }()); },
             [&] { rt.reset(); });
       }},
      {"plain context",
       [](auto body) {
         auto io = std::make_unique<net::io_context>();
         body(
             net::make_strand(*io), [&] { io->restart(), io->run(); }, [&] { io.reset(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LiveExecutor> handle;
    auto ran = std::make_shared<int>(0);
    c.with_context(
        [&](net::any_io_executor strand, std::function<void()> run, std::function<void()> end) {
          handle.emplace(std::move(strand));
          const LiveExecutor copy = *handle;
          EXPECT_TRUE(copy.alive());
          EXPECT_TRUE(handle->post([ran] { ++*ran; }));
          EXPECT_TRUE(copy.post([ran] { ++*ran; }));
          run();
          end();
          EXPECT_FALSE(copy.alive());
          EXPECT_FALSE(copy.post([ran] { ++*ran; }));
          EXPECT_FALSE(copy.while_alive([&] { ++*ran; }));
        });
    EXPECT_EQ(*ran, 2);
    EXPECT_FALSE(handle->post([ran] { ++*ran; }));
    handle.reset();                 // after the context: nothing of it is touched
    EXPECT_EQ(ran.use_count(), 1);  // the dropped posts' handlers went
  }
  EXPECT_FALSE(LiveExecutor().post([] {}));
}

// A recv that stopped waiting (its time ran out, or the runtime ended under it) leaves
// nothing of the runtime in the queue: a sender that outlives the runtime still pushes
// and closes, and the queue goes after it.
TEST(AsyncQueue, ASenderMayOutliveTheRuntimeOfAWaitThatEnded) {
  for (const bool suspended_at_the_end : {false, true}) {
    SCOPED_TRACE(suspended_at_the_end ? "wait suspended at the end" : "wait timed out");
    auto queue = std::make_shared<AsyncQueue<int>>();
    auto rt = std::make_unique<RoomRuntime>();
    if (suspended_at_the_end) {
      rt->spawn([](std::shared_ptr<AsyncQueue<int>> q) -> Task<void> {
        (void)co_await q->recv();
      }(queue));
      // The strand runs in order: the recv is waiting once this is through.
      rt->run_sync([]() -> Task<void> { co_return; }());
    } else {
      EXPECT_FALSE(rt->run_sync(with_timeout(queue->recv(), 10ms)).has_value());
    }
    rt.reset();
    EXPECT_TRUE(queue->push(2));
    queue->close();
    EXPECT_FALSE(queue->push(3));
    queue.reset();
  }
}

// A token that is replaced before it is cancelled: the waiters wait on the newest one, and
// the outside thread cancels one after another for as long as it runs.
struct TokenChain {
  std::mutex mutex;
  CancellationToken current;

  CancellationToken newest() {
    std::lock_guard lock(mutex);
    return current;
  }
  void cancel_newest() {
    CancellationToken old;
    {
      std::lock_guard lock(mutex);
      old = std::exchange(current, CancellationToken());
    }
    old.cancel();
  }
};

// A lock that the outside thread holds most of the time: each signal lets it go (handing it
// from outside to the coroutine waiting for it, if one waits), wakes the coroutine for its
// next turn, and takes the lock again when it is free.
struct LockTurns {
  AsyncMutex mutex;
  Notify turn;
  AsyncMutexGuard held;  // the outside thread's
};

// Starts `waiter(object)` on the main strand (and, for an object that takes several, on a
// strand of its own too), and signals the object through a weak hold.
template <class T, class Waiter, class Signal>
testing::SignalledObject waited_on(RoomRuntime& rt, std::shared_ptr<T> object, Waiter waiter,
                                   Signal signal, bool several_waiters) {
  rt.spawn(waiter(object));
  if (several_waiters) rt.spawn_apart(waiter(object));
  return {object, [weak = std::weak_ptr<T>(object), signal] {
            if (auto o = weak.lock()) signal(*o);
          }};
}

// Every wake-up that a thread outside the runtime may send into it: the thread keeps
// sending while the runtime ends, before and after the object it signals goes, and nothing
// it does touches the runtime once that has ended (nor lets go of any part of it there).
struct LateWakeUp {
  const char* name;
  std::function<testing::SignalledObject(RoomRuntime&)> start;
};

const LateWakeUp kLateWakeUps[] = {
    {"notify",
     [](RoomRuntime& rt) {
       return waited_on(
           rt, std::make_shared<Notify>(),
           [](std::shared_ptr<Notify> n) -> Task<void> {
             while (true) co_await n->notified();
           },
           [](Notify& n) { n.notify(); }, false);
     }},
    {"broadcast",
     [](RoomRuntime& rt) {
       return waited_on(
           rt, std::make_shared<Broadcast<int>>(8),
           [](std::shared_ptr<Broadcast<int>> b) -> Task<void> {
             auto rx = b->subscribe(co_await net::this_coro::executor);
             while (true) (void)co_await rx.recv();
           },
           [](Broadcast<int>& b) { (void)b.publish(1); }, true);
     }},
    {"cancellation_token",
     [](RoomRuntime& rt) {
       return waited_on(
           rt, std::make_shared<TokenChain>(),
           [](std::shared_ptr<TokenChain> chain) -> Task<void> {
             while (true) co_await chain->newest().cancelled();
           },
           [](TokenChain& chain) { chain.cancel_newest(); }, true);
     }},
    {"async_queue",
     [](RoomRuntime& rt) {
       return waited_on(
           rt, std::make_shared<AsyncQueue<int>>(),
           [](std::shared_ptr<AsyncQueue<int>> q) -> Task<void> {
             while (true) (void)co_await q->recv();
           },
           [](AsyncQueue<int>& q) { (void)q.push(1); }, false);
     }},
    {"async_mutex",
     [](RoomRuntime& rt) {
       return waited_on(
           rt, std::make_shared<LockTurns>(),
           [](std::shared_ptr<LockTurns> t) -> Task<void> {
             while (true) {
               co_await t->turn.notified();
               auto guard = co_await t->mutex.lock();
             }
           },
           [](LockTurns& t) {
             t.held.unlock();
             t.turn.notify();
             t.held = t.mutex.try_lock();
           },
           false);
     }},
};

class LateWakeUps : public ::testing::TestWithParam<std::tuple<std::size_t, testing::FirstToEnd>> {
};

TEST_P(LateWakeUps, MayRaceTheRuntimesEnd) {
  const auto [index, first] = GetParam();
  testing::end_while_signalled(kLateWakeUps[index].start, first);
}

INSTANTIATE_TEST_SUITE_P(FromOutside, LateWakeUps,
                         ::testing::Combine(::testing::Range<std::size_t>(0,
                                                                          std::size(kLateWakeUps)),
                                            ::testing::Values(testing::FirstToEnd::Runtime,
                                                              testing::FirstToEnd::Object)),
                         [](const auto& info) {
                           return std::string(kLateWakeUps[std::get<0>(info.param)].name) + "_" +
                                  testing::first_to_end_word(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace teleop::room::live_executor_test

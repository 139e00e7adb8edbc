#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "room/runtime/async_mutex.hpp"
#include "room/runtime/async_queue.hpp"
#include "room/runtime/cancellation.hpp"
#include "room/runtime/notify.hpp"
#include "room/runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace teleop::room::async_mutex_test {
namespace {

using namespace std::chrono_literals;

// Holds the mutex across a suspension and records when it entered and left.
Task<void> hold(AsyncMutex& mutex, std::vector<std::string>& log, std::string name,
                std::chrono::milliseconds held_for) {
  auto guard = co_await mutex.lock();
  log.push_back(name + "+");
  co_await sleep_for(held_for);
  log.push_back(name + "-");
}

Task<void> three_holders(AsyncMutex& mutex, std::vector<std::string>& log) {
  auto ex = co_await net::this_coro::executor;
  net::co_spawn(ex, hold(mutex, log, "a", 30ms), net::detached);
  net::co_spawn(ex, hold(mutex, log, "b", 5ms), net::detached);
  net::co_spawn(ex, hold(mutex, log, "c", 5ms), net::detached);
  // Wait until all three have been through.
  while (log.size() < 6) co_await sleep_for(2ms);
}

TEST(AsyncMutex, HoldersNeverOverlapAndWaitersGoInArrivalOrder) {
  RoomRuntime rt;
  AsyncMutex mutex;
  std::vector<std::string> log;
  rt.run_sync(three_holders(mutex, log));
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(mutex.is_locked());
}

Task<bool> try_while_held(AsyncMutex& mutex) {
  auto guard = co_await mutex.lock();
  auto second = mutex.try_lock();
  const bool refused = !second.owns_lock();
  guard.unlock();
  auto third = mutex.try_lock();
  co_return refused&& third.owns_lock() && !guard.owns_lock();
}

TEST(AsyncMutex, TryLockAndEarlyUnlock) {
  RoomRuntime rt;
  AsyncMutex mutex;
  EXPECT_TRUE(rt.run_sync(try_while_held(mutex)));
  EXPECT_FALSE(mutex.is_locked());
}

Task<std::optional<AsyncMutexGuard>> lock_within(AsyncMutex& mutex,
                                                 std::chrono::milliseconds limit) {
  co_return co_await with_timeout(mutex.lock(), limit);
}

Task<std::vector<std::string>> abandoned_waiter_passes_on(AsyncMutex& mutex) {
  std::vector<std::string> log;
  auto ex = co_await net::this_coro::executor;
  auto held = co_await mutex.lock();
  // A waiter that gives up while the lock is held drops out of the queue...
  auto gave_up = co_await lock_within(mutex, 10ms);
  log.push_back(gave_up ? "got" : "gave up");
  // ...so the next waiter gets the lock once the holder lets go.
  net::co_spawn(ex, hold(mutex, log, "next", 1ms), net::detached);
  co_await sleep_for(5ms);
  held.unlock();
  for (int i = 0; i < 200 && log.size() < 3; ++i) co_await sleep_for(2ms);
  co_return log;
}

TEST(AsyncMutex, AWaiterThatGivesUpDoesNotStrandTheLock) {
  RoomRuntime rt;
  AsyncMutex mutex;
  auto log = rt.run_sync(abandoned_waiter_passes_on(mutex));
  EXPECT_EQ(log, (std::vector<std::string>{"gave up", "next+", "next-"}));
  EXPECT_FALSE(mutex.is_locked());
}

Task<void> lock_once(AsyncMutex& mutex) { auto guard = co_await mutex.lock(); }

// A waiter torn down with its runtime leaves nothing of that runtime in the mutex: a guard
// let go after the runtime's end (here one taken outside it) hands the lock to nobody, and
// the mutex goes after the runtime.
TEST(AsyncMutex, AWaiterEndedWithItsRuntimeLeavesNothingBehind) {
  auto mutex = std::make_unique<AsyncMutex>();
  auto held = mutex->try_lock();
  ASSERT_TRUE(held.owns_lock());
  auto rt = std::make_unique<RoomRuntime>();
  rt->spawn(lock_once(*mutex));
  rt->run_sync([]() -> Task<void> { co_return; }());  // the waiter waits by now
  rt.reset();
  held.unlock();
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_TRUE(mutex->try_lock().owns_lock());
  mutex.reset();
}

Task<int> slot_round_trip(AsyncSlot<int>& slot) {
  co_await slot.set(4);
  {
    auto locked = co_await slot.lock();
    *locked += 1;
  }
  const int taken = co_await slot.take();
  co_return taken * 10 + co_await slot.get();
}

TEST(AsyncMutex, SlotCopiesStoresAndTakes) {
  RoomRuntime rt;
  AsyncSlot<int> slot(1);
  EXPECT_EQ(rt.run_sync(slot_round_trip(slot)), 50);
}

Task<bool> wait_for_cancel(CancellationToken token) {
  co_await token.cancelled();
  co_return token.is_cancelled();
}

TEST(CancellationToken, CopiesShareTheFlagAndWaitersWake) {
  RoomRuntime rt;
  CancellationToken token;
  auto copy = token;
  auto waiting = rt.start(wait_for_cancel(copy));
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  token.cancel();  // from another thread
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(copy.is_cancelled());
  // Already cancelled: the wait completes at once; a new token starts fresh.
  EXPECT_TRUE(rt.run_sync(wait_for_cancel(token)));
  EXPECT_FALSE(CancellationToken().is_cancelled());
}

Task<int> race_queue_against_token(AsyncQueue<int>& queue, CancellationToken token,
                                   std::atomic<int>& progress) {
  using namespace net::experimental::awaitable_operators;
  int received = 0;
  while (true) {
    auto next = co_await (token.cancelled() || queue.recv());
    if (next.index() == 0) co_return received;
    if (!std::get<1>(next)) co_return -1;
    received += *std::get<1>(next);
    progress = received;
  }
}

TEST(AsyncQueue, ItemsFromAnyThreadArriveInOrderAndARaceWithTheTokenEndsCleanly) {
  RoomRuntime rt;
  AsyncQueue<int> queue;
  CancellationToken token;
  std::atomic<int> progress{0};
  auto sum = rt.start(race_queue_against_token(queue, token, progress));
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(queue.push(i));
  // Every item taken (in order: the sum only reaches 10 with all four), then the token.
  ASSERT_TRUE(teleop::testing::eventually([&] { return progress.load() == 10; }));
  token.cancel();
  EXPECT_EQ(sum.get(), 10);
  queue.close();
  EXPECT_FALSE(queue.push(5));
  EXPECT_FALSE(rt.run_sync(queue.recv()).has_value());
}

Task<int> count_wakeups(Notify& notify, CancellationToken stop, std::atomic<int>& seen) {
  using namespace net::experimental::awaitable_operators;
  int wakeups = 0;
  while (true) {
    auto woke = co_await (stop.cancelled() || notify.notified());
    if (woke.index() == 0) co_return wakeups;
    seen.store(++wakeups);
    seen.notify_all();
  }
}

Task<void> nothing() { co_return; }

TEST(Notify, KeepsOnePendingWakeUp) {
  RoomRuntime rt;
  Notify notify;
  notify.notify();
  notify.notify();  // two before anyone waits count as one
  CancellationToken stop;
  std::atomic<int> seen{0};
  auto wakeups = rt.start(count_wakeups(notify, stop, seen));
  seen.wait(0);
  // A pending wake-up is taken without suspending: once a task queued behind the counter has
  // run, the counter waits again, having taken every wake-up there was.
  rt.run_sync(nothing());
  EXPECT_EQ(seen.load(), 1) << "two notifications before anyone waits count as one";
  notify.notify();
  seen.wait(1);
  stop.cancel();
  EXPECT_EQ(wakeups.get(), 2);
}

}  // namespace
}  // namespace teleop::room::async_mutex_test

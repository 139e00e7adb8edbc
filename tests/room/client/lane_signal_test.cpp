/*
 * Checks a wake-up signal that stores at most one pending notification, and a handle that stops a
 * coroutine waiting on such a signal. The helper turns a bare wait into a boolean result, so
 * with_timeout can bound it and a lost wake-up fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "room/client/lane_signal.hpp"
#include "support/eventually.hpp"

namespace teleop::room {
namespace {

using namespace std::chrono_literals;

Task<bool> woken(WakeSignal& signal) {
  co_await signal.wait();
  co_return true;
}

TEST(WakeSignal, KeepsOnePendingWakeUp) {
  RoomRuntime rt;
  WakeSignal signal;
  signal.notify();
  signal.notify();  // still one
  auto run = [&]() -> Task<int> {
    int woke = 0;
    co_await signal.wait();
    ++woke;
    // The first wait used up the single stored wake-up, so this one has to run into the 50 ms
    // limit and leaves woke at 1.
    auto second = co_await with_timeout(woken(signal), 50ms);
    if (second) ++woke;
    co_return woke;
  };
  EXPECT_EQ(rt.run_sync(run()), 1);
}

TEST(WakeSignal, NotifyFromAnotherThreadWakesTheWaiter) {
  RoomRuntime rt;
  WakeSignal signal;
  auto done = rt.start([&]() -> Task<bool> {
    auto r = co_await with_timeout(woken(signal), 5s);
    co_return r.has_value();
  }());
  std::thread other([&] { signal.notify(); });
  other.join();
  EXPECT_TRUE(done.get());
}

TEST(TaskHandle, CancelStopsAWaitingTask) {
  RoomRuntime rt;
  auto signal = std::make_shared<WakeSignal>();
  std::atomic<int> wakes{0};
  auto handle = rt.run_sync([&]() -> Task<TaskHandle> {
    co_return spawn_cancellable(co_await net::this_coro::executor,
                                [signal, &wakes](auto) -> Task<void> {
                                  while (true) {
                                    co_await signal->wait();
                                    ++wakes;
                                  }
                                });
  }());
  signal->notify();
  ASSERT_TRUE(testing::eventually([&] { return wakes.load() == 1; }));
  handle.cancel();  // from this thread, not the runtime's
  ASSERT_TRUE(testing::eventually([&] { return handle.finished(); }));
  signal->notify();
  // Gives a loop that survived the cancel 20 ms to take this last notify and raise wakes to 2.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(wakes.load(), 1);
}

}  // namespace
}  // namespace teleop::room

#include "core/pi_mutex.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/guarded.hpp"
#include "support/eventually.hpp"
#include "support/realtime.hpp"

namespace teleop::pi_mutex_test {
namespace {

// The priority the kernel runs thread `tid` at now (the "priority" field of its stat): a
// real-time priority p reads as -(p + 1), a normal thread as 20 plus its nice value.
int effective_priority(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it are plain.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 18 && rest >> field; ++i) {
  }
  return std::stoi(field);
}

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The real-time priority of the waiting thread in these tests.
constexpr int kWaiterPriority = 30;

void take_the_waiters_priority() {
  sched_param p{};
  p.sched_priority = kWaiterPriority;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

// Whether the calling thread, holding a lock, comes to run at the waiter's priority.
bool lent_the_waiters_priority() {
  return testing::eventually(
      [] { return effective_priority(this_tid()) == -(kWaiterPriority + 1); });
}

// A normal-priority thread that holds the lock while a real-time thread waits for it runs
// at the waiter's priority until it lets go, and at its own after; `lock` and `unlock` are
// what the holder and the waiter call.
template <class Lock, class Unlock>
void expect_inheritance(Lock&& lock, Unlock&& unlock) {
  if (!testing::fifo_permitted()) GTEST_SKIP() << "this host does not permit SCHED_FIFO";
  std::atomic<bool> held{false}, waiter_got_it{false};
  std::atomic<int> boosted{0}, after{0};
  std::thread holder([&] {
    lock();
    held = true;
    // The waiter is blocked on the lock once it lends its priority.
    boosted = lent_the_waiters_priority() ? 1 : -1;
    unlock();
    after = effective_priority(this_tid());
  });
  ASSERT_TRUE(testing::eventually([&] { return held.load(); }));
  std::thread waiter([&] {
    take_the_waiters_priority();
    lock();
    waiter_got_it = true;
    unlock();
  });
  holder.join();
  waiter.join();
  EXPECT_EQ(boosted.load(), 1) << "the holder never ran at the waiter's priority";
  EXPECT_GE(after.load(), 0) << "the holder kept a real-time priority after letting go";
  EXPECT_TRUE(waiter_got_it.load());
}

TEST(PiMutex, AHolderRunsAtTheWaitersPriorityUntilItLetsGo) {
  PiMutex mu;
  expect_inheritance([&] { mu.lock(); }, [&] { mu.unlock(); });
}

TEST(PiMutex, TheGuardedRecordsLockInheritsToo) {
  // The records the tick shares with other threads: a guard's holder is lent the priority.
  if (!testing::fifo_permitted()) GTEST_SKIP() << "this host does not permit SCHED_FIFO";
  Guarded<int> g("value poisoned", 0);
  std::atomic<int> phase{0};
  std::atomic<bool> boosted{false};
  std::thread holder([&] {
    (void)g.with([&](int& v) {
      phase = 1;
      boosted = lent_the_waiters_priority();
      v = 1;
    });
  });
  ASSERT_TRUE(testing::eventually([&] { return phase.load() == 1; }));
  std::thread waiter([&] {
    take_the_waiters_priority();
    EXPECT_EQ(g.with([](int& v) { return v; }).value(), 1);
  });
  holder.join();
  waiter.join();
  EXPECT_TRUE(boosted.load());
}

TEST(PiMutex, TryLockAndTheConditionAnswerAsTheStandardOnesDo) {
  PiMutex mu;
  EXPECT_TRUE(mu.try_lock());
  std::thread([&] { EXPECT_FALSE(mu.try_lock()); }).join();
  mu.unlock();

  PiCondition cv;
  std::unique_lock lock(mu);
  // A deadline that passed, in the steady clock and in another clock, times out at once.
  EXPECT_FALSE(cv.wait_until(lock, std::chrono::steady_clock::now()));
  EXPECT_FALSE(cv.wait_until(lock, std::chrono::system_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(1)));
  EXPECT_TRUE(lock.owns_lock());

  bool ready = false;
  std::thread notifier([&] {
    std::lock_guard g(mu);
    ready = true;
    cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready && std::chrono::steady_clock::now() < deadline) (void)cv.wait_until(lock, deadline);
  EXPECT_TRUE(ready);
  lock.unlock();
  notifier.join();
}

}  // namespace
}  // namespace teleop::pi_mutex_test

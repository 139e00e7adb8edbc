#include "core/pi_mutex.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/guarded.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/realtime.hpp"
#include "support/temp_dir.hpp"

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

// ---------------------------------------------------------------------------
// A host without priority-inheriting futexes

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

constexpr const char* kWithoutPiVariable = "TELEOP_TEST_WITHOUT_PI_FUTEX";

// Makes this process a host whose kernel has no priority-inheriting futexes: a seccomp
// filter answers every PI futex operation with ENOSYS, as such a kernel does, and lets
// everything else through. False where it cannot be installed.
bool refuse_pi_futexes() {
  if (kAuditArch == 0) return false;
  constexpr std::uint32_t kCommandMask = ~std::uint32_t(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The operation is the low word of the second argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kCommandMask),
  };
  constexpr std::uint32_t kPiOperations[] = {FUTEX_LOCK_PI,        FUTEX_UNLOCK_PI,
                                             FUTEX_TRYLOCK_PI,     FUTEX_WAIT_REQUEUE_PI,
                                             FUTEX_CMP_REQUEUE_PI, 13 /* FUTEX_LOCK_PI2 */};
  for (const std::uint32_t op : kPiOperations) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, op, 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// Runs in a fresh process only (the C library remembers what the kernel answered about PI
// futexes from the first priority-inheriting mutex a process makes): started by the test
// below, with the variable set.
TEST(PiMutexWithoutInheritance, ChildWorksWithOrdinaryMutexes) {
  if (getenv(kWithoutPiVariable) == nullptr) GTEST_SKIP() << "runs as the child of the test below";
  ASSERT_TRUE(refuse_pi_futexes());
  testing::LogCapture log("zentrova_teleop_core::lock=warn");
  ASSERT_TRUE(log.installed());

  PiMutex mu;
  EXPECT_FALSE(mu.inherits_priority());
  // Contended: the waiter sleeps in the kernel and is woken by the unlock.
  mu.lock();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    mu.lock();
    got = true;
    mu.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  // A timed wait for a held lock times out instead of failing.
  std::thread([&] {
    EXPECT_FALSE(
        mu.try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }).join();
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());

  // The records behind guards, and a condition wait, work as well.
  Guarded<int> g("value poisoned", 1);
  EXPECT_EQ(g.with([](int& v) { return ++v; }).value(), 2);
  PiCondition cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(1)));
  lock.unlock();

  // Said once, however many locks were made.
  const auto warned = log.messages_at(log::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("no priority-inheriting locks"), std::string::npos) << warned[0];
  std::puts("the locks worked without priority inheritance");
}

TEST(PiMutexWithoutInheritance, TheLibraryFallsBackToOrdinaryMutexes) {
  if (kAuditArch == 0) GTEST_SKIP() << "no seccomp filter for this machine";
  testing::TempDir dir("pi-fallback");
  const std::string out = (dir.path() / "child.txt").string();
  ASSERT_EQ(setenv(kWithoutPiVariable, "1", 1), 0);
  test::ChildProcess child(
      {"/proc/self/exe", "--gtest_filter=PiMutexWithoutInheritance.ChildWorksWithOrdinaryMutexes"},
      out);
  unsetenv(kWithoutPiVariable);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.exited(std::chrono::seconds(60)), 0) << child.output();
  EXPECT_NE(child.output().find("the locks worked without priority inheritance"), std::string::npos)
      << child.output();
}

}  // namespace
}  // namespace teleop::pi_mutex_test

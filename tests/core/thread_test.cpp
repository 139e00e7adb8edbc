/*
 * Starts real threads through start_named_thread and checks the name the kernel keeps, the
 * scheduling the new thread gets and what becomes of an exception thrown by its body. Bodies
 * report through captured locals, so each started thread is joined before those locals are read.
 * The last test reads its outcome from captured log lines instead.
 */
#include "core/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

#include "support/log_capture.hpp"

namespace teleop::thread_test {
namespace {

// Asks the kernel through the native handle, so the thread must not have been joined yet. A failed
// lookup gives an empty string.
std::string name_of(std::thread& t) {
  char buf[32] = {};
  if (::pthread_getname_np(t.native_handle(), buf, sizeof buf) != 0) return {};
  return buf;
}

TEST(NamedThread, IsNamedWhenStartReturnsAndRunsItsBody) {
  struct Case {
    std::string asked;
    std::string kept;
  };
  const Case cases[] = {
      {"teleop-stall", "teleop-stall"},
      {"teleop-recorder", "teleop-recorder"},        // exactly 15 bytes
      {"teleop-cam-front-left", "teleop-cam-fron"},  // Linux keeps 15 bytes
  };
  for (const auto& c : cases) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> ran{false};
    // The body holds its own copy of the shared future and blocks on it, so the thread is still
    // alive when name_of looks it up.
    auto started = start_named_thread(c.asked, [&ran, released] {
      released.wait();
      ran = true;
    });
    ASSERT_TRUE(started.ok()) << c.asked;
    std::thread t = std::move(started).value();
    // The body has not got anywhere yet: the starting thread named it already.
    EXPECT_EQ(name_of(t), c.kept) << c.asked;
    release.set_value();
    t.join();
    EXPECT_TRUE(ran) << c.asked;
  }
}

// A thread started from one under a real-time policy (a tick raised by its host) runs at
// normal priority: the episode writer or a camera must never compete with the tick.
TEST(NamedThread, StartsAtNormalPriorityWhenItsStarterRunsInRealTime) {
  for (const int policy : {SCHED_FIFO, SCHED_RR}) {
    int set_rc = -1;
    int child_policy = -1;
    int child_priority = -1;
    // The policy is changed on a throwaway thread, so the thread running the tests keeps its own
    // scheduling.
    std::thread starter([&] {
      sched_param p{};
      p.sched_priority = 5;
      set_rc = ::pthread_setschedparam(::pthread_self(), policy, &p);
      if (set_rc != 0) return;
      auto started = start_named_thread("teleop-test", [&] {
        sched_param q{};
        (void)::pthread_getschedparam(::pthread_self(), &child_policy, &q);
        child_priority = q.sched_priority;
      });
      if (started.ok()) started->join();
    });
    starter.join();
    if (set_rc != 0) GTEST_SKIP() << "this host does not permit real-time priority";
    EXPECT_EQ(child_policy, SCHED_OTHER) << policy;
    EXPECT_EQ(child_priority, 0) << policy;
  }
}

TEST(NamedThread, AFailureEscapingTheBodyIsLoggedAndDoesNotEndTheProcess) {
  testing::LogCapture log("zentrova_teleop=error");
  for (int kind = 0; kind < 2; ++kind) {
    auto started = start_named_thread("teleop-test", [kind] {
      if (kind == 0) throw std::runtime_error("host callback raised");
      // An int carries no message, so the second log line ends without the colon and text.
      throw 7;
    });
    ASSERT_TRUE(started.ok());
    started->join();
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "zentrova_teleop::thread thread teleop-test stopped on a failure: host callback raised");
  EXPECT_EQ(lines[1], "zentrova_teleop::thread thread teleop-test stopped on a failure");
}

}  // namespace
}  // namespace teleop::thread_test

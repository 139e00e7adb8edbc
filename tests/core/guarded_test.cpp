#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace teleop::guarded_test {
namespace {

TEST(Guarded, HandsBackWhatTheFunctionReturns) {
  Guarded<std::vector<int>> g("list poisoned", {1, 2});
  auto size = g.with([](std::vector<int>& v) {
    v.push_back(3);
    return v.size();
  });
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 3u);
  // A function that returns nothing gives Unit.
  EXPECT_TRUE(g.with([](std::vector<int>& v) { v.clear(); }).ok());
  EXPECT_EQ(g.with([](std::vector<int>& v) { return v.empty(); }).value(), true);
  EXPECT_FALSE(g.poisoned());
}

// A read's result is a temporary: its value is moved out, so a copy of what was read is
// the only copy made (and values that cannot be copied can be read at all).
TEST(Guarded, AReadsValueIsMovedOutOfItsResult) {
  Guarded<std::vector<int>> g("list poisoned", {1, 2, 3});
  const std::vector<int> copy =
      g.with([](const std::vector<int>& v) { return v; }).value_or(std::vector<int>{});
  EXPECT_EQ(copy, (std::vector<int>{1, 2, 3}));
  Guarded<int> n("number poisoned", 7);
  auto owned = n.with([](int v) { return std::make_unique<int>(v); }).value_or(nullptr);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 7);
}

TEST(Guarded, AFailedHolderPoisonsTheLockForEveryLaterCaller) {
  Guarded<int> g("follower core poisoned", 7);
  auto failed = g.with([](int& v) -> int {
    v = -1;  // half done
    throw std::runtime_error("holder failed");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "follower core poisoned");
  EXPECT_TRUE(g.poisoned());

  // Nothing runs on the half-changed value any more; every caller learns the lock's name.
  int runs = 0;
  auto later = g.with([&](int& v) {
    ++runs;
    return v;
  });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "follower core poisoned");
  auto held = g.with_held([&](Guarded<int>::Held&) { ++runs; });
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(), "follower core poisoned");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(g.name(), "follower core poisoned");
}

TEST(Guarded, SerialisesEveryCaller) {
  Guarded<std::uint64_t> g("counter poisoned", 0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) (void)g.with([](std::uint64_t& n) { n = n + 1; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.with([](std::uint64_t& n) { return n; }).value(),
            static_cast<std::uint64_t>(kThreads * kRounds));
}

TEST(Guarded, AWaitLearnsOfAHolderThatFailedMeanwhile) {
  Guarded<bool> g("queue poisoned", false);
  PiCondition cv;
  std::atomic<bool> waiting{false};
  bool woke_to_fault = false;
  std::thread waiter([&] {
    auto r = g.with_held([&](Guarded<bool>::Held& held) {
      waiting = true;
      // Waits (the lock released) until the value is set or the lock is poisoned.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!*held && std::chrono::steady_clock::now() < deadline) {
        if (!held.wait_for(cv, std::chrono::milliseconds(20))) {
          woke_to_fault = true;
          return;
        }
      }
    });
    EXPECT_FALSE(r.ok());
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Another holder fails while the waiter has the lock released.
  auto failed = g.with([](bool&) -> int { throw std::runtime_error("failed"); });
  EXPECT_FALSE(failed.ok());
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(woke_to_fault);
}

TEST(Guarded, AWaitThatIsNotifiedGoesOn) {
  Guarded<int> g("queue poisoned", 0);
  PiCondition cv;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)g.with([](int& v) { v = 42; });
    cv.notify_all();
  });
  auto seen = g.with_held([&](Guarded<int>::Held& held) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (*held == 0 && std::chrono::steady_clock::now() < deadline) {
      if (!held.wait_until(cv, deadline)) return -1;
    }
    return *held;
  });
  producer.join();
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, 42);
}

}  // namespace
}  // namespace teleop::guarded_test

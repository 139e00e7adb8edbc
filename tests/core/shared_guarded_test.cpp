#include "core/shared_guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace teleop::shared_guarded_test {
namespace {

using namespace std::chrono_literals;

// A latch with a deadline: each party arrives and waits until all have, or until the
// deadline (so that a lock that kept the parties apart fails the test instead of hanging it).
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : left_(parties) {}
  // True when every party arrived before the deadline.
  bool arrive_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (--left_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// What a first call does to a fresh lock, and what that call and every later one get.
struct FirstCall {
  const char* name;
  // The call: on the lock holding 7; it may change or throw.
  std::function<Result<int, RuntimeFault>(SharedGuarded<int>&)> call;
  const char* first_fault;  // nullptr: the call succeeds
  bool poisons;
  int value_after;  // what later readers see when not poisoned
};

TEST(SharedGuarded, FirstCallTable) {
  const std::vector<FirstCall> table = {
      {"reader", [](SharedGuarded<int>& g) { return g.read([](const int& v) { return v; }); },
       nullptr, false, 7},
      {"writer",
       [](SharedGuarded<int>& g) {
         return g.with([](int& v) {
           v = 8;
           return v;
         });
       },
       nullptr, false, 8},
      // A writer that fails half way poisons: the value may be half changed.
      {"throwing writer",
       [](SharedGuarded<int>& g) {
         return g.with([](int& v) -> int {
           v = -1;
           throw std::runtime_error("writer failed");
         });
       },
       "table lock poisoned", true, 0},
      // A reader that fails cannot have changed the value: only it gets a fault.
      {"throwing reader",
       [](SharedGuarded<int>& g) {
         return g.read([](const int&) -> int { throw std::runtime_error("reader failed"); });
       },
       "table lock reader failed", false, 7},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    SharedGuarded<int> g("table lock", 7);
    auto first = row.call(g);
    if (row.first_fault == nullptr) {
      EXPECT_TRUE(first.ok());
    } else {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().message(), row.first_fault);
    }
    EXPECT_EQ(g.poisoned(), row.poisons);

    int runs = 0;
    auto later_read = g.read([&](const int& v) {
      ++runs;
      return v;
    });
    auto later_write = g.with([&](int& v) {
      ++runs;
      return v;
    });
    auto later_nothing = g.read([&](const int&) { ++runs; });
    if (row.poisons) {
      // Nothing runs on the half-changed value; every caller learns the lock's name.
      for (const RuntimeFault* fault :
           {&later_read.error(), &later_write.error(), &later_nothing.error()})
        EXPECT_EQ(fault->message(), "table lock poisoned");
      EXPECT_EQ(runs, 0);
    } else {
      EXPECT_EQ(later_read.value(), row.value_after);
      EXPECT_EQ(later_write.value(), row.value_after);
      EXPECT_TRUE(later_nothing.ok());
      EXPECT_EQ(runs, 3);
    }
  }
}

TEST(SharedGuarded, ReadersHoldTheLockTogether) {
  SharedGuarded<int> g("readers", 5);
  // Each reader waits inside the lock until the other is inside too: with an exclusive
  // lock the second could not come in and both would miss the deadline.
  Rendezvous both(2);
  std::atomic<int> met{0};
  auto reader = [&] {
    auto r = g.read([&](const int& v) {
      if (both.arrive_and_wait(10s)) met.fetch_add(1);
      return v;
    });
    EXPECT_EQ(r.value_or(-1), 5);
  };
  std::thread a(reader);
  std::thread b(reader);
  a.join();
  b.join();
  EXPECT_EQ(met.load(), 2);
}

// Readers here run in tight loops, which keep the lock shared most of the time; the C
// library lets readers in ahead of a waiting writer, so each reader stops after a bounded
// number of reads whatever the writer's progress.
constexpr int kReaders = 4;
constexpr int kReadsPerReader = 20000;

TEST(SharedGuarded, AWriterKeepsReadersOut) {
  // The writer changes the two halves one after the other, with yields in between;
  // a reader let in meanwhile would see them differ.
  struct Pair {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
  };
  SharedGuarded<Pair> g("pair");
  constexpr std::uint64_t kWrites = 500;
  std::atomic<bool> writing{true};
  std::atomic<std::uint64_t> torn{0};
  std::atomic<std::uint64_t> reads_while_writing{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < kReadsPerReader && writing.load(); ++n) {
        const bool same = g.read([](const Pair& p) { return p.a == p.b; }).value_or(false);
        if (!same) torn.fetch_add(1);
        reads_while_writing.fetch_add(1);
      }
    });
  }
  for (std::uint64_t i = 1; i <= kWrites; ++i) {
    (void)g.with([&](Pair& p) {
      p.a = i;
      for (int k = 0; k < 20; ++k) std::this_thread::yield();
      p.b = i;
    });
  }
  writing = false;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads_while_writing.load(), 0u);
  EXPECT_EQ(g.read([](const Pair& p) { return p.a; }).value(), kWrites);
}

TEST(SharedGuarded, ReadersNeverSeeWhatAFailedWriterLeft) {
  SharedGuarded<std::vector<int>> g("list", {1, 2, 3});
  std::atomic<bool> failed{false};
  std::atomic<int> half_changed_seen{0};
  std::atomic<int> read_after_failure{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < kReadsPerReader; ++n) {
        const bool was_failed = failed.load();
        auto size = g.read([](const std::vector<int>& v) { return v.size(); });
        if (!size.ok()) {
          EXPECT_EQ(size.error().message(), "list poisoned");
          continue;
        }
        if (*size != 3u) half_changed_seen.fetch_add(1);
        if (was_failed) read_after_failure.fetch_add(1);
      }
    });
  }
  auto out = g.with([](std::vector<int>& v) {
    v.push_back(4);
    throw std::runtime_error("writer failed");
  });
  failed = true;
  for (auto& r : readers) r.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "list poisoned");
  EXPECT_EQ(half_changed_seen.load(), 0);
  EXPECT_EQ(read_after_failure.load(), 0);  // once failed, nobody reads the value again
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(g.name(), "list");
}

}  // namespace
}  // namespace teleop::shared_guarded_test

#include "core/delivery_gate.hpp"

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace teleop::delivery_gate_test {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryGate, PassesGoThroughUntilTheGateCloses) {
  DeliveryGate gate;
  EXPECT_FALSE(DeliveryGate::inside_any());
  {
    auto pass = gate.enter();
    ASSERT_TRUE(pass);
    EXPECT_TRUE(DeliveryGate::inside_any());
  }
  EXPECT_FALSE(DeliveryGate::inside_any());
  gate.close();
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.enter());
  EXPECT_FALSE(DeliveryGate::inside_any());
  gate.close();  // again: nothing to wait for
}

// A close waits for the pass another thread holds, and returns once it has gone.
TEST(DeliveryGate, CloseWaitsForThePassUnderWay) {
  DeliveryGate gate;
  std::promise<void> entered, release;
  std::atomic<bool> returned{false};
  std::thread delivering([&] {
    auto pass = gate.enter();
    ASSERT_TRUE(pass);
    entered.set_value();
    release.get_future().wait();
    returned = true;
  });
  entered.get_future().wait();
  std::thread closing([&] {
    gate.close();
    EXPECT_TRUE(returned.load());
  });
  // The close has begun; the pass under way is still held.
  ASSERT_TRUE(testing::eventually([&] { return gate.closed(); }));
  EXPECT_FALSE(gate.enter());
  EXPECT_FALSE(returned.load());
  release.set_value();
  closing.join();
  delivering.join();
}

// A receiver that closes from inside a call (its own pass) does not wait for itself, but
// still waits for another thread's pass.
TEST(DeliveryGate, CloseFromInsideAPassWaitsOnlyForTheOthers) {
  DeliveryGate gate;
  std::promise<void> entered, release;
  std::atomic<bool> other_returned{false};
  std::thread other([&] {
    auto pass = gate.enter();
    entered.set_value();
    release.get_future().wait();
    other_returned = true;
  });
  entered.get_future().wait();
  auto own = gate.enter();
  ASSERT_TRUE(own);
  auto releasing = std::async(std::launch::async, [&] {
    EXPECT_TRUE(testing::eventually([&] { return gate.closed(); }));
    release.set_value();
  });
  gate.close();
  EXPECT_TRUE(other_returned.load());
  other.join();
  releasing.get();
}

}  // namespace
}  // namespace teleop::delivery_gate_test

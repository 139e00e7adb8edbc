#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "room/runtime/broadcast.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room::broadcast_test {
namespace {

// (A coroutine's parameters live in its frame; a lambda's captures would not.)
Task<void> publish_then_end(Broadcast<int>& channel, int value) {
  co_await sleep_for(std::chrono::milliseconds(20));
  channel.publish(value);
  channel.end();
}

TEST(Broadcast, EveryReceiverGetsItsCopyAndLagIsReported) {
  RoomRuntime rt;
  Broadcast<int> channel(4);
  EXPECT_FALSE(channel.publish(0));  // nobody listens: dropped
  auto a = channel.subscribe(rt.executor());
  auto b = channel.subscribe(rt.executor());
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(channel.publish(i));

  // a is 6 behind with room for 4: told it missed 2, then gets 3..6.
  auto first = rt.run_sync(a.recv());
  ASSERT_TRUE(std::holds_alternative<Lagged>(first));
  EXPECT_EQ(std::get<Lagged>(first).missed, 2u);
  for (int want = 3; want <= 6; ++want) EXPECT_EQ(std::get<int>(rt.run_sync(a.recv())), want);
  EXPECT_FALSE(a.try_recv());

  // A receiver that joins late sees only what comes after it.
  auto late = channel.subscribe(rt.executor());
  EXPECT_TRUE(std::holds_alternative<Lagged>(*b.try_recv()));
  channel.publish(7);
  EXPECT_EQ(std::get<int>(*late.try_recv()), 7);

  // A waiting receiver wakes on publish and sees the end after the last record.
  rt.spawn(publish_then_end(channel, 8));
  EXPECT_EQ(std::get<int>(rt.run_sync(a.recv())), 7);
  EXPECT_EQ(std::get<int>(rt.run_sync(a.recv())), 8);
  EXPECT_TRUE(std::holds_alternative<ChannelEnded>(rt.run_sync(a.recv())));
}

TEST(Broadcast, TimedStepReturnsAReadyRecord) {
  RoomRuntime rt;
  Broadcast<int> channel(2);
  auto r = channel.subscribe(rt.executor());
  channel.publish(1);
  channel.publish(2);
  channel.publish(3);
  auto lag = rt.run_sync(with_timeout(r.recv(), std::chrono::seconds(5)));
  ASSERT_TRUE(lag);
  EXPECT_TRUE(std::holds_alternative<Lagged>(*lag));
  auto got = rt.run_sync(with_timeout(r.recv(), std::chrono::seconds(5)));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<int>(*got), 2);
}

TEST(Broadcast, TimedStepGivesUp) {
  RoomRuntime rt;
  Broadcast<int> channel(1);
  auto r = channel.subscribe(rt.executor());
  auto got = rt.run_sync(with_timeout(r.recv(), std::chrono::milliseconds(30)));
  EXPECT_FALSE(got);
}

// Bounds by count and by bytes: what a receiver that reads nothing meanwhile is told it
// missed, what it then gets, and what the channel counts as dropped.
TEST(Broadcast, OldestUnreadRecordsGoPastEitherBoundAndAreCounted) {
  constexpr std::size_t kCharge = Broadcast<std::string>::kRecordCharge;
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t byte_budget;
    std::vector<std::size_t> sizes;  // published in order, named "0", "1", ...
    std::uint64_t missed;            // told on the first receive
    std::vector<std::string> kept;   // received after that
  };
  const Case cases[] = {
      {"within both bounds", 8, 10 * (kCharge + 100), {100, 100, 100}, 0, {"0", "1", "2"}},
      {"count bound", 2, Broadcast<std::string>::kNoByteBudget, {1, 1, 1, 1}, 2, {"2", "3"}},
      {"byte bound", 100, 3 * (kCharge + 100), {100, 100, 100, 100, 100}, 2, {"2", "3", "4"}},
      {"one large record pushes out several",
       100,
       4 * (kCharge + 100),
       {100, 100, 100, 350},
       2,
       {"2", "3"}},
      {"a record over the whole budget still goes through, alone",
       100,
       kCharge + 100,
       {10, 10, 5000},
       2,
       {"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomRuntime rt;
    Broadcast<std::string> channel(c.capacity, c.byte_budget);
    auto r = channel.subscribe(rt.executor());
    std::size_t largest = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_TRUE(channel.publish(std::to_string(i), c.sizes[i]));
      largest = std::max(largest, kCharge + c.sizes[i]);
      EXPECT_LE(channel.held_bytes(), std::max(c.byte_budget, largest));
      EXPECT_LE(channel.held(), c.capacity);
    }
    EXPECT_EQ(channel.dropped(), c.missed);
    if (c.missed > 0) {
      auto first = r.try_recv();
      ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
      EXPECT_EQ(std::get<Lagged>(*first).missed, c.missed);
    }
    for (const auto& want : c.kept) {
      auto got = r.try_recv();
      ASSERT_TRUE(got && std::holds_alternative<std::string>(*got));
      EXPECT_EQ(std::get<std::string>(*got), want);
    }
    EXPECT_FALSE(r.try_recv());
    EXPECT_EQ(channel.held(), 0u);  // everything taken is let go
    EXPECT_EQ(channel.held_bytes(), 0u);
  }
}

TEST(Broadcast, RecordsAreHeldOnlyUntilEveryReceiverHasThem) {
  RoomRuntime rt;
  Broadcast<std::string> channel(16, 1 << 20);
  auto fast = channel.subscribe(rt.executor());
  std::optional<Broadcast<std::string>::Receiver> slow(channel.subscribe(rt.executor()));
  for (int i = 0; i < 4; ++i) channel.publish(std::string(1000, 'x'), 1000);
  while (fast.try_recv()) {
  }
  EXPECT_EQ(channel.held(), 4u);  // the slow receiver has not taken them
  ASSERT_TRUE(slow->try_recv());
  EXPECT_EQ(channel.held(), 3u);
  // Moving a receiver keeps its place; replacing one lets go of what only it held.
  Broadcast<std::string>::Receiver moved(std::move(*slow));
  EXPECT_EQ(channel.receiver_count(), 2u);
  EXPECT_EQ(channel.held(), 3u);
  moved = channel.subscribe(rt.executor());
  EXPECT_EQ(channel.receiver_count(), 2u);
  EXPECT_EQ(channel.held(), 0u);
  EXPECT_EQ(channel.held_bytes(), 0u);
  // Nothing was pushed out unread: no drop counted.
  EXPECT_EQ(channel.dropped(), 0u);
  slow.reset();  // a moved-from receiver goes without effect
  EXPECT_EQ(channel.receiver_count(), 2u);
}

// A receiver may outlive its channel (a loop still reading after the publisher went): its
// leave, by destruction or by being assigned over, then lets go of the channel's last
// reference, with records still unread in it.
TEST(Broadcast, AReceiverThatOutlivesItsChannelLeavesCleanly) {
  RoomRuntime rt;
  auto released = std::make_shared<int>(0);
  struct Counted {
    std::shared_ptr<int> released;
    Counted(std::shared_ptr<int> r) : released(std::move(r)) {}
    Counted(const Counted&) = default;
    ~Counted() {
      if (released) ++*released;
    }
  };
  std::optional<Broadcast<Counted>> first(std::in_place, 4);
  std::optional<Broadcast<Counted>> second(std::in_place, 4);
  std::optional<Broadcast<Counted>::Receiver> by_destruction(first->subscribe(rt.executor()));
  Broadcast<Counted>::Receiver by_assignment = second->subscribe(rt.executor());
  first->publish(Counted(released));
  second->publish(Counted(released));
  second->end();
  first.reset();
  second.reset();
  // Ended records stay readable from the receiver alone.
  ASSERT_TRUE(std::holds_alternative<Counted>(*by_assignment.try_recv()));
  EXPECT_TRUE(std::holds_alternative<ChannelEnded>(*by_assignment.try_recv()));
  const int taken = *released;

  Broadcast<Counted> third(4);
  by_assignment = third.subscribe(rt.executor());  // leaves the second channel's last reference
  by_destruction.reset();  // leaves the first channel's, with its record unread
  EXPECT_EQ(*released, taken + 1);
  EXPECT_EQ(third.receiver_count(), 1u);
}

}  // namespace
}  // namespace teleop::room::broadcast_test

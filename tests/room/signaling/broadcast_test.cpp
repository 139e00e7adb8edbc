#include <gtest/gtest.h>

#include "room/runtime/broadcast.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {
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

}  // namespace
}  // namespace teleop::room

/*
 * Checks the broadcast of room events from one sender to many receivers. Events are emitted on a
 * shared channel, and a receiver sees what was sent after it subscribed, either by polling or by
 * awaiting on the runtime. The buffer is bounded, so a receiver that falls behind is told how many
 * events it lost and then continues with the oldest one kept. Variant positions and event names
 * are pinned as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "room/runtime/runtime.hpp"
#include "room/tracer/room_events.hpp"

namespace teleop::room::room_events_test {
namespace {

using namespace std::chrono_literals;

// Emitting with no subscriber is allowed and the events are not kept: the receiver created
// afterwards finds nothing to read.
TEST(RoomEvents, WithoutAReceiverTheEventIsGone) {
  auto events = make_room_events();
  emit_room_event(*events, room_event::RoomJoined{});
  emit_room_event(*events, room_event::MeetingStateChanged{"CONNECTED"});
  RoomRuntime rt;
  auto rx = events->subscribe(rt.executor());
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(RoomEvents, ASlowReceiverLearnsHowManyItMissed) {
  auto events = make_room_events();
  RoomRuntime rt;
  auto rx = events->subscribe(rt.executor());
  // Sends 44 events more than the buffer holds, so events 0 to 43 are overwritten before the first
  // read.
  const int sent = static_cast<int>(kRoomEventCapacity) + 44;
  for (int i = 0; i < sent; ++i)
    emit_room_event(*events, room_event::MeetingStateChanged{std::to_string(i)});

  auto first = rx.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
  // The loss is reported once, ahead of the events. Reading then resumes at the event numbered 44
  // and goes on without a gap to the last one sent.
  EXPECT_EQ(std::get<Lagged>(*first).missed, 44u);
  for (int i = 44; i < sent; ++i) {
    auto item = rx.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<RoomEvent>(*item)) << i;
    const auto& ev = std::get<RoomEvent>(*item);
    ASSERT_EQ(ev.index(), 8u);
    EXPECT_EQ(std::get<room_event::MeetingStateChanged>(ev).state, std::to_string(i));
  }
  EXPECT_FALSE(rx.try_recv().has_value());
}

// Builds each alternative by position with its default value, so every event type must be default
// constructible. The comma fold runs left to right, which makes the events arrive in index order.
template <std::size_t... I>
void emit_each(RoomEvents& events, std::index_sequence<I...>) {
  (emit_room_event(events, RoomEvent(std::in_place_index<I>)), ...);
}

TEST(RoomEvents, EveryVariantArrivesWithItsIndex) {
  auto events = make_room_events();
  RoomRuntime rt;
  auto rx = events->subscribe(rt.executor());
  auto second = events->subscribe(rt.executor());

  // Sent ahead of the default-built events with its fields filled in, to show that the payload
  // arrives and not just the type.
  room_event::NewConsumer consumer;
  consumer.consumer.id = "c1";
  consumer.consumer.kind = "video";
  emit_room_event(*events, std::move(consumer));
  emit_each(*events, std::make_index_sequence<std::variant_size_v<RoomEvent>>{});

  auto head = rx.try_recv();
  ASSERT_TRUE(head && std::holds_alternative<RoomEvent>(*head));
  EXPECT_EQ(std::get<room_event::NewConsumer>(std::get<RoomEvent>(*head)).consumer.id, "c1");
  for (std::size_t i = 0; i < 54; ++i) {
    auto item = rx.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<RoomEvent>(*item)) << i;
    EXPECT_EQ(std::get<RoomEvent>(*item).index(), i);
  }
  // Every receiver gets its own copy.
  auto other = second.try_recv();
  ASSERT_TRUE(other && std::holds_alternative<RoomEvent>(*other));
  // Index 2 is NewConsumer, the first event sent, so reading everything through the first receiver
  // took nothing from the second.
  EXPECT_EQ(std::get<RoomEvent>(*other).index(), 2u);

  // Inserting or reordering alternatives ahead of one of these positions shifts the names and
  // fails here.
  EXPECT_EQ(room_event_name(RoomEvent(std::in_place_index<0>)), "NewPeer");
  EXPECT_EQ(room_event_name(RoomEvent(std::in_place_index<39>)), "EntryResponded");
  EXPECT_EQ(room_event_name(RoomEvent(std::in_place_index<42>)), "DataChannelMessage");
  EXPECT_EQ(room_event_name(RoomEvent(std::in_place_index<53>)), "TransportBitrate");
}

// The receiver is held by reference across the suspension, so it must outlive the task. The test
// below ensures this by getting the result before rx leaves scope.
Task<BroadcastItem<RoomEvent>> next_event(RoomEvents::Receiver& rx) {
  co_return co_await rx.recv();
}

TEST(RoomEvents, AWaitingReceiverWakesOnTheRuntime) {
  auto events = make_room_events();
  RoomRuntime rt;
  auto rx = events->subscribe(rt.executor());
  auto pending = rt.start(next_event(rx));
  // The subscription already exists, so the event arrives whether the task is suspended by now or
  // has not yet run.
  emit_room_event(*events, room_event::PeerClosed{"p1", LeaveReason::RoomClose});
  // The time limit turns a lost wake-up into a failure instead of a hang.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto item = pending.get();
  ASSERT_TRUE(std::holds_alternative<RoomEvent>(item));
  const auto& closed = std::get<room_event::PeerClosed>(std::get<RoomEvent>(item));
  EXPECT_EQ(closed.peer_id, "p1");
  EXPECT_EQ(closed.reason, LeaveReason::RoomClose);
}

}  // namespace
}  // namespace teleop::room::room_events_test

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "room/client/bare_client.hpp"
#include "room/client/message_loop.hpp"
#include "room/client/room_client.hpp"
#include "room/client/test_door.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace teleop::room::message_loop_test {
namespace {

using namespace std::chrono_literals;

Json parse(const std::string& text) { return read_json(text).value(); }

struct LoopFixture : ::testing::Test, test::BareClient {
  static ProtoNotification chat(int i) { return {"chatMessage", Json{{"i", i}}}; }
};

// A burst larger than the channel: the loop learns how many it missed, logs it,
// and still applies every notification after the gap (a lease or e-stop message
// behind a burst).
TEST_F(LoopFixture, TheNotificationLoopGoesOnAfterFallingBehind) {
  testing::LogCapture logs("zentrova::room_client::message_loop=warn");
  Broadcast<ProtoNotification> channel(4);
  auto receiver = channel.subscribe(rt.executor());
  for (int i = 0; i < 10; ++i) channel.publish(chat(i));  // 6 fall out before the loop runs
  const auto missed_before = message_loop_counters().notifications_missed.load();
  CancellationToken token;
  auto done = rt.start(RoomClientTestDoor::notification_loop(client, std::move(receiver), token));

  std::vector<int> seen;
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (auto& e : drain()) seen.push_back(std::get<26>(e).data["i"].get<int>());
        return seen.size() >= 4;  // all that was kept: the message below must come after them
      },
      5s));
  EXPECT_EQ(seen, (std::vector<int>{6, 7, 8, 9}));
  channel.publish({"pubsubMessage", parse(R"({"topic":"teleop/v2/ctl","message":"estop"})")});
  std::vector<RoomEvent> later;
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (auto& e : drain()) later.push_back(std::move(e));
        return !later.empty();
      },
      5s));
  EXPECT_EQ(std::get<27>(later[0]).message.message, "estop");
  EXPECT_EQ(message_loop_counters().notifications_missed.load() - missed_before, 6u);
  EXPECT_EQ(logs.messages_at(log::Level::Warn),
            (std::vector<std::string>{"notification loop fell behind: 6 "
                                      "notification(s) missed, going on"}));

  token.cancel();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(LoopFixture, TheNotificationLoopEndsWithItsChannelOrItsToken) {
  {
    Broadcast<ProtoNotification> channel(4);
    auto receiver = channel.subscribe(rt.executor());
    channel.publish(chat(1));
    channel.end();
    CancellationToken token;  // never cancelled
    auto done = rt.start(RoomClientTestDoor::notification_loop(client, std::move(receiver), token));
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    // What was left is applied first; a channel that ends by itself (the connection was
    // lost, nobody cancelled) is then reported as the meeting state "DISCONNECTED".
    const auto events = drain();
    ASSERT_EQ(events.size(), 2u);
    const auto* state = std::get_if<room_event::MeetingStateChanged>(&events[1]);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->state, "DISCONNECTED");
  }
  {
    Broadcast<ProtoNotification> channel(4);
    auto receiver = channel.subscribe(rt.executor());
    CancellationToken token;
    auto done = rt.start(RoomClientTestDoor::notification_loop(client, std::move(receiver), token));
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    token.cancel();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    channel.publish(chat(2));
    EXPECT_TRUE(drain().empty());
  }
}

// A cancelled token and notifications already waiting are both ready: each round picks
// one of them at random, so the loop stops after a few of them (one on average), in order,
// and neither input always wins.
TEST_F(LoopFixture, ACancelledTokenAndWaitingNotificationsArePickedAtRandom) {
  constexpr int kTrials = 40;
  constexpr int kWaiting = 32;
  int stopped_at_once = 0;
  int handled_some = 0;
  std::size_t most = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    Broadcast<ProtoNotification> channel(64);
    auto receiver = channel.subscribe(rt.executor());
    for (int i = 0; i < kWaiting; ++i) channel.publish(chat(i));
    CancellationToken token;
    token.cancel();
    auto done = rt.start(RoomClientTestDoor::notification_loop(client, std::move(receiver), token));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const auto handled = drain();
    for (std::size_t i = 0; i < handled.size(); ++i) {
      EXPECT_EQ(std::get<26>(handled[i]).data["i"].get<int>(), static_cast<int>(i));
    }
    ++(handled.empty() ? stopped_at_once : handled_some);
    most = std::max(most, handled.size());
  }
  // Each of these fails by chance with a probability below 2^-26.
  EXPECT_GT(stopped_at_once, 0);
  EXPECT_GT(handled_some, 0);
  EXPECT_LT(most, static_cast<std::size_t>(kWaiting));
}

TEST_F(LoopFixture, ALoopDoesNotKeepADroppedClientAlive) {
  Broadcast<ProtoNotification> channel(4);
  auto receiver = channel.subscribe(rt.executor());
  CancellationToken token;
  std::weak_ptr<RoomClient> weak = client;
  auto done = rt.start(RoomClientTestDoor::notification_loop(client, std::move(receiver), token));
  auto sampler = rt.start(RoomClientTestDoor::bitrate_sampler_loop(client, token));
  client.reset();
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }, 5s));
  channel.publish(chat(1));  // the loop finds no client and ends
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sampler.wait_for(5s), std::future_status::ready);
}

// Each renewal cancels the token it replaces; a token slot whose holder failed hands out
// only cancelled tokens, so no loop starts that nothing could end.
TEST_F(LoopFixture, ARenewalCancelsTheOldTokenAndAPoisonedSlotStopsTheLoops) {
  const auto first = steps_of(client).renew_loop_token();
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_TRUE(steps_of(client).loop_token().same_as(first));
  const auto second = steps_of(client).renew_loop_token();
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());

  RoomClientAreas::connection(*client).loop_token.poison_for_tests();
  EXPECT_TRUE(steps_of(client).loop_token().is_cancelled());
  EXPECT_TRUE(steps_of(client).renew_loop_token().is_cancelled());
}

}  // namespace
}  // namespace teleop::room::message_loop_test

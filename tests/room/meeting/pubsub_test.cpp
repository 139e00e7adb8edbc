#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room/meeting/meeting_fixture.hpp"
#include "room/meeting/pubsub.hpp"

namespace teleop::room::testing {
namespace {

class PubSubTest : public ::testing::Test {
 protected:
  PubSubMessage message(std::string topic, std::string text) {
    PubSubMessage m;
    m.topic = std::move(topic);
    m.message = std::move(text);
    return m;
  }

  RoomRuntime runtime{"pubsub-test"};
  std::shared_ptr<RoomEvents> events = make_room_events();
  std::shared_ptr<FakeRoomLink> link = std::make_shared<FakeRoomLink>(events);
  std::shared_ptr<PubSub> pubsub = PubSub::make(link);
};

TEST_F(PubSubTest, OneServerSubscriptionPerTopicAndIdsInOrder) {
  std::vector<std::string> got;
  auto a = runtime.run_sync(
      pubsub->subscribe("ctl", [&](PubSubMessage m) { got.push_back("a" + m.message); }));
  auto b = runtime.run_sync(
      pubsub->subscribe("ctl", [&](PubSubMessage m) { got.push_back("b" + m.message); }));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 1u);
  EXPECT_EQ(*b, 2u);
  const auto requests = link->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, RequestMethod::PubsubSubscribe);
  EXPECT_EQ(requests[0].second, (Json{{"topic", "ctl"}}));
  pubsub->dispatch(message("ctl", "1"));
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1"}));
}

TEST_F(PubSubTest, StoredMessagesOfTheAnswerBecomeATopicEvent) {
  auto rx = events->subscribe(runtime.executor());
  link->answer(RequestMethod::PubsubSubscribe, Json{{"messages", Json::array()}});
  ASSERT_TRUE(runtime.run_sync(pubsub->subscribe("empty", [](PubSubMessage) {})));
  EXPECT_FALSE(rx.try_recv()) << "an empty list raises nothing";
  link->answer(RequestMethod::PubsubSubscribe, Json{{"messages", Json::array({"m1"})}});
  ASSERT_TRUE(runtime.run_sync(pubsub->subscribe("full", [](PubSubMessage) {})));
  auto item = rx.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<RoomEvent>(*item));
  const auto& event = std::get<RoomEvent>(*item);
  ASSERT_EQ(event.index(), 28u);
  EXPECT_EQ(std::get<28>(event).data, (Json{{"topic", "full"}, {"messages", Json::array({"m1"})}}));
}

TEST_F(PubSubTest, AFailedFirstSubscriptionKeepsTheListenerAndSendsNoMore) {
  link->answer(RequestMethod::PubsubSubscribe, err(SdkError::websocket("Not connected")));
  auto first = runtime.run_sync(pubsub->subscribe("ctl", [](PubSubMessage) {}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "WebSocket error: Not connected");
  auto second = runtime.run_sync(pubsub->subscribe("ctl", [](PubSubMessage) {}));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(link->requests().size(), 1u);
  EXPECT_EQ(pubsub->listener_count("ctl"), 2u);
}

TEST_F(PubSubTest, PublishWritesNullForWhatWasNotGiven) {
  ASSERT_TRUE(runtime.run_sync(pubsub->publish("ctl", "m")));
  ASSERT_TRUE(runtime.run_sync(pubsub->publish("ctl", "m", JsonMap{}, Json{{"k", 1}})));
  ASSERT_TRUE(
      runtime.run_sync(pubsub->publish("ctl", "m", JsonMap{{"sendOnly", Json::array({"p1"})}})));
  const auto requests = link->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].first, RequestMethod::PubsubPublish);
  EXPECT_EQ(requests[0].second.dump(),
            R"({"message":"m","options":null,"payload":null,"topic":"ctl"})");
  EXPECT_EQ(requests[1].second.dump(),
            R"({"message":"m","options":{},"payload":{"k":1},"topic":"ctl"})");
  EXPECT_EQ(requests[2].second["options"], (Json{{"sendOnly", Json::array({"p1"})}}));

  link->answer(RequestMethod::PubsubPublish, err(SdkError::websocket("Not connected")));
  auto failed = runtime.run_sync(pubsub->publish("ctl", "m"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SdkError::Kind::WebSocketError);
}

TEST_F(PubSubTest, HistoryKeepsTheNewest1024PerTopic) {
  for (int i = 1; i <= 1025; ++i) pubsub->dispatch(message("stats", std::to_string(i)));
  const auto kept = pubsub->history("stats");
  ASSERT_EQ(kept.size(), 1024u);
  EXPECT_EQ(kept.front().message, "2");
  EXPECT_EQ(kept.back().message, "1025");
  EXPECT_EQ(pubsub->history_evictions(), 1u);
}

// Decision: topics named by the room are bounded too; unlistened topics go first.
TEST_F(PubSubTest, TopicHistoriesAreBoundedAndListenedTopicsStay) {
  ASSERT_TRUE(runtime.run_sync(pubsub->subscribe("listened", [](PubSubMessage) {})));
  pubsub->dispatch(message("listened", "x"));
  for (std::size_t i = 0; i < kPubSubHistoryTopics + 10; ++i)
    pubsub->dispatch(message("spam-" + std::to_string(i), "x"));
  EXPECT_EQ(pubsub->history_topic_count(), kPubSubHistoryTopics);
  EXPECT_EQ(pubsub->topics_forgotten(), 11u);
  EXPECT_EQ(pubsub->history("listened").size(), 1u);
  EXPECT_TRUE(pubsub->history("spam-0").empty());
  EXPECT_EQ(pubsub->history("spam-265").size(), 1u);
}

TEST_F(PubSubTest, AMessageWithoutListenersIsOnlyRecordedAndThrowingListenersAreCounted) {
  pubsub->dispatch(message("nobody", "x"));
  EXPECT_EQ(pubsub->history("nobody").size(), 1u);
  int later = 0;
  ASSERT_TRUE(runtime.run_sync(
      pubsub->subscribe("t", [](PubSubMessage) { throw std::runtime_error("bad"); })));
  ASSERT_TRUE(runtime.run_sync(pubsub->subscribe("t", [&](PubSubMessage) { ++later; })));
  pubsub->dispatch(message("t", "x"));
  EXPECT_EQ(later, 1);
  EXPECT_EQ(pubsub->listener_failures(), 1u);
}

TEST_F(PubSubTest, RealtimeStoreCallsTheKeysObserversWithAbsentValues) {
  struct Observer : RealtimeStoreObserver {
    void on_change(std::string key, std::optional<std::string> value, std::string by) override {
      seen.push_back(key + "=" + value.value_or("<none>") + "@" + by);
    }
    std::vector<std::string> seen;
  };
  auto store = RealtimeStore::make(link);
  auto a = std::make_shared<Observer>();
  auto b = std::make_shared<Observer>();
  store->observe("k", a);
  store->observe("k", b);
  store->notify("k", std::nullopt, "p1");
  store->notify("other", std::string("v"), "p1");
  store->stop_observing("k", a.get());
  store->notify("k", std::string("v"), "p2");
  EXPECT_EQ(a->seen, (std::vector<std::string>{"k=<none>@p1"}));
  EXPECT_EQ(b->seen, (std::vector<std::string>{"k=<none>@p1", "k=v@p2"}));
}

}  // namespace
}  // namespace teleop::room::testing

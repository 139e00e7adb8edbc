/*
 * Checks topic publish and subscribe, its bounded message history and the realtime store, all over
 * a FakeRoomLink without a meeting. Subscribe and publish are tasks run to completion on the
 * runtime, and the link's recorded requests show what would reach the server. Incoming messages
 * are simulated by calling dispatch directly, which calls the listeners and records the message
 * before the test goes on. The history tests then compare what was kept with the eviction counters
 * and byte totals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room/meeting/meeting_fixture.hpp"
#include "room/meeting/pubsub.hpp"

namespace teleop::room::test_meeting::pubsub_test {
namespace {

class PubSubTest : public ::testing::Test {
 protected:
  PubSubMessage message(std::string topic, std::string text) {
    PubSubMessage m;
    m.topic = std::move(topic);
    m.message = std::move(text);
    return m;
  }

  // The order of these members matters: each initializer uses the one before it, from channel to
  // link to pubsub.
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
  // The second listener gets its own id, but the topic is already subscribed, so the link still
  // shows a single request.
  EXPECT_EQ(*b, 2u);
  const auto requests = link->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, RequestMethod::PubsubSubscribe);
  EXPECT_EQ(requests[0].second, (Json{{"topic", "ctl"}}));
  pubsub->dispatch(message("ctl", "1"));
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1"}));
}

TEST_F(PubSubTest, StoredMessagesOfTheAnswerBecomeATopicEvent) {
  // Opened before subscribing, since a receiver does not see events sent earlier. The event is
  // raised during subscribe, so try_recv finds it without waiting.
  auto rx = events->subscribe(runtime.executor());
  link->answer(RequestMethod::PubsubSubscribe, Json{{"messages", Json::array()}});
  ASSERT_TRUE(runtime.run_sync(pubsub->subscribe("empty", [](PubSubMessage) {})));
  EXPECT_FALSE(rx.try_recv()) << "an empty list raises nothing";
  // Replaces the first answer. A new topic is needed as well, because a second listener on "empty"
  // would send no request and so get no answer.
  link->answer(RequestMethod::PubsubSubscribe, Json{{"messages", Json::array({"m1"})}});
  ASSERT_TRUE(runtime.run_sync(pubsub->subscribe("full", [](PubSubMessage) {})));
  auto item = rx.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<RoomEvent>(*item));
  const auto& event = std::get<RoomEvent>(*item);
  // Pins the event's place in the RoomEvent variant. Adding or moving an alternative before it
  // shifts the index, and both this line and the next must follow.
  ASSERT_EQ(event.index(), 28u);
  EXPECT_EQ(std::get<28>(event).data, (Json{{"topic", "full"}, {"messages", Json::array({"m1"})}}));
}

TEST_F(PubSubTest, AFailedFirstSubscriptionKeepsTheListenerAndSendsNoMore) {
  link->answer(RequestMethod::PubsubSubscribe, err(SdkError::websocket("Not connected")));
  auto first = runtime.run_sync(pubsub->subscribe("ctl", [](PubSubMessage) {}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "WebSocket error: Not connected");
  // The failed call has already used id 1 and left its listener registered. This one therefore
  // counts as the topic's second listener: it sends nothing, succeeds and gets id 2.
  auto second = runtime.run_sync(pubsub->subscribe("ctl", [](PubSubMessage) {}));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(link->requests().size(), 1u);
  EXPECT_EQ(pubsub->listener_count("ctl"), 2u);
}

TEST_F(PubSubTest, PublishWritesNullForWhatWasNotGiven) {
  ASSERT_TRUE(runtime.run_sync(pubsub->publish("ctl", "m")));
  // Empty options differ from absent ones: this call must write {} where the first writes null.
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

  // The earlier publishes ran without a script and succeeded. From here on the link fails them,
  // and publish has to pass the error on.
  link->answer(RequestMethod::PubsubPublish, err(SdkError::websocket("Not connected")));
  auto failed = runtime.run_sync(pubsub->publish("ctl", "m"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SdkError::Kind::WebSocketError);
}

TEST_F(PubSubTest, HistoryKeepsTheNewest1024PerTopic) {
  for (int i = 1; i <= 1025; ++i) pubsub->dispatch(message("stats", std::to_string(i)));
  const auto kept = pubsub->history("stats");
  ASSERT_EQ(kept.size(), 1024u);
  // Message "1" was pushed out by the 1025th, which leaves "2" to "1025".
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
  // One listened topic plus the limit and ten more were seen, eleven above the limit. The listened
  // topic is the oldest, yet the unlistened spam topics are the ones forgotten.
  EXPECT_EQ(pubsub->topics_forgotten(), 11u);
  EXPECT_EQ(pubsub->history("listened").size(), 1u);
  EXPECT_TRUE(pubsub->history("spam-0").empty());
  // With a limit of 256 the loop ends at i = 265, so this is the newest topic. Changing the limit
  // means changing this name.
  EXPECT_EQ(pubsub->history("spam-265").size(), 1u);
}

// Any room peer picks how much it publishes: the history is bounded by bytes per topic
// and in all, the oldest go first, and the newest of each flooded topic stay.
TEST_F(PubSubTest, HistoryStaysWithinItsByteBudgetsUnderAFloodOfLargeMessages) {
  const std::size_t big = 300 * 1024;  // a few fit a topic, not many
  struct Flood {
    std::size_t topics;
    std::size_t per_topic;
  };
  // One deep topic presses on the per-topic budget, many topics on the total. In payload alone the
  // three floods come to about 9, 21 and 18 MiB.
  for (const Flood flood : {Flood{1, 30}, Flood{12, 6}, Flood{60, 1}}) {
    SCOPED_TRACE(::testing::Message() << flood.topics << " topic(s) x " << flood.per_topic);
    // A fresh instance per flood, so the counters and byte totals start from zero.
    auto flooded = PubSub::make(link);
    std::size_t delivered = 0;
    ASSERT_TRUE(runtime.run_sync(flooded->subscribe("t0", [&](PubSubMessage) { ++delivered; })));
    std::size_t sent = 0;
    for (std::size_t round = 0; round < flood.per_topic; ++round) {
      for (std::size_t t = 0; t < flood.topics; ++t) {
        // The text is a running number across all topics: topic t in round r gets r * topics + t.
        // With 12 topics, t2 in round 1 carries "14".
        auto m = message("t" + std::to_string(t), std::to_string(sent++));
        m.payload = Json{{"blob", std::string(big, 'x')}};
        flooded->dispatch(m);
        // Checked after every dispatch, so going over a budget is caught even if a later message
        // would bring it back under.
        ASSERT_LE(flooded->history_bytes("t" + std::to_string(t)), kPubSubHistoryTopicBytes);
        ASSERT_LE(flooded->history_bytes(), kPubSubHistoryTotalBytes);
      }
    }
    // The listener is on t0, which gets one message per round, evicted or not.
    EXPECT_EQ(delivered, flood.per_topic) << "every message still reaches the listeners";
    // The newest message of all is kept, and whatever a topic keeps is its newest run.
    const auto last_topic = "t" + std::to_string(flood.topics - 1);
    const auto newest = flooded->history(last_topic);
    ASSERT_FALSE(newest.empty());
    EXPECT_EQ(newest.back().message, std::to_string(sent - 1));
    std::size_t kept = 0;
    for (std::size_t t = 0; t < flood.topics; ++t) {
      const auto history = flooded->history("t" + std::to_string(t));
      for (std::size_t i = 1; i < history.size(); ++i) {
        // Neighbours in one topic are one round apart, so their numbers differ by the topic count.
        // A larger step would mean a message was dropped from the middle.
        EXPECT_EQ(std::stoul(history[i].message), std::stoul(history[i - 1].message) + flood.topics)
            << "a topic keeps its newest messages, in order";
      }
      if (!history.empty()) {
        // The number given to topic t in the last round. For 12 topics and 72 messages, t3 must
        // end with 72 - 12 + 3 = 63.
        EXPECT_EQ(std::stoul(history.back().message), sent - flood.topics + t)
            << "a topic that keeps anything keeps its newest";
      }
      kept += history.size();
    }
    // Each message sent was either kept or evicted; none is large enough to be refused outright.
    EXPECT_EQ(flooded->history_evictions(), sent - kept);
    // The budgets are used, not just respected: at least all but one message's worth.
    const std::size_t one = pubsub_message_bytes(newest.back());
    // The bound is the smaller of the total budget and what the topics could hold together, each
    // capped by its own budget. Coming within one message of it shows that eviction does not drop
    // more than it must.
    EXPECT_GT(flooded->history_bytes() + one,
              std::min(kPubSubHistoryTotalBytes,
                       flood.topics * std::min(flood.per_topic * one, kPubSubHistoryTopicBytes)));
  }
}

TEST_F(PubSubTest, AMessageLargerThanATopicsBudgetIsDeliveredButNotKept) {
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(runtime.run_sync(
      pubsub->subscribe("big", [&](PubSubMessage m) { sizes.push_back(m.message.size()); })));
  pubsub->dispatch(message("big", "small"));
  // The text alone fills the topic's budget, so whatever else is charged for the message takes it
  // over.
  pubsub->dispatch(message("big", std::string(kPubSubHistoryTopicBytes, 'x')));
  auto deep = message("big", "nested");
  // Half the budget sits in this string and half in the key below, so the message is too large
  // only if both are counted. The hundred nested arrays put the string deep, where a count of the
  // top level would miss it.
  Json nested = Json::array({std::string(kPubSubHistoryTopicBytes / 2, 'y')});
  for (int i = 0; i < 100; ++i) nested = Json::array({std::move(nested)});
  deep.payload = Json{{std::string(kPubSubHistoryTopicBytes / 2, 'k'), std::move(nested)}};
  pubsub->dispatch(deep);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, kPubSubHistoryTopicBytes, 6}));
  const auto kept = pubsub->history("big");
  // The two oversized messages were refused without evicting "small" to make room for them.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].message, "small");
  EXPECT_EQ(pubsub->history_oversized(), 2u) << "payload keys and strings are charged";
  EXPECT_EQ(pubsub->history_bytes(), pubsub->history_bytes("big"));
  // With one topic and one message, the total, the topic's bytes and the message's own size must
  // agree, so no separate cost is added per topic.
  EXPECT_EQ(pubsub->history_bytes(), pubsub_message_bytes(kept[0]));
}

// A topic name travels with every message: long names count against the budgets too.
TEST_F(PubSubTest, LongTopicNamesCountAgainstTheBudget) {
  // The last limit, 256 KiB, is the total. Six 40 KiB names take 240 KiB and a seventh would make
  // 280 KiB, hence at most six topics below.
  const PubSubHistoryLimits limits{1024, 256, 128 * 1024, 256 * 1024};
  auto bounded = PubSub::make(link, limits);
  for (int i = 0; i < 100; ++i)
    bounded->dispatch(message(std::to_string(i) + std::string(40 * 1024, 'n'), "x"));
  EXPECT_LE(bounded->history_bytes(), limits.total_bytes);
  // The slack of 100 KiB allows for charges besides the name, while still catching a history that
  // is emptied too eagerly.
  EXPECT_GE(bounded->history_bytes(), limits.total_bytes - 100 * 1024);
  EXPECT_LE(bounded->history_topic_count(), 6u);
  EXPECT_EQ(bounded->history(std::to_string(99) + std::string(40 * 1024, 'n')).size(), 1u);
}

TEST_F(PubSubTest, AMessageWithoutListenersIsOnlyRecordedAndThrowingListenersAreCounted) {
  pubsub->dispatch(message("nobody", "x"));
  EXPECT_EQ(pubsub->history("nobody").size(), 1u);
  int later = 0;
  ASSERT_TRUE(runtime.run_sync(
      pubsub->subscribe("t", [](PubSubMessage) { throw std::runtime_error("bad"); })));
  ASSERT_TRUE(runtime.run_sync(pubsub->subscribe("t", [&](PubSubMessage) { ++later; })));
  pubsub->dispatch(message("t", "x"));
  // The throwing listener was registered first, so this count shows that dispatch carries on to
  // the next listener after an exception.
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
  // Nobody observes "other", so neither observer may record this change.
  store->notify("other", std::string("v"), "p1");
  // The observer is identified by its address, so b, registered for the same key, stays and still
  // sees the next change.
  store->stop_observing("k", a.get());
  store->notify("k", std::string("v"), "p2");
  EXPECT_EQ(a->seen, (std::vector<std::string>{"k=<none>@p1"}));
  EXPECT_EQ(b->seen, (std::vector<std::string>{"k=<none>@p1", "k=v@p2"}));
}

}  // namespace
}  // namespace teleop::room::test_meeting::pubsub_test

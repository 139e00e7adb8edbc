#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.hpp"
#include "room/client/client_areas.hpp"
#include "room/client/test_door.hpp"
#include "support/eventually.hpp"

namespace teleop::room::data_lanes_test {
namespace {

using test::ClientRig;
using test::run;

LanePayload payload(std::size_t size, std::uint8_t fill = 0, bool binary = true) {
  return LanePayload{std::vector<std::uint8_t>(size, fill), binary};
}

std::vector<std::uint8_t> firsts(const std::vector<engine::DataChannelMessage>& sent) {
  std::vector<std::uint8_t> out;
  for (const auto& m : sent) out.push_back(m.data.empty() ? 0 : m.data[0]);
  return out;
}

TEST(DataLanes, PayloadSizeLimit) {
  ClientRig rig;
  EXPECT_TRUE(rig.client->send_data(payload(kMaxDataPayload), 0));
  auto refused = rig.client->send_data(payload(kMaxDataPayload + 1), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkError::rtc("data payload 15361 bytes exceeds 15360 byte limit"));
  auto no_lane = rig.client->send_data(payload(1), 2);
  ASSERT_FALSE(no_lane);
  EXPECT_EQ(no_lane.error().kind, SdkError::Kind::ValidationError);
  EXPECT_EQ(rig.client->data_queue_stats(0), LaneStats{});
  EXPECT_EQ(rig.client->data_queue_stats(1), LaneStats{});
}

TEST(DataLanes, ThreeDeepOldestDroppedAndCountedAtClose) {
  ClientRig rig;
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(rig.client->send_data(payload(4, i), 1));
  EXPECT_EQ(rig.client->data_queue_stats(1).dropped, 2U);
  {
    auto waiting =
        data_of(rig.client).data_queues[1]->lane.with([](const DataSendQueue::Lane& lane) {
          return lane.queue;
        });
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), kLaneQueueDepth);
    EXPECT_EQ(waiting->front().data[0], 3);
    EXPECT_EQ(waiting->back().data[0], 5);
  }
  steps_of(rig.client).close_data_queues();
  EXPECT_EQ(rig.client->send_data(payload(1), 1).error(), SdkError::channel_closed());
  EXPECT_EQ(rig.client->send_data(payload(1), 0).error(), SdkError::channel_closed());
  const auto stats = rig.client->data_queue_stats(1);
  EXPECT_EQ(stats.dropped_at_close, 3U);
  EXPECT_EQ(stats.dropped, 2U);
  EXPECT_EQ(rig.client->data_queue_stats(0).dropped_at_close, 0U);
}

// Lanes with their senders running and both data producers on fake channels.
struct LaneRig {
  LaneRig() {
    reliable = std::make_shared<fake::DataChannel>("reliable_data_producer", std::nullopt);
    unreliable = std::make_shared<fake::DataChannel>("unreliable_data_producer", std::nullopt);
  }
  void store_producers() {
    run(rt,
        [](std::shared_ptr<RoomClient> c, std::shared_ptr<engine::DataChannel> r,
           std::shared_ptr<engine::DataChannel> u) -> Task<bool> {
          data_of(c).reliable_data_producer =
              DataProducer::make("dp-r", "reliable_data_producer", r);
          data_of(c).unreliable_data_producer =
              DataProducer::make("dp-u", "unreliable_data_producer", u);
          co_return true;
        }(rig.client, reliable, unreliable));
  }
  void start_senders() {
    run(rt, [](std::shared_ptr<RoomClient> c) -> Task<bool> {
      co_await start_data_senders(c);
      co_return true;
    }(rig.client));
  }
  RoomRuntime rt;
  ClientRig rig;
  std::shared_ptr<fake::DataChannel> reliable;
  std::shared_ptr<fake::DataChannel> unreliable;
};

TEST(DataLanes, WaitingPayloadsLeaveOldestFirstOnceAProducerExists) {
  LaneRig l;
  // No sender yet: the payloads wait, the oldest evicted; the wake-ups are kept.
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(l.rig.client->send_data(payload(4, i), 0));
  EXPECT_EQ(l.rig.client->data_queue_stats(0).dropped, 2U);
  l.store_producers();
  ASSERT_TRUE(l.rig.client->send_data(payload(4, 6), 0));  // evicts 3
  EXPECT_EQ(l.rig.client->data_queue_stats(0).dropped, 3U);
  l.start_senders();  // the kept wake-up starts the drain at once
  ASSERT_TRUE(testing::eventually([&] {
    return l.reliable->sent().size() == 3 && l.rig.client->data_queue_stats(0).sent == 3;
  }));
  EXPECT_EQ(firsts(l.reliable->sent()), (std::vector<std::uint8_t>{4, 5, 6}));
  const auto stats = l.rig.client->data_queue_stats(0);
  EXPECT_EQ(stats.dropped, 3U);
  EXPECT_EQ(stats.sent, 3U);
  EXPECT_EQ(stats.bytes_sent, 12U);
  EXPECT_TRUE(l.unreliable->sent().empty());
}

TEST(DataLanes, PayloadsWaitWhileNoProducerIsStored) {
  LaneRig l;
  l.start_senders();
  ASSERT_TRUE(l.rig.client->send_data(payload(4, 1), 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the sender finds no producer
  {
    auto waiting =
        data_of(l.rig.client).data_queues[0]->lane.with([](const DataSendQueue::Lane& lane) {
          return lane.queue.size();
        });
    EXPECT_EQ(waiting.value_or(0), 1U);
  }
  l.store_producers();
  ASSERT_TRUE(l.rig.client->send_data(payload(4, 2), 0));  // the next wake-up drains both
  ASSERT_TRUE(testing::eventually([&] { return l.reliable->sent().size() == 2; }));
  EXPECT_EQ(firsts(l.reliable->sent()), (std::vector<std::uint8_t>{1, 2}));
}

TEST(DataLanes, EachLaneHasItsOwnChannelAndCounters) {
  LaneRig l;
  l.store_producers();
  l.start_senders();
  l.start_senders();  // a second spawn keeps the running senders
  l.unreliable->send_results.push(err(engine::WebRtcError::data_channel("not open")));
  ASSERT_TRUE(l.rig.client->send_data(payload(2, 1), 1));
  ASSERT_TRUE(
      testing::eventually([&] { return l.rig.client->data_queue_stats(1).send_errors == 1; }));
  ASSERT_TRUE(l.rig.client->send_data(payload(2, 2), 1));
  ASSERT_TRUE(l.rig.client->send_data(LanePayload{{'o', 'k', 0xFF}, false}, 0));
  // The channel has a payload before the sender counts it: wait for the count too.
  ASSERT_TRUE(testing::eventually([&] {
    return l.unreliable->sent().size() == 1 && l.reliable->sent().size() == 1 &&
           l.rig.client->data_queue_stats(1).sent == 1;
  }));
  EXPECT_EQ(firsts(l.unreliable->sent()), (std::vector<std::uint8_t>{2}));
  const auto text = l.reliable->sent()[0];
  EXPECT_TRUE(text.is_text);
  EXPECT_EQ(std::string(text.data.begin(), text.data.end()), "ok\xEF\xBF\xBD");
  EXPECT_EQ(l.unreliable->calls.count("send"), 2U);  // one send each: no second sender
  const auto stats = l.rig.client->data_queue_stats(1);
  EXPECT_EQ(stats.sent, 1U);
  EXPECT_EQ(stats.send_errors, 1U);
  EXPECT_EQ(stats.bytes_sent, 2U);
}

TEST(DataLanes, CloseCancelsTheSenderAndASpawnReopens) {
  LaneRig l;
  l.start_senders();
  ASSERT_TRUE(data_of(l.rig.client).data_queues[0]->sender_running.load());
  steps_of(l.rig.client).close_data_queues();
  EXPECT_FALSE(data_of(l.rig.client).data_queues[0]->sender_running.load());
  EXPECT_FALSE(l.rig.client->send_data(payload(1), 0));
  l.store_producers();
  l.start_senders();
  ASSERT_TRUE(l.rig.client->send_data(payload(1, 9), 0));
  ASSERT_TRUE(testing::eventually([&] { return l.reliable->sent().size() == 1; }));
}

// With the lane's channel known, a binary payload that finds nothing waiting leaves from the
// caller's thread before send_data returns; one that finds payloads waiting goes after them,
// through the sender, and so does text.
TEST(DataLanes, DirectSendsLeaveAtOnceAndNeverOvertake) {
  LaneRig l;
  l.reliable->sends_at_once = true;
  auto& lane = *data_of(l.rig.client).data_queues[0];
  // Waiting already (no producer, no sender): the next payload queues behind it.
  ASSERT_TRUE(l.rig.client->send_data(payload(4, 1), 0));
  lane.set_channel(l.reliable);
  ASSERT_TRUE(l.rig.client->send_data(payload(4, 2), 0));
  EXPECT_TRUE(l.reliable->sent().empty());
  l.store_producers();
  l.start_senders();
  ASSERT_TRUE(testing::eventually([&] { return l.rig.client->data_queue_stats(0).sent == 2; }));
  // Nothing waits now: sent before send_data returns, without the sender.
  ASSERT_TRUE(l.rig.client->send_data(payload(4, 3), 0));
  EXPECT_EQ(firsts(l.reliable->sent()), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(l.reliable->calls.count("send_now"), 1U);
  EXPECT_EQ(l.reliable->calls.count("send"), 2U);
  // Text goes through the sender.
  ASSERT_TRUE(l.rig.client->send_data(LanePayload{{'h', 'i'}, false}, 0));
  ASSERT_TRUE(testing::eventually([&] { return l.rig.client->data_queue_stats(0).sent == 4; }));
  EXPECT_TRUE(l.reliable->sent()[3].is_text);
  // A refusal is counted like the sender's.
  l.reliable->send_results.push(err(engine::WebRtcError::data_channel("not open")));
  ASSERT_TRUE(l.rig.client->send_data(payload(4, 5), 0));
  const auto stats = l.rig.client->data_queue_stats(0);
  EXPECT_EQ(stats.sent, 4U);
  EXPECT_EQ(stats.send_errors, 1U);
  EXPECT_EQ(stats.bytes_sent, 14U);
  // Closing lets go of the channel: nothing is sent from a closed lane.
  steps_of(l.rig.client).close_data_queues();
  EXPECT_TRUE(lane.lane.with([](const DataSendQueue::Lane& q) { return q.channel == nullptr; })
                  .value_or(false));
  EXPECT_FALSE(l.rig.client->send_data(payload(4, 6), 0));
  EXPECT_EQ(l.reliable->sent().size(), 4U);
}

// An engine that cannot send at once leaves every payload to the sender, in order.
TEST(DataLanes, PayloadsGoThroughTheSenderWhenTheEngineCannotSendAtOnce) {
  LaneRig l;
  data_of(l.rig.client).data_queues[1]->set_channel(l.unreliable);
  l.store_producers();
  l.start_senders();
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(l.rig.client->send_data(payload(2, i), 1));
  ASSERT_TRUE(testing::eventually([&] {
    return l.unreliable->sent().size() == 3 && l.rig.client->data_queue_stats(1).sent == 3;
  }));
  EXPECT_EQ(firsts(l.unreliable->sent()), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(l.unreliable->calls.count("send"), 3U);
  EXPECT_EQ(l.rig.client->data_queue_stats(1).sent, 3U);
}

// Callers on several threads with a direct channel: every payload is sent exactly once, and
// each caller's own payloads leave in the order it sent them.
TEST(DataLanes, ConcurrentCallersKeepTheirOrder) {
  LaneRig l;
  l.reliable->sends_at_once = true;
  data_of(l.rig.client).data_queues[0]->set_channel(l.reliable);
  l.store_producers();
  l.start_senders();
  constexpr int kCallers = 4, kEach = 200;
  std::vector<std::thread> callers;
  std::atomic<int> refused{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        LanePayload p{{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(i & 0xFF),
                       static_cast<std::uint8_t>(i >> 8)},
                      true};
        if (!l.rig.client->send_data(std::move(p), 0)) refused.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  const auto total = static_cast<std::size_t>(kCallers * kEach);
  ASSERT_TRUE(testing::eventually([&] {
    const auto s = l.rig.client->data_queue_stats(0);
    return s.sent + s.dropped == total;
  }));
  EXPECT_EQ(refused.load(), 0);
  std::vector<int> last(kCallers, -1);
  for (const auto& m : l.reliable->sent()) {
    ASSERT_EQ(m.data.size(), 3U);
    const int i = m.data[1] | (m.data[2] << 8);
    EXPECT_GT(i, last[m.data[0]]) << "caller " << int(m.data[0]);
    last[m.data[0]] = i;
  }
  EXPECT_EQ(l.reliable->sent().size(), l.rig.client->data_queue_stats(0).sent);
}

TEST(DataLanes, SenderDoesNotKeepTheClientAlive) {
  LaneRig l;
  l.start_senders();
  std::weak_ptr<RoomClient> weak = l.rig.client;
  auto queue = data_of(l.rig.client).data_queues[0];
  l.rig.client.reset();
  EXPECT_TRUE(weak.expired());
  queue->notify.notify();  // the sender wakes, finds no client and ends
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace teleop::room::data_lanes_test

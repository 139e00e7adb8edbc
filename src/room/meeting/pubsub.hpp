// Pub-sub topics of the room and the realtime store's change notifications.
//
// PubSub subscribes to named topics (one "pubsubSubscribe" per topic, however many local
// listeners it gets), publishes on them ("pubsubPublish") and dispatches each received
// message to its topic's listeners, keeping a bounded history per topic (bounded by count
// and by bytes, per topic and in all, since any room peer picks how much it publishes).
// RealtimeStore
// only dispatches the room's change notifications to the observers of a key; the room
// keeps the values.
//
// Listeners are called with no lock held (they may subscribe from inside a call); one
// that throws is counted and logged, and the others are still called.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "room/records/payloads.hpp"
#include "room/runtime/runtime.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::room {

class RoomClientLink;

using PubSubCallback = std::function<void(PubSubMessage)>;

struct PubSubListener {
  std::uint64_t id = 0;
  PubSubCallback callback;
};

// Messages kept per topic, and topics kept (a topic without listeners is forgotten,
// oldest first, when a new one would exceed the bound).
inline constexpr std::size_t kPubSubHistoryPerTopic = 1024;
inline constexpr std::size_t kPubSubHistoryTopics = 256;
// Bytes kept per topic and in all topics together (as pubsub_message_bytes counts them).
// A topic over its budget loses its oldest messages; the history over its total loses
// the oldest messages of any topic. A single message larger than the per-topic budget is
// delivered to the listeners but not kept.
inline constexpr std::size_t kPubSubHistoryTopicBytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kPubSubHistoryTotalBytes = std::size_t{8} << 20;  // 8 MiB

struct PubSubHistoryLimits {
  std::size_t messages_per_topic = kPubSubHistoryPerTopic;
  std::size_t topics = kPubSubHistoryTopics;
  std::size_t bytes_per_topic = kPubSubHistoryTopicBytes;
  std::size_t total_bytes = kPubSubHistoryTotalBytes;  // read as at least bytes_per_topic
};

// The memory a kept message is charged with: its texts, its payload's strings, keys and
// values, and a fixed charge per record and per JSON value.
std::size_t pubsub_message_bytes(const PubSubMessage& message);

class PubSub {
 public:
  explicit PubSub(std::shared_ptr<RoomClientLink> room_client, PubSubHistoryLimits limits = {});
  static std::shared_ptr<PubSub> make(std::shared_ptr<RoomClientLink> room_client,
                                      PubSubHistoryLimits limits = {});

  // Registers `listener` for `topic` and gives its id (1, 2, ... never reused). The first
  // listener of a topic sends "pubsubSubscribe" {"topic"}; the stored messages the answer
  // carries ("messages", a non-empty array) are sent to the meeting as a TopicMessages
  // room event. A failed request is traced and returned; the listener stays registered.
  Task<Result<std::uint64_t, SdkError>> subscribe(std::string topic, PubSubCallback listener);

  // Sends "pubsubPublish" {"topic", "message", "options" (object or null), "payload"
  // (value or null)} and waits for the answer.
  Task<Status<SdkError>> publish(std::string topic, std::string message,
                                 std::optional<JsonMap> options = std::nullopt,
                                 std::optional<Json> payload = std::nullopt);

  // Records the message in its topic's history (within the limits) and hands a copy to
  // each of the topic's listeners, in subscription order.
  void dispatch(const PubSubMessage& message);

  std::vector<PubSubMessage> history(const std::string& topic) const;
  std::size_t history_topic_count() const;
  // Bytes charged for the kept messages of one topic, and of all topics.
  std::size_t history_bytes(const std::string& topic) const;
  std::size_t history_bytes() const;
  std::size_t listener_count(const std::string& topic) const;
  const PubSubHistoryLimits& limits() const noexcept { return limits_; }
  // Messages dropped from a full topic history (by count or bytes) or from the full
  // history, single messages too large to keep, and topic histories forgotten.
  std::uint64_t history_evictions() const noexcept { return history_evictions_.load(); }
  std::uint64_t history_oversized() const noexcept { return history_oversized_.load(); }
  std::uint64_t topics_forgotten() const noexcept { return topics_forgotten_.load(); }
  std::uint64_t listener_failures() const noexcept { return listener_failures_.load(); }

 private:
  struct Kept {
    PubSubMessage message;
    std::size_t bytes = 0;
    std::uint64_t arrival = 0;  // arrival order over all topics, for evicting the oldest
  };
  struct TopicHistory {
    std::deque<Kept> messages;
    std::size_t bytes = 0;
    std::uint64_t created = 0;  // creation order, for forgetting the oldest
  };

  // The kept messages of every topic.
  struct History {
    std::map<std::string, TopicHistory> topics;
    std::size_t bytes = 0;
    std::uint64_t topics_created = 0;
    std::uint64_t arrivals = 0;
  };
  using ListenerTable = std::map<std::string, std::vector<PubSubListener>>;

  // With the history's lock held.
  void forget_a_topic(History& history);
  void drop_oldest(History& history, TopicHistory& topic);
  void trim_to_total(History& history, const std::string& keep);

  std::shared_ptr<RoomClientLink> room_client_;
  const PubSubHistoryLimits limits_;
  std::atomic<std::uint64_t> next_listener_id_{1};
  std::atomic<std::uint64_t> history_evictions_{0};
  std::atomic<std::uint64_t> history_oversized_{0};
  std::atomic<std::uint64_t> topics_forgotten_{0};
  std::atomic<std::uint64_t> listener_failures_{0};

  // Lock order: the history before the listeners (forgetting a topic asks which topics
  // have listeners).
  mutable Guarded<History> history_{"pubsub history poisoned"};
  mutable Guarded<ListenerTable> listeners_{"pubsub listeners poisoned"};
};

// Told of a realtime-store change: the key, its text value (none when the room gave no
// text) and who changed it.
class RealtimeStoreObserver {
 public:
  virtual ~RealtimeStoreObserver() = default;
  virtual void on_change(std::string key, std::optional<std::string> value,
                         std::string updated_by) = 0;
};

class RealtimeStore {
 public:
  explicit RealtimeStore(std::shared_ptr<RoomClientLink> room_client);
  static std::shared_ptr<RealtimeStore> make(std::shared_ptr<RoomClientLink> room_client);

  // Registers an observer of `key` (after those already registered).
  void observe(std::string key, std::shared_ptr<RealtimeStoreObserver> observer);
  // Removes every registration of `observer` under `key`.
  void stop_observing(const std::string& key, const RealtimeStoreObserver* observer);
  // Calls the observers of `key` in registration order.
  void notify(const std::string& key, const std::optional<std::string>& value,
              const std::string& updated_by);

  std::uint64_t observer_failures() const noexcept { return observer_failures_.load(); }

 private:
  std::shared_ptr<RoomClientLink> room_client_;
  std::atomic<std::uint64_t> observer_failures_{0};
  using ObserverTable = std::map<std::string, std::vector<std::shared_ptr<RealtimeStoreObserver>>>;
  Guarded<ObserverTable> observers_{"realtime store observers poisoned"};
};

}  // namespace teleop::room

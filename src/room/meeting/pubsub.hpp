// Pub-sub topics of the room and the realtime store's change notifications.
//
// PubSub subscribes to named topics (one "pubsubSubscribe" per topic, however many local
// listeners it gets), publishes on them ("pubsubPublish") and dispatches each received
// message to its topic's listeners, keeping a bounded history per topic. RealtimeStore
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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class PubSub {
 public:
  explicit PubSub(std::shared_ptr<RoomClientLink> room_client);
  static std::shared_ptr<PubSub> make(std::shared_ptr<RoomClientLink> room_client);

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

  // Records the message in its topic's history and hands a copy to each of the topic's
  // listeners, in subscription order.
  void dispatch(const PubSubMessage& message);

  std::vector<PubSubMessage> history(const std::string& topic) const;
  std::size_t history_topic_count() const;
  std::size_t listener_count(const std::string& topic) const;
  // Messages dropped from a full topic history, and topic histories forgotten.
  std::uint64_t history_evictions() const noexcept { return history_evictions_.load(); }
  std::uint64_t topics_forgotten() const noexcept { return topics_forgotten_.load(); }
  std::uint64_t listener_failures() const noexcept { return listener_failures_.load(); }

 private:
  struct TopicHistory {
    std::deque<PubSubMessage> messages;
    std::uint64_t created = 0;  // creation order, for forgetting the oldest
  };

  std::shared_ptr<RoomClientLink> room_client_;
  std::atomic<std::uint64_t> next_listener_id_{1};
  std::atomic<std::uint64_t> history_evictions_{0};
  std::atomic<std::uint64_t> topics_forgotten_{0};
  std::atomic<std::uint64_t> listener_failures_{0};

  mutable std::mutex listeners_mutex_;
  std::map<std::string, std::vector<PubSubListener>> listeners_;
  mutable std::mutex history_mutex_;
  std::map<std::string, TopicHistory> history_;
  std::uint64_t topics_created_ = 0;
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
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<RealtimeStoreObserver>>> observers_;
};

}  // namespace teleop::room

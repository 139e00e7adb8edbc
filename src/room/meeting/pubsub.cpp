/*
 * Routes pub-sub messages and realtime-store changes to local callbacks, and keeps a bounded
 * history of messages per topic. Subscribing registers the callback locally and contacts the
 * server only for a topic's first listener; publishing only sends a request. Each message given to
 * dispatch is charged a size and stored, older ones are evicted until the limits hold, and then
 * the topic's listeners are called. History and listeners have separate guards, and callbacks run
 * with neither held. The realtime store follows the same pattern of copying the list and then
 * calling, without any history.
 */
#include "room/meeting/pubsub.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "core/json_footprint.hpp"
#include "core/log.hpp"
#include "room/meeting/room_link.hpp"
#include "room/tracer/tracer.hpp"

namespace teleop::room {

namespace {

constexpr const char* kPubSubTarget = "zentrova::core::pubsub";

// What one kept record costs beyond its texts (its slot, its optionals, the bookkeeping).
constexpr std::size_t kRecordCharge = sizeof(PubSubMessage) + 64;

std::size_t optional_text_bytes(const std::optional<std::string>& text) {
  return text ? text->size() : 0;
}

// Raises limits that would defeat the eviction loops. At least one message and one topic are
// allowed, and the total is never below one topic's share: 4096 bytes per topic with a total of
// 1000 becomes a total of 4096. A message that fits its topic therefore fits the total as well.
PubSubHistoryLimits sound_limits(PubSubHistoryLimits limits) {
  limits.messages_per_topic = std::max<std::size_t>(limits.messages_per_topic, 1);
  limits.topics = std::max<std::size_t>(limits.topics, 1);
  limits.total_bytes = std::max(limits.total_bytes, limits.bytes_per_topic);
  return limits;
}

}  // namespace

// An estimate for accounting, not an exact heap size. A 5-character topic, a 10-character message
// and a 4-character sender id, with nothing else set, cost kRecordCharge + 10 + 10 + 4.
std::size_t pubsub_message_bytes(const PubSubMessage& message) {
  // The topic is charged twice: the record's copy and the history's key.
  return kRecordCharge + 2 * message.topic.size() + message.message.size() +
         optional_text_bytes(message.sender_id) + optional_text_bytes(message.sender_name) +
         optional_text_bytes(message.timestamp) +
         (message.payload ? json_footprint(*message.payload) : 0);
}

PubSub::PubSub(std::shared_ptr<RoomClientLink> room_client, PubSubHistoryLimits limits)
    : room_client_(std::move(room_client)), limits_(sound_limits(limits)) {}

std::shared_ptr<PubSub> PubSub::make(std::shared_ptr<RoomClientLink> room_client,
                                     PubSubHistoryLimits limits) {
  return std::make_shared<PubSub>(std::move(room_client), limits);
}

// The topic is taken by value so that the coroutine frame owns it across the suspension; it is
// used again after the answer arrives.
Task<Result<std::uint64_t, SdkError>> PubSub::subscribe(std::string topic,
                                                        PubSubCallback listener) {
  const auto id = next_listener_id_.fetch_add(1);
  const bool first = listeners_
                         .with([&](ListenerTable& table) {
                           auto& list = table[topic];
                           // Read before the push and under the same lock, so of two simultaneous
                           // subscribers to a new topic only one sees an empty list and sends the
                           // request.
                           const bool was_empty = list.empty();
                           list.push_back(PubSubListener{id, std::move(listener)});
                           return was_empty;
                         })
                         .value_or(false);
  if (!first) {
    TLOG_DEBUG(kPubSubTarget, "PubSub::subscribe topic={} (additional listener, local only)",
               topic);
    co_return id;
  }
  TLOG_DEBUG(kPubSubTarget, "PubSub::subscribe topic={} (first listener, sending to server)",
             topic);
  if (!room_client_) co_return err(SdkError::websocket("Not connected"));
  Json data = Json::object();
  data["topic"] = topic;
  auto answer = co_await room_client_->request(RequestMethod::PubsubSubscribe, std::move(data));
  if (!answer) {
    TraceAttributes attributes;
    attributes["error"] = answer.error().message();
    tracer().log(fmt::format("Error while subscribing to topic: {}", topic), attributes, nullptr,
                 TraceComponent::Internal, TraceSeverity::Error);
    co_return err(std::move(answer).error());
  }
  const Json& response = *answer;
  // The answer may carry earlier messages for the topic. An answer of another shape, or an empty
  // list, is not an error: the subscription still succeeds.
  if (response.is_object()) {
    const auto it = response.find("messages");
    if (it != response.end() && it->is_array() && !it->empty())
      emit_topic_messages(*room_client_, topic, *it);
  }
  co_return id;
}

// Touches neither the history nor the local listeners; a published message reaches them only if it
// comes back through dispatch.
Task<Status<SdkError>> PubSub::publish(std::string topic, std::string message,
                                       std::optional<JsonMap> options,
                                       std::optional<Json> payload) {
  TLOG_DEBUG(kPubSubTarget, "PubSub::publish topic={}", topic);
  if (!room_client_) co_return err(SdkError::websocket("Not connected"));
  Json data = Json::object();
  data["topic"] = std::move(topic);
  data["message"] = std::move(message);
  // Absent options and payload are sent as explicit nulls, so the request has the same four keys
  // each time.
  data["options"] = options ? Json(std::move(*options)) : Json(nullptr);
  data["payload"] = payload ? std::move(*payload) : Json(nullptr);
  co_return co_await room_client_->send_request(RequestMethod::PubsubPublish, std::move(data));
}

// Runs with the history guard held and takes the listeners guard inside it. Code holding the
// listeners guard must therefore not enter the history, or the two could deadlock.
void PubSub::forget_a_topic(History& history) {
  // Forget the oldest topic nobody listens to; with listeners on every topic the oldest of
  // all goes.
  std::set<std::string> listened;
  (void)listeners_.with([&](const ListenerTable& table) {
    for (const auto& [topic, list] : table) {
      // A topic whose listener list is empty counts as not listened to.
      if (!list.empty()) listened.insert(topic);
    }
  });
  auto& topics = history.topics;
  // Age is the order in which topics entered the history, not their last message. With topics
  // created as 0, 1 and 2 and a listener only on 0, the victim is 1; with listeners on all three
  // it is 0.
  auto victim = topics.end();
  auto oldest_any = topics.end();
  for (auto h = topics.begin(); h != topics.end(); ++h) {
    if (oldest_any == topics.end() || h->second.created < oldest_any->second.created)
      oldest_any = h;
    if (listened.count(h->first) != 0) continue;
    if (victim == topics.end() || h->second.created < victim->second.created) victim = h;
  }
  if (victim == topics.end()) victim = oldest_any;
  if (victim == topics.end()) return;
  // The whole topic goes at once, so its bytes leave the total here; its messages do not count as
  // evictions.
  history.bytes -= victim->second.bytes;
  topics.erase(victim);
  topics_forgotten_.fetch_add(1);
}

// The topic must hold at least one message. Its own byte count and the overall one drop together,
// which keeps the total equal to the sum over topics.
void PubSub::drop_oldest(History& history, TopicHistory& topic) {
  const std::size_t bytes = topic.messages.front().bytes;
  topic.messages.pop_front();
  topic.bytes -= bytes;
  history.bytes -= bytes;
  history_evictions_.fetch_add(1);
}

// Evicts across topics by arrival. If A holds arrivals 0 and 3 and B holds 1 and 2, the first to
// go is 0 from A, then 1 from B. The message just stored has the highest arrival number, so it
// would be the last to go.
void PubSub::trim_to_total(History& history, const std::string& keep) {
  auto& topics = history.topics;
  while (history.bytes > limits_.total_bytes) {
    auto oldest = topics.end();
    for (auto h = topics.begin(); h != topics.end(); ++h) {
      if (h->second.messages.empty()) continue;
      if (oldest == topics.end() ||
          h->second.messages.front().arrival < oldest->second.messages.front().arrival)
        oldest = h;
    }
    if (oldest == topics.end()) return;
    drop_oldest(history, oldest->second);
    // An emptied topic gives up its place under the topic limit; its byte count is already zero.
    // The topic named by keep is spared because dispatch is still working on it.
    if (oldest->second.messages.empty() && oldest->first != keep) topics.erase(oldest);
  }
}

// Stores before delivering, so a listener that reads the history of this topic finds the message
// there, unless it was too large to keep.
void PubSub::dispatch(const PubSubMessage& message) {
  const std::size_t bytes = pubsub_message_bytes(message);
  bool oversized = false;
  std::uint64_t evicted = 0;
  (void)history_.with([&](History& history) {
    // Evictions are counted only under this guard, so the difference taken below belongs to this
    // call alone.
    const auto evictions_before = history_evictions_.load();
    // Such a message could not fit even in an empty topic. It is refused up front, so it creates
    // no topic and pushes nothing older out.
    if (bytes > limits_.bytes_per_topic) {
      oversized = true;
      history_oversized_.fetch_add(1);
    } else {
      auto it = history.topics.find(message.topic);
      if (it == history.topics.end()) {
        // Makes room before inserting, so the table does not grow past its limit.
        if (history.topics.size() >= limits_.topics) forget_a_topic(history);
        it = history.topics.emplace(message.topic, TopicHistory{{}, 0, history.topics_created++})
                 .first;
      }
      auto& topic = it->second;
      topic.messages.push_back(Kept{message, bytes, history.arrivals++});
      topic.bytes += bytes;
      history.bytes += bytes;
      // Ends with the new message still present: it fits the byte limit by itself, and the message
      // limit is at least one. With a limit of 3, a fourth message drops the first.
      while (topic.messages.size() > limits_.messages_per_topic ||
             topic.bytes > limits_.bytes_per_topic)
        drop_oldest(history, topic);
      trim_to_total(history, message.topic);
    }
    evicted = history_evictions_.load() - evictions_before;
  });
  // Logged after the guard is released, so other threads do not wait on the log.
  if (oversized) {
    TLOG_WARN(kPubSubTarget,
              "topic {}: a message of {} bytes exceeds the history's {} bytes per topic; "
              "delivered but not kept ({} so far)",
              message.topic, bytes, limits_.bytes_per_topic, history_oversized_.load());
  } else if (evicted > 0) {
    TLOG_DEBUG(kPubSubTarget, "topic {}: {} older message(s) left the history ({} so far)",
               message.topic, evicted, history_evictions_.load());
  }
  // Copied so that a callback may subscribe or read the history without meeting a held lock. A
  // listener added during this round first hears the next message.
  std::vector<PubSubListener> listeners;
  (void)listeners_.with([&](const ListenerTable& table) {
    const auto it = table.find(message.topic);
    if (it != table.end()) listeners = it->second;
  });
  for (const auto& listener : listeners) {
    try {
      listener.callback(message);
    } catch (const std::exception& e) {
      listener_failures_.fetch_add(1);
      TLOG_WARN(kPubSubTarget, "topic {} listener {} failed: {}", message.topic, listener.id,
                e.what());
    } catch (...) {
      listener_failures_.fetch_add(1);
      TLOG_WARN(kPubSubTarget, "topic {} listener {} failed", message.topic, listener.id);
    }
  }
}

// Messages come oldest first. An unknown topic and one already forgotten both give an empty list.
std::vector<PubSubMessage> PubSub::history(const std::string& topic) const {
  std::vector<PubSubMessage> out;
  (void)history_.with([&](const History& history) {
    const auto it = history.topics.find(topic);
    if (it == history.topics.end()) return;
    out.reserve(it->second.messages.size());
    for (const auto& kept : it->second.messages) out.push_back(kept.message);
  });
  return out;
}

std::size_t PubSub::history_bytes(const std::string& topic) const {
  return history_
      .with([&](const History& history) -> std::size_t {
        const auto it = history.topics.find(topic);
        return it == history.topics.end() ? 0 : it->second.bytes;
      })
      .value_or(0);
}

std::size_t PubSub::history_bytes() const {
  return history_.with([](const History& history) { return history.bytes; }).value_or(0);
}

std::size_t PubSub::history_topic_count() const {
  return history_.with([](const History& history) { return history.topics.size(); }).value_or(0);
}

std::size_t PubSub::listener_count(const std::string& topic) const {
  return listeners_
      .with([&](const ListenerTable& table) -> std::size_t {
        const auto it = table.find(topic);
        return it == table.end() ? 0 : it->second.size();
      })
      .value_or(0);
}

RealtimeStore::RealtimeStore(std::shared_ptr<RoomClientLink> room_client)
    : room_client_(std::move(room_client)) {}

std::shared_ptr<RealtimeStore> RealtimeStore::make(std::shared_ptr<RoomClientLink> room_client) {
  return std::make_shared<RealtimeStore>(std::move(room_client));
}

// Purely local: no request goes to the server. The same observer may be registered more than once
// under a key and is then called once for each registration.
void RealtimeStore::observe(std::string key, std::shared_ptr<RealtimeStoreObserver> observer) {
  if (!observer) return;
  (void)observers_.with(
      [&](ObserverTable& table) { table[std::move(key)].push_back(std::move(observer)); });
}

// Matches by object address and removes every registration of that observer under the key; an
// unknown key or observer changes nothing.
void RealtimeStore::stop_observing(const std::string& key, const RealtimeStoreObserver* observer) {
  (void)observers_.with([&](ObserverTable& table) {
    const auto it = table.find(key);
    if (it == table.end()) return;
    std::erase_if(it->second, [&](const auto& o) { return o.get() == observer; });
    // Dropping the empty list keeps the table from collecting keys that nobody observes.
    if (it->second.empty()) table.erase(it);
  });
}

// The value is passed on as it came, so observers must expect an absent one.
void RealtimeStore::notify(const std::string& key, const std::optional<std::string>& value,
                           const std::string& updated_by) {
  // The copied handles keep the observers alive for this round, so one that stop_observing removes
  // meanwhile can still receive this change.
  std::vector<std::shared_ptr<RealtimeStoreObserver>> observers;
  (void)observers_.with([&](const ObserverTable& table) {
    const auto it = table.find(key);
    if (it != table.end()) observers = it->second;
  });
  for (const auto& observer : observers) {
    try {
      observer->on_change(key, value, updated_by);
    } catch (const std::exception& e) {
      observer_failures_.fetch_add(1);
      TLOG_WARN(kPubSubTarget, "realtime store observer of {} failed: {}", key, e.what());
    } catch (...) {
      observer_failures_.fetch_add(1);
      TLOG_WARN(kPubSubTarget, "realtime store observer of {} failed", key);
    }
  }
}

}  // namespace teleop::room

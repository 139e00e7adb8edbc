#include "room/meeting/pubsub.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "room/meeting/room_link.hpp"
#include "room/tracer/tracer.hpp"

namespace teleop::room {

namespace {
constexpr const char* kPubSubTarget = "zentrova::core::pubsub";
}

PubSub::PubSub(std::shared_ptr<RoomClientLink> room_client)
    : room_client_(std::move(room_client)) {}

std::shared_ptr<PubSub> PubSub::make(std::shared_ptr<RoomClientLink> room_client) {
  return std::make_shared<PubSub>(std::move(room_client));
}

Task<Result<std::uint64_t, SdkError>> PubSub::subscribe(std::string topic,
                                                        PubSubCallback listener) {
  const auto id = next_listener_id_.fetch_add(1);
  bool first = false;
  {
    std::lock_guard lock(listeners_mutex_);
    auto& list = listeners_[topic];
    first = list.empty();
    list.push_back(PubSubListener{id, std::move(listener)});
  }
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
  if (response.is_object()) {
    const auto it = response.find("messages");
    if (it != response.end() && it->is_array() && !it->empty())
      emit_topic_messages(*room_client_, topic, *it);
  }
  co_return id;
}

Task<Status<SdkError>> PubSub::publish(std::string topic, std::string message,
                                       std::optional<JsonMap> options,
                                       std::optional<Json> payload) {
  TLOG_DEBUG(kPubSubTarget, "PubSub::publish topic={}", topic);
  if (!room_client_) co_return err(SdkError::websocket("Not connected"));
  Json data = Json::object();
  data["topic"] = std::move(topic);
  data["message"] = std::move(message);
  data["options"] = options ? Json(std::move(*options)) : Json(nullptr);
  data["payload"] = payload ? std::move(*payload) : Json(nullptr);
  co_return co_await room_client_->send_request(RequestMethod::PubsubPublish, std::move(data));
}

void PubSub::dispatch(const PubSubMessage& message) {
  {
    std::lock_guard lock(history_mutex_);
    auto it = history_.find(message.topic);
    if (it == history_.end()) {
      if (history_.size() >= kPubSubHistoryTopics) {
        // Forget the oldest topic nobody listens to; with listeners on every topic the
        // oldest of all goes.
        std::set<std::string> listened;
        {
          std::lock_guard listeners_lock(listeners_mutex_);
          for (const auto& [topic, list] : listeners_) {
            if (!list.empty()) listened.insert(topic);
          }
        }
        auto victim = history_.end();
        auto oldest_any = history_.end();
        for (auto h = history_.begin(); h != history_.end(); ++h) {
          if (oldest_any == history_.end() || h->second.created < oldest_any->second.created)
            oldest_any = h;
          if (listened.count(h->first) != 0) continue;
          if (victim == history_.end() || h->second.created < victim->second.created) victim = h;
        }
        if (victim == history_.end()) victim = oldest_any;
        if (victim != history_.end()) {
          history_.erase(victim);
          topics_forgotten_.fetch_add(1);
        }
      }
      it = history_.emplace(message.topic, TopicHistory{{}, topics_created_++}).first;
    }
    auto& messages = it->second.messages;
    if (messages.size() >= kPubSubHistoryPerTopic) {
      messages.pop_front();
      history_evictions_.fetch_add(1);
    }
    messages.push_back(message);
  }
  std::vector<PubSubListener> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    const auto it = listeners_.find(message.topic);
    if (it != listeners_.end()) listeners = it->second;
  }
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

std::vector<PubSubMessage> PubSub::history(const std::string& topic) const {
  std::lock_guard lock(history_mutex_);
  const auto it = history_.find(topic);
  if (it == history_.end()) return {};
  return {it->second.messages.begin(), it->second.messages.end()};
}

std::size_t PubSub::history_topic_count() const {
  std::lock_guard lock(history_mutex_);
  return history_.size();
}

std::size_t PubSub::listener_count(const std::string& topic) const {
  std::lock_guard lock(listeners_mutex_);
  const auto it = listeners_.find(topic);
  return it == listeners_.end() ? 0 : it->second.size();
}

RealtimeStore::RealtimeStore(std::shared_ptr<RoomClientLink> room_client)
    : room_client_(std::move(room_client)) {}

std::shared_ptr<RealtimeStore> RealtimeStore::make(std::shared_ptr<RoomClientLink> room_client) {
  return std::make_shared<RealtimeStore>(std::move(room_client));
}

void RealtimeStore::observe(std::string key, std::shared_ptr<RealtimeStoreObserver> observer) {
  if (!observer) return;
  std::lock_guard lock(mutex_);
  observers_[std::move(key)].push_back(std::move(observer));
}

void RealtimeStore::stop_observing(const std::string& key, const RealtimeStoreObserver* observer) {
  std::lock_guard lock(mutex_);
  const auto it = observers_.find(key);
  if (it == observers_.end()) return;
  std::erase_if(it->second, [&](const auto& o) { return o.get() == observer; });
  if (it->second.empty()) observers_.erase(it);
}

void RealtimeStore::notify(const std::string& key, const std::optional<std::string>& value,
                           const std::string& updated_by) {
  std::vector<std::shared_ptr<RealtimeStoreObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    const auto it = observers_.find(key);
    if (it != observers_.end()) observers = it->second;
  }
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

/*
 * Folds batches of tick events into a few flags under one mutex, so that another thread can ask
 * meanwhile whether an episode is open and what broke it. The order of events matters: a safe
 * state seen before the start decides whether a later hold counts. An end leaves the reason
 * readable; the next start clears it.
 */
#include "episode_control.hpp"

#include <optional>

#include "core/json.hpp"

namespace teleop::tools {

void EpisodeControl::seen(const std::vector<TeleopEvent>& events) {
  for (const auto& e : events) {
    if (e.kind != "episode" && e.kind != "safe_state" && e.kind != "disconnected" &&
        e.kind != "released")
      continue;
    // A payload that does not parse yields no text: an episode event then changes nothing, while a
    // safe_state event still sets active_ to false.
    const auto doc = read_json(e.payload.str());
    auto text = [&](std::string_view key) {
      return doc.ok() ? json_string(*doc, key) : std::nullopt;
    };
    std::lock_guard lock(mutex_);
    if (e.kind == "episode") {
      const auto action = text("action");
      if (action == "start") {
        open_ = true;
        broken_.clear();
        // An arm already active at the start may hold without a new "active" event and still break
        // the episode.
        active_seen_ = active_;
      } else if (action == "end") {
        open_ = false;
      }
      continue;
    }
    std::string why;
    if (e.kind == "safe_state") {
      const auto state = text("state");
      const auto reason = text("reason");
      active_ = state == "active";
      if (active_) active_seen_ = true;
      if (state == "estopped")
        why = "the robot was e-stopped";
      else if (state == "holding" && (reason == "starvation" || reason == "stalled") &&
               active_seen_)
        why = "the arm held for want of commands (" + *reason + ")";
    } else if (e.kind == "disconnected") {
      why = "the link to the room was lost";
    } else {
      why = "control was released";
    }
    if (open_ && broken_.empty() && !why.empty()) broken_ = why;
  }
}

bool EpisodeControl::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::string EpisodeControl::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

}  // namespace teleop::tools

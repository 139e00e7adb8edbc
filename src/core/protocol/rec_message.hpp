// Messages of the recording topic ("teleop/v2/rec") that peers act on: episode requests,
// which any peer may send the follower, and the cloud recorder's status reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace teleop {

namespace rec_message {
// {"op":"ep_req","action":"start"}: open an episode. A missing or non-text "task" reads as "".
struct EpisodeStart {
  std::string task;
  friend bool operator==(const EpisodeStart&, const EpisodeStart&) = default;
};
// {"op":"ep_req","action":"end"}: close the open episode. "success" counts only as a boolean.
struct EpisodeEnd {
  std::optional<bool> success;
  friend bool operator==(const EpisodeEnd&, const EpisodeEnd&) = default;
};
// {"op":"status"}: the cloud recorder's progress; each member only as text.
struct Status {
  std::optional<std::string> state;
  std::optional<std::string> recording_id;
  std::optional<std::string> detail;
  friend bool operator==(const Status&, const Status&) = default;
};
}  // namespace rec_message

using RecMessage =
    std::variant<rec_message::EpisodeStart, rec_message::EpisodeEnd, rec_message::Status>;

// None for anything else on the topic: not an object, "op" not text, another op (the
// follower's own "ev" events among them), an "ep_req" whose "action" is neither "start"
// nor "end".
std::optional<RecMessage> parse_rec_message(const Json& message);

// The episode request a leader publishes: "op" "ep_req", "action", "task", and "success"
// (null when none). The action is written as given.
Json episode_request_json(std::string_view action, std::string_view task,
                          std::optional<bool> success);

}  // namespace teleop

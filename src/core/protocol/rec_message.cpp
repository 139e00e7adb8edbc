/*
 * Translates episode requests and status reports between JSON and typed values: one function sorts
 * a message into a variant by its "op" and "action", the other builds the request the first can
 * read back.
 */
#include "core/protocol/rec_message.hpp"

namespace teleop {

std::optional<RecMessage> parse_rec_message(const Json& message) {
  const auto op = json_string(message, "op");
  if (!op) return std::nullopt;
  if (*op == "status") {
    return rec_message::Status{json_string(message, "state"), json_string(message, "recording_id"),
                               json_string(message, "detail")};
  }
  if (*op == "ep_req") {
    const auto action = json_string(message, "action");
    if (action == "start")
      return rec_message::EpisodeStart{json_string(message, "task").value_or("")};
    if (action == "end") return rec_message::EpisodeEnd{json_bool(message, "success")};
  }
  return std::nullopt;
}

Json episode_request_json(std::string_view action, std::string_view task,
                          std::optional<bool> success) {
  Json msg = {{"op", "ep_req"}, {"action", std::string(action)}, {"task", std::string(task)}};
  // The key is written even without a value; parsing takes the null as no boolean, leaving
  // EpisodeEnd::success empty.
  msg["success"] = success ? Json(*success) : Json(nullptr);
  return msg;
}

}  // namespace teleop

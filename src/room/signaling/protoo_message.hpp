// Protoo messages: the texts the client writes (request, accept, reject) and the
// reading of one incoming text frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace teleop::room {

// A response from the server to one of our requests.
struct ProtoResponse {
  std::uint32_t id = 0;
  bool ok = true;
  std::optional<Json> data;  // none when absent or null
  std::optional<std::int32_t> error_code;
  std::optional<std::string> error_reason;
};

struct ProtoNotification {
  std::string method;
  Json data;  // null when the server sent null
};

// A request the server sends us; answered with accept or reject under the same id.
struct ProtoServerRequest {
  std::uint32_t id = 0;
  std::string method;
  Json data;
};

using ProtooMessage = std::variant<ProtoResponse, ProtoNotification, ProtoServerRequest>;

// {"request":true,"id":7,"method":"...","data":...} in this member order.
std::string write_request_text(std::uint32_t id, std::string_view method, const Json& data);
// {"data":...,"id":7,"ok":true,"response":true}
std::string write_accept_text(std::uint32_t id, const Json& data);
// {"errorCode":500,"errorReason":"...","id":7,"ok":false,"response":true}
std::string write_reject_text(std::uint32_t id, std::int32_t error_code,
                              std::string_view error_reason);

// One incoming text frame, or none when it is not a message we recognise (malformed
// JSON, nesting of 128 levels or more, a missing or mistyped member). Never reports why.
std::optional<ProtooMessage> parse_protoo_message(std::string_view text);

}  // namespace teleop::room

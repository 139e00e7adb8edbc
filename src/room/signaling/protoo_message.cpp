/*
 * Turns the text of protoo frames into typed messages and builds the texts the client sends.
 * parse_protoo_message reads one JSON object, picks the kind from its boolean markers and hands
 * the object to that kind's reader, which checks the members and gives nullopt when one does not
 * fit. The readers move `data` out of the parsed object, so an object can be read only once. The
 * writers depend on their arguments alone and share no state with the parser.
 */
#include "room/signaling/protoo_message.hpp"

#include <limits>

namespace teleop::room {
namespace {

// Nesting of 128 levels or more makes a frame unrecognised.
constexpr std::size_t kMaxNesting = 127;

// A missing key or a value of another type, such as 1 or "true", counts as false.
bool is_true(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint32_t> read_id(const Json& object) {
  const Json* v = json_member(object, "id");
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const auto id = v->get<std::uint64_t>();
  // Checked before the cast: 4294967296 would otherwise wrap to 0 and could match another
  // request's id.
  if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// A required boolean member (any boolean value passes).
bool has_bool(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_boolean();
}

// An optional member of the wrong type drops the whole response, so the request it answers stays
// pending.
std::optional<ProtoResponse> read_response(Json& object) {
  ProtoResponse r;
  if (!has_bool(object, "response")) return std::nullopt;
  auto id = read_id(object);
  if (!id) return std::nullopt;
  r.id = *id;
  if (const Json* ok = json_member(object, "ok")) {
    if (!ok->is_boolean()) return std::nullopt;
    r.ok = ok->get<bool>();
  }
  // A null `data` is treated like a missing one: r.data stays empty.
  if (auto it = object.find("data"); it != object.end() && !it->is_null()) {
    r.data = std::move(*it);
  }
  if (const Json* code = json_member(object, "errorCode"); code && !code->is_null()) {
    // The unsigned case must come first, since is_number_integer() holds for unsigned values too:
    // read as int64, 18446744073709551615 would become -1 and pass the range check.
    if (code->is_number_unsigned()) {
      if (code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
      r.error_code = static_cast<std::int32_t>(code->get<std::uint64_t>());
    } else if (code->is_number_integer()) {
      const auto c = code->get<std::int64_t>();
      if (c < INT32_MIN || c > INT32_MAX) return std::nullopt;
      r.error_code = static_cast<std::int32_t>(c);
    } else {
      return std::nullopt;
    }
  }
  if (const Json* reason = json_member(object, "errorReason"); reason && !reason->is_null()) {
    if (!reason->is_string()) return std::nullopt;
    r.error_reason = reason->get<std::string>();
  }
  return r;
}

std::optional<ProtoNotification> read_notification(Json& object) {
  if (!has_bool(object, "notification")) return std::nullopt;
  auto method = json_member(object, "method");
  auto data = object.find("data");
  // `data` must be present, but unlike in a response its null is kept as the value.
  if (method == nullptr || !method->is_string() || data == object.end()) return std::nullopt;
  return ProtoNotification{method->get<std::string>(), std::move(*data)};
}

std::optional<ProtoServerRequest> read_server_request(Json& object) {
  if (!has_bool(object, "request")) return std::nullopt;
  auto id = read_id(object);
  auto method = json_member(object, "method");
  auto data = object.find("data");
  if (!id || method == nullptr || !method->is_string() || data == object.end()) {
    return std::nullopt;
  }
  return ProtoServerRequest{*id, method->get<std::string>(), std::move(*data)};
}

}  // namespace

std::string write_request_text(std::uint32_t id, std::string_view method, const Json& data) {
  std::string out = "{\"request\":true,\"id\":";
  out += std::to_string(id);
  out += ",\"method\":";
  // Written as a JSON string so that quotes and backslashes in the method are escaped.
  out += write_json(Json(std::string(method)));
  out += ",\"data\":";
  out += write_json(data);
  out += '}';
  return out;
}

std::string write_accept_text(std::uint32_t id, const Json& data) {
  return write_json(Json{{"data", data}, {"id", id}, {"ok", true}, {"response", true}});
}

std::string write_reject_text(std::uint32_t id, std::int32_t error_code,
                              std::string_view error_reason) {
  return write_json(Json{{"errorCode", error_code},
                         {"errorReason", std::string(error_reason)},
                         {"id", id},
                         {"ok", false},
                         {"response", true}});
}

std::optional<ProtooMessage> parse_protoo_message(std::string_view text) {
  auto parsed = read_json(text, JsonReadOptions{.max_depth = kMaxNesting});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& object = *parsed;
  // The order decides when several markers are true: a frame with both `response` and `request` is
  // a response. If its reader refuses it, the other kinds are not tried.
  if (is_true(object, "response")) {
    auto r = read_response(object);
    if (!r) return std::nullopt;
    return ProtooMessage(std::move(*r));
  }
  if (is_true(object, "notification")) {
    auto n = read_notification(object);
    if (!n) return std::nullopt;
    return ProtooMessage(std::move(*n));
  }
  if (is_true(object, "request")) {
    auto q = read_server_request(object);
    if (!q) return std::nullopt;
    return ProtooMessage(std::move(*q));
  }
  return std::nullopt;
}

}  // namespace teleop::room

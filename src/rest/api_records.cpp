#include "rest/api_records.hpp"

#include <fmt/format.h>

#include "rest/rest_text.hpp"

namespace teleop {
namespace {

std::string type_error(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_kind(found), expected);
}

std::string length_error(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string duplicate_error(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

constexpr std::string_view kFewerElements = "fewer elements in array";

// An optional text field: null gives none, a string its text, anything else an error.
Result<std::optional<std::string>, std::string> read_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) return std::optional<std::string>{value.get<std::string>()};
  return err(type_error(value, "a string"));
}

Result<std::vector<Json>, std::string> read_sequence(const Json& value) {
  if (!value.is_array()) return err(type_error(value, "a sequence"));
  return std::vector<Json>(value.begin(), value.end());
}

}  // namespace

Result<Recording, std::string> read_recording(const Json& value) {
  constexpr std::string_view kExpecting = "struct Recording";
  Recording out;
  if (value.is_null()) return out;
  if (value.is_object()) {
    bool id_met = false;
    bool status_met = false;
    // Members come in byte order of their keys: "id", "recordingId", "status".
    for (const auto& [key, member] : value.items()) {
      if (key == "id" || key == "recordingId") {
        if (id_met) return err(duplicate_error("id"));
        id_met = true;
        auto v = read_optional_text(member);
        if (!v) return err(std::move(v).error());
        out.id = std::move(*v);
      } else if (key == "status") {
        if (status_met) return err(duplicate_error("status"));
        status_met = true;
        auto v = read_optional_text(member);
        if (!v) return err(std::move(v).error());
        out.status = std::move(*v);
      }
    }
    return out;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n >= 1) {
      auto v = read_optional_text(value[0]);
      if (!v) return err(std::move(v).error());
      out.id = std::move(*v);
    }
    if (n >= 2) {
      auto v = read_optional_text(value[1]);
      if (!v) return err(std::move(v).error());
      out.status = std::move(*v);
    }
    if (n < 2) return err(length_error(n, "struct Recording with 2 elements"));
    if (n > 2) return err(length_error(n, kFewerElements));
    return out;
  }
  return err(type_error(value, kExpecting));
}

Result<Conversions, std::string> read_conversions(const Json& value) {
  constexpr std::string_view kExpecting = "struct Conversions";
  Conversions out;
  if (value.is_object()) {
    const Json* member = json_member(value, "conversions");
    if (member == nullptr) return err(std::string("missing field `conversions`"));
    auto v = read_sequence(*member);
    if (!v) return err(std::move(v).error());
    out.conversions = std::move(*v);
    return out;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n == 0) return err(length_error(0, "struct Conversions with 1 element"));
    auto v = read_sequence(value[0]);
    if (!v) return err(std::move(v).error());
    if (n > 1) return err(length_error(n, kFewerElements));
    out.conversions = std::move(*v);
    return out;
  }
  return err(type_error(value, kExpecting));
}

}  // namespace teleop

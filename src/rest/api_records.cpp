/*
 * Turns parsed answers of the REST API into records, and error bodies into a code and a message.
 * The record readers accept an object with named fields or an array with fields by position, and
 * report the first mismatch as a RecordReadError. The error body reader has no failure result:
 * what it cannot interpret ends up as an excerpt of the raw text.
 */
#include "rest/api_records.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "rest/rest_text.hpp"

namespace teleop {
namespace {

RecordReadError type_error(const Json& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_json_kind(found), expected)};
}

RecordReadError length_error(std::size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected)};
}

RecordReadError duplicate_error(std::string_view field) {
  return {fmt::format("duplicate field `{}`", field)};
}

// Used as the expected part when an array is too long: three elements for a Recording give
// "invalid length 3, expected fewer elements in array".
constexpr std::string_view kFewerElements = "fewer elements in array";

// An optional text field: null gives none, a string its text, anything else an error.
Result<std::optional<std::string>, RecordReadError> read_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) return std::optional<std::string>{value.get<std::string>()};
  return err(type_error(value, "a string"));
}

// Only the outer array is checked; its elements are copied as they are, whatever their kind.
Result<std::vector<Json>, RecordReadError> read_sequence(const Json& value) {
  if (!value.is_array()) return err(type_error(value, "a sequence"));
  return std::vector<Json>(value.begin(), value.end());
}

// A whole decimal i64 with an optional sign.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checking the digits first refuses an empty text, a lone sign, spaces and a second sign as in
  // "+-5". It also makes text.front() below valid.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus but no plus, so "+42" is passed on as "42" and "-7" unchanged.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number outside the 64-bit range, such as 9223372036854775808, gives none and not a clipped
  // value.
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return std::nullopt;
  return value;
}

// The limit applies to the trimmed text; the three dots come on top of it.
std::string excerpt(std::string_view body) {
  std::string_view trimmed = trim_unicode(body);
  if (count_chars(trimmed) <= kErrorExcerptChars) return std::string(trimmed);
  return std::string(first_chars(trimmed, kErrorExcerptChars)) + "...";
}

}  // namespace

Result<Recording, RecordReadError> read_recording(const Json& value) {
  constexpr std::string_view kExpecting = "struct Recording";
  Recording out;
  // A null answer is a valid Recording with neither field set.
  if (value.is_null()) return out;
  if (value.is_object()) {
    bool id_met = false;
    bool status_met = false;
    // Members come in byte order of their keys: "id", "recordingId", "status".
    for (const auto& [key, member] : value.items()) {
      if (key == "id" || key == "recordingId") {
        // The two keys name the same field, so an object holding both is refused, even when the
        // values agree or one is null. Unknown keys are skipped, and missing ones leave their
        // field unset.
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
    // Elements are read before the length is judged, so [5] reports the wrong type of its first
    // element, while ["a"] reports "invalid length 1". Only exactly two elements succeed.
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

// Unlike a Recording, null is refused here, and so is an object without the field.
Result<Conversions, RecordReadError> read_conversions(const Json& value) {
  constexpr std::string_view kExpecting = "struct Conversions";
  Conversions out;
  if (value.is_object()) {
    const Json* member = json_member(value, "conversions");
    if (member == nullptr) return err(RecordReadError{"missing field `conversions`"});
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
    // Judged after the first element, so a wrong type there is reported before the surplus length.
    if (n > 1) return err(length_error(n, kFewerElements));
    out.conversions = std::move(*v);
    return out;
  }
  return err(type_error(value, kExpecting));
}

// "roomId" is preferred, but a blank one does not end the search: {"roomId": " ", "id": "r1"}
// gives "r1".
std::optional<std::string> read_room_id(const Json& answer) {
  for (std::string_view key : {"roomId", "id"}) {
    if (auto text = json_string(answer, key)) {
      std::string_view id = trim_unicode(*text);
      if (!id.empty()) return std::string(id);
    }
  }
  return std::nullopt;
}

// Code and message are read independently, so an unusable code does not cost the message. A body
// that is not JSON, such as an HTML page, gives its excerpt and no code.
ErrorBody read_error_body(std::string_view body) {
  ErrorBody out;
  auto parsed = read_json(body);
  if (!parsed) {
    out.message = excerpt(body);
    return out;
  }
  const Json& value = *parsed;
  if (const Json* code = json_member(value, "code")) {
    // The library counts unsigned numbers as integers too, so they are excluded here and get their
    // own range check below.
    if (code->is_number_integer() && !code->is_number_unsigned()) {
      out.code = code->get<std::int64_t>();
    } else if (code->is_number_unsigned()) {
      auto u = code->get<std::uint64_t>();
      // A larger value leaves the code unset, since the cast would turn it negative.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.code = static_cast<std::int64_t>(u);
      }
    } else if (code->is_string()) {
      // A code sent as text counts as well: "4001" gives 4001, and text that is no whole number
      // gives none.
      out.code = parse_i64(code->get_ref<const std::string&>());
    }
  }
  const Json* message = json_member(value, "message");
  // "error" is tried only when "message" is missing. A "message" that is not a string leads to the
  // excerpt, even if "error" holds text.
  if (message == nullptr) message = json_member(value, "error");
  if (message != nullptr && message->is_string()) {
    out.message = message->get<std::string>();
  } else {
    out.message = excerpt(body);
  }
  return out;
}

}  // namespace teleop

// Reading fixed-shape room payloads out of JSON values.
//
// Every payload record is read by the same rules: an object by member name (in the
// object's key order, which is byte order), an array by position; members that name
// no field are dropped; a field named twice (by its key and its alias), a missing
// required field, an array of the wrong length and a value of the wrong kind each end
// the read with a one-line error text. A read either gives the whole record or an
// error: never a partial record.
//
// Field readers (read_text, read_opt_u32, ...) convert one JSON value for one field;
// they take the value by rvalue reference and move strings and nested values out of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace teleop::room {

// The error of a failed record read: one line of text.
struct RecordError {
  std::string detail;

  const std::string& message() const noexcept { return detail; }
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

template <class T>
using RecordResult = Result<T, RecordError>;

// "invalid type: {found}, expected {expected}"
RecordError invalid_type(const Json& found, std::string_view expected);
// "invalid value: integer `{}`, expected {expected}"
RecordError invalid_value(const Json& found, std::string_view expected);
// "invalid length {n}, expected {expected}"
RecordError invalid_length(std::size_t n, std::string_view expected);
// "missing field `{key}`", "duplicate field `{key}`"
RecordError missing_field(std::string_view key);
RecordError duplicate_field(std::string_view key);

// Field kinds. Each returns the converted value or the error for a value of another
// kind; none of them throws.
RecordResult<std::string> read_text(Json&& value);
RecordResult<std::optional<std::string>> read_opt_text(Json&& value);
RecordResult<bool> read_bool(Json&& value);
RecordResult<std::optional<bool>> read_opt_bool(Json&& value);
RecordResult<std::optional<double>> read_opt_f64(Json&& value);
RecordResult<std::optional<std::int64_t>> read_opt_i64(Json&& value);
RecordResult<std::uint32_t> read_u32(Json&& value);
RecordResult<std::optional<std::uint32_t>> read_opt_u32(Json&& value);
RecordResult<std::optional<std::uint16_t>> read_opt_u16(Json&& value);
RecordResult<std::optional<std::uint8_t>> read_opt_u8(Json&& value);
// Any value, taken over unchanged (null included).
RecordResult<Json> read_json_value(Json&& value);
// Null gives none; any other value is taken over unchanged.
RecordResult<std::optional<Json>> read_opt_json_value(Json&& value);
// A map from text keys to JSON values (callers must not rely on its order).
using JsonMap = Json::object_t;
// Null or an object.
RecordResult<std::optional<JsonMap>> read_opt_map(Json&& value);
// Null gives none, a string is taken over, an integer becomes its decimal text.
RecordResult<std::optional<std::string>> read_timestamp_text(Json&& value);
// One string, or an array of strings.
RecordResult<std::vector<std::string>> read_url_list(Json&& value);

inline constexpr std::string_view kTimestampExpecting = "a string or integer timestamp, or null";

// What a field does when its member is missing.
enum class WhenMissing : std::uint8_t {
  Default,   // keeps the record's default value in both forms
  Optional,  // absent in the object form; the array form still needs the element
  Required,  // needed in both forms
};

template <class R>
struct FieldSpec {
  std::string_view key;    // primary name, also the name error texts use
  std::string_view alias;  // a second key for the same field, or empty
  WhenMissing when_missing;
  // Converts the member's value into the record; an error ends the read.
  std::optional<RecordError> (*read)(R& record, Json&& value);
};

template <class R, std::size_t N>
struct RecordSpec {
  std::string_view expecting;    // "struct PubSubMessage"
  std::string_view length_text;  // "struct ConsumerData with 6 elements" (unused when all default)
  std::array<FieldSpec<R>, N> fields;
};

// Adapts a field reader and a member pointer into a FieldSpec read function.
template <auto Reader, auto Member>
std::optional<RecordError> store_field(auto& record, Json&& value) {
  auto converted = Reader(std::move(value));
  if (!converted) return std::move(converted).error();
  record.*Member = std::move(converted).value();
  return std::nullopt;
}

// Reads a record of type R (default-constructed first, so defaults are its member
// initialisers) by the common rules above. Consumes `value`.
template <class R, std::size_t N>
RecordResult<R> read_record(const RecordSpec<R, N>& spec, Json&& value) {
  R record{};
  std::array<bool, N> filled{};
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& [key, member] : members) {  // std::map: byte order of the keys
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        const auto& f = spec.fields[i];
        if (key == f.key || (!f.alias.empty() && key == f.alias)) {
          index = i;
          break;
        }
      }
      if (index == N) continue;
      if (filled[index]) return err(duplicate_field(spec.fields[index].key));
      if (auto e = spec.fields[index].read(record, std::move(member))) return err(std::move(*e));
      filled[index] = true;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!filled[i] && spec.fields[i].when_missing == WhenMissing::Required) {
        return err(missing_field(spec.fields[i].key));
      }
    }
    return record;
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<Json::array_t&>();
    const std::size_t n = elements.size();
    for (std::size_t i = 0; i < n && i < N; ++i) {
      if (auto e = spec.fields[i].read(record, std::move(elements[i]))) return err(std::move(*e));
    }
    for (std::size_t i = n; i < N; ++i) {
      if (spec.fields[i].when_missing != WhenMissing::Default) {
        return err(invalid_length(n, spec.length_text));
      }
    }
    if (n > N) return err(invalid_length(n, "fewer elements in array"));
    return record;
  }
  return err(invalid_type(value, spec.expecting));
}

// A list of records: an array whose elements are each read by `reader`; the first
// failing element fails the whole list.
template <class R, RecordResult<R> (*Reader)(Json&&)>
RecordResult<std::vector<R>> read_list(Json&& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<R> out;
  auto& elements = value.get_ref<Json::array_t&>();
  out.reserve(elements.size());
  for (auto& element : elements) {
    auto item = Reader(std::move(element));
    if (!item) return err(std::move(item).error());
    out.push_back(std::move(item).value());
  }
  return out;
}

template <class R, RecordResult<R> (*Reader)(Json&&)>
RecordResult<std::optional<std::vector<R>>> read_opt_list(Json&& value) {
  if (value.is_null()) return std::optional<std::vector<R>>{};
  auto list = read_list<R, Reader>(std::move(value));
  if (!list) return err(std::move(list).error());
  return std::optional<std::vector<R>>(std::move(list).value());
}

}  // namespace teleop::room

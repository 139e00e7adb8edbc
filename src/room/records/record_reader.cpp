/*
 * Turns single JSON values into C++ field values, and builds the error texts that record reads end
 * with. Each reader tests the value's kind before taking anything out, so a mismatch comes back as
 * a RecordError rather than as an exception from the JSON library. Readers of optional fields
 * answer null with an empty optional, which is a success. The narrower unsigned readers share one
 * range check and differ in their limit and in the type name put in the error. Strings, maps and
 * nested values are moved out, so the source value is spent after a successful read.
 */
#include "room/records/record_reader.hpp"

#include "core/json_describe.hpp"
#include "core/utf8.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace teleop::room {
namespace {

// Expects an integer value. The unsigned case is read as 64-bit unsigned because a signed read
// would turn 18446744073709551615 into "-1".
std::string integer_text(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(value.get<std::int64_t>());
}

// An unsigned field of at most `max`, named `expected` in errors.
RecordResult<std::optional<std::uint64_t>> read_opt_unsigned(Json&& value, std::uint64_t max,
                                                             std::string_view expected) {
  if (value.is_null()) return std::optional<std::uint64_t>{};
  // Tested before is_number_integer, which is also true for unsigned values.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // With a max of 65535, 65535 passes and 70000 is an invalid value. A fraction such as 3.0
    // matches neither integer test and ends as an invalid type.
    if (v > max) return err(invalid_value(value, expected));
    return std::optional<std::uint64_t>(v);
  }
  if (value.is_number_integer()) return err(invalid_value(value, expected));  // negative
  return err(invalid_type(value, expected));
}

}  // namespace

RecordError invalid_type(const Json& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_json_kind(found), expected)};
}

RecordError invalid_value(const Json& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_json_kind(found), expected)};
}

RecordError invalid_length(std::size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected)};
}

RecordError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

RecordError duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key)};
}

RecordResult<std::string> read_text(Json&& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return std::move(value.get_ref<std::string&>());
}

RecordResult<std::optional<std::string>> read_opt_text(Json&& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return std::optional<std::string>(std::move(value.get_ref<std::string&>()));
}

RecordResult<bool> read_bool(Json&& value) {
  if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

RecordResult<std::optional<bool>> read_opt_bool(Json&& value) {
  if (value.is_null()) return std::optional<bool>{};
  if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
  return std::optional<bool>(value.get<bool>());
}

RecordResult<std::optional<double>> read_opt_f64(Json&& value) {
  if (value.is_null()) return std::optional<double>{};
  // Integers are accepted too and converted, so 3 reads as 3.0.
  if (!value.is_number()) return err(invalid_type(value, "f64"));
  return std::optional<double>(value.get<double>());
}

RecordResult<std::optional<std::int64_t>> read_opt_i64(Json&& value) {
  if (value.is_null()) return std::optional<std::int64_t>{};
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Checked before the cast: 9223372036854775807 still fits, while 9223372036854775808 would
    // turn negative.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return err(invalid_value(value, "i64"));
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v));
  }
  if (value.is_number_integer()) return std::optional<std::int64_t>(value.get<std::int64_t>());
  return err(invalid_type(value, "i64"));
}

RecordResult<std::uint32_t> read_u32(Json&& value) {
  // Null must be refused here, since read_opt_unsigned reports it as success with an empty
  // optional and the double dereference below needs a number.
  if (value.is_null()) return err(invalid_type(value, "u32"));
  auto v = read_opt_unsigned(std::move(value), 0xFFFFFFFFu, "u32");
  if (!v) return err(std::move(v).error());
  return static_cast<std::uint32_t>(**v);
}

RecordResult<std::optional<std::uint32_t>> read_opt_u32(Json&& value) {
  auto v = read_opt_unsigned(std::move(value), 0xFFFFFFFFu, "u32");
  if (!v) return err(std::move(v).error());
  // The outer result tells failure from success, the inner optional tells null from a number. The
  // cast below loses nothing because the limit was already checked.
  if (!*v) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

RecordResult<std::optional<std::uint16_t>> read_opt_u16(Json&& value) {
  auto v = read_opt_unsigned(std::move(value), 0xFFFFu, "u16");
  if (!v) return err(std::move(v).error());
  if (!*v) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(**v));
}

RecordResult<std::optional<std::uint8_t>> read_opt_u8(Json&& value) {
  auto v = read_opt_unsigned(std::move(value), 0xFFu, "u8");
  if (!v) return err(std::move(v).error());
  if (!*v) return std::optional<std::uint8_t>{};
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(**v));
}

RecordResult<Json> read_json_value(Json&& value) { return std::move(value); }

RecordResult<std::optional<Json>> read_opt_json_value(Json&& value) {
  if (value.is_null()) return std::optional<Json>{};
  return std::optional<Json>(std::move(value));
}

RecordResult<std::optional<JsonMap>> read_opt_map(Json&& value) {
  using Map = JsonMap;
  if (value.is_null()) return std::optional<Map>{};
  if (!value.is_object()) return err(invalid_type(value, "a map"));
  // Moves the whole member map out without copying its entries.
  return std::optional<Map>(std::move(value.get_ref<Json::object_t&>()));
}

RecordResult<std::optional<std::string>> read_timestamp_text(Json&& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string())
    return std::optional<std::string>(std::move(value.get_ref<std::string&>()));
  // The integer 1700000000 becomes "1700000000"; a fractional number such as 1.5 is refused as a
  // wrong type.
  if (value.is_number_unsigned() || value.is_number_integer()) {
    return std::optional<std::string>(integer_text(value));
  }
  return err(invalid_type(value, kTimestampExpecting));
}

RecordResult<std::vector<std::string>> read_url_list(Json&& value) {
  std::vector<std::string> urls;
  if (value.is_string()) {
    urls.push_back(std::move(value.get_ref<std::string&>()));
    return urls;
  }
  // Null is refused here as well, unlike in the optional readers. An empty array passes and gives
  // an empty list.
  if (!value.is_array()) return err(RecordError{"expected string or array for urls"});
  for (auto& element : value.get_ref<Json::array_t&>()) {
    // One element of another kind fails the whole list, even though earlier strings have already
    // been moved out of the value.
    if (!element.is_string()) return err(RecordError{"expected string in urls array"});
    urls.push_back(std::move(element.get_ref<std::string&>()));
  }
  return urls;
}

}  // namespace teleop::room

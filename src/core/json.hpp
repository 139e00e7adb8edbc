// JSON reading and writing shared by the whole library.
//
// Values the system builds are plain nlohmann::json objects: their std::map keeps
// keys in ascending byte order, so every object is written with its keys sorted
// byte-wise whatever order they were inserted in, compact (no spaces).
//
// Number form (the one place it is decided): a double is written in the shortest
// decimal text that reads back to the same double; an integral value keeps ".0"
// ("100.0"); values with a decimal exponent below -4 or at or above 16 use the
// exponent form "1e+16", "1.5e-07" (sign always written, at least two exponent
// digits); a value that is not finite is written as null. Unsigned and signed
// integers are written in plain decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace teleop {

using Json = nlohmann::json;
// For records written field by field in a fixed key order.
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kJsonMaxDepth = 128;

struct JsonReadOptions {
  std::size_t max_depth = kJsonMaxDepth;  // nesting of arrays and objects
  bool reject_duplicate_keys = false;     // a key repeated in one object fails the read
};

enum class JsonReadErrorKind { Syntax, TooDeep, DuplicateKey };

struct JsonReadError {
  JsonReadErrorKind kind;
  std::string detail;

  const std::string& message() const noexcept { return detail; }
};

// Reads JSON text that comes from a peer, a host or a file. Never throws:
// malformed text, invalid UTF-8, a leading byte-order mark, trailing data, nesting
// deeper than max_depth and (when asked) a repeated key give an error value.
Result<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options = {});

// Compact text of a value (see the number form above). Never throws: invalid
// UTF-8 inside strings is replaced by U+FFFD.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);

// Pretty text: two spaces per level, ": " between key and value, no trailing newline.
std::string write_json_pretty(const OrderedJson& value);

// Reading members of a received object. Each answers none when `object` is not an
// object, has no such key, or holds a value of another type; none of them throws.
const Json* json_member(const Json& object, std::string_view key) noexcept;
std::optional<std::string> json_string(const Json& object, std::string_view key);
// A JSON integer in the unsigned 64-bit range; negative integers and floats (even
// integral ones) do not qualify.
std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key) noexcept;
// Any JSON number, as a double.
std::optional<double> json_number(const Json& object, std::string_view key) noexcept;
std::optional<bool> json_bool(const Json& object, std::string_view key) noexcept;
// The same tests on a value rather than a member.
std::optional<std::uint64_t> json_as_u64(const Json& value) noexcept;

// The text write_json gives a double.
std::string format_f64(double value);
// The same text appended to `out`.
void append_f64_text(std::string& out, double value);

// A double as a JSON value: null when not finite.
Json json_f64(double value);
inline Json json_opt_f64(const std::optional<double>& value) {
  return value ? json_f64(*value) : Json(nullptr);
}

}  // namespace teleop

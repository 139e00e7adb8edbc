// The records read from the REST API's answers.
//
// A record is read from a JSON object by member name (members in any order, unknown ones
// ignored, a field met twice is an error) or from a JSON array of its fields in order. A
// failed read gives one line: "invalid type: {found}, expected {what}", "invalid length
// {n}, expected {what}", "missing field `{name}`" or "duplicate field `{name}`".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_describe.hpp"
#include "core/result.hpp"

namespace teleop {

// The answer to starting and to stopping a cloud recording.
struct Recording {
  std::optional<std::string> id;  // "id", or its other name "recordingId"
  std::optional<std::string> status;

  friend bool operator==(const Recording&, const Recording&) = default;
};

// The answer to listing a recording's conversions.
struct Conversions {
  std::vector<Json> conversions;  // required, an array of any values
};

// A failed read: the one line above.
struct RecordReadError {
  std::string detail;

  const std::string& message() const noexcept { return detail; }
  friend bool operator==(const RecordReadError&, const RecordReadError&) = default;
};

// Null reads as a Recording with neither field.
Result<Recording, RecordReadError> read_recording(const Json& value);
Result<Conversions, RecordReadError> read_conversions(const Json& value);

// The new room's id in the answer to creating one: "roomId", else "id", the first that is
// text with something left after trimming white space; none otherwise.
std::optional<std::string> read_room_id(const Json& answer);

// Characters of an error body quoted when the server gave no message of its own.
inline constexpr std::size_t kErrorExcerptChars = 300;

// What a server said when it refused a call.
struct ErrorBody {
  std::optional<std::int64_t> code;
  std::string message;
};

// The server's code and message from a non-2xx body (valid UTF-8): "code" as a whole
// number or its decimal text (when it fits an i64), "message" or else "error" when text;
// without a message, the body itself, trimmed and cut to kErrorExcerptChars characters
// (then followed by "...").
ErrorBody read_error_body(std::string_view body);

}  // namespace teleop

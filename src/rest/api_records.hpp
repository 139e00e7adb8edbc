// The records read from the REST API's answers.
//
// A record is read from a JSON object by member name (members in any order, unknown ones
// ignored, a field met twice is an error) or from a JSON array of its fields in order. A
// failed read gives one line: "invalid type: {found}, expected {what}", "invalid length
// {n}, expected {what}", "missing field `{name}`" or "duplicate field `{name}`".
#pragma once

#include <optional>
#include <string>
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

// Null reads as a Recording with neither field.
Result<Recording, std::string> read_recording(const Json& value);
Result<Conversions, std::string> read_conversions(const Json& value);

}  // namespace teleop

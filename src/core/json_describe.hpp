// How error texts name JSON values a reader did not expect.
#pragma once

#include <string>

#include "core/json.hpp"

namespace teleop {

// A double the way error texts name it: shortest digits, never an exponent, ".0" when
// integral; "NaN", "inf" and "-inf" for the others.
std::string plain_f64(double value);

// What a reader calls a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"" (quoted as debug_quoted does), "sequence", "map".
std::string describe_json_kind(const Json& value);

}  // namespace teleop

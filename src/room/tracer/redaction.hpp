// Cleaning tracer attributes and texts of secrets before an output sees them.
//
// Attributes under an excluded key are dropped and values under a sensitive key are
// masked. Beyond the top-level attributes, JSON texts are cleaned at every depth (excluded
// members dropped, sensitive members masked), and free texts (messages, span names,
// status texts, plain attribute texts) have every "key=value" or "key": value whose key is
// sensitive masked, so a credential carried inside a URL or an error text does not leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "room/tracer/trace_types.hpp"

namespace teleop::room {

using TraceKeySet = std::set<std::string, std::less<>>;

enum class MaskMode : std::uint8_t { Full = 0, Partial = 1, ByLength = 2 };

struct MaskSettings {
  std::string replacement = "***";
  std::size_t keep = 3;        // characters kept at each end
  std::size_t min_length = 8;  // ByLength masks partially above this many characters
  MaskMode mode = MaskMode::ByLength;
};

struct RedactionRules {
  TraceKeySet sensitive_keys;
  TraceKeySet excluded_keys;
  MaskSettings mask;
};

// The 14 keys whose values are masked and the 4 whose attributes are dropped.
const TraceKeySet& sensitive_trace_keys();
const TraceKeySet& excluded_trace_keys();
RedactionRules default_redaction_rules();

// Lower-cased key as matched against the key sets (ASCII letters, and the Kelvin sign
// that lower-cases to 'k').
std::string lower_key(std::string_view key);

std::string mask_value(std::string_view text, const MaskSettings& settings);
// Drops every member whose lower-cased key is excluded, at every depth.
Json strip_excluded_keys(const Json& value, const TraceKeySet& excluded);
// strip_excluded_keys plus: a member under a sensitive key is masked (a string through
// mask_value, any other value through the mask of its compact text), and every other
// string is cleaned with redact_text.
Json redact_json(const Json& value, const RedactionRules& rules);
// Masks the value after each "key=" or "key": whose key is sensitive.
std::string redact_text(std::string_view text, const RedactionRules& rules);

std::string trace_value_to_text(const TraceValue& value);

TraceAttributes sanitize_attributes(const TraceAttributes& attributes, const RedactionRules& rules);

}  // namespace teleop::room

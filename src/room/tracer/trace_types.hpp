// The room SDK's trace vocabulary: components, severities, the SDK log level, attribute
// values and spans.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace teleop::room {

enum class TraceComponent : std::uint8_t {
  Media = 0,
  Transport = 1,
  Network = 2,
  Meeting = 3,
  Participant = 4,
  Internal = 5,
  Info = 6,
  Default = 255,  // the operation's own default component
};
// "MEDIA" ... "INFO"; an unknown value gives "MEETING".
std::string_view trace_component_text(TraceComponent component) noexcept;

// Not ordered by importance: Verbose (2) is below Debug (1).
enum class TraceSeverity : std::uint8_t {
  Debug = 1,
  Verbose = 2,
  Info = 3,
  Warning = 4,
  Error = 5,
  Critical = 6,
  Own = 255,  // ending a span: the severity it was opened with
};

enum class SdkLogLevel : std::uint8_t {
  None = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  All = 5
};
std::string_view sdk_log_level_text(SdkLogLevel level) noexcept;  // "NONE" ... "ALL"
// Whether `level` lets a record of `severity` through.
bool level_admits(SdkLogLevel level, TraceSeverity severity) noexcept;
// The level a ZENTROVA_LOG value selects: trimmed, ASCII lower-cased, then "error",
// "warn"/"warning", "info", "debug", "trace"/"all"; anything else is None.
SdkLogLevel parse_sdk_log_level(std::string_view text);

struct TraceJson {
  std::string text;  // meant to hold a JSON document
  friend bool operator==(const TraceJson&, const TraceJson&) = default;
};

// Tags 0..4: Text, Bool, Int, Float, Json.
using TraceValue = std::variant<std::string, bool, std::int64_t, double, TraceJson>;
using TraceAttributes = std::map<std::string, TraceValue, std::less<>>;

// An opened span; a plain value the opener owns and copies freely.
struct TraceSpan {
  std::string span_id;  // random UUID v4, lower-case hyphenated
  std::string name;
  std::optional<std::string> parent_id;
  std::uint64_t start_ms = 0;  // wall clock at opening, ms since the Unix epoch
  TraceAttributes attributes;  // as opened, "component" included
  std::uint32_t route = 0;     // 0: ordinary; else the route mask of a routed tracer
  TraceSeverity severity = TraceSeverity::Info;
};

}  // namespace teleop::room

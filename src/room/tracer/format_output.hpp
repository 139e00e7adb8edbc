// The console output: one line per span start, span end and log record on standard
// output, indented by the nesting of spans.
//
//   Zentrova: ▶ [MEETING] Leaving the meeting
//   Zentrova: |   ⚡ [MEETING] Meeting State: CONNECTING
//   Zentrova: ◀ [MEETING] Leaving the meeting (42 ms ✓) - Meeting left
//
// It is the only output that follows the SDK log level (its own copy of it). It is
// separate from the process log facade (core/log.hpp), which writes the library's
// targets to standard error under its own filter.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "room/tracer/trace_output.hpp"

namespace teleop::room {

// Where finished lines go (without their line feed). The default writes each line and its
// line feed to standard output in one piece; a failing stream drops the line.
using LineWriter = std::function<void(std::string_view line)>;
LineWriter stdout_line_writer();

// " { key: value, ... }" in key order without "component"; empty when nothing is left.
std::string format_attributes(const TraceAttributes& attributes);
std::string format_span_start_line(std::size_t depth, std::string_view component,
                                   std::string_view name, const TraceAttributes& attributes);
std::string format_span_end_line(std::size_t depth, std::string_view component,
                                 std::string_view name, std::uint64_t duration_ms, bool success,
                                 std::string_view status_text, const TraceAttributes& attributes);
std::string format_log_line(std::size_t depth, std::string_view component, std::string_view message,
                            const TraceAttributes& attributes);

class FormatOutput final : public TraceOutput {
 public:
  explicit FormatOutput(LineWriter writer = stdout_line_writer());

  const TraceSeveritySet& severities() const override;
  bool wants_raw_attributes() const override { return false; }
  bool follows_level() const override { return true; }
  std::uint32_t route_mask() const override { return 8; }

  void on_span_start(const std::string& span_id, const std::string& name,
                     const std::optional<std::string>& parent_id, const TraceAttributes& attributes,
                     TraceSeverity severity, bool dashboard) override;
  void on_span_end(const std::string& span_id, const std::string& name, TraceSeverity severity,
                   std::uint64_t duration_ms, bool success, const std::string& status_text,
                   const TraceAttributes& attributes, bool dashboard) override;
  void on_log(const std::string& message, const TraceAttributes& attributes,
              const std::optional<std::string>& context_id, TraceSeverity severity,
              bool dashboard) override;
  void on_level_changed(SdkLogLevel level) override;
  void flush() override;

  SdkLogLevel level() const;

 private:
  struct OpenSpan {
    std::string component;
    std::size_t depth = 0;
    TraceSeverity severity = TraceSeverity::Info;
  };

  // Depth of a record under `parent`: 0 without one, the parent's + 1, 1 when unknown.
  std::size_t depth_under(const std::optional<std::string>& parent);

  LineWriter writer_;
  Guarded<std::map<std::string, OpenSpan, std::less<>>> open_{"open spans poisoned"};
  std::atomic<SdkLogLevel> level_{SdkLogLevel::Info};
};

}  // namespace teleop::room

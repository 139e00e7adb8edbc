/*
 * Renders spans and log records as indented text lines and hands them to a line writer. The start
 * of a span stores its component, depth and severity under its id; children and logs look that id
 * up to find their own depth, and the end takes the entry out again. A start therefore has to
 * arrive before its children and its end, or they fall back to default values. The open spans sit
 * behind a guard, while the level is an atomic read separately for each record.
 */
#include "room/tracer/format_output.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "room/tracer/redaction.hpp"

namespace teleop::room {
namespace {

constexpr std::string_view kPrefix = "Zentrova";
constexpr std::string_view kIndentUnit = "|   ";

// Depth 2 gives two units, "|   |   ".
std::string indent(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += kIndentUnit;
  return out;
}

// The leading space belongs to this part, so an empty component leaves no double gap before the
// name.
std::string component_part(std::string_view component) {
  return component.empty() ? std::string() : fmt::format(" [{}]", component);
}

std::string component_of(const TraceAttributes& attributes) {
  const auto it = attributes.find("component");
  return it == attributes.end() ? std::string() : trace_value_to_text(it->second);
}

}  // namespace

LineWriter stdout_line_writer() {
  return [](std::string_view line) {
    std::string whole(line);
    whole += '\n';
    // One write call per line, so lines of different threads never mix.
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    // Without the flush, lines could sit in the buffer for long when standard output is a pipe or
    // a file.
    std::fflush(stdout);
  };
}

std::string format_attributes(const TraceAttributes& attributes) {
  std::string joined;
  for (const auto& [key, value] : attributes) {
    // The component has its own place in brackets at the front of the line.
    if (key == "component") continue;
    if (!joined.empty()) joined += ", ";
    joined += fmt::format("{}: {}", key, trace_value_to_text(value));
  }
  // Doubled braces are fmt's escape for literal ones: a = 1 and b = x give " { a: 1, b: x }".
  return joined.empty() ? std::string() : fmt::format(" {{ {} }}", joined);
}

std::string format_span_start_line(std::size_t depth, std::string_view component,
                                   std::string_view name, const TraceAttributes& attributes) {
  return fmt::format("{}: {}▶{} {}{}", kPrefix, indent(depth), component_part(component), name,
                     format_attributes(attributes));
}

std::string format_span_end_line(std::size_t depth, std::string_view component,
                                 std::string_view name, std::uint64_t duration_ms, bool success,
                                 std::string_view status_text, const TraceAttributes& attributes) {
  std::string tail;
  // Attributes share the tail with the status text, so a span that ends with no status or with
  // "SUCCESS" shows neither.
  if (!status_text.empty() && status_text != "SUCCESS")
    tail = fmt::format(" - {}{}", status_text, format_attributes(attributes));
  return fmt::format("{}: {}◀{} {} ({} ms {}){}", kPrefix, indent(depth), component_part(component),
                     name, duration_ms, success ? "✓" : "✗", tail);
}

std::string format_log_line(std::size_t depth, std::string_view component, std::string_view message,
                            const TraceAttributes& attributes) {
  return fmt::format("{}: {}⚡{} {}{}", kPrefix, indent(depth), component_part(component), message,
                     format_attributes(attributes));
}

FormatOutput::FormatOutput(LineWriter writer) : writer_(std::move(writer)) {}

const TraceSeveritySet& FormatOutput::severities() const {
  static const TraceSeveritySet all{TraceSeverity::Debug, TraceSeverity::Verbose,
                                    TraceSeverity::Info,  TraceSeverity::Warning,
                                    TraceSeverity::Error, TraceSeverity::Critical};
  return all;
}

SdkLogLevel FormatOutput::level() const { return level_.load(); }

std::size_t FormatOutput::depth_under(const std::optional<std::string>& parent) {
  if (!parent) return 0;
  return open_
      .with([&](const auto& open) -> std::size_t {
        const auto it = open.find(*parent);
        // A parent at depth 2 puts its child at 3. One that has ended or was cleared by flush()
        // still indents the record by one step.
        return it == open.end() ? 1 : it->second.depth + 1;
      })
      .value_or(1);
}

void FormatOutput::on_span_start(const std::string& span_id, const std::string& name,
                                 const std::optional<std::string>& parent_id,
                                 const TraceAttributes& attributes, TraceSeverity severity,
                                 bool /*dashboard*/) {
  // depth_under enters the open_ guard itself, so it runs before the insertion below and not
  // inside it.
  const std::size_t depth = depth_under(parent_id);
  std::string component = component_of(attributes);
  (void)open_.with([&](auto& open) { open[span_id] = OpenSpan{component, depth, severity}; });
  // The level is tested after the span was stored, so a hidden span still counts for nesting: a
  // log inside a hidden top-level span appears at depth 1.
  if (level_admits(level(), severity) && writer_)
    writer_(format_span_start_line(depth, component, name, attributes));
}

void FormatOutput::on_span_end(const std::string& span_id, const std::string& name,
                               TraceSeverity severity, std::uint64_t duration_ms, bool success,
                               const std::string& status_text, const TraceAttributes& attributes,
                               bool /*dashboard*/) {
  const auto entry = open_
                         .with([&](auto& open) -> std::optional<OpenSpan> {
                           // Finding and removing happen in one step under the guard, so a second
                           // end for the same id finds nothing and takes the fallback below.
                           auto node = open.extract(span_id);
                           if (!node) return std::nullopt;
                           return std::move(node.mapped());
                         })
                         .value_or(std::nullopt);
  std::size_t depth = 0;
  std::string component;
  TraceSeverity test_severity = severity;
  if (entry) {
    depth = entry->depth;
    component = entry->component;
    // The severity given at the start decides. Unless the level changes in between, start and end
    // lines appear or stay hidden together, even if the span ends with another severity.
    test_severity = entry->severity;
  } else {
    // Without a stored start the line is printed at depth 0 and judged by the severity of the end.
    component = attributes.contains("component") ? component_of(attributes) : "MEETING";
  }
  if (level_admits(level(), test_severity) && writer_)
    writer_(format_span_end_line(depth, component, name, duration_ms, success, status_text,
                                 attributes));
}

void FormatOutput::on_log(const std::string& message, const TraceAttributes& attributes,
                          const std::optional<std::string>& context_id, TraceSeverity severity,
                          bool /*dashboard*/) {
  // Testing the level first spares hidden records the lookup and the formatting.
  if (!level_admits(level(), severity)) return;
  const std::size_t depth = depth_under(context_id);
  if (writer_) writer_(format_log_line(depth, component_of(attributes), message, attributes));
}

// Spans already open are affected too, as their end line is tested against the new level.
void FormatOutput::on_level_changed(SdkLogLevel level) { level_.store(level); }

// Writes nothing and just forgets the open spans; those that end afterwards are printed without
// their stored depth and component.
void FormatOutput::flush() {
  (void)open_.with([](auto& open) { open.clear(); });
}

}  // namespace teleop::room

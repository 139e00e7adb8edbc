// The room SDK's process-wide tracer: spans and log records handed at once to the
// registered outputs (the console, the trace upload, a placeholder), each record cleaned of
// secrets before an output that does not ask for raw attributes sees it.
//
//   auto span = tracer().start_span("Creating Send Media Transport", {}, &join_span,
//                                   TraceComponent::Transport);
//   trace_error(&span, result, "Send transport created", "Failed to create send transport");
//
// Every room thread writes records, so what a record is routed by (the outputs, the level)
// sits behind one reader-writer lock: records read it side by side, each taking a snapshot
// of the outputs, and only registering an output or changing the level waits for them. The
// redaction rules are fixed when the tracer is made and read without a lock. A lock left
// poisoned by a failed writer turns tracing off: every record is skipped (warned once in the
// log), getters answer as for a tracer with no outputs, and nothing throws into the caller.
// An output that throws loses that one record (or is not registered, when it throws on being
// told the level); the caller and the other outputs do not see it.
//
// The tracer is written from the room's threads and from the hosts' calls into the room,
// never from a control tick: its lock does not inherit priority.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/shared_guarded.hpp"
#include "room/signaling/vocabulary.hpp"
#include "room/tracer/backend_output.hpp"
#include "room/tracer/format_output.hpp"
#include "room/tracer/redaction.hpp"
#include "room/tracer/trace_output.hpp"
#include "room/tracer/trace_types.hpp"

namespace teleop::room {

// What configuring the upload reads of the room client.
struct BackendClientInfo {
  std::string peer_id;
  std::optional<Json> device_info;
};

class Tracer {
 public:
  // `console` receives the console output's lines (standard output by default).
  explicit Tracer(LineWriter console = stdout_line_writer());
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Component Default is MEETING.
  TraceSpan start_span(std::string name, std::optional<TraceAttributes> attributes = {},
                       const TraceSpan* parent = nullptr,
                       TraceComponent component = TraceComponent::Default,
                       TraceSeverity severity = TraceSeverity::Info, bool dashboard = false);
  // Nothing without a span. Severity Own is the span's own; only `attributes` are sent.
  void end_span(const TraceSpan* span, TraceSeverity severity = TraceSeverity::Own,
                std::optional<TraceAttributes> attributes = {}, bool success = true,
                std::string status_text = {}, bool dashboard = false);
  void log(std::string message, std::optional<TraceAttributes> attributes = {},
           const TraceSpan* context = nullptr, TraceComponent component = TraceComponent::Default,
           TraceSeverity severity = TraceSeverity::Info, bool dashboard = false);

  // Stores the level, logs "Zentrova Log Level set to: {}" and tells every output.
  void set_level(SdkLogLevel level);
  SdkLogLevel level() const;

  // Registers an output once (by identity); it is told the current level first. An output
  // that throws on being told is not registered.
  void add_output(std::shared_ptr<TraceOutput> output);
  std::vector<std::shared_ptr<TraceOutput>> outputs() const;
  std::shared_ptr<FormatOutput> format_output() const { return format_output_; }
  std::shared_ptr<NullOutput> null_output();
  void flush_outputs();
  RedactionRules redaction_rules() const;

  // The upload: created with `uploader` on first use, the existing one afterwards.
  std::shared_ptr<BackendOutput> backend_output(std::shared_ptr<TraceUploader> uploader);
  std::shared_ptr<BackendOutput> existing_backend_output() const;
  // From a join: endpoint from observability "traces" "endPoint", and the stamp values.
  void configure_backend(const BackendClientInfo& client, const std::string& room_id,
                         const Json& observability, UploaderOptions options = {});
  void set_backend_context(std::optional<std::string> session_id);

  // Internal to routed records: start_span / log with a route mask.
  TraceSpan start_span_routed(std::uint32_t route, std::string name,
                              std::optional<TraceAttributes> attributes, const TraceSpan* parent,
                              TraceComponent component, TraceSeverity severity, bool dashboard);
  void log_routed(std::uint32_t route, std::string message,
                  std::optional<TraceAttributes> attributes, const TraceSpan* context,
                  TraceComponent component, TraceSeverity severity, bool dashboard);

  // Marks the routing lock as a failed writer would.
  void poison_for_tests() { routing_.poison_for_tests(); }

 private:
  using OutputList = std::vector<std::shared_ptr<TraceOutput>>;
  // What records are routed by. The list is replaced, never changed in place, so a record
  // keeps the snapshot it took while outputs are registered meanwhile.
  struct Routing {
    std::shared_ptr<const OutputList> outputs;
    SdkLogLevel level = SdkLogLevel::Info;
    std::shared_ptr<BackendOutput> backend;
    std::shared_ptr<NullOutput> null;
  };

  static bool accepts(const TraceOutput& output, TraceSeverity severity, std::uint32_t route,
                      SdkLogLevel level);
  // Registers `output` once, telling it the level first; false when it threw meanwhile.
  static bool register_output(Routing& routing, const std::shared_ptr<TraceOutput>& output);
  // Warns once that the routing lock is poisoned and records are dropped.
  void warn_poisoned() const;
  template <class Call>
  void dispatch(TraceSeverity severity, std::uint32_t route, const TraceAttributes& attributes,
                const Call& call);

  const RedactionRules rules_;
  const std::shared_ptr<FormatOutput> format_output_;
  SharedGuarded<Routing> routing_;
  mutable std::atomic<bool> warned_poisoned_{false};
};

// The process-wide tracer, built on first use and kept until the process ends.
Tracer& tracer();

// Reads ZENTROVA_LOG once per process (later calls do nothing) and sets the level of
// tracer(); unset or unknown gives NONE.
void sdk_log_level_from_env();

// Records meant for chosen outputs only: they skip the severity and level tests and reach
// exactly the outputs whose route bit is set in `route` (8 the console, 16 the upload).
class RoutedTracer {
 public:
  RoutedTracer(Tracer& tracer, std::uint32_t route) : tracer_(&tracer), route_(route) {}
  // Component Default is MEETING.
  TraceSpan start_span(std::string name, std::optional<TraceAttributes> attributes = {},
                       const TraceSpan* parent = nullptr,
                       TraceComponent component = TraceComponent::Default,
                       TraceSeverity severity = TraceSeverity::Info);
  // Component Default is INTERNAL.
  void log(std::string message, TraceComponent component = TraceComponent::Default,
           std::optional<TraceAttributes> attributes = {},
           TraceSeverity severity = TraceSeverity::Info, bool dashboard = false);

 private:
  Tracer* tracer_;
  std::uint32_t route_;
};

// Ends `span` with the outcome: success with `success_text`, or at Error with attribute
// "error" and the status text "{failure_text}: {error}".
void trace_error(const TraceSpan* span, const SdkError* error, std::string_view success_text,
                 std::string_view failure_text, Tracer& to = tracer());
template <class T>
void trace_error(const TraceSpan* span, const Result<T, SdkError>& result,
                 std::string_view success_text, std::string_view failure_text,
                 Tracer& to = tracer()) {
  trace_error(span, result ? nullptr : &result.error(), success_text, failure_text, to);
}

// "share" for a video stream whose application data has "share" = true; else the kind.
std::string stream_kind(std::string_view kind, const std::optional<Json>& app_data);

}  // namespace teleop::room

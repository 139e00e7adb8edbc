// The interface every tracer output implements, and the placeholder output.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "room/tracer/trace_types.hpp"

namespace teleop::room {

using TraceSeveritySet = std::set<TraceSeverity>;

// Outputs are called concurrently from every thread that writes records and synchronise
// themselves. They must not register outputs from inside on_level_changed.
class TraceOutput {
 public:
  virtual ~TraceOutput() = default;

  // The severities of ordinary records this output takes.
  virtual const TraceSeveritySet& severities() const = 0;
  // True: the caller's attributes and texts unchanged; false: sanitised ones.
  virtual bool wants_raw_attributes() const = 0;
  // True: the tracer's level also gates ordinary records for this output.
  virtual bool follows_level() const = 0;
  // This output's route bit, tested against routed records.
  virtual std::uint32_t route_mask() const = 0;

  virtual void on_span_start(const std::string& span_id, const std::string& name,
                             const std::optional<std::string>& parent_id,
                             const TraceAttributes& attributes, TraceSeverity severity,
                             bool dashboard) = 0;
  virtual void on_span_end(const std::string& span_id, const std::string& name,
                           TraceSeverity severity, std::uint64_t duration_ms, bool success,
                           const std::string& status_text, const TraceAttributes& attributes,
                           bool dashboard) = 0;
  virtual void on_log(const std::string& message, const TraceAttributes& attributes,
                      const std::optional<std::string>& context_id, TraceSeverity severity,
                      bool dashboard) = 0;
  virtual void on_level_changed(SdkLogLevel level) = 0;
  virtual void flush() = 0;
};

// Receives records and does nothing with them.
class NullOutput final : public TraceOutput {
 public:
  const TraceSeveritySet& severities() const override;
  bool wants_raw_attributes() const override { return true; }
  bool follows_level() const override { return false; }
  std::uint32_t route_mask() const override { return 32; }
  void on_span_start(const std::string&, const std::string&, const std::optional<std::string>&,
                     const TraceAttributes&, TraceSeverity, bool) override {}
  void on_span_end(const std::string&, const std::string&, TraceSeverity, std::uint64_t, bool,
                   const std::string&, const TraceAttributes&, bool) override {}
  void on_log(const std::string&, const TraceAttributes&, const std::optional<std::string>&,
              TraceSeverity, bool) override {}
  void on_level_changed(SdkLogLevel) override {}
  void flush() override {}
};

}  // namespace teleop::room

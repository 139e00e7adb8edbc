// Tracer records kept for assertions: an output that takes every severity, raw.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "room/tracer/redaction.hpp"
#include "room/tracer/tracer.hpp"

namespace teleop::room::test_support {

// An aggregate that the probe fills by position, so the order of the fields matters: a new field
// placed in the middle would shift the values in the braces below. Starts and logs stop after the
// attributes and keep the defaults for `success` and `status`.
struct TraceRecord {
  enum class Kind { SpanStart, SpanEnd, Log } kind;
  std::string id;                     // span id (starts and ends)
  std::string text;                   // span name or log message
  std::optional<std::string> parent;  // parent id (starts) or context id (logs)
  TraceSeverity severity = TraceSeverity::Info;
  TraceAttributes attributes;
  bool success = true;      // ends
  std::string status = {};  // ends

  std::string attr(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string("<none>") : trace_value_to_text(it->second);
  }
};

// Turns each tracer callback into a `TraceRecord` and appends it to one list in arrival order.
// Adding and taking both hold the mutex, so callbacks may come from other threads than the one
// that reads.
class TraceProbe final : public TraceOutput {
 public:
  const TraceSeveritySet& severities() const override { return all_; }
  bool wants_raw_attributes() const override { return true; }
  bool follows_level() const override { return false; }
  std::uint32_t route_mask() const override { return 0; }
  void on_span_start(const std::string& id, const std::string& name,
                     const std::optional<std::string>& parent, const TraceAttributes& a,
                     TraceSeverity s, bool) override {
    add({TraceRecord::Kind::SpanStart, id, name, parent, s, a});
  }
  // The parent is left empty here because the callback does not supply one; match an end to its
  // start by `id`. The numeric argument is dropped.
  void on_span_end(const std::string& id, const std::string& name, TraceSeverity s, std::uint64_t,
                   bool success, const std::string& status, const TraceAttributes& a,
                   bool) override {
    add({TraceRecord::Kind::SpanEnd, id, name, std::nullopt, s, a, success, status});
  }
  void on_log(const std::string& message, const TraceAttributes& a,
              const std::optional<std::string>& context, TraceSeverity s, bool) override {
    add({TraceRecord::Kind::Log, {}, message, context, s, a});
  }
  void on_level_changed(SdkLogLevel) override {}
  void flush() override {}

  // Swaps the list for an empty one under the lock, so each call returns just what arrived since
  // the previous call. Tests use this to discard setup records too.
  std::vector<TraceRecord> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

  // The process-wide tracer's probe, registered once.
  static TraceProbe& global() {
    // The static initialiser runs once, on the first call, and the probe then lives until the
    // process ends. Its list is shared by all users, so take and drop old records before the part
    // under test.
    static std::shared_ptr<TraceProbe> probe = [] {
      auto p = std::make_shared<TraceProbe>();
      tracer().add_output(p);
      return p;
    }();
    return *probe;
  }

 private:
  void add(TraceRecord r) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
  }
  // Kept as a member because `severities()` returns a reference to it.
  TraceSeveritySet all_{TraceSeverity::Debug,   TraceSeverity::Verbose, TraceSeverity::Info,
                        TraceSeverity::Warning, TraceSeverity::Error,   TraceSeverity::Critical};
  std::mutex mutex_;
  std::vector<TraceRecord> records_;
};

// The records whose text equals `text`.
inline std::vector<TraceRecord> with_text(const std::vector<TraceRecord>& records,
                                          const std::string& text) {
  // Copies the matches in their original order, so the result does not depend on the input list
  // staying alive.
  std::vector<TraceRecord> out;
  std::copy_if(records.begin(), records.end(), std::back_inserter(out),
               [&](const TraceRecord& r) { return r.text == text; });
  return out;
}

}  // namespace teleop::room::test_support

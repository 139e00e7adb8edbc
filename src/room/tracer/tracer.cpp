/*
 * Turns spans and log messages into records and hands each one to the registered outputs, raw or
 * redacted as the output asks. Starting a span, ending it and logging all lead to dispatch, which
 * copies the output list pointer and the level out of the shared routing state and then calls the
 * outputs with no lock held. Registration replaces the list rather than editing it, so a list in
 * use stays intact. configure_backend attaches the uploading output on a join, and
 * set_backend_context passes it the session id. If the routing state is poisoned, records are
 * dropped after one warning and callers carry on.
 */
#include "room/tracer/tracer.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/environment.hpp"
#include "core/id.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace teleop::room {
namespace {

constexpr std::string_view kTracerLogTarget = "zentrova::tracer";

// Each entry point brings its own fallback: Meeting for spans and ordinary logs, Internal for logs
// of a routed tracer.
TraceComponent resolve(TraceComponent component, TraceComponent fallback) {
  return component == TraceComponent::Default ? fallback : component;
}

// The text an output sees: unchanged for raw outputs, else with sensitive values masked.
std::string clean(const std::string& text, const RedactionRules* rules) {
  return rules ? redact_text(text, *rules) : text;
}

}  // namespace

std::string_view trace_component_text(TraceComponent component) noexcept {
  switch (component) {
    case TraceComponent::Media:
      return "MEDIA";
    case TraceComponent::Transport:
      return "TRANSPORT";
    case TraceComponent::Network:
      return "NETWORK";
    case TraceComponent::Participant:
      return "PARTICIPANT";
    case TraceComponent::Internal:
      return "INTERNAL";
    case TraceComponent::Info:
      return "INFO";
    // Default also lands here, so a component nobody resolved still reads as MEETING.
    default:
      return "MEETING";
  }
}

std::string_view sdk_log_level_text(SdkLogLevel level) noexcept {
  switch (level) {
    case SdkLogLevel::Error:
      return "ERROR";
    case SdkLogLevel::Warn:
      return "WARN";
    case SdkLogLevel::Info:
      return "INFO";
    case SdkLogLevel::Debug:
      return "DEBUG";
    case SdkLogLevel::All:
      return "ALL";
    default:
      return "NONE";
  }
}

// Goes case by case because severity values are not in order of importance; levels are, and
// compare by number. Level Info (3) admits Warning, as 3 >= 2, and refuses Debug, as 3 >= 4 fails.
// None (0) meets no threshold.
bool level_admits(SdkLogLevel level, TraceSeverity severity) noexcept {
  switch (severity) {
    case TraceSeverity::Critical:
      return level >= SdkLogLevel::Error;
    case TraceSeverity::Error:
      return level >= SdkLogLevel::Error;
    case TraceSeverity::Warning:
      return level >= SdkLogLevel::Warn;
    case TraceSeverity::Info:
      return level >= SdkLogLevel::Info;
    case TraceSeverity::Debug:
      return level >= SdkLogLevel::Debug;
    case TraceSeverity::Verbose:
      return level >= SdkLogLevel::All;
    // Own has no rank of its own; end_span replaces it with the span's severity before
    // dispatching.
    default:
      return false;
  }
}

SdkLogLevel parse_sdk_log_level(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all-space text ends here. Past this line a non-space character exists, so the search
  // from the end cannot fail.
  if (first == std::string_view::npos) return SdkLogLevel::None;
  // With two spaces before "Warn" and a newline after it, first is 2 and the last match is 5, so 5
  // - 2 + 1 = 4 characters remain.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  std::string lower;
  for (const char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "error") return SdkLogLevel::Error;
  if (lower == "warn" || lower == "warning") return SdkLogLevel::Warn;
  if (lower == "info") return SdkLogLevel::Info;
  if (lower == "debug") return SdkLogLevel::Debug;
  if (lower == "trace" || lower == "all") return SdkLogLevel::All;
  return SdkLogLevel::None;
}

const TraceSeveritySet& NullOutput::severities() const {
  // Static, so the returned reference outlives the call. An ordinary Warning record does not reach
  // this output, as the set lacks it.
  static const TraceSeveritySet set{TraceSeverity::Debug, TraceSeverity::Info,
                                    TraceSeverity::Error};
  return set;
}

Tracer::Tracer(LineWriter console)
    : rules_(default_redaction_rules()),
      format_output_(std::make_shared<FormatOutput>(std::move(console))),
      routing_("tracer routing") {
  (void)routing_.with([&](Routing& r) {
    r.null = std::make_shared<NullOutput>();
    // The list exists from here on, which lets readers dereference it without a null check. These
    // two outputs are not told a level, unlike those added through register_output.
    r.outputs = std::make_shared<const OutputList>(OutputList{r.null, format_output_});
  });
}

RedactionRules Tracer::redaction_rules() const { return rules_; }

// Copies the list under the lock so that callers can work on it afterwards. A poisoned state gives
// an empty list.
std::vector<std::shared_ptr<TraceOutput>> Tracer::outputs() const {
  return routing_.read([](const Routing& r) { return *r.outputs; }).value_or(OutputList{});
}

SdkLogLevel Tracer::level() const {
  return routing_.read([](const Routing& r) { return r.level; }).value_or(SdkLogLevel::None);
}

void Tracer::warn_poisoned() const {
  // The plain load spares later calls the atomic write. Of several threads that pass it together,
  // only one gets false from the exchange, so the warning appears once per tracer.
  if (!warned_poisoned_.load(std::memory_order_relaxed) && !warned_poisoned_.exchange(true))
    TLOG_WARN(kTracerLogTarget, "{}: trace records are dropped", routing_.fault().message());
}

// A routed record is matched by its bits alone, past severity set and level: route 48 reaches a
// mask of 32, since 48 & 32 is 32, but route 16 does not. An ordinary record must be in the
// severity set and then, if the output follows the level, be admitted by it.
bool Tracer::accepts(const TraceOutput& output, TraceSeverity severity, std::uint32_t route,
                     SdkLogLevel level) {
  if (route != 0) return (output.route_mask() & route) != 0;
  const auto& set = output.severities();
  if (!set.contains(severity)) return false;
  if (!output.follows_level()) return true;
  return level_admits(level, severity);
}

template <class Call>
void Tracer::dispatch(TraceSeverity severity, std::uint32_t route,
                      const TraceAttributes& attributes, const Call& call) {
  // One shared lock per record: the outputs' snapshot and the level, read together.
  auto routing = routing_.read([](const Routing& r) { return std::pair(r.outputs, r.level); });
  if (!routing) {
    warn_poisoned();
    return;
  }
  // The lock is already released. The shared pointer keeps this list alive even if a registration
  // swaps in a new one during the loop.
  const auto& [outputs, level] = *routing;
  std::optional<TraceAttributes> sanitized;  // made once, for the first output that wants it
  for (const auto& output : *outputs) {
    // A failing output loses this record; the caller and the other outputs go on.
    try {
      if (!accepts(*output, severity, route, level)) continue;
      if (output->wants_raw_attributes()) {
        // Null rules tell the callback to leave its texts unmasked too, to match the raw
        // attributes.
        call(*output, attributes, nullptr);
      } else {
        // If this throws, the copy stays unmade: this output loses the record and the next one
        // that wants sanitised attributes tries again.
        if (!sanitized) sanitized = sanitize_attributes(attributes, rules_);
        call(*output, *sanitized, &rules_);
      }
    } catch (...) {
    }
  }
}

TraceSpan Tracer::start_span(std::string name, std::optional<TraceAttributes> attributes,
                             const TraceSpan* parent, TraceComponent component,
                             TraceSeverity severity, bool dashboard) {
  return start_span_routed(0, std::move(name), std::move(attributes), parent, component, severity,
                           dashboard);
}

TraceSpan Tracer::start_span_routed(std::uint32_t route, std::string name,
                                    std::optional<TraceAttributes> attributes,
                                    const TraceSpan* parent, TraceComponent component,
                                    TraceSeverity severity, bool dashboard) {
  TraceSpan span;
  span.attributes = attributes ? std::move(*attributes) : TraceAttributes{};
  // Replaces any "component" the caller supplied.
  span.attributes["component"] =
      std::string(trace_component_text(resolve(component, TraceComponent::Meeting)));
  span.span_id = uuid_v4();
  span.name = std::move(name);
  if (parent) span.parent_id = parent->span_id;
  // Kept in the span so that end_span sends the end by the same route as the start.
  span.route = route;
  span.severity = severity;
  dispatch(severity, route, span.attributes,
           [&](TraceOutput& out, const TraceAttributes& attrs, const RedactionRules* rules) {
             out.on_span_start(span.span_id, clean(span.name, rules), span.parent_id, attrs,
                               severity, dashboard);
           });
  // Taken after the outputs have run, so the time they spend is not part of the duration that
  // end_span reports.
  span.start_ms = wall_clock_ms();
  return span;
}

void Tracer::end_span(const TraceSpan* span, TraceSeverity severity,
                      std::optional<TraceAttributes> attributes, bool success,
                      std::string status_text, bool dashboard) {
  // Callers may pass a null span; nothing is recorded then.
  if (span == nullptr) return;
  const std::uint64_t now = wall_clock_ms();
  // The wall clock can be set back while a span is open, and the unsigned difference would wrap to
  // a huge number; 0 is reported instead. A start of 5000 and an end of 5120 give 120.
  const std::uint64_t duration = now > span->start_ms ? now - span->start_ms : 0;
  const TraceSeverity resolved = severity == TraceSeverity::Own ? span->severity : severity;
  // Only what the caller passes now: the opening attributes are not repeated and no "component" is
  // added.
  const TraceAttributes attrs = attributes ? std::move(*attributes) : TraceAttributes{};
  dispatch(resolved, span->route, attrs,
           [&](TraceOutput& out, const TraceAttributes& a, const RedactionRules* rules) {
             out.on_span_end(span->span_id, clean(span->name, rules), resolved, duration, success,
                             clean(status_text, rules), a, dashboard);
           });
}

void Tracer::log(std::string message, std::optional<TraceAttributes> attributes,
                 const TraceSpan* context, TraceComponent component, TraceSeverity severity,
                 bool dashboard) {
  // Resolved before the call because log_routed applies no fallback of its own.
  log_routed(0, std::move(message), std::move(attributes), context,
             resolve(component, TraceComponent::Meeting), severity, dashboard);
}

void Tracer::log_routed(std::uint32_t route, std::string message,
                        std::optional<TraceAttributes> attributes, const TraceSpan* context,
                        TraceComponent component, TraceSeverity severity, bool dashboard) {
  TraceAttributes attrs = attributes ? std::move(*attributes) : TraceAttributes{};
  attrs["component"] = std::string(trace_component_text(component));
  std::optional<std::string> context_id;
  if (context) context_id = context->span_id;
  dispatch(severity, route, attrs,
           [&](TraceOutput& out, const TraceAttributes& a, const RedactionRules* rules) {
             out.on_log(clean(message, rules), a, context_id, severity, dashboard);
           });
}

void Tracer::set_level(SdkLogLevel level) {
  // Stored before the message below is logged, so the new level already gates that message: after
  // a change to Warn, outputs that follow the level do not get it, as it is an Info record.
  if (!routing_.with([&](Routing& r) { r.level = level; })) {
    warn_poisoned();
    return;
  }
  log(fmt::format("Zentrova Log Level set to: {}", sdk_log_level_text(level)), {}, nullptr,
      TraceComponent::Meeting, TraceSeverity::Info, false);
  // Told under the shared lock, so that an output registered meanwhile hears the levels in
  // the order they were set.
  (void)routing_.read([&](const Routing& r) {
    for (const auto& output : *r.outputs) {
      try {
        output->on_level_changed(level);
      } catch (...) {
      }
    }
  });
}

// Runs inside routing_.with, which gives it the state to change. Returns whether the output is in
// the list afterwards.
bool Tracer::register_output(Routing& routing, const std::shared_ptr<TraceOutput>& output) {
  for (const auto& o : *routing.outputs) {
    // A second registration succeeds without a second entry, which would deliver each record
    // twice.
    if (o == output) return true;
  }
  try {
    // Told the current level before it joins the list, hence before its first record. If it
    // throws, it stays out.
    output->on_level_changed(routing.level);
  } catch (...) {
    return false;
  }
  // Copied, extended and swapped in, because a dispatch may still be walking the old list without
  // a lock.
  auto next = std::make_shared<OutputList>(*routing.outputs);
  next->push_back(output);
  routing.outputs = std::move(next);
  return true;
}

void Tracer::add_output(std::shared_ptr<TraceOutput> output) {
  if (!output) return;
  if (!routing_.with([&](Routing& r) { (void)register_output(r, output); })) warn_poisoned();
}

std::shared_ptr<NullOutput> Tracer::null_output() {
  if (auto existing = routing_.read([](const Routing& r) { return r.null; }).value_or(nullptr))
    return existing;
  auto created = std::make_shared<NullOutput>();
  // Installed and registered in one step: a record never finds it installed but unregistered.
  auto installed = routing_.with([&](Routing& r) {
    // Looked up again, as another thread may have installed one since the read above. It is kept
    // only if registration succeeds; otherwise the caller gets an output that is not in the list.
    if (!r.null && register_output(r, created)) r.null = created;
    return r.null ? r.null : created;
  });
  if (!installed) warn_poisoned();
  return std::move(installed).value_or(std::move(created));
}

void Tracer::flush_outputs() {
  // Iterates over a copy, so a slow flush does not hold the routing lock, and a throwing output
  // does not stop the others.
  for (const auto& output : outputs()) {
    try {
      output->flush();
    } catch (...) {
    }
  }
}

std::shared_ptr<BackendOutput> Tracer::existing_backend_output() const {
  // Null both before the first backend is installed and when the state is poisoned.
  return routing_.read([](const Routing& r) { return r.backend; }).value_or(nullptr);
}

// The uploader matters only if this call installs the output; when one exists already, the
// argument is dropped.
std::shared_ptr<BackendOutput> Tracer::backend_output(std::shared_ptr<TraceUploader> uploader) {
  if (auto existing = existing_backend_output()) return existing;
  auto created = std::make_shared<BackendOutput>(std::move(uploader));
  // Another join may get there first: the one installed is kept, ours is let go outside
  // the lock. A poisoned tracer hands back ours, which no record reaches.
  auto installed = routing_.with([&](Routing& r) {
    if (!r.backend && register_output(r, created)) r.backend = created;
    return r.backend ? r.backend : created;
  });
  if (!installed) warn_poisoned();
  return std::move(installed).value_or(std::move(created));
}

void Tracer::configure_backend(const BackendClientInfo& client, const std::string& room_id,
                               const Json& observability, UploaderOptions options) {
  // A named object because info may refer to it for the rest of the function; without device info,
  // the lookups below fall back to the defaults.
  const Json empty = Json::object();
  const Json& info = client.device_info ? *client.device_info : empty;
  BackendContext ctx;
  ctx.sdk = json_string(info, "sdkType").value_or(std::string(kDefaultSdkKind));
  ctx.sdk_version = json_string(info, "sdkVersion").value_or(std::string(kDefaultSdkVersion));
  ctx.brand = json_string(info, "platform").value_or(std::string(kDefaultBrand));
  ctx.room_id = room_id;
  ctx.peer_id = client.peer_id;
  ctx.debug_mode = false;

  std::shared_ptr<TraceUploader> uploader;
  // Copied first, since options may be moved into the new uploader below and the path is needed
  // after that.
  const std::string ca_file = options.ca_file;
  // Later joins skip building an uploader and pass null. Two first joins may each build one;
  // backend_output keeps a single output.
  if (!existing_backend_output())
    uploader = std::make_shared<HttpTraceUploader>(std::move(options));
  auto backend = backend_output(std::move(uploader));
  // The uploader is kept from the first join; every join points it at its own CA.
  if (backend->uploader()) backend->uploader()->set_ca_file(ca_file);

  std::optional<std::string> endpoint;
  if (const Json* traces = json_member(observability, "traces"))
    endpoint = json_string(*traces, "endPoint");
  // Called on every join, with nullopt when "traces" or its "endPoint" is absent.
  backend->set_endpoint(std::move(endpoint));
  backend->set_context(std::move(ctx));
  (void)null_output();
}

void Tracer::set_backend_context(std::optional<std::string> session_id) {
  // Does nothing if no backend output has been installed yet.
  if (auto backend = existing_backend_output()) backend->set_session_id(std::move(session_id));
}

// Built on the first call; the language makes concurrent first callers wait for that one
// construction.
Tracer& tracer() {
  // Kept until the process ends: outputs may be written from any thread up to exit.
  static Tracer* const instance = new Tracer();
  return *instance;
}

void sdk_log_level_from_env() {
  static std::once_flag once;
  // The variable is read once per process, so later changes to it have no effect. Unset or invalid
  // UTF-8 text selects None, and set_level still runs.
  std::call_once(once, [] {
    const auto value = read_env(EnvVar::ZentrovaLog);
    SdkLogLevel level = SdkLogLevel::None;
    if (value && is_valid_utf8(*value)) level = parse_sdk_log_level(*value);
    tracer().set_level(level);
  });
}

TraceSpan RoutedTracer::start_span(std::string name, std::optional<TraceAttributes> attributes,
                                   const TraceSpan* parent, TraceComponent component,
                                   TraceSeverity severity) {
  // Routed spans are never marked for the dashboard. A Default component becomes Meeting here, not
  // Internal as in log below.
  return tracer_->start_span_routed(route_, std::move(name), std::move(attributes), parent,
                                    component, severity, false);
}

void RoutedTracer::log(std::string message, TraceComponent component,
                       std::optional<TraceAttributes> attributes, TraceSeverity severity,
                       bool dashboard) {
  tracer_->log_routed(route_, std::move(message), std::move(attributes), nullptr,
                      resolve(component, TraceComponent::Internal), severity, dashboard);
}

// Closes a span by outcome: a null error means success at the span's own severity. A failure is
// raised to Error whatever the span was opened with, and its message goes into both the "error"
// attribute and the status text, as in "join failed: timeout".
void trace_error(const TraceSpan* span, const SdkError* error, std::string_view success_text,
                 std::string_view failure_text, Tracer& to) {
  if (error == nullptr) {
    to.end_span(span, TraceSeverity::Own, {}, true, std::string(success_text), false);
    return;
  }
  const std::string text = error->message();
  to.end_span(span, TraceSeverity::Error, TraceAttributes{{"error", text}}, false,
              fmt::format("{}: {}", failure_text, text), false);
}

// Reports a video stream as "share" only if its app data holds the boolean true under "share". The
// text "true", a missing member or an audio stream leaves the kind as it was.
std::string stream_kind(std::string_view kind, const std::optional<Json>& app_data) {
  if (kind == "video" && app_data) {
    if (const Json* share = json_member(*app_data, "share");
        share && share->is_boolean() && share->get<bool>())
      return "share";
  }
  return std::string(kind);
}

}  // namespace teleop::room

/*
 * Turns log records and failed spans into JSON bodies and posts them to the endpoint from a
 * background thread. A record is stamped with the sender's context on the calling thread,
 * serialised into a bounded queue and sent by a worker that starts with the first accepted record.
 * One mutex covers the queue, counters, closed flag and CA path, and it is released while a
 * request runs, so callers do not wait for the network. Endpoint and context have guards of their
 * own and can change between records. Closing empties the queue, wakes the worker and joins it,
 * either from the destructor or from an exit handler.
 */
#include "room/tracer/backend_output.hpp"

#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/http/curl.hpp"

namespace teleop::room {
namespace {

// libcurl treats any result other than size * count as a write error, and without a callback it
// would print the response to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Uploaders with a worker, closed at exit before libcurl and OpenSSL clean up. Kept until
// the process ends (the exit handler reads it). An uploader's own lock may be held when
// this one is taken, never the other way round.
using LiveUploaders = Guarded<std::set<HttpTraceUploader*>>;
LiveUploaders& live_uploaders() {
  static auto* s = new LiveUploaders("live trace uploaders poisoned");
  return *s;
}
void close_live_uploaders() {
  // The copy lets the set's lock go before close() takes an uploader's mutex. upload() takes the
  // two in the opposite order, so holding both here could deadlock.
  const auto live = live_uploaders()
                        .with([](const std::set<HttpTraceUploader*>& set) { return set; })
                        .value_or(std::set<HttpTraceUploader*>{});
  // close() is idempotent and an uploader deregisters only in its destructor, which
  // cannot run concurrently with exit handlers for the process-wide tracer's uploader.
  for (auto* u : live) u->close();
}
void register_live(HttpTraceUploader* uploader) {
  // The static is initialised once, even with several threads, so the handler is registered a
  // single time for all uploaders.
  static const bool at_exit = [] {
    std::atexit(close_live_uploaders);
    return true;
  }();
  (void)at_exit;
  (void)live_uploaders().with([&](std::set<HttpTraceUploader*>& set) { set.insert(uploader); });
}
void deregister_live(HttpTraceUploader* uploader) {
  (void)live_uploaders().with([&](std::set<HttpTraceUploader*>& set) { set.erase(uploader); });
}

}  // namespace

bool upload_url_allowed(const std::string& url) {
  const auto parts = url_parts(url);
  return parts &&
         (parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host)));
}

// Exit handlers run in reverse order of registration, so libcurl is set up here, before an upload
// can register close_live_uploaders.
HttpTraceUploader::HttpTraceUploader(UploaderOptions options) : options_(std::move(options)) {
  (void)curl_ready();
}

HttpTraceUploader::~HttpTraceUploader() {
  // Leaving the set first keeps a later exit handler from finding this pointer. The worker must
  // then be joined, as destroying a joinable std::thread terminates the process.
  deregister_live(this);
  close();
}

void HttpTraceUploader::upload(const std::string& url, const Json& body) {
  const bool allowed = upload_url_allowed(url);
  std::lock_guard lock(mutex_);
  if (!allowed) {
    ++stats_.rejected;
    return;
  }
  // The newest record is the one dropped. A request in flight has already left the queue, so with
  // a capacity of 64 up to 65 records can be pending.
  if (closed_ || queue_.size() >= options_.queue_capacity) {
    ++stats_.dropped;
    return;
  }
  // The body is serialised and the CA path copied now, so a later set_ca_file affects just the
  // records queued after it.
  queue_.push_back({url, write_json(body), options_.ca_file});
  if (!worker_.joinable()) {
    register_live(this);  // after libcurl set-up: this exit handler runs before its own
    worker_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void HttpTraceUploader::set_ca_file(std::string ca_file) {
  std::lock_guard lock(mutex_);
  options_.ca_file = std::move(ca_file);
}

UploaderStats HttpTraceUploader::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void HttpTraceUploader::close() {
  // The thread is moved out under the lock but joined after it, because the worker needs the mutex
  // to see closed_ and to count its last request. A second call finds nothing to join.
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // With five records waiting and one in flight, dropped grows by five; the one in flight still
    // counts as sent or failed.
    stats_.dropped += queue_.size();
    queue_.clear();
    worker = std::move(worker_);
  }
  wake_.notify_all();
  if (worker.joinable()) worker.join();
}

void HttpTraceUploader::run() {
  while (true) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups and records that were queued while the worker was
      // busy in send().
      wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    send(item);
  }
}

void HttpTraceUploader::send(const Item& item) {
  // The timeouts are read without the lock because nothing changes them after construction; the CA
  // path can change and therefore comes from the item.
  const CurlEasy handle =
      curl_easy_for({item.url, item.ca_file, options_.request_timeout, options_.connect_timeout});
  // Stays false when no handle could be made, so that record counts as failed.
  bool ok = false;
  if (CURL* curl = handle.get()) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so the item must outlive the transfer.
    // Setting it also makes the request a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, item.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(item.body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    if (curl_easy_perform(curl) == CURLE_OK) {
      // CURLE_OK says that the transfer finished, not that the server accepted it: a final 204
      // counts as sent, a 503 as failed. libcurl writes the status through a pointer to long.
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      ok = status >= 200 && status < 300;
    }
    // The handle holds the list by pointer, so it is detached before the list is freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
  }
  std::lock_guard lock(mutex_);
  ++(ok ? stats_.sent : stats_.failed);
}

BackendOutput::BackendOutput(std::shared_ptr<TraceUploader> uploader)
    : uploader_(std::move(uploader)) {}

const TraceSeveritySet& BackendOutput::severities() const {
  static const TraceSeveritySet set{TraceSeverity::Warning, TraceSeverity::Error,
                                    TraceSeverity::Critical};
  return set;
}

void BackendOutput::on_span_end(const std::string& /*span_id*/, const std::string& name,
                                TraceSeverity severity, std::uint64_t /*duration_ms*/, bool success,
                                const std::string& status_text, const TraceAttributes& attributes,
                                bool dashboard) {
  if (success) return;
  // A span "Join" with status "timeout" is sent as "Join: timeout", and without a status as
  // "Join".
  const std::string text = status_text.empty() ? name : fmt::format("{}: {}", name, status_text);
  send_record(text, severity, attributes, dashboard);
}

void BackendOutput::on_log(const std::string& message, const TraceAttributes& attributes,
                           const std::optional<std::string>& /*context_id*/, TraceSeverity severity,
                           bool dashboard) {
  send_record(message, severity, attributes, dashboard);
}

void BackendOutput::set_endpoint(std::optional<std::string> endpoint) {
  if (endpoint && endpoint->empty()) endpoint.reset();
  (void)endpoint_.with([&](std::optional<std::string>& e) { e = std::move(endpoint); });
}

std::optional<std::string> BackendOutput::endpoint() const {
  // When the guard yields no result this reads as no endpoint, and nothing is uploaded.
  return endpoint_.with([](const std::optional<std::string>& e) { return e; })
      .value_or(std::nullopt);
}

void BackendOutput::set_context(BackendContext context) {
  (void)context_.with([&](BackendContext& c) { c = std::move(context); });
}

// Leaves the other stamps alone; a later set_context replaces this id along with them.
void BackendOutput::set_session_id(std::optional<std::string> session_id) {
  (void)context_.with([&](BackendContext& c) { c.session_id = std::move(session_id); });
}

BackendContext BackendOutput::context() const {
  return context_.with([](const BackendContext& c) { return c; }).value_or(BackendContext{});
}

std::optional<Json> BackendOutput::record_body(const std::string& text, TraceSeverity severity,
                                               const TraceAttributes& attributes,
                                               bool dashboard) const {
  if (!endpoint()) return std::nullopt;
  // The stamps table points into this copy, which also keeps one record's stamps consistent if the
  // context changes meanwhile.
  const BackendContext ctx = context();
  Json attrs = Json::object();
  for (const auto& [key, value] : attributes) attrs[key] = trace_value_to_json(value);
  const std::pair<const char*, const std::optional<std::string>*> stamps[] = {
      {"SDK", &ctx.sdk},        {"SDK_VERSION", &ctx.sdk_version}, {"roomId", &ctx.room_id},
      {"peerId", &ctx.peer_id}, {"sessionId", &ctx.session_id},    {"modelName", &ctx.model_name},
      {"brand", &ctx.brand},    {"osVersion", &ctx.os_version}};
  for (const auto& [key, value] : stamps) {
    // The record's own attributes win: a "roomId" among them is kept and the context's room id is
    // skipped.
    if (!*value || (*value)->empty() || attrs.contains(key)) continue;
    attrs[key] = **value;
  }
  Json body = Json::object();
  body["logText"] = text;
  body["logType"] = std::string(backend_log_type(severity));
  body["attributes"] = std::move(attrs);
  body["dashboardLog"] = dashboard;
  body["debugMode"] = ctx.debug_mode;
  return body;
}

void BackendOutput::send_record(const std::string& text, TraceSeverity severity,
                                const TraceAttributes& attributes, bool dashboard) {
  // record_body reads the endpoint again. If it was cleared in between, no body comes back and
  // nothing is sent; if it was replaced, this record still goes to the URL read here.
  const auto url = endpoint();
  if (!url) return;
  auto body = record_body(text, severity, attributes, dashboard);
  if (body && uploader_) uploader_->upload(*url, *body);
}

std::string_view backend_log_type(TraceSeverity severity) noexcept {
  switch (severity) {
    case TraceSeverity::Warning:
      return "WARN";
    case TraceSeverity::Error:
    case TraceSeverity::Critical:
      return "ERROR";
    default:
      return "INFO";
  }
}

Json trace_value_to_json(const TraceValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* f = std::get_if<double>(&value)) return std::isfinite(*f) ? Json(*f) : Json();
  const auto& json = std::get<TraceJson>(value);
  auto parsed = read_json(json.text);
  if (parsed) return std::move(*parsed);
  // Text that does not parse is uploaded as a JSON string, so a malformed attribute does not cost
  // the whole record.
  return json.text;
}

}  // namespace teleop::room

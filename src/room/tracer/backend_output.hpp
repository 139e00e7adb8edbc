// The backend output: uploads warnings, errors and failed spans to the trace endpoint the
// room configuration names, one POST of a JSON body per record, stamped with who sent it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "room/tracer/trace_output.hpp"

namespace teleop::room {

// The kind stamped as "SDK" when the device info names none.
inline constexpr std::string_view kDefaultSdkKind = "cpp";
inline constexpr std::string_view kDefaultSdkVersion = "0.0.1-beta.5";
inline constexpr std::string_view kDefaultBrand = "server";

// Who sends the uploaded records.
struct BackendContext {
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> room_id;
  std::optional<std::string> peer_id;
  std::optional<std::string> session_id;
  std::optional<std::string> model_name;
  std::optional<std::string> brand;
  std::optional<std::string> os_version;
  bool debug_mode = false;
};

struct UploaderStats {
  std::uint64_t sent = 0;      // answered with a 2xx status
  std::uint64_t failed = 0;    // network error, timeout or an error status
  std::uint64_t dropped = 0;   // queue full, or still waiting at close
  std::uint64_t rejected = 0;  // a URL that is not https (http only to a loopback host)
};

class TraceUploader {
 public:
  virtual ~TraceUploader() = default;
  // Hands one record over; never waits for the network.
  virtual void upload(const std::string& url, const Json& body) = 0;
  // Counts of what happened to the records handed over.
  virtual UploaderStats stats() const { return {}; }
  // The certificate authorities later uploads trust (empty: the system's store); each join
  // sets the ones its configuration and signalling use.
  virtual void set_ca_file(std::string /*ca_file*/) {}
};

struct UploaderOptions {
  std::size_t queue_capacity = 64;  // records waiting; more are dropped and counted
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds connect_timeout{3000};
  // A PEM file of certificate authorities to trust instead of the system's store (tests
  // with their own CA). Empty: the system's store.
  std::string ca_file;
};

// Whether records may go to `url`: https to any host, plain http only to a loopback host
// (127.0.0.0/8, ::1, localhost).
bool upload_url_allowed(const std::string& url);

// Uploads over libcurl on a worker thread of its own (started with the first record),
// one request at a time from a bounded queue, each with a timeout; no retries. Uploaders
// still open when the process exits are closed first (before the TLS library is torn
// down), so an exit waits at most one request timeout.
class HttpTraceUploader final : public TraceUploader {
 public:
  explicit HttpTraceUploader(UploaderOptions options = {});
  ~HttpTraceUploader() override;
  HttpTraceUploader(const HttpTraceUploader&) = delete;
  HttpTraceUploader& operator=(const HttpTraceUploader&) = delete;

  void upload(const std::string& url, const Json& body) override;
  UploaderStats stats() const override;
  void set_ca_file(std::string ca_file) override;
  // Drops what still waits (counted), lets the request in flight end (bounded by its
  // timeout) and joins the worker. Later uploads are dropped.
  void close();

 private:
  struct Item {
    std::string url;
    std::string body;
    std::string ca_file;  // as set when the record was handed over
  };
  void run();
  void send(const Item& item);

  UploaderOptions options_;
  // A plain mutex: the worker waits on `wake_` with it. It guards the members below and
  // options_.ca_file.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool closed_ = false;
  std::thread worker_;
  UploaderStats stats_;
};

class BackendOutput final : public TraceOutput {
 public:
  // The attributes arrive sanitised; the stamps are added as they are.
  explicit BackendOutput(std::shared_ptr<TraceUploader> uploader);

  const TraceSeveritySet& severities() const override;
  bool wants_raw_attributes() const override { return false; }
  bool follows_level() const override { return false; }
  std::uint32_t route_mask() const override { return 16; }

  void on_span_start(const std::string&, const std::string&, const std::optional<std::string>&,
                     const TraceAttributes&, TraceSeverity, bool) override {}
  void on_span_end(const std::string& span_id, const std::string& name, TraceSeverity severity,
                   std::uint64_t duration_ms, bool success, const std::string& status_text,
                   const TraceAttributes& attributes, bool dashboard) override;
  void on_log(const std::string& message, const TraceAttributes& attributes,
              const std::optional<std::string>& context_id, TraceSeverity severity,
              bool dashboard) override;
  void on_level_changed(SdkLogLevel) override {}
  void flush() override {}

  const std::shared_ptr<TraceUploader>& uploader() const { return uploader_; }
  void set_endpoint(std::optional<std::string> endpoint);  // empty: absent
  std::optional<std::string> endpoint() const;
  void set_context(BackendContext context);
  void set_session_id(std::optional<std::string> session_id);
  BackendContext context() const;

  // The body of one record, or none when no endpoint is set.
  std::optional<Json> record_body(const std::string& text, TraceSeverity severity,
                                  const TraceAttributes& attributes, bool dashboard) const;
  void send_record(const std::string& text, TraceSeverity severity,
                   const TraceAttributes& attributes, bool dashboard);

 private:
  std::shared_ptr<TraceUploader> uploader_;
  mutable Guarded<std::optional<std::string>> endpoint_{"trace endpoint poisoned"};
  mutable Guarded<BackendContext> context_{"trace context poisoned"};
};

// "WARN" for Warning, "ERROR" for Error and Critical, "INFO" otherwise.
std::string_view backend_log_type(TraceSeverity severity) noexcept;
// An attribute as uploaded: Float that is not finite as null, Json parsed when it parses.
Json trace_value_to_json(const TraceValue& value);

}  // namespace teleop::room

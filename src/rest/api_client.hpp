// ApiClient: the blocking client of the platform's REST API.
//
// One ApiClient is built for one operation and dropped after it. A call sends JSON and
// reads JSON back under one deadline for the whole call (all attempts together); a GET is
// tried a second time when the first attempt got no status, 408, 429 or a 5xx and time is
// left, a POST never. Redirects are never followed. Every failure is one ApiError whose
// message() names what was attempted, the HTTP status, the server's code and its message.
//
// The API token goes out only in the "Authorization" header, only over https (or plain
// http to a loopback host, for local servers and tests), and never into a log line or an
// error text. Used by one thread at a time; separate clients share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "rest/api_records.hpp"

namespace teleop {

// Where the client goes when neither the caller nor ZENTROVA_API_BASE names a base.
inline constexpr std::string_view kDefaultApiBase = "https://api.zentrova.io";
inline constexpr std::string_view kApiTokenVariable = env_name(EnvVar::ApiToken);
inline constexpr std::string_view kApiBaseVariable = env_name(EnvVar::ApiBase);

inline constexpr std::chrono::seconds kDefaultApiTimeout{15};
inline constexpr std::chrono::seconds kLongestApiTimeout{600};
// The least time one attempt is given, even past the deadline.
inline constexpr std::chrono::milliseconds kShortestAttempt{1};
// A response body beyond this is not read to the end (the call fails instead).
inline constexpr std::size_t kMaxApiBodyBytes = 64u << 20;

// The op texts of the calls.
inline constexpr std::string_view kOpAuthorize = "authorize";
inline constexpr std::string_view kOpBuildClient = "build the HTTP client";
inline constexpr std::string_view kOpCreateRoom = "create room";
inline constexpr std::string_view kOpStopRecording = "stop cloud recording";
inline constexpr std::string_view kOpStartRecording = "start cloud recording";
inline constexpr std::string_view kOpStartConversion = "start conversion";
inline constexpr std::string_view kOpListConversions = "list conversions";

inline constexpr std::string_view kNoTokenText = "no API token: pass one or set ZENTROVA_TOKEN";

enum class ApiErrorKind : std::uint8_t {
  Request,  // the call itself failed: transport, status, body, answer
  Config,   // a setting that is refused before anything is sent (plain http to a remote host)
};

struct ApiError {
  std::string op;                       // what was attempted ("create room", ...)
  std::optional<std::uint16_t> status;  // present whenever a response arrived
  std::optional<std::int64_t> code;     // the server's own error code
  std::string detail;                   // the failure in its own words
  ApiErrorKind kind = ApiErrorKind::Request;

  // "{op} failed: {detail}" without a status; with one "{op} failed: HTTP {status}", then
  // " (code {code})", " {detail}" when not empty, and " -- the API token is invalid or
  // expired" for a 401, or a 400 with code 4001 or 4002.
  std::string message() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

enum class HttpMethod : std::uint8_t { Get, Post };

struct ApiClientOptions {
  std::string token;     // empty or blank: ZENTROVA_TOKEN
  std::string base;      // empty or blank: ZENTROVA_API_BASE, else kDefaultApiBase
  double timeout_s = 0;  // not a positive finite number: 15 s; above 600 s: 600 s
  // A PEM file of CA certificates trusted for https instead of the system's store: for a
  // private CA or a test server. Empty: the system's store.
  std::string ca_file;
};

class ApiClient {
 public:
  // Resolves the token and the base (argument, then environment, then default), clamps the
  // timeout and builds the HTTP client. Fails with op "authorize" when there is no token or
  // the base is plain http to a host other than a loopback one (kind Config), and with op
  // "build the HTTP client" when the client cannot be made.
  static Result<ApiClient, ApiError> create(std::string_view token, std::string_view base,
                                            double timeout_s);
  static Result<ApiClient, ApiError> create(const ApiClientOptions& options);

  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ~ApiClient();

  // One call: `path` begins with "/" and is appended to the base URL. A 2xx answer gives
  // its JSON (null for an empty or blank body); everything else an ApiError with `op`.
  Result<Json, ApiError> request(HttpMethod method, std::string_view path,
                                 const std::optional<Json>& body, std::string_view op);

  // POST /v2/rooms; the new room's id.
  Result<std::string, ApiError> create_room();
  // POST /ai/v1/teleop-recordings/start, the dataset only when given.
  Result<Recording, ApiError> start_cloud_recording(std::string_view room_id,
                                                    const std::optional<Json>& dataset);
  // POST /ai/v1/teleop-recordings/end.
  Result<Recording, ApiError> end_cloud_recording(std::string_view room_id);
  // POST /ai/v1/teleop-recordings/{id}/convert; the answer as it came.
  Result<Json, ApiError> start_conversion(std::string_view recording_id, const Json& dataset);
  // GET /ai/v1/teleop-recordings/{id}/conversions; the "conversions" array.
  Result<std::vector<Json>, ApiError> list_conversions(std::string_view recording_id);

  const std::string& base_url() const { return base_url_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  struct Http;
  ApiClient(std::string token, std::string base_url, std::chrono::nanoseconds timeout,
            std::unique_ptr<Http> http);

  // One exchange within `budget`; `timed_out` is set when that budget ran out.
  Result<Json, ApiError> attempt(HttpMethod method, const std::string& url, const std::string* body,
                                 std::chrono::nanoseconds budget, std::string_view op,
                                 bool& timed_out);
  // An error with op and message, the token taken out of the message.
  ApiError failure(std::string_view op, std::optional<std::uint16_t> status,
                   std::optional<std::int64_t> code, std::string message) const;

  std::string token_;
  std::string base_url_;
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<Http> http_;
};

// The first of the two that normalises to something, else the empty text.
std::string first_base_url(std::string_view first, std::string_view second);
// The variable's value trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_nonempty(std::string_view name);
// The clamped time budget of one call.
std::chrono::nanoseconds api_timeout(double timeout_s);

// A recording id as one path segment: trimmed, refused when empty, "." or ".." or holding
// "/", "\" or "%", otherwise percent-encoded byte by byte (only A-Z a-z 0-9 - _ ~ kept).
Result<std::string, ApiError> path_segment(std::string_view op, std::string_view id);

}  // namespace teleop

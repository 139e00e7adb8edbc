/*
 * Turns one REST operation into a libcurl exchange and its outcome into JSON or an ApiError.
 * create settles token, base URL and timeout, and refuses plain http to a remote host before a
 * client exists. request fixes one deadline, encodes the body once and calls attempt, a second
 * time only for a GET whose failure may pass. attempt sets up the kept handle afresh, lets the
 * callbacks fill an Exchange on its stack, then judges status, transfer result, encoding and JSON
 * in that order. Errors from both go through failure, which takes the token out of the text.
 */
#include "rest/api_client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "core/environment.hpp"
#include "core/http/curl.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "rest/rest_text.hpp"

namespace teleop {
namespace {

constexpr std::string_view kTarget = "zentrova_teleop::api";

using Clock = std::chrono::steady_clock;

// Header value bytes other than a tab below 0x20, and DEL.
bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, and
    // so as control bytes.
    return b < 0x20 || b == 0x7F;
  });
}

// The host of a normalised base URL ("https://host:port/prefix"), without brackets.
std::string_view host_of(std::string_view base_url) {
  std::size_t start = base_url.find("://");
  std::string_view rest = start == std::string_view::npos ? base_url : base_url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    // An IPv6 literal holds colons itself, so it is cut at the bracket and not at the first colon:
    // "[::1]:8080" gives "::1".
    std::size_t close = rest.find(']');
    return close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

// The REST client's own, narrower loopback rule: the three usual names of this machine.
bool plain_http_allowed(std::string_view host) {
  // Whole names are compared, so another 127.x.x.x address does not count as loopback, while
  // "LOCALHOST" does.
  return host == "127.0.0.1" || host == "::1" || ascii_iequals(host, "localhost");
}

// The failure's own text, then its cause when it adds something.
std::string chain_text(CURLcode rc, const char* detail) {
  // The general text for the code comes first; the detail is left out when that text already
  // contains it, so a message does not say the same thing twice. A null detail is allowed, for
  // failures met before an error buffer exists.
  std::string text = curl_easy_strerror(rc);
  std::string_view cause = trim_unicode(detail != nullptr ? std::string_view(detail) : "");
  if (!cause.empty() && text.find(cause) == std::string::npos) {
    text += ": ";
    text += cause;
  }
  return text;
}

// What one attempt collects from libcurl's callbacks.
struct Exchange {
  CURL* curl = nullptr;
  bool headers_done = false;  // the final response's header block has ended
  // Kept apart from the value: a first Location with unprintable bytes stores nothing, yet still
  // keeps a later one from being taken.
  bool location_seen = false;
  std::optional<std::string> location;  // the first Location, when plain visible ASCII
  BoundedBody body{kMaxApiBodyBytes};
};

// Gives 0 while no status has been received, which the callers treat as no answer.
long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// libcurl calls this once per header line, with bytes that are not zero-terminated. Each path
// returns the full n, since any other count makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim one, or the final one): forget the previous headers.
    ex->headers_done = false;
    ex->location_seen = false;
    ex->location.reset();
    return n;
  }
  if (line.empty()) {
    // The blank line ends one header block. After an interim 100 the flag stays false; after the
    // 200 that follows it becomes true, so a later failure can be told to lie in the body.
    ex->headers_done = response_code(ex->curl) >= 200;
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || ex->location_seen) return n;
  if (!ascii_iequals(line.substr(0, colon), "location")) return n;
  ex->location_seen = true;
  const std::string_view value = trim(line.substr(colon + 1), " \t");
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  if (visible) ex->location = std::string(value);
  return n;
}

// Owns the header list, which libcurl uses without copying, so it must outlive the transfer. Do
// not copy a CurlList: both copies would free the same list.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // A failed append leaves the old list intact, so the old pointer is kept for the destructor to
    // free.
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

std::string_view method_name(HttpMethod method) {
  return method == HttpMethod::Get ? "GET" : "POST";
}

}  // namespace

// ---------------------------------------------------------------------------
// ApiError

std::string ApiError::message() const {
  // For example, op "create room", status 400, code 4001 and detail "bad token" give "create room
  // failed: HTTP 400 (code 4001) bad token -- the API token is invalid or expired". Without a
  // status the code is not shown.
  std::string out = op + " failed: ";
  if (!status) return out + detail;
  out += fmt::format("HTTP {}", *status);
  if (code) out += fmt::format(" (code {})", *code);
  if (!detail.empty()) {
    out += ' ';
    out += detail;
  }
  if (*status == 401 || (*status == 400 && code && (*code == 4001 || *code == 4002))) {
    out += " -- the API token is invalid or expired";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Free helpers

std::string first_base_url(std::string_view first, std::string_view second) {
  if (auto a = normalize_base_url(first)) return *a;
  if (auto b = normalize_base_url(second)) return *b;
  return {};
}

std::optional<std::string> env_nonempty(EnvVar var) {
  const auto raw = read_env(var);
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string_view t = trim_unicode(*raw);
  if (t.empty()) return std::nullopt;
  // The copy is needed because t points into raw, which ends with this function.
  return std::string(t);
}

std::chrono::nanoseconds api_timeout(double timeout_s) {
  // Infinity and NaN also take the default, not the longest timeout.
  if (!std::isfinite(timeout_s) || timeout_s <= 0) return kDefaultApiTimeout;
  // Capping before the conversion keeps the product at 6e11 or less, well within 64 bits: 1000
  // becomes 600 s, 0.25 becomes 250000000 ns. A tiny positive value can round to 0 ns; request
  // still gives its attempt the shortest budget.
  const double capped = std::min(timeout_s, static_cast<double>(kLongestApiTimeout.count()));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(capped * 1e9)));
}

// ---------------------------------------------------------------------------
// ApiClient

struct ApiClient::Http {
  // Lives as long as the client, so a second attempt or a later call can reuse an open connection.
  CurlEasy curl;
  std::string ca_file;
  bool loopback = false;
};

ApiClient::ApiClient(std::string token, std::string base_url, std::chrono::nanoseconds timeout,
                     std::unique_ptr<Http> http)
    : token_(std::move(token)),
      base_url_(std::move(base_url)),
      timeout_(timeout),
      http_(std::move(http)) {}

// The moves and the destructor are defined here because unique_ptr needs the complete Http type to
// delete it, and the header only declares it.
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;

Result<ApiClient, ApiError> ApiClient::create(std::string_view token, std::string_view base,
                                              double timeout_s) {
  ApiClientOptions options;
  options.token = std::string(token);
  options.base = std::string(base);
  options.timeout_s = timeout_s;
  return create(options);
}

Result<ApiClient, ApiError> ApiClient::create(const ApiClientOptions& options) {
  std::string token(trim_unicode(options.token));
  if (token.empty()) {
    if (auto env = env_nonempty(EnvVar::ApiToken)) token = std::move(*env);
  }
  if (token.empty())
    return err(ApiError{std::string(kOpAuthorize), {}, {}, std::string(kNoTokenText)});

  std::string candidate(trim_unicode(options.base));
  if (candidate.empty()) candidate = env_nonempty(EnvVar::ApiBase).value_or("");
  // A base that does not normalise is passed over without an error, and the client goes to the
  // default one.
  std::string base_url = first_base_url(candidate, kDefaultApiBase);

  // Building the HTTP client.
  const std::chrono::nanoseconds timeout = api_timeout(options.timeout_s);
  const bool loopback = plain_http_allowed(host_of(base_url));
  if (base_url.starts_with("http://") && !loopback) {
    // The message quotes the base URL, so the token is taken out in case the URL contains it. This
    // error is built by hand, as failure needs a finished client.
    return err(ApiError{std::string(kOpAuthorize),
                        {},
                        {},
                        redact(fmt::format("refusing to send the API token over plain http to {}: "
                                           "use https (plain http is only for a loopback host)",
                                           base_url),
                               token),
                        ApiErrorKind::Config});
  }
  auto fail_build = [](std::string message) {
    return err(ApiError{std::string(kOpBuildClient), {}, {}, std::move(message)});
  };
  if (CURLcode rc = curl_ready(); rc != CURLE_OK) return fail_build(chain_text(rc, nullptr));
  auto http = std::make_unique<Http>();
  http->curl.reset(curl_easy_init());
  if (!http->curl) return fail_build("could not create a libcurl handle");
  http->loopback = loopback;
  if (!options.ca_file.empty()) {
    // Only opening the file is tested, to report a wrong path now and not at the first request;
    // its contents are not looked at here.
    std::ifstream probe(options.ca_file);
    if (!probe) return fail_build(fmt::format("cannot read the CA file {}", options.ca_file));
    http->ca_file = options.ca_file;
  }
  return ApiClient(std::move(token), std::move(base_url), timeout, std::move(http));
}

ApiError ApiClient::failure(std::string_view op, std::optional<std::uint16_t> status,
                            std::optional<std::int64_t> code, std::string message) const {
  return ApiError{std::string(op), status, code, redact(std::move(message), token_)};
}

Result<Json, ApiError> ApiClient::request(HttpMethod method, std::string_view path,
                                          const std::optional<Json>& body, std::string_view op) {
  const std::string url = base_url_ + std::string(path);
  // Set once, outside the loop, so both attempts share it: with 15 s, a GET that gets a 503 after
  // 4 s has about 11 s left for the second try.
  const Clock::time_point deadline = Clock::now() + timeout_;
  if (has_control_byte(token_)) {
    // It could split the header; nothing is sent.
    return err(failure(op, {}, {},
                       "the API token is not a valid header value: it holds a control character"));
  }
  // Encoded once and kept outside the loop, because attempt hands libcurl a pointer to these
  // bytes.
  std::optional<std::string> encoded;
  if (body) encoded = write_json(*body);

  // A POST that seems to have failed may already have taken effect on the server, so repeating it
  // could do the work twice.
  int retries_left = method == HttpMethod::Get ? 1 : 0;
  for (int n = 1;; ++n) {
    const auto remaining =
        std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()),
                 std::chrono::nanoseconds(0));
    // The floor also keeps the timeout from reaching 0, which libcurl reads as no limit.
    const auto budget = std::max<std::chrono::nanoseconds>(remaining, kShortestAttempt);
    bool timed_out = false;
    auto result = attempt(method, url, encoded ? &*encoded : nullptr, budget, op, timed_out);
    if (result.ok()) {
      TLOG_DEBUG(kTarget, "{}: {} {} answered (attempt {})", op, method_name(method), path, n);
      return result;
    }
    const ApiError& e = result.error();
    TLOG_DEBUG(kTarget, "{}: {} {} attempt {}: {}", op, method_name(method), path, n, e.message());
    // No status covers connection failures and bodies that broke off. Malformed JSON in a 200
    // keeps its status and is not retried, nor is a redirect or a 404.
    const bool retryable = !e.status || *e.status == 408 || *e.status == 429 || *e.status >= 500;
    // An attempt that ran out of time had the rest of the call's time (curl's timer may fire
    // a moment before the deadline by this clock): the call's time is spent, no retry.
    if (retries_left > 0 && retryable && !timed_out && Clock::now() < deadline) {
      --retries_left;
      continue;
    }
    return result;
  }
}

Result<Json, ApiError> ApiClient::attempt(HttpMethod method, const std::string& url,
                                          const std::string* body, std::chrono::nanoseconds budget,
                                          std::string_view op, bool& timed_out) {
  CURL* curl = http_->curl.get();
  // Clears the options of the previous attempt, such as its POST body, but keeps open connections.
  // Every option must therefore be set again below.
  curl_easy_reset(curl);
  char detail[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.curl = curl;
  ex.body.unread_redirects_of = curl;  // a redirect's body is never needed

  CurlList headers;
  // The bare "Expect:" removes the header libcurl may add to larger POSTs, which would make it
  // wait for a 100 answer before sending the body.
  bool listed = headers.add("Authorization: " + token_) && headers.add("Expect:");
  if (body != nullptr) {
    listed = listed && headers.add("Content-Type: application/json");
  } else if (method == HttpMethod::Post) {
    listed = listed && headers.add("Content-Type:");  // no form type for an empty POST
  }
  if (!listed) return err(failure(op, {}, {}, "out of memory building the request headers"));

  // Whole milliseconds, rounded up: an attempt that times out has used the call's time.
  const auto budget_ms =
      std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(budget).count(), 1);
  curl_apply(curl, {url, http_->ca_file, std::chrono::milliseconds(budget_ms), {}});
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_collect_body(curl, ex.body);
  // The empty string also overrides proxy environment variables; otherwise a token meant for this
  // machine could leave it over plain http.
  if (http_->loopback) curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never via a proxy
  if (method == HttpMethod::Get) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy the bytes, so the body must live until the
    // transfer ends. The empty text stands in for a missing body because a null pointer would make
    // libcurl ask its read callback for data.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
  }

  const CURLcode rc = curl_easy_perform(curl);
  const long code = response_code(curl);
  // Keep no pointer to this frame's buffers in the handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  // Checked before rc, so a redirect is reported with its status and target even when the transfer
  // ended with an error in its body.
  if (code >= 300 && code <= 399) {
    return err(
        failure(op, static_cast<std::uint16_t>(code), {},
                fmt::format("redirect to {} not followed", ex.location.value_or("no Location"))));
  }
  if (rc != CURLE_OK) {
    timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // The headers came through but the body did not. The error carries no status, so request may
    // try a GET again unless the time ran out.
    if (ex.headers_done && code >= 200) {
      std::string why = ex.body.too_large
                            ? fmt::format("response body larger than {} bytes", kMaxApiBodyBytes)
                            : chain_text(rc, detail);
      return err(failure(op, {}, {}, "unreadable body: " + why));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return err(failure(op, {}, {}, "timed out"));
    return err(failure(op, {}, {}, chain_text(rc, detail)));
  }
  // Also ensures that the narrowing to 16 bits below loses nothing.
  if (code < 100 || code > 999) return err(failure(op, {}, {}, "no HTTP status in the answer"));
  const auto status = static_cast<std::uint16_t>(code);
  // Error answers are checked too, and keep their status: a 500 with such a body can still be
  // retried.
  if (!is_valid_utf8(ex.body.bytes)) return err(failure(op, status, {}, "body was not UTF-8"));
  if (status >= 200 && status <= 299) {
    if (trim_unicode(ex.body.bytes).empty()) return Json(nullptr);
    auto parsed = read_json(ex.body.bytes);
    if (!parsed) return err(failure(op, status, {}, "malformed JSON: " + parsed.error().message()));
    return std::move(parsed).value();
  }
  ErrorBody decoded = read_error_body(ex.body.bytes);
  // The server's text may echo the token, so it too goes through failure.
  return err(failure(op, status, decoded.code, std::move(decoded.message)));
}

}  // namespace teleop

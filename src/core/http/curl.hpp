// The one libcurl set-up every HTTP client of the library starts from: process-wide
// initialisation, an easy handle with the shared safety options, a byte-bounded body and
// the URL checks the callers make before sending anything.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace teleop {

// libcurl's process-wide set-up, run once before the first handle; its outcome.
CURLcode curl_ready() noexcept;

struct CurlEasyFree {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct CurlSetup {
  std::string url;
  std::string ca_file;                           // a PEM bundle instead of the system's store
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: no limit
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
};

// The options every exchange uses: the URL; http and https only; redirects never
// followed; no signals; TLS peer and host name verified; the CA file when one is given;
// the time limits when set. libcurl keeps copies of the texts.
void curl_apply(CURL* curl, const CurlSetup& setup);

// A new easy handle with curl_apply done; null when libcurl cannot make one (or could
// not be set up).
CurlEasy curl_easy_for(const CurlSetup& setup);

// A response body kept up to a byte bound: past it the transfer ends (libcurl reports a
// write error) and `too_large` tells why.
struct BoundedBody {
  explicit BoundedBody(std::size_t max_bytes) : limit(max_bytes) {}
  std::size_t limit;
  std::string bytes;
  bool too_large = false;
  // When set, the body of a redirect (3xx) of this handle is never read: the transfer
  // ends at its first byte.
  CURL* unread_redirects_of = nullptr;
};

// Points the handle's body callback at `body`.
void curl_collect_body(CURL* curl, BoundedBody& body);

// The scheme and the host of a URL as libcurl reads it (an IPv6 host in brackets).
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> url_parts(const std::string& url);

// "localhost" (any case), an IPv4 address in 127.0.0.0/8 or the IPv6 loopback.
bool is_loopback_host(std::string_view host);

}  // namespace teleop

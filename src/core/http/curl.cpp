/*
 * Prepares libcurl handles for the HTTP clients and checks URLs before use. Handle creation and
 * URL parsing both go through curl_ready first, so a failed global set-up yields an empty result
 * instead of a call into an uninitialised library.
 */
#include "core/http/curl.hpp"

#include <arpa/inet.h>

#include "core/text.hpp"

namespace teleop {
namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<BoundedBody*>(user);
  const std::size_t n = size * count;
  if (body->unread_redirects_of != nullptr) {
    long code = 0;
    curl_easy_getinfo(body->unread_redirects_of, CURLINFO_RESPONSE_CODE, &code);
    // Returning 0 for a non-empty chunk ends the transfer; too_large stays false, so the caller
    // can tell this from an oversized body.
    if (code >= 300 && code <= 399) return 0;
  }
  // Testing n first keeps limit - n from wrapping. With a limit of 100 and 60 bytes held, 40 more
  // fit exactly and 41 are refused.
  if (n > body->limit || body->bytes.size() > body->limit - n) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

}  // namespace

CURLcode curl_ready() noexcept {
  // The static runs the initialisation once, even with concurrent first callers, and a failure is
  // remembered, not retried.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

void curl_apply(CURL* curl, const CurlSetup& setup) {
  curl_easy_setopt(curl, CURLOPT_URL, setup.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!setup.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, setup.ca_file.c_str());
  if (setup.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(setup.timeout.count()));
  }
  if (setup.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(setup.connect_timeout.count()));
  }
}

CurlEasy curl_easy_for(const CurlSetup& setup) {
  if (curl_ready() != CURLE_OK) return nullptr;
  CurlEasy curl(curl_easy_init());
  if (curl) curl_apply(curl.get(), setup);
  return curl;
}

void curl_collect_body(CURL* curl, BoundedBody& body) {
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  // The handle keeps only this pointer, so the body must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
}

std::optional<UrlParts> url_parts(const std::string& url) {
  if (curl_ready() != CURLE_OK) return std::nullopt;
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    // Copies both texts before they are freed below. If a step failed, the pointers may still be
    // null, which curl_free accepts.
    parts = UrlParts{scheme, host};
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost") || host == "[::1]" || host == "::1") return true;
  in_addr v4{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace teleop

#include "room/client/http_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/thread.hpp"

namespace teleop::room {
namespace {

void curl_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool loopback_host(std::string host) {
  for (auto& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// Empty when the URL may be fetched, else why not.
std::string check_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return "out of memory";
  std::string refusal;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    refusal = "malformed URL";
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
      refusal = "malformed URL";
    } else {
      const std::string s(scheme);
      if (s == "http" && !loopback_host(host)) {
        refusal = "refusing plain http to a remote host: the request carries the room token";
      } else if (s != "http" && s != "https") {
        refusal = "unsupported URL scheme";
      }
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return refusal;
}

struct Exchange {
  std::optional<Result<HttpResponse, std::string>> outcome;  // written before the signal
  std::string body;
  bool too_large = false;
  std::atomic<bool> abort{false};
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex->body.size() + n > kMaxHttpBodyBytes) {
    ex->too_large = true;
    return 0;  // ends the transfer
  }
  ex->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->abort.load() ? 1 : 0;
}

Result<HttpResponse, std::string> perform(const HttpRequest& request, Exchange& ex) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return err(std::string("could not create an HTTP handle"));
  char detail[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (ex.too_large) {
    return err("response body larger than " + std::to_string(kMaxHttpBodyBytes) + " bytes");
  }
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] != '\0') text += std::string(": ") + detail;
    return err(std::move(text));
  }
  return HttpResponse{status, std::move(ex.body)};
}

using Outcome = Result<HttpResponse, std::string>;
using Done = net::experimental::concurrent_channel<void(boost::system::error_code)>;

// Joins the worker when the awaiting step ends, aborting the transfer first if the step
// ends early.
struct WorkerJoin {
  std::shared_ptr<Exchange> ex;
  std::thread worker;
  ~WorkerJoin() {
    ex->abort = true;
    if (worker.joinable()) worker.join();
  }
};

}  // namespace

Task<Result<HttpResponse, std::string>> http_fetch(HttpRequest request) {
  curl_init_once();
  if (auto refusal = check_url(request.url); !refusal.empty()) co_return err(refusal);
  auto executor = co_await net::this_coro::executor;
  auto done = std::make_shared<Done>(executor, 1);
  auto ex = std::make_shared<Exchange>();
  WorkerJoin join{ex, {}};
  auto worker = start_named_thread("room-http", [request = std::move(request), ex, done] {
    ex->outcome = perform(request, *ex);
    done->try_send(boost::system::error_code{});
  });
  if (!worker) co_return err("could not start the HTTP worker: " + worker.error().message());
  join.worker = std::move(worker).value();
  auto [ec] = co_await done->async_receive(net::as_tuple(net::use_awaitable));
  if (ec || !ex->outcome) co_return err(std::string("request cancelled"));
  co_return std::move(*ex->outcome);
}

std::string_view http_reason_phrase(long status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace teleop::room

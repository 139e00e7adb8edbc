/*
 * Runs one blocking libcurl transfer on a thread of its own while the calling coroutine waits on a
 * channel. http_fetch first refuses addresses it must not contact, then starts the worker, which
 * stores its outcome in a shared Exchange and signals the channel. The coroutine reads the outcome
 * only after that signal. If the wait ends early, the guard object raises the abort flag, which
 * the progress callback reports to libcurl, and then joins the thread. The join happens on the
 * thread that runs the coroutine, so a cancelled step holds it until libcurl notices the flag.
 */
#include "room/client/http_fetch.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/http/curl.hpp"
#include "core/thread.hpp"
#include "room/runtime/live_executor.hpp"

namespace teleop::room {
namespace {

// Empty when the URL may be fetched, else why not.
std::string check_url(const std::string& url) {
  const auto parts = url_parts(url);
  if (!parts) return "malformed URL";
  // Plain http passes only for a loopback host. Other schemes, ftp for example, fall through to
  // the last test and are refused there.
  if (parts->scheme == "http" && !is_loopback_host(parts->host)) {
    return "refusing plain http to a remote host: the request carries the room token";
  }
  if (parts->scheme != "http" && parts->scheme != "https") return "unsupported URL scheme";
  return {};
}

// Shared by the coroutine and the worker. The worker alone fills the outcome and the body, and the
// abort flag is atomic because the other side sets it during the transfer.
struct Exchange {
  std::optional<Result<HttpResponse, std::string>> outcome;  // written before the signal
  BoundedBody body{kMaxHttpBodyBytes};
  std::atomic<bool> abort{false};
};

// A non-zero return makes libcurl abandon the transfer. It calls this about once a second when
// little is moving, so an abort can take that long to be seen.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->abort.load() ? 1 : 0;
}

Result<HttpResponse, std::string> perform(const HttpRequest& request, Exchange& ex) {
  CurlEasy handle = curl_easy_for({request.url, request.ca_file, {}, {}});
  if (!handle) return err(std::string("could not create an HTTP handle"));
  CURL* curl = handle.get();
  // libcurl writes into this stack buffer during the transfer, so the option is cleared again
  // before the handle is released.
  char detail[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // libcurl copies the string, so the temporary may die here. The list itself is not copied and
    // must outlive the transfer.
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_collect_body(curl, ex.body);
  // Progress callbacks are off by default; without this line on_progress would not run and an
  // abort would go unseen.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The body is not copied, so the request must stay alive until the transfer returns. The
    // explicit size lets it contain zero bytes.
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
  handle.reset();
  curl_slist_free_all(headers);
  // Tested before the transfer code, so an oversized body is reported as such whatever code
  // libcurl returned. The limit is 4 << 20, that is 4194304 bytes.
  if (ex.body.too_large) {
    return err("response body larger than " + std::to_string(kMaxHttpBodyBytes) + " bytes");
  }
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] != '\0') text += std::string(": ") + detail;
    return err(std::move(text));
  }
  // The status is passed on unjudged: telling a 404 from a 200 is left to the caller.
  return HttpResponse{status, std::move(ex.body.bytes)};
}

using Outcome = Result<HttpResponse, std::string>;
using Done = net::experimental::concurrent_channel<void(boost::system::error_code)>;

// Joins the worker when the awaiting step ends, aborting the transfer first if the step
// ends early.
struct WorkerJoin {
  std::shared_ptr<Exchange> ex;
  std::thread worker;
  ~WorkerJoin() {
    // Raised before the join, which would otherwise last as long as the transfer. After a normal
    // end the flag has no effect.
    ex->abort = true;
    // Not joinable when the thread failed to start, and joining it then would throw.
    if (worker.joinable()) worker.join();
  }
};

}  // namespace

Task<Result<HttpResponse, HttpFetchError>> http_fetch(HttpRequest request) {
  if (auto refusal = check_url(request.url); !refusal.empty()) {
    co_return err(HttpFetchError{std::move(refusal)});
  }
  auto executor = co_await net::this_coro::executor;
  // Room for one signal, so a worker that finishes before the coroutine starts to receive does not
  // lose its wake-up.
  auto done = std::make_shared<Done>(executor, 1);
  auto ex = std::make_shared<Exchange>();
  // Built before the thread starts, so that every way out of the coroutine from here on passes
  // through the join.
  WorkerJoin join{ex, {}};
  // The worker may finish while the runtime ends (its context tearing the awaiting step
  // down): it signals only while that context lives.
  auto worker = start_named_thread(
      "room-http", [request = std::move(request), ex, done, live = LiveExecutor(executor)] {
        ex->outcome = perform(request, *ex);
        (void)live.while_alive([&] { done->try_send(boost::system::error_code{}); });
      });
  if (!worker) {
    co_return err(HttpFetchError{"could not start the HTTP worker: " + worker.error().message()});
  }
  join.worker = std::move(worker).value();
  // as_tuple delivers a cancellation as an error code instead of an exception, so it becomes an
  // ordinary HttpFetchError below.
  auto [ec] = co_await done->async_receive(net::as_tuple(net::use_awaitable));
  if (ec || !ex->outcome) co_return err(HttpFetchError{"request cancelled"});
  if (!*ex->outcome) co_return err(HttpFetchError{std::move(*ex->outcome).error()});
  co_return std::move(*ex->outcome).value();
}

// The views point at string literals and so stay valid. A code without an entry, such as 299,
// gives an empty view.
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

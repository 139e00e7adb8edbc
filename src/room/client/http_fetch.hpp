// One HTTP(S) exchange for the room client, awaited on the runtime without blocking it:
// libcurl runs on a worker thread of its own that the awaiting coroutine joins. When the
// awaiting step is cancelled (a deadline ran out) the transfer is aborted and the worker
// joined before the step ends.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

// A body beyond this is not read to the end (the exchange fails instead).
inline constexpr std::size_t kMaxHttpBodyBytes = 4u << 20;

struct HttpRequest {
  std::string method = "POST";  // "POST" or "GET"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string ca_file;  // extra CA bundle; empty: the system's store
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Why an exchange gave no response: libcurl's own description, a refused address, a body
// beyond kMaxHttpBodyBytes, a cancelled step.
struct HttpFetchError {
  std::string detail;
  const std::string& message() const noexcept { return detail; }
};

// The response, or why there is none. Plain http is allowed only to a loopback host;
// redirects are not followed.
Task<Result<HttpResponse, HttpFetchError>> http_fetch(HttpRequest request);

// "Not Found" for 404 and the other standard phrases; empty for an unknown code.
std::string_view http_reason_phrase(long status) noexcept;

}  // namespace teleop::room

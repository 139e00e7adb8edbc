// Remote procedure calls between peers.
//
// Requests ({"op":"rpc"}) and replies ({"op":"rpc_reply"}) are JSON control
// messages on the control topic. RpcClient keeps the caller's pending calls,
// RpcServer the callee's duplicate filter; both are plain values owned by a core
// and used under its lock. Waiting for replies and running procedures belong to
// the runtimes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace teleop {

inline constexpr std::size_t kRpcMaxPending = 64;
inline constexpr std::size_t kRpcRecentRequests = 64;
inline constexpr std::string_view kRpcFailedText = "rpc failed";

// A call that failed: the failure message a handler gave or a reply carried.
struct RpcFailure {
  std::string detail;

  const std::string& message() const noexcept { return detail; }
  friend bool operator==(const RpcFailure&, const RpcFailure&) = default;
};

// Outcome of a call, from a handler or in a reply: a JSON result or a failure message.
using RpcOutcome = Result<Json, RpcFailure>;

// A parsed control message.
struct RpcRequest {
  std::uint64_t id = 0;
  std::string method;
  Json payload;  // null when absent
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};
struct RpcReply {
  std::uint64_t id = 0;
  RpcOutcome outcome;
  friend bool operator==(const RpcReply&, const RpcReply&) = default;
};
using RpcEnvelope = std::variant<RpcRequest, RpcReply>;

// A call just made: its id and the request object to publish.
struct RpcCall {
  std::uint64_t id = 0;
  Json request;
};

struct RpcPending {
  std::uint64_t id = 0;
  std::string peer;
};

// The caller's side: id counter, pending calls (at most 64, oldest first) and the
// reply counters.
class RpcClient {
 public:
  // Makes the next id (the first is 1), records it as pending for `peer` (evicting
  // the oldest pending call when 64 are pending) and builds the request.
  RpcCall call(std::string_view peer, std::string_view method, Json payload);

  // True when a pending call with this id was sent to this peer; it is then
  // removed. Otherwise counts the reply as ignored (no such id) or as from the
  // wrong peer (the call stays pending).
  bool match_reply(std::uint64_t id, std::string_view peer);

  const std::vector<RpcPending>& pending() const noexcept { return pending_; }
  std::uint64_t next_id() const noexcept { return next_id_; }
  std::uint64_t replies_ignored() const noexcept { return replies_ignored_; }
  std::uint64_t replies_wrong_peer() const noexcept { return replies_wrong_peer_; }

 private:
  std::vector<RpcPending> pending_;
  std::uint64_t next_id_ = 0;
  std::uint64_t replies_ignored_ = 0;
  std::uint64_t replies_wrong_peer_ = 0;
};

// The callee's side: the last 64 requests seen, to run each request once.
class RpcServer {
 public:
  // True for a (peer, id) seen for the first time (it is remembered); false for a
  // repeat, which is counted.
  bool check_request(std::string_view peer, std::uint64_t id);

  // The reply object for a request; keeps no state.
  static Json reply(std::uint64_t id, std::string_view peer, const RpcOutcome& outcome);

  std::uint64_t requests_deduped() const noexcept { return requests_deduped_; }
  std::size_t recent_count() const noexcept { return recent_.size(); }

 private:
  std::deque<std::pair<std::string, std::uint64_t>> recent_;
  std::uint64_t requests_deduped_ = 0;
};

// The RPC record a core owns.
struct RpcRecord {
  RpcClient client;
  RpcServer server;
};

// Reads an already parsed control message; nullopt when it is not an RPC
// message (or a malformed one). Never throws.
std::optional<RpcEnvelope> parse_rpc_envelope(const Json& message);

// Reads control-message text from a peer (depth-limited reader); nullopt when
// the text is not JSON or not an RPC message.
std::optional<RpcEnvelope> parse_rpc_text(std::string_view text);

// Reads a lease number: a non-negative JSON integer below 2^32, or a string of
// hexadecimal digits (optional leading "+") with a value below 2^32.
std::optional<std::uint32_t> read_u32_field(const Json& value);

// The "teleop-rpc" statistics object; nullopt while all three counters are 0.
std::optional<Json> rpc_stats(const RpcClient& client, const RpcServer& server, double timestamp);
inline std::optional<Json> rpc_stats(const RpcRecord& rpc, double timestamp) {
  return rpc_stats(rpc.client, rpc.server, timestamp);
}

}  // namespace teleop

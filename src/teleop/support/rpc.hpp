// Remote procedure calls answered and made by the follower runtime.
//
// A peer asks the robot to do something that is not a joint command (go home,
// calibrate, switch task); the host registers one handler per method name, and the
// runtime calls it on the host thread from the tick that drained the request.
#pragma once

#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/protocol/rpc.hpp"
#include "core/result.hpp"

namespace teleop {

// A host handler: (method, payload) -> answer, or a failure message.
using RpcHandler = std::function<RpcOutcome(const std::string& method, const Json& payload)>;

// The error of FollowerRuntime::perform_rpc.
struct RpcError {
  enum class Kind : std::uint8_t { Timeout = 0, Failed = 1 };

  Kind kind = Kind::Failed;
  std::string peer;  // Timeout only
  std::string method;
  double timeout_s = 0;  // Timeout only
  std::string detail;    // Failed only: the peer's or the handler's text

  static RpcError timeout(std::string peer, std::string method, double timeout_s) {
    return {Kind::Timeout, std::move(peer), std::move(method), timeout_s, {}};
  }
  static RpcError failed(std::string method, std::string detail) {
    return {Kind::Failed, {}, std::move(method), 0, std::move(detail)};
  }

  // "rpc {method} to {peer} timed out after {timeout_s}s" (shortest round-trip decimal,
  // 2.0 as "2") or "rpc {method} failed: {detail}".
  std::string message() const;
};

// The shortest decimal text that reads back as `v` (2.0 -> "2", 0.5 -> "0.5").
std::string shortest_decimal(double v);

// Calls a host handler and turns an exception it throws into a failure message, so
// nothing the host raises escapes into the runtime.
RpcOutcome call_rpc_handler(const RpcHandler& handler, const std::string& method,
                            const Json& payload);

}  // namespace teleop

/*
 * Builds the texts of failed calls and runs host handlers behind a catch-all.
 */
#include "teleop/support/rpc.hpp"

#include <charconv>
#include <cmath>
#include <exception>

#include <fmt/format.h>

namespace teleop {

std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The longest shortest form of a double has 24 characters (-2.2250738585072014e-308), so 64
  // always suffice and `res.ec` needs no check.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string RpcError::message() const {
  if (kind == Kind::Timeout) {
    return fmt::format("rpc {} to {} timed out after {}s", method, peer,
                       shortest_decimal(timeout_s));
  }
  return fmt::format("rpc {} failed: {}", method, detail);
}

RpcOutcome call_rpc_handler(const RpcHandler& handler, const std::string& method,
                            const Json& payload) {
  // Calling an empty std::function would throw bad_function_call, whose text does not name the
  // method.
  if (!handler) return err(RpcFailure{fmt::format("no handler for rpc method {}", method)});
  try {
    return handler(method, payload);
  } catch (const std::exception& e) {
    return err(RpcFailure{e.what()});
  } catch (...) {
    return err(RpcFailure{"rpc handler failed"});
  }
}

}  // namespace teleop

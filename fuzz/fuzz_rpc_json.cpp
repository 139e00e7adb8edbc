// Control-message text from a peer into the RPC readers. Every input must be
// answered without a crash, an escaping exception or undefined behaviour, and
// what the readers accept must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/protocol/rpc.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = read_json(text);
  const auto envelope = parse_rpc_text(text);
  // JSON text never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) require(!parsed && !envelope);
  if (!parsed) {
    require(!envelope.has_value());
    return 0;
  }
  const Json& message = *parsed;

  // Lease readers run over every member the control-message readers look at.
  if (message.is_object()) {
    for (const auto& [key, value] : message.items()) (void)read_u32_field(value);
  } else {
    (void)read_u32_field(message);
  }

  if (!envelope) return 0;
  RpcRecord rpc;
  if (const auto* request = std::get_if<RpcRequest>(&*envelope)) {
    require(rpc.server.check_request("peer", request->id));
    require(!rpc.server.check_request("peer", request->id));
    // Answer it, and read the answer back.
    const Json reply = RpcServer::reply(request->id, "peer", RpcOutcome(request->payload));
    const auto back = parse_rpc_text(write_json(reply));
    require(back.has_value() && std::holds_alternative<RpcReply>(*back));
    require(std::get<RpcReply>(*back).id == request->id);
    // The same call made from this side reads back as the same request (the
    // payload compared as text: invalid UTF-8 is replaced on writing).
    const RpcCall call = rpc.client.call("peer", request->method, request->payload);
    const auto again = parse_rpc_text(write_json(call.request));
    require(again.has_value() && std::holds_alternative<RpcRequest>(*again));
    require(write_json(std::get<RpcRequest>(*again).payload) == write_json(request->payload));
  } else {
    const auto& reply = std::get<RpcReply>(*envelope);
    require(!rpc.client.match_reply(reply.id, "peer"));
    require(rpc.client.replies_ignored() == 1);
    const Json rebuilt = RpcServer::reply(reply.id, "peer", reply.outcome);
    const auto back = parse_rpc_text(write_json(rebuilt));
    require(back.has_value() && std::holds_alternative<RpcReply>(*back));
    require(std::get<RpcReply>(*back).outcome.ok() == reply.outcome.ok());
    (void)rpc_stats(rpc, 0.0);
  }
  return 0;
}

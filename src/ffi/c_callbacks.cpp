/*
 * Wraps a C function pointer and its user data as the runtime's RPC handler: method and payload go
 * out as C strings, and the returned flag and text come back as an outcome.
 */
#include "ffi/c_callbacks.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "ffi/adapters.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/guard.hpp"

namespace teleop {

RpcHandler c_rpc_handler(CRpcHandlerFn fn, void* user_data, std::uint64_t handle_id) {
  return [fn, user_data, handle_id](const std::string& method, const Json& payload) -> RpcOutcome {
    if (!fn) return err(RpcFailure{"rpc handler failed"});
    const std::string m = to_c_string(method);
    const std::string p = to_c_string(write_json(payload));
    char* out = nullptr;
    bool ok = false;
    {
      CallbackScope scope(handle_id);
      ok = fn(user_data, m.c_str(), p.c_str(), &out);
    }
    // A null output reads as empty text, so a success without an answer still goes through
    // parse_rpc_answer, while a failure without text gets the fixed message below.
    const std::string text = out ? utf8_lossy(std::string_view(out)) : std::string();
    if (ok) return parse_rpc_answer(text);
    if (!text.empty()) return err(RpcFailure{text});
    return err(RpcFailure{"rpc handler failed"});
  };
}

void register_c_rpc(FollowerHandle& handle, const std::string& method, CRpcHandlerFn fn,
                    void* user_data) {
  if (!fn) return;
  handle.register_rpc_handler(method, c_rpc_handler(fn, user_data, handle.frame_handle()));
}

}  // namespace teleop

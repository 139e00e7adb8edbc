// Callback shapes of C hosts, for the C interface.
//
// A C host cannot implement the C++ callback interfaces of callbacks.hpp; it hands
// plain function pointers and an opaque user-data pointer instead. The C++ handle
// headers know nothing of these shapes: the functions below adapt them to the handles.
#pragma once

#include <cstdint>
#include <string>

#include "teleop/support/rpc.hpp"

namespace teleop {

class FollowerHandle;

// A C host's RPC handler: true with *out_json set to the answer, or false with an
// optional failure text in *out_json. The output stays the host's; the library copies it.
using CRpcHandlerFn = bool (*)(void* user_data, const char* method, const char* payload_json,
                               char** out_json);

// The runtime's handler over a C handler. `handle_id` marks the calling thread as inside
// the host's callback while it runs.
RpcHandler c_rpc_handler(CRpcHandlerFn fn, void* user_data, std::uint64_t handle_id = 0);

// Installs `fn` with `user_data` as the handler of `method` in the handle's connected
// session, replacing any earlier one. A null `fn`, a handle without a session and a
// call from inside one of the handle's own callbacks install nothing.
void register_c_rpc(FollowerHandle& handle, const std::string& method, CRpcHandlerFn fn,
                    void* user_data);

}  // namespace teleop

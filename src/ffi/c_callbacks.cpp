#include "ffi/c_callbacks.hpp"

#include "ffi/follower_handle.hpp"

namespace teleop {

void register_c_rpc(FollowerHandle& handle, const std::string& method, CRpcHandlerFn fn,
                    void* user_data) {
  if (!fn) return;
  handle.register_rpc_handler(method, c_rpc_handler(fn, user_data, handle.frame_handle()));
}

}  // namespace teleop

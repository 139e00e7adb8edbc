// Adapters from the host's callbacks to the runtimes' interfaces.
//
// CallbackArm is the follower runtime's ArmDriver over the host's ArmCallbacks;
// CallbackOperator the leader runtime's OperatorSource over OperatorCallbacks. The
// RPC and cloud-hook adapters give the follower runtime its handler shapes. Every
// host error becomes its display text; nothing a host throws passes through.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ffi/callbacks.hpp"
#include "ffi/frames.hpp"
#include "teleop/follower/cloud_gate.hpp"
#include "teleop/follower/follower_runtime_arm.hpp"
#include "teleop/leader/leader_runtime.hpp"
#include "teleop/support/rpc.hpp"

namespace teleop {

// The text of whatever a host callback threw: a TeleopError's display text, a
// std::exception's what(), or "host callback failed".
std::string describe_current_exception() noexcept;

// A host callback that fails while a value is needed (descriptor(), limits(),
// read_images(), telemetry()) is noted in the HostArmState with the host's own text, and
// the handle ends the call that needed it (connect, tick, ticks) with that text: a
// failed limits() never reads as an unbounded arm.
class CallbackArm final : public ArmDriver {
 public:
  explicit CallbackArm(std::shared_ptr<HostArmState> state);

  RobotDescriptor descriptor() override;
  JointLimits limits() override;
  Result<JointMap, DeviceError> read() override;
  Status<DeviceError> write_joints(const JointMap& target) override;
  Result<std::optional<ArmTelemetry>, DeviceError> telemetry() override;
  Status<DeviceError> torque_enable(bool on) override;
  Status<DeviceError> connect() override;
  void disconnect() override;

 private:
  std::shared_ptr<HostArmState> state_;
  // The host is asked once for each: the handle reads both before it builds the runtime.
  std::optional<RobotDescriptor> descriptor_;
  std::optional<JointLimits> limits_;
};

// The host's descriptor, converted; the host's own text when its descriptor() fails.
Result<RobotDescriptor, std::string> host_arm_descriptor(ArmCallbacks& driver,
                                                         std::uint64_t handle_id);

class CallbackOperator final : public OperatorSource {
 public:
  CallbackOperator(std::shared_ptr<OperatorCallbacks> source, std::uint64_t handle_id);
  // Asked of the host once, then kept. An empty descriptor when the host's descriptor()
  // fails; its text is kept for take_failure(), with which the handle ends its connect.
  RobotDescriptor descriptor() override;
  Result<JointMap, OperatorError> read_joints() override;
  std::optional<std::string> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  std::shared_ptr<OperatorCallbacks> source_;
  std::uint64_t handle_id_;
  std::optional<RobotDescriptor> descriptor_;
  std::optional<std::string> failure_;
};

// Calls the host's read_joints() directly (alignment); the host's failure as a failure
// carrying its display text.
Result<JointMap, OperatorError> host_operator_read(OperatorCallbacks& source,
                                                   std::uint64_t handle_id);

// ---- RPC handlers and cloud hooks
// `handle_id` marks the calling thread as inside the host's callback while it runs.
RpcHandler rpc_callback_handler(std::string method, std::shared_ptr<RpcCallback> callback,
                                std::uint64_t handle_id = 0);
CloudHook cloud_hook_start(std::shared_ptr<CloudHooks> hooks, std::uint64_t handle_id = 0);
CloudHook cloud_hook_stop(std::shared_ptr<CloudHooks> hooks, std::uint64_t handle_id = 0);
// A handler's answer text read as JSON; a failure names it non-JSON.
RpcOutcome parse_rpc_answer(std::string_view text);

// ---- texts for C hosts
// An owned text safe to hand out as a C string: invalid UTF-8 replaced, and the
// empty string when the result holds a NUL byte anywhere.
std::string to_c_string(std::string_view bytes);

}  // namespace teleop

// Interfaces a host implements: its servo bus (ArmCallbacks), the operator's device
// (OperatorCallbacks), remote-procedure-call handlers (RpcCallback) and the cloud
// recorder's start and stop (CloudHooks).
//
// Fallible operations return a TeleopError value. A callback may also throw: the
// library catches everything a callback throws (a thrown TeleopError keeps its
// display text, a std::exception its what(), anything else becomes "host callback
// failed"), so nothing a host raises escapes into a runtime.
//
// Callbacks run on the thread that called into the handle (tick, ticks, connect,
// disconnect, ...) with that handle held; only the stall watchdog's torque cut runs
// on the follower's "teleop-stall" thread, and it does not wait for the others (see
// ArmCallbacks::torque_enable). A callback that calls back into its own
// handle is not blocked: tick() refuses with a State error, every other method acts
// as if no session were connected, and an e-stop is held and applied as soon as the
// callback returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "ffi/records.hpp"
#include "ffi/teleop_error.hpp"

namespace teleop {

class ArmCallbacks {
 public:
  virtual ~ArmCallbacks() = default;
  virtual DescriptorFfi descriptor() = 0;
  virtual std::vector<JointLimit> limits() { return {}; }
  virtual TeleopResult<JointMap> read_joints() = 0;
  // Frames captured together with the joints; handed to the session's cameras.
  virtual std::vector<PushedFrame> read_images() { return {}; }
  virtual TeleopStatus write_joints(const JointMap& joints) = 0;
  virtual std::optional<Telemetry> telemetry() { return std::nullopt; }
  // Called only when FollowerSettings::torque_control is set.
  //
  // The stall watchdog's cut, torque_enable(false), comes on the "teleop-stall" thread and
  // does not wait for the other callbacks: it may run while write_joints, read_joints,
  // telemetry or read_images is still under way on the host's thread (a bus that hangs
  // must not keep the arm powered), never beside another torque_enable, connect or
  // disconnect. An implementation lets it through while a write is blocked (a lock of its
  // own that a blocked write does not hold, or a separate torque line). When a write
  // returns after such a cut succeeded, the library cuts once more from the host's
  // thread, so the cut is the last thing the bus hears.
  virtual TeleopStatus torque_enable(bool /*on*/) { return ok_unit; }
  virtual TeleopStatus connect() { return ok_unit; }
  virtual void disconnect() {}
};

class OperatorCallbacks {
 public:
  virtual ~OperatorCallbacks() = default;
  // The schema commands are packed against until the robot announces its own.
  virtual DescriptorFfi descriptor() = 0;
  // Where the operator's device is now.
  virtual TeleopResult<JointMap> read_joints() = 0;
};

class RpcCallback {
 public:
  virtual ~RpcCallback() = default;
  // Payload and answer are JSON texts. A failure's display text is what the
  // requester receives.
  virtual TeleopResult<std::string> call(const std::string& method, const std::string& payload) = 0;
};

class CloudHooks {
 public:
  virtual ~CloudHooks() = default;
  virtual TeleopStatus start() = 0;
  virtual TeleopStatus stop() = 0;
};

}  // namespace teleop

// The follower runtime's interface to the arm.
//
// The binding layer implements `ArmDriver` over the host's arm callbacks; tests and
// simulations implement it directly. The runtime calls every operation with its
// driver lock held, on the host thread, except the torque cut of the stall
// watchdog, which runs on the "teleop-stall" thread without that lock: it may run
// beside a write, read or telemetry call that is under way (a bus that hangs must not
// keep the arm powered), never beside another torque_enable. A write that was under way
// while a cut succeeded is followed by a second cut from the host thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/protocol/descriptor.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "teleop/support/device_error.hpp"

namespace teleop {

class ArmDriver {
 public:
  virtual ~ArmDriver() = default;
  // The joint schema, asked once when the runtime is built.
  virtual RobotDescriptor descriptor() = 0;
  // The mechanical envelope, asked once when the runtime is built; empty means unbounded.
  virtual JointLimits limits() = 0;
  // One reading of every joint.
  virtual Result<JointMap, DeviceError> read() = 0;
  // Writes the clamped target; an error means the bus write failed.
  virtual Status<DeviceError> write_joints(const JointMap& target) = 0;
  // Telemetry of the servos: nullopt when the arm has none, an error when the read
  // failed (counted in the session's telemetry errors; the observation goes on without).
  virtual Result<std::optional<ArmTelemetry>, DeviceError> telemetry() = 0;
  // Switches servo torque on or off.
  virtual Status<DeviceError> torque_enable(bool on) = 0;
  // Opens the bus; the first operation of connect that touches the arm.
  virtual Status<DeviceError> connect() = 0;
  // Closes the bus; the last operation of disconnect.
  virtual void disconnect() = 0;
};

}  // namespace teleop

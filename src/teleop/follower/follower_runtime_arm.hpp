// The follower runtime's interface to the arm.
//
// The binding layer implements `ArmDriver` over the host's arm callbacks; tests and
// simulations implement it directly. The runtime calls every operation with its
// driver lock held, on the host thread, except the torque cut of the stall
// watchdog, which runs on the "teleop-stall" thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/protocol/descriptor.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace teleop {

// An arm operation's error: a failure with the driver's own message, or an
// operation the arm does not support (shown as "unsupported: {operation}").
struct ArmError {
  enum class Kind : std::uint8_t { Failure = 0, Unsupported = 1 };

  Kind kind = Kind::Failure;
  std::string detail;  // the message, or the operation's name

  static ArmError failure(std::string message) { return {Kind::Failure, std::move(message)}; }
  static ArmError unsupported(std::string operation) {
    return {Kind::Unsupported, std::move(operation)};
  }

  std::string message() const {
    return kind == Kind::Unsupported ? "unsupported: " + detail : detail;
  }
  friend bool operator==(const ArmError&, const ArmError&) = default;
};

class ArmDriver {
 public:
  virtual ~ArmDriver() = default;
  // The joint schema, asked once when the runtime is built.
  virtual RobotDescriptor descriptor() = 0;
  // The mechanical envelope, asked once when the runtime is built; empty means unbounded.
  virtual JointLimits limits() = 0;
  // One reading of every joint.
  virtual Result<JointMap, ArmError> read() = 0;
  // Writes the clamped target; an error means the bus write failed.
  virtual Status<ArmError> write_joints(const JointMap& target) = 0;
  // Telemetry of the servos, when the arm has any.
  virtual std::optional<ArmTelemetry> telemetry() = 0;
  // Switches servo torque on or off.
  virtual Status<ArmError> torque_enable(bool on) = 0;
  // Opens the bus; the first operation of connect that touches the arm.
  virtual Status<ArmError> connect() = 0;
  // Closes the bus; the last operation of disconnect.
  virtual void disconnect() = 0;
};

}  // namespace teleop

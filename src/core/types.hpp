// Small types shared by the protocol, the control cores, the episode writer and the runtimes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace teleop {

// Joint name to value (radians, metres, ...); iterates in ascending byte order of the name.
using JointMap = std::map<std::string, double, std::less<>>;

// Makes `to` equal to `from`. When both name the same joints, only the values are copied, so
// that a map refilled every period keeps its nodes and their names (a plain assignment
// rebuilds every name in place, which allocates for names too long to be stored inline).
void assign_joint_values(JointMap& to, const JointMap& from);

// Joint name to its (min, max) position envelope; a joint left out is unbounded.
using JointLimits = std::map<std::string, std::pair<double, double>, std::less<>>;

// Per-servo telemetry the arm reports beside a joint reading.
struct ArmTelemetry {
  JointMap load;
  JointMap temp_c;
  friend bool operator==(const ArmTelemetry&, const ArmTelemetry&) = default;
};

// The road an outgoing message of a core takes.
enum class Lane : std::uint8_t {
  Unreliable = 0,  // unordered, no retransmission
  Reliable = 1,    // ordered, retransmitted
  Control = 2,     // a JSON message on the control topic
  Rec = 3,         // a JSON message on the recording topic (never used by the cores)
};

// One outgoing message of a core and the lane it goes on. On a data lane `bytes` holds
// one binary wire frame. On Control and Rec the cores hand the JSON message over as a
// value in `message`, so it is serialised once, by the transport; without one, `bytes`
// is read as the JSON text of the message.
struct OutMessage {
  Lane lane;
  std::string bytes;
  std::optional<Json> message = std::nullopt;

  static OutMessage json(Lane lane, Json value) { return {lane, {}, std::move(value)}; }

  friend bool operator==(const OutMessage&, const OutMessage&) = default;
};

// The arm's safe state, one byte on the wire.
enum class SafeState : std::uint8_t {
  Disconnected = 0,
  Holding = 1,
  Active = 2,
  Estopped = 3,
  TorqueOff = 4,
};

// Why the arm is in its safe state, one byte beside it. Values 7 and 8 are markers
// used only inside a pending torque request; 0xFF means no reason.
enum class SafeStateReason : std::uint8_t {
  Starvation = 0,
  Estop = 1,
  LeaseLost = 2,
  TransportLost = 3,
  RobotFault = 4,
  Manual = 5,
  Stalled = 6,
  ResumeAfterRestore = 7,
  ClearEstopAfterRestore = 8,
  None = 0xFF,
};

// "disconnected", "holding", "active", "estopped", "torque_off"; nullopt for other bytes.
std::optional<std::string_view> safe_state_text(std::uint8_t state);
inline std::optional<std::string_view> safe_state_text(SafeState s) {
  return safe_state_text(static_cast<std::uint8_t>(s));
}
// "starvation", "estop", "lease_lost", "transport_lost", "robot_fault", "manual", "stalled";
// nullopt for the markers, 0xFF and every other byte.
std::optional<std::string_view> safe_state_reason_text(std::uint8_t reason);
inline std::optional<std::string_view> safe_state_reason_text(SafeStateReason r) {
  return safe_state_reason_text(static_cast<std::uint8_t>(r));
}
std::optional<SafeState> safe_state_from_text(std::string_view text);
std::optional<SafeStateReason> safe_state_reason_from_text(std::string_view text);

}  // namespace teleop

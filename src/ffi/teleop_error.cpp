/*
 * Maps the error types of the runtime components onto the single error type a host sees, and
 * renders that type as text. The to_teleop_error overloads choose a kind and keep the component's
 * message as detail; message() later adds the prefix for the kinds that have one. A mapping
 * therefore passes on the bare message, or the prefix would appear twice.
 */
#include "ffi/teleop_error.hpp"

#include "core/control/follower_core.hpp"
#include "core/control/leader_core.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/record/recorder_shared.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/leader/leader_runtime.hpp"
#include "teleop/support/rpc.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// For example, kind Config with detail "bad rate" reads "config: bad rate", while kind State with
// the same detail reads just "bad rate".
std::string TeleopError::message() const {
  switch (kind) {
    case TeleopErrorKind::Transport:
      return "transport: " + detail;
    case TeleopErrorKind::Config:
      return "config: " + detail;
    case TeleopErrorKind::Driver:
      return "driver: " + detail;
    case TeleopErrorKind::Io:
      return "io: " + detail;
    case TeleopErrorKind::State:
    case TeleopErrorKind::NotAligned:
    case TeleopErrorKind::Api:
      return detail;
  }
  return detail;
}

std::string_view teleop_error_kind_name(TeleopErrorKind kind) noexcept {
  switch (kind) {
    case TeleopErrorKind::Transport:
      return "Transport";
    case TeleopErrorKind::Config:
      return "Config";
    case TeleopErrorKind::Driver:
      return "Driver";
    case TeleopErrorKind::Io:
      return "Io";
    case TeleopErrorKind::State:
      return "State";
    case TeleopErrorKind::NotAligned:
      return "NotAligned";
    case TeleopErrorKind::Api:
      return "Api";
  }
  // Reached only if the value matches none of the enumerators, for instance after a cast from an
  // integer.
  return "State";
}

// ---------------------------------------------------------------------------
// Runtime errors

TeleopError to_teleop_error(const FollowerCfgError& e) { return TeleopError::config(e.message()); }
TeleopError to_teleop_error(const DescriptorError& e) { return TeleopError::config(e.message()); }
TeleopError to_teleop_error(const FollowerError& e) { return TeleopError::transport(e.message()); }
TeleopError to_teleop_error(const TransportError& e) { return TeleopError::transport(e.message()); }
TeleopError to_teleop_error(const RpcError& e) { return TeleopError::state(e.message()); }
TeleopError to_teleop_error(const LeaderCommandError& e) { return TeleopError::state(e.message()); }
TeleopError to_teleop_error(const RuntimeFault& e) { return TeleopError::state(e.message()); }
TeleopError to_teleop_error(const AlignmentError& e) {
  return TeleopError::not_aligned(e.message());
}
TeleopError to_teleop_error(const RecorderError& e) { return TeleopError::io(e.message()); }
TeleopError to_teleop_error(const std::error_code& e) { return TeleopError::io(e.message()); }

// One leader error type covers several causes, so the host's kind is picked from e.kind and not
// from the C++ type as in the other overloads.
TeleopError to_teleop_error(const LeaderError& e) {
  switch (e.kind) {
    case LeaderError::Kind::NotAligned:
      return TeleopError::not_aligned(e.message());
    case LeaderError::Kind::Command:
      return TeleopError::state(e.message());
    case LeaderError::Kind::Recorder:
      return TeleopError::io(e.message());
    case LeaderError::Kind::Rpc:
      // When the underlying RPC error is present, its own message becomes the text; otherwise the
      // leader error's message is used. The kind is State either way.
      return e.rpc ? to_teleop_error(*e.rpc) : TeleopError::state(e.message());
    case LeaderError::Kind::InvalidArgument:
      return TeleopError::config(e.message());
    case LeaderError::Kind::LinkLost:
      return TeleopError::transport(e.message());
    case LeaderError::Kind::Poisoned:
      // Leaves the switch for the shared State result below, which also catches a value outside
      // the enumerators.
      break;
  }
  return TeleopError::state(e.message());
}

}  // namespace teleop

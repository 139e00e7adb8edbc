#include "ffi/teleop_error.hpp"

namespace teleop {

std::string TeleopError::display() const {
  switch (kind) {
    case TeleopErrorKind::Transport:
      return "transport: " + msg;
    case TeleopErrorKind::Config:
      return "config: " + msg;
    case TeleopErrorKind::Driver:
      return "driver: " + msg;
    case TeleopErrorKind::Io:
      return "io: " + msg;
    case TeleopErrorKind::State:
    case TeleopErrorKind::NotAligned:
    case TeleopErrorKind::Api:
      return msg;
  }
  return msg;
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
  return "State";
}

TeleopError io_error_to_teleop(const std::error_code& ec) { return TeleopError::io(ec.message()); }

TeleopError io_error_to_teleop(int errnum) {
  return io_error_to_teleop(std::error_code(errnum, std::generic_category()));
}

}  // namespace teleop

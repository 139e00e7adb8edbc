// The error of a host device operation: the follower's arm or the leader's operator
// device.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace teleop {

// A failure with the device's own message, or an operation the device does not support
// (shown as "unsupported: {operation}").
struct DeviceError {
  enum class Kind : std::uint8_t { Failure = 0, Unsupported = 1 };

  Kind kind = Kind::Failure;
  std::string detail;  // the message, or the operation's name

  static DeviceError failure(std::string message) { return {Kind::Failure, std::move(message)}; }
  static DeviceError unsupported(std::string operation) {
    return {Kind::Unsupported, std::move(operation)};
  }

  std::string message() const {
    return kind == Kind::Unsupported ? "unsupported: " + detail : detail;
  }
  friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

}  // namespace teleop

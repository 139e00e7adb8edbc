// TeleopError: the one error the binding layer reports to a host.
//
// Every handle method that can fail returns Result<T, TeleopError> (or
// Status<TeleopError>); no handle method throws. Each runtime component keeps its
// own error type; to_teleop_error maps each onto one of seven variants, keeping the
// component's message as the text. Hosts report failures from their callbacks
// with the same type (see callbacks.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace teleop {

// The variants in the order a host sees them (State is the fifth).
enum class TeleopErrorKind : std::uint8_t {
  Transport = 0,   // the room could not be joined, or the transport went away
  Config = 1,      // descriptor, safety block, rates or input that is not usable
  Driver = 2,      // the arm or operator device refused
  Io = 3,          // disk, permissions, a missing directory
  State = 4,       // wrong order, a re-entrant call, or a failed remote procedure call
  NotAligned = 5,  // the two arms are too far apart to arm the deadman
  Api = 6,         // the platform REST API refused or could not be reached
};

struct TeleopError {
  TeleopErrorKind kind = TeleopErrorKind::State;
  std::string detail;

  static TeleopError transport(std::string m) { return {TeleopErrorKind::Transport, std::move(m)}; }
  static TeleopError config(std::string m) { return {TeleopErrorKind::Config, std::move(m)}; }
  static TeleopError driver(std::string m) { return {TeleopErrorKind::Driver, std::move(m)}; }
  static TeleopError io(std::string m) { return {TeleopErrorKind::Io, std::move(m)}; }
  static TeleopError state(std::string m) { return {TeleopErrorKind::State, std::move(m)}; }
  static TeleopError not_aligned(std::string m) {
    return {TeleopErrorKind::NotAligned, std::move(m)};
  }
  static TeleopError api(std::string m) { return {TeleopErrorKind::Api, std::move(m)}; }

  // "transport: {}", "config: {}", "driver: {}", "io: {}"; State, NotAligned and
  // Api show the message alone.
  std::string message() const;

  friend bool operator==(const TeleopError&, const TeleopError&) = default;
};

// "Transport", "Config", ... (for diagnostics and tests).
std::string_view teleop_error_kind_name(TeleopErrorKind kind) noexcept;

template <class T>
using TeleopResult = Result<T, TeleopError>;
using TeleopStatus = Status<TeleopError>;

// Fixed texts.
inline constexpr std::string_view kNotConnectedText = "call connect() before tick()";
inline constexpr std::string_view kReentrantTickText =
    "re-entrant call: this thread is already inside tick(); a driver callback must not call back "
    "into the handle";
inline constexpr std::string_view kReentrantConnectText =
    "re-entrant call: connect() cannot run inside a host callback of the same handle";

inline constexpr std::string_view kRealtimeAfterConnectText =
    "set_realtime() takes effect at connect(): call it before connect() or after disconnect()";

// A real-time priority a host asks for by call: 0 (none) to 99, the highest SCHED_FIFO
// priority; a larger one is refused, not cut down, so a typo does not run a thread above
// everything the host meant to rank over it.
inline TeleopStatus check_realtime_priority(std::uint32_t priority) {
  if (priority > 99)
    return err(TeleopError::config("realtime_priority must be 0 (none) to 99, not " +
                                   std::to_string(priority)));
  return ok_unit;
}

inline TeleopError not_connected_error() {
  return TeleopError::state(std::string(kNotConnectedText));
}

// ---------------------------------------------------------------------------
// Every runtime error as the variant a host sees, with the error's message as its text.

struct AlignmentError;
struct DescriptorError;
struct FollowerCfgError;
struct FollowerError;
struct LeaderCommandError;
struct LeaderError;
struct RecorderError;
struct RpcError;
struct RuntimeFault;
struct TransportError;

TeleopError to_teleop_error(const FollowerCfgError& e);    // Config
TeleopError to_teleop_error(const DescriptorError& e);     // Config
TeleopError to_teleop_error(const FollowerError& e);       // Transport
TeleopError to_teleop_error(const TransportError& e);      // Transport
TeleopError to_teleop_error(const RpcError& e);            // State
TeleopError to_teleop_error(const LeaderCommandError& e);  // State
TeleopError to_teleop_error(const RuntimeFault& e);        // State
TeleopError to_teleop_error(const AlignmentError& e);      // NotAligned
TeleopError to_teleop_error(const RecorderError& e);       // Io
TeleopError to_teleop_error(const std::error_code& e);     // Io, the system's own text
// NotAligned, State, Io, Config or State by the leader operation's kind.
TeleopError to_teleop_error(const LeaderError& e);

}  // namespace teleop

// Session set-up: a SessionConfig becomes the transport a runtime talks through.
//
// With `loopback` set the peer joins the in-process loopback net of its meeting id
// (made on first use, kept until reset_loopback); no token and no network are
// needed. Otherwise the room transport is built and joined. The token is handed to
// the room transport and nowhere else: it never appears in a log line, a debug text
// or an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/records.hpp"
#include "ffi/teleop_error.hpp"
#include "teleop/transport/loopback.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// The signalling host used when neither the configuration nor SIGNALING_BASE_URL names one.
inline constexpr std::string_view kDefaultSignalingHost = "signal.zentrova.io";

// The configuration's URL when not empty; else `env_value` when the variable is set
// (even when empty); else the default host.
std::string choose_signaling_base_url(const SessionConfig& config,
                                      const std::optional<std::string>& env_value);

// What session set-up takes from the environment, read once per connect() by
// read_session_environment() and handed down as settings from there.
struct SessionEnvironment {
  std::optional<std::string> signaling_base_url;  // SIGNALING_BASE_URL, when set
  // TELEOP_JOIN_TIMEOUT_S (join_timeout_from_text: 20 s when unset or unreadable).
  std::chrono::duration<double> join_timeout = kDefaultJoinTimeout;
  std::string room_ca_file = {};   // TELEOP_ROOM_CA_FILE; empty when unset
  std::string ice_addresses = {};  // TELEOP_ICE_ADDRESSES; empty when unset
};
SessionEnvironment read_session_environment();

// The environment's join deadline, or `most` when that is shorter (a `most` of zero or less
// caps nothing): what a host bounds its own run's join with.
SessionEnvironment cap_join_timeout(SessionEnvironment env, std::chrono::duration<double> most);

// A handle's cap on its join deadline (cap_join_deadline()): set from any thread before
// connect(), which reads the environment with the cap applied.
class JoinDeadlineCap {
 public:
  void set(std::chrono::duration<double> most) noexcept {
    seconds_.store(most.count(), std::memory_order_relaxed);
  }
  SessionEnvironment environment() const {
    return cap_join_timeout(
        read_session_environment(),
        std::chrono::duration<double>(seconds_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<double> seconds_{0.0};  // 0: no cap
};

// `role` is "follower", "leader" or "recorder". The first form reads the environment itself.
TeleopResult<std::shared_ptr<Transport>> open_transport(const SessionConfig& config,
                                                        std::string_view role);
TeleopResult<std::shared_ptr<Transport>> open_transport(const SessionConfig& config,
                                                        std::string_view role,
                                                        const SessionEnvironment& env);

// reset_loopback(meeting_id) and damage_loopback(meeting_id, drop, dup, reorder) are
// the loopback net's own (teleop/transport/loopback.hpp); the binding exports them unchanged.

}  // namespace teleop

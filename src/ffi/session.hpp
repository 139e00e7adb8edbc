// Session set-up: a SessionConfig becomes the transport a runtime talks through.
//
// With `loopback` set the peer joins the in-process loopback net of its meeting id
// (made on first use, kept until reset_loopback); no token and no network are
// needed. Otherwise the room transport is built and joined. The token is handed to
// the room transport and nowhere else: it never appears in a log line, a debug text
// or an error text.
#pragma once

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

// `role` is "follower", "leader" or "recorder".
TeleopResult<std::shared_ptr<Transport>> open_transport(const SessionConfig& config,
                                                        std::string_view role);

// reset_loopback(meeting_id) and damage_loopback(meeting_id, drop, dup, reorder) are
// the loopback net's own (teleop/transport/loopback.hpp); the binding exports them unchanged.

}  // namespace teleop

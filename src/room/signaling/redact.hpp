// Removing the room secret from texts before they reach a log line or an error.
#pragma once

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace teleop::room {

// Every "secret=" value (up to the next '&', white space or the end) becomes "***"
// (kSecretMask). A known secret's every occurrence is removed with `redact` (core/text.hpp).
std::string redact_secret(std::string_view text);

// redact_secret, and also every ICE password and TURN credential a signalling message can
// carry: the string values of the JSON keys "password" and "credential", and the value of
// each SDP "a=ice-pwd:" line, become "***". For log lines of raw messages.
std::string redact_message(std::string_view text);

}  // namespace teleop::room

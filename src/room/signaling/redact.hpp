// Removing the room secret from texts before they reach a log line or an error.
#pragma once

#include <string>
#include <string_view>

namespace teleop::room {

// Every "secret=" value (up to the next '&', white space or the end) becomes "***".
std::string redact_secret(std::string_view text);

// redact_secret, and also every ICE password and TURN credential a signalling message can
// carry: the string values of the JSON keys "password" and "credential", and the value of
// each SDP "a=ice-pwd:" line, become "***". For log lines of raw messages.
std::string redact_message(std::string_view text);

// Every occurrence of `token` (when not empty) becomes "***": for log lines of values a
// caller chose, such as a room id, that could carry the room token.
std::string redact_token(std::string_view text, std::string_view token);

}  // namespace teleop::room

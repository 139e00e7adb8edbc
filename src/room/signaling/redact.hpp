// Removing the room secret from texts before they reach a log line or an error.
#pragma once

#include <string>
#include <string_view>

namespace teleop::room {

// Every "secret=" value (up to the next '&', white space or the end) becomes "***".
std::string redact_secret(std::string_view text);

}  // namespace teleop::room

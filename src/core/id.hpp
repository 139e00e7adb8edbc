// Random identifiers.
#pragma once

#include <string>

namespace teleop {

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case form, drawn
// from OpenSSL's generator (the operating system's when that fails).
std::string uuid_v4();

}  // namespace teleop

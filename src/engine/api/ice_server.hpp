// IceServerConfig: one STUN or TURN server of the room configuration, and the peer
// connection configuration built from a list of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace teleop::engine {

struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;  // a secret: never logged
  friend bool operator==(const IceServerConfig&, const IceServerConfig&) = default;
};

struct PeerConnectionConfig {
  std::vector<IceServerConfig> ice_servers;
};

}  // namespace teleop::engine

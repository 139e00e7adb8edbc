// IceCandidate: one ICE candidate, local (handed to the ICE-candidate callback) or remote
// (handed to add_ice_candidate). `candidate` is the attribute value, with or without its
// leading "candidate:"; an empty one stands for the end of the remote candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace teleop::engine {

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

}  // namespace teleop::engine

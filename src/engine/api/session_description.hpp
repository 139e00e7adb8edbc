// SessionDescription: one SDP text and its type, as handed to set_local_description and
// set_remote_description. Rollback is never accepted by the adapter.
#pragma once

#include <cstdint>
#include <string>

namespace teleop::engine {

enum class SdpType : std::uint8_t { Offer = 0, Answer = 1, Pranswer = 2, Rollback = 3 };

struct SessionDescription {
  SdpType sdp_type = SdpType::Offer;
  std::string sdp;

  static SessionDescription offer(std::string sdp) { return {SdpType::Offer, std::move(sdp)}; }
  static SessionDescription answer(std::string sdp) { return {SdpType::Answer, std::move(sdp)}; }
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

}  // namespace teleop::engine

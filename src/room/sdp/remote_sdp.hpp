// The forwarding unit's side of a receive transport: one media section per consumer
// and at most one application section, written out as the SDP offer that the receive
// peer connection applies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::room {

struct RemoteSdpSection {
  std::string mid;
  std::string kind;      // "audio", "video" or "application"
  std::string track_id;  // the consumer's id; empty for the application section
  Json rtp_parameters;   // null for the application section
  std::uint64_t sctp_port = 0;
  std::uint64_t max_message_size = 0;
  bool is_datachannel = false;
};

inline constexpr std::string_view kDataChannelMid = "datachannel";

struct RemoteSdp {
  std::vector<RemoteSdpSection> sections;
  Json ice_parameters;
  Json ice_candidates;
  Json dtls_parameters;
  std::uint64_t version = 0;

  // Appends a media section and returns its mid: the consumer's "mid" (text or
  // number), else the smallest free number from the section count up. A mid that is
  // already taken, or a consumer whose values cannot be written into SDP safely, is
  // refused and nothing is added.
  Result<std::string, SdkError> add_consumer_section(std::string_view kind,
                                                     const Json& rtp_parameters,
                                                     std::string_view track_id);

  // Appends the application section once; later calls do nothing.
  void add_datachannel_section(std::uint64_t sctp_port, std::uint64_t max_message_size);

  // Increments `version` and writes the whole offer. Fails (and writes nothing) when
  // a transport value cannot be written into SDP safely.
  Result<std::string, SdkError> build_offer();
};

// The ICE lines and "a=setup:" of one section of the offer.
Status<SdkError> write_ice_and_setup(const RemoteSdp& remote_sdp, std::string& out);

}  // namespace teleop::room

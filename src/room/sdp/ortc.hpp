// Pairing the media engine's RTP capabilities (local) with the router's (remote): the
// shared codecs with both payload types, their common RTCP feedback and RTX, the
// shared header extensions, and the receive capabilities derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/records/capabilities.hpp"

namespace teleop::room {

struct ExtendedCodec {
  std::string kind;  // "audio" or "video"
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::optional<std::uint32_t> channels;
  std::uint8_t local_payload_type = 96;
  std::uint8_t remote_payload_type = 96;
  std::optional<std::uint8_t> local_rtx_payload_type;
  std::optional<std::uint8_t> remote_rtx_payload_type;
  std::optional<JsonMap> local_parameters;
  std::optional<JsonMap> remote_parameters;
  std::vector<RtcpFeedback> rtcp_feedback;
};

struct ExtendedHeaderExtension {
  std::string uri;
  std::optional<std::string> kind;
  std::optional<std::string> direction;
  std::uint16_t send_id = 1;
  std::uint16_t recv_id = 1;
  std::optional<bool> encrypt;
};

struct ExtendedRtpCapabilities {
  std::vector<ExtendedCodec> codecs;
  std::vector<ExtendedHeaderExtension> header_extensions;
};

struct ProfileLevelId {
  std::uint8_t profile_idc = 0;
  std::uint8_t profile_iop = 0;
  std::uint8_t level_idc = 0;
};

bool is_rtx_codec(const RtpCodecCapability& codec);
bool match_codecs(const RtpCodecCapability& a, const RtpCodecCapability& b, bool strict);
std::optional<ProfileLevelId> parse_profile_level_id(std::string_view text);
bool is_same_h264_profile(std::string_view a, std::string_view b);
const RtpCodecCapability* codec_apt(const std::vector<RtpCodecCapability>& codecs,
                                    std::uint8_t payload_type);
ExtendedRtpCapabilities get_extended_rtp_capabilities(const RtpCapabilities& local,
                                                      const RtpCapabilities& remote);
RtpCapabilities get_recv_rtp_capabilities(const ExtendedRtpCapabilities& extended);

}  // namespace teleop::room

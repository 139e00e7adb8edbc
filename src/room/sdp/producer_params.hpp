// A producer's RTP parameters as the produce request carries them, read from the
// local offer; the repair and filtering of their header extensions against the
// router; and a video producer's simulcast layers with their bitrates.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::room {

// The mid of the last section of `kind` that has one.
std::optional<std::string> sdp_find_mid(std::string_view sdp, std::string_view kind);

// {"codecs","encodings","headerExtensions","mid","rtcp"} of the section of `kind`
// whose mid is `mid` (the last section of the kind when none has it; the first when
// no mid is given). RtcError "No media section found for kind={}" when there is no
// such section or it has no mid.
Result<Json, SdkError> extract_rtp_params_from_offer(std::string_view sdp, std::string_view kind,
                                                     const std::optional<std::string>& mid);

// {"id","uri"} of every "a=extmap:" line of every section of `kind`; the first line
// with an id wins.
std::vector<Json> collect_extmaps(std::string_view sdp, std::string_view kind);

// The uris of the router's header extensions that apply to `kind`.
std::set<std::string> router_header_extension_uris(const Json& router_capabilities,
                                                   std::string_view kind);

// Keeps the header extensions the router offers for `kind` (only abs-capture-time is
// removed when it offers none); nothing changes without router capabilities.
void filter_header_extensions(Json& rtp_parameters, std::string_view kind,
                              const std::optional<Json>& router_capabilities);

// The produce path's repair: when "headerExtensions" is missing, not an array or
// empty, the extensions of the other sections of the kind take its place; then the
// router filter runs.
void repair_header_extensions(Json& rtp_parameters, std::string_view offer, std::string_view kind,
                              bool is_share, const std::optional<Json>& router_capabilities);

struct EncodingLayer {
  std::string rid;
  std::uint64_t reserved = 0;  // filled in later by the meeting
  std::uint32_t max_bitrate_kbps = 0;

  friend bool operator==(const EncodingLayer&, const EncodingLayer&) = default;
};

// One layer per encoding with a non-empty "rid"; "maxBitrate" in kbit/s (0 when it is
// missing or not a non-negative integer).
std::vector<EncodingLayer> encodings_rid_bitrates(const Json& encodings);

}  // namespace teleop::room

/*
 * Finds what two sets of RTP capabilities have in common and turns it into what can be received.
 * get_extended_rtp_capabilities walks the local codecs, takes the first remote codec that
 * match_codecs accepts in strict mode, and attaches RTX to the pair instead of treating it as a
 * codec of its own. get_recv_rtp_capabilities then rebuilds a plain capability list from those
 * pairs, with the remote payload types and header extension ids. The functions keep no state
 * between calls.
 */
#include "room/sdp/ortc.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"
#include "room/sdp/sdp_text.hpp"

namespace teleop::room {
namespace {

// Null covers both a codec without parameters and a missing key. The pointer leads into the
// codec's own map, so it must not outlive the codec.
const Json* parameter(const RtpCodecCapability& codec, std::string_view key) {
  if (!codec.parameters) return nullptr;
  auto it = codec.parameters->find(std::string(key));
  return it == codec.parameters->end() ? nullptr : &it->second;
}

// A missing or non-string value counts as 42e01f, so such a codec compares as profile_idc 0x42.
std::string profile_level_id_of(const RtpCodecCapability& codec) {
  const Json* v = parameter(codec, "profile-level-id");
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string("42e01f");
}

std::uint64_t packetization_mode_of(const RtpCodecCapability& codec) {
  const Json* v = parameter(codec, "packetization-mode");
  return v != nullptr ? json_as_u64(*v).value_or(0) : 0;
}

// Reads two[0] and two[1] unchecked, so the caller must pass at least two characters;
// parse_profile_level_id checks for six first. For 1f the result is 1 * 16 + 15 = 31.
std::optional<std::uint8_t> hex_pair(std::string_view two) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int hi = digit(two[0]);
  const int lo = digit(two[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

bool same_feedback(const RtcpFeedback& a, const RtcpFeedback& b) {
  return a.type == b.type && a.parameter == b.parameter;
}

}  // namespace

bool is_rtx_codec(const RtpCodecCapability& codec) {
  return ascii_lower(codec.mime_type).ends_with("/rtx");
}

// Channels matter for opus only, where a missing count means 2. The H264 checks apply only when
// strict is set; without it, two H264 entries with the same clock rate match whatever their
// profiles.
bool match_codecs(const RtpCodecCapability& a, const RtpCodecCapability& b, bool strict) {
  const auto mime = ascii_lower(a.mime_type);
  if (mime != ascii_lower(b.mime_type) || a.clock_rate != b.clock_rate) return false;
  if (mime == "audio/opus" && a.channels.value_or(2) != b.channels.value_or(2)) return false;
  if (strict && (mime == "video/h264" || mime == "video/avc")) {
    if (!is_same_h264_profile(profile_level_id_of(a), profile_level_id_of(b))) return false;
    if (packetization_mode_of(a) != packetization_mode_of(b)) return false;
  }
  return true;
}

// Characters after the sixth are ignored. 42e01f gives profile_idc 66, profile_iop 224 and
// level_idc 31.
std::optional<ProfileLevelId> parse_profile_level_id(std::string_view text) {
  text = trim(text);
  if (text.size() < 6) return std::nullopt;
  const auto p = hex_pair(text.substr(0, 2));
  const auto i = hex_pair(text.substr(2, 2));
  const auto l = hex_pair(text.substr(4, 2));
  if (!p || !i || !l) return std::nullopt;
  return ProfileLevelId{*p, *i, *l};
}

// Only profile_idc decides: 42e01f and 42001f are the same, 64001f differs from both. If either
// text cannot be parsed the answer is true, so an unreadable value does not rule a codec out.
bool is_same_h264_profile(std::string_view a, std::string_view b) {
  const auto pa = parse_profile_level_id(a);
  const auto pb = parse_profile_level_id(b);
  if (!pa || !pb) return true;
  return pa->profile_idc == pb->profile_idc;
}

// The result points into the codecs argument, so it must not outlive that vector; null means that
// no RTX entry names this payload type in its apt.
const RtpCodecCapability* codec_apt(const std::vector<RtpCodecCapability>& codecs,
                                    std::uint8_t payload_type) {
  for (const auto& codec : codecs) {
    if (!is_rtx_codec(codec)) continue;
    const Json* apt = parameter(codec, "apt");
    if (apt == nullptr) continue;
    const auto v = json_as_u64(*apt);
    if (v && static_cast<std::uint8_t>(*v & 0xFF) == payload_type) return &codec;
  }
  return nullptr;
}

ExtendedRtpCapabilities get_extended_rtp_capabilities(const RtpCapabilities& local,
                                                      const RtpCapabilities& remote) {
  ExtendedRtpCapabilities out;
  for (const auto& lc : local.codecs) {
    if (is_rtx_codec(lc)) continue;
    const RtpCodecCapability* match = nullptr;
    for (const auto& rc : remote.codecs) {
      if (is_rtx_codec(rc)) continue;
      if (match_codecs(lc, rc, true)) {
        match = &rc;
        break;
      }
    }
    if (match == nullptr) continue;
    ExtendedCodec ec;
    ec.kind = ascii_lower(lc.mime_type).rfind("audio/", 0) == 0 ? "audio" : "video";
    ec.mime_type = lc.mime_type;
    ec.clock_rate = lc.clock_rate;
    ec.channels = lc.channels;
    // The fallback 96 is also what codec_apt searches for below, so both payload types must be
    // settled before the RTX lookups.
    ec.local_payload_type = lc.preferred_payload_type.value_or(96);
    ec.remote_payload_type = match->preferred_payload_type.value_or(96);
    // Each side's RTX entry is found through that side's own payload type, as the two may number
    // the same codec differently.
    if (const auto* rtx = codec_apt(local.codecs, ec.local_payload_type)) {
      ec.local_rtx_payload_type = rtx->preferred_payload_type;
    }
    if (const auto* rtx = codec_apt(remote.codecs, ec.remote_payload_type)) {
      ec.remote_rtx_payload_type = rtx->preferred_payload_type;
    }
    ec.local_parameters = lc.parameters;
    ec.remote_parameters = match->parameters;
    // If either side has no feedback list, the pair ends with none.
    if (lc.rtcp_feedback) {
      for (const auto& fb : *lc.rtcp_feedback) {
        if (!match->rtcp_feedback) break;
        const bool shared =
            std::any_of(match->rtcp_feedback->begin(), match->rtcp_feedback->end(),
                        [&](const RtcpFeedback& other) { return same_feedback(fb, other); });
        if (shared) ec.rtcp_feedback.push_back(fb);
      }
    }
    out.codecs.push_back(std::move(ec));
  }
  for (const auto& lh : local.header_extensions) {
    auto it = std::find_if(remote.header_extensions.begin(), remote.header_extensions.end(),
                           [&](const RtpHeaderExtension& rh) { return rh.uri == lh.uri; });
    if (it == remote.header_extensions.end()) continue;
    out.header_extensions.push_back({.uri = lh.uri,
                                     .kind = lh.kind,
                                     .direction = lh.direction,
                                     .send_id = lh.preferred_id.value_or(1),
                                     .recv_id = it->preferred_id.value_or(1),
                                     .encrypt = lh.preferred_encrypt});
  }
  return out;
}

RtpCapabilities get_recv_rtp_capabilities(const ExtendedRtpCapabilities& extended) {
  RtpCapabilities out;
  for (const auto& ec : extended.codecs) {
    RtpCodecCapability media;
    media.mime_type = ec.mime_type;
    media.clock_rate = ec.clock_rate;
    media.channels = ec.channels;
    media.preferred_payload_type = ec.remote_payload_type;
    media.parameters = ec.remote_parameters;
    media.rtcp_feedback = ec.rtcp_feedback;
    out.codecs.push_back(std::move(media));
    // RTX is listed only if both sides have it. For video/VP8 with remote payload type 96 and
    // remote RTX type 97, the added entry is video/rtx with payload type 97 and apt 96.
    if (ec.local_rtx_payload_type && ec.remote_rtx_payload_type) {
      RtpCodecCapability rtx;
      const auto slash = ec.mime_type.find('/');
      rtx.mime_type = ec.mime_type.substr(0, slash) + "/rtx";
      rtx.clock_rate = ec.clock_rate;
      rtx.preferred_payload_type = ec.remote_rtx_payload_type;
      rtx.parameters = JsonMap{{"apt", Json(static_cast<std::uint64_t>(ec.remote_payload_type))}};
      out.codecs.push_back(std::move(rtx));
    }
  }
  for (const auto& eh : extended.header_extensions) {
    out.header_extensions.push_back({.kind = eh.kind,
                                     .uri = eh.uri,
                                     .preferred_id = eh.recv_id,
                                     .preferred_encrypt = eh.encrypt,
                                     .direction = eh.direction});
  }
  return out;
}

}  // namespace teleop::room

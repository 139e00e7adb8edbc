/*
 * Keeps the sections of a receive transport and renders them as an SDP offer. add_consumer_section
 * settles a unique mid, checks the text values and renders the section once as a trial before
 * storing it; the application section enters separately under a reserved mid. build_offer then
 * walks the stored sections in order and writes the session part, each section's ICE and setup
 * lines and its body. The writers append to a caller's string and stop at the first refused value,
 * so after an error that string has to be dropped.
 */
#include "room/sdp/remote_sdp.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "room/sdp/sdp_text.hpp"

namespace teleop::room {
namespace {

// A missing key gives a reference to one shared null, so callers can chain lookups and test
// is_array without a pointer check. Otherwise the result points into `object`, which must outlive
// it.
const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* v = json_member(object, key);
  return v == nullptr ? kNull : *v;
}

// The text of an fmtp value: a text as it stands, anything else as compact JSON.
std::string fmtp_value(const Json& value) {
  return value.is_string() ? value.get<std::string>() : write_json(value);
}

// The ';' test is separate because SdpValue::Word lets ';' through, and inside an fmtp list it
// would start another parameter: the value "1;apt=96" would read as two entries.
Status<SdkError> check_fmtp_value(std::string_view key, const std::string& value) {
  if (value.empty()) return ok_unit;  // "key=" is harmless
  if (value.find(';') != std::string::npos) {
    return err(SdkError::make(SdkError::Kind::ValidationError,
                              fmt::format("unsafe SDP value for fmtp {}: ';' not allowed", key)));
  }
  return check_sdp_value(fmt::format("fmtp {}", key), value, SdpValue::Word);
}

// The id of the abs-capture-time extension for injected lines: from the first section
// that lists it, else 7.
std::uint64_t abs_capture_time_id(const std::vector<RemoteSdpSection>& sections) {
  for (const auto& s : sections) {
    const Json& exts = member(s.rtp_parameters, "headerExtensions");
    if (!exts.is_array()) continue;
    for (const auto& e : exts) {
      if (json_string(e, "uri") == std::optional<std::string>(kAbsCaptureTimeUri)) {
        // The first entry with the uri decides: if its id is unreadable the result is 7, and later
        // sections are not searched.
        return json_u64(e, "id").value_or(7);
      }
    }
  }
  return 7;
}

// Text from the JSON is checked before it is appended; numbers need no check since they print as
// digits. A list that is not an array writes nothing and succeeds.
Status<SdkError> write_codecs(const Json& codecs, std::string& out) {
  if (!codecs.is_array()) return ok_unit;
  for (const auto& codec : codecs) {
    const auto pt = json_u64(codec, "payloadType").value_or(0);
    const auto mime = json_string(codec, "mimeType").value_or("audio/opus");
    std::string_view name = mime;
    // Keeps the part between the first and second '/': "video/VP8" gives "VP8". Without a '/' the
    // whole text is the name, and "video/" is refused below because nothing is left.
    if (const auto slash = name.find('/'); slash != std::string_view::npos) {
      name = name.substr(slash + 1);
      name = name.substr(0, name.find('/'));
    }
    TELEOP_SDP_TRY(check_sdp_value("codec name", name, SdpValue::Token));
    const auto clock = json_u64(codec, "clockRate").value_or(48000);
    const auto channels = json_u64(codec, "channels");
    if (channels && *channels >= 2) {
      out += fmt::format("a=rtpmap:{} {}/{}/{}\r\n", pt, name, clock, *channels);
    } else {
      out += fmt::format("a=rtpmap:{} {}/{}\r\n", pt, name, clock);
    }
    const Json& params = member(codec, "parameters");
    if (params.is_object() && !params.empty()) {
      std::string list;
      for (const auto& [key, value] : params.items()) {  // byte order of the keys
        TELEOP_SDP_TRY(check_sdp_value("fmtp parameter name", key, SdpValue::Token));
        const auto text = fmtp_value(value);
        TELEOP_SDP_TRY(check_fmtp_value(key, text));
        if (!list.empty()) list += ';';
        list += key;
        list += '=';
        list += text;
      }
      out += fmt::format("a=fmtp:{} {}\r\n", pt, list);
    }
    const Json& feedback = member(codec, "rtcpFeedback");
    if (!feedback.is_array()) continue;
    for (const auto& fb : feedback) {
      const auto type = json_string(fb, "type").value_or("");
      if (!type.empty()) {
        TELEOP_SDP_TRY(check_sdp_value("rtcp-fb type", type, SdpValue::Token));
      }
      const auto parameter = json_string(fb, "parameter").value_or("");
      // check_sdp_value refuses empty text, so an absent parameter is sorted out first and selects
      // the shorter line.
      if (!parameter.empty()) {
        TELEOP_SDP_TRY(check_sdp_value("rtcp-fb parameter", parameter, SdpValue::Text));
        out += fmt::format("a=rtcp-fb:{} {} {}\r\n", pt, type, parameter);
      } else {
        out += fmt::format("a=rtcp-fb:{} {}\r\n", pt, type);
      }
    }
  }
  return ok_unit;
}

// Everything of a media section after its ICE and setup lines.
Status<SdkError> write_media_body(const RemoteSdpSection& section, std::uint64_t abs_id,
                                  bool log_lines, std::string& out) {
  const Json& params = section.rtp_parameters;
  out += "a=sendonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
  TELEOP_SDP_TRY(write_codecs(member(params, "codecs"), out));

  std::set<std::uint64_t> ids;
  bool has_twcc = false;
  bool has_abs = false;
  const Json& exts = member(params, "headerExtensions");
  if (exts.is_array()) {
    for (const auto& e : exts) {
      const auto id = json_u64(e, "id").value_or(0);
      const auto uri = json_string(e, "uri");
      if (!uri || uri->empty()) continue;
      TELEOP_SDP_TRY(check_sdp_value("extmap uri", *uri, SdpValue::Word));
      out += fmt::format("a=extmap:{} {}\r\n", id, *uri);
      ids.insert(id);
      has_abs = has_abs || *uri == kAbsCaptureTimeUri;
      has_twcc = has_twcc || *uri == kTransportWideCcUri;
    }
  }
  // A video section without transport-cc gets it added, with id 5 if free and otherwise the lowest
  // free id from 1 to 14, the range of the one-byte header form. With 1 and 5 in use, 2 is chosen.
  if (section.kind == "video" && !has_twcc) {
    std::optional<std::uint64_t> chosen;
    if (!ids.contains(5)) {
      chosen = 5;
    } else {
      for (std::uint64_t id = 1; id <= 14 && !chosen; ++id) {
        if (!ids.contains(id)) chosen = id;
      }
    }
    if (chosen) {
      // The new id must be recorded before the abs-capture-time test: with 1 to 6 in use
      // transport-cc takes 7, and if abs_id is 7 too, that line is left out instead of giving one
      // id two meanings.
      ids.insert(*chosen);
      out += fmt::format("a=extmap:{} {}\r\n", *chosen, kTransportWideCcUri);
    } else if (log_lines) {
      TLOG_WARN(kRemoteSdpLogTarget,
                "no free one-byte extmap id left on mid={} for transport-cc; congestion "
                "control will be blind on this section",
                section.mid);
    }
  }
  if (section.kind == "video" && !has_abs && !ids.contains(abs_id)) {
    out += fmt::format("a=extmap:{} {}\r\n", abs_id, kAbsCaptureTimeUri);
  }

  const Json& encodings = member(params, "encodings");
  if (encodings.is_array() && !encodings.empty()) {
    const Json& first = encodings.front();
    const auto cname = json_string(member(params, "rtcp"), "cname").value_or("zentrova-room");
    TELEOP_SDP_TRY(check_sdp_value("cname", cname, SdpValue::Word));
    const auto ssrc = json_u64(first, "ssrc");
    const auto rtx = json_u64(member(first, "rtx"), "ssrc");
    out += fmt::format("a=msid:{} {}\r\n", cname, section.track_id);
    if (ssrc) {
      out += fmt::format("a=ssrc:{} cname:{}\r\n", *ssrc, cname);
      out += fmt::format("a=ssrc:{} msid:{} {}\r\n", *ssrc, cname, section.track_id);
    }
    if (rtx) {
      out += fmt::format("a=ssrc:{} cname:{}\r\n", *rtx, cname);
      out += fmt::format("a=ssrc:{} msid:{} {}\r\n", *rtx, cname, section.track_id);
      // FID pairs the media SSRC with its retransmission SSRC, in that order, so the line needs
      // both.
      if (ssrc) out += fmt::format("a=ssrc-group:FID {} {}\r\n", *ssrc, *rtx);
    }
  }
  return ok_unit;
}

// An m= line needs at least one format, so a list without a readable payload type gives "0". Types
// 96 and 97 give "96 97".
std::string payload_list(const Json& codecs) {
  std::string list;
  if (codecs.is_array()) {
    for (const auto& codec : codecs) {
      if (auto pt = json_u64(codec, "payloadType")) {
        if (!list.empty()) list += ' ';
        list += std::to_string(*pt);
      }
    }
  }
  return list.empty() ? std::string("0") : list;
}

}  // namespace

// The DTLS client opens the handshake, so role "client" is written as "active" and "server" as
// "passive"; another or missing role leaves "actpass", where the peer picks.
Status<SdkError> write_ice_and_setup(const RemoteSdp& remote_sdp, std::string& out) {
  TELEOP_SDP_TRY(write_ice_lines(remote_sdp.ice_parameters, remote_sdp.ice_candidates, out));
  const auto role = json_string(remote_sdp.dtls_parameters, "role");
  const char* setup = "actpass";
  if (role == std::optional<std::string>("client")) setup = "active";
  if (role == std::optional<std::string>("server")) setup = "passive";
  out += fmt::format("a=setup:{}\r\n", setup);
  return ok_unit;
}

Result<std::string, SdkError> RemoteSdp::add_consumer_section(std::string_view kind,
                                                              const Json& rtp_parameters,
                                                              std::string_view track_id) {
  auto taken = [this](std::string_view mid) {
    return std::any_of(sections.begin(), sections.end(),
                       [&](const RemoteSdpSection& s) { return s.mid == mid; });
  };
  std::string mid;
  if (auto text = json_string(rtp_parameters, "mid")) {
    mid = *text;
  } else if (auto number = json_u64(rtp_parameters, "mid")) {
    mid = std::to_string(*number);
  } else {
    // The count is only a starting point, as a consumer may have brought that number itself: with
    // two sections named "0" and "2", "2" is taken and the result is "3".
    auto n = static_cast<std::uint64_t>(sections.size());
    while (taken(std::to_string(n))) ++n;
    mid = std::to_string(n);
  }
  TELEOP_SDP_TRY(check_sdp_value("mid", mid, SdpValue::Token));
  // The data channel's mid is refused even while there is no application section, which lets
  // add_datachannel_section append later without a clash. Mids must be unique because the BUNDLE
  // group names sections by them.
  if (taken(mid) || mid == kDataChannelMid) {
    return err(SdkError::make(SdkError::Kind::ValidationError,
                              fmt::format("consumer mid {} is already in use", mid)));
  }
  TELEOP_SDP_TRY(check_sdp_value("media kind", kind, SdpValue::Token));
  TELEOP_SDP_TRY(check_sdp_value("track id", track_id, SdpValue::Word));
  RemoteSdpSection section{.mid = mid,
                           .kind = std::string(kind),
                           .track_id = std::string(track_id),
                           .rtp_parameters = rtp_parameters};
  // Render once so a consumer that cannot be written is refused here, not at every
  // later offer.
  std::string scratch;
  // build_offer may pass another id than 7, but the id only decides whether a line is written,
  // never whether rendering fails. Logging is off so that the trial adds no warning of its own.
  TELEOP_SDP_TRY(write_media_body(section, 7, false, scratch));
  sections.push_back(std::move(section));
  return mid;
}

void RemoteSdp::add_datachannel_section(std::uint64_t sctp_port, std::uint64_t max_message_size) {
  if (std::any_of(sections.begin(), sections.end(),
                  [](const RemoteSdpSection& s) { return s.is_datachannel; })) {
    return;
  }
  sections.push_back({.mid = std::string(kDataChannelMid),
                      .kind = "application",
                      .track_id = {},
                      .rtp_parameters = Json(),
                      .sctp_port = sctp_port,
                      .max_message_size = max_message_size,
                      .is_datachannel = true});
}

Result<std::string, SdkError> RemoteSdp::build_offer() {
  // The version rises before anything can fail, so a failed call uses up a number and successive
  // offers still carry increasing versions in their o= line.
  ++version;
  std::string out;
  out.reserve(2048);
  TELEOP_SDP_TRY(
      write_session_part("zentrova-room", version, sections, ice_parameters, dtls_parameters, out));

  // One id serves all sections that need the line added, since they are bundled on one transport,
  // where an extension id should mean the same thing throughout.
  const auto abs_id = abs_capture_time_id(sections);
  for (const auto& section : sections) {
    if (section.is_datachannel) {
      out += "m=application 7 UDP/DTLS/SCTP webrtc-datachannel\r\n";
      out += "c=IN IP4 127.0.0.1\r\n";
      out += fmt::format("a=mid:{}\r\n", section.mid);
      TELEOP_SDP_TRY(write_ice_and_setup(*this, out));
      // A stored 0, the field's default, is replaced by 5000 here and by 262144 bytes (256 KiB)
      // below, where a written 0 would mean no limit.
      out += fmt::format("a=sctp-port:{}\r\n", section.sctp_port == 0 ? 5000 : section.sctp_port);
      out += fmt::format("a=max-message-size:{}\r\n",
                         section.max_message_size == 0 ? 262144 : section.max_message_size);
      continue;
    }
    out += fmt::format("m={} 7 UDP/TLS/RTP/SAVPF {}\r\n", section.kind,
                       payload_list(member(section.rtp_parameters, "codecs")));
    out += "c=IN IP4 127.0.0.1\r\n";
    out += fmt::format("a=mid:{}\r\n", section.mid);
    TELEOP_SDP_TRY(write_ice_and_setup(*this, out));
    TELEOP_SDP_TRY(write_media_body(section, abs_id, true, out));
  }
  return out;
}

}  // namespace teleop::room

/*
 * Builds the SDP answer for the send direction from the local offer and the transport's ICE and
 * DTLS data, and reads DTLS parameters out of a local description. read_offer sorts the offer's
 * lines into one OfferSection per m= line; build_send_answer_sdp writes each section back in the
 * same order, with direction, setup role and simulcast turned round and RED and FEC payload types
 * removed. The sections hold views into the offer, so its text must stay alive until the answer is
 * written.
 */
#include "room/sdp/send_answer.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "room/sdp/sdp_text.hpp"

namespace teleop::room {
namespace {

// The initial values cover absent lines: "sendrecv" is SDP's default direction, and "actpass"
// leads to "a=setup:active" in the answer. Stored lines keep their "a=" prefix and order, so
// codec, extmap and SCTP lines can be written back unchanged.
struct OfferSection {
  std::string_view m_line;
  bool application = false;
  bool bundle_only = false;
  std::string mid;
  std::string setup = "actpass";
  std::string direction = "sendrecv";
  std::vector<std::string_view> codec_lines;
  std::vector<std::string_view> extmap_lines;
  std::vector<std::string_view> sctp_lines;
  std::vector<std::string_view> rid_lines;
  std::optional<std::vector<std::string>> simulcast_rids;
};

void read_attribute(OfferSection& s, std::string_view line) {
  if (line.starts_with("a=mid:")) {
    s.mid = std::string(trim(line.substr(6)));
  } else if (line.starts_with("a=setup:")) {
    s.setup = std::string(trim(line.substr(8)));
  } else if (line == "a=sendonly" || line == "a=recvonly" || line == "a=sendrecv" ||
             line == "a=inactive") {
    s.direction = std::string(line.substr(2));
  } else if (line == "a=bundle-only") {
    s.bundle_only = true;
  } else if (line.starts_with("a=rtpmap:") || line.starts_with("a=fmtp:") ||
             line.starts_with("a=rtcp-fb:")) {
    s.codec_lines.push_back(line);
  } else if (line.starts_with("a=extmap:")) {
    s.extmap_lines.push_back(line);
  } else if (line.starts_with("a=sctp-port:") || line.starts_with("a=max-message-size:") ||
             line.starts_with("a=sctpmap:")) {
    s.sctp_lines.push_back(line);
  } else if (line.starts_with("a=rid:")) {
    auto [id, rest] = split_first_space(line.substr(6));
    // Only a rid with nothing but "send" after its id is kept, so rids for the other direction
    // drop out.
    if (rest && trim(*rest) == "send") s.rid_lines.push_back(line);
  } else if (line.starts_with("a=simulcast:")) {
    const auto tokens = split_ws(line.substr(12));
    // The bound keeps tokens[i + 1] valid, so a "send" without a list is ignored. "send h;m;l"
    // gives the rids h, m and l, and the search stops at the first "send" that has a list.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] != "send") continue;
      std::vector<std::string> rids;
      std::string_view list = tokens[i + 1];
      std::size_t start = 0;
      while (true) {
        const auto semi = list.find(';', start);
        rids.emplace_back(list.substr(start, semi == std::string_view::npos ? semi : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
      }
      s.simulcast_rids = std::move(rids);
      break;
    }
  }
}

std::vector<OfferSection> read_offer(std::string_view offer) {
  std::vector<OfferSection> sections;
  for (const auto line : sdp_lines(offer)) {
    if (line.size() < 2) continue;
    if (line.starts_with("m=")) {
      OfferSection s;
      s.m_line = line;
      s.application = line.starts_with("m=application");
      sections.push_back(std::move(s));
    } else if (!sections.empty()) {
      // Lines before the first m= line belong to no section and are dropped, so session-level
      // attributes are not seen here.
      read_attribute(sections.back(), line);
    }
  }
  return sections;
}

// The payload type of a codec line: after its prefix up to the first "/" or space.
std::optional<std::uint8_t> codec_line_payload_type(std::string_view line) {
  const auto colon = line.find(':');
  auto rest = line.substr(colon + 1);
  // The "*" in "a=rtcp-fb:* nack" is no number and gives none, so such a wildcard line is never
  // stripped from the answer.
  return parse_u8(rest.substr(0, rest.find_first_of("/ ")));
}

// RED, ULPFEC and FlexFEC payload types and the RTX payload types that repair them.
std::set<std::uint8_t> stripped_payload_types(const OfferSection& s) {
  // The first pass finds the types by their rtpmap name in any letter case, the second adds the
  // types whose apt points at one of them. "a=rtpmap:116 red/90000" with "a=fmtp:117 apt=116"
  // gives {116, 117}.
  std::set<std::uint8_t> strip;
  if (s.application) return strip;
  for (const auto line : s.codec_lines) {
    if (!line.starts_with("a=rtpmap:")) continue;
    const auto rest = line.substr(9);
    const auto sep = rest.find_first_of("/ ");
    if (sep == std::string_view::npos) continue;
    auto name = rest.substr(sep + 1);
    name = name.substr(0, name.find_first_of("/ "));
    const auto lname = ascii_lower(name);
    if (lname != "red" && lname != "ulpfec" && lname != "flexfec-03") continue;
    if (auto pt = parse_u8(rest.substr(0, sep))) strip.insert(*pt);
  }
  // The second pass tests against this copy, so types it adds do not pull in further ones and the
  // order of the lines does not matter.
  const auto repaired = strip;
  for (const auto line : s.codec_lines) {
    if (!line.starts_with("a=fmtp:")) continue;
    auto [pt_text, list] = split_first_space(line.substr(7));
    const auto pt = parse_u8(pt_text);
    if (!pt || !list) continue;
    std::string_view params = *list;
    std::size_t start = 0;
    while (start <= params.size()) {
      const auto semi = params.find(';', start);
      const auto piece =
          trim(params.substr(start, semi == std::string_view::npos ? semi : semi - start));
      if (piece.starts_with("apt=")) {
        if (auto apt = parse_u8(piece.substr(4)); apt && repaired.contains(*apt)) {
          strip.insert(*pt);
        }
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return strip;
}

// A bundle-only section is offered with port 0, which in an answer would mean rejected, so the
// port becomes 9. "m=video 0 UDP/TLS/RTP/SAVPF 96 116 117" with 116 and 117 stripped gives
// "m=video 9 UDP/TLS/RTP/SAVPF 96". A port 0 without "a=bundle-only" stays 0.
std::string answer_m_line(const OfferSection& s, const std::set<std::uint8_t>& strip) {
  auto tokens = split_ws(s.m_line);
  const bool accept_bundle_only = s.bundle_only && tokens.size() >= 2 && tokens[1] == "0";
  if (!accept_bundle_only && (strip.empty() || tokens.size() <= 3)) return std::string(s.m_line);
  if (accept_bundle_only) tokens[1] = "9";
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The first three tokens are media, port and protocol; payload types start at index 3.
    if (i >= 3) {
      const auto pt = parse_u8(tokens[i]);
      if (pt && strip.contains(*pt)) continue;
    }
    if (!out.empty()) out += ' ';
    out += tokens[i];
  }
  return out;
}

// The answering side only receives, so it is "recvonly" when the offer sends and "inactive" when
// the offer does not.
std::string_view answer_direction(std::string_view offered) {
  if (offered == "recvonly" || offered == "inactive") return "inactive";
  return "recvonly";
}

const Json& transport_member(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* v = json_member(object, key);
  return v == nullptr ? kNull : *v;
}

}  // namespace

Result<std::string, SdkError> build_send_answer_sdp(std::string_view offer, const Json& transport) {
  const auto sections = read_offer(offer);
  const Json& ice_parameters = transport_member(transport, "iceParameters");
  const Json& ice_candidates = transport_member(transport, "iceCandidates");
  const Json& dtls_parameters = transport_member(transport, "dtlsParameters");

  // Runs before any output, because the BUNDLE group names sections by mid. A section without one
  // counts as "", so two of them are refused as duplicates too.
  std::set<std::string_view> mids;
  for (const auto& s : sections) {
    if (!mids.insert(s.mid).second) {
      return err(
          SdkError::make(SdkError::Kind::ValidationError,
                         fmt::format("local offer uses mid \"{}\" for two sections", s.mid)));
    }
  }

  std::string out;
  out.reserve(4096);
  TELEOP_SDP_TRY(
      write_session_part("sfu-server", 1, sections, ice_parameters, dtls_parameters, out));

  for (const auto& s : sections) {
    const auto strip = stripped_payload_types(s);
    if (!strip.empty()) {
      TLOG_INFO(kSdpLogTarget, "answer SDP (mid={}): stripping RED/FEC payload types {{{}}}", s.mid,
                fmt::join(strip, ", "));
    }
    put_line(out, answer_m_line(s, strip));
    out += "c=IN IP4 127.0.0.1\r\n";
    out += fmt::format("a=mid:{}\r\n", s.mid);
    TELEOP_SDP_TRY(write_ice_lines(ice_parameters, ice_candidates, out));
    // An "active" offerer opens the DTLS handshake, so the answer must be the passive side; for
    // "actpass" and "passive" it takes the active one.
    out += s.setup == "active" ? "a=setup:passive\r\n" : "a=setup:active\r\n";
    if (s.application) {
      for (const auto line : s.sctp_lines) put_line(out, line);
      continue;
    }
    out += fmt::format("a={}\r\n", answer_direction(s.direction));
    out += "a=rtcp-mux\r\na=rtcp-rsize\r\n";
    // This filter has to agree with answer_m_line: a codec line left behind for a type that is
    // gone from the m= line would describe nothing.
    for (const auto line : s.codec_lines) {
      const auto pt = codec_line_payload_type(line);
      if (pt && strip.contains(*pt)) continue;
      put_line(out, line);
    }
    for (const auto line : s.extmap_lines) put_line(out, line);
    // What the offer sends is received here, so "a=rid:h send" becomes "a=rid:h recv"; the
    // simulcast list below keeps the offered order.
    for (const auto line : s.rid_lines) {
      const auto rest = line.substr(6);
      out += fmt::format("a=rid:{} recv\r\n", rest.substr(0, rest.find_first_of(" \t")));
    }
    if (s.simulcast_rids) {
      out += fmt::format("a=simulcast:recv {}\r\n", fmt::join(*s.simulcast_rids, ";"));
    }
  }
  return out;
}

// Each fingerprint line with a value adds an entry, repeats from several sections included. With
// none, the array is empty and a warning is logged, but the call still returns a result.
Json extract_dtls_parameters(std::string_view sdp) {
  std::string role = "client";
  Json fingerprints = Json::array();
  for (const auto line : sdp_lines(sdp)) {
    if (line.size() < 2) continue;
    if (line.starts_with("a=fingerprint:")) {
      auto [algorithm, value] = split_first_space(line.substr(14));
      if (!value) continue;
      fingerprints.push_back(
          Json{{"algorithm", std::string(algorithm)}, {"value", std::string(*value)}});
    } else if (line.starts_with("a=setup:")) {
      // A later setup line overrides an earlier one, and without any the role stays "client". A
      // value other than "active" or "passive", such as "actpass", gives "auto".
      const auto setup = trim(line.substr(8));
      role = setup == "active" ? "client" : setup == "passive" ? "server" : "auto";
    }
  }
  if (fingerprints.empty()) TLOG_WARN(kSdpLogTarget, "No fingerprint found in local SDP answer");
  return Json{{"fingerprints", std::move(fingerprints)}, {"role", role}};
}

}  // namespace teleop::room

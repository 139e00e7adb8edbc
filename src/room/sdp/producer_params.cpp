/*
 * Turns the text of an SDP offer into the JSON parameters for producing a track, and fits their
 * header extensions to the router. extract_rtp_params_from_offer feeds the lines of one media
 * section through read_section_line into a SectionScan, then builds the codec list and, through
 * encodings_of, the encodings from it. repair_header_extensions works on such parameters
 * afterwards: it fills an empty extension list from the offer's other sections of the same kind
 * and then filters it. Malformed attribute lines are skipped and do not fail the extraction.
 */
#include "room/sdp/producer_params.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "room/sdp/sdp_text.hpp"

namespace teleop::room {
namespace {

bool has_suffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Splits at every `sep`; empty pieces are kept.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
  // The result has at least one piece, even for empty text, so callers may read the first piece
  // without a check.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

struct FidGroup {
  std::uint64_t primary = 0;
  std::optional<std::uint64_t> rtx;
};

// What is read from the section being scanned.
struct SectionScan {
  // Stays empty until an a=mid line is read; extract_rtp_params_from_offer reports an error if it
  // is still empty at the end.
  std::string mid;
  // Whether this section is the wanted one. With a target mid it starts false and is decided by
  // the a=mid line; without one it is true from the start.
  bool mid_ok = true;
  std::vector<std::uint8_t> payload_types;
  // Keyed by payload type and created by a=rtpmap. Feedback and fmtp lines only add to an existing
  // entry, so they take effect only after the rtpmap line of their payload type.
  std::map<std::uint8_t, Json> codecs;
  Json header_extensions = Json::array();
  // Distinct values in order of first appearance; encodings_of pairs them with the rids by index.
  std::vector<std::uint64_t> ssrcs;
  std::string cname;
  std::vector<FidGroup> fid_groups;
  std::vector<std::string> rids;
  std::vector<std::string> simulcast;
};

// For kind audio, "111 opus/48000/2" gives mimeType audio/opus, payloadType 111, clockRate 48000
// and channels 2. An absent or unreadable clock rate becomes 0, while an absent channel count
// leaves the member out. A repeated payload type replaces the earlier entry together with its
// parameters and feedback.
void read_rtpmap(SectionScan& s, std::string_view kind, std::string_view rest) {
  auto [pt_text, encoding] = split_first_space(rest);
  if (!encoding) return;
  const auto pt = parse_u8(pt_text);
  if (!pt) return;
  const auto pieces = split_all(*encoding, '/');
  Json codec = {
      {"mimeType", fmt::format("{}/{}", kind, pieces[0])},
      {"payloadType", std::uint64_t{*pt}},
      {"clockRate", pieces.size() > 1 ? parse_unsigned(pieces[1], kU32Max).value_or(0) : 0},
      {"parameters", Json::object()},
      {"rtcpFeedback", Json::array()}};
  if (pieces.size() > 2) {
    if (auto channels = parse_unsigned(pieces[2], kU32Max)) codec["channels"] = *channels;
  }
  s.codecs[*pt] = std::move(codec);
}

// Values that parse as signed integers are stored as numbers and the others as strings:
// minptime=10 becomes the number 10. Pieces without an equals sign are dropped, and a later fmtp
// line for the same payload type replaces the whole parameter object.
void read_fmtp(SectionScan& s, std::string_view rest) {
  auto [pt_text, list] = split_first_space(rest);
  if (!list) return;
  const auto pt = parse_u8(pt_text);
  if (!pt) return;
  Json params = Json::object();
  for (const auto piece : split_all(*list, ';')) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(piece.substr(0, eq));
    const auto value = piece.substr(eq + 1);
    if (auto number = parse_signed(value)) {
      params[key] = *number;
    } else {
      params[key] = std::string(value);
    }
  }
  if (auto it = s.codecs.find(*pt); it != s.codecs.end()) it->second["parameters"] = params;
}

// "96 nack pli" gives type nack and parameter pli. Without a parameter, as in "96 transport-cc",
// the member is still written, as an empty string.
void read_rtcp_fb(SectionScan& s, std::string_view rest) {
  auto [pt_text, value] = split_first_space(rest);
  if (!value) return;
  const auto pt = parse_u8(pt_text);
  if (!pt) return;
  auto [type, parameter] = split_first_space(*value);
  auto it = s.codecs.find(*pt);
  if (it == s.codecs.end()) return;
  it->second["rtcpFeedback"].push_back(
      Json{{"parameter", std::string(parameter.value_or(""))}, {"type", std::string(type)}});
}

void read_extmap(SectionScan& s, std::string_view rest) {
  auto [id_text, uri] = split_first_space(rest);
  if (!uri) return;
  // The id may carry a direction, which is cut off: 3/sendonly gives 3. Without a slash, find
  // returns npos and substr keeps the whole text.
  const auto id = parse_unsigned(id_text.substr(0, id_text.find('/')), 0xFFFF);
  if (!id) return;
  s.header_extensions.push_back(Json{{"encrypt", false},
                                     {"id", *id},
                                     {"parameters", Json::object()},
                                     {"uri", std::string(trim(*uri))}});
}

// An SSRC usually has several attribute lines, so it is recorded once, at its first. The first
// non-empty cname in the section is kept.
void read_ssrc(SectionScan& s, std::string_view rest) {
  auto [ssrc_text, attribute] = split_first_space(rest);
  const auto ssrc = parse_unsigned(ssrc_text, kU64Max);
  if (!ssrc) return;
  if (std::find(s.ssrcs.begin(), s.ssrcs.end(), *ssrc) == s.ssrcs.end()) s.ssrcs.push_back(*ssrc);
  if (attribute && attribute->starts_with("cname:") && s.cname.empty()) {
    s.cname = std::string(trim(attribute->substr(6)));
  }
}

// "1111 2222" gives primary 1111 with RTX 2222, and a single number gives a primary without RTX.
// Tokens that do not parse are left out before counting; a group with another count is ignored.
void read_fid_group(SectionScan& s, std::string_view rest) {
  std::vector<std::uint64_t> ssrcs;
  for (const auto token : split_ws(rest)) {
    if (auto v = parse_unsigned(token, kU64Max)) ssrcs.push_back(*v);
  }
  if (ssrcs.size() == 1) s.fid_groups.push_back({ssrcs[0], std::nullopt});
  if (ssrcs.size() == 2) s.fid_groups.push_back({ssrcs[0], ssrcs[1]});
}

void read_rid(SectionScan& s, std::string_view rest) {
  auto [id, direction] = split_first_space(rest);
  if (direction && trim(*direction) == "send") s.rids.emplace_back(trim(id));
}

// Takes the list that follows the word send: "send q;h;f" gives q, h and f in that order. Lists
// for other directions are passed over.
void read_simulcast(SectionScan& s, std::string_view rest) {
  const auto tokens = split_ws(rest);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] != "send") continue;
    std::vector<std::string> rids;
    for (const auto piece : split_all(tokens[i + 1], ';')) {
      const auto rid = trim(piece);
      if (!rid.empty()) rids.emplace_back(rid);
    }
    s.simulcast = std::move(rids);
    return;
  }
}

// The numbers passed to substr are the lengths of the matched prefixes, so the two must change
// together; a=mid: is 6 characters long.
void read_section_line(SectionScan& s, std::string_view kind, std::string_view line,
                       const std::optional<std::string>& target) {
  if (line.starts_with("a=mid:")) {
    s.mid = std::string(trim(line.substr(6)));
    if (target) s.mid_ok = s.mid == *target;
  } else if (line.starts_with("a=rtpmap:")) {
    read_rtpmap(s, kind, line.substr(9));
  } else if (line.starts_with("a=fmtp:")) {
    read_fmtp(s, line.substr(7));
  } else if (line.starts_with("a=rtcp-fb:")) {
    read_rtcp_fb(s, line.substr(10));
  } else if (line.starts_with("a=extmap:")) {
    read_extmap(s, line.substr(9));
  } else if (line.starts_with("a=ssrc:")) {
    read_ssrc(s, line.substr(7));
  } else if (line.starts_with("a=ssrc-group:FID ")) {
    read_fid_group(s, line.substr(17));
  } else if (line.starts_with("a=rid:")) {
    read_rid(s, line.substr(6));
  } else if (line.starts_with("a=simulcast:")) {
    read_simulcast(s, line.substr(12));
  }
}

// Tries the sources from richest to poorest: one FID group per rid, one bare SSRC per rid, the
// first FID group alone, then the first SSRC alone. With no SSRC at all the result is an empty
// array.
Json encodings_of(const SectionScan& s, std::string_view kind) {
  // The a=simulcast list takes precedence because its order sets which rid goes with which group;
  // the a=rid lines serve only when it is empty.
  const auto& rids = s.simulcast.empty() ? s.rids : s.simulcast;
  const auto& groups = s.fid_groups;
  const bool video = kind == "video";
  TLOG_DEBUG(kSdpLogTarget,
             "extract_rtp_params_from_offer kind={}: ssrc_groups.len()={}, "
             "simulcast_rids.len()={}, ssrcs.len()={}",
             kind, groups.size(), rids.size(), s.ssrcs.size());
  Json encodings = Json::array();
  // Rids and groups are paired by index, so the counts must agree. Three rids with one group fail
  // this test and end in the single encoding built from the first group.
  if (rids.size() >= 2 && groups.size() == rids.size()) {
    for (std::size_t i = 0; i < rids.size(); ++i) {
      Json e = {{"ssrc", groups[i].primary}, {"rid", rids[i]}, {"scalabilityMode", "L1T1"}};
      if (groups[i].rtx) e["rtx"] = Json{{"ssrc", *groups[i].rtx}};
      encodings.push_back(std::move(e));
    }
  } else if (rids.size() >= 2 && groups.empty() && s.ssrcs.size() == rids.size()) {
    TLOG_WARN(kSdpLogTarget,
              "[sdp] simulcast detected without FID groups (RTX appears disabled). Building {} "
              "encodings from bare a=ssrc lines.",
              rids.size());
    for (std::size_t i = 0; i < rids.size(); ++i) {
      encodings.push_back(
          Json{{"ssrc", s.ssrcs[i]}, {"rid", rids[i]}, {"scalabilityMode", "L1T1"}});
    }
  } else if (!groups.empty()) {
    Json e = {{"ssrc", groups[0].primary}};
    if (groups[0].rtx) e["rtx"] = Json{{"ssrc", *groups[0].rtx}};
    if (video) e["scalabilityMode"] = "L1T1";
    encodings.push_back(std::move(e));
  } else if (!s.ssrcs.empty()) {
    Json e = {{"ssrc", s.ssrcs[0]}};
    if (video) {
      e["scalabilityMode"] = "L1T1";
      // No RTX SSRC was read for this stream, so one is derived from the low 32 bits by flipping
      // the last bit: 1000 gives 1001, and 1001 gives 1000.
      e["rtx"] = Json{{"ssrc", (s.ssrcs[0] & kU32Max) ^ 1u}};
    }
    encodings.push_back(std::move(e));
  }
  return encodings;
}

}  // namespace

// The last section of this kind that has a mid wins: with video sections of mid 1 and mid 3, the
// result is 3. Without a match it is nullopt.
std::optional<std::string> sdp_find_mid(std::string_view sdp, std::string_view kind) {
  const auto section_start = fmt::format("m={} ", kind);
  bool in_section = false;
  std::optional<std::string> result;
  for (const auto line : sdp_lines(sdp)) {
    if (line.starts_with("m=")) {
      in_section = line.starts_with(section_start);
    } else if (in_section && line.starts_with("a=mid:")) {
      result = std::string(trim(line.substr(6)));
    }
  }
  return result;
}

Result<Json, SdkError> extract_rtp_params_from_offer(std::string_view sdp, std::string_view kind,
                                                     const std::optional<std::string>& mid) {
  const auto section_start = fmt::format("m={} ", kind);
  bool in_section = false;
  SectionScan s;
  for (const auto line : sdp_lines(sdp)) {
    if (line.empty()) continue;
    if (line.starts_with("m=")) {
      // Once the section in hand is accepted, the next m= line ends the scan, so later sections
      // cannot overwrite it.
      if (in_section && s.mid_ok) break;
      if (line.starts_with(section_start)) {
        // Starts afresh, so that nothing read from a section with another mid leaks into this one.
        s = SectionScan{};
        in_section = true;
        s.mid_ok = !mid.has_value();
        const auto tokens = split_ws(line);
        // The first three tokens are the media with its m= prefix, the port and the protocol;
        // payload types follow. "m=video 9 UDP/TLS/RTP/SAVPF 96 97" gives 96 and 97.
        for (std::size_t i = 3; i < tokens.size(); ++i) {
          if (auto pt = parse_u8(tokens[i])) s.payload_types.push_back(*pt);
        }
      } else {
        in_section = false;
      }
      continue;
    }
    if (in_section) read_section_line(s, kind, line, mid);
  }
  // A section without a mid ends in the same error as having no section of this kind.
  if (s.mid.empty()) {
    return err(SdkError::rtc(fmt::format("No media section found for kind={}", kind)));
  }
  Json codecs = Json::array();
  for (const auto pt : s.payload_types) {
    // Codecs follow the order of the m= line, not that of the map. Taking the entry out means a
    // payload type listed twice yields one codec, and one without an rtpmap line is skipped.
    auto node = s.codecs.extract(pt);
    if (node.empty()) continue;
    const auto mime = ascii_lower(node.mapped()["mimeType"].get<std::string>());
    if (has_suffix(mime, "/rtx") || has_suffix(mime, "/red")) continue;
    codecs.push_back(std::move(node.mapped()));
  }
  Json encodings = encodings_of(s, kind);
  return Json{{"codecs", std::move(codecs)},
              {"encodings", std::move(encodings)},
              {"headerExtensions", std::move(s.header_extensions)},
              {"mid", s.mid},
              {"rtcp", Json{{"cname", s.cname}, {"reducedSize", true}}}};
}

// Gathers from every section of this kind, unlike the extraction, which reads one. Ids are unique
// in the result: if two sections use the same id, the first uri stays.
std::vector<Json> collect_extmaps(std::string_view sdp, std::string_view kind) {
  const auto section_start = fmt::format("m={} ", kind);
  bool in_section = false;
  std::set<std::uint64_t> seen;
  std::vector<Json> out;
  for (const auto line : sdp_lines(sdp)) {
    if (line.starts_with("m=")) {
      in_section = line.starts_with(section_start);
      continue;
    }
    if (!in_section || !line.starts_with("a=extmap:")) continue;
    auto [id_text, uri] = split_first_space(line.substr(9));
    const auto id = parse_unsigned(id_text.substr(0, id_text.find('/')), kU32Max);
    if (!id || !seen.insert(*id).second) continue;
    out.push_back(Json{{"id", *id}, {"uri", std::string(uri.value_or(""))}});
  }
  return out;
}

std::set<std::string> router_header_extension_uris(const Json& router_capabilities,
                                                   std::string_view kind) {
  std::set<std::string> uris;
  const Json* list = json_member(router_capabilities, "headerExtensions");
  if (list == nullptr || !list->is_array()) return uris;
  for (const auto& ext : *list) {
    const auto ext_kind = json_string(ext, "kind");
    // An extension with no kind, or an empty one, counts for both audio and video.
    if (ext_kind && !ext_kind->empty() && *ext_kind != kind) continue;
    if (auto uri = json_string(ext, "uri")) uris.insert(*uri);
  }
  return uris;
}

// Edits the list in place and keeps its order. Without router capabilities, or with no extensions
// to filter, nothing changes.
void filter_header_extensions(Json& rtp_parameters, std::string_view kind,
                              const std::optional<Json>& router_capabilities) {
  if (!router_capabilities || !rtp_parameters.is_object()) return;
  auto it = rtp_parameters.find("headerExtensions");
  if (it == rtp_parameters.end() || !it->is_array() || it->empty()) return;
  Json& list = *it;
  const auto before = list.size();
  const auto allowed = router_header_extension_uris(*router_capabilities, kind);
  auto is_abs = [](const Json& e) {
    return json_string(e, "uri") == std::optional<std::string>(kAbsCaptureTimeUri);
  };
  // Must be computed before the loop below, which moves elements out of the list.
  const bool had_abs = std::any_of(list.begin(), list.end(), is_abs);
  Json kept = Json::array();
  for (auto& e : list) {
    bool keep = false;
    // An empty set gives nothing to filter by, so everything stays except the absolute capture
    // time extension, which is kept only when the router names it.
    if (!allowed.empty()) {
      const auto uri = json_string(e, "uri");
      keep = uri && allowed.contains(*uri);
    } else {
      keep = !is_abs(e);
    }
    if (keep) kept.push_back(std::move(e));
  }
  list = std::move(kept);
  if (had_abs && std::none_of(list.begin(), list.end(), is_abs)) {
    TLOG_WARN(kSdpLogTarget,
              "produce({}): router does not advertise {}; publishing without it — receivers get "
              "no capture stamp and every frame counts as unsynced",
              kind, kAbsCaptureTimeUri);
  }
  if (list.size() != before) {
    TLOG_DEBUG(kSdpLogTarget, "produce({}): headerExtensions {} → {}", kind, before, list.size());
  }
}

// Filtering comes last and runs whether or not the list was filled, so merged extensions are held
// to the router's list too. is_share only goes into the log line.
void repair_header_extensions(Json& rtp_parameters, std::string_view offer, std::string_view kind,
                              bool is_share, const std::optional<Json>& router_capabilities) {
  const Json* current = json_member(rtp_parameters, "headerExtensions");
  if (rtp_parameters.is_object() &&
      (current == nullptr || !current->is_array() || current->empty())) {
    auto collected = collect_extmaps(offer, kind);
    TLOG_WARN(kMediaLogTarget,
              "produce_track: target m-line had 0 extmap entries; merging {} extensions from "
              "other {} m-lines (is_share={})",
              collected.size(), kind, is_share);
    rtp_parameters["headerExtensions"] = Json(std::move(collected));
  }
  filter_header_extensions(rtp_parameters, kind, router_capabilities);
}

// Entries without a rid are left out, so a layer's index can differ from that of its encoding.
// Bits per second become whole kilobits, rounded down: 1500900 gives 1500. A missing maxBitrate
// gives 0.
std::vector<EncodingLayer> encodings_rid_bitrates(const Json& encodings) {
  std::vector<EncodingLayer> layers;
  if (!encodings.is_array()) return layers;
  for (const auto& e : encodings) {
    const auto rid = json_string(e, "rid");
    if (!rid || rid->empty()) continue;
    const auto max_bitrate = json_u64(e, "maxBitrate");
    layers.push_back(
        {.rid = *rid,
         .reserved = 0,
         .max_bitrate_kbps = static_cast<std::uint32_t>(max_bitrate ? *max_bitrate / 1000 : 0)});
  }
  return layers;
}

}  // namespace teleop::room

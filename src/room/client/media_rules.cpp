/*
 * Computes simulcast bitrate caps, builds the JSON bodies of signalling requests, reads SCTP
 * stream parameters and logs a digest of the video sections of an SDP text. Calls are independent
 * of one another and may come in any order. The body builders return fresh objects, while the
 * bitrate rule edits the caller's RTP parameters in place. Bad stream ids come back as
 * alternatives of a variant, so the caller has to tell them apart before using the parameters.
 */
#include "room/client/media_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "room/sdp/sdp_text.hpp"

namespace teleop::room {

namespace {

// Rows are presets, columns are layers from highest to lowest. Bitrates do not rise steadily with
// the preset number: row 5 starts at 2700000 and row 6 drops back to 120000. If the preset count
// grows without a new row here, the added row is silently zero.
constexpr std::array<std::array<std::uint32_t, kVideoLayerCount>, kVideoPresetCount> kBitrates{{
    {120000, 90000, 40000},
    {180000, 120000, 60000},
    {600000, 450000, 300000},
    {1200000, 900000, 600000},
    {2000000, 1500000, 1000000},
    {2700000, 2200000, 1500000},
    {120000, 90000, 40000},
    {180000, 120000, 90000},
    {200000, 150000, 100000},
    {540000, 360000, 270000},
    {900000, 600000, 350000},
    {1600000, 1200000, 900000},
    {2700000, 2000000, 1500000},
}};

}  // namespace

std::uint32_t encoding_max_bitrate(std::uint8_t preset, std::uint8_t layer) noexcept {
  // Clamping keeps the noexcept lookup inside the table: preset 200 with layer 7 reads row 12,
  // column 2, which is 1500000.
  const auto p = std::min<std::size_t>(preset, kVideoPresetCount - 1);
  const auto l = std::min<std::size_t>(layer, kVideoLayerCount - 1);
  return kBitrates[p][l];
}

std::size_t apply_max_bitrates(Json& rtp_parameters, std::string_view kind,
                               std::optional<std::uint32_t> top) {
  if (kind != "video" || !top || !rtp_parameters.is_object()) return 0;
  auto it = rtp_parameters.find("encodings");
  if (it == rtp_parameters.end() || !it->is_array() || it->empty()) return 0;
  auto& encodings = *it;
  const std::uint32_t b = *top;
  const std::size_t n = encodings.size();
  // 64-bit intermediate: 40 * b overflows 32 bits above about 107 Mbit/s.
  const auto lowest = std::max<std::uint32_t>(b / 5, kMinLayerBitrate);
  const auto middle = std::max<std::uint32_t>(
      static_cast<std::uint32_t>(std::uint64_t{40} * b / 100), kMinLayerBitrate);
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto& entry = encodings[i];
    // A skipped entry still holds its place in n, so its neighbours keep the values their
    // positions give them.
    if (!entry.is_object()) continue;
    std::uint32_t value = b;
    // The n > 1 test matters because a lone encoding is both first and last and must get the full
    // rate. With a top of 1000000, three encodings get 200000, 400000 and 1000000; two get 200000
    // and 1000000. With a top of 90000 the first two of three are both raised to 40000.
    if (n > 1) value = i == 0 ? lowest : (i == n - 1 ? b : middle);
    entry["maxBitrate"] = value;
    ++written;
    TLOG_DEBUG(kMediaLogTarget, "produce_track: encoding[{}] maxBitrate={} bps", i, value);
  }
  return written;
}

bool kind_is_not_audio(std::string_view kind) { return ascii_lower(kind) != "audio"; }

bool app_data_is_share(const Json& app_data) {
  if (!app_data.is_object()) return false;
  auto it = app_data.find("share");
  // The type is tested before the value is read, so a "share" of 1 or "true" counts as false.
  return it != app_data.end() && it->is_boolean() && it->get<bool>();
}

Json connect_transport_body(std::string_view transport_id, Json dtls_parameters) {
  Json body = Json::object();
  body["dtlsParameters"] = std::move(dtls_parameters);
  body["transportId"] = std::string(transport_id);
  return body;
}

Json produce_body(std::string_view transport_id, std::string_view kind, Json rtp_parameters,
                  Json app_data) {
  Json body = Json::object();
  body["transportId"] = std::string(transport_id);
  body["kind"] = std::string(kind);
  body["rtpParameters"] = std::move(rtp_parameters);
  body["appData"] = std::move(app_data);
  return body;
}

Json close_producer_body(std::string_view producer_id) {
  Json body = Json::object();
  body["producerId"] = std::string(producer_id);
  return body;
}

// An empty result covers a missing id, an id of another type and an id that is itself empty.
std::string response_id(const Json& response) {
  return json_string(response, "id").value_or(std::string());
}

void log_offer_video_sections(std::string_view sdp) {
  if (!log::enabled(kMediaLogTarget, log::Level::Debug)) return;
  struct Section {
    std::size_t index = 0;
    std::string mid = {};
    std::size_t rids = 0;
    std::size_t ssrcs = 0;
    std::vector<std::string> extmaps = {};
  };
  // A plain section and a flag rather than std::optional<Section>: GCC's optimiser takes
  // the optional's members for uninitialised.
  Section open;
  bool in_video = false;
  std::size_t count = 0;
  // Logs the section being collected, if it is video, and clears the flag so that a repeated call
  // logs nothing.
  auto flush = [&] {
    if (!in_video) return;
    TLOG_DEBUG(kMediaLogTarget,
               "produce_track: OFFER m={} mid={} (video) rids={} ssrcs={} extmaps={} ({})",
               open.index, open.mid, open.rids, open.ssrcs, open.extmaps.size(),
               fmt::join(open.extmaps, " | "));
    in_video = false;
  };
  for (auto line : sdp_lines(sdp)) {
    if (line.starts_with("m=")) {
      flush();
      in_video = line.starts_with("m=video");
      // Starting from a fresh Section drops the previous one's mid, counts and extmaps. The index
      // counts media sections of every kind, so a video section after one audio section is m=1.
      if (in_video) open = Section{.index = count};
      ++count;
      continue;
    }
    if (!in_video) continue;
    if (line.starts_with("a=rid:")) ++open.rids;
    // Counts attribute lines, not distinct sources: two a=ssrc lines for the same SSRC add 2.
    if (line.starts_with("a=ssrc:")) ++open.ssrcs;
    if (line.starts_with("a=extmap:"))
      open.extmaps.emplace_back(trim(line.substr(std::string_view("a=extmap:").size())));
    if (line.starts_with("a=mid:"))
      open.mid = std::string(trim(line.substr(std::string_view("a=mid:").size())));
  }
  // No further "m=" line follows the last section, so it has to be flushed here.
  flush();
}

void log_answer_video_sections(std::string_view sdp) {
  if (!log::enabled(kMediaLogTarget, log::Level::Debug)) return;
  struct Section {
    std::size_t index = 0;
    bool rejected = false;
    std::string direction = {};
  };
  Section open;  // with a flag, not std::optional: see log_offer_video_sections
  bool in_video = false;
  std::size_t count = 0;
  auto flush = [&] {
    if (!in_video) return;
    TLOG_DEBUG(kMediaLogTarget, "produce_track: ANSWER m={} (video) {} direction={}", open.index,
               open.rejected ? "REJECTED (port=0)" : "accepted",
               open.direction.empty() ? std::string("sendrecv(default)") : open.direction);
    in_video = false;
  };
  for (auto line : sdp_lines(sdp)) {
    if (line.starts_with("m=")) {
      flush();
      in_video = line.starts_with("m=video");
      // Port 0 marks a refused section: "m=video 0 UDP/TLS/RTP/SAVPF 96" contains " 0 ", while the
      // same line with port 9 does not.
      if (in_video)
        open = Section{.index = count, .rejected = line.find(" 0 ") != std::string_view::npos};
      ++count;
      continue;
    }
    if (!in_video) continue;
    if (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" ||
        line == "a=inactive")
      open.direction = std::string(line.substr(2));
  }
  flush();
}

Json produce_data_body(std::string_view transport_id, std::string_view label,
                       std::uint16_t stream_id, bool ordered,
                       std::optional<std::uint16_t> max_retransmits) {
  Json sctp = Json::object();
  sctp["streamId"] = stream_id;
  sctp["ordered"] = ordered;
  // Tests presence, not value, so an explicit limit of 0 is still sent.
  if (max_retransmits) sctp["maxRetransmits"] = *max_retransmits;
  Json body = Json::object();
  body["transportId"] = std::string(transport_id);
  body["sctpStreamParameters"] = std::move(sctp);
  body["label"] = std::string(label);
  body["protocol"] = "";
  body["appData"] = Json::object();
  return body;
}

SctpStreamParamsResult parse_sctp_stream_params(const Json& params) {
  const auto stream_id = json_u64(params, "streamId");
  if (!stream_id) return StreamIdMissing{};
  // The range check must precede the narrowing cast, which would turn 65536 into stream 0. The
  // rejected value travels in the result.
  if (*stream_id > 0xFFFF) return StreamIdTooLarge{*stream_id};
  SctpStreamParams out;
  out.stream_id = static_cast<std::uint16_t>(*stream_id);
  out.ordered = json_bool(params, "ordered").value_or(true);
  // Clamped in 64 bits before narrowing: 70000 becomes 65535, where a bare cast would give 4464.
  if (auto limit = json_u64(params, "maxRetransmits"))
    out.max_retransmits = static_cast<std::uint16_t>(std::min<std::uint64_t>(*limit, 0xFFFF));
  return out;
}

// An absent label reads as "RELIABLE".
std::string_view reliability_word(const std::optional<std::string>& label) {
  return label && *label == kUnreliableLabel ? "UNRELIABLE" : "RELIABLE";
}

// Quoting keeps the text "None", shown as Some("None"), apart from an absent value.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : std::string("None");
}

std::string debug_optional(const std::optional<std::uint16_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace teleop::room

// The peer connection's statistics: the engine's report read into StackStat entries and
// condensed.
#include "engine/gst/stack_peer_connection_internal.hpp"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "engine/gst/gst_async.hpp"
#include "engine/gst/stats_condense.hpp"

namespace teleop::engine::gst {

// ---- statistics ------------------------------------------------------------------------

namespace {

// Accepts whichever integer type the field was stored with, since a getter for one fixed type
// would miss the others. A negative signed value becomes 0 (an int of -1 gives 0), because a plain
// cast to unsigned would turn it into a huge count. An absent or non-integer field gives nullopt.
std::optional<std::uint64_t> field_u64(const GstStructure* s, const char* name) {
  const GValue* v = gst_structure_get_value(s, name);
  if (v == nullptr) return std::nullopt;
  if (G_VALUE_HOLDS_UINT64(v)) return g_value_get_uint64(v);
  if (G_VALUE_HOLDS_UINT(v)) return g_value_get_uint(v);
  if (G_VALUE_HOLDS_INT64(v))
    return static_cast<std::uint64_t>(std::max<gint64>(0, g_value_get_int64(v)));
  if (G_VALUE_HOLDS_INT(v)) return static_cast<std::uint64_t>(std::max(0, g_value_get_int(v)));
  return std::nullopt;
}

// The signed counterpart of field_u64, which keeps negative values. RTP's cumulative loss can go
// below zero when duplicates arrive, and condense_stats and condense_track_stats decide what to do
// with such a value.
std::optional<std::int64_t> field_i64(const GstStructure* s, const char* name) {
  const GValue* v = gst_structure_get_value(s, name);
  if (v == nullptr) return std::nullopt;
  if (G_VALUE_HOLDS_INT64(v)) return g_value_get_int64(v);
  if (G_VALUE_HOLDS_INT(v)) return g_value_get_int(v);
  if (G_VALUE_HOLDS_UINT(v)) return g_value_get_uint(v);
  if (G_VALUE_HOLDS_UINT64(v)) return static_cast<std::int64_t>(g_value_get_uint64(v));
  return std::nullopt;
}

// Matches only a field stored as a double. Nullopt keeps "not reported" apart from a measured 0.0,
// which the condensing code treats differently.
std::optional<double> field_double(const GstStructure* s, const char* name) {
  double d = 0;
  if (gst_structure_get_double(s, name, &d)) return d;
  return std::nullopt;
}

// Absent and non-string fields both read as empty, which read_report tests in order to fill in a
// default. The result is a copy, so it outlives the structure.
std::string field_text(const GstStructure* s, const char* name) {
  const gchar* v = gst_structure_get_string(s, name);
  return v ? v : "";
}

// Context for one walk over a report. It borrows `out` and `core` from read_stats, so it must not
// outlive that call.
struct ReportReader {
  std::vector<StackStat>* out;
  const PeerCore* core;
  std::map<std::uint32_t, std::string> sender_tracks;
  std::map<std::uint32_t, std::pair<std::string, std::string>> receiver_tracks;  // id, kind
};

// Callback for gst_structure_foreach, run once per field of the report. It returns TRUE even for
// entries it skips, because FALSE would stop the walk and lose the entries after it.
gboolean read_report(GQuark, const GValue* value, gpointer data) {
  auto* reader = static_cast<ReportReader*>(data);
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* s = gst_value_get_structure(value);
  GstWebRTCStatsType type{};
  if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
  StackStat st;
  st.ssrc = static_cast<std::uint32_t>(field_u64(s, "ssrc").value_or(0));
  st.kind = field_text(s, "kind");
  switch (type) {
    case GST_WEBRTC_STATS_CODEC: {
      st.type = StackStat::Type::Codec;
      st.mime_type = field_text(s, "mime-type");
      if (st.mime_type.empty()) {
        // Older reports give the encoding name and clock rate only.
        std::string enc = field_text(s, "encoding-name");
        // condense_track_stats takes the kind from the text before the slash and ignores a type
        // without one, so an encoding name of VP8 has to become "video/VP8".
        if (!enc.empty()) st.mime_type = "video/" + enc;
      }
      break;
    }
    case GST_WEBRTC_STATS_INBOUND_RTP: {
      st.type = StackStat::Type::InboundRtp;
      st.bytes = field_u64(s, "bytes-received").value_or(0);
      st.packets = field_u64(s, "packets-received").value_or(0);
      // Unlike an outbound entry, an inbound one with no matching receiver is kept, with its track
      // id left empty, so its bytes still reach the totals.
      auto it = reader->receiver_tracks.find(st.ssrc);
      if (it != reader->receiver_tracks.end()) {
        st.track_id = it->second.first;
        if (st.kind.empty()) st.kind = it->second.second;
      }
      break;
    }
    case GST_WEBRTC_STATS_OUTBOUND_RTP: {
      st.type = StackStat::Type::OutboundRtp;
      st.bytes = field_u64(s, "bytes-sent").value_or(0);
      st.packets = field_u64(s, "packets-sent").value_or(0);
      auto it = reader->sender_tracks.find(st.ssrc);
      if (it == reader->sender_tracks.end()) return TRUE;  // retransmission streams
      // Returning above, before the push, keeps a stream that no sender owns out of both the
      // totals and the per-track list.
      st.track_id = it->second;
      if (st.kind.empty()) st.kind = "video";
      break;
    }
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      st.type = StackStat::Type::RemoteInboundRtp;
      // Loss, fraction and round trip stay optional here: a missing round trip lets the condensing
      // code fall back to the candidate pair's.
      st.packets_lost = field_i64(s, "packets-lost");
      st.fraction_lost = field_double(s, "fraction-lost");
      st.round_trip_time = field_double(s, "round-trip-time");
      if (st.kind.empty()) st.kind = "video";
      break;
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      st.type = StackStat::Type::RemoteOutboundRtp;
      st.round_trip_time = field_double(s, "round-trip-time");
      if (st.kind.empty()) st.kind = "video";
      break;
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      st.type = StackStat::Type::CandidatePair;
      st.round_trip_time = field_double(s, "current-round-trip-time");
      {
        gboolean nominated = FALSE;
        if (gst_structure_get_boolean(s, "nominated", &nominated)) st.nominated = nominated;
      }
      break;
    default:
      return TRUE;
  }
  // Runs after the switch so that the reported kind and then the receiver's own kind are tried
  // first. Without a kind, the entry could not be matched to a codec.
  if (st.type == StackStat::Type::InboundRtp && st.kind.empty()) st.kind = "video";
  reader->out->push_back(std::move(st));
  return TRUE;
}

// Takes the shared_ptr by value so that the coroutine frame keeps the core alive while it is
// suspended. A closed connection and a missing reply both give an empty report.
Async<std::vector<StackStat>> read_stats(std::shared_ptr<PeerCore> core) {
  std::vector<StackStat> out;
  if (core->closed) co_return out;
  GstElement* webrtc = core->webrtc;
  GstReply r = co_await await_promise(webrtc, "get-stats", nullptr);
  if (!r.reply) co_return out;
  // The ssrc tables are copied after the reply has come, so read_report can look tracks up without
  // going back to the guarded lists.
  ReportReader reader{&out, core.get(), {}, {}};
  (void)core->senders.with([&](const std::vector<SenderPath>& senders) {
    for (const auto& s : senders) reader.sender_tracks[s.ssrc] = s.track_id;
  });
  (void)core->received.with([&](const PeerCore::Received& r) {
    for (const auto& s : r.all) reader.receiver_tracks[s->ssrc()] = {s->id(), s->kind_text()};
  });
  gst_structure_foreach(r.reply.get(), read_report, &reader);
  // Turns raw counters into ones that survive a restart, and must run once per report, before
  // condensing. get_stats and get_track_stats both come through here and so share one counter
  // history.
  core->counters.apply(out);
  co_return out;
}

}  // namespace

Async<Result<StatsSummary, WebRtcError>> StackPeerConnection::get_stats() {
  auto report = co_await read_stats(core_);
  StatsSummary summary = condense_stats(report);
  // The estimate is not part of the report, so it is set even when the report is empty.
  summary.send_estimate_bps = bandwidth_estimate();
  co_return summary;
}

// The clock is read once, after the report has arrived, so the entries of one call share a single
// timestamp.
Async<Result<std::vector<TrackStatsEntry>, WebRtcError>> StackPeerConnection::get_track_stats() {
  auto report = co_await read_stats(core_);
  co_return condense_track_stats(report, machine_wall_ms());
}

}  // namespace teleop::engine::gst

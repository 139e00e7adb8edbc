/*
 * Condenses the entries of one statistics report into either a connection-wide summary or a list
 * with one entry per RTP stream. MonotonicCounters::apply is meant to go first, since it rewrites
 * the byte and packet counts in place so that they do not fall when the engine restarts a counter.
 * Both condensers then only read the report. They prefer round-trip times reported by the remote
 * side and use the candidate pair's when there is none. Sums saturate instead of wrapping.
 */
#include "engine/gst/stats_condense.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/log.hpp"

namespace teleop::engine::gst {
namespace {

// Shared by the whole process, so the warning appears once however many connections there are.
std::atomic<bool> g_rtt_warned{false};

// Compares against max - b because a + b could itself wrap before it was tested.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Seconds to whole milliseconds, halves away from zero, saturating into i32 (NaN: 0).
std::int32_t ms_i32(double seconds) {
  // For example, 0.0625 s is 62.5 ms and gives 63. The range checks come before the cast because
  // converting a NaN or out-of-range double to an integer is undefined.
  double v = std::round(seconds * 1000.0);
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// As ms_i32, but negative input gives 0 and the upper bound is that of 32 unsigned bits.
std::uint32_t ms_u32(double seconds) {
  double v = std::round(seconds * 1000.0);
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(v);
}

void log_dropped_rtt(std::uint32_t value, std::uint32_t ssrc) {
  // exchange sets the flag and returns its old value in one step, so of several threads arriving
  // together only one logs the warning.
  if (!g_rtt_warned.exchange(true)) {
    TLOG_WARN(kEngineLogTarget,
              "[stats] dropping implausible rtt_ms={} ms (ceiling {} ms); ssrc={} — likely SFU "
              "LSR-staleness or SR-sender ntp_time skew. Suppressing further occurrences (will "
              "only appear at debug-level).",
              value, kRttCeilingMs, ssrc);
  } else {
    TLOG_DEBUG(kEngineLogTarget, "[stats] dropped implausible rtt_ms={} ms; ssrc={}", value, ssrc);
  }
}

bool is_audio(const std::string& kind) { return kind == "audio"; }

// These formats carry repair data, comfort noise or tones beside the media. condense_track_stats
// keeps the first codec of each kind, so a "video/rtx" listed early would otherwise take the place
// of "video/VP8". The comparison ignores case.
bool skipped_codec(std::string mime) {
  for (auto& c : mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mime == "audio/cn" || mime == "video/rtx" || mime == "video/red" ||
         mime == "video/ulpfec" || mime == "video/flexfec-03" || mime == "audio/telephone-event";
}

}  // namespace

StatsSummary condense_stats(const std::vector<StackStat>& report) {
  StatsSummary s;
  std::optional<std::uint32_t> pair_rtt;
  std::optional<std::uint32_t> remote_rtt;
  for (const auto& r : report) {
    switch (r.type) {
      case StackStat::Type::CandidatePair: {
        if (!r.round_trip_time) break;
        std::int32_t v = ms_i32(*r.round_trip_time);
        // A pair time that rounds to 0, such as 0.0004 s, is dropped here, so it cannot displace a
        // usable value from another pair.
        if (v < 1 || v > static_cast<std::int32_t>(kRttCeilingMs)) break;
        // The first usable pair serves until a nominated one appears. A nominated pair replaces
        // whatever was held, and a later pair that is not nominated cannot replace it.
        if (r.nominated || !pair_rtt) pair_rtt = static_cast<std::uint32_t>(v);
        break;
      }
      case StackStat::Type::InboundRtp:
        if (is_audio(r.kind)) {
          s.audio_bytes_received = sat_add(s.audio_bytes_received, r.bytes);
          s.audio_packets_received = sat_add(s.audio_packets_received, r.packets);
        } else {
          s.video_bytes_received = sat_add(s.video_bytes_received, r.bytes);
          s.video_packets_received = sat_add(s.video_packets_received, r.packets);
        }
        break;
      case StackStat::Type::OutboundRtp:
        if (is_audio(r.kind)) {
          s.audio_bytes_sent = sat_add(s.audio_bytes_sent, r.bytes);
          s.audio_packets_sent = sat_add(s.audio_packets_sent, r.packets);
        } else {
          s.video_bytes_sent = sat_add(s.video_bytes_sent, r.bytes);
          s.video_packets_sent = sat_add(s.video_packets_sent, r.packets);
        }
        break;
      case StackStat::Type::RemoteInboundRtp: {
        const bool video = !is_audio(r.kind);
        // Negative loss is skipped, since cast to unsigned it would saturate the total.
        if (video && r.packets_lost && *r.packets_lost > 0)
          s.video_packets_lost =
              sat_add(s.video_packets_lost, static_cast<std::uint64_t>(*r.packets_lost));
        if (r.round_trip_time) {
          std::uint32_t v = ms_u32(*r.round_trip_time);
          if (v <= kRttCeilingMs) {
            // The worst stream stands for the connection: 40 ms and 90 ms give 90.
            remote_rtt = remote_rtt ? std::max(*remote_rtt, v) : v;
          } else {
            log_dropped_rtt(v, r.ssrc);
          }
        }
        if (video && r.fraction_lost) {
          float f = static_cast<float>(*r.fraction_lost);
          // Keeps the highest fraction of the video streams rather than an average, so one bad
          // stream is not hidden by good ones.
          if (f > s.video_fraction_lost) s.video_fraction_lost = f;
        }
        break;
      }
      default:
        break;
    }
  }
  // Tests whether a remote value is present, not whether it is nonzero: a remote time of 0 ms
  // still wins over a pair time of 30 ms.
  s.rtt_ms = remote_rtt ? remote_rtt : pair_rtt;
  return s;
}

// Makes two passes because a stream's codec and remote entries may come after it in the report:
// the first fills the lookup tables, the second builds one entry per inbound or outbound stream.
std::vector<TrackStatsEntry> condense_track_stats(const std::vector<StackStat>& report,
                                                  double now_ms) {
  std::map<std::string, std::string> codecs;  // kind → mime type, first wins
  std::map<std::uint32_t, double> remote_inbound_rtt;
  std::map<std::uint32_t, std::uint64_t> remote_loss;
  std::map<std::uint32_t, double> remote_outbound_rtt;
  std::optional<double> pair_rtt;
  for (const auto& r : report) {
    if (r.type == StackStat::Type::Codec) {
      if (skipped_codec(r.mime_type)) continue;
      auto slash = r.mime_type.find('/');
      if (slash == std::string::npos) continue;
      // "video/VP8" is stored under "video", the text that a stream's kind is looked up by below.
      // emplace leaves an existing key as it is.
      codecs.emplace(r.mime_type.substr(0, slash), r.mime_type);
    } else if (r.type == StackStat::Type::RemoteInboundRtp) {
      if (r.round_trip_time) {
        double v = *r.round_trip_time * 1000.0;
        // Times over the ceiling are left out of the table, so the stream falls back to the pair's
        // time below.
        if (v <= kRttCeilingMs) remote_inbound_rtt[r.ssrc] = v;
      }
      std::int64_t lost = r.packets_lost.value_or(0);
      remote_loss[r.ssrc] = lost > 0 ? static_cast<std::uint64_t>(lost) : 0;
    } else if (r.type == StackStat::Type::RemoteOutboundRtp) {
      if (r.round_trip_time) {
        double v = *r.round_trip_time * 1000.0;
        if (v <= kRttCeilingMs) remote_outbound_rtt[r.ssrc] = v;
      }
    } else if (r.type == StackStat::Type::CandidatePair && r.round_trip_time) {
      double v = *r.round_trip_time * 1000.0;
      if (v > 0 && (r.nominated || !pair_rtt)) pair_rtt = v;
    }
  }
  std::vector<TrackStatsEntry> out;
  for (const auto& r : report) {
    const bool inbound = r.type == StackStat::Type::InboundRtp;
    if (!inbound && r.type != StackStat::Type::OutboundRtp) continue;
    TrackStatsEntry e;
    // The far end describes a stream we receive in its remote-outbound entry and one we send in
    // its remote-inbound entry, so each direction needs the opposite table.
    const auto& table = inbound ? remote_outbound_rtt : remote_inbound_rtt;
    auto it = table.find(r.ssrc);
    e.rtt = it != table.end() ? std::optional<double>(it->second) : pair_rtt;
    e.track_id = r.track_id;
    e.kind = r.kind;
    e.direction = inbound ? "inbound" : "outbound";
    auto c = codecs.find(r.kind);
    if (c != codecs.end()) e.codec = c->second;
    if (!inbound) e.rid = r.rid;
    e.bytes_total = r.bytes;
    e.packets_total = r.packets;
    if (!inbound) {
      auto l = remote_loss.find(r.ssrc);
      // Loss is filled in for outbound streams only, and is 0 while the far end has not reported
      // on the ssrc.
      e.lost_total = l != remote_loss.end() ? l->second : 0;
    }
    e.timestamp_ms = now_ms;
    e.ssrc = r.ssrc;
    out.push_back(std::move(e));
  }
  return out;
}

// Call it once per engine report, in the order they were taken, because each call compares with
// the one before. Raw byte counts of 1000, 200 and 300 come out as 1000, 1200 and 1300: the fall
// to 200 adds 1000 to the base, which is then added to each later value.
void MonotonicCounters::apply(std::vector<StackStat>& report) {
  // A poisoned table leaves the report as the engine gave it.
  (void)streams_.with([&](auto& streams) {
    for (auto& r : report) {
      if (r.type != StackStat::Type::InboundRtp && r.type != StackStat::Type::OutboundRtp) continue;
      // The type is part of the key so that an inbound and an outbound stream with the same ssrc
      // keep separate histories.
      auto& last = streams[{static_cast<int>(r.type), r.ssrc}];
      // A counter below its last raw value has restarted: carry what was counted before.
      if (r.bytes < last.bytes) last.bytes_base = sat_add(last.bytes_base, last.bytes);
      if (r.packets < last.packets) last.packets_base = sat_add(last.packets_base, last.packets);
      // The raw values must be saved before the base is added. Saving the adjusted 1200 would make
      // the next raw 300 look like another restart and count the earlier bytes again.
      last.bytes = r.bytes;
      last.packets = r.packets;
      r.bytes = sat_add(r.bytes, last.bytes_base);
      r.packets = sat_add(r.packets, last.packets_base);
    }
  });
}

}  // namespace teleop::engine::gst

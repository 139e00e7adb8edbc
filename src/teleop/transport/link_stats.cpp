/*
 * Builds two flat JSON records from a transport's counters. link_record settles on one round-trip
 * time and says where it came from, writing null when there is none. link_stats_summary splits the
 * reports by direction and folds each group into one set of keys: the largest rtt and jitter,
 * summed bitrate and packet counts, and the first codec named. Optional figures of `stats` that
 * are unset get no key in the summary.
 */
#include "teleop/transport/link_stats.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/protocol/report.hpp"

namespace teleop {

namespace {

// a + b wraps exactly when b exceeds max - a, a test that cannot itself overflow. A sum past the
// top stays at the maximum instead of starting again near 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The larger of two; a value that is not a number never replaces one that is.
void keep_largest(std::optional<double>& acc, double v) {
  // `v > *acc` is false when either side is NaN, so the isnan test is what lets a number replace a
  // NaN that came first: NaN, 3, NaN, 2 ends at 3.
  if (!acc || std::isnan(*acc) || v > *acc) acc = v;
}

Json two_dp(double v) { return json_f64(round_dp(v, 2)); }

void summarise_direction(Json& out, const std::vector<const Json*>& reports, bool inbound) {
  if (reports.empty()) return;
  const std::string dir = inbound ? "In" : "Out";
  std::optional<double> rtt;
  std::optional<double> jitter;
  double bitrate = 0.0;
  std::optional<std::string> codec;
  std::uint64_t lost_now = 0;
  std::uint64_t total_now = 0;
  std::uint64_t lost_total = 0;
  std::uint64_t packets_total = 0;
  for (const Json* r : reports) {
    if (auto v = json_number(*r, "rtt")) keep_largest(rtt, *v);
    if (auto v = json_number(*r, "jitter")) keep_largest(jitter, *v);
    if (auto v = json_number(*r, "bitrate")) bitrate += *v;
    // An empty codec text leaves the place open for a later report.
    if (!codec) {
      if (auto text = json_string(*r, "codec"); text && !text->empty()) codec = std::move(text);
    }
    // Counts: negative integers and floats count as absent.
    if (auto v = json_u64(*r, "packetsLost")) lost_now = saturating_add(lost_now, *v);
    if (auto v = json_u64(*r, "totalPackets")) total_now = saturating_add(total_now, *v);
    if (auto v = json_u64(*r, "packetsLostTotal")) lost_total = saturating_add(lost_total, *v);
    if (auto v = json_u64(*r, "packetsTotal")) packets_total = saturating_add(packets_total, *v);
  }
  if (rtt) out["rttMs" + dir + "Current"] = two_dp(*rtt);
  if (jitter) out["jitterMs" + dir + "Current"] = two_dp(*jitter);
  // Written even when no report gave a bitrate, then as 0, unlike rtt and jitter.
  out["bitrateKbps" + dir + "Current"] = two_dp(bitrate);
  if (codec) out["codec" + dir + "Current"] = *codec;
  if (inbound) {
    const double lost = static_cast<double>(lost_now);
    const double sum = lost + static_cast<double>(total_now);
    // The share is of lost plus total: 5 lost and 95 in totalPackets give 100 * 5 / 100 = 5. With
    // both at 0 the key is left out, which avoids 0 / 0.
    if (sum > 0.0) out["packetsLostPercentInCurrent"] = two_dp(100.0 * lost / sum);
    out["packetsLostIn"] = lost_total;
    out["packetsReceivedIn"] = packets_total;
  } else {
    out["packetsSentOut"] = packets_total;
  }
}

}  // namespace

Json link_record(const LinkStats& stats, std::optional<double> probe_rtt_ms, double now) {
  Json out = Json::object();
  out["type"] = "teleopLink";
  out["timestamp"] = json_f64(now);
  out["sentUnreliable"] = stats.sent_unreliable;
  out["sentReliable"] = stats.sent_reliable;
  out["droppedLocal"] = stats.dropped_local;
  out["sendErrors"] = stats.send_errors;
  out["bytesSent"] = stats.bytes_sent;
  if (stats.transport_rtt_ms) {
    out["transportRttMs"] = json_f64(round_dp(*stats.transport_rtt_ms, 3));
    out["rttSource"] = "rtc";
  } else if (probe_rtt_ms) {
    out["transportRttMs"] = json_f64(round_dp(*probe_rtt_ms, 3));
    out["rttSource"] = "probe";
  } else {
    out["transportRttMs"] = nullptr;
    out["rttSource"] = "none";
  }
  return out;
}

Json link_stats_summary(const std::vector<Json>& reports, const LinkStats& stats, double now) {
  Json out = Json::object();
  out["type"] = "teleop-network";
  out["id"] = "network";
  out["timestamp"] = json_f64(now);
  for (const bool inbound : {false, true}) {
    const std::string_view wanted = inbound ? "inbound" : "outbound";
    std::vector<const Json*> selected;
    for (const Json& r : reports) {
      // The pointers go into `reports`, which outlives them; a report with any other direction
      // joins neither group.
      if (json_string(r, "direction") == wanted) selected.push_back(&r);
    }
    summarise_direction(out, selected, inbound);
  }
  // `loss_out` is a fraction: 0.05 is written as 5 percent.
  if (stats.loss_out) out["packetsLostPercentOutCurrent"] = two_dp(*stats.loss_out * 100.0);
  if (stats.bytes_sent_wire) out["bytesSentWire"] = *stats.bytes_sent_wire;
  if (stats.bytes_received_wire) out["bytesReceivedWire"] = *stats.bytes_received_wire;
  if (stats.transport_rtt_ms) {
    out["rttMsTransportCurrent"] = two_dp(*stats.transport_rtt_ms);
    // One hop is taken as half the round trip: 40 ms gives 20.
    out["hopMsTransportCurrent"] = two_dp(*stats.transport_rtt_ms / 2.0);
  }
  if (stats.send_estimate_kbps) out["bandwidthEstimateKbpsOutCurrent"] = *stats.send_estimate_kbps;
  if (stats.video_target_kbps) out["targetBitrateKbpsOutCurrent"] = *stats.video_target_kbps;
  if (stats.video_frames_skipped) out["framesSkippedCongestionOut"] = *stats.video_frames_skipped;
  return out;
}

}  // namespace teleop

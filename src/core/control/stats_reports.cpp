/*
 * Turns the counters and sample windows of the two cores into JSON objects for telemetry, one
 * object per topic. Each side has one gathering function that takes a view of its core, hands the
 * parts to the builders and returns the objects in a fixed order. The builders only read: ratios,
 * means and percentiles are worked out at the moment of the report, and no counter is reset.
 * Several keys and some whole objects are left out until there is something measured to show, so a
 * reader must not expect each of them every time.
 */
#include "core/control/stats_reports.hpp"

#include <algorithm>
#include <compare>

#include "core/control/follower_core.hpp"
#include "core/control/leader_core.hpp"
#include "core/control/video_join.hpp"
#include "core/numeric.hpp"
#include "core/protocol/rpc.hpp"
#include "core/protocol/rtt.hpp"

namespace teleop {

namespace {

// Three decimals, mainly for milliseconds and percentages: 12.34567 goes out as 12.346.
Json r3(double v) { return json_f64(round_dp(v, 3)); }
// Four decimals, for joint positions, targets, errors and clamp excesses.
Json r4(double v) { return json_f64(round_dp(v, 4)); }

// Starts every object built here, so the three common keys are spelled in one place. The timestamp
// is written unrounded.
Json base(const char* type, const char* id, double ts) {
  Json o = Json::object();
  o["type"] = type;
  o["id"] = id;
  o["timestamp"] = json_f64(ts);
  return o;
}

// The floor-rule 95th percentile of an unordered copy (NaN-safe ordering).
double p95_of(std::vector<double> values) {
  // A plain < is no strict weak order once a NaN is among the values, and std::sort must have one.
  // strong_order puts positive NaNs after infinity and negative ones before minus infinity.
  // Sorting works on the parameter's own copy, so the caller's samples keep their order.
  std::sort(values.begin(), values.end(), [](double a, double b) {
    return std::strong_order(a, b) == std::strong_ordering::less;
  });
  return p95_sorted(values);
}

}  // namespace

Json report_transport(const TransportCounters& c, double ts) {
  Json o = base("teleop-transport", "transport", ts);
  o["bytesReceived"] = c.octets_received;
  o["disconnects"] = c.disconnects;
  o["framesReceived"] = c.frames_received;
  o["framesRejectedSchema"] = c.frames_rejected_schema;
  o["framesRejectedUnknown"] = c.frames_unrecognised_kind;
  // Keys for sending appear only when link counters exist, so their absence means not tracked,
  // which a zero could not say.
  if (c.link) {
    o["bytesSent"] = c.link->bytes_sent;
    o["framesDroppedLocal"] = c.link->dropped_local;
    o["framesSent"] = c.link->frames_sent;
    o["sendErrors"] = c.link->send_errors;
  }
  // The same holds for the ordering and lease rejections: they appear only for counters marked as
  // sequenced.
  if (c.sequenced) {
    o["framesRejectedDuplicate"] = c.duplicates;
    o["framesRejectedLease"] = c.lease_rejected;
    o["framesRejectedReorder"] = c.reordered;
    o["framesRejectedSeq"] = c.out_of_order;
  }
  return o;
}

// Used by both sides, which count differently: the follower passes its gaps and in-order frames,
// the leader the missing and advanced counts of its sequence window.
Json report_dataloss(std::uint64_t lost, std::uint64_t received, double ts) {
  Json o = base("teleop-dataloss", "dataloss", ts);
  o["framesLostIn"] = lost;
  o["framesRecvIn"] = received;
  // Added as doubles, so two large counts cannot wrap. 5 lost and 95 received give 5 percent; with
  // both at zero the key is left out, as the division would give NaN.
  const double total = static_cast<double>(lost) + static_cast<double>(received);
  if (lost != 0 || received != 0)
    o["dataLossPercentInCurrent"] = r3(100.0 * static_cast<double>(lost) / total);
  return o;
}

// ---- the follower --------------------------------------------------------------

Json report_control(const FollowerCore& core, double ts) {
  const FollowerCoreView v = core.view();
  Json o = base("teleop-control", "control", ts);
  o["appliedSeqCurrent"] = v.applied_seq;
  o["commandsApplied"] = v.counters.applied_writes;
  o["commandsRejectedStale"] = v.counters.stale_commands;
  o["controlHzCurrent"] = v.cfg.control_hz;
  o["observations"] = v.counters.states_published;
  o["safeStateCurrent"] = std::string(safe_state_text(v.state).value_or(""));
  o["tickJitterMsCurrent"] = r3(v.tick_jitter_ms);
  o["tickOverruns"] = v.counters.tick_overruns;
  o["ticks"] = v.counters.ticks;
  o["watchdogTrips"] = v.counters.watchdog_trips;
  return o;
}

// Percentiles are taken over the samples held in the rings, and obsToAppliedSamples tells how many
// that is for the first of them. The unresolved count is passed in because it lives in the core's
// counters and not in the window.
Json report_latency(const WindowStats& w, std::uint64_t unresolved, double ts) {
  Json o = base("teleop-latency", "latency", ts);
  o["commandsCorrelated"] = w.correlated;
  // 2 correlated out of 3 give 0.6667. An empty window reports 0 instead of dividing by zero.
  o["correlationRateCurrent"] = json_f64(
      w.count == 0 ? 0.0
                   : round_dp(static_cast<double>(w.correlated) / static_cast<double>(w.count), 4));
  o["obsToAppliedMax"] = r3(w.obs_to_applied_max);
  o["obsToAppliedP50"] = r3(ring_percentile(w.obs_to_applied, 0.5));
  o["obsToAppliedP95"] = r3(ring_percentile(w.obs_to_applied, 0.95));
  o["obsToAppliedSamples"] = static_cast<std::uint64_t>(w.obs_to_applied.size());
  o["obsToAppliedSum"] = r3(w.obs_to_applied_sum);
  o["observationsUnresolved"] = unresolved;
  o["samples"] = w.count;
  o["slotQueueP95"] = r3(ring_percentile(w.slot_queue, 0.95));
  o["stalenessMax"] = r3(w.staleness_max);
  o["stalenessP95"] = r3(ring_percentile(w.staleness, 0.95));
  o["stalenessSum"] = r3(w.staleness_sum);
  return o;
}

Json report_control_glass(const LatencyStats& l, double ts) {
  Json o = base("teleop-control-glass", "controlglass", ts);
  o["commandsMeasured"] = l.samples;
  o["commandsUnstamped"] = l.unstamped;
  // Before the first measured command only the two counts go out, so zeros are not mistaken for
  // real latencies.
  if (l.last_total) {
    o["applyMsCurrent"] = r3(l.last_apply);
    o["controlG2gMsCurrent"] = r3(*l.last_total);
    o["controlG2gMsMax"] = r3(l.total_max);
    o["controlG2gMsP95"] = r3(p95_of(l.totals));
    o["leadMsCurrent"] = r3(l.last_lead);
    o["leadMsMax"] = r3(l.lead_max);
    o["leadMsP95"] = r3(ring_percentile(l.lead_ring, 0.95));
    o["sendMsCurrent"] = r3(l.last_send);
    // Lead, send and wire time without the apply step: 20, 3 and 7 give 30. The sum is rounded
    // once, so it can differ in the last digit from the sum of the rounded parts.
    o["teleopLatencyMsCurrent"] = r3(l.last_lead + l.last_send + l.last_wire);
    o["wireMsCurrent"] = r3(l.last_wire);
  }
  return o;
}

Json report_session(const FollowerCore& core, double ts) {
  const FollowerCoreView v = core.view();
  const FollowerCounters& c = v.counters;
  const FollowerSession& s = v.session;
  Json o = base("teleop-session", "session", ts);
  o["disconnects"] = c.disconnects;
  o["episodes"] = c.episodes;
  o["estops"] = c.estops;
  o["leaseChanges"] = c.lease_changes;
  // No holder goes out as an empty string, so the key is there in either case.
  o["leaseHolderCurrent"] = v.lease_holder.value_or("");
  o["robotId"] = s.robot_id;
  o["sessionId"] = s.session_id;
  o["startedAt"] = json_f64(s.started_at);
  o["telemetryErrors"] = c.telemetry_errors;
  // Both stamps must come from the same clock, in milliseconds as the key says.
  o["uptimeMs"] = json_f64(ts - s.started_at);
  o["watchdogTrips"] = c.watchdog_trips;
  return o;
}

Json report_observation(const ObservationRecord& obs, double now_s, double ts) {
  Json o = base("teleop-observation", "observation", ts);
  // A skew needs two frames to compare; with one or none it is reported as 0.
  o["cameraSkewMsCurrent"] = obs.frames.size() < 2 ? json_f64(0.0) : r3(sample_span(obs.frames));
  o["camerasCurrent"] = static_cast<std::uint64_t>(obs.frames.size());
  // now_s and capture_mono are seconds on one clock, separate from the report's timestamp: 10.05
  // against 10.00 gives 50 ms.
  o["observationAgeMsCurrent"] = r3((now_s - obs.capture_mono) * 1000.0);
  o["observationIdCurrent"] = obs.observation_id;
  return o;
}

std::vector<Json> report_joints(const JointStatsTable& table, const JointMap& positions,
                                const JointMap& targets, double ts) {
  std::vector<Json> out;
  out.reserve(table.names.size());
  // A joint without a reading or target is reported as 0, which a reader cannot tell from a real
  // 0.
  auto value_or_zero = [](const JointMap& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second;
  };
  for (const auto& name : table.names) {
    auto it = table.by_joint.find(name);
    // Reports follow the order of the table's names; a name without statistics is skipped, so the
    // result can be shorter than the list.
    if (it == table.by_joint.end()) continue;
    const JointStats& j = it->second;
    Json o = base("teleop-joint", "", ts);
    // Replaces the empty id given to base: a joint named elbow becomes "joint-elbow", which keeps
    // the ids of the joint reports apart.
    o["id"] = "joint-" + name;
    o["joint"] = name;
    o["clampExcessMax"] = r4(j.correction_max);
    o["clampExcessSum"] = r4(j.correction_sum);
    o["clampPositionCount"] = j.position_clamps;
    o["clampSlewCount"] = j.slew_clamps;
    o["loadMax"] = json_f64(j.load_max);
    o["positionCurrent"] = r4(value_or_zero(positions, name));
    // Readings from 10 to 45 give 35. Extremes that are equal or crossed give 0, so the range does
    // not go negative.
    o["rangeUsedCurrent"] = r3(j.read_min < j.read_max ? j.read_max - j.read_min : 0.0);
    o["samples"] = j.error_count;
    o["targetCurrent"] = r4(value_or_zero(targets, name));
    o["tempMax"] = json_f64(j.temp_max);
    o["ticks"] = table.ticks;
    o["trackingErrorMax"] = r4(j.error_max);
    o["trackingErrorP95"] = r4(p95_of(j.errors.to_vector()));
    o["trackingErrorSum"] = r4(j.error_sum);
    o["travelSum"] = r3(j.travel);
    out.push_back(std::move(o));
  }
  return out;
}

// Takes two times: ts stamps the reports, while now_s serves only the age of the latest
// observation and must be on that observation's clock.
std::vector<Json> follower_report(const FollowerCore& core, double now_s, double ts) {
  const FollowerCoreView v = core.view();
  std::vector<Json> out;
  // Only a hint that avoids regrowing; the number of peers is not bounded by it, and the vector
  // grows if needed.
  out.reserve(12 + v.joint_stats.names.size());
  out.push_back(report_transport(v.transport, ts));
  out.push_back(report_control(core, ts));
  Json latency = report_latency(v.window_stats, v.counters.stale_observation_refs, ts);
  // This counter belongs to the core and not to the window statistics, so it is added after
  // report_latency has built the object.
  latency["obsToAppliedSaturated"] = v.counters.obs_to_applied_saturated;
  out.push_back(std::move(latency));
  out.push_back(report_control_glass(v.latency_stats, ts));
  out.push_back(report_dataloss(v.transport.gaps, v.transport.in_order, ts));
  out.push_back(rtt_stats(v.rtt, ts));
  out.push_back(report_session(core, ts));
  for (auto& peer : rtt_peer_stats(v.rtt, ts)) out.push_back(std::move(peer));
  if (auto rpc = rpc_stats(v.rpc, ts)) out.push_back(std::move(*rpc));
  // Until a state has been read, the last applied positions stand in for measured ones.
  const JointMap& positions = v.latest_state ? v.latest_state->joints : v.last_applied;
  for (auto& joint : report_joints(v.joint_stats, positions, v.target, ts))
    out.push_back(std::move(joint));
  if (v.latest_observation) out.push_back(report_observation(*v.latest_observation, now_s, ts));
  return out;
}

// ---- the leader ----------------------------------------------------------------

Json report_control_glass_leader(const RemoteTiming& timing, const LeadStats& lead, double ts) {
  Json o = base("teleop-control-glass", "controlglass", ts);
  // These three were measured by the robot and came in with its state frames through on_state.
  // Only the latest values are held, so they have no maximum or percentile, unlike the lead times
  // below. Each is left out until known.
  if (timing.control_g2g_ms) o["controlG2gMsCurrent"] = r3(*timing.control_g2g_ms);
  if (timing.teleop_latency_ms) o["teleopLatencyMsCurrent"] = r3(*timing.teleop_latency_ms);
  if (timing.wire_ms) o["wireMsCurrent"] = r3(*timing.wire_ms);
  if (lead.last_lead_ms) {
    o["leadMsCurrent"] = r3(*lead.last_lead_ms);
    o["leadMsMax"] = r3(lead.lead_max_ms);
    o["leadMsP95"] = r3(ring_percentile(lead.lead_window_ms, 0.95));
    o["leadSamples"] = lead.lead_samples;
  }
  return o;
}

Json report_leader(const LeaderCore& core, double ts) {
  const LeaderCoreView v = core.view();
  const LeaderCounters& c = v.counters;
  const SyncStats& s = v.sync_stats;
  Json o = base("teleop-leader", "leader", ts);
  o["commandsSent"] = c.commands_sent;
  o["deadmanCurrent"] = v.deadman;
  o["framesSynced"] = s.frames_synced;
  o["leaseCurrent"] = v.lease ? format_lease(*v.lease) : std::string();
  // Part of observationsSeen and not in addition to it: on_state counts a stale frame in both.
  // Likewise readErrors and refusedPartial carry the counts of refused commands and of ticks that
  // lacked joints.
  o["observationsReordered"] = c.state_frames_stale;
  o["observationsSeen"] = c.state_frames;
  o["publishHzCurrent"] = v.config.publish_hz;
  o["readErrors"] = c.commands_refused;
  o["refusedPartial"] = c.ticks_missing_joints;
  // Guards the division for the mean: gaps of 12 ms in total over 4 synced rows give 3.
  if (s.synced > 0) {
    o["syncedFrames"] = s.synced;
    o["syncedBracketed"] = s.bracketed;
    o["syncedExact"] = s.exact;
    o["syncInterpMsMean"] = r3(s.gap_sum_ms / static_cast<double>(s.synced));
    o["syncInterpMsMax"] = r3(s.gap_max_ms);
  }
  return o;
}

Json report_glass(const GlassStats& g, double hold_ms, double ts) {
  Json o = base("teleop-glass", "glass", ts);
  o["framesMeasured"] = g.glass_measured;
  o["framesUnstamped"] = g.glass_unstamped;
  o["syncBufferMsCurrent"] = r3(hold_ms);
  // The hold time and the counts above go out regardless; the latencies wait for the first
  // measured frame.
  if (g.last_glass_ms) {
    o["glassToGlassMsCurrent"] = r3(*g.last_glass_ms);
    o["glassToGlassMsMax"] = r3(g.glass_max_ms);
    o["glassToGlassMsP95"] = r3(p95_of(g.glass_totals));
    o["interpolatedMsCurrent"] = r3(g.last_interpolated_ms);
  }
  return o;
}

Json report_videosync(const VideoJoin& join, double ts) {
  Json o = base("teleop-videosync", "videosync", ts);
  std::uint64_t buffered = 0, seen = 0, unsynced = 0;
  // Totals over all cameras; the labels are dropped, so one stalled camera shows only in the sums.
  for (const auto& [label, track] : join.tracks()) {
    buffered += track.frames.size();
    seen += track.frames_seen;
    unsynced += track.frames_unstamped;
  }
  const StateBuffer& states = join.states();
  double span = 0.0;
  const auto first = states.first_key();
  const auto last = states.last_key();
  // Keys are in microseconds: 1000000 to 3500000 gives 2.5 seconds. With no states or a single one
  // the span stays 0, and the order check keeps the subtraction from going below zero.
  if (first && last && *last > *first) span = static_cast<double>(*last - *first) / 1'000'000.0;
  o["framesBufferedCurrent"] = buffered;
  o["framesExtrapolationDropped"] = states.misses_too_far();
  o["framesNoState"] = states.misses_empty();
  o["framesSeen"] = seen;
  o["framesUnsynced"] = unsynced;
  o["rowsEmitted"] = join.rows_emitted();
  o["rowsHeldCurrent"] = static_cast<std::uint64_t>(join.pending_rows().size());
  o["rowsIncomplete"] = join.rows_incomplete();
  o["stateSpanSecondsCurrent"] = r3(span);
  o["statesBufferedCurrent"] = static_cast<std::uint64_t>(states.size());
  return o;
}

std::vector<Json> leader_report(const LeaderCore& core, double ts) {
  const LeaderCoreView v = core.view();
  std::vector<Json> out;
  out.reserve(10);
  out.push_back(report_transport(v.transport, ts));
  out.push_back(report_control_glass_leader(v.remote_timing, v.lead_stats, ts));
  // A late frame lowers missing without raising advanced, so the reported loss can shrink between
  // two reports while the received count stays the same.
  out.push_back(report_dataloss(v.state_window.missing, v.state_window.advanced, ts));
  out.push_back(report_leader(core, ts));
  out.push_back(report_glass(v.glass_stats, v.sync_hold_ms, ts));
  out.push_back(rtt_stats(v.rtt, ts));
  for (auto& peer : rtt_peer_stats(v.rtt, ts)) out.push_back(std::move(peer));
  // The call statistics and the video report are optional, so the length of the result varies and
  // readers should go by type, not by position.
  if (auto rpc = rpc_stats(v.rpc, ts)) out.push_back(std::move(*rpc));
  if (v.join) out.push_back(report_videosync(*v.join, ts));
  return out;
}

}  // namespace teleop

// getStats-shaped statistics reports of the two control cores.
//
// Every report is a JSON object (keys written in ascending byte order) with
// "type", "id" and "timestamp" (wall-clock milliseconds) and its counters.
// Counters are unsigned integers, measurements doubles (rounded where noted),
// and a double that is not finite is written as null. The builders only read
// the core they are given; building never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "core/protocol/report.hpp"

namespace teleop {

class LeaderCore;
class FollowerCore;
struct JointStatsTable;
struct LeadStats;
struct RemoteTiming;
struct GlassStats;
class VideoJoin;

// ---- shared by both cores ------------------------------------------------------

// "teleop-transport": the sequence keys only for a sequenced core, the send keys
// only once a link snapshot was stored.
Json report_transport(const TransportCounters& counters, double ts);
// "teleop-dataloss": the loss percentage only when anything was counted.
Json report_dataloss(std::uint64_t lost, std::uint64_t received, double ts);

// ---- the follower --------------------------------------------------------------

Json report_control(const FollowerCore& core, double ts);
// "obsToAppliedSaturated" is added by follower_report.
Json report_latency(const WindowStats& window, std::uint64_t unresolved, double ts);
Json report_control_glass(const LatencyStats& latency, double ts);
Json report_session(const FollowerCore& core, double ts);
Json report_observation(const ObservationRecord& observation, double now_s, double ts);
// One "teleop-joint" object per joint of the table, in wire order.
std::vector<Json> report_joints(const JointStatsTable& table, const JointMap& positions,
                                const JointMap& targets, double ts);

// The follower core's part of its statistics array, in order: transport,
// control, latency, control-glass, dataloss, rtt, session, rtt per peer, rpc
// (when any), one object per joint, observation (when one was minted).
std::vector<Json> follower_report(const FollowerCore& core, double now_s, double ts);

// ---- the leader ----------------------------------------------------------------

Json report_control_glass_leader(const RemoteTiming& timing, const LeadStats& lead, double ts);
Json report_leader(const LeaderCore& core, double ts);
Json report_glass(const GlassStats& glass, double hold_ms, double ts);
Json report_videosync(const VideoJoin& join, double ts);

// The leader core's part of its statistics array, in order: transport,
// control-glass, dataloss, leader, glass, rtt, rtt per peer, rpc (when any),
// videosync (when the join is configured).
std::vector<Json> leader_report(const LeaderCore& core, double ts);

}  // namespace teleop

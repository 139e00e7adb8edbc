// Link statistics records for the getStats-shaped reports.
//
// Two pure functions: `link_record` turns a transport's counters and the runtime's own probe
// round-trip time into the "teleopLink" record; `link_stats_summary` condenses the
// transport's WebRTC statistics and its counters into one "teleop-network" record with one
// set of keys per direction. Neither locks, blocks or fails: the caller takes
// Transport::link_stats and Transport::request_stats first.
#pragma once

#include <optional>
#include <vector>

#include "core/json.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// {"type":"teleopLink","timestamp","sentUnreliable","sentReliable","droppedLocal","sendErrors",
//  "bytesSent","transportRttMs","rttSource"}. The round-trip time is the transport's own when it
// has one ("rtc"), else the probe estimate ("probe"), else null ("none").
Json link_record(const LinkStats& stats, std::optional<double> probe_rtt_ms, double now);

// {"type":"teleop-network","id":"network","timestamp", then per direction ("Out" for "outbound"
// reports, "In" for "inbound") rtt, jitter, bitrate and codec, packet counts, and the optional
// figures of `stats`}.
Json link_stats_summary(const std::vector<Json>& reports, const LinkStats& stats, double now);

}  // namespace teleop

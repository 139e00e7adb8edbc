// What the runtimes report, as the host sees it: TeleopEvent records (a kind word
// and a compact JSON object with sorted keys), and the follower's newest
// observation and state as one JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/follower_core.hpp"
#include "core/json.hpp"
#include "ffi/records.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/leader/leader_runtime.hpp"

namespace teleop {

TeleopEvent event_payload_to_string(std::string kind, const Json& object);

// Joint name to number, in joint-name order.
Json follower_state_row_json(const JointMap& joints);

// The kind word of a follower runtime event; nullopt for one the host never sees: a rejoin,
// and an episode's close report (its events are "start" and "end" only).
std::optional<std::string_view> follower_event_kind(const FollowerRuntimeEvent& event);
// Its payload object.
Json follower_event_payload(const FollowerRuntimeEvent& event);
// The event of one follower runtime event with its payload written; nullopt for one the
// host never sees.
std::optional<TeleopEvent> follower_event_to_teleop_event(const FollowerRuntimeEvent& event);
// Every event of the list that has a kind, in order, payloads written.
std::vector<TeleopEvent> collect_follower_events(const std::vector<FollowerRuntimeEvent>& events);
// The same appended to out, each payload written only when it is read: the handles' road,
// so a tick whose events nobody reads builds no JSON.
void defer_follower_events(std::vector<FollowerRuntimeEvent>&& events,
                           std::vector<TeleopEvent>& out);

// Whether the host sees a leader runtime event: every one but an episode's close report,
// which is logged instead.
bool leader_event_seen_by_host(const LeaderRuntimeEvent& event);
std::string_view leader_event_kind(const LeaderRuntimeEvent& event);
Json leader_event_payload(const LeaderRuntimeEvent& event);
TeleopEvent leader_event_to_teleop_event(const LeaderRuntimeEvent& event);
std::vector<TeleopEvent> leader_events_to_teleop_events(
    const std::vector<LeaderRuntimeEvent>& events);
// The leader's events with their payloads written only when read.
std::vector<TeleopEvent> defer_leader_events(std::vector<LeaderRuntimeEvent>&& events);

// {"observation":{...},"state":{...}} from the core's newest observation and state
// record; nullopt until both exist.
std::optional<std::string> follower_last_rows_json(const FollowerCore& core);

}  // namespace teleop

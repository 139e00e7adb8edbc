// What the runtimes report, as the host sees it: TeleopEvent records (a kind word
// and a compact JSON object with sorted keys), and the follower's newest
// observation and state as one JSON text.
#pragma once

#include <optional>
#include <string>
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

// The event of one follower runtime event; nullopt for a rejoin, which the host never sees.
std::optional<TeleopEvent> follower_event_to_teleop_event(const FollowerRuntimeEvent& event);
// Every event of the list that has a kind, in order.
std::vector<TeleopEvent> collect_follower_events(const std::vector<FollowerRuntimeEvent>& events);

TeleopEvent leader_event_to_teleop_event(const LeaderRuntimeEvent& event);
std::vector<TeleopEvent> leader_events_to_teleop_events(
    const std::vector<LeaderRuntimeEvent>& events);

// {"observation":{...},"state":{...}} from the core's newest observation and state
// record; nullopt until both exist.
std::optional<std::string> follower_last_rows_json(const FollowerCore& core);

}  // namespace teleop

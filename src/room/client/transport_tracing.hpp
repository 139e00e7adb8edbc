// The records that the handlers on the transports' peer connections and on the data
// producers' channels write. The handlers own copies of what they print, so they stay
// valid after the join step that installed them has returned.
#pragma once

#include <string_view>

#include "room/tracer/tracer.hpp"

namespace teleop::room {

// "{direction} Media Transport State: {state}" at info under the parent, component
// TRANSPORT, attribute "state". A failed state writes nothing.
void trace_transport_state(std::string_view direction, std::string_view state,
                           const TraceSpan* parent, Tracer& to = tracer());
// "{direction} Media Transport ICE State: {state}", attribute "iceState"; likewise.
void trace_transport_ice_state(std::string_view direction, std::string_view state,
                               const TraceSpan* parent, Tracer& to = tracer());

// The debug lines of a data producer's channel opening and closing.
void log_producer_channel_open(std::string_view label);
void log_producer_channel_close(std::string_view label);

}  // namespace teleop::room

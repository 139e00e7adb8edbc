#include "room/client/transport_tracing.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace teleop::room {

namespace {
constexpr std::string_view kServicesTarget = "zentrova::room_client::services";
}  // namespace

void trace_transport_state(std::string_view direction, std::string_view state,
                           const TraceSpan* parent, Tracer& to) {
  if (state == "failed") return;
  TraceAttributes attributes;
  attributes.emplace("state", std::string(state));
  to.log(fmt::format("{} Media Transport State: {}", direction, state), std::move(attributes),
         parent, TraceComponent::Transport, TraceSeverity::Info);
}

void trace_transport_ice_state(std::string_view direction, std::string_view state,
                               const TraceSpan* parent, Tracer& to) {
  if (state == "failed") return;
  TraceAttributes attributes;
  attributes.emplace("iceState", std::string(state));
  to.log(fmt::format("{} Media Transport ICE State: {}", direction, state), std::move(attributes),
         parent, TraceComponent::Transport, TraceSeverity::Info);
}

void log_producer_channel_open(std::string_view label) {
  TLOG_DEBUG(kServicesTarget, "[datachannel] PRODUCER STATE=OPEN label={}", label);
}

void log_producer_channel_close(std::string_view label) {
  TLOG_DEBUG(kServicesTarget, "[datachannel] PRODUCER STATE=CLOSED label={}", label);
}

}  // namespace teleop::room

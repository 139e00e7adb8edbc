/*
 * Writes the trace records and log lines for state changes of peer connections and data channels,
 * and passes received tracks on into a channel. The two installers,
 * SfuTransport::trace_state_changes and trace_producer_channel_state, register handlers that later
 * call the small record functions above them with captured copies. Both installers do nothing when
 * handed a null pointer.
 */
#include "room/client/transport_tracing.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "engine/api/data_channel.hpp"
#include "engine/api/peer_connection.hpp"
#include "engine/api/remote_track.hpp"
#include "room/client/room_client.hpp"

namespace teleop::room {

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
  TLOG_DEBUG(kRoomClientServicesTarget, "[datachannel] PRODUCER STATE=OPEN label={}", label);
}

void log_producer_channel_close(std::string_view label) {
  TLOG_DEBUG(kRoomClientServicesTarget, "[datachannel] PRODUCER STATE=CLOSED label={}", label);
}

void SfuTransport::trace_state_changes(const std::shared_ptr<engine::PeerConnection>& pc,
                                       TransportDirection direction,
                                       std::optional<TraceSpan> parent) {
  if (!pc) return;
  const std::string text(transport_direction_text(direction));
  // Each handler keeps its own copies; they run on engine threads and touch nothing of the
  // room client.
  pc->on_connection_state_change([text, parent](engine::PeerConnectionState state) {
    // The captured optional holds the span by value, so the pointer refers to the handler's own
    // copy and is good for the whole call. Without a parent span it is null.
    trace_transport_state(text, engine::display(state), parent ? &*parent : nullptr);
  });
  pc->on_ice_connection_state_change([text, parent](engine::IceConnectionState state) {
    trace_transport_ice_state(text, engine::display(state), parent ? &*parent : nullptr);
  });
}

void trace_producer_channel_state(const std::shared_ptr<engine::DataChannel>& channel,
                                  std::string label) {
  if (!channel) return;
  // Each handler captures its own copy of the label, because the parameter is gone by the time the
  // channel opens or closes.
  channel->on_open([label] { log_producer_channel_open(label); });
  channel->on_close([label] { log_producer_channel_close(label); });
}

void on_recv_track(const std::shared_ptr<TrackChannel>& sender, std::vector<std::string> stream_ids,
                   std::shared_ptr<engine::RemoteTrack> track) {
  if (!track) return;
  TLOG_INFO(kRoomClientTarget, "recv transport on_track fired: kind={}",
            engine::display(track->kind()));
  // Without a sender the track is only logged. The outcome of the push is ignored, so the handler
  // ends the same way whether or not the channel took the track.
  if (sender) (void)sender->push(ReceivedTrack{std::move(stream_ids), std::move(track)});
}

}  // namespace teleop::room

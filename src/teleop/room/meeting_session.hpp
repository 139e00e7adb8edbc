// The room session of a real room: the meeting of the room SDK and its room client, with
// the transport's listeners registered on the meeting and on each remote participant.
#pragma once

#include <functional>
#include <memory>

#include "engine/api/local_track.hpp"
#include "engine/api/peer_connection_factory.hpp"
#include "engine/api/remote_track.hpp"
#include "teleop/room/zentrova_transport.hpp"

namespace teleop {

// What the meeting-backed session needs of the WebRTC engine: its peer-connection factory,
// the local track that carries a codec track's samples, and the RTP packets of a received
// track (none for a track that is not the engine's).
struct EngineHooks {
  std::shared_ptr<engine::PeerConnectionFactory> factory;
  std::function<std::shared_ptr<engine::LocalTrack>(std::shared_ptr<engine::CodecTrack>)>
      local_track;
  std::function<std::shared_ptr<RtpSource>(const std::shared_ptr<engine::RemoteTrack>&,
                                           boost::asio::any_io_executor)>
      rtp_source;
};

// The engine this build carries.
EngineHooks default_engine_hooks();

// Makes meeting-backed sessions on the transport's room strand.
RoomSessionFactory meeting_session_factory(EngineHooks hooks = default_engine_hooks());

}  // namespace teleop

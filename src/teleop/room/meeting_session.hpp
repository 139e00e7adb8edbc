// The room session of a real room: the meeting of the room SDK and its room client, with
// the transport's listeners registered on the meeting and its participants.
#pragma once

#include "teleop/room/zentrova_transport.hpp"

namespace teleop {

// Makes meeting-backed sessions on the transport's runtime.
RoomSessionFactory meeting_session_factory();

}  // namespace teleop

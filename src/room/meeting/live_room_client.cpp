#include "room/meeting/meeting.hpp"

namespace teleop::room {

Result<RoomClientParts, SdkError> make_live_room_client(RoomClientSetup /*setup*/) {
  return err(SdkError::make(SdkError::Kind::MeetingInitializationError,
                            "no room client is available in this build"));
}

}  // namespace teleop::room

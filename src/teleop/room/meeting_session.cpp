#include "teleop/room/meeting_session.hpp"

namespace teleop {

RoomSessionFactory meeting_session_factory() {
  return [](const RoomSessionConfig&,
            AdapterRuntime&) -> Result<std::shared_ptr<RoomSession>, SdkError> {
    return err(SdkError::make(SdkError::Kind::MeetingInitializationError,
                              "this build has no room client"));
  };
}

}  // namespace teleop

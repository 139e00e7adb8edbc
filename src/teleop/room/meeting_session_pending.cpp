// The session maker of a tree whose room client is not complete yet (see src/CMakeLists.txt):
// every connection fails with a clear join error instead of the link failing.
#include "teleop/room/meeting_session.hpp"

namespace teleop {

EngineHooks default_engine_hooks() { return {}; }

RoomSessionFactory meeting_session_factory(EngineHooks /*hooks*/) {
  return [](const RoomSessionConfig&,
            AdapterRuntime&) -> Result<std::shared_ptr<RoomSession>, SdkError> {
    return err(SdkError::make(SdkError::Kind::MeetingInitializationError,
                              "this build carries no room client"));
  };
}

}  // namespace teleop

// Join settings for a room transport that joins the room stand-in's "room1" as `role`,
// for the robot "arm-1", under a 60 s deadline.
#pragma once

#include <chrono>
#include <string>

#include "room/standin/standin_process.hpp"
#include "teleop/room/zentrova_transport.hpp"

namespace teleop::testing {

inline TransportJoin standin_join(const teleop::test::StandInProcess& standin,
                                  const std::string& role) {
  TransportJoin s;
  s.room.token = teleop::test::kStandInToken;
  s.room.meeting_id = "room1";
  s.room.participant_name = role;
  s.room.signaling_base_url = standin.https_base();
  s.role = role;
  s.robot_id = "arm-1";
  // A join through the stand-in under a sanitizer build can take far longer than 20 s.
  s.join_timeout = std::chrono::seconds(60);
  s.room_ca_file = standin.ca_path();  // the stand-in's own certificate authority
  return s;
}

}  // namespace teleop::testing

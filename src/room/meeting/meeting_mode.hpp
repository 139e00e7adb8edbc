// Stand-in for the room client's mode enums until its header lands.
#pragma once

#include <cstdint>
#include <string_view>

namespace teleop::room {

enum class MeetingMode : std::uint8_t {
  CONFERENCE = 0,
  VIEWER = 1,
  SEND_AND_RECV = 2,
  RECV_ONLY = 3,
  SIGNALLING_ONLY = 4,
};
enum class PreferredProtocol : std::uint8_t { UdpOverTcp = 0, UdpOnly = 1, TcpOnly = 2 };

}  // namespace teleop::room

namespace teleop::room {
// "CONFERENCE" ... "SIGNALLING_ONLY".
std::string_view meeting_mode_text(MeetingMode mode) noexcept;
}  // namespace teleop::room

// Requests the room's server sends us: the routing table and the fixed answers.
#include "room/client/message_loop.hpp"

namespace teleop::room {

ServerRequestRoute server_request_route(std::optional<RemoteEvent> kind) noexcept {
  using E = RemoteEvent;
  using R = ServerRequestRoute;
  if (!kind) return R::Unknown;
  switch (*kind) {
    case E::NewConsumer:
      return R::NewConsumer;
    case E::NewDataConsumer:
      return R::NewDataConsumer;
    case E::EnableMic:
    case E::EnabledMic:
      return R::EnableMic;
    case E::EnableWebcam:
      return R::EnableWebcam;
    case E::DisableMic:
    case E::DisableWebcam:
      return R::Disable;
    case E::Close:
      return R::Close;
    case E::StatsData:
      return R::StatsData;
    default:
      return R::Unexpected;
  }
}

Json stats_data_answer(std::string_view local_peer_id) {
  Json out = Json::object();
  out["peerId"] = std::string(local_peer_id);
  out["statsData"] = Json::object();
  return out;
}

}  // namespace teleop::room

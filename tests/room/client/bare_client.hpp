// A room client with no engine and no connection, its runtime and the meeting's end of its
// event channel: enough for the message loops, the notifications and server requests it
// handles and the consumes a test wires up itself.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "room/client/room_client.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room::test {

struct BareClient {
  explicit BareClient(std::string peer_id = "me") {
    RoomClientConfig config;
    config.peer_id = std::move(peer_id);
    client = RoomClient::create(std::move(config), events);
  }

  // The room events sent since the last call, in order (a lag is skipped).
  std::vector<RoomEvent> drain() {
    std::vector<RoomEvent> out;
    while (auto item = meeting.try_recv()) {
      if (auto* e = std::get_if<RoomEvent>(&*item)) out.push_back(std::move(*e));
    }
    return out;
  }

  RoomRuntime rt;
  std::shared_ptr<RoomEvents> events = make_room_events();
  RoomEvents::Receiver meeting = events->subscribe(rt.executor());
  std::shared_ptr<RoomClient> client;
};

}  // namespace teleop::room::test

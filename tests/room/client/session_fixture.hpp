// A room client against the room stand-in: the runtime, the stand-in, a client built for
// it and the room events the client sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "room/client/room_client.hpp"
#include "room/runtime/runtime.hpp"
#include "support/room_standin.hpp"

namespace teleop::room::test_session {

using namespace std::chrono_literals;

// Runs a coroutine with a generous safety deadline: a hang fails the test instead of
// blocking the suite.
template <class T>
T run(RoomRuntime& rt, Task<T> task, std::chrono::milliseconds limit = 30s) {
  auto r = rt.run_sync(with_timeout(std::move(task), limit));
  if (!r) throw std::runtime_error("timed out");
  return std::move(*r);
}
inline void run(RoomRuntime& rt, Task<void> task, std::chrono::milliseconds limit = 30s) {
  auto wrapped = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)run(rt, wrapped(std::move(task)), limit);
}

// Collects the room events of one client in order.
class EventLog {
 public:
  EventLog(RoomEvents& events, RoomRuntime& rt) : receiver_(events.subscribe(rt.executor())) {}

  // Names of the events that arrived since the last call (a lag shows as "Lagged").
  std::vector<std::string> take() {
    std::vector<std::string> out;
    while (auto item = receiver_.try_recv()) {
      if (auto* event = std::get_if<RoomEvent>(&*item)) {
        // The stand-in's entryResponded notification reaches the meeting through the
        // notification loop, which runs beside the join: its place among the join's own
        // events is not fixed, so the join's sequence is checked without it.
        if (std::holds_alternative<room_event::EntryResponded>(*event)) continue;
        std::string name(room_event_name(*event));
        if (auto* state = std::get_if<room_event::MeetingStateChanged>(event)) {
          name += ":" + state->state;
        } else if (auto* peer = std::get_if<room_event::NewPeer>(event)) {
          name += ":" + peer->peer.id;
        } else if (auto* closed = std::get_if<room_event::ProducerClosed>(event)) {
          name += ":" + closed->producer_id + "/" + closed->kind;
        }
        out.push_back(std::move(name));
      } else if (std::holds_alternative<Lagged>(*item)) {
        out.push_back("Lagged");
      }
    }
    return out;
  }

 private:
  RoomEvents::Receiver receiver_;
};

inline RoomClientConfig standin_config(const teleop::testing::RoomStandIn& standin,
                                       std::string peer_id, MeetingMode mode,
                                       std::string room = "room1",
                                       std::string token = teleop::testing::kStandInToken) {
  RoomClientConfig config;
  config.peer_id = std::move(peer_id);
  config.display_name = "Robot " + config.peer_id;
  config.signaling_base_url = standin.base_url();
  config.extra_ca_file = standin.ca_file();
  config.ice_servers_key = teleop::testing::kStandInAesKey;
  config.ice_servers_iv = teleop::testing::kStandInAesIv;
  config.credentials = JoinCredentials{std::move(room), std::move(token), mode};
  apply_meeting_mode(config, mode);
  return config;
}

}  // namespace teleop::room::test_session

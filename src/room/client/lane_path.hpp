// What the data lanes travel on, sampled: the connection and ICE states of the two
// transports' peer connections, the ready state of each lane's outgoing channel and of each
// channel other peers' lanes arrive on. The
// room client samples it every kLanePathSamplePeriod while it is connected and hands each
// sample to the listener its owner installed; the owner judges whether the lanes are gone
// (the room client keeps no verdict of its own).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/states.hpp"

namespace teleop::room {

inline constexpr std::chrono::milliseconds kLanePathSamplePeriod{250};

struct LanePathSample {
  struct Transport {
    std::string direction;  // "send" or "receive"
    engine::PeerConnectionState connection = engine::PeerConnectionState::New;
    engine::IceConnectionState ice = engine::IceConnectionState::New;
    // How long data sent on its data channels has waited with nothing heard back
    // (PeerConnection::data_unanswered_for).
    std::chrono::milliseconds unanswered{0};
  };
  struct Channel {
    std::string label;
    engine::DataChannelState state = engine::DataChannelState::Connecting;
    std::string peer = {};  // the sending peer, of an incoming channel
  };
  std::vector<Transport> transports;  // those that exist
  std::vector<Channel> lanes;         // the lanes' outgoing channels that exist
  std::vector<Channel> incoming;      // the data consumers' channels, other peers' lanes
};

// Called on the room runtime with each sample; it must not block.
using LanePathListener = std::function<void(const LanePathSample&)>;

}  // namespace teleop::room

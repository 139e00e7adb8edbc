// A data consumer: the room client's end of a remote peer's data producer, one negotiated
// data channel of the receive transport. Shared and not changed after it is made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include "engine/api/data_channel.hpp"

namespace teleop::room {

struct DataConsumer {
  std::string id;
  std::string data_producer_id;
  std::string peer_id;
  std::optional<std::string> label;
  std::shared_ptr<engine::DataChannel> channel;
};

}  // namespace teleop::room

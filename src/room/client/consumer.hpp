// A consumer: one remote producer received on the receive transport. Shared; the fields
// are not changed after it is made, apart from `paused` (owned by the runtime's main strand).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "engine/api/remote_track.hpp"

namespace teleop::room {

// Consumers a client keeps at once; a newConsumer beyond them (for an id not yet kept) is
// accepted but not consumed, and logged.
inline constexpr std::size_t kMaxConsumers = 1024;

struct Consumer {
  std::string id;
  std::string producer_id;
  std::string kind;  // as received, "audio" or "video"
  std::string peer_id;
  Json rtp_parameters;
  std::optional<Json> app_data;
  std::shared_ptr<engine::RemoteTrack> track;
  bool paused = false;
};

}  // namespace teleop::room

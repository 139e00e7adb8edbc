// A data consumer: the room client's end of a remote peer's data producer, one negotiated
// data channel of the receive transport. Shared and not changed after it is made.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include "engine/api/data_channel.hpp"

namespace teleop::room {

// A data channel's label and sub-protocol are at most 65535 bytes each (the open message
// carries their lengths in 16 bits); a longer one from the room is refused.
inline constexpr std::size_t kMaxDataChannelLabel = 65535;
inline constexpr std::size_t kMaxDataChannelProtocol = 65535;
// Data consumers a client keeps at once: as many incoming SCTP streams as the client
// announces ("MIS"). A newDataConsumer beyond them is refused.
inline constexpr std::size_t kMaxDataConsumers = 1024;

// The largest received data-channel message handed on: the forwarding unit's default SCTP
// message size. Every message becomes a room event and the event channel keeps the latest
// ones, so a larger one is dropped (and counted) instead.
inline constexpr std::size_t kMaxReceivedDataMessage = 262144;

// Counts the received messages a client drops for their size.
class ReceivedDataLimit {
 public:
  explicit ReceivedDataLimit(std::size_t max_message = kMaxReceivedDataMessage)
      : max_message_(max_message) {}

  // Whether a message of `bytes` is handed on; a refusal is counted.
  bool admit(std::size_t bytes) noexcept {
    if (bytes <= max_message_) return true;
    dropped_.fetch_add(1);
    return false;
  }
  std::size_t max_message() const noexcept { return max_message_; }
  std::uint64_t dropped() const noexcept { return dropped_.load(); }

 private:
  const std::size_t max_message_;
  std::atomic<std::uint64_t> dropped_{0};
};

struct DataConsumer {
  std::string id;
  std::string data_producer_id;
  std::string peer_id;
  std::optional<std::string> label;
  std::shared_ptr<engine::DataChannel> channel;
};

}  // namespace teleop::room

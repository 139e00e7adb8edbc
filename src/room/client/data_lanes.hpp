// Data lanes: a small outgoing queue in front of each data producer channel, so that a
// caller on any thread hands over a payload without waiting. Lane 0 sends through the
// reliable data producer, lane 1 through the unreliable one. A lane keeps only the newest
// few payloads: when the channel cannot keep up the oldest waiting one is dropped and
// counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/guarded.hpp"
#include "room/runtime/cancellation.hpp"
#include "room/runtime/notify.hpp"

namespace teleop::engine {
class DataChannel;
}

namespace teleop::room {

inline constexpr std::size_t kMaxDataPayload = 15360;  // accepted up to and including
inline constexpr std::size_t kLaneQueueDepth = 3;
inline constexpr std::size_t kDataLaneCount = 2;

struct LanePayload {
  std::vector<std::uint8_t> data;
  bool is_binary = true;  // false: sent as a text message
};

struct LaneStats {
  std::uint64_t sent = 0;         // payloads the channel accepted
  std::uint64_t dropped = 0;      // evicted from a full queue by a newer payload
  std::uint64_t send_errors = 0;  // refused by the channel (each is lost)
  std::uint64_t bytes_sent = 0;   // sum of the accepted payloads' lengths
  std::uint64_t dropped_at_close = 0;
  friend bool operator==(const LaneStats&, const LaneStats&) = default;
};

// One lane, shared between the room client, its callers and the lane's sender task.
// Its two locks are held for a few instructions, never across a suspension, and never
// together.
struct DataSendQueue {
  Notify notify;  // wakes the sender

  // The waiting payloads (oldest first, at most kLaneQueueDepth) and the lane's counts.
  struct Lane {
    std::deque<LanePayload> queue;
    LaneStats stats;
    // The lane's channel while its producer is up: a binary payload that finds the queue
    // empty and no send in progress goes straight from the caller's thread, without waking
    // the sender.
    std::shared_ptr<engine::DataChannel> channel;
    // A payload is being handed to the channel, by a caller or by the sender; nothing else
    // is sent meanwhile, so payloads leave in the order they came.
    bool sending = false;
  };
  Guarded<Lane> lane{"data lane poisoned"};

  // The running sender task's handle, and where the lane's sender runs (recorded by the
  // join, start_data_senders, before the first spawn).
  struct Sender {
    std::optional<CancellationToken> token;
    std::optional<net::any_io_executor> executor;
  };
  Guarded<Sender> sender{"data lane sender poisoned"};

  std::atomic<bool> sender_running{false};  // from the spawn of the sender to the close
  std::atomic<bool> closed{false};          // after close() until the next spawn

  // Closes the lane: waiting payloads are counted in dropped_at_close, the sender is
  // cancelled, the channel is let go, and send_data fails until the next spawn.
  void close();
  // The channel direct sends use (none: every payload waits for the sender).
  void set_channel(std::shared_ptr<engine::DataChannel> next);
  // Counts one send's outcome.
  void count(bool sent, std::size_t length);
};

class RoomClient;

// Records the calling coroutine's executor on both lanes and spawns lane 0's sender, then
// lane 1's (RoomClient::spawn_data_sender).
Task<void> start_data_senders(std::shared_ptr<RoomClient> client);

}  // namespace teleop::room

// DataChannel: one SCTP data channel of a peer connection, its options and its messages.
//
// Hooks run on the engine's own threads; a hook installed again replaces the earlier one.
// The open hook fires at most once per installation; the close hook each time the engine
// reports the channel closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engine/api/async.hpp"
#include "engine/api/states.hpp"
#include "engine/api/webrtc_error.hpp"

namespace teleop::engine {

// Options of create_data_channel; an absent field keeps the default (ordered, fully
// reliable, no sub-protocol, announced in band). max_packet_life_time and max_retransmits
// exclude each other.
struct DataChannelInit {
  std::optional<bool> ordered;
  std::optional<std::uint16_t> max_packet_life_time;  // ms
  std::optional<std::uint16_t> max_retransmits;       // 0: sent once
  std::optional<std::string> protocol;                // at most 65535 bytes
  std::optional<std::uint16_t> negotiated;            // pre-negotiated SCTP stream id
};

struct DataChannelMessage {
  std::vector<std::uint8_t> data;
  bool is_text = false;
};

using DataChannelMessageCallback = std::function<void(DataChannelMessage)>;
using DataChannelEventCallback = std::function<void()>;

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  // Read from the engine at every call.
  virtual DataChannelState ready_state() const = 0;
  // One binary message; fails with a DataChannel error unless the channel is open.
  virtual Async<Result<Unit, WebRtcError>> send(std::vector<std::uint8_t> data) = 0;
  // One text message (UTF-8).
  virtual Async<Result<Unit, WebRtcError>> send_text(std::string text) = 0;
  // One binary message sent from the calling thread, without waiting and without a hop to
  // another thread, for an engine that can hand it over at once; fails like send(). None
  // (the default) when the message has to go through send() instead.
  virtual std::optional<Result<Unit, WebRtcError>> send_now(
      std::span<const std::uint8_t> /*data*/) {
    return std::nullopt;
  }
  virtual void on_message(DataChannelMessageCallback callback) = 0;
  virtual void on_open(DataChannelEventCallback callback) = 0;
  virtual void on_close(DataChannelEventCallback callback) = 0;
  // Closes the channel and completes once it is closed (its stream id free for a new
  // channel) or a bounded wait has passed. The default, for channels that have nothing to
  // close, completes at once.
  virtual Async<void> close() { co_return; }
  // The same, waiting at most `wait` for the engine's report; a zero wait asks for the
  // close and completes at once. The default is close().
  virtual Async<void> close_within(std::chrono::milliseconds /*wait*/) { return close(); }
};

}  // namespace teleop::engine

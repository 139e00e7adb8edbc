// Value enums of the engine interfaces and their texts: connection and ICE states (display
// texts, as logged by the room SDK), transceiver directions and data-channel states (debug
// names), and the media kind.
#pragma once

#include <cstdint>
#include <string_view>

namespace teleop::engine {

enum class PeerConnectionState : std::uint8_t {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5,
  Unspecified = 6,
};

// Failed is 4 and Disconnected 5 here: the reverse of PeerConnectionState.
enum class IceConnectionState : std::uint8_t {
  New = 0,
  Checking = 1,
  Connected = 2,
  Completed = 3,
  Failed = 4,
  Disconnected = 5,
  Closed = 6,
  Unspecified = 7,
};

enum class TransceiverDirection : std::uint8_t {
  Sendrecv = 0,
  Sendonly = 1,
  Recvonly = 2,
  Inactive = 3,
  Unspecified = 4,
};

enum class DataChannelState : std::uint8_t {
  Connecting = 0,
  Open = 1,
  Closing = 2,
  Closed = 3,
};

enum class MediaKind : std::uint8_t { Audio = 0, Video = 1 };

// "new", "connecting", "connected", "disconnected", "failed", "closed", "unspecified".
constexpr std::string_view display(PeerConnectionState s) noexcept {
  switch (s) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
    case PeerConnectionState::Unspecified:
      return "unspecified";
  }
  return "unspecified";
}

// "new", "checking", "connected", "completed", "failed", "disconnected", "closed",
// "unspecified".
constexpr std::string_view display(IceConnectionState s) noexcept {
  switch (s) {
    case IceConnectionState::New:
      return "new";
    case IceConnectionState::Checking:
      return "checking";
    case IceConnectionState::Connected:
      return "connected";
    case IceConnectionState::Completed:
      return "completed";
    case IceConnectionState::Failed:
      return "failed";
    case IceConnectionState::Disconnected:
      return "disconnected";
    case IceConnectionState::Closed:
      return "closed";
    case IceConnectionState::Unspecified:
      return "unspecified";
  }
  return "unspecified";
}

// "audio" for Audio, "video" for every other value.
constexpr std::string_view display(MediaKind k) noexcept {
  return k == MediaKind::Audio ? "audio" : "video";
}

// "Audio", "Video".
constexpr std::string_view debug_name(MediaKind k) noexcept {
  return k == MediaKind::Audio ? "Audio" : "Video";
}

// "Sendrecv", "Sendonly", "Recvonly", "Inactive", "Unspecified".
constexpr std::string_view debug_name(TransceiverDirection d) noexcept {
  switch (d) {
    case TransceiverDirection::Sendrecv:
      return "Sendrecv";
    case TransceiverDirection::Sendonly:
      return "Sendonly";
    case TransceiverDirection::Recvonly:
      return "Recvonly";
    case TransceiverDirection::Inactive:
      return "Inactive";
    case TransceiverDirection::Unspecified:
      return "Unspecified";
  }
  return "Unspecified";
}

// "Connecting", "Open", "Closing", "Closed".
constexpr std::string_view debug_name(DataChannelState s) noexcept {
  switch (s) {
    case DataChannelState::Connecting:
      return "Connecting";
    case DataChannelState::Open:
      return "Open";
    case DataChannelState::Closing:
      return "Closing";
    case DataChannelState::Closed:
      return "Closed";
  }
  return "Closed";
}

}  // namespace teleop::engine

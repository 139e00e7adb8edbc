// PeerConnectionFactory: makes peer connections with the engine's codecs, header
// extensions, retransmission and ICE servers, and states the engine's native RTP
// capabilities. It keeps no state between calls.
#pragma once

#include <memory>
#include <optional>

#include "core/result.hpp"
#include "engine/api/async.hpp"
#include "engine/api/ice_server.hpp"
#include "engine/api/peer_connection.hpp"
#include "engine/api/rtp_capabilities.hpp"
#include "engine/api/webrtc_error.hpp"

namespace teleop::engine {

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  // Rtc with the engine's message when the connection cannot be made.
  virtual Async<Result<std::shared_ptr<PeerConnection>, WebRtcError>> create_peer_connection(
      PeerConnectionConfig config) = 0;
  // Fresh at every call.
  virtual std::optional<RtpCapabilities> rtp_capabilities() const = 0;
  virtual CodecPreferences codec_preferences() const = 0;
};

}  // namespace teleop::engine

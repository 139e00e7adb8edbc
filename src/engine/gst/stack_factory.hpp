// StackFactory: the engine's PeerConnectionFactory over GStreamer's webrtcbin. Every peer
// connection is a pipeline of its own (webrtcbin with max-bundle, NACK and RTX, the
// capture-time and transport-wide extensions) whose ICE agent has UPnP off, TCP candidates
// off unless asked for, and consent keepalives on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/peer_connection_factory.hpp"

namespace teleop::engine::gst {

struct StackFactoryOptions {
  bool ice_tcp = false;  // gather and use TCP candidates
  // Gather only on these local addresses (e.g. "127.0.0.1"); empty: every interface.
  std::vector<std::string> local_addresses;
  // Receive jitter buffer (the engine's default is 200 ms).
  std::uint32_t latency_ms = 200;
};

// Initialises GStreamer once for the process. False (with the reason) when the elements
// the adapter needs are missing.
bool ensure_gstreamer(std::string* why = nullptr);

class StackFactory final : public PeerConnectionFactory {
 public:
  explicit StackFactory(StackFactoryOptions options = {}) : options_(std::move(options)) {}

  Async<Result<std::shared_ptr<PeerConnection>, WebRtcError>> create_peer_connection(
      PeerConnectionConfig config) override;
  std::optional<RtpCapabilities> rtp_capabilities() const override;
  CodecPreferences codec_preferences() const override;

 private:
  StackFactoryOptions options_;
};

// The native capabilities and codec preferences as records (what the factory returns).
RtpCapabilities native_rtp_capabilities();
CodecPreferences native_codec_preferences();

}  // namespace teleop::engine::gst

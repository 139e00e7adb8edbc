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
  // Declared RTP bandwidth of every RTP session, in bit/s. RTCP may use 5% of it, and that
  // share sets how often reports go out, and with them NACKs and keyframe requests: an
  // early feedback packet is allowed only once per report interval. The engine's own
  // default (64 kbit/s) spaces reports about 0.75 s apart, too late to repair a lost packet
  // inside a jitter buffer of a few hundred milliseconds; 1 Mbit/s gives about 50 ms.
  std::uint32_t session_bandwidth_bps = 1'000'000;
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

// The device: what this client's media engine and the router can exchange.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/api/peer_connection_factory.hpp"
#include "room/records/capabilities.hpp"
#include "room/sdp/ortc.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::room {

// The list used when the engine states no capabilities: opus, VP8 and H264, and the
// mid extension for audio and video.
RtpCapabilities default_native_rtp_capabilities();

// {"numStreams":{"MIS":1024,"OS":1024}}
Json default_sctp_capabilities();

class Device {
 public:
  // The factory is asked once per load for the engine's own RTP capabilities; when it
  // states none (or there is no factory) the default list is used.
  explicit Device(std::shared_ptr<engine::PeerConnectionFactory> engine_factory = nullptr);

  void set_ice_servers(std::vector<IceServerConfig> servers) { ice_servers = std::move(servers); }

  // Reads the router's capabilities and pairs them with the engine's. On failure
  // ("Invalid router capabilities: ...") nothing is changed.
  Status<SdkError> load(Json router_capabilities);

  std::vector<IceServerConfig> ice_servers;
  std::optional<ExtendedRtpCapabilities> extended_rtp_capabilities;
  std::optional<RtpCapabilities> recv_rtp_capabilities;
  Json sctp_capabilities = default_sctp_capabilities();
  std::optional<Json> router_rtp_capabilities;  // as received
  std::shared_ptr<engine::PeerConnectionFactory> factory;
  bool loaded = false;
};

}  // namespace teleop::room

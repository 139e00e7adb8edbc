// The device: what this client's media engine and the router can exchange.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "room/records/capabilities.hpp"
#include "room/sdp/ortc.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::room {

// The media engine's own RTP capabilities, asked once per load; none when the engine
// states none (the default list is used then).
using NativeCapabilitiesSource = std::function<std::optional<RtpCapabilities>()>;

// The list used when the engine states no capabilities: opus, VP8 and H264, and the
// mid extension for audio and video.
RtpCapabilities default_native_rtp_capabilities();

// {"numStreams":{"MIS":1024,"OS":1024}}
Json default_sctp_capabilities();

class Device {
 public:
  explicit Device(NativeCapabilitiesSource native = {});

  void set_ice_servers(std::vector<IceServerConfig> servers) { ice_servers = std::move(servers); }

  // Reads the router's capabilities and pairs them with the engine's. On failure
  // ("Invalid router capabilities: ...") nothing is changed.
  Status<SdkError> load(Json router_capabilities);

  std::vector<IceServerConfig> ice_servers;
  std::optional<ExtendedRtpCapabilities> extended_rtp_capabilities;
  std::optional<RtpCapabilities> recv_rtp_capabilities;
  Json sctp_capabilities = default_sctp_capabilities();
  std::optional<Json> router_rtp_capabilities;  // as received
  bool loaded = false;

 private:
  NativeCapabilitiesSource native_;
};

}  // namespace teleop::room

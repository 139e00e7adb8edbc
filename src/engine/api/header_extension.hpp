// A header extension to place in every RTP packet of an outgoing sample: the URI it was
// negotiated under and its payload bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace teleop::engine {

struct HeaderExtensionEntry {
  std::string uri;
  std::vector<std::uint8_t> value;
  friend bool operator==(const HeaderExtensionEntry&, const HeaderExtensionEntry&) = default;
};

inline constexpr const char* kAbsCaptureTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
inline constexpr const char* kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
// The RTP stream id (RID) of a simulcast layer.
inline constexpr const char* kRtpStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";

}  // namespace teleop::engine

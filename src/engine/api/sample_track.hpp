// SampleTrack: a local track that takes whole encoded frames (samples) and packetises them
// into RTP itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engine/api/header_extension.hpp"
#include "engine/api/webrtc_error.hpp"

namespace teleop::engine {

struct CodecCapability {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<std::string> rtcp_feedback;
  friend bool operator==(const CodecCapability&, const CodecCapability&) = default;
};

struct MediaSample {
  std::vector<std::uint8_t> data;
  std::chrono::milliseconds duration{0};
  std::uint64_t timestamp_ms = 0;  // wall clock
  std::vector<HeaderExtensionEntry> extensions;
};

class SampleTrack {
 public:
  virtual ~SampleTrack() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& stream_id() const = 0;
  virtual const CodecCapability& codec() const = 0;
  // Writes one sample to every binding of the track.
  virtual Status<WebRtcError> write_sample(const MediaSample& sample) = 0;
};

}  // namespace teleop::engine

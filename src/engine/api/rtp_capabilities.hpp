// RTP capability records: what a side can send and receive (codecs with their feedback, and
// header extensions), and the engine's codec preference record. The room SDK reads and
// writes the same records as JSON (room/records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace teleop::engine {

struct RtcpFeedback {
  std::string type;
  std::optional<std::string> parameter = std::nullopt;
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct RtpCodecCapability {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::optional<std::uint32_t> channels = std::nullopt;
  std::optional<std::uint8_t> preferred_payload_type = std::nullopt;
  std::optional<Json::object_t> parameters = std::nullopt;  // absent differs from empty
  std::optional<std::vector<RtcpFeedback>> rtcp_feedback = std::nullopt;
  friend bool operator==(const RtpCodecCapability&, const RtpCodecCapability&) = default;
};

struct RtpHeaderExtension {
  std::optional<std::string> kind = std::nullopt;
  std::string uri;
  std::optional<std::uint16_t> preferred_id = std::nullopt;
  std::optional<bool> preferred_encrypt = std::nullopt;
  std::optional<std::string> direction = std::nullopt;
  friend bool operator==(const RtpHeaderExtension&, const RtpHeaderExtension&) = default;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtension> header_extensions;
  friend bool operator==(const RtpCapabilities&, const RtpCapabilities&) = default;
};

// Codec names in preference order and eight flags that nothing in the system reads.
struct CodecPreferences {
  std::vector<std::string> video_codecs;
  std::vector<std::string> audio_codecs;
  bool flags[8] = {};
  friend bool operator==(const CodecPreferences&, const CodecPreferences&) = default;
};

}  // namespace teleop::engine

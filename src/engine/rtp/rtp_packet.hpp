// RTP packets (RFC 3550) with header extensions in the one-byte and two-byte forms
// (RFC 8285): parsing of untrusted bytes and writing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace teleop::engine {

struct RtpExtension {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RtpExtension&, const RtpExtension&) = default;
};

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;
  std::vector<RtpExtension> extensions;

  // The payload of the extension with this id, or null.
  const std::vector<std::uint8_t>* extension(std::uint8_t id) const;
  friend bool operator==(const RtpHeader&, const RtpHeader&) = default;
};

struct RtpPacket {
  RtpHeader header;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const RtpPacket&, const RtpPacket&) = default;
};

// Why a packet was refused.
enum class RtpParseError {
  TooShort,      // fewer than 12 bytes, or the CSRC list or extension runs past the end
  BadVersion,    // version is not 2
  BadPadding,    // padding length 0 or larger than the payload
  BadExtension,  // an extension element runs past its block
};
std::string_view rtp_parse_error_text(RtpParseError e);

// Largest RTP packet accepted or written (a UDP datagram).
inline constexpr std::size_t kMaxRtpPacketSize = 65535;

Result<RtpPacket, RtpParseError> parse_rtp(std::span<const std::uint8_t> bytes);

// Writes the packet. Extensions use the one-byte form when every id is 1..14 and every
// payload is 1..16 bytes, otherwise the two-byte form; ids outside the form's range and
// over-long payloads are left out.
std::vector<std::uint8_t> serialize_rtp(const RtpPacket& packet);

}  // namespace teleop::engine

// The abs-capture-time RTP header extension: the absolute time a camera captured a frame,
// as 64-bit NTP fixed point (seconds since 1900 in the upper half, binary fraction in the
// lower), written as 8 big-endian bytes. A 16-byte form that adds the estimated capture
// clock offset is accepted on reading; the offset is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "engine/api/header_extension.hpp"
#include "engine/rtp/rtp_packet.hpp"

namespace teleop::engine {

struct BufferTooSmall {
  std::size_t needed = 0;
  std::size_t given = 0;
  friend bool operator==(const BufferTooSmall&, const BufferTooSmall&) = default;
};

struct AbsCaptureTime {
  std::uint64_t value = 0;

  static constexpr std::size_t marshal_size() { return 8; }
  Result<std::size_t, BufferTooSmall> marshal_to(std::span<std::uint8_t> buffer) const;
  std::vector<std::uint8_t> marshal() const;
};

// The entry to attach to an outgoing sample.
HeaderExtensionEntry abs_capture_time_extension(std::uint64_t value);

// The capture time carried under extension `id`; none when absent or shorter than 8 bytes.
std::optional<std::uint64_t> read_abs_capture_time(const RtpPacket& packet, std::uint8_t id);

// NTP form of a wall-clock time in microseconds since 1970, rounded to the nearest fraction.
std::uint64_t ntp_from_unix_us(std::uint64_t unix_us);

}  // namespace teleop::engine

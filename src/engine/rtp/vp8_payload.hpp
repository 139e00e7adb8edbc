// The VP8 RTP payload format (RFC 7741): the payload descriptor, splitting an encoded frame
// into packet payloads and reading a payload back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace teleop::engine {

struct Vp8PayloadDescriptor {
  bool non_reference = false;               // N
  bool start_of_partition = false;          // S
  std::uint8_t partition_id = 0;            // PID
  std::optional<std::uint16_t> picture_id;  // 7 or 15 bits
  std::optional<std::uint8_t> tl0_pic_idx;
  std::optional<std::uint8_t> temporal_id;
  bool layer_sync = false;
  std::optional<std::uint8_t> key_idx;
  std::size_t size = 0;  // bytes the descriptor takes at the head of the payload

  // The first packet of a frame: start of partition 0.
  bool starts_frame() const { return start_of_partition && partition_id == 0; }
};

// Reads the descriptor at the head of `payload`; none when it is truncated or leaves no
// VP8 data behind it.
std::optional<Vp8PayloadDescriptor> parse_vp8_descriptor(std::span<const std::uint8_t> payload);

// Splits one encoded frame into payloads of at most `max_payload` bytes each (descriptor
// included), each led by a descriptor with a 15-bit picture id. Empty for an empty frame or
// a limit too small to hold a descriptor and one byte.
std::vector<std::vector<std::uint8_t>> packetize_vp8(std::span<const std::uint8_t> frame,
                                                     std::size_t max_payload,
                                                     std::uint16_t picture_id);

// True when an encoded VP8 frame is a keyframe: bit 0 of the frame tag is 0.
inline bool vp8_is_keyframe(std::span<const std::uint8_t> frame) {
  return !frame.empty() && (frame[0] & 0x01) == 0;
}

}  // namespace teleop::engine

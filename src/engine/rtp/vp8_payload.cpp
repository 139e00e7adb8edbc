/*
 * Converts between encoded VP8 frames and RTP payloads. The parser walks the variable-length
 * descriptor with one cursor, checking the remaining length before each optional byte, and the
 * packetiser puts a fixed four-byte descriptor before each slice of a frame. Neither keeps state:
 * the caller supplies the picture id and wraps the payloads in packets.
 */
#include "engine/rtp/vp8_payload.hpp"

#include <algorithm>

namespace teleop::engine {

std::optional<Vp8PayloadDescriptor> parse_vp8_descriptor(std::span<const std::uint8_t> p) {
  Vp8PayloadDescriptor d;
  std::size_t i = 0;
  if (p.empty()) return std::nullopt;
  const std::uint8_t b0 = p[i++];
  const bool x = (b0 & 0x80) != 0;
  d.non_reference = (b0 & 0x20) != 0;
  d.start_of_partition = (b0 & 0x10) != 0;
  d.partition_id = b0 & 0x0F;
  if (x) {
    if (i >= p.size()) return std::nullopt;
    const std::uint8_t b1 = p[i++];
    const bool has_i = (b1 & 0x80) != 0;
    const bool has_l = (b1 & 0x40) != 0;
    const bool has_t = (b1 & 0x20) != 0;
    const bool has_k = (b1 & 0x10) != 0;
    if (has_i) {
      if (i >= p.size()) return std::nullopt;
      // The top bit of the first byte selects the width: 0x05 alone is id 5, while 0x81 0x02 is
      // the 15-bit id 258.
      if ((p[i] & 0x80) != 0) {
        if (i + 1 >= p.size()) return std::nullopt;
        d.picture_id = static_cast<std::uint16_t>(((p[i] & 0x7F) << 8) | p[i + 1]);
        i += 2;
      } else {
        d.picture_id = p[i] & 0x7F;
        i += 1;
      }
    }
    if (has_l) {
      if (i >= p.size()) return std::nullopt;
      d.tl0_pic_idx = p[i++];
    }
    // Both fields share one byte, present when either flag is set, so it is consumed once even if
    // just the key index is wanted.
    if (has_t || has_k) {
      if (i >= p.size()) return std::nullopt;
      const std::uint8_t b = p[i++];
      if (has_t) {
        d.temporal_id = static_cast<std::uint8_t>(b >> 6);
        d.layer_sync = (b & 0x20) != 0;
      }
      if (has_k) d.key_idx = b & 0x1F;
    }
  }
  if (i >= p.size()) return std::nullopt;  // no VP8 data
  d.size = i;
  return d;
}

std::vector<std::vector<std::uint8_t>> packetize_vp8(std::span<const std::uint8_t> frame,
                                                     std::size_t max_payload,
                                                     std::uint16_t picture_id) {
  constexpr std::size_t kDescriptor = 4;  // X, I, 15-bit picture id
  std::vector<std::vector<std::uint8_t>> out;
  if (frame.empty() || max_payload <= kDescriptor) return out;
  const std::size_t room = max_payload - kDescriptor;
  // Rounded up: 2500 bytes at a limit of 1200 leave room for 1196 each, so 3 packets, and the even
  // split gives 834, 834 and 832.
  const std::size_t count = (frame.size() + room - 1) / room;
  // Even split: no tiny last packet.
  const std::size_t per = (frame.size() + count - 1) / count;
  out.reserve(count);
  for (std::size_t off = 0; off < frame.size(); off += per) {
    const std::size_t n = std::min(per, frame.size() - off);
    std::vector<std::uint8_t> p;
    p.reserve(kDescriptor + n);
    // The start bit goes on the first slice alone, with partition id 0 throughout, so
    // starts_frame() holds for one payload per frame.
    p.push_back(static_cast<std::uint8_t>(0x80 | (off == 0 ? 0x10 : 0)));
    p.push_back(0x80);
    p.push_back(static_cast<std::uint8_t>(0x80 | ((picture_id >> 8) & 0x7F)));
    p.push_back(static_cast<std::uint8_t>(picture_id));
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(off),
             frame.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace teleop::engine

/*
 * Converts between RTP datagrams and RtpPacket values. parse_rtp moves one position through the
 * fixed header, the CSRC list and the extension block, checking each length before reading, and
 * copies what remains, less padding, into the payload. serialize_rtp builds the extension block
 * first, because the first header byte and the block's length depend on it, then writes everything
 * in wire order. Both work on copies, so a parsed packet does not refer to the input bytes.
 */
#include "engine/rtp/rtp_packet.hpp"

#include <algorithm>

namespace teleop::engine {
namespace {

std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace

// The first match wins when an id occurs twice. The pointer goes into this header's list and is
// good only while that list is unchanged.
const std::vector<std::uint8_t>* RtpHeader::extension(std::uint8_t id) const {
  for (const RtpExtension& e : extensions) {
    if (e.id == id) return &e.data;
  }
  return nullptr;
}

std::string_view rtp_parse_error_text(RtpParseError e) {
  switch (e) {
    case RtpParseError::TooShort:
      return "packet too short";
    case RtpParseError::BadVersion:
      return "not RTP version 2";
    case RtpParseError::BadPadding:
      return "bad padding";
    case RtpParseError::BadExtension:
      return "bad header extension";
  }
  return "bad packet";
}

Result<RtpPacket, RtpParseError> parse_rtp(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return err(RtpParseError::TooShort);
  if ((b[0] >> 6) != 2) return err(RtpParseError::BadVersion);
  const bool padding = (b[0] & 0x20) != 0;
  const bool has_ext = (b[0] & 0x10) != 0;
  const std::size_t csrc_count = b[0] & 0x0F;
  RtpPacket pkt;
  pkt.header.marker = (b[1] & 0x80) != 0;
  pkt.header.payload_type = b[1] & 0x7F;
  pkt.header.sequence_number = load_be16(&b[2]);
  pkt.header.timestamp = load_be32(&b[4]);
  pkt.header.ssrc = load_be32(&b[8]);
  std::size_t pos = 12;
  // Up to 15 CSRCs of 4 bytes each are checked at once, so the loop below needs no test of its
  // own.
  if (b.size() < pos + 4 * csrc_count) return err(RtpParseError::TooShort);
  for (std::size_t i = 0; i < csrc_count; ++i, pos += 4)
    pkt.header.csrcs.push_back(load_be32(&b[pos]));
  if (has_ext) {
    if (b.size() < pos + 4) return err(RtpParseError::TooShort);
    const std::uint16_t profile = load_be16(&b[pos]);
    // The length counts 32-bit words after the 4-byte block header: 2 means 8 bytes.
    const std::size_t len = std::size_t{load_be16(&b[pos + 2])} * 4;
    pos += 4;
    if (b.size() < pos + len) return err(RtpParseError::TooShort);
    const std::uint8_t* ext = &b[pos];
    std::size_t i = 0;
    if (profile == 0xBEDE) {
      while (i < len) {
        const std::uint8_t id = ext[i] >> 4;
        if (id == 0) {  // padding byte
          ++i;
          continue;
        }
        if (id == 15) break;  // the rest of the block is to be ignored
        // The low four bits hold the length less one, so an element has 1 to 16 bytes: 0x32 is id
        // 3 with 3 bytes.
        const std::size_t n = (ext[i] & 0x0F) + 1u;
        ++i;
        if (i + n > len) return err(RtpParseError::BadExtension);
        pkt.header.extensions.push_back({id, {ext + i, ext + i + n}});
        i += n;
      }
    } else if ((profile & 0xFFF0) == 0x1000) {
      while (i < len) {
        const std::uint8_t id = ext[i];
        if (id == 0) {
          ++i;
          continue;
        }
        // The id and length bytes must both lie in the block before the length is read. A length
        // of 0 is valid here and gives an element with empty data.
        if (i + 2 > len) return err(RtpParseError::BadExtension);
        const std::size_t n = ext[i + 1];
        i += 2;
        if (i + n > len) return err(RtpParseError::BadExtension);
        pkt.header.extensions.push_back({id, {ext + i, ext + i + n}});
        i += n;
      }
    }  // other profiles carry no elements we know; the block is skipped
    // Moves by the declared length, not by i, so the payload is found even when the elements were
    // skipped or the loop stopped early.
    pos += len;
  }
  std::size_t end = b.size();
  if (padding) {
    const std::size_t pad = b[end - 1];
    // The count includes its own byte, so 0 is refused. With nothing after the headers, end - pos
    // is 0 and any count fails, which keeps end from falling below pos.
    if (pad == 0 || pad > end - pos) return err(RtpParseError::BadPadding);
    end -= pad;
  }
  pkt.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(pos),
                     b.begin() + static_cast<std::ptrdiff_t>(end));
  return pkt;
}

std::vector<std::uint8_t> serialize_rtp(const RtpPacket& p) {
  const RtpHeader& h = p.header;
  // The form holds for the whole block: a single element that does not fit, such as one with empty
  // data, turns all of them to the two-byte form.
  bool one_byte = true;
  for (const RtpExtension& e : h.extensions) {
    if (e.id < 1 || e.id > 14 || e.data.empty() || e.data.size() > 16) one_byte = false;
  }
  std::vector<std::uint8_t> ext;
  for (const RtpExtension& e : h.extensions) {
    if (one_byte) {
      // The size is 1 to 16 here, so the subtraction cannot wrap and the result fits four bits.
      ext.push_back(static_cast<std::uint8_t>((e.id << 4) | (e.data.size() - 1)));
    } else {
      // Id 0 would be read back as padding, and the length has only one byte.
      if (e.id == 0 || e.data.size() > 255) continue;
      ext.push_back(e.id);
      ext.push_back(static_cast<std::uint8_t>(e.data.size()));
    }
    ext.insert(ext.end(), e.data.begin(), e.data.end());
  }
  while (ext.size() % 4 != 0) ext.push_back(0);
  // The count field has four bits; CSRCs beyond 15 are dropped so that the count and the list
  // agree.
  const std::size_t csrcs = std::min<std::size_t>(h.csrcs.size(), 15);
  std::vector<std::uint8_t> out;
  out.reserve(12 + 4 * csrcs + (ext.empty() ? 0 : 4 + ext.size()) + p.payload.size());
  // Version 2, with the extension bit set only when some element was written. The padding bit
  // stays clear, as no padding is added.
  out.push_back(static_cast<std::uint8_t>(0x80 | (ext.empty() ? 0 : 0x10) | csrcs));
  out.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
  put16(out, h.sequence_number);
  put32(out, h.timestamp);
  put32(out, h.ssrc);
  for (std::size_t i = 0; i < csrcs; ++i) put32(out, h.csrcs[i]);
  if (!ext.empty()) {
    put16(out, one_byte ? 0xBEDE : 0x1000);
    // The zero bytes added above make the size a multiple of 4, so the division is exact.
    put16(out, static_cast<std::uint16_t>(ext.size() / 4));
    out.insert(out.end(), ext.begin(), ext.end());
  }
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

}  // namespace teleop::engine

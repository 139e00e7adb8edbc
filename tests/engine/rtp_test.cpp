/*
 * Checks RTP packets, the absolute capture time extension and the VP8 payload descriptor, both by
 * round trips through the serialisers and with hand-written bytes. The capture time test reads a
 * stamp back from a packet by its extension id, before and after the wire. The VP8 tests parse
 * single descriptors, then use the same parser to strip and rejoin the pieces of a split frame.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/rtp/capture_time.hpp"
#include "engine/rtp/rtp_packet.hpp"
#include "engine/rtp/vp8_payload.hpp"

namespace teleop::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RtpPacket, WritesAndReadsBothExtensionForms) {
  RtpPacket p;
  p.header.marker = true;
  p.header.payload_type = 96;
  p.header.sequence_number = 0xFFFE;
  p.header.timestamp = 0x89ABCDEF;
  p.header.ssrc = 0x01020304;
  p.header.csrcs = {7, 8};
  p.payload = {1, 2, 3, 4, 5};
  for (const bool two_byte : {false, true}) {
    SCOPED_TRACE(two_byte);
    // One-byte elements hold ids 1 to 14 and up to 16 bytes of data. The added id 20 with 17 bytes
    // exceeds both limits and forces the two-byte form, marked 0x1000 instead of 0xBEDE.
    p.header.extensions = {{7, Bytes(8, 0x11)}, {3, {0x22}}};
    if (two_byte) p.header.extensions.push_back({20, Bytes(17, 0x33)});
    const Bytes wire = serialize_rtp(p);
    EXPECT_EQ(wire[0] & 0xC0, 0x80);
    const std::size_t ext_at = 12 + 8;
    EXPECT_EQ(wire[ext_at], two_byte ? 0x10 : 0xBE);
    EXPECT_EQ(wire[ext_at + 1], two_byte ? 0x00 : 0xDE);
    auto back = parse_rtp(wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, p);
  }
}

TEST(RtpPacket, RefusesTruncatedAndHostileBytes) {
  RtpPacket p;
  p.header.csrcs = {1};
  p.header.extensions = {{5, Bytes(4, 9)}};
  p.payload = {1, 2, 3};
  const Bytes good = serialize_rtp(p);
  // Every strict prefix that cuts into the header, CSRCs or extension block is refused.
  for (std::size_t n = 0; n < good.size() - p.payload.size(); ++n) {
    // Stops short of the complete header, 28 of the 31 bytes: RTP carries no payload length, so a
    // cut inside the payload cannot be detected.
    auto r = parse_rtp(std::span(good.data(), n));
    EXPECT_FALSE(r.ok()) << n;
  }
  struct Case {
    Bytes bytes;
    RtpParseError error;
  };
  // 0xA0 sets the padding flag, and the last byte is the pad count: 0 is invalid because the count
  // includes itself, and 9 exceeds the 2 bytes after the header. 0x8F announces 15 CSRCs, 60 bytes
  // that are absent.
  const Case cases[] = {
      {{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, RtpParseError::BadVersion},
      {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, RtpParseError::BadPadding},
      {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9}, RtpParseError::BadPadding},
      // A one-byte element that claims 16 bytes in a 4-byte block.
      {{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1, 0x1F, 0, 0, 0},
       RtpParseError::BadExtension},
      // Extension length running past the packet.
      {{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0xFF, 0xFF}, RtpParseError::TooShort},
      {{0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, RtpParseError::TooShort},
  };
  for (const auto& c : cases) {
    auto r = parse_rtp(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << rtp_parse_error_text(r.error());
  }
  // Padding is removed from the payload.
  Bytes padded = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 0, 0, 3};
  auto r = parse_rtp(padded);
  ASSERT_TRUE(r.ok());
  // The count 3 includes its own byte, so 0, 0, 3 go and 7, 8 stay.
  EXPECT_EQ(r->payload, (Bytes{7, 8}));
}

TEST(CaptureTime, WritesBigEndianAndReadsEightOrMoreBytes) {
  AbsCaptureTime t{0x0123456789ABCDEFULL};
  EXPECT_EQ(t.marshal(), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(AbsCaptureTime::marshal_size(), 8u);
  Bytes small(7);
  auto too_small = t.marshal_to(small);
  ASSERT_FALSE(too_small.ok());
  EXPECT_EQ(too_small.error().needed, 8u);
  Bytes big(10, 0xEE);
  ASSERT_EQ(*t.marshal_to(big), 8u);
  EXPECT_EQ(big[8], 0xEE);

  const auto entry = abs_capture_time_extension(42);
  EXPECT_EQ(entry.uri.size(), 61u);
  EXPECT_EQ(entry.uri, "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time");
  EXPECT_EQ(entry.value, (Bytes{0, 0, 0, 0, 0, 0, 0, 42}));

  RtpPacket p;
  Bytes sixteen = t.marshal();
  sixteen.insert(sixteen.end(), 8, 0x55);  // estimated clock offset, ignored
  p.header.extensions = {{7, sixteen}, {8, Bytes(7, 1)}};
  EXPECT_EQ(read_abs_capture_time(p, 7), 0x0123456789ABCDEFULL);
  // Id 8 is present but one byte short and id 9 is absent; both read as no stamp.
  EXPECT_EQ(read_abs_capture_time(p, 8), std::nullopt);
  EXPECT_EQ(read_abs_capture_time(p, 9), std::nullopt);
  // Through the wire (two-byte form for the 16-byte payload).
  auto back = parse_rtp(serialize_rtp(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(read_abs_capture_time(*back, 7), 0x0123456789ABCDEFULL);
}

TEST(CaptureTime, NtpFormOfAWallClockTime) {
  const std::uint64_t v = ntp_from_unix_us(1'700'000'000'250'000ULL);
  // NTP counts from 1900, 2,208,988,800 s before the Unix epoch; the low word is the fraction of a
  // second, 0.25 * 2^32.
  EXPECT_EQ(v >> 32, 3'908'988'800ULL);
  EXPECT_EQ(v & 0xFFFFFFFF, 1'073'741'824ULL);
}

TEST(Vp8Payload, ReadsDescriptorsOfEveryShape) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::size_t size;
    bool start;
    std::optional<std::uint16_t> picture_id;
  };
  // In the first byte 0x10 marks a partition start and 0x80 announces an extension byte. In that
  // one 0x80 announces a picture id, whose own top bit selects the 15-bit form: 0x81 0x02 is
  // 0x102. With 0xF0 all the optional fields follow: 1 + 1 + 2 + 1 + 1 = 6 bytes.
  const Case cases[] = {
      {{0x10, 0x9d}, true, 1, true, std::nullopt},
      {{0x00, 0x9d}, true, 1, false, std::nullopt},
      {{0x90, 0x80, 0x05, 0xAA}, true, 3, true, 5},
      {{0x90, 0x80, 0x81, 0x02, 0xAA}, true, 4, true, 0x102},
      {{0x90, 0xF0, 0x81, 0x02, 0x11, 0xE3, 0xAA}, true, 6, true, 0x102},
      {{0x11, 0x9d}, true, 1, true, std::nullopt},  // partition 1: no frame start
      {{}, false, 0, false, std::nullopt},
      {{0x10}, false, 0, false, std::nullopt},              // no VP8 data
      {{0x90}, false, 0, false, std::nullopt},              // X without its byte
      {{0x90, 0x80, 0x81}, false, 0, false, std::nullopt},  // 15-bit id cut
      {{0x90, 0x40}, false, 0, false, std::nullopt},        // L without its byte
      {{0x90, 0x20, 0x00}, false, 0, false, std::nullopt},  // T then nothing
  };
  for (const auto& c : cases) {
    auto d = parse_vp8_descriptor(c.bytes);
    ASSERT_EQ(d.has_value(), c.ok) << ::testing::PrintToString(c.bytes);
    if (!d) continue;
    EXPECT_EQ(d->size, c.size);
    EXPECT_EQ(d->start_of_partition, c.start);
    EXPECT_EQ(d->picture_id, c.picture_id);
  }
  auto full = parse_vp8_descriptor(Bytes{0x90, 0xF0, 0x81, 0x02, 0x11, 0xE3, 0xAA});
  EXPECT_EQ(full->tl0_pic_idx, 0x11);
  // 0xE3 splits into bits 11, 1 and 00011: temporal id 3, sync flag set, key index 3.
  EXPECT_EQ(full->temporal_id, 3);
  EXPECT_TRUE(full->layer_sync);
  EXPECT_EQ(full->key_idx, 3);
  // This begins partition 1, whereas a frame begins with partition 0.
  EXPECT_FALSE(parse_vp8_descriptor(Bytes{0x11, 0x9d})->starts_frame());
}

TEST(Vp8Payload, SplitsFramesEvenlyAndPutsThemBack) {
  Bytes frame(3000);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  const auto payloads = packetize_vp8(frame, 1200, 0x1234);
  ASSERT_EQ(payloads.size(), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_LE(payloads[i].size(), 1200u);
    auto d = parse_vp8_descriptor(payloads[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->starts_frame(), i == 0);
    EXPECT_EQ(d->picture_id, 0x1234);
    joined.insert(joined.end(), payloads[i].begin() + static_cast<std::ptrdiff_t>(d->size),
                  payloads[i].end());
  }
  EXPECT_EQ(joined, frame);
  EXPECT_TRUE(packetize_vp8({}, 1200, 0).empty());
  // The descriptor takes 4 bytes, so a limit of 4 leaves no room for data and a limit of 5 carries
  // one frame byte per payload.
  EXPECT_TRUE(packetize_vp8(frame, 4, 0).empty());
  EXPECT_EQ(packetize_vp8(frame, 5, 0).size(), 3000u);
  // A clear low bit in the first frame byte means keyframe; empty data counts as none.
  EXPECT_TRUE(vp8_is_keyframe(Bytes{0x10}));
  EXPECT_FALSE(vp8_is_keyframe(Bytes{0x11}));
  EXPECT_FALSE(vp8_is_keyframe(Bytes{}));
}

}  // namespace
}  // namespace teleop::engine

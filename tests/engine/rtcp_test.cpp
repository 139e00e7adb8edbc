/*
 * Checks the RTCP parser and the transport-wide congestion control (TWCC) arithmetic on batches
 * built byte by byte. Packets are appended to one buffer, parsed, and then compared as text or
 * expanded into per-packet arrival records. Those records feed the jitter figure, so a wrong
 * symbol, delta or reference time shows up in the numbers. The last test cuts or falsifies bytes
 * and expects an error or a bounded result.
 */
#include "engine/rtp/rtcp.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rtcp_wire.hpp"

namespace teleop::engine {
namespace {

using test::Bytes;
using test::header;
using test::put16;
using test::put32;

// Appends one 24-byte report block, which the caller must include in the body size given to
// header(). The loss total is a 24-bit field, written as one byte and then 16 bits.
void report(Bytes& b, std::uint32_t ssrc, std::uint8_t fraction, std::uint32_t lost,
            std::uint32_t jitter, std::uint32_t lsr, std::uint32_t dlsr) {
  put32(b, ssrc);
  b.push_back(fraction);
  b.push_back(static_cast<std::uint8_t>(lost >> 16));
  put16(b, lost & 0xFFFF);
  put32(b, 1000);
  put32(b, jitter);
  put32(b, lsr);
  put32(b, dlsr);
}

std::vector<std::string> texts(const Bytes& b) {
  auto r = parse_rtcp(b);
  EXPECT_TRUE(r.ok());
  std::vector<std::string> out;
  if (r.ok()) {
    for (const auto& p : *r) out.push_back(rtcp_type_text(p));
  }
  return out;
}

TEST(Rtcp, CompoundBatchNamesEveryPacket) {
  Bytes b;
  header(b, 2, 201, 4 + 48);
  put32(b, 11);
  // The delay field counts 1/65536 s: 65536 is 1000 ms, 32768 is 500 ms, and 6554 further down
  // rounds to 100 ms.
  report(b, 22, 5, 7, 9, 100, 65536);
  report(b, 33, 0, 0, 1, 200, 32768);
  header(b, 1, 200, 24 + 24);
  put32(b, 44);
  put32(b, 1);
  put32(b, 2);
  put32(b, 3000);
  put32(b, 10);
  put32(b, 1234);
  report(b, 55, 1, 2, 3, 4, 6554);
  header(b, 15, 206, 8 + 8 + 8);  // REMB of 1,500,000 bit/s with two targets
  put32(b, 66);
  put32(b, 0);
  b.insert(b.end(), {'R', 'E', 'M', 'B'});
  b.push_back(2);
  // 1,500,000 = 187,500 × 2^3
  const std::uint32_t mantissa = 187500;
  // Six exponent bits share this byte with the top two of the 18 mantissa bits: 187500 >> 16 is 2,
  // giving 14, and the low 16 bits follow as 56428.
  b.push_back(static_cast<std::uint8_t>((3 << 2) | (mantissa >> 16)));
  put16(b, mantissa & 0xFFFF);
  put32(b, 1);
  put32(b, 2);
  header(b, 1, 205, 12);  // NACK
  put32(b, 1);
  put32(b, 2);
  put32(b, 0x00050001);
  header(b, 1, 206, 8);  // PLI
  put32(b, 1);
  put32(b, 2);
  header(b, 4, 206, 16);  // FIR
  put32(b, 1);
  put32(b, 0);
  put32(b, 2);
  put32(b, 0x07000000);
  header(b, 0, 203, 4);  // BYE
  put32(b, 1);
  header(b, 0, 210, 0);
  const std::vector<std::string> want = {
      "RR{sender_ssrc=11 reports=[ssrc=22 lsr=100 dlsr=65536 (1000 ms) jitter=9 loss=5/7; "
      "ssrc=33 lsr=200 dlsr=32768 (500 ms) jitter=1 loss=0/0]}",
      "SR{ssrc=44 ntp=4294967298 rtp=3000 pkts_sent=10 bytes_sent=1234 reports=[ssrc=55 lsr=4 "
      "dlsr=6554 (100 ms) jitter=3]}",
      "REMB(ssrc=66 bitrate=1500 kbps targets=[1, 2])",
      "NACK",
      "PLI",
      "FIR",
      "BYE",
      "Unsupported"};
  EXPECT_EQ(texts(b), want);
}

// Feedback with base B, status count N, reference time R and the given chunks and deltas.
Bytes twcc(std::uint16_t base, std::uint16_t count, std::uint32_t ref,
           const std::vector<std::uint16_t>& chunks, const Bytes& deltas) {
  Bytes body;
  put32(body, 1);
  put32(body, 2);
  put16(body, base);
  put16(body, count);
  body.push_back(static_cast<std::uint8_t>(ref >> 16));
  put16(body, ref & 0xFFFF);
  body.push_back(0);
  for (auto c : chunks) put16(body, c);
  body.insert(body.end(), deltas.begin(), deltas.end());
  while (body.size() % 4 != 0) body.push_back(0);
  Bytes b;
  // The header is built after the padding because it stores the body length in words: 16 fixed
  // bytes, one chunk and four small deltas make 22, padded to 24, so the field holds 6.
  header(b, 15, 205, body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The reference points into r, which must outlive it. An empty batch or another packet type in
// front makes this throw.
const TransportCcFeedback& only_feedback(const Result<std::vector<RtcpPacket>, RtcpParseError>& r) {
  return std::get<TransportCcFeedback>(r->at(0));
}

TEST(Rtcp, TransportFeedbackExpandsAndMeasuresJitter) {
  // Four received (small delta) from base 65535: the sequence wraps.
  {
    // Chunk 0x2004 is a run of 4 small deltas. A delta counts 250 us steps, so 40 is 10 ms and 80
    // is 20 ms; the reference time counts 64 ms steps, which puts the first arrival at 74 ms.
    auto r = parse_rtcp(twcc(65535, 4, 1, {0x2004}, {40, 40, 80, 40}));
    ASSERT_TRUE(r.ok());
    auto rec = twcc_feedback_records(only_feedback(r));
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[0].sequence, 65535);
    EXPECT_EQ(rec[1].sequence, 0);
    EXPECT_EQ(rec[3].sequence, 2);
    EXPECT_DOUBLE_EQ(rec[0].arrival_ms, 64.0 + 10.0);
    // Arrivals 74, 84, 104, 114: deltas 10, 20, 10.
    auto j = twcc_arrival_jitter(rec);
    EXPECT_EQ(j.received, 4u);
    EXPECT_EQ(j.lost, 0u);
    // Jitter is the standard deviation of the gaps, divided by their full count: mean 13.33,
    // variance 66.67 / 3 = 22.22, root 4.714.
    EXPECT_NEAR(j.jitter_ms, 4.714, 0.001);
  }
  // Chunks describing 5 packets under a status count of 8: the last 3 are lost. Small,
  // not received, large, no delta, small; deltas 1 ms, -1 ms, 2 ms.
  {
    TransportCcFeedback fb;
    fb.base_sequence = 10;
    fb.status_count = 8;
    TwccChunk chunk;
    chunk.symbols = {TwccSymbol::SmallDelta, TwccSymbol::NotReceived, TwccSymbol::LargeDelta,
                     TwccSymbol::NoDelta, TwccSymbol::SmallDelta};
    fb.chunks = {chunk};
    // Only the small and large symbols use up a delta. NoDelta counts as received but leaves the
    // running time at 0 ms, so the last small delta gives 2 ms.
    fb.recv_deltas_us = {1000, -1000, 2000};
    auto rec = twcc_feedback_records(fb);
    ASSERT_EQ(rec.size(), 8u);
    const std::uint8_t codes[] = {0, 3, 1, 2, 0, 3, 3, 3};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rec[i].status, codes[i]) << i;
    EXPECT_DOUBLE_EQ(rec[0].arrival_ms, 1.0);
    EXPECT_DOUBLE_EQ(rec[2].arrival_ms, 0.0);
    EXPECT_DOUBLE_EQ(rec[3].arrival_ms, 0.0);
    EXPECT_DOUBLE_EQ(rec[4].arrival_ms, 2.0);
    EXPECT_FALSE(rec[7].received);
    EXPECT_EQ(rec[7].sequence, 17);
    // Arrivals 1, 0, 0, 2: deltas -1, 0, 2.
    EXPECT_EQ(rtcp_type_text(fb), "TWCC(seq=10 count=8 ref_time=0 rcv=4 lost=4 jitter=1.2ms)");
  }
  // The same chunk on the wire, padded out with a run of 3 not-received.
  {
    // Two-bit symbols fill seven slots; the two left at zero read as not received, and the run of
    // one after them brings the total to 8.
    const std::uint16_t vec = 0xC000 | (1 << 12) | (0 << 10) | (2 << 8) | (3 << 6) | (1 << 4);
    // The large delta takes two signed bytes: 0xFFFC is -4 steps, or -1 ms.
    auto r = parse_rtcp(twcc(10, 8, 0, {vec, 0x0001}, {4, 0xFF, 0xFC, 8}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(rtcp_type_text(r->at(0)),
              "TWCC(seq=10 count=8 ref_time=0 rcv=4 lost=4 jitter=1.2ms)");
  }
  // Arrivals 10, 20, 40 ms give jitter 5; two or one received give 0.
  {
    std::vector<TwccPacketRecord> rec(3);
    const double at[] = {10, 20, 40};
    for (int i = 0; i < 3; ++i) rec[i] = {true, at[i], static_cast<std::uint16_t>(i), 0};
    EXPECT_DOUBLE_EQ(twcc_arrival_jitter(rec).jitter_ms, 5.0);
    rec.pop_back();
    EXPECT_DOUBLE_EQ(twcc_arrival_jitter(rec).jitter_ms, 0.0);
  }
}

TEST(Rtcp, TruncatedOrHostileBatchesAreRefused) {
  Bytes pli;
  header(pli, 1, 206, 8);
  put32(pli, 1);
  put32(pli, 2);
  for (std::size_t n = 0; n < pli.size(); ++n) {
    EXPECT_FALSE(parse_rtcp(std::span(pli.data(), n)).ok()) << n;
  }
  Bytes bad_version = pli;
  bad_version[0] = 0x41;
  EXPECT_EQ(parse_rtcp(bad_version).error(), RtcpParseError::BadVersion);
  Bytes long_length = pli;
  long_length[3] = 9;
  EXPECT_EQ(parse_rtcp(long_length).error(), RtcpParseError::BadLength);
  Bytes rr_short;  // claims 3 reports, holds none
  // The length field is right here; it is the count of 3, needing 76 bytes of body, that does not
  // fit.
  header(rr_short, 3, 201, 4);
  put32(rr_short, 1);
  EXPECT_FALSE(parse_rtcp(rr_short).ok());
  // A TWCC feedback whose chunks run out before its status count.
  Bytes cut = twcc(0, 5000, 0, {0x2004}, {});
  EXPECT_FALSE(parse_rtcp(cut).ok());
  // Huge run lengths stay bounded by the status count.
  auto r = parse_rtcp(twcc(0, 3, 0, {0x3FFF}, {}));
  ASSERT_TRUE(r.ok());
  // 0x3FFF announces a run of 8191, yet 3 records come out.
  EXPECT_EQ(twcc_feedback_records(only_feedback(r)).size(), 3u);
}

}  // namespace
}  // namespace teleop::engine

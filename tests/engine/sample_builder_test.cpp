#include "engine/rtp/sample_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace teleop::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frame f (0-based) of `parts` packets: sequence numbers base + f*parts + i, timestamp f*3000,
// data bytes {f, i}.
std::vector<RtpPacket> frames(int count, int parts, std::uint16_t base = 0) {
  std::vector<RtpPacket> out;
  for (int f = 0; f < count; ++f) {
    for (int i = 0; i < parts; ++i) {
      RtpPacket p;
      p.header.sequence_number = static_cast<std::uint16_t>(base + f * parts + i);
      p.header.timestamp = static_cast<std::uint32_t>(f * 3000);
      p.header.marker = i == parts - 1;
      p.payload = {static_cast<std::uint8_t>(i == 0 ? 0x10 : 0x00), static_cast<std::uint8_t>(f),
                   static_cast<std::uint8_t>(i)};
      out.push_back(p);
    }
  }
  return out;
}

std::vector<int> drain(SampleBuilder& b) {
  std::vector<int> ids;
  while (auto s = b.pop()) ids.push_back(static_cast<int>(s->rtp_timestamp / 3000));
  return ids;
}

TEST(SampleBuilder, ReassemblesReorderedAndDuplicatedPacketsInOrder) {
  auto pkts = frames(4, 3, 65530);  // crosses the sequence wrap
  std::swap(pkts[1], pkts[4]);
  std::swap(pkts[6], pkts[8]);
  pkts.insert(pkts.begin() + 3, pkts[2]);
  SampleBuilder b;
  for (auto& p : pkts) b.push(p);
  EXPECT_EQ(drain(b), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(b.counters().duplicates, 1u);
  EXPECT_EQ(b.counters().frames, 4u);
  EXPECT_EQ(b.held_packets(), 0u);
}

TEST(SampleBuilder, SampleIsThePayloadsWithoutDescriptors) {
  SampleBuilder b;
  for (auto& p : frames(1, 3)) b.push(p);
  auto s = b.pop();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data, (Bytes{0, 0, 0, 1, 0, 2}));
}

TEST(SampleBuilder, LostPacketGivesUpItsFrameOnceTooOld) {
  auto pkts = frames(12, 2);
  pkts.erase(pkts.begin() + 3);  // second half of frame 1
  SampleBuilder b;
  std::vector<int> got;
  for (auto& p : pkts) {
    b.push(p);
    auto more = drain(b);
    got.insert(got.end(), more.begin(), more.end());
  }
  // Frame 1 is waited for while later frames are within 200 ms (18000 ticks), then given up.
  std::vector<int> want = {0};
  for (int f = 2; f < 12; ++f) want.push_back(f);
  EXPECT_EQ(got, want);
  EXPECT_EQ(b.counters().frames_dropped, 1u);
  // The missing packet arriving now is too late.
  RtpPacket late = frames(12, 2)[3];
  b.push(late);
  EXPECT_EQ(b.counters().too_late, 1u);
  EXPECT_TRUE(drain(b).empty());
}

TEST(SampleBuilder, PacketCountLimitAlsoGivesUpAFrame) {
  SampleBuilder::Limits limits;
  limits.max_late = 5;
  limits.max_delay_ticks = 1u << 30;
  auto pkts = frames(6, 2);
  pkts.erase(pkts.begin());  // the start of frame 0
  SampleBuilder b(limits);
  for (auto& p : pkts) b.push(p);
  // Frame 0 never starts; assembly begins at frame 1.
  EXPECT_EQ(drain(b), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(SampleBuilder, HostileInputIsCountedAndBounded) {
  SampleBuilder::Limits limits;
  limits.max_held_packets = 64;
  limits.max_frame_bytes = 4;
  SampleBuilder b(limits);
  RtpPacket junk;
  junk.payload = {};
  b.push(junk);
  junk.payload = {0x90};
  b.push(junk);
  EXPECT_EQ(b.counters().malformed, 2u);
  // A flood of frame starts that never end stays bounded.
  for (int i = 0; i < 1000; ++i) {
    RtpPacket p;
    p.header.sequence_number = static_cast<std::uint16_t>(i * 2);
    p.header.timestamp = 0;
    p.payload = {0x10, 1};
    b.push(p);
    ASSERT_LE(b.held_packets(), 64u);
  }
  // A frame larger than the limit is dropped, not handed out.
  SampleBuilder small(limits);
  for (auto& p : frames(1, 3)) small.push(p);  // 6 bytes
  EXPECT_FALSE(small.pop());
  EXPECT_EQ(small.counters().frames_dropped, 1u);
}

TEST(SampleBuilder, RecoversWhenOneStrayPacketJumpsFarAhead) {
  SampleBuilder b;
  auto pkts = frames(3, 1, 100);
  for (auto& p : pkts) b.push(p);
  EXPECT_EQ(drain(b).size(), 3u);
  RtpPacket stray = frames(1, 1, 30000)[0];
  stray.header.timestamp = 500000;
  b.push(stray);
  drain(b);
  // The real stream goes on below the stray packet; after a run of refused packets the
  // builder starts over and frames flow again.
  auto more = frames(1200, 1, 103);
  for (auto& p : more) p.header.timestamp += 9000;
  int got = 0;
  for (auto& p : more) {
    b.push(p);
    got += static_cast<int>(drain(b).size());
  }
  EXPECT_GT(got, 500);
}

}  // namespace
}  // namespace teleop::engine

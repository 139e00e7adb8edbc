// RTP and RTCP parsing, transport-wide feedback matched against a send history,
// transport-wide sequence numbers, VP8 payload descriptors, capture-time reading and frame
// reassembly over arbitrary bytes. The first byte selects the path; the rest is split into packets
// at 2-byte length prefixes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/rtp/capture_time.hpp"
#include "engine/rtp/congestion.hpp"
#include "engine/rtp/rtcp.hpp"
#include "engine/rtp/rtp_packet.hpp"
#include "engine/rtp/sample_builder.hpp"
#include "engine/rtp/vp8_payload.hpp"

using namespace teleop::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((mode & 1) == 0) {
    if (auto r = parse_rtcp(rest); r.ok()) {
      // A history holding some of the numbers the feedback may name.
      TransportCongestion cc({}, 256);
      for (std::uint16_t s = 0; s < 300; ++s)
        cc.on_sent(static_cast<std::uint16_t>(s * 7), s * 1000, 1200);
      std::int64_t now = 1'000'000;
      for (const auto& p : *r) {
        (void)rtcp_type_text(p);
        if (const auto* fb = std::get_if<TransportCcFeedback>(&p)) {
          (void)twcc_arrival_jitter(twcc_feedback_records(*fb));
          if (feedback_packets(*fb).size() > fb->status_count) __builtin_trap();
          (void)cc.on_feedback(*fb, now);
          now += 50'000;
          const std::uint32_t bps = cc.target_bps();
          if (bps < 100'000 || bps > 20'000'000) __builtin_trap();
        }
      }
    }
    return 0;
  }
  SampleBuilder::Limits limits;
  limits.max_late = 1 + (mode >> 1) % 64;
  limits.max_delay_ticks = 3000u * (1 + (mode >> 4));
  limits.max_held_packets = 256;
  SampleBuilder builder(limits);
  std::size_t pos = 0;
  while (pos + 2 <= rest.size()) {
    const std::size_t len = (std::size_t{rest[pos]} << 8 | rest[pos + 1]) % 2048;
    pos += 2;
    const std::size_t n = len < rest.size() - pos ? len : rest.size() - pos;
    auto packet = parse_rtp(rest.subspan(pos, n));
    pos += n;
    (void)read_transport_sequence(rest.subspan(pos - n, n), static_cast<std::uint8_t>(mode >> 4));
    if (!packet.ok()) continue;
    (void)read_abs_capture_time(*packet, 7);
    (void)parse_vp8_descriptor(packet->payload);
    auto again = parse_rtp(serialize_rtp(*packet));
    if (!again.ok()) __builtin_trap();
    builder.push(std::move(*packet));
    while (auto s = builder.pop()) (void)vp8_is_keyframe(s->data);
  }
  return 0;
}

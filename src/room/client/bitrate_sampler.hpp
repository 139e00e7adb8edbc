// The arithmetic of the transport bitrate sampler: the statistics summaries of the two
// transports (totals since each peer connection began) in,
// one TransportBitrate room event out, rates from the growth of the byte counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/api/track_stats.hpp"
#include "room/tracer/room_events.hpp"

namespace teleop::room {

inline constexpr std::chrono::milliseconds kBitrateSamplePeriod{500};

// Keeps, per direction, the totals and the instant of the last reading that succeeded.
// A side without a reading (no transport, or its statistics could not be read) reports
// zeros in that sample and keeps what it had saved, so the next good reading's rate
// covers the time since the last good one instead of counting every byte ever carried
// as one interval's traffic.
class BitrateSampler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BitrateSampler(Clock::time_point start) : send_{0, 0, start}, receive_{0, 0, start} {}

  // The event of one cycle: `send` read from the send transport, `receive` from the
  // receive transport (none where there was no reading).
  room_event::TransportBitrate sample(Clock::time_point now,
                                      const std::optional<engine::StatsSummary>& send,
                                      const std::optional<engine::StatsSummary>& receive);

  // Bits per millisecond for `bytes` over `elapsed`: the elapsed time in whole
  // milliseconds, at least 1; saturating, and capped at the largest 32-bit value.
  static std::uint32_t kbps(std::uint64_t bytes, Clock::duration elapsed) noexcept;
  // a + b, saturating at the largest 64-bit value.
  static std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept;

 private:
  struct Side {
    std::uint64_t prev_audio;
    std::uint64_t prev_video;
    Clock::time_point last_at;
    // The rate since the last reading of this side; saves this reading.
    std::uint32_t advance(std::uint64_t audio, std::uint64_t video, Clock::time_point now);
  };
  Side send_;
  Side receive_;
};

// How long the media transports may take to connect before the sampler warns.
inline constexpr std::chrono::seconds kMediaConnectWarnAfter{8};

// Decides, from the sampler's cycles, when to warn that no media transport has connected:
// once, when one has existed for `limit` and none has reached the connected state since.
// The usual cause is ICE gathering only on addresses from which the room's media server
// cannot be reached (a room on this host, or one reached through one interface only).
class MediaConnectWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MediaConnectWatch(Clock::duration limit = kMediaConnectWarnAfter) : limit_(limit) {}

  // One cycle: whether any transport exists and whether any is connected. True exactly
  // once, at the first cycle past the limit with a transport and none ever connected.
  bool should_warn(Clock::time_point now, bool any_transport, bool any_connected);

 private:
  Clock::duration limit_;
  std::optional<Clock::time_point> first_transport_;
  bool connected_once_ = false;
  bool warned_ = false;
};

}  // namespace teleop::room

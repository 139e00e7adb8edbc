// Notices a lost last packet of a video frame soon after it was due.
//
// A receiver learns of a gap from the packet after it; the last packet of a frame (the one
// with the marker bit) is followed only by the next frame, a frame period later. The watch
// sees each packet of one stream as it arrives: when the newest packet leaves its frame open
// (no marker bit) and nothing follows it within a wait, the next sequence number is due and
// is asked for once. A request for a packet the sender has not sent yet is harmless: the
// sender has nothing to repeat.
//
// The wait follows the stream: a few times the longest recent spacing of packets within a
// frame (a paced sender spreads a frame's packets), at least `min_wait_us`, and at most half
// the frame period (so that the repair can still arrive before the next frame). Only streams
// whose frames end with a marker bit are watched: audio, which sets it only at the start of
// a talk spurt, is left alone. Requests are bounded: one per open tail, and at most
// `max_per_second` in any second.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace teleop::engine {

class TailLossWatch {
 public:
  struct Limits {
    std::int64_t min_wait_us = 3'000;
    // The ceiling while the frame period is not known yet.
    std::int64_t max_wait_us = 15'000;
    std::int64_t spacing_factor = 3;
    std::size_t max_per_second = 10;
  };
  TailLossWatch() : TailLossWatch(Limits{}) {}
  explicit TailLossWatch(Limits limits);

  // A packet of the stream (original or repaired) arrived at `now_us`. Returns when the
  // caller is to check the tail with `due`: when the newest packet leaves its frame open,
  // its wait after it (an older or repeated packet leaves the time as it was); none when
  // no check is due (an earlier one is void).
  std::optional<std::int64_t> on_packet(std::uint16_t seq, std::uint32_t rtp_timestamp, bool marker,
                                        std::int64_t now_us);
  // At the time `on_packet` gave: the sequence number to ask for, when the frame is still
  // open, nothing newer came, and the bound allows it. At most once per open tail.
  std::optional<std::uint16_t> due(std::int64_t now_us);
  // When the open tail is next to be checked; none when no check is due.
  std::optional<std::int64_t> due_at() const { return due_at_; }

  // Whether `seq` is one of the latest sequence numbers asked for (a repair of it answers a
  // request of the watch, not one of the jitter buffer's).
  bool asked(std::uint16_t seq) const;

  // How long an open tail may wait for its next packet.
  std::int64_t wait_us() const;
  // Whether the stream's frames end with a marker bit.
  bool framed() const;
  std::uint64_t requests() const { return requests_; }
  std::uint64_t refused_by_rate() const { return refused_by_rate_; }

 private:
  static constexpr std::size_t kMaxRate = 64;

  Limits limits_;
  bool have_ = false;
  std::uint16_t newest_seq_ = 0;
  std::uint32_t newest_ts_ = 0;
  bool newest_marker_ = false;
  std::int64_t newest_at_us_ = 0;
  std::int64_t frame_start_us_ = -1;  // arrival of the newest frame's first packet seen
  std::int64_t period_us_ = 0;        // smoothed interval between frames (0: unknown)
  std::int64_t spacing_us_ = 0;       // recent longest spacing within a frame (decaying)
  std::uint32_t frames_ = 0;          // frames closed, with
  std::uint32_t marked_ = 0;          // those whose newest packet had the marker bit
  std::optional<std::int64_t> due_at_;
  static constexpr std::size_t kAskedKept = 8;
  std::optional<std::uint16_t> asked_;  // the latest sequence number asked for
  std::array<std::uint16_t, kAskedKept> asked_ring_{};
  std::size_t asked_count_ = 0;
  std::array<std::int64_t, kMaxRate> sent_at_{};  // times of the latest requests (ring)
  std::size_t sent_next_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t refused_by_rate_ = 0;
};

}  // namespace teleop::engine

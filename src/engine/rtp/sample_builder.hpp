// Reassembles whole VP8 frames from RTP packets that may arrive lost, late, reordered or
// twice.
//
// Packets are kept by their unwrapped sequence number. A frame is the run of consecutive
// packets sharing one RTP timestamp from a packet that starts partition 0 up to the packet
// with the marker bit. Frames come out in sequence order. The frame at the head is given up
// when it cannot be completed in time: when the newest packet is more than `max_late`
// sequence numbers past it, or its timestamp is more than `max_delay_ticks` behind the
// newest timestamp; assembly then resumes at the next frame start held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "engine/rtp/rtp_packet.hpp"

namespace teleop::engine {

struct Sample {
  std::vector<std::uint8_t> data;  // the VP8 frame, descriptors removed
  std::uint32_t rtp_timestamp = 0;
  std::uint64_t first_sequence = 0;  // unwrapped sequence number of its first packet
};

struct SampleBuilderCounters {
  std::uint64_t packets = 0;         // packets given to push
  std::uint64_t malformed = 0;       // payloads without a readable VP8 descriptor
  std::uint64_t duplicates = 0;      // a sequence number already held
  std::uint64_t too_late = 0;        // behind what was already handed out or given up
  std::uint64_t frames = 0;          // frames completed
  std::uint64_t frames_dropped = 0;  // frames given up (incomplete in time, or too large)
};

class SampleBuilder {
 public:
  struct Limits {
    std::uint32_t max_late = 500;           // packets
    std::uint32_t max_delay_ticks = 18000;  // 200 ms at 90 kHz
    std::size_t max_frame_bytes = 16u << 20;
    std::size_t max_held_packets = 4096;
  };
  SampleBuilder() : SampleBuilder(Limits{}) {}
  explicit SampleBuilder(Limits limits);

  void push(RtpPacket packet);
  // The next complete frame, or none.
  std::optional<Sample> pop();

  const SampleBuilderCounters& counters() const { return counters_; }
  std::size_t held_packets() const { return held_.size(); }

 private:
  struct Held {
    bool starts_frame = false;
    bool marker = false;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> data;  // VP8 bytes after the descriptor
  };
  std::int64_t unwrap(std::uint16_t seq);
  // Tries to complete the head frame; true when a frame or a drop changed the state.
  bool step();
  void give_up_head();
  void reset();

  Limits limits_;
  std::map<std::int64_t, Held> held_;
  std::deque<Sample> ready_;
  std::optional<std::int64_t> highest_;  // highest unwrapped sequence seen
  std::optional<std::int64_t> next_;     // where the next frame must start
  std::optional<std::int64_t> floor_;    // packets below it are too late
  std::uint32_t late_run_ = 0;           // too-late packets in a row
  std::uint32_t newest_timestamp_ = 0;
  SampleBuilderCounters counters_;
};

}  // namespace teleop::engine

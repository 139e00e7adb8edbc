// Round-trip-time estimation with pings (kind 7) and pongs (kind 8).
//
// A tracker pings at a fixed interval; every peer queues the pings it receives
// and answers them on its next tick with a pong that echoes the ping's time and
// says how long the ping waited, so the wait is not counted as network time.
// The tracker performs no I/O: tick() returns the frames to send and the core's
// frame handler feeds it the pings and pongs it receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/ring.hpp"

namespace teleop {

inline constexpr std::size_t kRttOutstanding = 8;       // ping send times kept
inline constexpr std::size_t kRttToAnswer = 8;          // received pings kept for answering
inline constexpr std::size_t kRttPeers = 8;             // peer records kept
inline constexpr std::size_t kRttWindow = 120;          // samples per window
inline constexpr std::uint64_t kRttMaxUs = 10'000'000;  // larger round trips are implausible

// Round-trip samples from one answering peer.
struct RttPeer {
  std::string peer;
  std::optional<std::uint64_t> last_echo;  // echoed time of the newest accepted pong
  Ring<std::uint64_t> window{kRttWindow};
  std::uint64_t last_rtt_us = 0;
  std::uint64_t pongs_matched = 0;
};

class RttTracker {
 public:
  // Pings every 1 / rate_hz seconds; a rate that is 0, negative or NaN never pings.
  explicit RttTracker(double rate_hz);

  // Once per core tick: the pongs owed (oldest first), then a ping when one is due.
  std::vector<std::string> tick(double now_s);

  // An incoming ping carrying the sender's time.
  void on_ping(std::uint64_t echoed_us, double now_s);

  // An incoming pong from `peer`.
  void on_pong(std::string_view peer, std::uint64_t echo_us, std::uint32_t hold_us, double now_s);

  std::optional<std::uint64_t> last() const noexcept { return last_; }
  const Ring<std::uint64_t>& window() const noexcept { return window_; }
  const std::vector<RttPeer>& peers() const noexcept { return peers_; }
  std::size_t outstanding_count() const noexcept { return outstanding_.size(); }
  std::size_t to_answer_count() const noexcept { return to_answer_.size(); }
  double interval() const noexcept { return interval_; }
  double next_ping() const noexcept { return next_ping_; }

  std::uint64_t pings_sent() const noexcept { return pings_sent_; }
  std::uint64_t pongs_matched() const noexcept { return pongs_matched_; }
  std::uint64_t pongs_unmatched() const noexcept { return pongs_unmatched_; }
  std::uint64_t pings_answered() const noexcept { return pings_answered_; }

 private:
  struct PendingPing {
    std::uint64_t echoed_us;
    std::uint64_t received_us;
  };

  std::optional<std::uint64_t> last_;
  Ring<std::uint64_t> outstanding_{kRttOutstanding};
  Ring<PendingPing> to_answer_{kRttToAnswer};
  Ring<std::uint64_t> window_{kRttWindow};
  std::vector<RttPeer> peers_;
  double interval_;
  double next_ping_ = 0.0;
  std::uint64_t pings_sent_ = 0;
  std::uint64_t pongs_matched_ = 0;
  std::uint64_t pongs_unmatched_ = 0;
  std::uint64_t pings_answered_ = 0;
};

// The aggregate "teleop-rtt" statistics object.
Json rtt_stats(const RttTracker& rtt, double timestamp);

// One "teleop-rtt" object per peer record; empty with fewer than two peers.
std::vector<Json> rtt_peer_stats(const RttTracker& rtt, double timestamp);

}  // namespace teleop

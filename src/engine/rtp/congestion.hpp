// Send-side congestion control over transport-wide feedback: the packets a feedback
// describes, the send-time history they are matched with, and a bandwidth estimator that
// combines a delay-based controller (arrival-time trend of packet groups, an adaptive
// over-use threshold and additive-increase / multiplicative-decrease of the rate) with a
// loss-based one. A decrease goes under the rate that actually arrived (further while a
// queue stands on the path, so that it drains), never far below it; the loss-based one
// acts at most once a round trip and a bit. The rate grows carefully near the capacity
// the decreases found and fast away from it. The estimate is what the video encoders of a
// connection share.
//
// Nothing here takes a lock: `TransportCongestion` is used under its owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "engine/rtp/rtcp.hpp"

namespace teleop::engine {

// One packet of a feedback: its transport-wide sequence number (16 bits, as on the wire)
// and, when received, its arrival time in microseconds on the receiver's clock.
struct FeedbackPacket {
  std::uint16_t sequence = 0;
  bool received = false;
  std::int64_t arrival_us = 0;
};

// The packets a feedback reports, in sequence order. A packet marked received whose
// arrival delta is missing from the feedback (a truncated packet) ends the list there: it
// and everything after it count as unreported, not as lost. At most `status_count` entries.
std::vector<FeedbackPacket> feedback_packets(const TransportCcFeedback& feedback);

// The transport-wide sequence number of an RTP packet: the two bytes of the header
// extension with this id, in the one-byte or the two-byte form. None when the packet is not
// RTP, has no such extension or the element is not two bytes long. Reads only the header.
std::optional<std::uint16_t> read_transport_sequence(std::span<const std::uint8_t> packet,
                                                     std::uint8_t id);

// Extends 16-bit sequence numbers to 64 bits, each to the value nearest the newest one seen.
class SequenceUnwrapper {
 public:
  std::int64_t unwrap(std::uint16_t sequence);
  // The value nearest the newest without making it the newest.
  std::int64_t peek(std::uint16_t sequence) const;

 private:
  std::optional<std::int64_t> last_;
};

struct SentPacket {
  std::int64_t sequence = -1;  // unwrapped
  std::int64_t send_us = 0;
  std::uint32_t bytes = 0;
  std::uint64_t sent_total = 0;  // bytes of every packet recorded up to and with this one
};

// The send times and sizes of the last `capacity` packets by transport-wide sequence
// number: a fixed ring, so its memory does not depend on what peers send or report.
class SendHistory {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;
  explicit SendHistory(std::size_t capacity = kDefaultCapacity);

  void on_sent(std::uint16_t sequence, std::int64_t send_us, std::uint32_t bytes);
  // The packet sent under this sequence number, if still held.
  std::optional<SentPacket> find(std::uint16_t sequence) const;
  std::size_t capacity() const { return ring_.size(); }
  // Bytes of every packet recorded so far.
  std::uint64_t sent_total() const { return sent_total_; }

 private:
  std::vector<SentPacket> ring_;
  SequenceUnwrapper unwrapper_;
  std::uint64_t sent_total_ = 0;
};

struct EstimatorLimits {
  std::uint32_t min_bps = 100'000;
  std::uint32_t max_bps = 20'000'000;
  std::uint32_t start_bps = 1'000'000;
};

enum class BandwidthUsage { Normal, Underusing, Overusing };

// A packet matched with its send record, as the estimator takes it.
struct PacketResult {
  std::int64_t send_us = 0;
  std::uint32_t bytes = 0;
  bool received = false;
  std::int64_t arrival_us = 0;  // receiver's clock; meaningful when received
};

class BandwidthEstimator {
 public:
  // The queue on the path is judged from one-way delays (arrival minus send time; the
  // clocks' offset cancels): the shortest of the last kQueueWindowUs over the shortest of
  // the last kBaseWindowUs. Each window keeps at most kMaxDelaySamples readings.
  static constexpr std::int64_t kQueueWindowUs = 1'000'000;
  static constexpr std::int64_t kBaseWindowUs = 10'000'000;
  static constexpr std::size_t kMaxDelaySamples = 1024;

  explicit BandwidthEstimator(EstimatorLimits limits = {});

  // One feedback's packets in sequence order, at local time now_us.
  void on_packets(std::span<const PacketResult> packets, std::int64_t now_us);

  std::uint32_t target_bps() const;
  std::uint32_t delay_based_bps() const { return static_cast<std::uint32_t>(delay_rate_); }
  std::uint32_t loss_based_bps() const { return static_cast<std::uint32_t>(loss_rate_); }
  BandwidthUsage usage() const { return usage_; }
  // Received bits per second over the last window, once known.
  std::optional<double> acknowledged_bps() const;
  // The newest round trip: from sending the newest packet a feedback reports received to
  // taking that feedback (the queue on the path included). 0 until measured.
  std::int64_t round_trip_us() const { return rtt_us_; }
  // The queue standing on the path: even the least delayed packet of the last second
  // waited this much longer than the least delayed one of the last ten. 0 until measured.
  std::int64_t standing_queue_us() const;
  // What the path carried when the rate last had to come down (a running mean of the
  // acknowledged rate at each decrease), while the rate stays near it; none otherwise.
  std::optional<double> link_capacity_bps() const;
  // The shortest round trip of the last kBaseWindowUs, each less the wait its packet had in
  // the path's queue: the path's own. 0 until measured.
  std::int64_t base_round_trip_us() const;
  // The rate the path evidently carries now. While a queue stands on it (the newest packet
  // waited kQueuedUs longer than the least delayed of the last kBaseWindowUs) packets leave
  // it back to back, and the arrival rate of the newest that waited (over at most kRecentUs,
  // at least an eighth of it) is the path's rate; it holds for kPathRateHoldUs of arrivals
  // after the last such measurement (a queue that drained for a moment does not make the
  // path any wider), capped by the target. Otherwise the target: a sender that sends less
  // than the path could carry is not mistaken for a narrow path.
  static constexpr std::int64_t kQueuedUs = 20'000;
  static constexpr std::int64_t kRecentUs = 200'000;
  static constexpr std::int64_t kPathRateHoldUs = 1'000'000;
  double carried_bps() const;

 private:
  struct Group {
    std::int64_t first_send_us = 0;
    std::int64_t last_send_us = 0;
    std::int64_t last_arrival_us = 0;
    bool started = false;
  };
  void on_received(const PacketResult& p);
  void measure_path_rate();
  void on_group_delta(double send_delta_ms, double arrival_delta_ms, std::int64_t arrival_us);
  void detect(double trend, double dt_ms);
  void update_delay_rate(std::int64_t now_us);
  void update_loss_rate(std::int64_t now_us);
  double clamp_rate(double bps) const;
  // The rate `bps` grown over dt seconds of a path showing neither queue nor loss.
  double increased(double bps, double dt) const;
  // Learns the path's capacity from the acknowledged rate at a decrease.
  void on_decrease(std::optional<double> acked);
  // The rate to come down to from the acknowledged one: under it by a fixed share, and by
  // more while a long queue stands on the path, so that it drains within about a second.
  double backed_off(double acked) const;

  EstimatorLimits limits_;
  double delay_rate_;
  double loss_rate_;

  // Packet groups (packets sent within a burst) and the arrival trend.
  Group current_;
  Group previous_;
  bool have_previous_ = false;
  double accumulated_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  std::deque<std::pair<double, double>> trend_window_;  // (arrival ms, smoothed delay ms)
  std::int64_t first_arrival_us_ = -1;
  std::size_t deltas_ = 0;
  double previous_trend_ = 0;
  double threshold_ = 12.5;
  std::int64_t last_threshold_update_us_ = -1;
  double overuse_ms_ = -1;
  int overuse_count_ = 0;
  BandwidthUsage usage_ = BandwidthUsage::Normal;

  // Rate control.
  enum class RateState { Hold, Increase, Decrease };
  RateState state_ = RateState::Increase;
  std::int64_t last_rate_update_us_ = -1;
  std::int64_t last_decrease_us_ = -1;

  // Acknowledged (received) bitrate over a sliding window of arrival times.
  struct Acked {
    std::int64_t arrival_us;
    std::int64_t send_us;
    std::uint32_t bytes;
  };
  std::deque<Acked> acked_;
  std::uint64_t acked_bytes_ = 0;

  // Loss over the packets reported since the last loss update.
  std::uint32_t loss_received_ = 0;
  std::uint32_t loss_lost_ = 0;
  std::int64_t last_loss_update_us_ = -1;
  std::int64_t last_loss_decrease_us_ = -1;

  std::int64_t rtt_us_ = 0;
  std::int64_t newest_delay_us_ = 0;  // the one-way delay of the newest packet received
  double path_rate_bps_ = 0;          // 0: never measured
  std::int64_t path_rate_at_us_ = 0;  // arrival time of the newest packet it was measured on
  // One-way delays by arrival, increasing from front to back (sliding-window minima).
  using DelayWindow = std::deque<std::pair<std::int64_t, std::int64_t>>;  // (arrival, delay)
  static void add_delay(DelayWindow& w, std::int64_t arrival_us, std::int64_t delay_us,
                        std::int64_t span_us);
  DelayWindow queue_window_;
  DelayWindow base_window_;
  DelayWindow round_trip_window_;  // (taken at, round trip)
  double capacity_bps_ = 0;        // 0: not known
};

// History, unwrapping and estimator of one transport: fed with every packet sent and every
// feedback received.
//
// Its congestion window: the bytes in flight (sent after the newest packet any feedback has
// reported, received or lost) against what the path carries over its own round trip, the
// interval the far end reports at (what was sent since its last report is unreported by
// rights) and kWindowMarginUs. Frames sent at once (there is no pacer) stand in the path's
// queue for as long as the bytes ahead of them take to get through; holding frames back
// while the window is over-full bounds that queue to about the margin and a frame, whatever
// the estimate still says in the second it takes to come down.
class TransportCongestion {
 public:
  // Time for the path's queue on top of its round trip and the report interval: a keyframe's
  // burst at the path's rate, so that a path that keeps up seldom holds a frame back.
  static constexpr std::int64_t kWindowMarginUs = 100'000;
  // A window never shrinks below a few full packets.
  static constexpr std::int64_t kMinWindowBytes = 4'800;
  // Without feedback for this long (or two report intervals or two of the path's own round
  // trips, if longer) nothing has arrived at the far end for a while: the path's queue is
  // empty, and what is still unreported was lost (the tail of a burst that overflowed it:
  // nothing after it arrives to have it reported) or will not be reported. This is also the
  // longest a lost tail holds frames back.
  static constexpr std::int64_t kMinStaleUs = 250'000;
  // The report interval as the window counts it: the newest gap between two feedbacks, or
  // a running mean that forgets a long one gradually, whichever is longer; one gap counts
  // at most this much (a pause in the feedback is what the stale rule is for).
  static constexpr std::int64_t kMaxReportIntervalUs = 2'000'000;

  explicit TransportCongestion(EstimatorLimits limits = {},
                               std::size_t history = SendHistory::kDefaultCapacity);

  void on_sent(std::uint16_t sequence, std::int64_t send_us, std::uint32_t bytes);
  // Returns how many of the feedback's packets matched a sent packet.
  std::size_t on_feedback(const TransportCcFeedback& feedback, std::int64_t now_us);

  std::uint32_t target_bps() const { return estimator_.target_bps(); }
  // Whether any feedback has matched a sent packet: until then the estimate is only the start.
  bool has_feedback() const { return feedbacks_ > 0; }
  const BandwidthEstimator& estimator() const { return estimator_; }

  // Bytes sent and not yet reported by feedback (0 until the first feedback).
  std::int64_t in_flight_bytes() const;
  std::int64_t window_bytes() const;
  // When the newest feedback that matched a sent packet was taken (0: none yet).
  std::int64_t last_feedback_us() const { return last_feedback_us_; }
  // How long after it the bytes in flight are no longer believed to be on the path.
  std::int64_t stale_after_us() const;
  std::int64_t report_interval_us() const { return static_cast<std::int64_t>(interval_us_); }

 private:
  SendHistory history_;
  BandwidthEstimator estimator_;
  std::uint64_t feedbacks_ = 0;
  std::int64_t last_feedback_us_ = 0;
  double interval_us_ = 0;
  std::optional<std::int64_t> first_sent_us_;
  std::int64_t reported_sequence_ = -1;  // the newest (unwrapped) number a feedback reported
  std::uint64_t reported_total_ = 0;     // bytes sent up to and with it
  std::vector<PacketResult> scratch_;
};

// The receive side: arrival times of incoming packets by transport-wide sequence number,
// written back to their sender as feedback. Holds at most kMaxPackets numbers (the newest);
// a packet number far behind the newest, or already reported, is not recorded.
class FeedbackRecorder {
 public:
  static constexpr std::size_t kMaxPackets = 2000;

  void on_received(std::uint16_t sequence, std::int64_t arrival_us);
  bool pending() const { return !arrivals_.empty(); }

  // One feedback packet (RTPFB, format 15; header included, at most max_bytes) for the
  // packets recorded since the last one, from the oldest unreported number up to the newest
  // received (those in between not received are reported lost). Packets that do not fit
  // stay for the next one. None when nothing is recorded or not even one packet fits.
  std::optional<std::vector<std::uint8_t>> take_feedback(std::uint32_t sender_ssrc,
                                                         std::uint32_t media_ssrc,
                                                         std::size_t max_bytes);

 private:
  SequenceUnwrapper unwrapper_;
  std::vector<std::pair<std::int64_t, std::int64_t>> arrivals_;  // (sequence, arrival us)
  std::int64_t reported_until_ = -1;  // every number below this was reported
  std::uint8_t feedback_count_ = 0;
};

// Splits a total bitrate in kbps over weights (e.g. pixel areas): floor(kbps × w / Σw),
// at least 1 each; equal shares when every weight is 0.
std::vector<std::uint32_t> split_bitrate(std::uint32_t kbps,
                                         std::span<const std::uint64_t> weights);

}  // namespace teleop::engine

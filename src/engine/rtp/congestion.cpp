#include "engine/rtp/congestion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace teleop::engine {

// ---- feedback ------------------------------------------------------------------------------

std::vector<FeedbackPacket> feedback_packets(const TransportCcFeedback& fb) {
  const std::size_t n = fb.status_count;
  std::vector<FeedbackPacket> out;
  out.reserve(std::min<std::size_t>(n, 4096));
  // Reference time: 64 ms units; the deltas are 250 µs units, already in µs here. Every
  // step is bounded (24-bit reference, 16-bit deltas, at most 65,535 of them), so the sum
  // stays far inside 64 bits.
  std::int64_t t = static_cast<std::int64_t>(fb.reference_time) * 64'000;
  std::size_t delta = 0;
  auto push = [&](TwccSymbol s) -> bool {
    if (out.size() >= n) return false;
    FeedbackPacket p;
    p.sequence = static_cast<std::uint16_t>(fb.base_sequence + out.size());
    if (s == TwccSymbol::SmallDelta || s == TwccSymbol::LargeDelta) {
      if (delta >= fb.recv_deltas_us.size()) return false;  // truncated: unreported from here
      t += fb.recv_deltas_us[delta++];
      p.received = true;
      p.arrival_us = t;
    }
    // NotReceived is a loss; the reserved symbol carries no delta and is read as a loss too.
    out.push_back(p);
    return true;
  };
  for (const TwccChunk& c : fb.chunks) {
    if (c.run_length) {
      for (std::uint32_t k = 0; k < c.run; ++k)
        if (!push(c.symbol)) return out;
    } else {
      for (TwccSymbol s : c.symbols)
        if (!push(s)) return out;
    }
  }
  return out;
}

std::optional<std::uint16_t> read_transport_sequence(std::span<const std::uint8_t> p,
                                                     std::uint8_t id) {
  if (p.size() < 12 || (p[0] >> 6) != 2 || (p[0] & 0x10) == 0) return std::nullopt;
  std::size_t i = 12 + 4 * std::size_t{static_cast<std::uint8_t>(p[0] & 0x0F)};
  if (i + 4 > p.size()) return std::nullopt;
  const unsigned profile = (unsigned{p[i]} << 8) | p[i + 1];
  const std::size_t words = (std::size_t{p[i + 2]} << 8) | p[i + 3];
  i += 4;
  const std::size_t end = i + 4 * words;
  if (end > p.size()) return std::nullopt;
  const bool one_byte = profile == 0xBEDE;
  if (!one_byte && (profile & 0xFFF0) != 0x1000) return std::nullopt;
  while (i < end) {
    if (p[i] == 0) {  // padding
      ++i;
      continue;
    }
    std::uint8_t eid = 0;
    std::size_t len = 0;
    if (one_byte) {
      eid = p[i] >> 4;
      len = std::size_t{static_cast<std::uint8_t>(p[i] & 0x0F)} + 1;
      if (eid == 15) return std::nullopt;  // the rest of the block is not to be read
      i += 1;
    } else {
      if (i + 2 > end) return std::nullopt;
      eid = p[i];
      len = p[i + 1];
      i += 2;
    }
    if (i + len > end) return std::nullopt;
    if (eid == id) {
      if (len != 2) return std::nullopt;
      return static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]);
    }
    i += len;
  }
  return std::nullopt;
}

std::int64_t SequenceUnwrapper::peek(std::uint16_t sequence) const {
  if (!last_) return sequence;
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - *last_));
  return *last_ + diff;
}

std::int64_t SequenceUnwrapper::unwrap(std::uint16_t sequence) {
  const std::int64_t v = peek(sequence);
  if (!last_ || v > *last_) last_ = v;
  return v;
}

SendHistory::SendHistory(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void SendHistory::on_sent(std::uint16_t sequence, std::int64_t send_us, std::uint32_t bytes) {
  const std::int64_t s = unwrapper_.unwrap(sequence);
  if (s < 0) return;
  sent_total_ += bytes;
  ring_[static_cast<std::size_t>(s) % ring_.size()] = SentPacket{s, send_us, bytes, sent_total_};
}

std::optional<SentPacket> SendHistory::find(std::uint16_t sequence) const {
  const std::int64_t s = unwrapper_.peek(sequence);
  if (s < 0) return std::nullopt;
  const SentPacket& p = ring_[static_cast<std::size_t>(s) % ring_.size()];
  if (p.sequence != s) return std::nullopt;
  return p;
}

// ---- estimator -----------------------------------------------------------------------------

namespace {

// A burst: packets sent within this span of the group's first packet form one group.
constexpr std::int64_t kGroupSpanUs = 5'000;
constexpr std::size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kThresholdGain = 4.0;
constexpr double kMaxDeltasForGain = 60;
constexpr double kOveruseTimeMs = 10;
constexpr double kThresholdUp = 0.0087;
constexpr double kThresholdDown = 0.039;
constexpr double kMinThreshold = 6;
constexpr double kMaxThreshold = 600;
// Growth of a rate while the path shows neither queue nor loss: from near the capacity the
// last decreases found on, 8 %/s plus a small steady step (which matters at low rates; a
// larger one overshoots a narrow path every few seconds and stands a queue of a few hundred
// milliseconds on it before the delay trend catches it); where none is known (or no longer: the
// path evidently carries more now) or the rate is well under it, half as much again each second.
constexpr double kIncreasePerSecond = 1.08;
constexpr double kNearStepBps = 5'000;
constexpr double kFastIncreasePerSecond = 1.5;
// From this share of the known capacity on the rate grows carefully (under the deepest
// decrease, so that the rate a decrease leaves does not race back into the queue it has
// just drained); once more than kNearAbove × the capacity arrives, it is forgotten.
constexpr double kNearBelow = 0.45;
constexpr double kNearAbove = 1.15;
// Weight of a new reading in the capacity's running mean; a reading outside
// [1/kCapacityJump, kCapacityJump] × the mean replaces it.
constexpr double kCapacityGain = 0.3;
constexpr double kCapacityJump = 2.0;
constexpr double kBackoff = 0.85;
constexpr std::int64_t kMinDecreaseGapUs = 200'000;
constexpr std::int64_t kAckWindowUs = 500'000;
// The acknowledged window also holds at most this many packets: the arrival times are the
// far end's to write, and a window by time alone would grow without end on equal ones.
constexpr std::size_t kMaxAckedPackets = SendHistory::kDefaultCapacity;
constexpr std::uint32_t kLossMinPackets = 20;
constexpr std::int64_t kLossMinGapUs = 100'000;
// The loss-based rate comes down at most once per this gap plus a round trip: the effect
// of one decrease shows in the feedback only a round trip later, and a burst of losses
// from one overflow must not be acted on again and again.
constexpr std::int64_t kLossDecreaseGapUs = 300'000;
constexpr std::int64_t kMaxRoundTripUs = 2'000'000;
// A standing queue is drained within this time by a decrease, and a decrease goes at most
// this far under the acknowledged rate.
constexpr double kDrainSeconds = 1.0;
constexpr double kDeepestBackoff = 0.5;
// No growth while a queue this long stands on the path: it holds what was sent already
// (seen also when frames come too seldom for the arrival trend to judge).
constexpr std::int64_t kQueueHoldUs = 100'000;

double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

}  // namespace

BandwidthEstimator::BandwidthEstimator(EstimatorLimits limits)
    : limits_(limits),
      delay_rate_(clamp_rate(limits.start_bps)),
      loss_rate_(clamp_rate(limits.start_bps)) {}

double BandwidthEstimator::clamp_rate(double bps) const {
  const double lo = limits_.min_bps;
  const double hi = std::max<double>(limits_.max_bps, lo);
  if (!std::isfinite(bps)) return hi;
  return std::clamp(bps, lo, hi);
}

std::uint32_t BandwidthEstimator::target_bps() const {
  return static_cast<std::uint32_t>(clamp_rate(std::min(delay_rate_, loss_rate_)));
}

std::optional<double> BandwidthEstimator::link_capacity_bps() const {
  if (capacity_bps_ <= 0) return std::nullopt;
  return capacity_bps_;
}

double BandwidthEstimator::increased(double bps, double dt) const {
  if (standing_queue_us() > kQueueHoldUs) return bps;
  if (capacity_bps_ > 0 && bps >= kNearBelow * capacity_bps_)
    return bps * std::pow(kIncreasePerSecond, dt) + kNearStepBps * dt;
  return bps * std::pow(kFastIncreasePerSecond, dt) + 1000.0 * dt;
}

std::int64_t BandwidthEstimator::standing_queue_us() const {
  if (queue_window_.empty() || base_window_.empty()) return 0;
  return std::max<std::int64_t>(queue_window_.front().second - base_window_.front().second, 0);
}

void BandwidthEstimator::add_delay(DelayWindow& w, std::int64_t arrival_us, std::int64_t delay_us,
                                   std::int64_t span_us) {
  while (!w.empty() && w.back().second >= delay_us) w.pop_back();
  w.emplace_back(arrival_us, delay_us);
  while (w.size() > kMaxDelaySamples || arrival_us - w.front().first > span_us) w.pop_front();
}

double BandwidthEstimator::backed_off(double acked) const {
  const double queue_s = seconds(standing_queue_us());
  return acked * std::clamp(1 - queue_s / kDrainSeconds, kDeepestBackoff, kBackoff);
}

void BandwidthEstimator::on_decrease(std::optional<double> acked) {
  if (!acked || *acked <= 0) return;
  if (capacity_bps_ <= 0 || *acked > kCapacityJump * capacity_bps_ ||
      *acked * kCapacityJump < capacity_bps_) {
    capacity_bps_ = *acked;
  } else {
    capacity_bps_ += kCapacityGain * (*acked - capacity_bps_);
  }
}

std::int64_t BandwidthEstimator::base_round_trip_us() const {
  return round_trip_window_.empty() ? 0 : round_trip_window_.front().second;
}

double BandwidthEstimator::carried_bps() const {
  const double target = target_bps();
  if (path_rate_bps_ <= 0 || acked_.empty() ||
      acked_.back().arrival_us - path_rate_at_us_ > kPathRateHoldUs)
    return target;
  return std::min(target, path_rate_bps_);
}

void BandwidthEstimator::measure_path_rate() {
  if (acked_.size() < 2 || base_window_.empty()) return;
  const std::int64_t base = base_window_.front().second;
  if (newest_delay_us_ - base < kQueuedUs) return;
  // The newest arrivals that waited in the queue left it back to back: their rate is the
  // path's. (Those that did not wait may have come in slower than the path could carry.)
  const std::int64_t newest = acked_.back().arrival_us;
  std::uint64_t bytes = 0;  // of the queued packets after the oldest one taken
  std::optional<std::int64_t> oldest;
  std::uint32_t oldest_bytes = 0;
  for (auto it = acked_.rbegin(); it != acked_.rend() && newest - it->arrival_us <= kRecentUs;
       ++it) {
    if (it->arrival_us - it->send_us - base < kQueuedUs) break;
    bytes += it->bytes;
    oldest = it->arrival_us;
    oldest_bytes = it->bytes;
  }
  if (!oldest || newest - *oldest < kRecentUs / 8) return;
  path_rate_bps_ = static_cast<double>(bytes - oldest_bytes) * 8.0 / seconds(newest - *oldest);
  path_rate_at_us_ = newest;
}

std::optional<double> BandwidthEstimator::acknowledged_bps() const {
  if (acked_.size() < 2) return std::nullopt;
  // Over the arrivals' span, or the sends' where that is longer: a receiver that stamps
  // arrivals in batches must not make the path look faster than what was sent.
  const std::int64_t span = std::max(acked_.back().arrival_us - acked_.front().arrival_us,
                                     acked_.back().send_us - acked_.front().send_us);
  if (span < kAckWindowUs / 4) return std::nullopt;
  // The first packet's bytes arrived at the span's start: they are not part of its rate.
  return static_cast<double>(acked_bytes_ - acked_.front().bytes) * 8.0 / seconds(span);
}

void BandwidthEstimator::on_packets(std::span<const PacketResult> packets, std::int64_t now_us) {
  std::optional<std::int64_t> newest_send;
  for (const PacketResult& p : packets) {
    if (p.received) {
      ++loss_received_;
      on_received(p);
      newest_send = std::max(newest_send.value_or(p.send_us), p.send_us);
    } else {
      ++loss_lost_;
    }
  }
  if (newest_send) {
    rtt_us_ = std::clamp<std::int64_t>(now_us - *newest_send, 0, kMaxRoundTripUs);
    // The path's own round trip leaves out the wait in its queue (the newest packet's delay
    // over the least of the last ten seconds): a queue that always stands would otherwise
    // pass for path.
    const std::int64_t queued =
        base_window_.empty()
            ? 0
            : std::max<std::int64_t>(newest_delay_us_ - base_window_.front().second, 0);
    add_delay(round_trip_window_, now_us, std::max<std::int64_t>(rtt_us_ - queued, 0),
              kBaseWindowUs);
  }
  measure_path_rate();
  update_delay_rate(now_us);
  update_loss_rate(now_us);
}

void BandwidthEstimator::on_received(const PacketResult& p) {
  // Acknowledged bitrate, by arrival time.
  if (acked_.empty() || p.arrival_us >= acked_.back().arrival_us) {
    acked_.push_back(Acked{p.arrival_us, p.send_us, p.bytes});
    acked_bytes_ += p.bytes;
    while (acked_.size() > kMaxAckedPackets ||
           acked_.back().arrival_us - acked_.front().arrival_us > kAckWindowUs) {
      acked_bytes_ -= acked_.front().bytes;
      acked_.pop_front();
    }
  }
  const std::int64_t delay = p.arrival_us - p.send_us;
  newest_delay_us_ = delay;
  add_delay(queue_window_, p.arrival_us, delay, kQueueWindowUs);
  add_delay(base_window_, p.arrival_us, delay, kBaseWindowUs);

  if (!current_.started) {
    current_ = Group{p.send_us, p.send_us, p.arrival_us, true};
    return;
  }
  if (p.send_us < current_.first_send_us) return;  // reordered from an earlier group
  if (p.send_us - current_.first_send_us <= kGroupSpanUs) {
    current_.last_send_us = std::max(current_.last_send_us, p.send_us);
    current_.last_arrival_us = std::max(current_.last_arrival_us, p.arrival_us);
    return;
  }
  if (have_previous_) {
    const double send_delta =
        static_cast<double>(current_.last_send_us - previous_.last_send_us) / 1e3;
    const double arrival_delta =
        static_cast<double>(current_.last_arrival_us - previous_.last_arrival_us) / 1e3;
    on_group_delta(send_delta, arrival_delta, current_.last_arrival_us);
  }
  previous_ = current_;
  have_previous_ = true;
  current_ = Group{p.send_us, p.send_us, p.arrival_us, true};
}

void BandwidthEstimator::on_group_delta(double send_delta_ms, double arrival_delta_ms,
                                        std::int64_t arrival_us) {
  const double d = arrival_delta_ms - send_delta_ms;
  deltas_ = std::min<std::size_t>(deltas_ + 1, 1000);
  accumulated_delay_ms_ += d;
  smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * accumulated_delay_ms_;
  if (first_arrival_us_ < 0) first_arrival_us_ = arrival_us;
  trend_window_.emplace_back(static_cast<double>(arrival_us - first_arrival_us_) / 1e3,
                             smoothed_delay_ms_);
  if (trend_window_.size() > kTrendWindow) trend_window_.pop_front();

  double trend = previous_trend_;
  if (trend_window_.size() == kTrendWindow) {
    // Least-squares slope of the smoothed delay over arrival time.
    double mx = 0;
    double my = 0;
    for (const auto& [x, y] : trend_window_) {
      mx += x;
      my += y;
    }
    mx /= kTrendWindow;
    my /= kTrendWindow;
    double num = 0;
    double den = 0;
    for (const auto& [x, y] : trend_window_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    if (den > 0) trend = num / den;
  }

  const double modified =
      std::min(static_cast<double>(deltas_), kMaxDeltasForGain) * trend * kThresholdGain;
  if (deltas_ >= 2) {
    if (modified > threshold_) {
      overuse_ms_ = overuse_ms_ < 0 ? send_delta_ms / 2 : overuse_ms_ + send_delta_ms;
      ++overuse_count_;
      if (overuse_ms_ > kOveruseTimeMs && overuse_count_ > 1 && trend >= previous_trend_) {
        overuse_ms_ = 0;
        overuse_count_ = 0;
        usage_ = BandwidthUsage::Overusing;
      }
    } else if (modified < -threshold_) {
      overuse_ms_ = -1;
      overuse_count_ = 0;
      usage_ = BandwidthUsage::Underusing;
    } else {
      overuse_ms_ = -1;
      overuse_count_ = 0;
      usage_ = BandwidthUsage::Normal;
    }
  }
  previous_trend_ = trend;

  // The threshold follows the trend slowly, faster downwards; spikes far above it are
  // not learnt from.
  if (last_threshold_update_us_ < 0) last_threshold_update_us_ = arrival_us;
  const double a = std::abs(modified);
  if (a <= threshold_ + 15) {
    const double k = a < threshold_ ? kThresholdDown : kThresholdUp;
    const double dt =
        std::clamp(static_cast<double>(arrival_us - last_threshold_update_us_) / 1e3, 0.0, 100.0);
    threshold_ = std::clamp(threshold_ + k * (a - threshold_) * dt, kMinThreshold, kMaxThreshold);
  }
  last_threshold_update_us_ = arrival_us;
}

void BandwidthEstimator::update_delay_rate(std::int64_t now_us) {
  const double dt =
      last_rate_update_us_ < 0 ? 0.0 : std::clamp(seconds(now_us - last_rate_update_us_), 0.0, 1.0);
  last_rate_update_us_ = now_us;
  const std::optional<double> acked = acknowledged_bps();

  switch (usage_) {
    case BandwidthUsage::Overusing:
      state_ = RateState::Decrease;
      break;
    case BandwidthUsage::Underusing:
      state_ = RateState::Hold;
      break;
    case BandwidthUsage::Normal:
      if (state_ == RateState::Hold || state_ == RateState::Decrease) state_ = RateState::Increase;
      break;
  }

  if (state_ == RateState::Increase) {
    double next = increased(delay_rate_, dt);
    // Never run far ahead of what actually gets through.
    if (acked) next = std::min(next, std::max(delay_rate_, 1.5 * *acked + 10'000));
    delay_rate_ = clamp_rate(next);
    // More arriving than the capacity found earlier, without a queue building: the path is
    // wider now. (The estimate alone going past it proves nothing: when frames come too
    // seldom for the arrival trend, only loss tells of a path it has overrun.)
    if (capacity_bps_ > 0 && acked && *acked >= kNearAbove * capacity_bps_) capacity_bps_ = 0;
  } else if (state_ == RateState::Decrease) {
    if (last_decrease_us_ < 0 || now_us - last_decrease_us_ >= kMinDecreaseGapUs) {
      const double next =
          acked ? std::max(backed_off(std::min(*acked, delay_rate_)), kDeepestBackoff * *acked)
                : kBackoff * delay_rate_;
      delay_rate_ = clamp_rate(std::min(next, delay_rate_));
      last_decrease_us_ = now_us;
      on_decrease(acked);
    }
    state_ = RateState::Hold;
    // The over-use that was acted on is spent; the next delta judges afresh.
    usage_ = BandwidthUsage::Normal;
  }
}

void BandwidthEstimator::update_loss_rate(std::int64_t now_us) {
  const std::uint32_t total = loss_received_ + loss_lost_;
  if (total < kLossMinPackets) return;
  if (last_loss_update_us_ >= 0 && now_us - last_loss_update_us_ < kLossMinGapUs) return;
  const double dt =
      last_loss_update_us_ < 0 ? 0.1 : std::clamp(seconds(now_us - last_loss_update_us_), 0.0, 1.0);
  const double p = static_cast<double>(loss_lost_) / static_cast<double>(total);
  const double base = std::min(loss_rate_, delay_rate_);
  if (p > 0.10) {
    if (last_loss_decrease_us_ < 0 ||
        now_us - last_loss_decrease_us_ >= kLossDecreaseGapUs + rtt_us_) {
      double next = base * (1 - 0.5 * p);
      if (const std::optional<double> acked = acknowledged_bps()) {
        // Losing packets while sending more than arrives: a queue on the path overflows,
        // and the path carries about what arrives. Go under that so that the queue drains;
        // never further, so that one overflow does not take the rate to the floor.
        next = next > *acked ? backed_off(*acked) : std::max(next, kBackoff * *acked);
        on_decrease(acked);
      }
      loss_rate_ = clamp_rate(std::min(next, loss_rate_));
      last_loss_decrease_us_ = now_us;
    }
  } else if (p < 0.02) {
    loss_rate_ = clamp_rate(increased(base, dt));
  }
  loss_received_ = 0;
  loss_lost_ = 0;
  last_loss_update_us_ = now_us;
}

// ---- one transport -------------------------------------------------------------------------

TransportCongestion::TransportCongestion(EstimatorLimits limits, std::size_t history)
    : history_(history), estimator_(limits) {}

void TransportCongestion::on_sent(std::uint16_t sequence, std::int64_t send_us,
                                  std::uint32_t bytes) {
  if (!first_sent_us_) first_sent_us_ = send_us;
  history_.on_sent(sequence, send_us, bytes);
}

std::size_t TransportCongestion::on_feedback(const TransportCcFeedback& feedback,
                                             std::int64_t now_us) {
  scratch_.clear();
  std::optional<SentPacket> newest;
  for (const FeedbackPacket& f : feedback_packets(feedback)) {
    auto sent = history_.find(f.sequence);
    if (!sent) continue;  // not ours, or long gone from the history
    scratch_.push_back(PacketResult{sent->send_us, sent->bytes, f.received, f.arrival_us});
    if (!newest || sent->sequence > newest->sequence) newest = sent;
  }
  if (scratch_.empty()) return 0;
  // Everything up to the newest packet reported has arrived or is lost: none of it is in
  // flight any more, whatever feedback for it went missing.
  if (newest->sequence > reported_sequence_) {
    reported_sequence_ = newest->sequence;
    reported_total_ = newest->sent_total;
  }
  // The first feedback's gap is from the first packet sent: it reports all that went since.
  const std::int64_t since = feedbacks_ > 0 ? last_feedback_us_ : first_sent_us_.value_or(now_us);
  const auto gap =
      static_cast<double>(std::clamp<std::int64_t>(now_us - since, 0, kMaxReportIntervalUs));
  interval_us_ = std::max(gap, 0.8 * interval_us_ + 0.2 * gap);
  ++feedbacks_;
  last_feedback_us_ = now_us;
  estimator_.on_packets(scratch_, now_us);
  return scratch_.size();
}

std::int64_t TransportCongestion::in_flight_bytes() const {
  if (!has_feedback()) return 0;
  return static_cast<std::int64_t>(history_.sent_total() - reported_total_);
}

std::int64_t TransportCongestion::stale_after_us() const {
  return std::max({kMinStaleUs, 2 * estimator_.base_round_trip_us(), 2 * report_interval_us()});
}

std::int64_t TransportCongestion::window_bytes() const {
  const double seconds_of_path = static_cast<double>(estimator_.base_round_trip_us() +
                                                     report_interval_us() + kWindowMarginUs) /
                                 1e6;
  const double bytes = estimator_.carried_bps() * seconds_of_path / 8;
  return std::max(kMinWindowBytes, static_cast<std::int64_t>(bytes));
}

// ---- the receive side ------------------------------------------------------------------------

void FeedbackRecorder::on_received(std::uint16_t sequence, std::int64_t arrival_us) {
  const std::int64_t s = unwrapper_.unwrap(sequence);
  if (s < reported_until_) return;
  // Kept sorted by number; packets mostly arrive in order, so the insert is at the end.
  auto it = std::lower_bound(arrivals_.begin(), arrivals_.end(), std::make_pair(s, std::int64_t{0}),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  if (it != arrivals_.end() && it->first == s) return;  // a duplicate
  arrivals_.insert(it, {s, arrival_us});
  const std::int64_t newest = arrivals_.back().first;
  // Bounded by count, and by span: a number far behind the newest is dropped with what
  // precedes it (the feedback would otherwise report a long run of losses).
  while (arrivals_.size() > kMaxPackets ||
         newest - arrivals_.front().first >= static_cast<std::int64_t>(kMaxPackets)) {
    arrivals_.erase(arrivals_.begin());
  }
}

std::optional<std::vector<std::uint8_t>> FeedbackRecorder::take_feedback(std::uint32_t sender_ssrc,
                                                                         std::uint32_t media_ssrc,
                                                                         std::size_t max_bytes) {
  if (arrivals_.empty()) return std::nullopt;
  // From the first number not yet reported (numbers between it and the oldest held were
  // lost), unless that lies further back than the recorder holds.
  const std::int64_t front = arrivals_.front().first;
  const std::int64_t base =
      reported_until_ >= 0 && front - reported_until_ < static_cast<std::int64_t>(kMaxPackets)
          ? reported_until_
          : front;
  const std::int64_t reference = arrivals_.front().second / 64'000;  // 64 ms units
  std::int64_t clock = reference * 64'000;

  // Status symbols (2-bit vectors, 7 a chunk) and deltas, packet by packet, while the
  // whole packet stays within max_bytes.
  std::vector<std::uint8_t> symbols;
  std::vector<std::uint8_t> deltas;
  std::size_t next = 0;  // index into arrivals_
  std::size_t taken = 0;
  std::size_t reported = 0;  // symbols up to the last received packet taken
  auto size_with = [&](std::size_t n_symbols, std::size_t n_delta_bytes) {
    const std::size_t body = 16 + 2 * ((n_symbols + 6) / 7) + n_delta_bytes;
    return 4 + (body + 3) / 4 * 4;
  };
  for (std::int64_t s = base; next < arrivals_.size() && symbols.size() < 0xFFFF; ++s) {
    if (arrivals_[next].first != s) {  // not received
      if (size_with(symbols.size() + 1, deltas.size()) > max_bytes) break;
      symbols.push_back(0);
      continue;
    }
    const std::int64_t units = (arrivals_[next].second - clock) / 250;
    if (units < -32768 || units > 32767) break;  // left for a feedback with its own reference
    const bool small = units >= 0 && units <= 255;
    if (size_with(symbols.size() + 1, deltas.size() + (small ? 1 : 2)) > max_bytes) break;
    if (small) {
      symbols.push_back(1);
      deltas.push_back(static_cast<std::uint8_t>(units));
    } else {
      symbols.push_back(2);
      deltas.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(units) >> 8));
      deltas.push_back(static_cast<std::uint8_t>(units));
    }
    clock += units * 250;
    ++next;
    ++taken;
    reported = symbols.size();
  }
  if (taken == 0) return std::nullopt;
  symbols.resize(reported);  // losses after the last packet taken wait for the next feedback

  std::vector<std::uint8_t> out;
  auto put16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v >> 16);
    put16(v & 0xFFFF);
  };
  out.push_back(0x80 | 15);
  out.push_back(205);
  put16(0);  // length, below
  put32(sender_ssrc);
  put32(media_ssrc);
  put16(static_cast<std::uint16_t>(base));
  put16(static_cast<std::uint32_t>(symbols.size()));
  const auto ref24 = static_cast<std::uint32_t>(reference) & 0xFFFFFF;
  put32((ref24 << 8) | feedback_count_++);
  for (std::size_t i = 0; i < symbols.size(); i += 7) {
    std::uint32_t chunk = 0xC000;
    for (std::size_t k = 0; k < 7 && i + k < symbols.size(); ++k)
      chunk |= std::uint32_t{symbols[i + k]} << (12 - 2 * k);
    put16(chunk);
  }
  out.insert(out.end(), deltas.begin(), deltas.end());
  while (out.size() % 4) out.push_back(0);
  const auto words = static_cast<std::uint32_t>(out.size() / 4 - 1);
  out[2] = static_cast<std::uint8_t>(words >> 8);
  out[3] = static_cast<std::uint8_t>(words);

  reported_until_ = arrivals_[next - 1].first + 1;
  arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<std::ptrdiff_t>(next));
  return out;
}

std::vector<std::uint32_t> split_bitrate(std::uint32_t kbps,
                                         std::span<const std::uint64_t> weights) {
  std::vector<std::uint32_t> out;
  out.reserve(weights.size());
  unsigned __int128 total = 0;
  for (std::uint64_t w : weights) total += w;
  for (std::uint64_t w : weights) {
    std::uint64_t share = 0;
    if (total > 0) {
      const unsigned __int128 s = static_cast<unsigned __int128>(kbps) * w / total;
      share = static_cast<std::uint64_t>(
          std::min<unsigned __int128>(s, std::numeric_limits<std::uint32_t>::max()));
    } else {
      share = kbps / weights.size();
    }
    out.push_back(static_cast<std::uint32_t>(std::max<std::uint64_t>(share, 1)));
  }
  return out;
}

}  // namespace teleop::engine

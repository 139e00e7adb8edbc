/*
 * Estimates a send bitrate from reported packet loss: high loss cuts the rate, low loss grows it,
 * and loss in between holds it. Growth is bounded by the bitrate measured over sent packets, so
 * all calls must share one microsecond clock. A REMB value only caps the result when the target is
 * read.
 */
#include "engine/rtp/report_estimate.hpp"

#include <algorithm>
#include <cmath>

namespace teleop::engine {

ReportEstimate::ReportEstimate(EstimatorLimits limits)
    : limits_(limits), rate_(static_cast<double>(limits.start_bps)) {
  rate_ = clamp(rate_);
}

double ReportEstimate::clamp(double bps) const {
  return std::clamp(bps, static_cast<double>(limits_.min_bps),
                    static_cast<double>(limits_.max_bps));
}

void ReportEstimate::on_report(std::uint8_t fraction_lost, std::int64_t now_us) {
  const double lost = static_cast<double>(fraction_lost) / 256.0;
  // The time since the report before, for the growth; the first report grows nothing.
  const double dt =
      last_report_us_ ? std::clamp(static_cast<double>(now_us - *last_report_us_) * 1e-6, 0.0, 1.0)
                      : 0.0;
  last_report_us_ = now_us;
  if (lost > kHighLoss) {
    if (!last_decrease_us_ || now_us - *last_decrease_us_ >= kDecreaseGapUs) {
      // A loss byte of 64 is 0.25, so the rate falls to 87.5 percent.
      rate_ = clamp(rate_ * (1.0 - 0.5 * lost));
      last_decrease_us_ = now_us;
    }
  } else if (lost < kLowLoss) {
    const double ceiling = kSentHeadroom * sent_bps_ + kSentSlackBps;
    const double grown = rate_ * (1.0 + kGrowthPerSecond * dt);
    // A rate already at or above the ceiling is held, not pulled down to it.
    if (grown <= ceiling) {
      rate_ = clamp(grown);
    } else if (rate_ < ceiling) {
      rate_ = clamp(ceiling);
    }
  }
}

void ReportEstimate::on_sent(std::uint32_t bytes, std::int64_t now_us) {
  if (!window_from_us_) window_from_us_ = now_us;
  window_bytes_ += bytes;
  const std::int64_t span = now_us - *window_from_us_;
  // The span includes idle time, so a pause in sending lowers the measured rate.
  if (span >= kSentWindowUs) {
    sent_bps_ = static_cast<double>(window_bytes_) * 8.0 * 1e6 / static_cast<double>(span);
    window_bytes_ = 0;
    window_from_us_ = now_us;
  }
}

void ReportEstimate::on_remb(double bps, std::int64_t now_us) {
  if (!std::isfinite(bps) || bps <= 0) return;
  remb_bps_ = bps;
  remb_at_us_ = now_us;
}

std::uint32_t ReportEstimate::target_bps(std::int64_t now_us) const {
  double r = rate_;
  // The cap never touches rate_, so the loss-based rate applies again once the REMB expires.
  if (remb_at_us_ && now_us - *remb_at_us_ < kRembHoldUs) r = std::min(r, clamp(remb_bps_));
  return static_cast<std::uint32_t>(r);
}

}  // namespace teleop::engine

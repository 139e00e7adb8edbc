// The send rate of a connection whose far end sends no transport-wide feedback, from what
// it does send: receiver reports (the share of our packets lost between two reports) and
// REMB (the rate the far end estimates it receives at). Loss-based, as the estimator over
// transport-wide feedback is beside its delay-based part: more than kHighLoss lost brings
// the rate down by half the share lost (at most once per kDecreaseGapUs: one report
// interval and a bit, so that one loss spell is one decrease); less than kLowLoss lets it
// grow by kGrowthPerSecond, though never past kSentHeadroom times what is actually sent
// (and kSentSlackBps), so that a sender that keeps under the rate does not run it up to a
// height the first loss then takes many reports to come down from; between them it holds.
// A REMB caps it for kRembHoldUs. The rate stays within the limits.
//
// Nothing here takes a lock: it is used under its owner's lock.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/rtp/congestion.hpp"

namespace teleop::engine {

class ReportEstimate {
 public:
  static constexpr double kHighLoss = 0.10;
  static constexpr double kLowLoss = 0.02;
  static constexpr double kGrowthPerSecond = 0.08;
  static constexpr std::int64_t kDecreaseGapUs = 1'200'000;
  static constexpr std::int64_t kRembHoldUs = 5'000'000;
  static constexpr double kSentHeadroom = 1.5;
  static constexpr double kSentSlackBps = 50'000;
  // The sent rate is measured over windows of at least this long.
  static constexpr std::int64_t kSentWindowUs = 500'000;

  explicit ReportEstimate(EstimatorLimits limits = {});

  // One receiver's report about the streams we send: the largest share lost among its
  // reception reports (the 8-bit fraction of 256).
  void on_report(std::uint8_t fraction_lost, std::int64_t now_us);
  // One packet of `bytes` sent (every RTP packet the connection sends).
  void on_sent(std::uint32_t bytes, std::int64_t now_us);
  // A REMB from the far end, in bits per second (not finite or not above 0: ignored).
  void on_remb(double bps, std::int64_t now_us);

  // Whether any report or REMB was taken: until then the rate is only the start.
  bool has_reports() const { return last_report_us_.has_value() || remb_at_us_.has_value(); }
  // The rate, capped by a REMB taken in the last kRembHoldUs.
  std::uint32_t target_bps(std::int64_t now_us) const;

 private:
  double clamp(double bps) const;

  EstimatorLimits limits_;
  double rate_;
  std::optional<std::int64_t> last_report_us_;
  std::optional<std::int64_t> last_decrease_us_;
  double sent_bps_ = 0;  // the newest full window's rate; 0 until one
  std::uint64_t window_bytes_ = 0;
  std::optional<std::int64_t> window_from_us_;
  double remb_bps_ = 0;
  std::optional<std::int64_t> remb_at_us_;
};

}  // namespace teleop::engine

#include "engine/rtp/tail_loss.hpp"

#include <algorithm>

namespace teleop::engine {

namespace {

// Frames of a stream are counted until this many, then the counts are halved: the share
// of marked frames follows the stream's recent past.
constexpr std::uint32_t kFrameWindow = 64;
// A frame interval longer than this (a pause, a stall) does not enter the frame period.
constexpr std::int64_t kMaxPeriodUs = 500'000;

}  // namespace

TailLossWatch::TailLossWatch(Limits limits) : limits_(limits) {
  limits_.max_per_second = std::clamp<std::size_t>(limits_.max_per_second, 1, kMaxRate);
  limits_.min_wait_us = std::max<std::int64_t>(limits_.min_wait_us, 0);
  limits_.max_wait_us = std::max(limits_.max_wait_us, limits_.min_wait_us);
}

bool TailLossWatch::asked(std::uint16_t seq) const {
  const auto n = static_cast<std::ptrdiff_t>(std::min(asked_count_, kAskedKept));
  return std::find(asked_ring_.begin(), asked_ring_.begin() + n, seq) != asked_ring_.begin() + n;
}

bool TailLossWatch::framed() const { return marked_ >= 2 && 2 * marked_ > frames_; }

std::int64_t TailLossWatch::wait_us() const {
  const std::int64_t ceiling =
      period_us_ > 0 ? std::max(limits_.min_wait_us, period_us_ / 2) : limits_.max_wait_us;
  return std::clamp(limits_.spacing_factor * spacing_us_, limits_.min_wait_us, ceiling);
}

std::optional<std::int64_t> TailLossWatch::on_packet(std::uint16_t seq, std::uint32_t rtp_timestamp,
                                                     bool marker, std::int64_t now_us) {
  if (!have_) {
    have_ = true;
    frame_start_us_ = now_us;
  } else {
    const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - newest_seq_));
    // An older packet (a repair of a gap, a reordered one) or a duplicate leaves the tail
    // as it is: the newest packet still says whether the frame is open.
    if (ahead <= 0) return due_at_;
    if (rtp_timestamp == newest_ts_) {
      // A repair's delay says nothing of the sender's spacing.
      if (ahead == 1 && !(asked_ && *asked_ == seq)) {
        const std::int64_t gap = now_us - newest_at_us_;
        spacing_us_ = std::max(gap, spacing_us_ - spacing_us_ / 8);
      }
    } else {
      ++frames_;
      if (newest_marker_) ++marked_;
      if (frames_ >= kFrameWindow) {
        frames_ /= 2;
        marked_ /= 2;
      }
      if (frame_start_us_ >= 0) {
        const std::int64_t interval = now_us - frame_start_us_;
        if (interval > 0 && interval <= kMaxPeriodUs)
          period_us_ = period_us_ == 0 ? interval : period_us_ + (interval - period_us_) / 8;
      }
      frame_start_us_ = now_us;
    }
  }
  newest_seq_ = seq;
  newest_ts_ = rtp_timestamp;
  newest_marker_ = marker;
  newest_at_us_ = now_us;
  due_at_.reset();
  if (marker || !framed()) return std::nullopt;
  due_at_ = now_us + wait_us();
  return due_at_;
}

std::optional<std::uint16_t> TailLossWatch::due(std::int64_t now_us) {
  if (!due_at_ || now_us < *due_at_) return std::nullopt;
  due_at_.reset();
  // At most max_per_second requests in any second: the oldest of the last that many must
  // be a second old.
  const std::size_t n = limits_.max_per_second;
  const std::int64_t oldest = sent_at_[(sent_next_ + kMaxRate - n) % kMaxRate];
  if (requests_ >= n && now_us - oldest < 1'000'000) {
    ++refused_by_rate_;
    return std::nullopt;
  }
  sent_at_[sent_next_] = now_us;
  sent_next_ = (sent_next_ + 1) % kMaxRate;
  ++requests_;
  asked_ = static_cast<std::uint16_t>(newest_seq_ + 1);
  asked_ring_[asked_count_++ % kAskedKept] = *asked_;
  return asked_;
}

}  // namespace teleop::engine

/*
 * Compares each decoded frame's RTP gap with the median of recent gaps and, when a long gap
 * coincides with new packet loss, opens a recovery window during which spaced keyframe requests
 * repeat.
 */
#include "media/keyframe.hpp"

#include <algorithm>
#include <vector>

namespace teleop {

namespace {

bool request_if_spaced(KeyframePacer& p, double now_s) {
  if (now_s - p.last_request_s >= kKeyframeMinSpacingS) {
    p.keyframes_requested += 1;
    p.last_request_s = now_s;
    return true;
  }
  return false;
}

}  // namespace

bool keyframe_pacer(KeyframePacer& p, std::uint32_t rtp_timestamp,
                    std::optional<std::uint64_t> lost, double now_s) {
  // Stays true when no count is given or on the first count, so a long gap is then treated as
  // loss.
  bool new_loss = true;
  if (lost) {
    new_loss = !(p.last_lost && *lost <= *p.last_lost);
    p.last_lost = lost;
  }
  const std::optional<std::uint32_t> previous = p.last_rtp_timestamp;
  p.last_rtp_timestamp = rtp_timestamp;
  if (!previous) return false;

  // Modulo 2^32, read as signed: a wrap gives a small positive gap.
  const auto gap = static_cast<std::int32_t>(rtp_timestamp - *previous);
  if (gap <= 0) {
    // A repeated or backward timestamp invalidates the history; long-gap detection resumes after
    // eight new gaps.
    p.gaps.clear();
    return false;
  }

  if (p.gaps.size() >= kKeyframeMinGaps) {
    std::vector<std::int32_t> sorted(p.gaps.begin(), p.gaps.end());
    std::sort(sorted.begin(), sorted.end());
    const std::int32_t median = sorted[sorted.size() / 2];
    // With a median of 3000, only gaps above 4800 are long; these return before entering the
    // history.
    if (static_cast<double>(gap) > kKeyframeLongGapFactor * static_cast<double>(median)) {
      if (!new_loss) {
        p.frames_skipped_at_capture += 1;
        return false;
      }
      p.frames_missing += 1;
      // Further loss inside an open window extends it without counting another recovery.
      if (now_s >= p.recover_until_s) p.keyframe_recoveries += 1;
      p.recover_until_s = now_s + kKeyframeRecoveryWindowS;
      return request_if_spaced(p, now_s);
    }
  }

  p.gaps.push_back(gap);
  while (p.gaps.size() > kKeyframeGapWindow) p.gaps.pop_front();

  if (now_s < p.recover_until_s) return request_if_spaced(p, now_s);
  return false;
}

}  // namespace teleop

// Keyframe pacing for one received video track.
//
// A receiver asks the sender for a keyframe when frames were lost on the way, not when
// the sender merely skipped frames, and never more often than every half second. The
// pacer decides this per decoded frame from its RTP timestamp and the track's running
// count of lost RTP packets. It performs no I/O; the caller sends the request.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

namespace teleop {

struct KeyframePacer {
  std::optional<std::uint64_t> last_lost;
  std::deque<std::int32_t> gaps;  // recent positive RTP timestamp gaps, at most 30
  std::optional<std::uint32_t> last_rtp_timestamp;
  double recover_until_s = 0.0;
  double last_request_s = -std::numeric_limits<double>::infinity();
  std::uint64_t keyframes_requested = 0;        // "keyframesRequested"
  std::uint64_t frames_missing = 0;             // "framesMissing"
  std::uint64_t keyframe_recoveries = 0;        // "keyframeRecoveries"
  std::uint64_t frames_skipped_at_capture = 0;  // "framesSkippedAtCapture"
  // Keyframe-at-subscribe schedule, run by the leader's tick.
  bool asking = true;
  double setup_s = 0.0;
  std::uint8_t attempts = 0;

  KeyframePacer() = default;
  explicit KeyframePacer(double setup_mono_s) : setup_s(setup_mono_s) {}
};

inline constexpr std::size_t kKeyframeGapWindow = 30;
inline constexpr std::size_t kKeyframeMinGaps = 8;
inline constexpr double kKeyframeLongGapFactor = 1.6;
inline constexpr double kKeyframeRecoveryWindowS = 1.6;
inline constexpr double kKeyframeMinSpacingS = 0.5;

// Called once per decoded frame of the track, in arrival order. True when a keyframe
// should be requested now. `lost` is the track's cumulative lost-packet count.
bool keyframe_pacer(KeyframePacer& pacer, std::uint32_t rtp_timestamp,
                    std::optional<std::uint64_t> lost, double now_s);

}  // namespace teleop

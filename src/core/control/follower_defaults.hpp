// The follower's rates and policy where a host leaves them: the one place these numbers
// live. The host's settings record and the follower runtime's configuration both start
// from them; the core's own FollowerCfg defaults are those of a core built on its own.
#pragma once

#include <cstdint>

namespace teleop::follower_defaults {

inline constexpr std::uint32_t kControlHz = 200;
inline constexpr double kObservationHz = 10.0;
inline constexpr double kTelemetryHz = 1.0;
inline constexpr double kAnnounceHz = 0.5;
inline constexpr double kStatsHz = 1.0;  // 0 disables publishing
inline constexpr double kPingHz = 1.0;
inline constexpr double kCloudRecordingTimeoutS = 90.0;
inline constexpr double kKeyframeIntervalS = 2.0;
inline constexpr double kStallPeriodS = 0.05;
inline constexpr std::uint8_t kJpegQuality = 85;

}  // namespace teleop::follower_defaults

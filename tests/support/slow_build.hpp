// Wall-time bounds of tests in a build that runs several times slower.
#pragma once

namespace teleop::testing {

// A ThreadSanitizer build runs the roles several times slower than the others (and is run
// weekly, for its reports, not its times): a bound on wall time is this many times longer
// there, so that it still catches a hang but not the sanitizer's own cost.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowBuildFactor = 4;
#else
inline constexpr int kSlowBuildFactor = 1;
#endif

}  // namespace teleop::testing

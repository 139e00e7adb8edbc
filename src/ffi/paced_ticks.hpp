// The paced loop behind a handle's ticks(hz, n).
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/clock.hpp"
#include "core/numeric.hpp"
#include "ffi/guard.hpp"
#include "ffi/host_clock.hpp"
#include "teleop/support/loops.hpp"

namespace teleop {

// Runs `tick(runtime)` at `hz` for `n` periods (`realtime_priority` clamped to 0..99). The
// handle lock is taken for each period and let go while the loop sleeps, so calls from
// other threads (an e-stop above all) run between periods. A driven clock follows the
// machine time elapsed since this call began, on top of where it stood: every call moves
// it on, none rewinds or freezes it. The loop ends early when `tick` returns false or the
// handle has no runtime any more (disconnected by another thread meanwhile).
template <class Handle, class Runtime, class Tick>
void tick_paced(Handle& handle, HostClock& clock, std::uint32_t hz, std::uint64_t n,
                int realtime_priority, Tick&& tick) {
  const double base_s = clock.mono_s();
  const double t0 = machine_mono_s();
  run_paced(
      hz, n,
      [&] {
        HandleEntry<Handle, Runtime> e(handle);
        Runtime* runtime = e.runtime();
        if (runtime == nullptr) return false;
        if (clock.driven()) clock.advance(secs_to_us(base_s + (machine_mono_s() - t0)));
        return tick(*runtime);
      },
      PacedOptions{.realtime_priority = std::clamp(realtime_priority, 0, 99)});
}

}  // namespace teleop

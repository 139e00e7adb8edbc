// The paced loop behind a handle's ticks(hz, n), and the settings a host gives a handle by
// call for its next connect (the realtime settings the loop runs with, the image encoders
// of its recordings).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/numeric.hpp"
#include "core/record/recorder_shared.hpp"
#include "ffi/guard.hpp"
#include "ffi/host_clock.hpp"
#include "ffi/teleop_error.hpp"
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

// Changes what a handle reads at its next connect: `apply()` runs under the handle lock.
// Refused with the State error `too_late` while connected and from inside a host callback,
// where a connect may be under way with the settings in use.
template <class Handle, class Runtime, class Apply>
TeleopStatus change_before_connect(Handle& handle, std::string_view too_late, Apply&& apply) {
  HandleEntry<Handle, Runtime> e(handle);
  if (e.reentrant() || e.runtime()) return err(TeleopError::state(std::string(too_late)));
  apply();
  return ok_unit;
}

// A handle's set_realtime(priority, lock_memory): stores both in `settings` (a record with
// `realtime_priority` and `lock_memory`), read at the next connect.
template <class Handle, class Runtime, class Settings>
TeleopStatus set_realtime_settings(Handle& handle, Settings& settings, std::uint32_t priority,
                                   bool lock_memory) {
  if (auto v = check_realtime_priority(priority); !v.ok()) return v;
  return change_before_connect<Handle, Runtime>(handle, kRealtimeAfterConnectText, [&] {
    settings.realtime_priority = static_cast<int>(priority);
    settings.lock_memory = lock_memory;
  });
}

// How long a host's end_episode waits for the episode to be on disk before it returns
// with the close still under way (said by an "episode" event "closing").
inline constexpr double kHostEpisodeCloseWaitS = 0.5;

inline constexpr std::string_view kImageEncodersAfterConnectText =
    "set_image_encoders() takes effect at connect(): call it before connect() or after "
    "disconnect()";

// The threads a host asks its recordings to encode camera pictures on: 1 (the recorder's
// writer alone) to kMaxImageEncoders. Anything else is refused, not cut into range.
inline TeleopStatus check_image_encoders(std::uint32_t encoders) {
  if (encoders < 1 || encoders > kMaxImageEncoders)
    return err(TeleopError::config("image_encoders must be 1 to " +
                                   std::to_string(kMaxImageEncoders) + ", not " +
                                   std::to_string(encoders)));
  return ok_unit;
}

// A handle's set_image_encoders(encoders): stores it in `slot`, which the recordings of the
// sessions from the next connect on are started with.
template <class Handle, class Runtime>
TeleopStatus set_image_encoders_setting(Handle& handle, std::atomic<std::uint32_t>& slot,
                                        std::uint32_t encoders) {
  if (auto v = check_image_encoders(encoders); !v.ok()) return v;
  return change_before_connect<Handle, Runtime>(handle, kImageEncodersAfterConnectText, [&] {
    slot.store(encoders, std::memory_order_relaxed);
  });
}

}  // namespace teleop

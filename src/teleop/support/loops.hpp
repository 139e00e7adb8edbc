// The runtimes' two loops on the calling thread: steps paced at a fixed rate
// (`run_paced`, behind every ticks(hz, n) and the camera publish threads), and ticks
// until an answer has come or a timeout passed (`wait_ticking`, behind perform_rpc and
// claim_control). Both run on the machine's clock, whatever the session clock does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// Paced steps

// When the steps of a paced loop are due: each one period after the one before. A
// step that ends after its successor was due restarts the schedule from that moment,
// so a late loop goes on at its rate instead of bursting to catch up.
class PaceSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  PaceSchedule(Clock::duration period, Clock::time_point start) : period_(period), next_(start) {}

  // The period of a rate in steps per second (0 is read as 1).
  static Clock::duration period_of(std::uint32_t hz) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / static_cast<double>(std::max<std::uint32_t>(hz, 1))));
  }

  // After a step that ended at `now`: the instant to sleep until before the next step,
  // or nothing when it is due already (the schedule then restarts at `now`).
  std::optional<Clock::time_point> after_step(Clock::time_point now) {
    next_ += period_;
    if (next_ > now) return next_;
    next_ = now;
    return std::nullopt;
  }

  Clock::duration period() const noexcept { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// Runs step() n times at hz steps per second (0 is read as 1), each followed by the
// rest of its period, so n steps take n periods. A step that returns false ends the
// loop at once. The caller holds no lock across a step unless the step takes it, so
// other threads get their turn between steps.
template <class Step>
void run_paced(std::uint32_t hz, std::uint64_t n, Step&& step) {
  PaceSchedule schedule(PaceSchedule::period_of(hz), PaceSchedule::Clock::now());
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!step()) return;
    if (auto wake = schedule.after_step(PaceSchedule::Clock::now())) {
      std::this_thread::sleep_until(*wake);
    }
  }
}

// ---------------------------------------------------------------------------
// Ticking until an answer

// The longest wait a runtime accepts: a day.
inline constexpr double kLongestWaitS = 86'400.0;

// A wait in seconds made safe for the machine clock: NaN and negative give 0, more
// than a day (or infinity) gives a day.
inline double bounded_wait_s(double s) {
  if (std::isnan(s) || s < 0.0) return 0.0;
  return std::min(s, kLongestWaitS);
}

enum class WaitEnd : std::uint8_t { Done, TimedOut };

// Looks at done(); until it holds and while timeout_s seconds of machine time (read
// through bounded_wait_s) have not passed, runs tick() and pauses for `pause`. A tick
// that fails ends the wait with its error. done() is asked first, so an answer that
// is already in needs no tick, and a timeout of 0 runs none.
template <class Done, class Tick>
auto wait_ticking(double timeout_s, std::chrono::milliseconds pause, Done&& done, Tick&& tick)
    -> Result<WaitEnd, typename std::invoke_result_t<Tick&>::error_type> {
  const double deadline = machine_mono_s() + bounded_wait_s(timeout_s);
  for (;;) {
    if (done()) return WaitEnd::Done;
    if (machine_mono_s() >= deadline) return WaitEnd::TimedOut;
    if (auto t = tick(); !t.ok()) return err(std::move(t).error());
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace teleop

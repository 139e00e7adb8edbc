#include "teleop/support/loops.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "core/guarded.hpp"

namespace teleop::loops_test {
namespace {

using namespace std::chrono_literals;
using Clock = PaceSchedule::Clock;

TEST(PaceSchedule, StepsAreDueOnePeriodApartAndALateStepRestartsTheSchedule) {
  const Clock::time_point t0{};
  PaceSchedule schedule(10ms, t0);
  struct Step {
    Clock::duration ended;                // when the step ended, after t0
    std::optional<Clock::duration> wake;  // when the next one is due; none: at once
  };
  const Step steps[] = {
      {3ms, 10ms},               // early: sleep out the period
      {12ms, 20ms},              // a little late, still before the next: on schedule
      {35ms, {}},                // past the next one: no burst of catch-up steps...
      {36ms, 45ms},              // ...the schedule goes on from the late step
      {45ms, 55ms}, {65ms, {}},  // ending exactly when the next is due: no sleep
      {66ms, 75ms},
  };
  for (const auto& s : steps) {
    auto wake = schedule.after_step(t0 + s.ended);
    if (s.wake) {
      ASSERT_TRUE(wake.has_value()) << (s.ended / 1ms);
      EXPECT_EQ(*wake - t0, *s.wake) << (s.ended / 1ms);
    } else {
      EXPECT_FALSE(wake.has_value()) << (s.ended / 1ms);
    }
  }
}

TEST(PaceSchedule, PeriodOfARate) {
  EXPECT_EQ(PaceSchedule::period_of(0), PaceSchedule::period_of(1));
  EXPECT_EQ(PaceSchedule::period_of(1), std::chrono::duration_cast<Clock::duration>(1s));
  EXPECT_EQ(PaceSchedule::period_of(200), std::chrono::duration_cast<Clock::duration>(5ms));
}

TEST(RunPaced, RunsNStepsOverNPeriodsAndStopsWhenAStepSaysSo) {
  int steps = 0;
  const auto start = Clock::now();
  run_paced(200, 4, [&] {
    ++steps;
    return true;
  });
  EXPECT_EQ(steps, 4);
  // Each step is followed by the rest of its period: four steps take at least 20 ms.
  EXPECT_GE(Clock::now() - start, 20ms);

  steps = 0;
  run_paced(1000, 100, [&] { return ++steps < 3; });
  EXPECT_EQ(steps, 3);

  steps = 0;
  run_paced(1000, 0, [&] { return ++steps > 0; });
  EXPECT_EQ(steps, 0);
}

// The loop tightens its thread's timer slack and, when asked, raises it to a real-time
// priority while it runs (where the host refuses, it runs as it is); the thread gets its own
// settings back afterwards either way, so a host thread is not left changed by a ticks call.
TEST(RunPaced, PutsTheThreadsTimerSlackAndSchedulingBackAfterTheLoop) {
  for (const PacedOptions options : {PacedOptions{}, PacedOptions{.realtime_priority = 10},
                                     PacedOptions{.realtime_priority = 0, .spin = 200us}}) {
    std::thread t([&] {
      ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 123'000UL, 0, 0, 0), 0);
      int policy_before = -1;
      sched_param param_before{};
      ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy_before, &param_before), 0);
      int policy_inside = -1;
      int slack_inside = -1;
      int steps = 0;
      run_paced(
          1000, 3,
          [&] {
            sched_param p{};
            (void)pthread_getschedparam(pthread_self(), &policy_inside, &p);
            slack_inside = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
            ++steps;
            return true;
          },
          options);
      EXPECT_EQ(steps, 3);
      if (options.realtime_priority == 0) {
        EXPECT_EQ(policy_inside, policy_before);
        EXPECT_EQ(slack_inside, static_cast<int>(kPacedTimerSlackNs));
      }
      int policy_after = -1;
      sched_param param_after{};
      ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy_after, &param_after), 0);
      EXPECT_EQ(policy_after, policy_before);
      EXPECT_EQ(param_after.sched_priority, param_before.sched_priority);
      EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 123'000);
    });
    t.join();
  }
}

TEST(SleepUntilDeadline, WakesNoEarlierThanTheDeadlineAndReturnsAtOnceForAPastOne) {
  const auto deadline = PaceSchedule::Clock::now() + 3ms;
  sleep_until_deadline(deadline);
  EXPECT_GE(PaceSchedule::Clock::now(), deadline);
  const auto before = PaceSchedule::Clock::now();
  sleep_until_deadline(before - 1s);
  sleep_until_deadline(PaceSchedule::Clock::time_point{});
  EXPECT_LT(PaceSchedule::Clock::now() - before, 1s);
}

TEST(WaitTicking, BoundedWait) {
  struct Case {
    double in;
    double out;
  };
  const Case cases[] = {
      {1.5, 1.5},
      {0.0, 0.0},
      {-2.0, 0.0},
      {std::nan(""), 0.0},
      {1e12, kLongestWaitS},
      {std::numeric_limits<double>::infinity(), kLongestWaitS},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_wait_s(c.in), c.out) << c.in;
}

TEST(WaitTicking, EndsOnTheAnswerTheTimeoutOrAFailedTick) {
  struct Case {
    std::string name;
    double timeout_s;
    int answer_after;            // ticks before done() holds; -1 never
    int fail_at;                 // the tick that fails; -1 none
    std::optional<WaitEnd> end;  // none: the tick's error
    int ticks;                   // ticks run; -1: at least one
  };
  const Case cases[] = {
      {"answer already in", 5.0, 0, -1, WaitEnd::Done, 0},
      {"answer after three ticks", 5.0, 3, -1, WaitEnd::Done, 3},
      {"zero timeout runs no tick", 0.0, -1, -1, WaitEnd::TimedOut, 0},
      {"NaN timeout runs no tick", std::nan(""), -1, -1, WaitEnd::TimedOut, 0},
      {"negative timeout runs no tick", -1.0, -1, -1, WaitEnd::TimedOut, 0},
      {"short timeout ticks until it passes", 0.03, -1, -1, WaitEnd::TimedOut, -1},
      {"a failed tick ends the wait", 5.0, -1, 2, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    int ticks = 0;
    auto r = wait_ticking(
        c.timeout_s, 1ms, [&] { return c.answer_after >= 0 && ticks >= c.answer_after; },
        [&]() -> RuntimeStatus {
          ++ticks;
          if (ticks == c.fail_at) return err(RuntimeFault{"core poisoned"});
          return ok_unit;
        });
    if (c.end) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, *c.end) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), "core poisoned") << c.name;
    }
    if (c.ticks >= 0) {
      EXPECT_EQ(ticks, c.ticks) << c.name;
    } else {
      EXPECT_GE(ticks, 1) << c.name;
    }
  }
}

TEST(TickUntil, LooksOnlyAfterATickAndEndsOnTheAnswerTheTimeoutOrAFailedTick) {
  struct Case {
    std::string name;
    double timeout_s;
    int answer_after;            // ticks before done() holds; -1 never
    int fail_at;                 // the tick that fails; -1 none
    std::optional<WaitEnd> end;  // none: the tick's error
    int ticks;                   // ticks run; -1: at least one
  };
  const Case cases[] = {
      {"answer already in still ticks once", 5.0, 0, -1, WaitEnd::Done, 1},
      {"answer after three ticks", 5.0, 3, -1, WaitEnd::Done, 3},
      {"zero timeout runs no tick, even with the answer in", 0.0, 0, -1, WaitEnd::TimedOut, 0},
      {"NaN timeout runs no tick", std::nan(""), -1, -1, WaitEnd::TimedOut, 0},
      {"short timeout ticks until it passes", 0.03, -1, -1, WaitEnd::TimedOut, -1},
      {"a failed tick ends the wait", 5.0, -1, 2, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    int ticks = 0;
    int looks_before_a_tick = 0;
    auto r = tick_until(
        c.timeout_s, 1ms,
        [&] {
          if (ticks == 0) ++looks_before_a_tick;
          return c.answer_after >= 0 && ticks >= c.answer_after;
        },
        [&]() -> RuntimeStatus {
          ++ticks;
          if (ticks == c.fail_at) return err(RuntimeFault{"core poisoned"});
          return ok_unit;
        });
    EXPECT_EQ(looks_before_a_tick, 0) << c.name;
    if (c.end) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, *c.end) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), "core poisoned") << c.name;
    }
    if (c.ticks >= 0) {
      EXPECT_EQ(ticks, c.ticks) << c.name;
    } else {
      EXPECT_GE(ticks, 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace teleop::loops_test

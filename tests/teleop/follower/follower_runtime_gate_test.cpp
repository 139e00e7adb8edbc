// Session clock, cloud-recording gate and RPC error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "teleop/follower/cloud_gate.hpp"
#include "teleop/support/rpc.hpp"

namespace teleop::follower_runtime_gate_test {
namespace {

using S = CloudRecordingState;

// A fresh clock reads between 0 and 1 s because mono_s counts from the clock's own start, not from
// boot or an epoch. Two readings in a row may be equal, so the loop asks for not-less rather than
// greater.
TEST(FollowerRuntimeClock, SystemClockStartsNearZeroAndNeverDecreases) {
  SystemClock clock;
  double prev = clock.mono_s();
  EXPECT_GE(prev, 0.0);
  EXPECT_LT(prev, 1.0);
  for (int i = 0; i < 1000; ++i) {
    const double now = clock.mono_s();
    ASSERT_GE(now, prev);
    prev = now;
  }
  EXPECT_GT(clock.wall_ms(), 1.6e12);  // after 2020
  // rfind with position 0 matches only at the start of the text, so this is a prefix check; the
  // digits after it differ from run to run.
  EXPECT_EQ(clock.debug_string().rfind("SystemClock { origin: Instant { tv_sec: ", 0), 0u);
}

TEST(FollowerRuntimeClock, SessionConversions) {
  struct Case {
    double mono, origin;
    std::uint64_t us;
  };
  // Both times are in seconds and the result in whole microseconds: 6.5 - 5.0 = 1.5 s gives
  // 1'500'000. The other rows pin the inputs that a plain conversion of a double to an unsigned
  // integer could not represent.
  const Case cases[] = {
      {5.0, 5.0, 0},           // reading equal to the origin
      {4.0, 5.0, 0},           // below the origin: 0, not a wrapped value
      {std::nan(""), 1.0, 0},  // NaN
      {6.5, 5.0, 1'500'000},   // plain
      {1e300, 0.0, std::numeric_limits<std::uint64_t>::max()},  // saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_us(c.mono, c.origin), c.us) << c.mono << " " << c.origin;
  }
  // 1'500'000 us is 1500 ms, added to a wall-clock origin given in milliseconds.
  EXPECT_DOUBLE_EQ(session_wall_ms(1'500'000, 1'700'000'000'000.0), 1'700'000'001'500.0);
  EXPECT_DOUBLE_EQ(session_seconds(7.25, 5.0), 2.25);
}

// Collects what the gate reports.
struct Sink {
  // State and detail of each event, in the order reported; tests index into it, so a stray event
  // shows up as a wrong size or position.
  std::vector<std::pair<S, std::optional<std::string>>> seen;
  CloudSink fn() {
    // The callback holds a pointer to this Sink, so the Sink must stay in place while a callback
    // is in use. Callbacks from separate fn() calls append to the same list.
    return [this](S s, const std::optional<std::string>& d) { seen.emplace_back(s, d); };
  }
};

TEST(FollowerRuntimeCloudGate, DisabledGateStaysIdle) {
  CloudGate gate(false, 90);
  Sink sink;
  gate.start(0, sink.fn());
  gate.report("running", "rec-1", std::nullopt, 0, sink.fn());
  gate.report("idle", std::nullopt, std::nullopt, 0, sink.fn());
  // Far beyond the 90 s timeout, so a deadline armed by the calls above would fire here.
  gate.poll(1e9, sink.fn());
  gate.release(sink.fn());
  EXPECT_EQ(gate.state(), S::Idle);
  EXPECT_FALSE(gate.closed());
  EXPECT_TRUE(sink.seen.empty());
}

TEST(FollowerRuntimeCloudGate, StartHookOutcomes) {
  {
    CloudGate gate(true, 90);
    // The first hook asks for a recorder at start, the second runs on release; an empty one is
    // simply absent.
    gate.set_hooks([] { return Status<CloudHookError>(ok_unit); }, {});
    Sink sink;
    gate.start(100, sink.fn());
    // One start call reports twice: Requested before the hook's outcome is known, then the state
    // that outcome leads to.
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[0].first, S::Requested);
    EXPECT_EQ(sink.seen[1].first, S::Starting);
    EXPECT_TRUE(gate.closed());
    // Start time plus timeout: 100 + 90.
    EXPECT_EQ(gate.deadline(), 190.0);
    gate.report("running", "rec-9", std::nullopt, 101, sink.fn());
    EXPECT_EQ(gate.state(), S::Ready);
    EXPECT_EQ(gate.recording_id(), "rec-9");
    // Reaching Ready drops the deadline, so a later poll has nothing to time out.
    EXPECT_FALSE(gate.deadline().has_value());
    // A heartbeat repeating the state produces nothing.
    gate.report("running", std::nullopt, std::nullopt, 102, sink.fn());
    EXPECT_EQ(sink.seen.size(), 3u);
    // The repeat carried no id, and that must not erase the one already stored.
    EXPECT_EQ(gate.recording_id(), "rec-9");
  }
  {
    CloudGate gate(true, 90);
    gate.set_hooks([] { return Status<CloudHookError>(err(CloudHookError{"no quota"})); }, {});
    Sink sink;
    gate.start(100, sink.fn());
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[1], std::make_pair(S::Failed, std::optional<std::string>("no quota")));
    // Failed counts as open: a recorder that cannot be had does not hold episodes back.
    EXPECT_FALSE(gate.closed());
  }
  {
    // A hook that throws counts as a failed hook.
    CloudGate gate(true, 90);
    // The return type is spelled out because a body that only throws would otherwise deduce void
    // and not fit the hook's type.
    gate.set_hooks([]() -> Status<CloudHookError> { throw std::runtime_error("boom"); }, {});
    Sink sink;
    gate.start(100, sink.fn());
    EXPECT_EQ(gate.state(), S::Failed);
    EXPECT_EQ(sink.seen.back().second, "boom");
  }
}

TEST(FollowerRuntimeCloudGate, TimeoutFiresStrictlyAfterDeadlineAndLateRunningReopens) {
  CloudGate gate(true, 10);
  Sink sink;
  gate.start(100, sink.fn());  // no hooks: stays requested
  EXPECT_EQ(gate.state(), S::Requested);
  gate.poll(110, sink.fn());  // equal to the deadline: nothing
  EXPECT_EQ(gate.state(), S::Requested);
  // The deadline is 100 + 10 = 110, so this is just past it.
  gate.poll(110.001, sink.fn());
  EXPECT_EQ(gate.state(), S::Failed);
  EXPECT_EQ(sink.seen.back().second, "timeout");
  // Failed by timeout is not final: a recorder that comes up late still moves the gate to Ready.
  gate.report("running", "late", std::nullopt, 120, sink.fn());
  EXPECT_EQ(gate.state(), S::Ready);
  EXPECT_EQ(gate.recording_id(), "late");
}

// An early or repeated status must never close the gate for good: once closed by a
// report, it reaches ready or failed within its timeout.
TEST(FollowerRuntimeCloudGate, EarlyOrStaleStatusCannotCloseTheGateForGood) {
  struct Case {
    const char* name;
    bool start_first;
    const char* before;  // a report before the closing one (or nullptr)
    const char* closing;
  };
  const Case cases[] = {
      {"idle heartbeat before any start", false, nullptr, "idle"},
      {"pending before any start", false, nullptr, "pending"},
      {"stale starting after running", true, "running", "starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudGate gate(true, 5);
    Sink sink;
    // In the stale case, start arms a deadline of 105 and "running" clears it, so the closing
    // report has to arm a new one.
    if (c.start_first) gate.start(100, sink.fn());
    if (c.before) gate.report(c.before, std::nullopt, std::nullopt, 100, sink.fn());
    gate.report(c.closing, std::nullopt, std::nullopt, 101, sink.fn());
    EXPECT_EQ(gate.state(), S::Starting);
    EXPECT_TRUE(gate.closed());
    ASSERT_TRUE(gate.deadline().has_value());
    // Repeated heartbeats do not push the deadline on.
    gate.report(c.closing, std::nullopt, std::nullopt, 104, sink.fn());
    // The closing report at 101 armed 101 + 5 = 106. Had the repeat at 104 moved it to 109, this
    // poll at 106.5 would leave the gate in Starting.
    gate.poll(106.5, sink.fn());
    EXPECT_EQ(gate.state(), S::Failed);
    EXPECT_EQ(sink.seen.back().second, "timeout");
  }
}

// A recorder's heartbeat that arrives before recording starts closes the gate, but the
// start that follows still asks the host for a recorder, once, and arms its own deadline.
TEST(FollowerRuntimeCloudGate, EarlyStatusNeverKeepsTheStartHookFromRunning) {
  struct Case {
    const char* early;
    bool hook_ok;
    S after_start;
  };
  const Case cases[] = {
      {"idle", true, S::Starting},
      {"pending", true, S::Starting},
      {"starting", true, S::Starting},
      {"idle", false, S::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.early) + (c.hook_ok ? " / hook ok" : " / hook fails"));
    CloudGate gate(true, 90);
    int calls = 0;
    gate.set_hooks(
        [&]() -> Status<CloudHookError> {
          // Counted by reference, so the test can tell a start that asked the host from one that
          // only changed state.
          ++calls;
          if (c.hook_ok) return ok_unit;
          return err(CloudHookError{"no quota"});
        },
        {});
    Sink sink;
    gate.report(c.early, std::nullopt, std::nullopt, 10, sink.fn());
    ASSERT_EQ(gate.state(), S::Starting);
    // Drops the early report's events, so that positions 0 and 1 below belong to start.
    sink.seen.clear();
    gate.start(100, sink.fn());
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[0].first, S::Requested);
    EXPECT_EQ(sink.seen[1].first, c.after_start);
    EXPECT_EQ(gate.state(), c.after_start);
    if (c.hook_ok) {
      // 100 + 90 from the start, not the 10 + 90 = 100 that the early report would give.
      EXPECT_EQ(gate.deadline(), 190.0);
      // A second start while the asked-for recorder is starting does not ask again.
      gate.start(101, sink.fn());
      EXPECT_EQ(calls, 1);
      gate.report("running", "rec-1", std::nullopt, 102, sink.fn());
      EXPECT_EQ(gate.state(), S::Ready);
    }
  }
}

TEST(FollowerRuntimeCloudGate, ReportTable) {
  struct Case {
    S from;
    const char* status;
    S to;
    std::optional<std::string> detail;  // detail of the last event when the state changed
  };
  // A gate that is stopping is not reopened by a "running" heartbeat; only a final word moves it
  // on, to Failed.
  const Case cases[] = {
      {S::Requested, "running", S::Ready, std::nullopt},
      {S::Requested, "failed", S::Failed, "failed"},
      {S::Requested, "completed", S::Failed, "completed"},
      {S::Requested, "ready", S::Requested, std::nullopt},  // unknown word: ignored
      {S::Failed, "idle", S::Failed, std::nullopt},
      {S::Stopping, "running", S::Stopping, std::nullopt},
      {S::Stopping, "released", S::Failed, "released"},
      {S::Stopping, "failed", S::Failed, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(cloud_state_name(c.from)) + " + " + c.status);
    CloudGate gate(true, 90);
    Sink sink;
    // Drive the gate to the starting state of the case.
    gate.start(0, sink.fn());
    if (c.from == S::Failed) gate.report("failed", std::nullopt, std::nullopt, 0, sink.fn());
    if (c.from == S::Stopping) gate.release(sink.fn());
    ASSERT_EQ(gate.state(), c.from);
    // Leaves the set-up's events out of the counts below.
    const auto before = sink.seen.size();
    gate.report(c.status, std::nullopt, std::nullopt, 1, sink.fn());
    EXPECT_EQ(gate.state(), c.to);
    if (c.to != c.from) {
      ASSERT_EQ(sink.seen.size(), before + 1);
      // The reports pass no detail, so on failure the status word itself becomes the detail.
      EXPECT_EQ(sink.seen.back().second, c.detail);
    } else {
      EXPECT_EQ(sink.seen.size(), before);
    }
  }
}

TEST(FollowerRuntimeCloudGate, ReleaseAndStopHook) {
  CloudGate gate(true, 90);
  int stops = 0;
  gate.set_hooks([] { return Status<CloudHookError>(ok_unit); },
                 [&] {
                   ++stops;
                   // The failing stop hook does not change the outcome: release still leaves the
                   // gate in Stopping and does not call the hook again.
                   return Status<CloudHookError>(err(CloudHookError{"gone"}));
                 });
  Sink sink;
  gate.release(sink.fn());  // idle: nothing
  EXPECT_TRUE(sink.seen.empty());
  gate.start(0, sink.fn());
  gate.report("running", "r", std::nullopt, 1, sink.fn());
  gate.release(sink.fn());
  EXPECT_EQ(gate.state(), S::Stopping);
  EXPECT_EQ(stops, 1);
  gate.release(sink.fn());  // stopping: nothing
  EXPECT_EQ(stops, 1);
  gate.start(2, sink.fn());  // ignored while stopping
  EXPECT_EQ(gate.state(), S::Stopping);
}

TEST(FollowerRuntimeRpc, ErrorTexts) {
  // Seconds are printed without trailing zeros: 2.0 as "2s", 0.5 as "0.5s". The peer is the first
  // argument but comes after the method in the text.
  EXPECT_EQ(RpcError::timeout("pilot-2", "home", 2.0).message(),
            "rpc home to pilot-2 timed out after 2s");
  EXPECT_EQ(RpcError::timeout("p", "m", 0.5).message(), "rpc m to p timed out after 0.5s");
  EXPECT_EQ(RpcError::timeout("p", "m", 0.0).message(), "rpc m to p timed out after 0s");
  EXPECT_EQ(RpcError::failed("calibrate", "busy").message(), "rpc calibrate failed: busy");
}

}  // namespace
}  // namespace teleop::follower_runtime_gate_test

// The follower runtime over the loopback net with a simulated arm.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/numeric.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/wire.hpp"
#include "support/eventually.hpp"
#include "support/link_cut_transport.hpp"
#include "support/loopback_meeting.hpp"
#include "support/manual_clock.hpp"
#include "support/realtime.hpp"
#include "support/sim_arm.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_names.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::follower_runtime_test {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::SimArm;
using testing::thread_names;

// A text member of a message, or "" when it is missing or not text.
std::string text_of(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The operator's side, by hand: claims, sends commands, keeps what reaches it.
class Pilot final : public TransportEvents {
 public:
  explicit Pilot(std::shared_ptr<LoopbackTransport> t) : transport(std::move(t)) {}
  void on_data(const std::string&, std::string_view payload, Lane lane) override {
    std::lock_guard l(mu);
    if (payload.empty()) return;
    kinds.push_back(static_cast<std::uint8_t>(payload[0]));
    lanes.push_back(lane);
  }
  void on_ctl(const std::string&, const Json& msg) override {
    std::lock_guard l(mu);
    ctl.push_back(msg);
    if (text_of(msg, "op") == "grant") lease = parse_lease(msg["lease"]);
  }
  void on_rec(const std::string&, const Json& msg) override {
    std::lock_guard l(mu);
    rec.push_back(msg);
  }
  void on_link(bool, const std::string&) override {}

  std::optional<std::uint32_t> current_lease() {
    std::lock_guard l(mu);
    return lease;
  }
  std::vector<Json> rec_copy() {
    std::lock_guard l(mu);
    return rec;
  }
  std::vector<Json> ctl_copy() {
    std::lock_guard l(mu);
    return ctl;
  }
  void send_command(const WireSchema& schema, std::vector<float> values) {
    CommandFrame c;
    c.values = std::move(values);
    c.lease = current_lease();
    c.seq = ++seq;
    c.sent_us = secs_to_us(SystemClock().wall_ms() / 1000.0);
    (void)transport->send(Lane::Unreliable, encode_command(schema, c));
  }

  std::shared_ptr<LoopbackTransport> transport;
  std::mutex mu;
  std::vector<std::uint8_t> kinds;
  std::vector<Lane> lanes;  // beside `kinds`
  std::vector<Json> ctl;
  std::vector<Json> rec;
  std::optional<std::uint32_t> lease;
  std::uint32_t seq = 0;
};

struct Session {
  testing::LoopbackMeeting meeting{"follower-runtime-test"};
  std::shared_ptr<SimArm> arm = std::make_shared<SimArm>();
  std::shared_ptr<LoopbackTransport> robot_t;
  std::shared_ptr<Pilot> pilot;
  std::unique_ptr<FollowerRuntime> rt;

  explicit Session(FollowerRuntimeConfig cfg,
                   std::shared_ptr<Clock> clock = std::make_shared<SystemClock>()) {
    robot_t = join_loopback(meeting.id(), "arm");
    pilot = std::make_shared<Pilot>(join_loopback(meeting.id(), "pilot"));
    pilot->transport->set_event_handler(pilot);
    auto built = FollowerRuntime::build_core(std::move(cfg), robot_t, arm, std::move(clock));
    EXPECT_TRUE(built.ok());
    if (built.ok()) rt = std::move(built).value();
  }
  ~Session() {
    rt.reset();
    pilot->transport->leave();
  }
  WireSchema schema() const { return schema_id_and_joint_count(SimArm::default_descriptor()); }
  SafeState state() { return rt->state().value(); }
  // Claims the lease and ticks until the grant arrived.
  void claim() {
    (void)pilot->transport->publish_ctl(Json{{"op", "claim"}}, std::nullopt);
    for (int i = 0; i < 50 && !pilot->current_lease(); ++i) (void)rt->tick();
    ASSERT_TRUE(pilot->current_lease().has_value());
  }
  // Sends a command and ticks once, at the pace of the control loop.
  void command_tick(float j0) {
    pilot->send_command(schema(), {j0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(rt->tick().ok());
    std::this_thread::sleep_for(5ms);
  }
};

FollowerRuntimeConfig base_config() {
  FollowerRuntimeConfig c;
  c.safety.slew = Slew::uniform(0.1);
  c.safety.require_deadman = false;
  c.safety.watchdog_timeout_s = 0.2;
  c.safety.max_staleness_ms = 10'000;
  c.stall_period_s = 0.01;
  c.torque_control = true;
  return c;
}

template <class T>
std::vector<T> events_of(const std::vector<FollowerRuntimeEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const auto* p = std::get_if<T>(&e)) out.push_back(*p);
  return out;
}

TEST(FollowerRuntimeLoopback, ConnectClaimCommandWithinSlewClampThenStarvation) {
  Session s(base_config());
  ASSERT_TRUE(s.rt->connect().ok());
  EXPECT_TRUE(s.rt->connect().ok());  // twice: nothing more
  EXPECT_EQ(s.arm->connects(), 1);
  EXPECT_EQ(s.state(), SafeState::Holding);
  // The descriptor announcement reached the pilot.
  {
    std::lock_guard l(s.pilot->mu);
    EXPECT_NE(std::find(s.pilot->kinds.begin(), s.pilot->kinds.end(), 4), s.pilot->kinds.end());
  }
  s.claim();
  EXPECT_EQ(s.rt->lease_holder().value(), s.pilot->transport->local_id());

  for (int i = 0; i < 10; ++i) s.command_tick(5.0f);
  EXPECT_EQ(s.state(), SafeState::Active);
  const auto writes = s.arm->writes_log();
  ASSERT_GE(writes.size(), 5u);
  double prev = 0.0;
  for (const auto& w : writes) {
    const double j0 = w.at("j0");
    EXPECT_LE(std::abs(j0 - prev), 0.1 + 1e-9) << "slew clamp exceeded";
    prev = j0;
  }
  EXPECT_GT(prev, 0.3);
  EXPECT_LT(prev, 5.0);

  // Starvation: no more commands while the host keeps ticking.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (s.state() == SafeState::Active && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(s.rt->tick().ok());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s.state(), SafeState::Holding);
  // The stall watchdog may switch the state and hand its event over a moment apart.
  std::vector<follower_effect::SafeStateChanged> changes;
  ASSERT_TRUE(testing::eventually([&] {
    for (auto& c : events_of<follower_effect::SafeStateChanged>(s.rt->take_events()))
      changes.push_back(std::move(c));
    return !changes.empty() && changes.back().state == SafeState::Holding;
  }));
  EXPECT_EQ(changes.back().reason, SafeStateReason::Starvation);
}

// The statistics frame (kind 6, several kB) goes on the unreliable lane, as the state
// frames do: on the reliable lane a lossy path makes the association send it fragment by
// fragment, each lost try doubling its retransmission timer, and every state frame waits
// behind it (seen: 18 s after 60 s of 30 % loss ended).
TEST(FollowerRuntimeLoopback, StatisticsGoOnTheUnreliableLane) {
  Session s(base_config());
  ASSERT_TRUE(s.rt->connect().ok());
  const auto lane_of = [&](std::uint8_t kind) -> std::optional<Lane> {
    std::lock_guard l(s.pilot->mu);
    for (std::size_t i = 0; i < s.pilot->kinds.size(); ++i)
      if (s.pilot->kinds[i] == kind) return s.pilot->lanes[i];
    return std::nullopt;
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        EXPECT_TRUE(s.rt->tick().ok());
        return lane_of(6).has_value() && lane_of(2).has_value();
      },
      10s, 5ms));
  EXPECT_EQ(lane_of(6), std::optional<Lane>(Lane::Unreliable));
  EXPECT_EQ(lane_of(2), std::optional<Lane>(Lane::Unreliable));
}

// Under loss a lane refuses sends once its allowance is queued: the statistics report's parts
// then wait and the state frames keep the lane's room; the parts go again once the lanes
// refuse nothing more.
TEST(FollowerRuntimeLoopback, StatisticsPartsWaitWhileTheLanesRefuseSends) {
  testing::LoopbackMeeting meeting{"follower-stats-refused"};
  auto clock = std::make_shared<ManualClock>(100.0);
  auto link = std::make_shared<testing::LinkCutTransport>(join_loopback(meeting.id(), "arm"));
  auto pilot = std::make_shared<Pilot>(join_loopback(meeting.id(), "pilot"));
  pilot->transport->set_event_handler(pilot);
  auto built = FollowerRuntime::build_core(base_config(), link, std::make_shared<SimArm>(), clock);
  ASSERT_TRUE(built.ok());
  std::unique_ptr<FollowerRuntime> rt = std::move(built).value();
  ASSERT_TRUE(rt->connect().ok());
  const auto received = [&](std::uint8_t kind) {
    std::lock_guard l(pilot->mu);
    return std::count(pilot->kinds.begin(), pilot->kinds.end(), kind);
  };
  // Ticks at 100 Hz for `seconds` of the runtime's clock, the lanes refusing a send at each
  // tick or none.
  const auto run = [&](double seconds, bool refusing) {
    for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
      if (refusing) link->add_refusals(1);
      clock->advance(0.01);
      ASSERT_TRUE(rt->tick().ok());
    }
  };
  run(3.0, false);
  const auto stats_clear = received(6);
  ASSERT_GT(stats_clear, 0);
  const auto states_before = received(2);
  run(3.0, true);
  EXPECT_EQ(received(6), stats_clear) << "a part went into a lane that refuses sends";
  EXPECT_GT(received(2), states_before);
  run(3.0, false);
  EXPECT_GT(received(6), stats_clear);
  rt.reset();
  pilot->transport->leave();
}

TEST(FollowerRuntimeLoopback, CommandsFromANonHolderAreDroppedAndCounted) {
  Session s(base_config());
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  auto other = std::make_shared<Pilot>(join_loopback(s.meeting.id(), "intruder"));
  other->transport->set_event_handler(other);
  (void)other->transport->publish_ctl(Json{{"op", "claim"}}, std::nullopt);
  ASSERT_TRUE(s.rt->tick().ok());
  // The second claimer is denied; the lease stays with the first.
  bool denied = false;
  for (const auto& m : other->ctl_copy())
    denied |= text_of(m, "op") == "deny" && text_of(m, "reason") == "held";
  EXPECT_TRUE(denied);
  EXPECT_EQ(s.rt->lease_holder().value(), s.pilot->transport->local_id());
  other->lease = s.pilot->current_lease();  // even the right lease value does not help
  for (int i = 0; i < 3; ++i) other->send_command(s.schema(), {9, 9, 9, 9, 9, 9});
  ASSERT_TRUE(s.rt->tick().ok());
  EXPECT_TRUE(s.arm->writes_log().empty());
  EXPECT_EQ(s.rt->runtime_record().value()["rejectedSender"], 3u);
  other->transport->leave();
}

// The stall watchdog takes the tick's real-time priority where the host permits one (and
// runs as it is, with a warning, where not), so a real-time tick cannot starve it.
TEST(FollowerRuntimeLoopback, TheStallWatchdogRunsAtTheTicksRealTimePriority) {
  struct Case {
    int priority;
    int policy;
  };
  const Case cases[] = {{0, SCHED_OTHER},
                        {10, testing::fifo_permitted(10) ? SCHED_FIFO : SCHED_OTHER}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    auto cfg = base_config();
    cfg.safety.on_starvation = FailsafeAction::TorqueOff;
    cfg.paced.realtime_priority = c.priority;
    Session s(cfg);
    ASSERT_TRUE(s.rt->connect().ok());
    s.claim();
    for (int i = 0; i < 3; ++i) s.command_tick(1.0f);
    ASSERT_EQ(s.state(), SafeState::Active);
    // The host stops ticking: the watchdog cuts torque from its own thread.
    auto call = s.arm->wait_torque_call(5s);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->thread_name, "teleop-stall");
    EXPECT_EQ(call->sched_policy, c.policy);
  }
}

TEST(FollowerRuntimeLoopback, StallCutsTorqueOnTheStallThreadWhileTheHostIsSilent) {
  auto cfg = base_config();
  cfg.safety.on_starvation = FailsafeAction::TorqueOff;
  // Longer than the usual 0.2 s: the test thread ticks every 5 ms until the host falls
  // silent, but a loaded machine was seen to hold it back for more than 0.2 s, which
  // tripped the stall before the arm was active.
  constexpr int kTimeoutMs = 1000;
  cfg.safety.watchdog_timeout_s = kTimeoutMs / 1000.0;
  Session s(cfg);
  ASSERT_TRUE(s.rt->connect().ok());
  EXPECT_EQ(thread_names().count("teleop-stall"), 1u);
  s.claim();
  for (int i = 0; i < 5; ++i) s.command_tick(1.0f);
  ASSERT_EQ(s.state(), SafeState::Active);
  (void)s.rt->take_events();

  // The host stops ticking.
  s.pilot->send_command(s.schema(), {1, 0, 0, 0, 0, 0});
  // The watchdog counts from a moment inside the last tick: no earlier than its start,
  // no later than its end (a starved machine can stretch a tick by tens of ms).
  const auto tick_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.rt->tick().ok());
  const auto last_tick = std::chrono::steady_clock::now();
  auto call = s.arm->wait_torque_call(5s);
  ASSERT_TRUE(call.has_value());
  EXPECT_FALSE(call->on);
  EXPECT_EQ(call->thread_name, "teleop-stall");
  const auto ms_since = [&](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(call->at - from).count();
  };
  EXPECT_GE(ms_since(tick_started), kTimeoutMs);
  // Only a gross failure shows here: the sanitizer build shares the machine with every
  // other test, so the tight bound (timeout + 50 ms) belongs to a soak under load.
  EXPECT_LE(ms_since(last_tick), kTimeoutMs + 500) << "torque cut latency";
  EXPECT_FALSE(s.arm->torque_on());

  // Peers hear of it without a tick: the stall thread tells them right after the cut.
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const auto& m : s.pilot->rec_copy())
          if (text_of(m, "kind") == "safe_state" && text_of(m, "reason") == "stalled") return true;
        return false;
      },
      5s, 5ms));

  // A tick reports TORQUE_OFF with reason stalled. The driver call above returns
  // before the stall thread has queued the outcome of the cut, so the tick that
  // reports it may be a later one: tick until it is in, with a generous deadline.
  std::vector<follower_effect::SafeStateChanged> changes;
  const auto reported_by = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    ASSERT_TRUE(s.rt->tick().ok());
    for (auto& c : events_of<follower_effect::SafeStateChanged>(s.rt->take_events()))
      changes.push_back(c);
    if ((!changes.empty() && changes.back().state == SafeState::TorqueOff) ||
        std::chrono::steady_clock::now() >= reported_by) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s.state(), SafeState::TorqueOff);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().state, SafeState::TorqueOff);
  EXPECT_EQ(changes.back().reason, SafeStateReason::Stalled);

  // Re-arm: torque back on, from the host thread, then HOLDING.
  ASSERT_TRUE(s.rt->arm().ok());
  ASSERT_TRUE(s.rt->tick().ok());
  EXPECT_TRUE(s.arm->torque_on());
  EXPECT_EQ(s.arm->torque_calls().back().thread_name.rfind("teleop-stall", 0), std::string::npos);
  EXPECT_EQ(s.state(), SafeState::Holding);

  s.rt->disconnect();
  EXPECT_EQ(thread_names().count("teleop-stall"), 0u);
  EXPECT_EQ(s.rt->thread_count(), 0u);
  EXPECT_EQ(s.arm->disconnects(), 1);
  s.rt->disconnect();  // twice: nothing
  EXPECT_EQ(s.arm->disconnects(), 1);
}

// With a host-driven clock that stands still, the stall watchdog still trips: it
// measures the silence on the machine's own clock.
TEST(FollowerRuntimeLoopback, StallTripsWithAHostDrivenClock) {
  auto clock = std::make_shared<ManualClock>(100.0);
  auto cfg = base_config();
  Session s(cfg, clock);
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  for (int i = 0; i < 5; ++i) {
    clock->advance(0.005);
    s.command_tick(1.0f);
  }
  ASSERT_EQ(s.state(), SafeState::Active);
  // The host stops ticking; its clock stands still.
  const auto until = std::chrono::steady_clock::now() + 3s;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    for (const auto& m : s.pilot->rec_copy()) heard |= text_of(m, "reason") == "stalled";
  }
  EXPECT_TRUE(heard);
}

// The command watchdog runs on the machine's clock too: a host that keeps ticking
// with a clock that stands still loses ACTIVE once the operator falls silent.
TEST(FollowerRuntimeLoopback, WatchdogTripsWithAHostClockThatStandsStill) {
  auto clock = std::make_shared<ManualClock>(100.0);
  Session s(base_config(), clock);
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  for (int i = 0; i < 5; ++i) {
    clock->advance(0.005);
    s.command_tick(1.0f);
  }
  ASSERT_EQ(s.state(), SafeState::Active);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (s.state() == SafeState::Active && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s.rt->tick().ok());
  }
  EXPECT_EQ(s.state(), SafeState::Holding);
}

TEST(FollowerRuntimeLoopback, EstopLatchesAndReleasesTheLease) {
  Session s(base_config());
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  for (int i = 0; i < 3; ++i) s.command_tick(1.0f);
  ASSERT_EQ(s.state(), SafeState::Active);
  (void)s.rt->take_events();
  ASSERT_TRUE(s.rt->estop("test").ok());
  EXPECT_EQ(s.state(), SafeState::Estopped);
  const auto ev = s.rt->take_events();
  const auto changes = events_of<follower_effect::SafeStateChanged>(ev);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().state, SafeState::Estopped);
  EXPECT_EQ(changes.front().reason, SafeStateReason::Estop);
  const auto released = events_of<follower_effect::LeaseReleased>(ev);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].why, "estop");
  EXPECT_FALSE(s.rt->lease_holder().value().has_value());
  // Latched: commands and ticks do not leave it; clear_estop does.
  for (int i = 0; i < 3; ++i) s.command_tick(2.0f);
  EXPECT_EQ(s.state(), SafeState::Estopped);
  ASSERT_TRUE(s.rt->clear_estop().ok());
  ASSERT_TRUE(s.rt->tick().ok());
  EXPECT_EQ(s.state(), SafeState::Holding);
}

TEST(FollowerRuntimeLoopback, ConnectFailures) {
  struct Case {
    const char* name;
    std::function<void(SimArm&)> setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"driver connect", [](SimArm& a) { a.set_fail_connect(true); },
       "arm driver: no servo bus at /dev/ttyUSB0"},
      {"driver read", [](SimArm& a) { a.set_fail_read(true); }, "arm driver: bus read timeout"},
      {"missing joints",
       [](SimArm& a) {
         a.hide_joint("j2");
         a.hide_joint("j5");
       },
       "joint read: missing joints: j2, j5"},
      {"extra non-finite joint", [](SimArm& a) { a.set_extra_joint("zz", std::nan("")); },
       "joint read: non-finite joint zz: nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(base_config());
    c.setup(*s.arm);
    auto r = s.rt->connect();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_FALSE(s.rt->connected());
    s.rt->disconnect();
    EXPECT_EQ(s.arm->disconnects(), 1);  // the arm's bus is closed even after a failed connect
  }
}

TEST(FollowerRuntimeLoopback, ConnectFailsWhenTheStallWatchdogCannotStart) {
  Session s(base_config());
  s.rt->set_thread_starter(
      [](std::string, std::function<void()>) -> Result<std::thread, std::error_code> {
        return err(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  auto r = s.rt->connect();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FollowerError::Kind::Watchdog);
  EXPECT_EQ(r.error().message().rfind("stall watchdog: the thread could not be started (", 0), 0u);
  EXPECT_FALSE(s.rt->connected());
}

TEST(FollowerRuntimeLoopback, DestroyedRuntimeLeavesTheRoomAndReleasesTheLease) {
  Session s(base_config());
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  s.rt.reset();
  bool released = false, left = false;
  for (const auto& m : s.pilot->rec_copy()) released |= text_of(m, "kind") == "lease_released";
  for (const auto& m : s.pilot->ctl_copy()) left |= text_of(m, "op") == "_left";
  EXPECT_TRUE(released);
  EXPECT_TRUE(left);
  EXPECT_EQ(thread_names().count("teleop-stall"), 0u);
  EXPECT_EQ(s.arm->disconnects(), 1);
}

// A disconnect is the host's own doing: the lease goes back to the operator as a plain
// release (so a later session does not resume that operator's control), and nothing
// reports a lost link.
TEST(FollowerRuntimeLoopback, OrderlyDisconnectReleasesTheLeaseWithoutALinkLoss) {
  Session s(base_config());
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  for (int i = 0; i < 3; ++i) s.command_tick(1.0f);
  ASSERT_EQ(s.state(), SafeState::Active);
  s.rt->disconnect();
  std::vector<std::string> released;
  for (const auto& m : s.pilot->rec_copy()) {
    if (text_of(m, "kind") == "lease_released") released.push_back(text_of(m, "why"));
    EXPECT_NE(text_of(m, "kind"), "disconnected");
    EXPECT_NE(text_of(m, "reason"), "transport_lost");
  }
  EXPECT_EQ(released, std::vector<std::string>{"released"});
}

// The stall watchdog sleeps until the moment a silent host's stall is due, not a whole
// period: with a period far longer than the timeout the trip still comes right after
// the timeout, and a disconnect wakes the thread at once.
TEST(FollowerRuntimeLoopback, StallWatchdogWakesAtTheDeadlineAndOnStop) {
  auto cfg = base_config();
  cfg.stall_period_s = 60.0;
  Session s(cfg);
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  for (int i = 0; i < 5; ++i) s.command_tick(1.0f);
  ASSERT_EQ(s.state(), SafeState::Active);
  // The host stops ticking.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    for (const auto& m : s.pilot->rec_copy()) heard |= text_of(m, "reason") == "stalled";
  }
  EXPECT_TRUE(heard);
  const auto before = std::chrono::steady_clock::now();
  s.rt->disconnect();
  // Only a gross failure shows here: a watchdog that slept out its period would hold
  // the disconnect for up to a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(thread_names().count("teleop-stall"), 0u);
}

// A write that hangs on the bus does not keep the arm powered: the stall watchdog's cut
// runs beside it, and once the write returns the host thread cuts again, so the cut is the
// last thing the bus hears; nothing more is written.
TEST(FollowerRuntimeLoopback, StallCutRunsBesideAWriteThatBlocks) {
  auto cfg = base_config();
  cfg.safety.on_starvation = FailsafeAction::TorqueOff;
  // Longer than the usual 0.2 s, as above: a loaded machine must not trip the stall
  // before the arm is active.
  constexpr int kTimeoutMs = 1000;
  cfg.safety.watchdog_timeout_s = kTimeoutMs / 1000.0;
  Session s(cfg);
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  for (int i = 0; i < 5; ++i) s.command_tick(1.0f);
  ASSERT_EQ(s.state(), SafeState::Active);
  (void)s.rt->take_events();

  s.arm->block_next_write();
  s.pilot->send_command(s.schema(), {1, 0, 0, 0, 0, 0});
  const auto tick_started = std::chrono::steady_clock::now();
  std::thread host([&] { (void)s.rt->tick(); });
  s.arm->wait_until_blocked();
  // The write stays blocked until the cut has been made.
  auto call = s.arm->wait_torque_call(10s);
  ASSERT_TRUE(call.has_value());
  EXPECT_FALSE(call->on);
  EXPECT_EQ(call->thread_name, "teleop-stall");
  const auto cut_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(call->at - tick_started).count();
  EXPECT_GE(cut_ms, kTimeoutMs);
  // A gross bound only (the sanitizer build on a shared machine); the budget itself is
  // measured under load by the stall-cut benchmark.
  EXPECT_LE(cut_ms, kTimeoutMs + 1000) << "torque cut latency";
  EXPECT_FALSE(s.arm->torque_on());
  EXPECT_EQ(s.rt->torque_cut_lock_timeouts(), 0u);
  // The cut has been settled before the write returns.
  EXPECT_TRUE(testing::eventually([&] { return s.state() == SafeState::TorqueOff; }, 5s, 2ms));
  const int writes = s.arm->writes();
  s.arm->release_block();
  host.join();

  // The write that was under way is followed by a cut from the host thread.
  const auto calls = s.arm->torque_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_FALSE(calls.back().on);
  EXPECT_NE(calls.back().thread_name, "teleop-stall");
  EXPECT_FALSE(s.arm->torque_on());
  for (int i = 0; i < 20; ++i) s.command_tick(1.0f);
  EXPECT_EQ(s.state(), SafeState::TorqueOff);
  EXPECT_EQ(s.arm->writes(), writes + 1) << "only the blocked write landed";
  EXPECT_FALSE(s.arm->torque_on());
}

// A host stuck switching torque keeps the torque line: the stall watchdog's cut gives up
// after its bounded wait, and the host sees that as an event and a counter.
TEST(FollowerRuntimeLoopback, StallCutBlockedByAStuckTorqueCallIsReportedAndCounted) {
  auto cfg = base_config();
  cfg.safety.on_starvation = FailsafeAction::TorqueOff;
  cfg.safety.watchdog_timeout_s = 1.0;
  Session s(cfg);
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  for (int i = 0; i < 5; ++i) s.command_tick(1.0f);
  ASSERT_EQ(s.state(), SafeState::Active);
  (void)s.rt->take_events();

  // The operator falls silent: the tick's own watchdog asks for a cut, which the host's
  // torque_enable(false) never finishes; the host thread is stuck in it.
  s.arm->block_next_torque();
  std::thread host([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (s.arm->torque_calls().empty() && std::chrono::steady_clock::now() < until) {
      (void)s.rt->tick();
      std::this_thread::sleep_for(5ms);
    }
  });
  s.arm->wait_until_blocked();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (s.rt->torque_cut_lock_timeouts() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(s.rt->torque_cut_lock_timeouts(), 1u);
  s.arm->release_block();
  host.join();

  ASSERT_TRUE(s.rt->tick().ok());
  // The failsafe that asked for the cut was the operator's silence (starvation).
  EXPECT_FALSE(events_of<follower_effect::TorqueCutFailed>(s.rt->take_events()).empty());
  const Json rec = s.rt->runtime_record().value();
  EXPECT_GE(rec["torqueCutLockTimeouts"].get<std::uint64_t>(), 1u);
}

// Replies that come after their call gave up are kept for nobody: the table keeps the
// newest 256 and counts the ones it sheds.
TEST(FollowerRuntimeLoopback, LateRpcRepliesAreBounded) {
  Session s(base_config());
  ASSERT_TRUE(s.rt->connect().ok());
  const std::string pilot = s.pilot->transport->local_id();
  constexpr std::uint64_t kCalls = FollowerRuntime::kRpcReplyBound + 44;
  for (std::uint64_t i = 1; i <= kCalls; ++i) {
    auto r = s.rt->perform_rpc(pilot, "slow", 0.0, Json::object());
    ASSERT_FALSE(r.ok());
    (void)s.pilot->transport->publish_ctl(
        Json{{"op", "rpc_reply"}, {"id", i}, {"ok", true}, {"result", i}}, std::nullopt);
    ASSERT_TRUE(s.rt->tick().ok());
  }
  EXPECT_EQ(s.rt->rpc_replies_dropped(), 44u);
  EXPECT_EQ(s.rt->runtime_record().value()["rpcRepliesDropped"], 44u);
}

// A member without the lease floods the follower: past its allowance its messages are
// left unread (counted), it gets at most its reply allowance back, the holder keeps
// commanding the arm, and its e-stop still gets through.
TEST(FollowerRuntimeLoopback, AFloodFromANonHolderIsTurnedAwayAndCounted) {
  Session s(base_config());
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  auto other = std::make_shared<Pilot>(join_loopback(s.meeting.id(), "intruder"));
  other->transport->set_event_handler(other);
  const std::string robot = s.robot_t->local_id();
  const std::optional<std::vector<std::string>> to{std::vector<std::string>{robot}};
  constexpr std::uint64_t kSent = 3000;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < kSent; ++i) {
    switch (i % 3) {
      case 0:
        (void)other->transport->publish_ctl(Json{{"op", "claim"}}, to);
        break;
      case 1:
        (void)other->transport->publish_ctl(
            Json{{"op", "rpc"}, {"id", i}, {"method", "reset"}, {"participant", robot}}, to);
        break;
      default:
        (void)other->transport->send(Lane::Unreliable, encode_ping(PingFrame{i}));
        break;
    }
  }
  const double flood_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < 10; ++i) s.command_tick(1.0f);
  EXPECT_EQ(s.state(), SafeState::Active);
  EXPECT_GE(s.arm->writes_log().size(), 5u);

  const Json rec = s.rt->runtime_record().value();
  const std::uint64_t unread = rec["nonHolderMessagesDropped"].get<std::uint64_t>();
  const double allowance = kStrangerMessages.burst + kStrangerMessages.per_second * flood_s;
  EXPECT_LE(static_cast<double>(kSent - unread), allowance + 1.0);
  EXPECT_GE(kSent - unread, static_cast<std::uint64_t>(kStrangerMessages.burst));
  // Of the messages read, each got a reply or was counted as unanswered.
  std::uint64_t replies = 0;
  for (const auto& m : other->ctl_copy())
    replies += text_of(m, "participant") == other->transport->local_id();
  {
    std::lock_guard l(other->mu);
    replies += static_cast<std::uint64_t>(std::count(other->kinds.begin(), other->kinds.end(),
                                                     static_cast<std::uint8_t>(FrameKind::Pong)));
  }
  EXPECT_LE(static_cast<double>(replies),
            kStrangerReplies.burst + kStrangerReplies.per_second * 1.0);
  EXPECT_EQ(replies + rec["nonHolderRepliesDropped"].get<std::uint64_t>(), kSent - unread);

  // The allowance is long spent, but an e-stop is never turned away.
  (void)other->transport->publish_ctl(Json{{"op", "estop"}}, to);
  EXPECT_EQ(s.state(), SafeState::Estopped);
  other->transport->leave();
}

TEST(FollowerRuntimeLoopback, InboxKeepsTheNewestLinkReports) {
  Session s(base_config());
  for (int i = 0; i < 70; ++i) s.rt->events()->on_link(i % 2 == 0, "r" + std::to_string(i));
  const Json rec = s.rt->runtime_record().value();
  EXPECT_EQ(rec["queueHeld"], 64u);
  EXPECT_EQ(rec["queueDropped"], 6u);
  EXPECT_EQ(rec["type"], "teleopRuntime");
}

TEST(FollowerRuntimeLoopback, RpcFromTheLeaseHolderReachesTheHandler) {
  Session s(base_config());
  ASSERT_TRUE(s.rt->connect().ok());
  s.claim();
  int calls = 0;
  s.rt->register_rpc("home", [&](const std::string&, const Json& p) -> RpcOutcome {
    ++calls;
    return Json{{"at", p.value("speed", 0)}};
  });
  const Json req{{"op", "rpc"}, {"id", 7}, {"method", "home"}, {"payload", {{"speed", 3}}}};
  (void)s.pilot->transport->publish_ctl(req, std::nullopt);
  (void)s.pilot->transport->publish_ctl(req, std::nullopt);  // duplicate
  (void)s.pilot->transport->publish_ctl(
      Json{{"op", "rpc"}, {"id", 8}, {"method", "nope"}, {"payload", {}}}, std::nullopt);
  ASSERT_TRUE(s.rt->tick().ok());
  EXPECT_EQ(calls, 1);
  int ok = 0;
  std::vector<std::string> errors;
  for (const auto& m : s.pilot->ctl_copy()) {
    if (text_of(m, "op") != "rpc_reply") continue;
    if (m.value("ok", false))
      ++ok;
    else
      errors.push_back(text_of(m, "error"));
  }
  EXPECT_EQ(ok, 1);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "no handler for rpc method nope"),
            errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "duplicate request id"), errors.end());

  auto r = s.rt->perform_rpc(s.pilot->transport->local_id(), "calibrate", 0.0, Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "rpc calibrate to " + s.pilot->transport->local_id() + " timed out after 0s");
}

TEST(FollowerRuntimeLoopback, EpisodesFromPeersAndTheCloudGate) {
  const testing::TempDir dir("frt");
  auto cfg = base_config();
  cfg.cloud_recording = true;
  cfg.cloud_recording_timeout_s = 0.3;
  Session s(cfg);
  ASSERT_TRUE(s.rt->connect().ok());
  EpisodeRecorderConfig rc;
  rc.root = dir.path();
  auto rec =
      EpisodeRecorder::start(rc, SimArm::default_descriptor(), cfg.safety, std::nullopt, 1.7e9);
  ASSERT_TRUE(rec.ok());
  s.rt->start_recording(std::move(rec).value());
  EXPECT_EQ(s.rt->cloud_gate().state(), CloudRecordingState::Requested);
  // Episode requests act only from the lease holder or the active operator.
  s.claim();
  auto stranger = std::make_shared<Pilot>(join_loopback(s.meeting.id(), "stranger"));
  stranger->transport->set_event_handler(stranger);
  (void)stranger->transport->publish_rec(Json{{"op", "ep_req"}, {"action", "start"}});
  ASSERT_TRUE(s.rt->tick().ok());
  EXPECT_TRUE(events_of<runtime_effect::EpisodeRefused>(s.rt->take_events()).empty());
  stranger->transport->leave();
  // The gate holds episodes back until the recorder runs or times out.
  (void)s.pilot->transport->publish_rec(
      Json{{"op", "ep_req"}, {"action", "start"}, {"task", "pick"}});
  ASSERT_TRUE(s.rt->tick().ok());
  EXPECT_EQ(events_of<runtime_effect::EpisodeRefused>(s.rt->take_events()).size(), 1u);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(s.rt->tick().ok());
  EXPECT_EQ(s.rt->cloud_gate().state(), CloudRecordingState::Failed);
  (void)s.rt->take_events();

  (void)s.pilot->transport->publish_rec(Json{{"op", "ep_req"}, {"action", "start"}});
  ASSERT_TRUE(s.rt->tick().ok());
  auto eps = events_of<runtime_effect::Episode>(s.rt->take_events());
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].action, "start");
  EXPECT_EQ(eps[0].task, "");
  EXPECT_EQ(eps[0].episode_id.size(), 8u);
  (void)s.pilot->transport->publish_rec(
      Json{{"op", "ep_req"}, {"action", "end"}, {"success", "yes"}});
  ASSERT_TRUE(s.rt->tick().ok());
  eps = events_of<runtime_effect::Episode>(s.rt->take_events());
  ASSERT_GE(eps.size(), 1u);
  EXPECT_EQ(eps[0].action, "end");
  EXPECT_FALSE(eps[0].success.has_value());
  // The tick queued the close and went on; a later tick says when it is on disk.
  const std::string ended = eps[0].episode_id;
  bool closed = eps.size() == 2 && eps[1].action == "closed";
  ASSERT_TRUE(testing::eventually([&] {
    EXPECT_TRUE(s.rt->tick().ok());
    for (const auto& e : events_of<runtime_effect::Episode>(s.rt->take_events()))
      closed |= e.action == "closed" && e.episode_id == ended;
    return closed;
  }));
  EXPECT_TRUE(std::filesystem::exists(s.rt->recorder()->session_dir() / "episodes" / ended /
                                      "episode.json"));
  bool start_msg = false, end_msg = false;
  for (const auto& m : s.pilot->rec_copy()) {
    start_msg |= text_of(m, "kind") == "episode_start";
    end_msg |= text_of(m, "kind") == "episode_end" && m["success"].is_null();
  }
  EXPECT_TRUE(start_msg);
  EXPECT_TRUE(end_msg);
  s.rt->disconnect();
  EXPECT_FALSE(s.rt->recording());
}

// The "teleop-session" report's "episodes" and "telemetryErrors": every closed episode
// counts once, and a failed telemetry read counts without costing the observation.
TEST(FollowerRuntimeLoopback, SessionCountersCountClosedEpisodesAndFailedTelemetryReads) {
  const testing::TempDir dir("frt");
  auto cfg = base_config();
  cfg.observation_hz = 1000.0;
  cfg.telemetry_hz = 1000.0;  // every observation asks for telemetry
  Session s(cfg);
  ASSERT_TRUE(s.rt->connect().ok());
  auto counters = [&] {
    return s.rt->with_core([](FollowerCore& core) { return core.view().counters; }).value();
  };
  EpisodeRecorderConfig rc;
  rc.root = dir.path();
  auto rec =
      EpisodeRecorder::start(rc, SimArm::default_descriptor(), cfg.safety, std::nullopt, 1.7e9);
  ASSERT_TRUE(rec.ok());
  s.rt->start_recording(std::move(rec).value());
  ASSERT_TRUE(s.rt->start_episode("first").has_value());
  EXPECT_EQ(counters().episodes, 0u);                      // open, not yet closed
  ASSERT_TRUE(s.rt->start_episode("second").has_value());  // closes the first
  (void)s.rt->end_episode(true);
  (void)s.rt->end_episode(true);  // nothing open: nothing closes
  ASSERT_TRUE(s.rt->start_episode("third").has_value());
  s.rt->stop_recording();  // closes the third
  EXPECT_EQ(counters().episodes, 3u);

  EXPECT_EQ(counters().telemetry_errors, 0u);
  s.arm->set_fail_telemetry(true);
  const auto published = counters().states_published;
  const int reads = s.arm->telemetry_reads();
  ASSERT_TRUE(testing::eventually([&] {
    EXPECT_TRUE(s.rt->tick().ok());
    return s.arm->telemetry_reads() >= reads + 2;
  }));
  const auto c = counters();
  EXPECT_EQ(c.telemetry_errors, static_cast<std::uint64_t>(s.arm->telemetry_reads() - reads));
  EXPECT_EQ(c.states_published - published, c.telemetry_errors);
  s.arm->set_fail_telemetry(false);
  const auto errors = c.telemetry_errors;
  ASSERT_TRUE(testing::eventually([&] {
    EXPECT_TRUE(s.rt->tick().ok());
    return counters().states_published > c.states_published;
  }));
  EXPECT_EQ(counters().telemetry_errors, errors);
}

}  // namespace
}  // namespace teleop::follower_runtime_test

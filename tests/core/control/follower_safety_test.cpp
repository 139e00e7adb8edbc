// Safety faults of the follower core, each reached through the core's public
// operations: non-finite values on the wire, the deadman and the watchdog, the
// pose read back at connect and restore, the compensating cut, the pending cut,
// the watch clock, the RPC budget, episode requests, clock steps and sequence wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/control/follower_core_rig.hpp"
#include "support/follower_core_calls.hpp"

namespace teleop::follower_safety_test {
namespace {

using follower_test::effects_of;
using follower_test::Rig;
using S = SafeState;
using R = SafeStateReason;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

JointLimits limits3(double lo = -2.0, double hi = 2.0) {
  return {{"j1", {lo, hi}}, {"j2", {lo, hi}}, {"j3", {lo, hi}}};
}

SafetyConfig slew_safety(double slew, FailsafeAction on_starvation = FailsafeAction::TorqueOff) {
  SafetyConfig s;
  s.slew = Slew::uniform(slew);
  s.on_starvation = on_starvation;
  return s;
}

// Every frame the core hands out must decode at a conforming receiver.
void expect_decodable(const Rig& rig, const std::string& bytes, const char* what) {
  auto decoded = decode_frame(rig.schema(), bytes);
  EXPECT_TRUE(decoded.ok()) << what << ": " << (decoded.ok() ? "" : decoded.error().message());
}

void expect_messages_decodable(const Rig& rig, const std::vector<OutMessage>& messages) {
  for (const auto& m : messages) {
    if (m.lane == Lane::Control || m.message) continue;
    expect_decodable(rig, m.bytes, "outgoing frame");
  }
}

// Bad poses as the arm might read them back.
struct BadPose {
  const char* name;
  std::function<void(JointMap&)> spoil;
  bool finite_but_outside;  // limits only
};

const std::vector<BadPose>& bad_poses() {
  static const std::vector<BadPose> poses = {
      {"NaN joint", [](JointMap& p) { p["j2"] = kNaN; }, false},
      {"infinite joint", [](JointMap& p) { p["j2"] = kInf; }, false},
      {"missing joint", [](JointMap& p) { p.erase("j2"); }, false},
      {"outside the limits", [](JointMap& p) { p["j2"] = 50.0; }, true},
      {"beyond f32", [](JointMap& p) { p["j2"] = 1e300; }, false},
  };
  return poses;
}

// ---------------------------------------------------------------------------
// 1 and 3: connect refuses a pose that cannot be the slew reference.

TEST(FollowerSafetyPose, ConnectRefusesAnUnusablePose) {
  for (const auto& bad : bad_poses()) {
    SCOPED_TRACE(bad.name);
    Rig rig = Rig::make(slew_safety(0.1), limits3());
    JointMap pose = follower_test::pose(3, 0.5);
    bad.spoil(pose);
    EXPECT_TRUE(rig.core.pose_fault(pose).has_value());
    auto out = rig.core.on_connected(pose, 10.0, 0.0);
    EXPECT_FALSE(rig.core.view().connected);
    EXPECT_TRUE(effects_of<follower_effect::Connected>(out.effects).empty());
    EXPECT_EQ(rig.core.view().counters.poses_refused, 1u);
    EXPECT_FALSE(testing::tick_at(rig.core, 10.01).target.has_value());
    // A usable pose connects afterwards.
    rig.core.on_connected(follower_test::pose(3, 0.5), 10.02, 0.0);
    EXPECT_TRUE(rig.core.view().connected);
    EXPECT_EQ(rig.core.view().last_applied, follower_test::pose(3, 0.5));
  }
}

// Torque off, then arm() and a restore whose read-back pose is unusable: the
// restore fails, torque is cut again, and a later good restore gives every joint
// its slew reference.
TEST(FollowerSafetyPose, RestoreRefusesAnUnusablePoseAndCutsAgain) {
  for (const auto& bad : bad_poses()) {
    SCOPED_TRACE(bad.name);
    Rig rig = Rig::make(slew_safety(0.1), limits3());
    const std::uint32_t lease = rig.make_active();
    rig.core.check_stall(20.0);
    rig.core.resolve_torque_cut(true, std::nullopt);
    ASSERT_EQ(rig.core.view().state, S::TorqueOff);

    rig.core.arm();
    ASSERT_EQ(rig.core.view().torque_request, TorqueRequest::Restore);
    JointMap pose = follower_test::pose(3, 0.0);
    bad.spoil(pose);
    auto failed = rig.core.resolve_torque_cut(true, pose);
    EXPECT_EQ(effects_of<follower_effect::TorqueRestoreFailed>(failed.effects).size(), 1u);
    // Fault 4: torque_enable(true) went through, so the servos are cut again.
    EXPECT_EQ(rig.core.view().torque_request, TorqueRequest::Cut);
    EXPECT_TRUE(rig.core.view().torque_off);
    EXPECT_EQ(rig.core.view().state, S::TorqueOff);
    EXPECT_GE(rig.core.view().counters.poses_refused, 1u);
    for (const auto& [joint, v] : rig.core.view().last_applied)
      EXPECT_TRUE(std::isfinite(v)) << joint;
    // No write while torque is reported off and the cut is pending.
    testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, 20'000'000), 20.01);
    EXPECT_FALSE(testing::tick_at(rig.core, 20.02).target.has_value());
    rig.core.resolve_torque_cut(true, std::nullopt);
    EXPECT_EQ(rig.core.view().state, S::TorqueOff);
    EXPECT_EQ(rig.core.view().torque_request, TorqueRequest::None);

    // A good restore; the next command moves every joint by one slew step at most.
    rig.core.arm();
    rig.core.resolve_torque_cut(true, follower_test::pose(3, 0.0));
    ASSERT_FALSE(rig.core.view().torque_off);
    const auto again = *rig.claim("A");
    testing::frame_at(rig.core, "A", Rig::heartbeat(again, true, 21'000'000), 21.0);
    testing::frame_at(rig.core, "A", rig.command(1, again, rig.values(1.9f), 21'000'000), 21.0);
    auto t = testing::tick_at(rig.core, 21.01);
    ASSERT_TRUE(t.target.has_value());
    EXPECT_EQ(t.target->size(), 3u);
    for (const auto& [joint, v] : *t.target) EXPECT_NEAR(v, 0.1, 1e-12) << joint;
  }
}

// Both ways a restore can fail, and a failing compensating cut.
TEST(FollowerSafetyPose, EveryIncompleteRestoreCutsAgain) {
  struct Case {
    const char* name;
    bool enable_ok;
    std::optional<JointMap> read;
  };
  const Case cases[] = {
      {"read failed", true, std::nullopt},
      {"torque_enable failed", false, std::nullopt},
      {"partial read", true, JointMap{{"j1", 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make(slew_safety(0.1), limits3());
    rig.make_active();
    rig.core.check_stall(20.0);
    rig.core.resolve_torque_cut(true, std::nullopt);
    rig.core.arm();
    rig.core.resolve_torque_cut(c.enable_ok, c.read);
    EXPECT_EQ(rig.core.view().torque_request, TorqueRequest::Cut);
    EXPECT_TRUE(rig.core.view().torque_off);
  }
  // The compensating cut itself fails: the servos may be powered, so the core
  // stops reporting torque off, holds with no reference (no writes), and arm()
  // reads a pose back through a restore.
  Rig rig = Rig::make(slew_safety(0.1), limits3());
  const std::uint32_t lease = rig.make_active();
  rig.core.check_stall(20.0);
  rig.core.resolve_torque_cut(true, std::nullopt);
  rig.core.arm();
  rig.core.resolve_torque_cut(true, std::nullopt);
  auto cut = rig.core.resolve_torque_cut(false, std::nullopt);
  EXPECT_EQ(effects_of<follower_effect::TorqueCutFailed>(cut.effects).size(), 1u);
  EXPECT_FALSE(rig.core.view().torque_off);
  EXPECT_EQ(rig.core.view().state, S::Holding);
  EXPECT_EQ(rig.core.view().reason, R::RobotFault);
  testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, 20'000'000), 20.01);
  testing::frame_at(rig.core, "A", rig.command(1, lease, rig.values(1.0f), 20'000'000), 20.01);
  auto t = testing::tick_at(rig.core, 20.02);
  EXPECT_TRUE(!t.target.has_value() || t.target->empty());
  rig.core.arm();
  EXPECT_EQ(rig.core.view().torque_request, TorqueRequest::Restore);

  // torque_enable(true) itself failed: the servos stayed off, so a failing
  // compensating cut leaves torque reported off.
  Rig off = Rig::make(slew_safety(0.1), limits3());
  off.make_active();
  off.core.check_stall(20.0);
  off.core.resolve_torque_cut(true, std::nullopt);
  off.core.arm();
  off.core.resolve_torque_cut(false, std::nullopt);
  off.core.resolve_torque_cut(false, std::nullopt);
  EXPECT_TRUE(off.core.view().torque_off);
  EXPECT_EQ(off.core.view().state, S::TorqueOff);
}

TEST(FollowerSafetyClamp, NoJointWithoutAReference) {
  struct Case {
    const char* name;
    JointLimits limits;
    JointMap target, last, expect;
    std::uint64_t unreferenced;
  };
  const Case cases[] = {
      {"absent from last applied", {}, {{"a", 1.9}, {"b", 1.9}}, {{"b", 0.0}}, {{"b", 0.1}}, 1},
      {"empty last applied", {}, {{"a", 1.9}}, {}, {}, 1},
      {"last applied outside the envelope",
       {{"a", {-2.0, 2.0}}},
       {{"a", 1.0}},
       {{"a", 50.0}},
       {},
       1},
      {"inside the envelope", {{"a", {-2.0, 2.0}}}, {{"a", 50.0}}, {{"a", 1.95}}, {{"a", 2.0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClampResult r = clamp_targets(Slew::uniform(0.1), c.limits, c.target, c.last);
    ASSERT_EQ(r.target.size(), c.expect.size());
    for (const auto& [joint, v] : c.expect) EXPECT_NEAR(r.target.at(joint), v, 1e-12);
    EXPECT_EQ(r.unreferenced, c.unreferenced);
  }
}

// ---------------------------------------------------------------------------
// 1: no frame the follower sends carries a non-finite value.

TEST(FollowerSafetyWire, NonFiniteReadingsAreHeldAtTheLastFiniteReading) {
  struct Case {
    const char* name;
    double reading;
  };
  const Case cases[] = {{"NaN", kNaN}, {"+inf", kInf}, {"-inf", -kInf}, {"beyond f32", 1e300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make(slew_safety(0.1), limits3());
    rig.make_active();
    // No finite reading of j2 yet: the frame is not sent at all.
    JointMap first = follower_test::pose(3, 0.25);
    first["j2"] = c.reading;
    auto refused = rig.core.publish_state(first, std::nullopt, {}, 10.03, 0.0);
    EXPECT_TRUE(refused.frame.empty());
    EXPECT_EQ(rig.core.view().counters.states_refused, 1u);
    // A finite reading, then a non-finite one: held at the finite one.
    auto good = rig.core.publish_state(follower_test::pose(3, 0.25), std::nullopt, {}, 10.04, 0.0);
    expect_decodable(rig, good.frame, "good");
    JointMap spoiled = follower_test::pose(3, 0.5);
    spoiled["j2"] = c.reading;
    auto held = rig.core.publish_state(spoiled, std::nullopt, {}, 10.05, 0.0);
    ASSERT_FALSE(held.frame.empty());
    auto decoded = decode_frame(rig.schema(), held.frame);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const StateFrame& state = *std::get<Boxed<StateFrame>>(*decoded);
    EXPECT_FLOAT_EQ(state.joints.at(0), 0.5f);
    EXPECT_FLOAT_EQ(state.joints.at(1), 0.25f);
    EXPECT_DOUBLE_EQ(held.state.joints.at("j2"), 0.25);
    EXPECT_EQ(rig.core.view().counters.nonfinite_readings, 2u);
  }
}

// A NaN in the connect pose (refused now) or in the restore pose (refused now)
// never reaches the applied section or the record.
TEST(FollowerSafetyWire, NoStateFrameCarriesANonFiniteValue) {
  struct Case {
    const char* name;
    std::function<void(Rig&, std::uint32_t&)> setup;
  };
  const Case cases[] = {
      {"NaN connect pose",
       [](Rig& rig, std::uint32_t& lease) {
         JointMap bad = follower_test::pose(3, 0.0);
         bad["j2"] = kNaN;
         rig.core.on_connected(bad, 10.0, 0.0);
         lease = *rig.claim("A");
       }},
      {"NaN restore pose",
       [](Rig& rig, std::uint32_t& lease) {
         lease = rig.make_active();
         rig.core.check_stall(20.0);
         rig.core.resolve_torque_cut(true, std::nullopt);
         rig.core.arm();
         JointMap bad = follower_test::pose(3, 0.0);
         bad["j2"] = kNaN;
         rig.core.resolve_torque_cut(true, bad);
         rig.core.resolve_torque_cut(true, std::nullopt);
         rig.core.arm();
         rig.core.resolve_torque_cut(true, follower_test::pose(3, 0.0));
         lease = *rig.claim("A");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make(slew_safety(0.1), limits3());
    std::uint32_t lease = 0;
    c.setup(rig, lease);
    double now = 30.0;
    for (std::uint32_t seq = 1; seq <= 5; ++seq, now += 0.01) {
      testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, secs_to_us(now)), now);
      testing::frame_at(rig.core, "A", rig.command(seq, lease, rig.values(1.0f), secs_to_us(now)),
                        now);
      auto t = testing::tick_at(rig.core, now + 0.005);
      expect_messages_decodable(rig, t.messages);
      if (t.target) {
        for (const auto& [joint, v] : *t.target) EXPECT_TRUE(std::isfinite(v)) << joint;
        auto [rec, out] = rig.core.apply_targets(true, now + 0.006, 0.0);
        ASSERT_TRUE(rec.has_value());
        for (const auto& [joint, v] : rec->applied) EXPECT_TRUE(std::isfinite(v)) << joint;
        for (const auto& [joint, v] : rec->requested) EXPECT_TRUE(std::isfinite(v)) << joint;
      }
      auto pub =
          rig.core.publish_state(follower_test::pose(3, 0.0), std::nullopt, {}, now + 0.007, 0.0);
      expect_decodable(rig, pub.frame, "state");
    }
    for (const auto& [joint, v] : rig.core.view().last_applied)
      EXPECT_TRUE(std::isfinite(v)) << joint;
  }
}

// ---------------------------------------------------------------------------
// 2: with require_deadman the deadman gates the watchdog feed.

TEST(FollowerSafetyDeadman, OnlyAHeldDeadmanFeedsTheWatchdog) {
  struct Case {
    const char* name;
    bool require_deadman;
    bool deadman;
    bool chunks;
    S expect;
  };
  const Case cases[] = {
      {"released, commands", true, false, false, S::Holding},
      {"released, chunks", true, false, true, S::Holding},
      {"held, commands", true, true, false, S::Active},
      {"held, chunks", true, true, true, S::Active},
      {"not required, released", false, false, false, S::Active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SafetyConfig safety = slew_safety(0.5, FailsafeAction::Hold);
    safety.require_deadman = c.require_deadman;
    Rig rig = Rig::make(safety, limits3());
    const std::uint32_t lease = rig.make_active();
    // One heartbeat with the deadman state, then only commands (or chunks) for 1 s.
    testing::frame_at(rig.core, "A", Rig::heartbeat(lease, c.deadman, 10'030'000), 10.03);
    double now = 10.04;
    for (std::uint32_t seq = 1; seq <= 100; ++seq, now += 0.01) {
      const std::string frame =
          c.chunks
              ? rig.chunk(seq, lease, {rig.values(0.1f), rig.values(0.2f)}, 5'000, secs_to_us(now))
              : rig.command(seq, lease, rig.values(0.1f), secs_to_us(now));
      testing::frame_at(rig.core, "A", frame, now);
      auto t = testing::tick_at(rig.core, now + 0.001);
      if (t.target) rig.core.apply_targets(true, now + 0.002, 0.0);
    }
    EXPECT_EQ(rig.core.view().state, c.expect);
    if (c.expect == S::Holding) {
      EXPECT_EQ(rig.core.view().reason, R::Starvation);
    }
  }
}

// Commands that arrive before the deadman heartbeat are accepted but do not move
// the arm: they are not reported as applied until a tick writes their target.
TEST(FollowerSafetyDeadman, AppliedSeqReportsOnlyWrittenCommands) {
  Rig rig = Rig::make(slew_safety(0.5, FailsafeAction::Hold), limits3());
  rig.connect();
  const auto lease = *rig.claim("A");
  testing::frame_at(rig.core, "A", Rig::heartbeat(lease, false, 10'000'000), 10.0);
  testing::frame_at(rig.core, "A", rig.command(1, lease, rig.values(0.3f), 10'000'000), 10.0);
  auto held = testing::tick_at(rig.core, 10.01);
  EXPECT_TRUE(held.accepted.has_value());
  EXPECT_FALSE(held.target.has_value());
  EXPECT_EQ(rig.core.view().applied_seq, -1);
  auto pub = rig.core.publish_state(follower_test::pose(3), std::nullopt, {}, 10.011, 0.0);
  EXPECT_EQ(pub.state.applied_seq, -1);
  // The deadman heartbeat arrives: the command's target is written and applied.
  testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, 10'020'000), 10.02);
  auto active = testing::tick_at(rig.core, 10.03);
  ASSERT_TRUE(active.target.has_value());
  EXPECT_NEAR(active.target->at("j1"), 0.3, 1e-6);
  EXPECT_EQ(rig.core.view().applied_seq, 1);
}

// ---------------------------------------------------------------------------
// 5: a pending cut blocks promotion and every write until it is done.

TEST(FollowerSafetyCut, PendingCutBlocksWrites) {
  Rig rig = Rig::make(slew_safety(0.1), limits3());
  const std::uint32_t lease = rig.make_active();
  // The stall thread: HOLDING and a cut requested; it runs outside the core lock.
  rig.core.check_stall(11.0);
  ASSERT_EQ(rig.core.view().torque_request, TorqueRequest::Cut);
  // The host ticks again, fed, while the cut is in progress.
  for (std::uint32_t seq = 1; seq <= 10; ++seq) {
    const double now = 11.0 + seq * 0.01;
    testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, secs_to_us(now)), now);
    testing::frame_at(rig.core, "A", rig.command(seq, lease, rig.values(0.5f), secs_to_us(now)),
                      now);
    auto t = testing::tick_at(rig.core, now + 0.001);
    EXPECT_FALSE(t.target.has_value()) << "tick " << seq;
    EXPECT_NE(rig.core.view().state, S::Active);
  }
  rig.core.resolve_torque_cut(true, std::nullopt);
  EXPECT_EQ(rig.core.view().state, S::TorqueOff);
  EXPECT_TRUE(rig.core.view().torque_off);
}

// ---------------------------------------------------------------------------
// 6: the command watchdog runs while a host-driven session clock stands still.

TEST(FollowerSafetyWatchdog, RunsOnTheMonotonicClock) {
  struct Case {
    const char* name;
    double session_step;
    double mono_step;
    S expect;
  };
  const Case cases[] = {
      {"session clock stands still", 0.0, 0.01, S::Holding},
      {"session clock runs", 0.01, 0.01, S::Holding},
      {"session clock runs, machine clock still", 0.01, 0.0, S::Holding},
      {"both still", 0.0, 0.0, S::Active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make(slew_safety(0.1, FailsafeAction::Hold), limits3());
    rig.connect(0.0, 0.0);
    const auto lease = *rig.claim("A");
    rig.core.on_frame("A", Rig::heartbeat(lease, true, 0), 0.0, 1000.0);
    TickOutput step;
    rig.core.tick(0.0, 1000.0, step);
    ASSERT_EQ(rig.core.view().state, S::Active);
    // The operator falls silent for 2 s of ticks.
    for (int i = 1; i <= 200; ++i)
      rig.core.tick(i * c.session_step, 1000.0 + i * c.mono_step, step);
    EXPECT_EQ(rig.core.view().state, c.expect);
  }
}

// ---------------------------------------------------------------------------
// 7: RPC work per tick is bounded; episode requests need the lease or the role.

TEST(FollowerSafetyRpc, BudgetPerTickAndBoundedQueue) {
  Rig rig = Rig::make();
  rig.connect();
  ASSERT_TRUE(rig.claim("A"));  // the holder's requests pass no allowance
  constexpr std::size_t kSent = 1000;
  std::size_t released = 0;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kSent; ++i) {
    auto out = rig.core.on_control(
        "A", follower_control::Rpc{RpcRequest{i + 1, "set_task", Json{{"task", "x"}}}});
    released += effects_of<follower_effect::RpcRequest>(out.effects).size();
    for (const auto& msg : follower_test::control_messages(out.messages)) {
      if (msg.value("error", "") == kRpcQueueFull) ++refused;
    }
  }
  EXPECT_EQ(released, kRpcBudgetPerTick);
  EXPECT_EQ(rig.core.view().rpc_queue.size(), kRpcQueueCapacity);
  EXPECT_EQ(refused, kSent - kRpcBudgetPerTick - kRpcQueueCapacity);
  EXPECT_EQ(rig.core.view().counters.rpc_refused, refused);
  // Each tick releases at most the budget, oldest first.
  std::uint64_t next_id = kRpcBudgetPerTick + 1;
  for (int tick = 0; tick < 40; ++tick) {
    auto t = testing::tick_at(rig.core, 10.01 + tick * 0.01);
    const auto reqs = effects_of<follower_effect::RpcRequest>(t.effects);
    EXPECT_LE(reqs.size(), kRpcBudgetPerTick);
    for (const auto& r : reqs) EXPECT_EQ(r.id, next_id++);
  }
  EXPECT_EQ(rig.core.view().rpc_queue.size(), 0u);
  EXPECT_EQ(next_id, kRpcBudgetPerTick + kRpcQueueCapacity + 1);
}

// The lease holder's requests go ahead of everyone else's: others take at most half of a
// tick's budget at once and queue behind the holder; a full queue gives up their newest.
TEST(FollowerSafetyRpc, TheHolderNeverWaitsBehindOthers) {
  Rig rig = Rig::make();
  rig.connect();
  ASSERT_TRUE(rig.claim("A"));
  auto ask = [&](const std::string& who, std::uint64_t id) {
    return rig.core.on_control(who,
                               follower_control::Rpc{RpcRequest{id, "set_task", Json::object()}});
  };
  auto released = [](const FollowerOutbox& out) {
    std::vector<std::uint64_t> ids;
    for (const auto& r : effects_of<follower_effect::RpcRequest>(out.effects)) ids.push_back(r.id);
    return ids;
  };
  // Two others spend half the budget; the rest of theirs waits.
  EXPECT_EQ(released(ask("B", 1)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(released(ask("C", 2)), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(released(ask("B", 3)).empty());
  // The holder still gets the other half at once, then queues ahead of B's request.
  EXPECT_EQ(released(ask("A", 10)), std::vector<std::uint64_t>{10});
  EXPECT_EQ(released(ask("A", 11)), std::vector<std::uint64_t>{11});
  EXPECT_TRUE(released(ask("A", 12)).empty());
  auto t = testing::tick_at(rig.core, 10.01);
  std::vector<std::uint64_t> order;
  for (const auto& r : effects_of<follower_effect::RpcRequest>(t.effects)) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{12, 3}));

  // A queue full of the holder's requests and one of B's: the next of the holder's takes
  // B's place, and B is told the queue was full.
  testing::tick_at(rig.core, 10.02);
  for (std::uint64_t id = 100; id < 100 + kRpcBudgetPerTick; ++id) ask("A", id);
  ask("B", 50);
  for (std::uint64_t id = 200; id < 200 + kRpcQueueCapacity - 1; ++id) ask("A", id);
  ASSERT_EQ(rig.core.view().rpc_queue.size(), kRpcQueueCapacity);
  auto out = ask("A", 999);
  std::vector<Json> refusals;
  for (const auto& m : follower_test::control_messages(out.messages)) refusals.push_back(m);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].value("participant", ""), "B");
  EXPECT_EQ(refusals[0].value("error", ""), kRpcQueueFull);
  EXPECT_EQ(rig.core.view().rpc_queue.size(), kRpcQueueCapacity);
}

// A member without the lease floods the follower with one kind of message between every
// two ticks while the holder commands it: the member gets at most the allowance's replies
// per tick and per second (requests that reach the host count as replies), the holder's
// command is applied every tick, and everything else is dropped and counted.
TEST(FollowerSafetyFlood, AMemberWithoutTheLeaseGetsItsAllowanceOnly) {
  enum class Kind { SetTask, LeaseRpc, Claim, HandOver, Ping };
  struct Case {
    const char* name;
    Kind kind;
    const char* key;     // of the reply's text checked
    const char* expect;  // the text every reply carries
  };
  const Case cases[] = {
      {"set_task", Kind::SetTask, nullptr, nullptr},
      {"rpc needing the lease", Kind::LeaseRpc, "error", "rpc reset requires the lease"},
      {"claim", Kind::Claim, "reason", "held"},
      {"set_active_operator", Kind::HandOver, "reason", "not_entitled"},
      {"ping", Kind::Ping, nullptr, nullptr},
  };
  constexpr int kTicks = 200;  // 2 s at 100 Hz
  constexpr int kPerTick = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make(slew_safety(0.5), limits3());
    const std::uint32_t lease = rig.make_active(10.0);
    std::uint64_t id = 0;
    std::uint64_t answered = 0;
    std::uint64_t most_in_a_tick = 0;
    for (int t = 0; t < kTicks; ++t) {
      const double now = 10.05 + 0.01 * t;
      std::uint64_t this_tick = 0;
      const auto count = [&](const std::vector<FollowerEffect>& effects,
                             const std::vector<OutMessage>& messages) {
        for (const auto& r : effects_of<follower_effect::RpcRequest>(effects))
          this_tick += r.peer == "B" ? 1 : 0;
        for (const auto& m : follower_test::control_messages(messages)) {
          if (m.value("participant", "") != "B") continue;
          ++this_tick;
          if (c.key) {
            EXPECT_EQ(m.value(c.key, ""), c.expect);
          }
        }
        for (const auto& m : messages) {
          if (m.lane == Lane::Unreliable && !m.bytes.empty() &&
              m.bytes[0] == static_cast<char>(FrameKind::Pong))
            ++this_tick;
        }
      };
      testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, secs_to_us(now)), now);
      testing::frame_at(rig.core, "A",
                        rig.command(static_cast<std::uint32_t>(t + 1), lease,
                                    rig.values(0.01f * static_cast<float>(t % 7)), secs_to_us(now)),
                        now);
      for (int k = 0; k < kPerTick; ++k) {
        FollowerOutbox out;
        switch (c.kind) {
          case Kind::SetTask:
            out = rig.core.on_control(
                "B", follower_control::Rpc{RpcRequest{++id, "set_task", Json::object()}});
            break;
          case Kind::LeaseRpc:
            out =
                rig.core.on_control("B", follower_control::Rpc{RpcRequest{++id, "reset", Json()}});
            break;
          case Kind::Claim:
            out = rig.core.on_control("B", follower_control::Claim{});
            break;
          case Kind::HandOver:
            out = rig.core.on_control("B", follower_control::SetActiveOperator{"B"});
            break;
          case Kind::Ping:
            out = testing::frame_at(rig.core, "B", encode_ping(PingFrame{++id}), now + 0.001);
            break;
        }
        count(out.effects, out.messages);
      }
      auto step = testing::tick_at(rig.core, now + 0.005);
      count(step.effects, step.messages);
      ASSERT_TRUE(step.target.has_value()) << "tick " << t;
      auto [record, applied] = rig.core.apply_targets(true, now + 0.005, now * 1000.0);
      ASSERT_TRUE(record.has_value()) << "tick " << t;
      EXPECT_EQ(record->command_id, static_cast<std::uint64_t>(t + 1 + 1000)) << "tick " << t;
      answered += this_tick;
      most_in_a_tick = std::max(most_in_a_tick, this_tick);
    }
    EXPECT_EQ(rig.core.view().state, S::Active);
    EXPECT_EQ(rig.core.view().lease_holder, std::optional<std::string>("A"));
    EXPECT_LE(most_in_a_tick, kStrangerReplies.per_step);
    const double seconds = 0.01 * kTicks;
    EXPECT_LE(static_cast<double>(answered),
              kStrangerReplies.burst + kStrangerReplies.per_second * seconds + 1.0);
    EXPECT_GE(static_cast<double>(answered), kStrangerReplies.per_second * seconds * 0.5);
    EXPECT_EQ(rig.core.view().stranger_replies.refused(),
              static_cast<std::uint64_t>(kTicks) * kPerTick - answered);
  }
}

TEST(FollowerSafetyRpc, EpisodeRequestsNeedTheLeaseOrTheRole) {
  Rig rig = Rig::make();
  rig.connect();
  EXPECT_FALSE(rig.core.admit_episode_request("A"));  // nobody holds anything yet
  rig.claim("A");
  struct Case {
    const char* sender;
    bool admitted;
  };
  const Case cases[] = {{"A", true}, {"B", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(rig.core.admit_episode_request(c.sender), c.admitted);
  }
  rig.core.on_control("host", follower_control::SetActiveOperator{"C"}, ControlOrigin::Host);
  EXPECT_TRUE(rig.core.admit_episode_request("C"));
  EXPECT_EQ(rig.core.view().counters.episode_requests_refused, 3u);
}

// ---------------------------------------------------------------------------
// 8: a command stamped in the future does not make later commands stale, and the
// sequence keeps flowing past 0xFFFFFFFF.

TEST(FollowerSafetyIntake, FutureStampDoesNotPoisonTheClockEstimate) {
  struct Case {
    const char* name;
    std::vector<double> offsets_s;  // added to the send stamp of commands 1..n
    std::size_t expect_stale;
  };
  std::vector<double> step(20, 100.0);  // the sender's clock moved 100 s forward for good
  const Case cases[] = {
      {"one future stamp", {0.0, 100.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 1},
      {"a clock step is confirmed", step, kOneWayStepConfirm - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make(slew_safety(1.0, FailsafeAction::Hold), limits3());
    const std::uint32_t lease = rig.make_active();
    testing::frame_at(rig.core, "A", rig.command(1, lease, rig.values(0.0f), 10'030'000), 10.03);
    testing::tick_at(rig.core, 10.031);
    const std::uint64_t stale_before = rig.core.view().counters.stale_commands;
    double now = 10.04;
    std::uint32_t seq = 2;
    for (double offset : c.offsets_s) {
      testing::frame_at(rig.core, "A",
                        rig.command(seq++, lease, rig.values(0.0f), secs_to_us(now + offset)), now);
      testing::tick_at(rig.core, now + 0.001);
      now += 0.01;
    }
    // Then the stream continues normally (on the sender's current clock).
    const double tail_offset = c.offsets_s.back();
    for (int i = 0; i < 20; ++i) {
      testing::frame_at(rig.core, "A",
                        rig.command(seq++, lease, rig.values(0.0f), secs_to_us(now + tail_offset)),
                        now);
      testing::tick_at(rig.core, now + 0.001);
      now += 0.01;
    }
    EXPECT_EQ(rig.core.view().counters.stale_commands - stale_before, c.expect_stale);
  }
}

// After this process stood still for 3 s, the commands sent meanwhile arrive at once:
// none of them may be applied, whether they fill the one-way ring or follow a new
// lease of the same sender; the first command sent after the stall is.
TEST(FollowerSafetyIntake, BacklogAfterAStallIsNeverApplied) {
  struct Case {
    const char* name;
    bool reclaim;        // the holder's lease is released and granted again before the backlog
    double read_step_s;  // between two frames of the backlog as this host reads them
    bool late_before_stop = false;  // the last frame before the stop arrived 60 ms late
  };
  const Case cases[] = {
      {"backlog read in one burst", false, 0.00001},
      {"backlog after a new lease of the same sender", true, 0.00001},
      // A loaded host reads the backlog over 2.5 s, longer than a lasting rise takes to
      // confirm: the backlog's delay keeps falling, so it never becomes the base.
      {"backlog read slowly", false, 0.0042},
      // A late frame just before the stop begins a run of high samples; the stop's 3 s
      // without any sample must not count as that level holding.
      {"late frame just before the stop", false, 0.00001, true},
      {"late frame just before the stop, backlog read slowly", false, 0.0042, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make(slew_safety(1.0, FailsafeAction::Hold), limits3());
    std::uint32_t lease = rig.make_active();
    std::uint32_t seq = 1;
    std::map<std::uint32_t, double> sent_at;
    auto send = [&](double sent, double at) {
      sent_at[seq] = sent;
      if (seq % 4 == 0)
        testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, secs_to_us(sent)), at);
      testing::frame_at(rig.core, "A",
                        rig.command(seq++, lease, rig.values(0.0f), secs_to_us(sent)), at);
    };
    double t = 10.03;
    for (; t < 11.03; t += 0.005) {  // 1 s of a 200 Hz stream, 2 ms one way
      send(t, t + 0.002);
      testing::tick_at(rig.core, t + 0.003);
    }
    if (c.late_before_stop) {
      send(t, t + 0.062);
      t += 0.005;
    }
    const double stop = t;
    const double resume = stop + 3.0;
    EXPECT_FALSE(rig.core.check_stall(resume).effects.empty());
    EXPECT_EQ(rig.core.view().state, S::Holding);
    if (c.reclaim) {
      rig.core.on_control("A", follower_control::Release{lease});
      lease = *rig.claim("A");
      seq = 1;
    }
    const std::uint32_t first_fresh_seq = seq + 600;
    // Applied commands older than the safety block allows (100 ms); the last of the
    // backlog, sent just before the resume, are young enough.
    // Nor do its heartbeats take the arm out of HOLDING while all it has read is old.
    std::size_t stale_applied = 0;
    std::size_t active_on_stale = 0;
    double at = resume;
    for (int i = 0; i < 600; ++i, at += c.read_step_s) {  // the 3 s backlog
      send(stop + 0.005 * i, at);
      if (i % 50 == 49) {
        auto step = testing::tick_at(rig.core, at);
        if (step.accepted && at - sent_at[step.accepted->seq] > 0.1) ++stale_applied;
        if (at - (stop + 0.005 * i) > 0.1 && rig.core.view().state == S::Active) ++active_on_stale;
      }
    }
    EXPECT_EQ(stale_applied, 0u);
    EXPECT_EQ(active_on_stale, 0u);
    std::optional<std::uint32_t> first_applied;
    for (double fresh = at + 0.01; fresh < at + 0.1; fresh += 0.005) {
      send(fresh, fresh + 0.002);
      auto step = testing::tick_at(rig.core, fresh + 0.003);
      if (step.accepted && !first_applied) first_applied = step.accepted->seq;
    }
    EXPECT_EQ(first_applied, std::optional<std::uint32_t>(first_fresh_seq));
    EXPECT_EQ(rig.core.view().state, S::Active);
  }
}

TEST(FollowerSafetyIntake, SequenceWrapsPastTheTop) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> seqs;
    std::size_t accepted;
  };
  const Case cases[] = {
      {"wrap", {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 2u}, 5},
      {"wrap with a gap", {0xFFFFFFF0u, 3u, 4u}, 3},
      {"old sequence after wrap is a reorder", {0xFFFFFFFFu, 0u, 0xFFFFFFFEu, 1u}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make(slew_safety(1.0, FailsafeAction::Hold), limits3());
    const std::uint32_t lease = rig.make_active();
    std::size_t accepted = 0;
    double now = 10.03;
    for (std::uint32_t seq : c.seqs) {
      testing::frame_at(rig.core, "A", rig.command(seq, lease, rig.values(0.0f), secs_to_us(now)),
                        now);
      auto t = testing::tick_at(rig.core, now + 0.001);
      if (t.accepted) {
        ++accepted;
        EXPECT_EQ(t.accepted->seq, seq);
      }
      now += 0.01;
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(rig.core.view().state, S::Active);
  }
}

}  // namespace
}  // namespace teleop::follower_safety_test

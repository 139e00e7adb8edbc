// Every cell of the follower's safe-state transition table, reached through the
// core's public operations. While the servos are released the core never reports
// a torque-on state, so lease loss, transport loss, reconnects and fed ticks leave
// TORQUE_OFF in place; only a successful restore leaves it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/control/follower_core_rig.hpp"
#include "support/follower_core_calls.hpp"

namespace teleop::follower_core_transitions_test {
namespace {

using follower_test::Rig;
using S = SafeState;
using R = SafeStateReason;

// Checks the follower core's safe-state transitions one cell at a time, a cell being one public
// operation applied in one start state. For each row of table(), the first test builds a new
// Fixture, lets reach() bring it to the start state, runs the row's setup, notes state and reason,
// calls run_op() and compares what the core's view then shows. No cell sees another's leftovers.
// Order matters for torque: a cut or restore has to be requested before resolve_torque_cut() can
// settle it. The remaining tests drive a core through longer sequences, where effect order,
// counters, exact thresholds or several steps in a row matter.
enum class Start { Disconnected, Holding, Active, Estopped, EstoppedTorqueOff, TorqueOff };

// The switch has a case for each enumerator and no default, so a compiler with switch warnings on
// reports a new start state that has no name here.
const char* start_name(Start s) {
  switch (s) {
    case Start::Disconnected:
      return "DISCONNECTED";
    case Start::Holding:
      return "HOLDING";
    case Start::Active:
      return "ACTIVE";
    case Start::Estopped:
      return "ESTOPPED";
    case Start::EstoppedTorqueOff:
      return "ESTOPPED(torque off)";
    case Start::TorqueOff:
      return "TORQUE_OFF";
  }
  return "?";
}

// Brings a TorqueOff-policy core (torque control present) to a start state; the
// lease is held by "A" afterwards, but in the e-stopped states. Times: connect at 10 s, ticks
// at 10.02 s.
struct Fixture {
  Rig rig = Rig::make(follower_test::torque_off_safety());
  // Stays 0 in the e-stopped starts, where no claim succeeds; the "release" and "tick_fed" rows
  // from ESTOPPED therefore send lease 0.
  std::uint32_t lease = 0;

  // Releasing torque takes two steps: the stall only raises the request, and the state changes
  // once resolve_torque_cut() reports the cut as done. A cut needs no pose, hence the nullopt;
  // only a restore hands one back.
  void to_torque_off() {
    rig.connect();
    rig.core.check_stall(11.0);  // stalled: HOLDING, cut requested
    rig.core.resolve_torque_cut(true, std::nullopt);
    ASSERT_EQ(rig.core.view().state, S::TorqueOff);
    ASSERT_TRUE(rig.core.view().torque_off);
  }

  // Call it once, on a new Fixture, since it assumes a core that has not connected yet. gtest's
  // ASSERT macros need a void function and return from that function alone, so the caller carries
  // on after a failure here.
  void reach(Start start) {
    switch (start) {
      // The core stays unconnected, yet the claim below still succeeds. That gives the
      // "enter_safe" and "release" rows from DISCONNECTED a holder to lose, and so a LeaseLost
      // entry into HOLDING.
      case Start::Disconnected:
        break;
      case Start::Holding:
        rig.connect();
        break;
      case Start::Active:
        lease = rig.make_active();
        break;
      case Start::Estopped:
        rig.connect();
        rig.core.estop_drain("test");
        break;
      case Start::EstoppedTorqueOff:
        // The state reads ESTOPPED as in the case above, but torque_off stays set. That flag
        // decides whether clear_estop() goes straight to HOLDING or first asks for a restore.
        to_torque_off();
        rig.core.estop_drain("test");
        break;
      case Start::TorqueOff:
        to_torque_off();
        break;
    }
    // While e-stopped nobody holds the lease, and a claim is refused.
    if (start == Start::Estopped || start == Start::EstoppedTorqueOff) {
      ASSERT_FALSE(rig.claim("A").has_value());
      ASSERT_FALSE(rig.core.view().lease_holder.has_value());
      return;
    }
    // make_active() has already taken the lease, so only the other starts claim here. value()
    // throws on a refused claim rather than letting the cell run with lease 0.
    if (!rig.core.view().lease) lease = rig.claim("A").value();
    ASSERT_EQ(rig.core.view().lease_holder, std::optional<std::string>("A"));
  }
};

// Same compares state and reason with the values before the operation but lets the core emit
// effects. Refused also demands an empty outbox. Unreachable cells are skipped before a Fixture is
// built.
enum class Expect { Becomes, Same, Refused, Unreachable };

struct Cell {
  const char* op;
  Start start;
  Expect expect;
  // state and reason are compared only for Expect::Becomes; the {} that other rows put here is a
  // placeholder to get to prepare and check.
  S state = S::Disconnected;
  R reason = R::None;
  // Extra setup before the operation (pending torque requests).
  std::function<void(Fixture&)> prepare = nullptr;
  // Extra check after it.
  std::function<void(Fixture&, const FollowerOutbox&)> check = nullptr;
};

// Turns a row's operation name into a call on the core and returns what the core emitted. Tick
// results are cut down to effects and messages so that they can be judged like the other
// operations.
FollowerOutbox run_op(Fixture& f, const std::string& op) {
  auto& core = f.rig.core;
  if (op == "on_connected") return core.on_connected(follower_test::pose(3), 12.0, 2.0e6);
  if (op == "enter_safe") return core.on_control("A", follower_control::Left{});
  // One millisecond past the limit, which is enough because the threshold is strict. Reading both
  // parts from the view keeps this right when the configured timeout changes.
  if (op == "check_stall")
    return core.check_stall(core.view().last_tick + core.view().safety.watchdog_timeout_s + 0.001);
  if (op == "estop") return core.estop_drain("panel");
  if (op == "clear_estop") return core.clear_estop();
  if (op == "arm") return core.arm();
  // Settles whichever request is pending, cut or restore. The 0.25 pose matters only for a
  // restore: torque_back_on looks for it in last_applied, which shows that the read-back became
  // the new reference.
  if (op == "resolve_ok") return core.resolve_torque_cut(true, follower_test::pose(3, 0.25));
  if (op == "resolve_failed") return core.resolve_torque_cut(false, std::nullopt);
  if (op == "on_transport") return core.on_transport(false, "ice");
  // Releases the lease number kept in the fixture, so any setup that claims again must store the
  // new number in f.lease.
  if (op == "release") return core.on_control("A", follower_control::Release{f.lease});
  if (op == "tick_expired") {
    auto t = testing::tick_at(core, 20.0);  // far beyond the last feed
    return FollowerOutbox{std::move(t.effects), std::move(t.messages)};
  }
  // Sends a heartbeat with the deadman held at 10.5 s and ticks 10 ms later, so the watchdog is
  // fed when the core decides on promotion.
  if (op == "tick_fed") {
    testing::frame_at(core, "A", Rig::heartbeat(f.lease, true, 0), 10.5);
    auto t = testing::tick_at(core, 10.51);
    return FollowerOutbox{std::move(t.effects), std::move(t.messages)};
  }
  // Without this failure a mistyped name would return an empty outbox with nothing changed, and a
  // Refused row would pass.
  ADD_FAILURE() << "unknown op " << op;
  return {};
}

// When the cut succeeds, the request's reason becomes the state's reason: the HOLDING row ends in
// TORQUE_OFF with Stalled.
void request_cut(Fixture& f) {
  // A stall from HOLDING asks for a cut (reason stalled) without leaving HOLDING.
  f.rig.core.check_stall(f.rig.core.view().last_tick + 5.0);
}

void cut_pending(Fixture& f) { EXPECT_EQ(f.rig.core.view().torque_request, TorqueRequest::Cut); }
// The marker records which call asked for the restore, and so where its success leads:
// ResumeAfterRestore comes from arm() and ends in HOLDING with None, ClearEstopAfterRestore comes
// from clear_estop() and ends in HOLDING with Manual.
void restore_pending(TorqueRequest want, R marker, Fixture& f) {
  EXPECT_EQ(f.rig.core.view().torque_request, want);
  EXPECT_EQ(f.rig.core.view().torque_request_reason, marker);
}

// An operation and start may appear in several rows that differ in their setup: "resolve_ok" from
// TORQUE_OFF runs with a pending cut, with a pending restore, and with a restore overtaken by an
// e-stop. The lambdas capture nothing, so the returned rows stay valid after this function ends.
std::vector<Cell> table() {
  auto restore7 = [](Fixture& f, const FollowerOutbox&) {
    restore_pending(TorqueRequest::Restore, R::ResumeAfterRestore, f);
  };
  auto restore8 = [](Fixture& f, const FollowerOutbox&) {
    restore_pending(TorqueRequest::Restore, R::ClearEstopAfterRestore, f);
  };
  // The state alone does not prove this: ESTOPPED reads the same with torque on or off.
  auto torque_still_off = [](Fixture& f, const FollowerOutbox&) {
    EXPECT_TRUE(f.rig.core.view().torque_off);
  };
  auto cut_requested = [](Fixture& f, const FollowerOutbox&) { cut_pending(f); };
  auto torque_back_on = [](Fixture& f, const FollowerOutbox&) {
    EXPECT_FALSE(f.rig.core.view().torque_off);
    EXPECT_EQ(f.rig.core.view().last_applied, follower_test::pose(3, 0.25));
  };
  // check_stall() is refused while e-stopped, so the cut has to be requested outside that state:
  // clear to HOLDING, claim, stall, then e-stop again. The cut is still pending afterwards, and
  // settling it releases the servos while the state stays ESTOPPED.
  auto cut_then_estop = [](Fixture& f) {
    f.rig.core.clear_estop();
    f.lease = f.rig.claim("A").value();
    request_cut(f);
    f.rig.core.estop_drain("x");
  };
  auto cut_in_torque_off = [](Fixture& f) {
    // A failsafe entry while released asks for another cut; the state stays.
    f.rig.core.on_control("A", follower_control::Left{});
    // Left gave up the lease, so "A" claims again and the fixture keeps the new number.
    f.lease = f.rig.claim("A").value();
    // Guards the row itself: with no cut pending, resolve_torque_cut() would be refused, and both
    // Same and torque_still_off would pass without testing anything.
    cut_pending(f);
  };
  auto arm_restore = [](Fixture& f) { f.rig.core.arm(); };
  // The e-stop arrives while arm()'s restore is pending. The state before the operation is noted
  // after this setup, so Same means ESTOPPED here although the row starts from TORQUE_OFF: torque
  // returns, but the resume to HOLDING does not happen.
  auto arm_then_estop = [](Fixture& f) {
    f.rig.core.arm();
    f.rig.core.estop_drain("x");
  };
  auto clear_restore = [](Fixture& f) { f.rig.core.clear_estop(); };
  // Adding both counts lets one check serve cuts and restores: a failed cut gives 1 + 0, a failed
  // restore 0 + 1.
  auto failed_outbox = [](Fixture&, const FollowerOutbox& out) {
    EXPECT_EQ(
        follower_test::effects_of<follower_effect::TorqueCutFailed>(out.effects).size() +
            follower_test::effects_of<follower_effect::TorqueRestoreFailed>(out.effects).size(),
        1u);
  };

  return {
      // on_connected
      {"on_connected", Start::Disconnected, Expect::Becomes, S::Holding, R::Starvation},
      {"on_connected", Start::Holding, Expect::Same},
      {"on_connected", Start::Active, Expect::Becomes, S::Holding, R::Starvation},
      {"on_connected", Start::Estopped, Expect::Same},
      {"on_connected", Start::TorqueOff, Expect::Same, {}, {}, nullptr, torque_still_off},
      // enter_safe (through the holder leaving)
      {"enter_safe", Start::Disconnected, Expect::Becomes, S::Holding, R::LeaseLost},
      {"enter_safe", Start::Holding, Expect::Same, {}, {}, nullptr, cut_requested},
      {"enter_safe", Start::Active, Expect::Becomes, S::Holding, R::LeaseLost, nullptr,
       cut_requested},
      {"enter_safe", Start::Estopped, Expect::Same},
      {"enter_safe", Start::TorqueOff, Expect::Same, {}, {}, nullptr, torque_still_off},
      // check_stall, stall detected
      {"check_stall", Start::Disconnected, Expect::Refused},
      {"check_stall", Start::Holding, Expect::Same, {}, {}, nullptr, cut_requested},
      {"check_stall", Start::Active, Expect::Becomes, S::Holding, R::Stalled, nullptr,
       cut_requested},
      {"check_stall", Start::Estopped, Expect::Refused},
      {"check_stall", Start::TorqueOff, Expect::Refused},
      // estop
      {"estop", Start::Disconnected, Expect::Becomes, S::Estopped, R::Estop},
      {"estop", Start::Holding, Expect::Becomes, S::Estopped, R::Estop},
      {"estop", Start::Active, Expect::Becomes, S::Estopped, R::Estop},
      {"estop",
       Start::Estopped,
       Expect::Same,
       {},
       {},
       nullptr,
       [](Fixture& f, const FollowerOutbox&) {
         // reach() stopped the core with source "test", so finding "panel" shows that a repeated
         // e-stop updates the source while state and reason stay.
         EXPECT_EQ(f.rig.core.view().estop_source, "panel");
       }},
      {"estop", Start::TorqueOff, Expect::Becomes, S::Estopped, R::Estop},
      // clear_estop, torque on
      {"clear_estop", Start::Disconnected, Expect::Refused},
      {"clear_estop", Start::Holding, Expect::Refused},
      {"clear_estop", Start::Active, Expect::Refused},
      {"clear_estop", Start::Estopped, Expect::Becomes, S::Holding, R::Manual},
      // clear_estop, torque off
      {"clear_estop", Start::EstoppedTorqueOff, Expect::Same, {}, {}, nullptr, restore8},
      {"clear_estop", Start::TorqueOff, Expect::Refused},
      // arm, torque on
      {"arm", Start::Disconnected, Expect::Refused},
      {"arm", Start::Holding, Expect::Same},
      {"arm", Start::Active, Expect::Becomes, S::Holding, R::None},
      {"arm", Start::Estopped, Expect::Refused},
      // arm, torque off (HOLDING and ACTIVE never coexist with released servos)
      {"arm", Start::EstoppedTorqueOff, Expect::Refused},
      {"arm", Start::TorqueOff, Expect::Same, {}, {}, nullptr, restore7},
      // resolve_torque_cut, cut succeeded (a pending cut never survives in DISCONNECTED)
      {"resolve_ok", Start::Disconnected, Expect::Unreachable},
      {"resolve_ok", Start::Holding, Expect::Becomes, S::TorqueOff, R::Stalled, request_cut},
      // A pending cut blocks promotion, so no cut is ever pending while ACTIVE.
      {"resolve_ok", Start::Active, Expect::Unreachable},
      {"resolve_ok", Start::Estopped, Expect::Same, {}, {}, cut_then_estop, torque_still_off},
      {"resolve_ok", Start::TorqueOff, Expect::Same, {}, {}, cut_in_torque_off, torque_still_off},
      // resolve_torque_cut, restore succeeded, marker 7
      {"resolve_ok", Start::TorqueOff, Expect::Becomes, S::Holding, R::None, arm_restore,
       torque_back_on},
      {"resolve_ok", Start::TorqueOff, Expect::Same, {}, {}, arm_then_estop, torque_back_on},
      // resolve_torque_cut, restore succeeded, marker 8
      {"resolve_ok", Start::EstoppedTorqueOff, Expect::Becomes, S::Holding, R::Manual,
       clear_restore, torque_back_on},
      // resolve_torque_cut, call failed
      {"resolve_failed", Start::Holding, Expect::Same, {}, {}, request_cut, failed_outbox},
      {"resolve_failed", Start::TorqueOff, Expect::Same, {}, {}, arm_restore, failed_outbox},
      {"resolve_failed",
       Start::EstoppedTorqueOff,
       Expect::Same,
       {},
       {},
       clear_restore,
       failed_outbox},
      // no request pending: refused
      {"resolve_ok", Start::Holding, Expect::Refused},
      // on_transport(false)
      {"on_transport", Start::Disconnected, Expect::Becomes, S::Holding, R::TransportLost},
      {"on_transport", Start::Holding, Expect::Same},
      {"on_transport", Start::Active, Expect::Becomes, S::Holding, R::TransportLost},
      {"on_transport", Start::Estopped, Expect::Same},
      {"on_transport", Start::TorqueOff, Expect::Same, {}, {}, nullptr, torque_still_off},
      // tick, watchdog expired
      {"tick_expired", Start::Active, Expect::Becomes, S::Holding, R::Starvation},
      {"tick_expired", Start::Holding, Expect::Same},
      // tick, watchdog fed, lease held, no re-arm required
      {"tick_fed", Start::Holding, Expect::Becomes, S::Active, R::None},
      {"tick_fed", Start::TorqueOff, Expect::Same, {}, {}, nullptr, torque_still_off},
      {"tick_fed", Start::Estopped, Expect::Same},
      // lease released by its holder
      {"release", Start::Disconnected, Expect::Becomes, S::Holding, R::LeaseLost},
      {"release", Start::Holding, Expect::Same},
      {"release", Start::Active, Expect::Becomes, S::Holding, R::LeaseLost},
      {"release", Start::Estopped, Expect::Same},
      {"release", Start::TorqueOff, Expect::Same, {}, {}, nullptr, torque_still_off},
  };
}

TEST(FollowerCoreTransitions, EveryCellOfTheTable) {
  for (const Cell& cell : table()) {
    SCOPED_TRACE(std::string(cell.op) + " from " + start_name(cell.start));
    if (cell.expect == Expect::Unreachable) continue;  // shown by the invariant test below
    Fixture f;
    f.reach(cell.start);
    if (cell.prepare) cell.prepare(f);
    // Taken after prepare, which may itself change the state; taken earlier, Same and Refused
    // would blame the operation for what the setup did.
    const S before_state = f.rig.core.view().state;
    const R before_reason = f.rig.core.view().reason;
    const FollowerOutbox out = run_op(f, cell.op);
    switch (cell.expect) {
      case Expect::Becomes:
        EXPECT_EQ(f.rig.core.view().state, cell.state);
        EXPECT_EQ(f.rig.core.view().reason, cell.reason);
        break;
      case Expect::Same:
        EXPECT_EQ(f.rig.core.view().state, before_state);
        EXPECT_EQ(f.rig.core.view().reason, before_reason);
        break;
      case Expect::Refused:
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(f.rig.core.view().state, before_state);
        EXPECT_EQ(f.rig.core.view().reason, before_reason);
        break;
      // Already skipped above; listed so that the switch names each enumerator.
      case Expect::Unreachable:
        break;
    }
    if (cell.check) cell.check(f, out);
  }
}

// The cells the table leaves unreachable: with the servos released, no path leads
// to HOLDING or ACTIVE, and a pending cut never outlives a DISCONNECTED state.
TEST(FollowerCoreTransitions, ReleasedServosPinTheState) {
  Fixture f;
  f.reach(Start::TorqueOff);
  auto& core = f.rig.core;
  // The steps run in order on one core and share f.lease by reference. Each step that drops the
  // lease is followed by a claim, so the next one acts for a real holder, and the heartbeat and
  // command carry the latest lease number.
  const std::vector<std::function<void()>> attempts = {
      [&] { core.on_control("A", follower_control::Release{f.lease}); },
      [&] { f.lease = f.rig.claim("A").value(); },
      [&] { core.on_control("A", follower_control::Left{}); },
      [&] { f.lease = f.rig.claim("A").value(); },
      [&] { core.on_transport(false, "gone"); },
      [&] { f.lease = f.rig.claim("A").value(); },
      [&] { core.on_connected(follower_test::pose(3), 30.0, 3.0e6); },
      [&] {
        testing::frame_at(core, "A", Rig::heartbeat(f.lease, true, 0), 30.1);
        testing::tick_at(core, 30.11);
      },
      [&] {
        // Gives the following tick a target it could write; without a command, the missing target
        // there would prove little.
        testing::frame_at(core, "A", f.rig.command(1, f.lease, f.rig.values(0.1f), 30'000'000),
                          30.2);
      },
      [&] { EXPECT_FALSE(testing::tick_at(core, 30.21).target.has_value()); },
      [&] { core.resolve_torque_cut(true, std::nullopt); },  // a repeated cut settles nothing new
  };
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    attempts[i]();
    EXPECT_TRUE(core.view().torque_off);
    EXPECT_EQ(core.view().state, S::TorqueOff);
  }
  // Only a successful restore leaves it.
  core.arm();
  // Here false answers the restore that arm() requested. The same call settles whatever is
  // pending, so the next one, with true, confirms the renewed cut and clears the way for another
  // arm().
  core.resolve_torque_cut(false, std::nullopt);
  EXPECT_EQ(core.view().state, S::TorqueOff);
  // A restore that did not complete asks for the cut again first.
  EXPECT_EQ(core.view().torque_request, TorqueRequest::Cut);
  core.resolve_torque_cut(true, std::nullopt);
  EXPECT_EQ(core.view().state, S::TorqueOff);
  core.arm();
  // A restore needs the pose as well as the success flag, because later targets are limited
  // relative to it.
  core.resolve_torque_cut(true, follower_test::pose(3));
  EXPECT_EQ(core.view().state, S::Holding);
  EXPECT_FALSE(core.view().torque_off);

  // A core that never connected ignores even a very late stall check and requests no cut, which is
  // why the table marks "resolve_ok" from DISCONNECTED as unreachable.
  Rig fresh = Rig::make(follower_test::torque_off_safety());
  EXPECT_TRUE(fresh.core.check_stall(100.0).empty());
  EXPECT_EQ(fresh.core.view().torque_request, TorqueRequest::None);
}

TEST(FollowerCoreTransitions, ConnectOnNewCoreCountsOneTripAndReportsInOrder) {
  Rig rig = Rig::make();
  EXPECT_EQ(rig.core.view().state, S::Disconnected);
  EXPECT_EQ(rig.core.view().reason, R::None);
  EXPECT_TRUE(rig.core.arm().empty());
  EXPECT_TRUE(rig.core.clear_estop().empty());
  auto out = rig.connect();
  // An ASSERT, since the lines below index into the effects. The state change has to come before
  // Connected.
  ASSERT_EQ(out.effects.size(), 2u);
  EXPECT_EQ(std::get<follower_effect::SafeStateChanged>(out.effects[0]),
            (follower_effect::SafeStateChanged{std::nullopt, S::Holding, R::Starvation}));
  EXPECT_TRUE(std::holds_alternative<follower_effect::Connected>(out.effects[1]));
  // Entering HOLDING with Starvation counts as a trip, even though no tick has expired yet.
  EXPECT_EQ(rig.core.view().counters.watchdog_trips, 1u);
}

TEST(FollowerCoreTransitions, StallThresholdIsStrict) {
  Rig rig = Rig::make(follower_test::torque_off_safety());
  rig.make_active();
  const double edge = rig.core.view().last_tick + rig.core.view().safety.watchdog_timeout_s;
  EXPECT_TRUE(rig.core.check_stall(edge).empty());
  EXPECT_EQ(rig.core.view().state, S::Active);
  // A microsecond is far above the rounding of a double near 10 s (about 2e-15), so this is
  // clearly past the edge, while the check above sits exactly on it.
  rig.core.check_stall(edge + 1e-6);
  EXPECT_EQ(rig.core.view().state, S::Holding);
  EXPECT_EQ(rig.core.view().reason, R::Stalled);
  EXPECT_EQ(rig.core.view().torque_request, TorqueRequest::Cut);
  EXPECT_EQ(rig.core.view().torque_request_reason, R::Stalled);
  // A failed cut leaves the servos powered, so the core stays in HOLDING and does not report
  // torque off. The effect repeats the reason of the request.
  auto failed = rig.core.resolve_torque_cut(false, std::nullopt);
  EXPECT_EQ(follower_test::effects_of<follower_effect::TorqueCutFailed>(failed.effects),
            std::vector<follower_effect::TorqueCutFailed>{{R::Stalled}});
  EXPECT_EQ(rig.core.view().state, S::Holding);
  EXPECT_FALSE(rig.core.view().torque_off);
}

TEST(FollowerCoreTransitions, TransportLossOrderAndReason) {
  Rig rig = Rig::make();
  rig.make_active();
  auto out = rig.core.on_transport(false, "ice");
  // The order is part of the contract checked here: the loss, the state change, the lease, then
  // the deadman. std::get throws if an effect of another type stands in one of these places.
  ASSERT_EQ(out.effects.size(), 4u);  // the held deadman drops with the lease
  EXPECT_EQ(std::get<follower_effect::TransportLost>(out.effects[0]).why, "ice");
  EXPECT_EQ(std::get<follower_effect::SafeStateChanged>(out.effects[1]),
            (follower_effect::SafeStateChanged{std::nullopt, S::Holding, R::TransportLost}));
  EXPECT_EQ(std::get<follower_effect::LeaseReleased>(out.effects[2]).why, "transport:ice");
  EXPECT_EQ(std::get<follower_effect::DeadmanChanged>(out.effects[3]).held, false);
  EXPECT_EQ(rig.core.view().reason, R::TransportLost);
  EXPECT_EQ(rig.core.view().transport.disconnects, 1u);
  EXPECT_EQ(rig.core.view().counters.disconnects, 1u);
  // The link coming back emits nothing by itself.
  EXPECT_TRUE(rig.core.on_transport(true, "back").empty());
}

TEST(FollowerCoreTransitions, ReclaimRequiredKeepsHoldingUntilArm) {
  SafetyConfig safety;
  safety.resume_requires_reclaim = true;
  Rig rig = Rig::make(safety);
  const auto lease = rig.make_active();
  // The last feed was at about 10.02 s, so nearly a second has passed without one. Starvation does
  // not take the lease away, which is why the same number is used to the end.
  testing::tick_at(rig.core, 11.0);  // starved
  ASSERT_EQ(rig.core.view().state, S::Holding);
  EXPECT_TRUE(rig.core.view().rearm_required);
  // This tick is fed, with the lease and the deadman held, so rearm_required is what keeps the
  // core in HOLDING.
  testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, secs_to_us(11.1)), 11.1);
  testing::tick_at(rig.core, 11.11);
  EXPECT_EQ(rig.core.view().state, S::Holding);
  // arm() lifts the block but does not activate the core; the promotion comes with the next fed
  // tick.
  rig.core.arm();
  testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, secs_to_us(11.2)), 11.2);
  testing::tick_at(rig.core, 11.21);
  EXPECT_EQ(rig.core.view().state, S::Active);
}

}  // namespace
}  // namespace teleop::follower_core_transitions_test

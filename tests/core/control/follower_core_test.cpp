// Follower core: construction, lease rules, intake, the command path, clamping,
// state frames, labels and the announce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/control/follower_core_rig.hpp"
#include "core/protocol/announce.hpp"
#include "support/follower_core_calls.hpp"

namespace teleop::follower_core_test {
namespace {

using follower_test::effects_of;
using follower_test::Rig;
using S = SafeState;
using R = SafeStateReason;
// NaN compares unequal to itself, so a NaN result cannot be checked with EXPECT_EQ. The tests
// below use it as input and then check for what replaces it: a zero, a held value or a joint left
// out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Construction

TEST(FollowerCoreConstruction, ErrorsAndTheirTexts) {
  // Both names of a two-joint group become the same one, so the number of names stays right and
  // just their uniqueness is broken.
  RobotDescriptor dup = follower_test::make_descriptor(2);
  dup.groups[0].names = {"a", "a"};
  // This configuration also asks for torque off on starvation without torque control, which is an
  // error of its own, as e2 below shows. The message expected here pins the precedence: the
  // duplicate name is the one reported.
  auto e1 = FollowerCore::create(dup, {}, follower_test::torque_off_safety(),
                                 follower_test::test_cfg(false));
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.error().message(), "duplicate joint name a");

  auto e2 =
      FollowerCore::create(follower_test::make_descriptor(), {}, follower_test::torque_off_safety(),
                           follower_test::test_cfg(false));
  ASSERT_FALSE(e2.ok());
  // The text is pinned by its length, so rewording the message means updating 219 here. The kind
  // checked next is what code should branch on.
  EXPECT_EQ(e2.error().message().size(), 219u);
  EXPECT_EQ(e2.error().kind, FollowerCfgError::Kind::TorqueOffWithoutTorqueControl);

  // The same lack of torque control is accepted with the default safety settings. It is the
  // pairing with a torque-off failsafe that create refuses.
  EXPECT_TRUE(FollowerCore::create(follower_test::make_descriptor(), {}, SafetyConfig{},
                                   follower_test::test_cfg(false))
                  .ok());
}

// Negative, NaN and infinite numbers become 0, also inside the per-joint slew map, while the valid
// 2.0 for "b" stays and the other joints keep their entries. A default configuration must come out
// unchanged, otherwise sanitizing would alter settings nobody touched.
TEST(FollowerCoreConstruction, SanitizeZeroesBadNumbers) {
  SafetyConfig s;
  s.watchdog_timeout_s = -1.0;
  s.max_staleness_ms = kNaN;
  s.slew =
      Slew::per_joint({{"a", -0.5}, {"b", 2.0}, {"c", std::numeric_limits<double>::infinity()}});
  const SafetyConfig out = sanitize_safety_config(s);
  EXPECT_EQ(out.watchdog_timeout_s, 0.0);
  EXPECT_EQ(out.max_staleness_ms, 0.0);
  EXPECT_EQ(out.slew.per_joint_map(), (Slew::PerJointMap{{"a", 0.0}, {"b", 2.0}, {"c", 0.0}}));
  EXPECT_EQ(sanitize_safety_config(SafetyConfig{}), SafetyConfig{});
}

// Announce and stats counts are control ticks per event: 100 Hz over 3 Hz gives 33. The telemetry
// counts fit observations per sample, with the observation rate capped by the control rate: 30 Hz
// capped at 20, over 5, gives 4, and 30 over 10 gives 3. An observation rate of 0 is read as a
// period of 0.1 s. A rate of 0 means two different things: announce gets a count of 100 billion
// ticks, stats gets the count 0.
TEST(FollowerCoreConstruction, DerivedSchedule) {
  struct Case {
    double obs_hz, tel_hz, announce_hz, stats_hz;
    std::uint32_t control_hz;
    double obs_period;
    std::uint64_t telemetry_every, announce_every, stats_every;
  };
  const Case cases[] = {
      {0, 10, 1, 3, 100, 0.1, 1, 100, 33},
      {30, 5, 1, 0, 20, 1.0 / 30, 4, 20, 0},
      {30, 10, 0, 1, 100, 1.0 / 30, 3, 100'000'000'000ull, 100},
  };
  for (const auto& c : cases) {
    FollowerCfg cfg = follower_test::test_cfg();
    cfg.observation_hz = c.obs_hz;
    cfg.telemetry_hz = c.tel_hz;
    cfg.announce_hz = c.announce_hz;
    cfg.stats_hz = c.stats_hz;
    cfg.control_hz = c.control_hz;
    Rig rig = Rig::make({}, {}, 3, cfg);
    EXPECT_DOUBLE_EQ(rig.core.view().obs_period_s, c.obs_period);
    EXPECT_EQ(rig.core.view().telemetry_every, c.telemetry_every);
    EXPECT_EQ(rig.core.view().announce_every, c.announce_every);
    EXPECT_EQ(rig.core.view().stats_every, c.stats_every);
  }
}

// ---------------------------------------------------------------------------
// The main path: connect, claim, commands, clamped ACTIVE targets, starvation.

// A view is references into the core: one taken before a call reads what the call changed.
TEST(FollowerCoreView, ReadsTheCoresCurrentValues) {
  Rig rig = Rig::make();
  // Taken before the connect and not taken again, so the later checks read the changes through the
  // same view. Its references point into rig.core, which therefore has to outlive it.
  const FollowerCoreView view = rig.core.view();
  EXPECT_EQ(view.state, S::Disconnected);
  EXPECT_FALSE(view.lease_holder.has_value());
  rig.connect(0.0, 10.0);
  (void)rig.core.on_control("A", follower_control::Claim{});
  EXPECT_EQ(view.state, S::Holding);
  EXPECT_EQ(view.lease_holder, std::optional<std::string>("A"));
  // Comparing addresses shows that both views refer to one counters object. Equal values alone
  // would also pass for copies.
  EXPECT_EQ(&view.counters, &rig.core.view().counters);
}

TEST(FollowerCoreScenario, ConnectClaimCommandClampStarve) {
  JointLimits limits{{"j1", {-1.0, 1.0}}, {"j2", {-1.0, 1.0}}, {"j3", {-1.0, 1.0}}};
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.2);
  Rig rig = Rig::make(safety, limits);
  // The connect pose puts each joint at 0, and that pose is the reference for the first slew step:
  // with a limit of 0.2 the first target can reach 0.2 at most, whatever is commanded.
  rig.connect(0.0, 10.0);
  EXPECT_EQ(rig.core.view().state, S::Holding);

  auto out = rig.core.on_control("A", follower_control::Claim{});
  ASSERT_EQ(effects_of<follower_effect::LeaseGranted>(out.effects).size(), 1u);
  const auto grants = follower_test::control_messages(out.messages);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["op"], "grant");
  EXPECT_EQ(grants[0]["participant"], "A");
  EXPECT_EQ(grants[0]["fp"], rig.core.view().schema_id);
  EXPECT_EQ(grants[0]["schema"], rig.core.view().schema_hash);
  // The grant carries the lease as eight characters of text, and read_u32_field turns it back into
  // the number that commands, heartbeats and releases carry.
  const std::string lease_text = grants[0]["lease"];
  ASSERT_EQ(lease_text.size(), 8u);
  const std::uint32_t lease = *read_u32_field(grants[0]["lease"]);
  EXPECT_NE(lease, 0u);

  // The operator holds the deadman (commands feed the watchdog only then).
  testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, 10'000'000), 10.005);
  // A command far outside the envelope: position clamp to 1.0, then slew to 0.2.
  testing::frame_at(rig.core, "A", rig.command(1, lease, {5.0f, -0.1f, 0.3f}, 10'000'000), 10.01);
  auto t = testing::tick_at(rig.core, 10.02);
  ASSERT_TRUE(t.accepted.has_value());
  EXPECT_EQ(t.accepted->seq, 1u);
  // Here the lease is decimal text, while the grant spells it in hexadecimal, so the two strings
  // cannot be compared with each other directly.
  EXPECT_EQ(t.accepted->lease, std::to_string(lease));
  EXPECT_EQ(rig.core.view().state, S::Active);
  ASSERT_TRUE(t.target.has_value());
  // j1 goes from 5.0 to 1.0 by position and then to 0.2 by slew. j3 lies inside its envelope and
  // is cut from 0.3 to 0.2 by slew alone. j2 passes untouched, and since commands travel as floats
  // the expected value is -0.1f widened to double, which differs from the double -0.1.
  EXPECT_EQ(*t.target, (JointMap{{"j1", 0.2}, {"j2", static_cast<double>(-0.1f)}, {"j3", 0.2}}));

  auto [record, applied_out] = rig.core.apply_targets(true, 10.021, 1.0e6 + 21);
  ASSERT_TRUE(record.has_value());
  // Events come joint by joint, with position before slew for the same joint. The second event
  // starts from 1.0, the result of the first, and not from the commanded 5.0, so the events of one
  // joint read as a chain. j2 leaves no event.
  ASSERT_EQ(record->limits.size(), 3u);
  EXPECT_EQ(record->limits[0], (LimitEvent{"j1", 5.0, 1.0, LimitRule::Position}));
  EXPECT_EQ(record->limits[1], (LimitEvent{"j1", 1.0, 0.2, LimitRule::Slew}));
  EXPECT_EQ(record->limits[2].rule, LimitRule::Slew);
  EXPECT_EQ(record->applied_seq, 1);
  EXPECT_EQ(effects_of<follower_effect::Limited>(applied_out.effects).size(), 3u);
  EXPECT_EQ(effects_of<follower_effect::Applied>(applied_out.effects).size(), 1u);
  // A successful write makes the target the new slew reference. Without the apply_targets call the
  // next tick would still measure its step from 0.
  EXPECT_EQ(rig.core.view().last_applied, *t.target);
  EXPECT_EQ(rig.core.view().joint_stats.by_joint.at("j1").position_clamps, 1u);
  EXPECT_EQ(rig.core.view().joint_stats.by_joint.at("j1").slew_clamps, 1u);

  // The next tick moves another slew step toward the same target.
  auto t2 = testing::tick_at(rig.core, 10.03);
  ASSERT_TRUE(t2.target.has_value());
  // No new command has arrived, so the earlier one is still being approached: 0.2 from the last
  // write plus one slew step of 0.2 gives 0.4, still short of the position limit 1.0.
  EXPECT_DOUBLE_EQ(t2.target->at("j1"), 0.4);
  rig.core.apply_targets(true, 10.031, 0);

  // No command or heartbeat for longer than the watchdog: HOLDING, frozen at the last write.
  auto starved = testing::tick_at(rig.core, 10.02 + 0.6);
  // The last frame that fed the watchdog came at 10.01, 0.61 s before this tick. The tick hands
  // out no target, yet the view keeps one: it is reset to the last write, so j1 stays at 0.4 and
  // does not go on toward 1.0.
  EXPECT_EQ(rig.core.view().state, S::Holding);
  EXPECT_EQ(rig.core.view().reason, R::Starvation);
  EXPECT_FALSE(starved.target.has_value());
  EXPECT_EQ(rig.core.view().target, rig.core.view().last_applied);
  EXPECT_DOUBLE_EQ(rig.core.view().target.at("j1"), 0.4);
  EXPECT_EQ(
      effects_of<follower_effect::SafeStateChanged>(starved.effects),
      std::vector<follower_effect::SafeStateChanged>({{std::nullopt, S::Holding, R::Starvation}}));
}

TEST(FollowerCoreScenario, FailedWriteHoldsAgainstLastGoodWrite) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.1);
  Rig rig = Rig::make(safety);
  // make_active uses times up to 10.02 for its heartbeat and its tick, so the frames and ticks
  // that follow start at 10.03 to keep time moving forward.
  const auto lease = rig.make_active();
  testing::frame_at(rig.core, "A", rig.command(1, lease, rig.values(1.0f), 10'030'000), 10.03);
  auto t = testing::tick_at(rig.core, 10.04);
  ASSERT_TRUE(t.target.has_value());
  // The false reports that the robot did not take the target. A record still comes back, marked as
  // failed, but last_applied stays at the connect pose 0 instead of the 0.1 that was tried. The
  // next motion is then measured from a position that was really written.
  auto [record, out] = rig.core.apply_targets(false, 10.041, 0);
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->write_ok);
  EXPECT_EQ(rig.core.view().state, S::Holding);
  EXPECT_EQ(rig.core.view().reason, R::RobotFault);
  EXPECT_EQ(rig.core.view().torque_request, TorqueRequest::None);
  EXPECT_EQ(rig.core.view().last_applied, follower_test::pose(3, 0.0));
  // The core is HOLDING and no tick has produced a target since the failure, so there is nothing
  // to apply. The call returns no record, even though this write is reported as good.
  EXPECT_FALSE(rig.core.apply_targets(true, 10.05, 0).first.has_value());
}

TEST(FollowerCoreScenario, ChunkPlaybackInterpolatesAndHoldsLastRow) {
  SafetyConfig safety;
  // Rows here differ by up to 2.0, so the slew limit is set far above that. With a small limit the
  // targets would lag behind the interpolated values and the test would measure the clamp.
  safety.slew = Slew::uniform(100.0);
  Rig rig = Rig::make(safety);
  const auto lease = rig.make_active();
  testing::frame_at(rig.core, "A",
                    rig.chunk(1, lease, {rig.values(0.0f), rig.values(1.0f), rig.values(3.0f)},
                              100'000, 10'030'000),
                    10.03);
  // Playback time counts from the tick that accepts the chunk, not from its arrival at 10.03. At
  // t0 the target is therefore exactly the first row.
  const double t0 = 10.04;
  auto first = testing::tick_at(rig.core, t0);
  ASSERT_TRUE(first.accepted.has_value());
  EXPECT_EQ(first.accepted->one_way_ms, 0.0);
  ASSERT_TRUE(first.target.has_value());
  EXPECT_DOUBLE_EQ(first.target->at("j1"), 0.0);
  struct Step {
    double dt;
    double expect;
    std::uint64_t row;
  };
  // Rows are 0.1 s apart with values 0, 1 and 3. At 0.05 s playback is halfway from 0 to 1, giving
  // 0.5 in row 0. At 0.15 s it is halfway from 1 to 3, giving 2.0 in row 1. At 0.2 s the last row
  // is reached, and at 0.45 s, past the end, it is held at 3.0.
  for (const Step& s :
       {Step{0.05, 0.5, 0}, Step{0.15, 2.0, 1}, Step{0.2, 3.0, 2}, Step{0.45, 3.0, 2}}) {
    // Heartbeats keep the watchdog fed while the chunk plays.
    testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, 0), t0 + s.dt - 0.001);
    auto t = testing::tick_at(rig.core, t0 + s.dt);
    ASSERT_TRUE(t.target.has_value()) << s.dt;
    // The elapsed time is a difference of decimal clock values that doubles cannot hold exactly,
    // so interpolated targets are compared within a small tolerance.
    EXPECT_NEAR(t.target->at("j2"), s.expect, 1e-9) << s.dt;
    EXPECT_EQ(rig.core.view().chunk_row, s.row);
    auto [rec, _] = rig.core.apply_targets(true, t0 + s.dt, 0);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->chunk_row, std::optional<std::uint32_t>(static_cast<std::uint32_t>(s.row)));
  }
  // A command ends playback.
  testing::frame_at(rig.core, "A", rig.command(2, lease, rig.values(0.5f), 10'600'000), t0 + 0.5);
  testing::tick_at(rig.core, t0 + 0.51);
  EXPECT_FALSE(rig.core.view().active_chunk.has_value());
}

TEST(FollowerCoreScenario, CommandAndChunkTogetherNewerSeqWins) {
  // The command and the chunk wait for the same tick. Running both orders shows that the sequence
  // number decides and not the kind of frame: 9 wins over 8 either way.
  for (bool chunk_newer : {false, true}) {
    Rig rig = Rig::make();
    const auto lease = rig.make_active();
    const std::uint32_t cmd_seq = chunk_newer ? 8 : 9;
    const std::uint32_t chunk_seq = chunk_newer ? 9 : 8;
    // Intake shares one window: deliver the older one first.
    if (chunk_newer) {
      testing::frame_at(rig.core, "A", rig.command(cmd_seq, lease, rig.values(0.1f), 10'030'000),
                        10.03);
      testing::frame_at(rig.core, "A",
                        rig.chunk(chunk_seq, lease, {rig.values(0.2f)}, 1000, 10'030'000), 10.03);
    } else {
      testing::frame_at(rig.core, "A",
                        rig.chunk(chunk_seq, lease, {rig.values(0.2f)}, 1000, 10'030'000), 10.03);
      testing::frame_at(rig.core, "A", rig.command(cmd_seq, lease, rig.values(0.1f), 10'030'000),
                        10.03);
    }
    auto t = testing::tick_at(rig.core, 10.04);
    ASSERT_TRUE(t.accepted.has_value());
    EXPECT_EQ(t.accepted->seq, chunk_newer ? chunk_seq : cmd_seq);
    EXPECT_EQ(rig.core.view().active_chunk.has_value(), chunk_newer);
    // The loser passed intake and is dropped without a Rejected effect, so a host that counts
    // rejections does not see it.
    EXPECT_TRUE(effects_of<follower_effect::Rejected>(t.effects).empty());
  }
}

TEST(FollowerCoreScenario, StaleCommandsAreRefused) {
  SafetyConfig safety;
  // Staleness is the delay between sending and receiving, above the smallest delay seen on the
  // stream. The limit itself still passes: 20.0 ms is accepted further down and 20.1 ms is
  // refused.
  safety.max_staleness_ms = 20.0;
  Rig rig = Rig::make(safety);
  const auto lease = rig.make_active();
  // Baseline: sent and received at the same instant (one-way base 0 via the heartbeat of
  // make_active).
  testing::frame_at(rig.core, "A",
                    rig.chunk(1, lease, {rig.values(0.1f), rig.values(0.2f)}, 100'000, 10'030'000),
                    10.03);
  testing::tick_at(rig.core, 10.031);
  ASSERT_TRUE(rig.core.view().active_chunk.has_value());
  // Exactly at the limit: applied.
  testing::frame_at(rig.core, "A", rig.command(2, lease, rig.values(0.3f), 10'040'000), 10.06);
  auto at_limit = testing::tick_at(rig.core, 10.061);
  ASSERT_TRUE(at_limit.accepted.has_value());
  // Sent at 10.040 and received at 10.060 makes 20 ms. The tick ran at 10.061 and the value is
  // still 20.0, so the wait between arrival and tick does not count toward the limit.
  EXPECT_DOUBLE_EQ(at_limit.accepted->staleness_ms, 20.0);
  // Just above: refused with its seq, counted, and a playing chunk still stops.
  testing::frame_at(rig.core, "A",
                    rig.chunk(3, lease, {rig.values(0.1f), rig.values(0.2f)}, 100'000, 10'062'000),
                    10.062);
  // Command 2 ended the first chunk, so a new one has to be playing before the stale command
  // arrives. Without it the last check of this test would pass with nothing to stop.
  testing::tick_at(rig.core, 10.063);
  ASSERT_TRUE(rig.core.view().active_chunk.has_value());
  testing::frame_at(rig.core, "A", rig.command(4, lease, rig.values(0.9f), 10'050'000), 10.0701);
  auto stale = testing::tick_at(rig.core, 10.071);
  // Sent at 10.0500 and received at 10.0701 makes 20.1 ms. This refusal happens in the tick, where
  // the sequence number is reported, unlike refusals at intake, which carry none. The refused
  // command gives no target of its own but still ends the playback.
  EXPECT_FALSE(stale.accepted.has_value());
  EXPECT_EQ(effects_of<follower_effect::Rejected>(stale.effects),
            std::vector<follower_effect::Rejected>({{4u, RejectReason::Stale}}));
  EXPECT_EQ(rig.core.view().counters.stale_commands, 1u);
  EXPECT_FALSE(rig.core.view().active_chunk.has_value());
}

// ---------------------------------------------------------------------------
// Sequence window

TEST(FollowerCoreIntake, SequenceWindowReplayAndReordering) {
  // An empty rejected means the frame is accepted. gaps is the running total of missing numbers
  // after this frame, not the change it makes.
  struct Step {
    std::uint32_t seq;
    std::optional<RejectReason> rejected;
    std::uint64_t gaps;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Going from 5 to 10 misses 6 to 9, so gaps is 4. A late 7 lowers it to 3 once, and is still
  // refused as Reorder. Going from 5 to 1000 misses 994 numbers, but just the newest 255 are
  // remembered: 745 is 1000 - 255 and still closes its gap, while 744 and 6 are too old and leave
  // the total alone. Numbers before the first frame do not count as missing, so a 2 after a 3
  // leaves gaps at 0.
  const Case cases[] = {
      {"first frame accepted whatever its seq", {{0, {}, 0}, {1, {}, 0}}},
      {"gap, late arrival closes it once",
       {{5, {}, 0},
        {10, {}, 4},
        {7, RejectReason::Reorder, 3},
        {7, RejectReason::Reorder, 3},
        {10, RejectReason::Duplicate, 3}}},
      {"long gap marks only the newest 255",
       {{5, {}, 0},
        {1000, {}, 994},
        {6, RejectReason::Reorder, 994},
        {999, RejectReason::Reorder, 993},
        {745, RejectReason::Reorder, 992},
        {744, RejectReason::Reorder, 992}}},
      {"replayed frame",
       {{3, {}, 0}, {3, RejectReason::Duplicate, 0}, {2, RejectReason::Reorder, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make();
    rig.connect();
    const auto lease = rig.claim("A");
    for (const Step& s : c.steps) {
      auto out = testing::frame_at(rig.core, "A",
                                   rig.command(s.seq, lease, rig.values(0.0f), 10'000'000), 10.0);
      auto rejected = effects_of<follower_effect::Rejected>(out.effects);
      // Refusals at intake carry a reason but no sequence number, so the host cannot match them to
      // a particular command.
      if (s.rejected) {
        ASSERT_EQ(rejected.size(), 1u) << s.seq;
        EXPECT_EQ(rejected[0].reason, *s.rejected) << s.seq;
        EXPECT_FALSE(rejected[0].seq.has_value());
      } else {
        EXPECT_TRUE(rejected.empty()) << s.seq;
      }
      EXPECT_EQ(rig.core.view().transport.gaps, s.gaps) << s.seq;
    }
  }
}

TEST(FollowerCoreIntake, NewestPendingWinsAndLeaseChecks) {
  Rig rig = Rig::make();
  rig.connect();
  // No lease granted: a command without a lease passes intake.
  testing::frame_at(rig.core, "A", rig.command(1, std::nullopt, rig.values(0.0f), 0), 10.0);
  EXPECT_TRUE(rig.core.view().pending_command.has_value());
  const auto lease = rig.claim("A");  // the grant resets the stream
  EXPECT_FALSE(rig.core.view().pending_command.has_value());
  for (std::optional<std::uint32_t> wrong :
       {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{*lease + 1}}) {
    // Both refused frames use seq 2, and the second is refused for its lease and not as a
    // duplicate. The lease is therefore checked before the sequence window, and a frame with the
    // wrong lease cannot use up a number of the holder's stream.
    auto out = testing::frame_at(rig.core, "A", rig.command(2, wrong, rig.values(0.0f), 0), 10.0);
    EXPECT_EQ(effects_of<follower_effect::Rejected>(out.effects),
              std::vector<follower_effect::Rejected>({{std::nullopt, RejectReason::Lease}}));
  }
  EXPECT_EQ(rig.core.view().transport.lease_rejected, 2u);
  testing::frame_at(rig.core, "A", rig.command(5, lease, rig.values(0.0f), 0), 10.0);
  testing::frame_at(rig.core, "A", rig.command(6, lease, rig.values(0.0f), 0), 10.0);
  // No tick runs between the two frames. There is one pending slot for commands, and 6 replaces 5
  // in it.
  EXPECT_EQ(rig.core.view().pending_command->frame.seq, 6u);
  auto late = testing::frame_at(rig.core, "A", rig.command(4, lease, rig.values(0.0f), 0), 10.0);
  EXPECT_EQ(effects_of<follower_effect::Rejected>(late.effects)[0].reason, RejectReason::Reorder);

  // Unknown kind counts as received; a truncated command only as a schema rejection.
  const auto before = rig.core.view().transport;
  // The snapshot taken above is a copy, because auto drops the reference. A stored view would
  // follow the core and the differences below would come out as 0. Two frames are sent here but
  // frames_received rises by one, since the truncated command is counted under
  // frames_rejected_schema instead.
  testing::frame_at(rig.core, "A", std::string("\x0b\x01", 2), 10.0);
  testing::frame_at(rig.core, "A", rig.command(7, lease, rig.values(0.0f), 0).substr(0, 20), 10.0);
  EXPECT_EQ(rig.core.view().transport.frames_received, before.frames_received + 1);
  EXPECT_EQ(rig.core.view().transport.frames_unrecognised_kind,
            before.frames_unrecognised_kind + 1);
  EXPECT_EQ(rig.core.view().transport.frames_rejected_schema, before.frames_rejected_schema + 1);
}

TEST(FollowerCoreIntake, HeartbeatDeadmanAndLease) {
  Rig rig = Rig::make();
  rig.connect();
  const auto lease = rig.claim("A");
  // A heartbeat with the wrong lease is ignored without any effect, whereas a command with the
  // wrong lease is answered with a Rejected effect.
  auto out = testing::frame_at(rig.core, "A", Rig::heartbeat(*lease + 1, true, 0), 10.1);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(rig.core.view().last_feed.has_value());
  out = testing::frame_at(rig.core, "A", Rig::heartbeat(lease, false, 0), 10.1);
  EXPECT_TRUE(out.empty());  // deadman unchanged (false), no feed while it is required
  EXPECT_FALSE(rig.core.view().last_feed.has_value());
  out = testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, 0), 10.2);
  EXPECT_EQ(effects_of<follower_effect::DeadmanChanged>(out.effects),
            std::vector<follower_effect::DeadmanChanged>{{true}});
  // The feed time is the follower's own receive time, 10.2. The sent stamp in the frame is 0 and
  // plays no part in it.
  EXPECT_EQ(rig.core.view().last_feed, std::optional<double>(10.2));
  // Releasing the lease reports the deadman dropping.
  out = rig.core.on_control("A", follower_control::Release{*lease});
  // The deadman was held under this lease, so the core reports it as dropped on release, without
  // waiting for a heartbeat that says so.
  ASSERT_EQ(effects_of<follower_effect::LeaseReleased>(out.effects).size(), 1u);
  EXPECT_EQ(effects_of<follower_effect::DeadmanChanged>(out.effects),
            std::vector<follower_effect::DeadmanChanged>{{false}});
}

// ---------------------------------------------------------------------------
// E-stop latching

TEST(FollowerCoreEstop, LatchesUntilCleared) {
  Rig rig = Rig::make();
  auto lease = rig.make_active();
  auto out = rig.core.on_control("B", follower_control::Estop{});  // anyone may stop the arm
  EXPECT_EQ(rig.core.view().state, S::Estopped);
  EXPECT_EQ(rig.core.view().estop_source, "remote:B");
  ASSERT_EQ(effects_of<follower_effect::SafeStateChanged>(out.effects).size(), 1u);
  EXPECT_EQ(effects_of<follower_effect::SafeStateChanged>(out.effects)[0].source,
            std::optional<std::string>("remote:B"));
  EXPECT_EQ(effects_of<follower_effect::LeaseReleased>(out.effects)[0].why, "estop");
  EXPECT_FALSE(rig.core.view().lease.has_value());

  // Nothing but clear_estop leaves ESTOPPED: claims, commands, heartbeats, arm, failsafes.
  // A claim is refused while e-stopped, and handing over control grants nothing either.
  auto refused = rig.core.on_control("A", follower_control::Claim{});
  EXPECT_EQ(follower_test::control_messages(refused.messages).at(0),
            (Json{{"op", "deny"}, {"participant", "A"}, {"reason", "estopped"}}));
  // Naming an active operator otherwise grants that participant the lease, as the hand-over tests
  // below show. While e-stopped, no lease is granted.
  rig.core.on_control("host", follower_control::SetActiveOperator{"A"}, ControlOrigin::Host);
  EXPECT_FALSE(rig.core.view().lease.has_value());
  // The empty name clears the active operator again, so the claim made after clear_estop is
  // decided without one.
  rig.core.on_control("host", follower_control::SetActiveOperator{""}, ControlOrigin::Host);
  testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, 0), 10.5);
  testing::frame_at(rig.core, "A", rig.command(1, lease, rig.values(0.4f), 10'500'000), 10.5);
  EXPECT_FALSE(testing::tick_at(rig.core, 10.51).target.has_value());
  EXPECT_TRUE(rig.core.arm().empty());
  rig.core.on_transport(false, "x");
  // The two calls before this check are a transport loss and a stall check at a far later time.
  // Neither may replace ESTOPPED with a milder state, because that would release the latch without
  // clear_estop.
  rig.core.check_stall(99.0);
  EXPECT_EQ(rig.core.view().state, S::Estopped);

  // A second stop while latched reports no state change and does not raise the count, but the
  // source is overwritten, so the view names the latest request.
  auto second = rig.core.estop_drain("panel");
  EXPECT_TRUE(effects_of<follower_effect::SafeStateChanged>(second.effects).empty());
  EXPECT_EQ(rig.core.view().counters.estops, 1u);
  EXPECT_EQ(rig.core.view().estop_source, "panel");

  // Clearing leads to HOLDING and not back to ACTIVE. The old lease and the old watchdog feed are
  // gone, so motion needs a new claim and a new heartbeat.
  auto cleared = rig.core.clear_estop();
  EXPECT_EQ(
      effects_of<follower_effect::SafeStateChanged>(cleared.effects),
      std::vector<follower_effect::SafeStateChanged>({{std::nullopt, S::Holding, R::Manual}}));
  EXPECT_FALSE(rig.core.view().last_feed.has_value());
  EXPECT_FALSE(rig.core.view().lease.has_value());  // control is free, and claimed anew
  lease = *rig.claim("A");
  // The heartbeat sent at 10.5 while e-stopped is recent enough to look like a feed at 10.6. The
  // core staying in HOLDING shows that it was not kept.
  testing::tick_at(rig.core, 10.6);
  EXPECT_EQ(rig.core.view().state, S::Holding);  // needs a fresh feed first
}

// ---------------------------------------------------------------------------
// Lease decisions

TEST(FollowerCoreLease, ClaimsAndDenials) {
  Rig rig = Rig::make();
  rig.connect();
  const auto lease = rig.claim("A");
  ASSERT_TRUE(lease.has_value());
  // A repeated claim by the holder is answered with the same lease value and no effects, so a
  // participant that missed the first grant can ask again without disturbing its own stream.
  auto again = rig.core.on_control("A", follower_control::Claim{});
  EXPECT_TRUE(again.effects.empty());
  EXPECT_EQ(read_u32_field(follower_test::control_messages(again.messages).at(0)["lease"]), lease);
  auto denied = rig.core.on_control("B", follower_control::Claim{});
  EXPECT_EQ(follower_test::control_messages(denied.messages).at(0),
            (Json{{"op", "deny"}, {"participant", "B"}, {"reason", "held"}}));

  Rig ao = Rig::make();
  ao.connect();
  // The host's call grants A the lease, which A then gives back. The lease is now free, yet B is
  // denied with "not_active" and not "held": a named active operator keeps others out even while
  // nobody holds control.
  ao.core.on_control("host", follower_control::SetActiveOperator{"A"}, ControlOrigin::Host);
  ao.core.on_control("A", follower_control::Release{*ao.core.view().lease});
  auto not_active = ao.core.on_control("B", follower_control::Claim{});
  EXPECT_EQ(follower_test::control_messages(not_active.messages).at(0)["reason"], "not_active");
}

// In a room of several robots a claim names the robot it is for: another robot's
// claim is left unanswered; a claim naming no robot is for any.
TEST(FollowerCoreLease, ClaimsNameTheirRobot) {
  struct Case {
    const char* name;
    std::optional<std::string> robot_id;
    bool granted;
  };
  const Case cases[] = {{"this robot", "arm-7", true},
                        {"another robot", "arm-8", false},
                        {"no robot named", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = Rig::make();
    rig.connect();
    auto out = rig.core.on_control("A", follower_control::Claim{c.robot_id});
    EXPECT_EQ(rig.core.view().lease.has_value(), c.granted);
    EXPECT_EQ(out.messages.empty(), !c.granted);  // no grant, and no deny either
    EXPECT_EQ(rig.core.view().counters.claims_for_other_robots, c.granted ? 0u : 1u);
  }
  auto parsed = parse_control_text(R"({"op":"claim","robot_id":"arm-8"})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<follower_control::Claim>(*parsed).robot_id,
            std::optional<std::string>("arm-8"));
}

TEST(FollowerCoreLease, ReleaseOnlyFromTheHolder) {
  Rig rig = Rig::make();
  rig.make_active();
  const std::uint32_t lease = *rig.core.view().lease;
  // B knows the value (it travels in the grant) but does not hold the lease.
  auto out = rig.core.on_control("B", follower_control::Release{lease});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(rig.core.view().lease_holder, std::optional<std::string>("A"));
  EXPECT_EQ(rig.core.view().state, S::Active);
  // Wrong value from the holder: ignored.
  EXPECT_TRUE(rig.core.on_control("A", follower_control::Release{lease + 1}).empty());
  // "_left" from someone else: ignored.
  EXPECT_TRUE(rig.core.on_control("B", follower_control::Left{}).empty());
  // The holder, with the value as hexadecimal text or number: released.
  auto msg = parse_control_text(R"({"op":"release","lease":")" + format_lease(lease) + R"("})");
  ASSERT_TRUE(msg.has_value());
  out = rig.core.on_control("A", *msg);
  // The order is part of the contract: the lease goes first, then the deadman, then the safe
  // state. std::get throws when an element has another type, so a changed order fails here. The
  // deadman effect is present because make_active left it held.
  ASSERT_EQ(out.effects.size(), 3u);
  EXPECT_EQ(std::get<follower_effect::LeaseReleased>(out.effects[0]).why, "released");
  EXPECT_EQ(std::get<follower_effect::DeadmanChanged>(out.effects[1]).held, false);
  EXPECT_EQ(std::get<follower_effect::SafeStateChanged>(out.effects[2]),
            (follower_effect::SafeStateChanged{std::nullopt, S::Holding, R::LeaseLost}));
}

TEST(FollowerCoreLease, HandOverIsATakeoverPath) {
  // A hand-over is accepted when nobody holds the lease or is active operator, when the sender is
  // the holder or the operator, or when it comes from the host. In the other cases B must not gain
  // control, whoever proposes it.
  struct Case {
    const char* name;
    bool lease_held_by_a;
    std::optional<std::string> active_operator;
    std::string sender;
    ControlOrigin origin;
    bool accepted;
  };
  const Case cases[] = {
      {"nobody holds anything", false, std::nullopt, "C", ControlOrigin::Remote, true},
      {"lease holder hands over", true, std::nullopt, "A", ControlOrigin::Remote, true},
      {"active operator hands over", false, "A", "A", ControlOrigin::Remote, true},
      {"non-holder takeover refused", true, std::nullopt, "C", ControlOrigin::Remote, false},
      {"non-operator takeover refused", false, "A", "C", ControlOrigin::Remote, false},
      {"host may always", true, "A", "self", ControlOrigin::Host, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool by_rpc : {false, true}) {
      // The RPC form is sent without an origin argument, so it cannot express a host request, and
      // the host case runs once in its direct form.
      if (by_rpc && c.origin == ControlOrigin::Host) continue;
      Rig rig = Rig::make();
      rig.connect();
      // The steps of this set-up depend on their order. Naming an operator also grants that
      // operator the lease, so cases that want the lease free have to release it afterwards. The
      // claim comes last and is needed just when no operator was named, since otherwise A holds
      // the lease already.
      if (c.active_operator) {
        rig.core.on_control("host", follower_control::SetActiveOperator{*c.active_operator},
                            ControlOrigin::Host);
      }
      if (!c.lease_held_by_a && rig.core.view().lease) {
        rig.core.on_control(*rig.core.view().lease_holder,
                            follower_control::Release{*rig.core.view().lease});
      }
      if (c.lease_held_by_a && !rig.core.view().lease) rig.claim("A");
      const auto lease_before = rig.core.view().lease;
      const auto holder_before = rig.core.view().lease_holder;
      const auto operator_before = rig.core.view().active_operator;

      FollowerOutbox out;
      if (by_rpc) {
        out = rig.core.on_control(
            c.sender,
            follower_control::Rpc{RpcRequest{7, "set_active_operator", Json{{"operator", "B"}}}});
      } else {
        out = rig.core.on_control(c.sender, follower_control::SetActiveOperator{"B"}, c.origin);
      }
      const auto messages = follower_test::control_messages(out.messages);
      // Acceptance makes B both active operator and lease holder in one call. A refusal leaves
      // operator, holder and lease value as they were, gives no effects and sends exactly one
      // answer: a failed reply for an RPC, or a deny that names the sender for a control message.
      if (c.accepted) {
        EXPECT_EQ(rig.core.view().active_operator, std::optional<std::string>("B"));
        EXPECT_EQ(rig.core.view().lease_holder, std::optional<std::string>("B"));
      } else {
        EXPECT_EQ(rig.core.view().active_operator, operator_before);
        EXPECT_EQ(rig.core.view().lease_holder, holder_before);
        EXPECT_EQ(rig.core.view().lease, lease_before);
        EXPECT_TRUE(out.effects.empty());
        ASSERT_EQ(messages.size(), 1u);
        if (by_rpc) {
          EXPECT_EQ(messages[0]["ok"], false);
          EXPECT_EQ(messages[0]["error"], std::string(kSetActiveOperatorRefused));
        } else {
          EXPECT_EQ(messages[0],
                    (Json{{"op", "deny"}, {"participant", c.sender}, {"reason", "not_entitled"}}));
        }
      }
    }
  }
}

TEST(FollowerCoreLease, ReassignOrderAndNewValue) {
  Rig rig = Rig::make();
  rig.make_active();
  const auto a_lease = *rig.core.view().lease;
  auto out = rig.core.on_control("A", follower_control::SetActiveOperator{"B"});
  // The old lease is fully wound up before the new one is granted: released, deadman dropped,
  // state changed, then LeaseGranted for B. The operator change is looked up as the last effect,
  // so further effects may stand between the grant and it.
  ASSERT_GE(out.effects.size(), 4u);
  EXPECT_EQ(std::get<follower_effect::LeaseReleased>(out.effects[0]).why, "reassigned");
  EXPECT_TRUE(std::holds_alternative<follower_effect::DeadmanChanged>(out.effects[1]));
  EXPECT_EQ(std::get<follower_effect::SafeStateChanged>(out.effects[2]).reason, R::LeaseLost);
  EXPECT_EQ(std::get<follower_effect::LeaseGranted>(out.effects[3]).holder, "B");
  EXPECT_EQ(std::get<follower_effect::ActiveOperatorChanged>(out.effects.back()).identity,
            std::optional<std::string>("B"));
  const auto messages = follower_test::control_messages(out.messages);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["op"], "grant");
  EXPECT_EQ(messages[1], (Json{{"op", "active_operator"}, {"operator", "B"}}));
  // B gets a different value. Frames still under way with A's lease then fail the lease check
  // instead of being taken as B's.
  EXPECT_NE(*rig.core.view().lease, a_lease);
  // Clearing keeps the lease with its holder.
  auto cleared = rig.core.on_control("B", follower_control::SetActiveOperator{""});
  EXPECT_EQ(follower_test::control_messages(cleared.messages).at(0),
            (Json{{"op", "active_operator"}, {"operator", ""}}));
  EXPECT_EQ(rig.core.view().lease_holder, std::optional<std::string>("B"));
}

TEST(FollowerCoreLease, RpcRules) {
  Rig rig = Rig::make();
  rig.connect();
  rig.claim("A");
  // Sends an RPC request as a given participant. The host sees a request just when it comes back
  // as an effect; refusals are answered directly by message.
  auto send = [&](const std::string& who, std::uint64_t id, const std::string& method) {
    return rig.core.on_control(who, follower_control::Rpc{RpcRequest{id, method, Json{{"x", 1}}}});
  };
  auto task = send("B", 1, "set_task");
  // set_task passes from B, who does not hold the lease, while home is refused for the same
  // sender. The lease is thus required per method and not for RPC as a whole.
  EXPECT_EQ(effects_of<follower_effect::RpcRequest>(task.effects).size(), 1u);
  auto home = send("B", 2, "home");
  EXPECT_EQ(follower_test::control_messages(home.messages).at(0)["error"],
            "rpc home requires the lease");
  EXPECT_EQ(effects_of<follower_effect::RpcRequest>(send("A", 3, "home").effects).size(), 1u);
  // A's request 3 was forwarded a moment ago, so the repeat is refused with an error and does not
  // reach the host as a second home.
  EXPECT_EQ(follower_test::control_messages(send("A", 3, "home").messages).at(0)["error"],
            "duplicate request id");

  // The core numbers its own calls from 1, although B has already used 1 for a request: the two
  // directions do not share their ids. A reply counts just from the participant that was called.
  // B's reply is ignored and leaves the call open for A's.
  auto [id, call] = rig.core.call_rpc("A", "ping", Json(nullptr));
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(
      rig.core.on_control("B", follower_control::Rpc{RpcReply{id, Json(5)}}).effects.empty());
  auto reply = rig.core.on_control("A", follower_control::Rpc{RpcReply{id, Json(5)}});
  EXPECT_EQ(effects_of<follower_effect::RpcReply>(reply.effects).size(), 1u);
}

TEST(FollowerCoreLease, ParseControl) {
  // Missing fields, unknown operations and an operation that is not text give no value. So does
  // the deeply nested text of 500 opening brackets, which has to end in an ordinary refusal and
  // not in an exception or an exhausted stack.
  EXPECT_FALSE(parse_control_text(R"({"op":"release"})").has_value());
  EXPECT_FALSE(parse_control_text(R"({"op":"nope"})").has_value());
  EXPECT_FALSE(parse_control_text(R"({"op":7})").has_value());
  EXPECT_FALSE(parse_control_text(std::string(500, '[')).has_value());
  auto rel = parse_control_text(R"({"op":"release","lease":255})");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(std::get<follower_control::Release>(*rel).lease, 255u);
  // An operator that is not text is read as the empty identity and the message still parses,
  // unlike a release without a lease, which is refused.
  auto sao = parse_control_text(R"({"op":"set_active_operator","operator":7})");
  ASSERT_TRUE(sao.has_value());
  EXPECT_EQ(std::get<follower_control::SetActiveOperator>(*sao).identity, "");
}

// ---------------------------------------------------------------------------
// Non-finite values never become motion

TEST(FollowerCoreClamp, SpecExamples) {
  struct Case {
    const char* name;
    Slew slew;
    JointLimits limits;
    JointMap target, last;
    JointMap expect;
    std::size_t events;
  };
  // In the first case 1.5 is cut to 1.0 by position, and the step from 0.9 is then 0.1, within the
  // slew of 0.2, so there is one event. A step of exactly the limit passes without an event. A
  // joint missing from a per-joint slew map gets a step of 5.0. Non-finite targets hold the last
  // value without an event, and a joint whose last value is missing or NaN is left out while the
  // others go on.
  const Case cases[] = {
      {"position then slew",
       Slew::uniform(0.2),
       {{"a", {0.0, 1.0}}},
       {{"a", 1.5}},
       {{"a", 0.9}},
       {{"a", 1.0}},
       1},
      {"slew edge passes", Slew::uniform(0.75), {}, {{"a", 0.75}}, {{"a", 0.0}}, {{"a", 0.75}}, 0},
      {"slew up", Slew::uniform(0.75), {}, {{"a", 0.8}}, {{"a", 0.0}}, {{"a", 0.75}}, 1},
      {"slew down", Slew::uniform(0.75), {}, {{"a", -2.0}}, {{"a", 0.0}}, {{"a", -0.75}}, 1},
      {"per-joint default 5",
       Slew::per_joint({{"elbow", 1.0}}),
       {},
       {{"wrist", 6.0}},
       {{"wrist", 0.0}},
       {{"wrist", 5.0}},
       1},
      // No slew reference: the joint is left out rather than moved without a slew limit.
      {"no last applied, left out", Slew::uniform(0.1), {}, {{"a", 3.0}}, {}, {}, 0},
      {"NaN target holds last",
       Slew::uniform(0.1),
       {{"a", {-1.0, 1.0}}},
       {{"a", kNaN}},
       {{"a", 0.3}},
       {{"a", 0.3}},
       0},
      {"inf target holds last",
       Slew::uniform(0.1),
       {},
       {{"a", INFINITY}},
       {{"a", 0.3}},
       {{"a", 0.3}},
       0},
      {"NaN last applied never unslews",
       Slew::uniform(0.1),
       {{"a", {-1.0, 1.0}}},
       {{"a", 0.9}, {"b", 0.05}},
       {{"a", kNaN}, {"b", 0.0}},
       {{"b", 0.05}},
       0},
      {"NaN target without last is left out",
       Slew::uniform(0.1),
       {{"a", {-1.0, 1.0}}},
       {{"a", kNaN}},
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClampResult r = clamp_targets(c.slew, c.limits, c.target, c.last);
    EXPECT_EQ(r.target, c.expect);
    EXPECT_EQ(r.limits.size(), c.events);
  }
  // Repeats the first case to check the content of its event, since the loop compares just the
  // number of events.
  auto r = clamp_targets(Slew::uniform(0.2), {{"a", {0.0, 1.0}}}, {{"a", 1.5}}, {{"a", 0.9}});
  EXPECT_EQ(r.limits[0], (LimitEvent{"a", 1.5, 1.0, LimitRule::Position}));
}

TEST(FollowerCoreClamp, NaNPoseDoesNotBecomeMotion) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.1);
  Rig rig = Rig::make(safety, {{"j1", {-3.0, 3.0}}, {"j2", {-3.0, 3.0}}, {"j3", {-3.0, 3.0}}});
  JointMap bad = follower_test::pose(3, 0.0);
  bad["j2"] = kNaN;
  // A pose with a NaN cannot be the slew reference: the connect is refused.
  rig.core.on_connected(bad, 10.0, 0.0);
  // The whole connect is refused for one bad joint, since j2 would otherwise have no usable
  // reference. The core stays unconnected and a later connect with a finite pose works normally.
  EXPECT_FALSE(rig.core.view().connected);
  EXPECT_EQ(rig.core.view().counters.poses_refused, 1u);
  rig.core.on_connected(follower_test::pose(3, 0.0), 10.0, 0.0);
  const auto lease = *rig.claim("A");
  testing::frame_at(rig.core, "A", Rig::heartbeat(lease, true, 10'000'000), 10.01);
  // The deadman is held but no command has come, so the core is ready to move and its target is
  // the pose it connected with. Writing it keeps the slew reference at 0, and the command for 2.5
  // then yields 0.1.
  auto hold = testing::tick_at(rig.core, 10.02);
  ASSERT_TRUE(hold.target.has_value());
  rig.core.apply_targets(true, 10.02, 0);
  testing::frame_at(rig.core, "A", rig.command(1, lease, rig.values(2.5f), 10'020'000), 10.03);
  auto t = testing::tick_at(rig.core, 10.04);
  ASSERT_TRUE(t.target.has_value());
  EXPECT_DOUBLE_EQ(t.target->at("j1"), 0.1);  // slew-limited
  EXPECT_DOUBLE_EQ(t.target->at("j2"), 0.1);
  rig.core.apply_targets(true, 10.04, 0);
  for (const auto& [joint, v] : rig.core.view().last_applied)
    EXPECT_TRUE(std::isfinite(v)) << joint;
}

// ---------------------------------------------------------------------------
// State frame, observations and labels

TEST(FollowerCoreState, FirstObservationAndFrame) {
  Rig rig = Rig::make();
  rig.core.set_video_tracks({"front", "wrist"});
  rig.connect();
  // "wrist" appears twice, and the later snapshot, frame 3, is the one kept. The capture time is
  // 10.001, the earliest of the camera times, and not the publish time 10.01.
  std::vector<CameraSnapshot> frames = {
      {"zeta", 10.001, 5.0, 1}, {"wrist", 10.002, 6.0, 2}, {"wrist", 10.003, 7.0, 3}};
  auto out =
      rig.core.publish_state(follower_test::pose(3, 0.5), std::nullopt, frames, 10.01, 1.0e6 + 10);
  EXPECT_EQ(out.observation.observation_id, 1u);
  EXPECT_EQ(out.observation.state_seq, 1u);
  EXPECT_DOUBLE_EQ(out.observation.capture_mono, 10.001);
  EXPECT_EQ(out.observation.frames.at("wrist").frame_id, 3u);
  EXPECT_EQ(effects_of<follower_effect::StatePublished>(out.outbox.effects),
            std::vector<follower_effect::StatePublished>{{1}});
  auto decoded = decode_frame(rig.schema(), out.frame);
  ASSERT_TRUE(decoded.ok());
  const StateFrame& sf = *std::get<Boxed<StateFrame>>(*decoded);
  ASSERT_TRUE(sf.frames.has_value());
  ASSERT_EQ(sf.frames->size(), 2u);
  // The two entries are ordered by label, so "wrist" comes before "zeta" although it was passed
  // later. The number 1 is the position of "wrist" in the track list when counting from 0, and a
  // label outside the list is sent as 0.
  EXPECT_EQ((*sf.frames)[0].camera, 1u);  // "wrist"
  EXPECT_EQ((*sf.frames)[1].camera, 0u);  // "zeta" is not announced
  EXPECT_EQ(sf.applied_seq, kNoAppliedSeq);
  EXPECT_EQ(sf.safe_state, static_cast<std::uint8_t>(S::Holding));
  EXPECT_FALSE(sf.applied.has_value());

  // Without camera frames the capture times fall back to the times passed to the call. The state
  // frame still carries a frame list, an empty one, so a reader does not take it for a missing
  // field.
  auto empty = rig.core.publish_state(follower_test::pose(3), std::nullopt, {}, 10.02, 7.0);
  EXPECT_DOUBLE_EQ(empty.observation.capture_mono, 10.02);
  EXPECT_DOUBLE_EQ(empty.observation.capture_ts, 7.0);
  auto d2 = decode_frame(rig.schema(), empty.frame);
  ASSERT_TRUE(d2.ok());
  EXPECT_TRUE(std::get<Boxed<StateFrame>>(*d2)->frames.has_value());
}

TEST(FollowerCoreState, ObsToAppliedSixteenBitField) {
  struct Case {
    double ms;
    std::optional<std::uint16_t> sent;
    std::uint64_t saturated;
  };
  // The field counts tenths of a millisecond in 16 bits. 6553.4 ms becomes 65534 and fits; 6553.6
  // ms would be 65536, so the field is left out and the saturation counter goes up. The delay is
  // neither wrapped nor cut to the largest value.
  for (const Case& c : {Case{6553.4, 65534, 0}, Case{6553.6, std::nullopt, 1}}) {
    Rig rig = Rig::make();
    const auto lease = rig.make_active();
    rig.core.publish_state(follower_test::pose(3), std::nullopt, {}, 10.025, 0);
    // The trailing 1 ties the command to the observation published just before, which has id 1 and
    // capture time 10.025. Without that link there would be no start time for the delay.
    testing::frame_at(rig.core, "A", rig.command(1, lease, rig.values(0.0f), 10'025'000, 1), 10.03);
    testing::tick_at(rig.core, 10.03);
    rig.core.apply_targets(true, 10.025 + c.ms / 1000.0, 0);
    auto out = rig.core.publish_state(follower_test::pose(3), std::nullopt, {}, 10.04, 0);
    auto d = decode_frame(rig.schema(), out.frame);
    ASSERT_TRUE(d.ok());
    const auto& applied = std::get<Boxed<StateFrame>>(*d)->applied;
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->obs_to_applied, c.sent) << c.ms;
    EXPECT_EQ(rig.core.view().counters.obs_to_applied_saturated, c.saturated);
  }
}

TEST(FollowerCoreLabels, WindowRules) {
  LabelWindow w(30.0);
  EXPECT_DOUBLE_EQ(w.horizon(), 0.1);
  w.push_command({{"a", 0.0}}, 1.00);
  w.push_command({{"a", 1.0}}, 1.02);
  w.push_command({{"a", 2.0}}, 1.04);
  EXPECT_DOUBLE_EQ(w.horizon(), 0.1);
  // 1.01 lies midway between the commands at 1.00 and 1.02, so the action is interpolated to 0.5.
  // dt_ms is the observation time minus the command time, measured here to the later command: 1.01
  // - 1.02 is -10 ms.
  Label mid = w.label_for(9, 1.01, 0.1);
  EXPECT_EQ(mid.label_kind, 1);
  EXPECT_NEAR(mid.action->at("a"), 0.5, 1e-9);
  EXPECT_NEAR(mid.dt_ms, -10.0, 1e-9);
  Label before = w.label_for(9, 0.5, 0.1);
  EXPECT_EQ(before.label_kind, 0);
  EXPECT_LT(before.dt_ms, 0.0);
  w.push_command({{"a", 3.0}}, 1.10);
  // Three commands leave the horizon at its starting value of 0.1; the fourth brings it down to
  // 0.06. The command with a NaN time after it is dropped, because such an instant has no place in
  // a window ordered by time.
  EXPECT_NEAR(w.horizon(), 0.06, 1e-9);
  w.push_command({{"a", 9.0}}, kNaN);
  EXPECT_EQ(w.commands().size(), 4u);

  LabelWindow p(30.0);
  // The pending list holds 64 observations. The 65th push sheds the oldest, id 0, so the front is
  // id 1 and the drop is counted.
  for (std::uint64_t i = 0; i < 65; ++i) p.push_pending(i, 1.0);
  EXPECT_EQ(p.dropped(), 1u);
  EXPECT_EQ(p.pending().front().first, 1u);
}

TEST(FollowerCoreLabels, ObservationWaitsThenHeld) {
  Rig rig = Rig::make();
  rig.connect();
  const std::vector<CameraSnapshot> cams = {{"cam", 10.05, 0.0, 1}};
  rig.core.publish_state(follower_test::pose(3), std::nullopt, cams, 10.05, 0);
  // A command at 10.04 (no RTT, no one-way excess).
  const auto lease = *rig.claim("A");
  testing::frame_at(rig.core, "A", rig.command(1, lease, rig.values(1.0f), 10'040'000), 10.04);
  // The observation is from 10.05 and the command from 10.04. With the horizon at 0.1, a later
  // command could still arrive to interpolate with, so the first tick gives no label. At 10.16 the
  // wait is over, and the older command is used as held, kind 2, with dt_ms of 10.05 - 10.04, or
  // 10 ms.
  auto t1 = testing::tick_at(rig.core, 10.06);
  EXPECT_TRUE(t1.labels.empty());
  auto t2 = testing::tick_at(rig.core, 10.16);
  ASSERT_EQ(t2.labels.size(), 1u);
  EXPECT_EQ(t2.labels[0].label_kind, 2);
  EXPECT_NEAR(t2.labels[0].dt_ms, 10.0, 1e-3);
  EXPECT_EQ(t2.labels[0].action->size(), 3u);
  // The label also leaves as a message on the reliable lane. The first byte of a frame is its
  // kind, which is 10 for labels.
  bool label_frame = false;
  for (const auto& m : t2.messages)
    label_frame |= (m.lane == Lane::Reliable && !m.bytes.empty() && m.bytes[0] == 10);
  EXPECT_TRUE(label_frame);
}

// ---------------------------------------------------------------------------
// Tick schedule, announce and events

TEST(FollowerCoreTick, InertBeforeConnectAndForcedAnnounce) {
  FollowerCfg cfg = follower_test::test_cfg();
  cfg.announce_hz = 100.0 / 3.0;  // every 3 ticks
  cfg.stats_hz = 0.0;
  Rig rig = Rig::make({}, {}, 3, cfg);
  rig.core.on_control("A", follower_control::DescReq{});
  auto inert = testing::tick_at(rig.core, 1.0);
  // A tick before the connect asks for nothing, although a description was already requested.
  EXPECT_FALSE(inert.announce || inert.observe || inert.stats || inert.target || inert.accepted);
  EXPECT_EQ(inert.torque_request, TorqueRequest::None);
  rig.connect(0.0, 10.0);
  // The first tick after the connect announces. The second does not, although a new request came
  // in just before it, and the third does. A request is thus answered soon but not necessarily on
  // the next tick, and its flag is clear afterwards.
  std::vector<bool> announces;
  for (int i = 1; i <= 3; ++i) {
    if (i == 2) rig.core.on_control("A", follower_control::DescReq{});
    auto t = testing::tick_at(rig.core, 10.0 + 0.01 * i);
    announces.push_back(t.announce);
    EXPECT_FALSE(t.stats);
  }
  EXPECT_EQ(announces, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(rig.core.view().announce_requested);
}

TEST(FollowerCoreAnnounce, BodyKeys) {
  Rig rig = Rig::make();
  const std::string frame = rig.core.announce(
      AnnounceInput{{{"cam", std::nullopt, 640, 480, 30}}, std::nullopt, std::nullopt}, 5.0);
  ASSERT_FALSE(frame.empty());
  // The frame is one kind byte, 4 for an announce, followed by JSON text, which is why the body is
  // read from the second byte on.
  EXPECT_EQ(frame[0], 4);
  auto body = read_json(std::string_view(frame).substr(1));
  ASSERT_TRUE(body.ok());
  std::vector<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  // The keys come out in alphabetical order and not in the order they are written. "sid" and "eid"
  // are present even though no value was given, while the lease holder "lh" and the active
  // operator "ao" are left out when there is none.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"caps", "control_hz", "eid", "groups", "obs_hz", "profile",
                                      "robot_id", "safety", "schema_fp", "schema_hash", "sid", "t",
                                      "ts", "v", "vepoch", "vepoch_wall", "vtracks"}));
  EXPECT_EQ((*body)["vtracks"][0], (Json{{"fps", 30}, {"h", 480}, {"label", "cam"}, {"w", 640}}));
  EXPECT_EQ((*body)["vepoch"], 0.0);
  // The rig was not connected, which is also why vepoch is 0.0 above. A claim is granted all the
  // same, and the next announce names the holder.
  rig.claim("A");
  auto with_lease = read_json(std::string_view(rig.core.announce({}, 6.0)).substr(1));
  EXPECT_EQ((*with_lease)["lh"], "A");
  EXPECT_FALSE(with_lease->contains("ao"));
}

// What the follower writes, the announce reader of the leader and the recorder reads back.
TEST(FollowerCoreAnnounce, ReadsBackThroughTheAnnounceReader) {
  SafetyConfig safety;
  safety.watchdog_timeout_s = 0.4;
  Rig rig = Rig::make(safety);
  rig.connect(0.0, 10.0);
  rig.claim("A");
  rig.core.on_control("host", follower_control::SetActiveOperator{"A"}, ControlOrigin::Host);
  const std::string frame = rig.core.announce(
      AnnounceInput{
          {{"wrist", std::string("p-1"), 640, 480, 30}, {"top", std::nullopt, 320, 240, 15}},
          std::string("sess-1"),
          std::string("ep-1")},
      5.0);
  const auto announce = read_announce_frame(frame);
  ASSERT_TRUE(announce.has_value());
  EXPECT_EQ(announce->robot_id, rig.core.view().descriptor.robot_id);
  EXPECT_EQ(announce->descriptor, rig.core.view().descriptor);
  EXPECT_EQ(announce->safety, rig.core.view().safety);
  EXPECT_EQ(announce->vtracks,
            (std::vector<AnnouncedTrack>{{"wrist", "p-1", 30u}, {"top", std::nullopt, 15u}}));
  EXPECT_EQ(announce->camera_labels(), (std::vector<std::string>{"wrist", "top"}));
  // This is the wall time that the rig's connect passes to the core. It does not come from the 5.0
  // given to announce.
  EXPECT_EQ(announce->vepoch_wall, 1.0e6);
  EXPECT_EQ(announce->lease_holder, "A");
  EXPECT_EQ(announce->active_operator, "A");
  EXPECT_EQ(announce->sid, "sess-1");
  EXPECT_EQ(announce->eid, "ep-1");
  EXPECT_TRUE(announce->obs_hz.has_value());
}

TEST(FollowerCoreEvents, EventJson) {
  EXPECT_FALSE(effect_event_json(follower_effect::Rejected{}, true, 1.0).has_value());
  auto ev = effect_event_json(follower_effect::SafeStateChanged{std::nullopt, S::Holding, R::None},
                              true, 1.23456789);
  ASSERT_TRUE(ev.has_value());
  // The time is rounded to six decimals, 1.23456789 to 1.234568. The reason None is written as
  // null, whereas a missing source is left out altogether. The event made with false below carries
  // no "s".
  EXPECT_EQ(write_json(*ev),
            R"({"kind":"safe_state","op":"ev","reason":null,"s":1.234568,"state":"holding"})");
  auto lost = effect_event_json(follower_effect::TransportLost{"x"}, false, 0.0);
  EXPECT_EQ(write_json(*lost), R"({"kind":"disconnected","op":"ev","why":"x"})");
}

TEST(FollowerCoreRecords, AppliedRowRoundsAndObservationLogBound) {
  AppliedRecord r;
  r.applied_mono = 1.23456789;
  r.applied_ts = 5.06;
  r.staleness_ms = 0.12345;
  r.applied = {{"a", 0.123456}};
  r.requested = {{"a", 0.98765}};
  r.limits = {{"a", 0.98765, 0.123456, LimitRule::Slew}};
  // The row is rounded for recording, with a precision that depends on the field: six decimals for
  // the monotonic time, one for the timestamp (5.06 to 5.1), three for staleness and four for
  // joint values (0.123456 to 0.1235). The record itself keeps full precision.
  AppliedRow row = r.to_row();
  EXPECT_DOUBLE_EQ(row.applied_mono, 1.234568);
  EXPECT_DOUBLE_EQ(row.applied_ts, 5.1);
  EXPECT_DOUBLE_EQ(row.staleness_ms, 0.123);
  EXPECT_DOUBLE_EQ(row.action.at("a"), 0.1235);
  EXPECT_EQ(row.limits.at(0).rule, "slew");
  EXPECT_FALSE(row.chunk_row.has_value());

  ObservationLog log;
  // 257 inserts exceed the log by one. Id 1 is gone and gives a null pointer, id 2 is still found,
  // so the log keeps the newest 256. A command that refers to an older observation finds no record
  // here.
  for (std::uint64_t id = 1; id <= 257; ++id) log.insert(ObservationRecord{id, 0.0, 0.0, {}, 0, 0});
  EXPECT_EQ(log.find(1), nullptr);
  EXPECT_NE(log.find(2), nullptr);
  EXPECT_EQ(log.latest()->observation_id, 257u);
}

}  // namespace
}  // namespace teleop::follower_core_test

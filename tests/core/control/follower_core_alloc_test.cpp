// The follower core's control step allocates nothing in steady state: a leader
// commanding every period (or a chunk playing), with the tick's output and the
// write's outbox reused the way the runtime reuses them. The one copy that leaves
// the core, the host's "Applied" event, is made in storage earlier events gave back,
// so the write allocates nothing either while the host lets go of its events.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "core/control/follower_core.hpp"
#include "core/numeric.hpp"
#include "follower_core_rig.hpp"
#include "support/alloc_counter.hpp"
#include "support/follower_core_calls.hpp"

namespace teleop::follower_core_alloc_test {
namespace {

using follower_test::Rig;

enum class Feed { Commands, ClampedCommands, Chunk };

struct SteadyCase {
  const char* name;
  Feed feed;
};

class SteadyStep : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyStep, NeitherTheTickNorTheWriteAllocates) {
  if (!testing::alloc_counting()) GTEST_SKIP() << "needs a sanitizer runtime to count allocations";
  const SteadyCase& c = GetParam();
  constexpr std::size_t kJoints = 6;
  SafetyConfig safety;
  safety.slew = Slew::uniform(c.feed == Feed::ClampedCommands ? 0.001 : 1.0);
  safety.watchdog_timeout_s = 1e6;
  safety.max_staleness_ms = 1e9;
  JointLimits limits;
  for (std::size_t i = 1; i <= kJoints; ++i) limits["j" + std::to_string(i)] = {-2.0, 2.0};
  Rig rig = Rig::make(safety, limits, kJoints);
  const std::uint32_t lease = rig.make_active();

  // The frames the leader sends, encoded ahead: encoding is the sender's work.
  // Past the warm-up every bounded window (512 latency samples) is full.
  constexpr int kWarmup = 600;
  constexpr int kCounted = 600;
  constexpr double kPeriod = 0.005;
  std::vector<std::string> frames;
  double t = 10.1;
  for (int i = 0; i < kWarmup + kCounted; ++i) {
    const double at = t + kPeriod * i;
    if (c.feed == Feed::Chunk) {
      // A fresh chunk on every warm-up period, then one every 50 periods.
      if (i < kWarmup || i % 50 == 0) {
        std::vector<std::vector<float>> rows;
        for (int r = 0; r < 60; ++r)
          rows.push_back(rig.values(0.001f * static_cast<float>((i + r) % 400)));
        frames.push_back(rig.chunk(static_cast<std::uint32_t>(i + 1), lease, std::move(rows), 5'000,
                                   secs_to_us(at)));
      } else {
        frames.push_back(Rig::heartbeat(lease, true, secs_to_us(at)));
      }
    } else {
      frames.push_back(rig.command(static_cast<std::uint32_t>(i + 1), lease,
                                   rig.values(0.001f * static_cast<float>(i % 400)),
                                   secs_to_us(at)));
    }
  }

  TickOutput step;
  FollowerOutbox written;
  std::uint64_t tick_allocs = 0;
  std::uint64_t write_allocs = 0;
  std::uint64_t writes = 0;
  // The host holds the events of the last few periods (it reads them late) and then
  // lets them go.
  std::deque<follower_effect::Applied> held;
  for (int i = 0; i < kWarmup + kCounted; ++i) {
    const double now = t + kPeriod * i;
    (void)testing::frame_at(rig.core, "A", frames[static_cast<std::size_t>(i)], now);
    const std::uint64_t a = testing::allocations_of([&] { rig.core.tick(now, now, step); });
    ASSERT_TRUE(step.target.has_value()) << "tick " << i;
    const AppliedRecord* record = nullptr;
    const std::uint64_t b = testing::allocations_of(
        [&] { record = rig.core.apply_targets(true, now + 0.0005, now * 1000.0, written); });
    ASSERT_NE(record, nullptr);
    for (auto& e : written.effects) {
      if (auto* applied = std::get_if<follower_effect::Applied>(&e)) {
        ASSERT_NE(applied->record, nullptr);
        ASSERT_EQ(*applied->record, *record) << "tick " << i;
        held.push_back(std::move(*applied));
      }
    }
    if (held.size() > 3) held.pop_front();
    // The runtime hands the effects on and keeps the emptied buffers.
    step.effects.clear();
    step.messages.clear();
    written.effects.clear();
    written.messages.clear();
    if (i >= kWarmup) {
      tick_allocs += a;
      write_allocs += b;
      ++writes;
    }
  }
  EXPECT_EQ(rig.core.view().state, SafeState::Active);
  EXPECT_EQ(writes, static_cast<std::uint64_t>(kCounted));
  EXPECT_EQ(tick_allocs, 0u) << c.name;
  EXPECT_EQ(write_allocs, 0u) << c.name;
  if (c.feed == Feed::ClampedCommands) {
    EXPECT_GT(rig.core.view().joint_stats.by_joint.at("j1").slew_clamps, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Feeds, SteadyStep,
                         ::testing::Values(SteadyCase{"commands", Feed::Commands},
                                           SteadyCase{"slew_clamped", Feed::ClampedCommands},
                                           SteadyCase{"chunk", Feed::Chunk}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reusing the caller's buffers changes nothing the core reports: the same stream
// through the returning operations and through the reusing ones gives equal
// targets, records and outboxes, tick by tick.
TEST(SteadyStepReuse, ReusedBuffersGiveTheSameOutputs) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.05);
  safety.watchdog_timeout_s = 1e6;
  safety.max_staleness_ms = 1e9;
  JointLimits limits{{"j1", {-0.5, 0.5}}, {"j2", {-2.0, 2.0}}};
  Rig fresh = Rig::make(safety, limits, 3);
  Rig reused = Rig::make(safety, limits, 3);
  const std::uint32_t lease_a = fresh.make_active();
  const std::uint32_t lease_b = reused.make_active();
  TickOutput step;
  FollowerOutbox written;
  AppliedRow row;
  for (int i = 0; i < 120; ++i) {
    const double now = 10.1 + 0.01 * i;
    // Values that swing past the envelope and the slew limit, with a NaN now and then.
    std::vector<float> values{0.03f * static_cast<float>(i % 40), -0.02f * static_cast<float>(i),
                              i % 17 == 0 ? std::nanf("") : 0.1f};
    const auto seq = static_cast<std::uint32_t>(i + 1);
    (void)testing::frame_at(fresh.core, "A", fresh.command(seq, lease_a, values, secs_to_us(now)),
                            now);
    (void)testing::frame_at(reused.core, "A", reused.command(seq, lease_b, values, secs_to_us(now)),
                            now);
    TickOutput expected = testing::tick_at(fresh.core, now);
    reused.core.tick(now, now, step);
    ASSERT_EQ(step.target, expected.target) << "tick " << i;
    ASSERT_EQ(step.accepted.has_value(), expected.accepted.has_value());
    ASSERT_EQ(step.effects, expected.effects);
    auto [record, out] = fresh.core.apply_targets(true, now + 0.001, now * 1000.0);
    written.effects.clear();
    written.messages.clear();
    const AppliedRecord* kept = reused.core.apply_targets(true, now + 0.001, now * 1000.0, written);
    ASSERT_TRUE(record.has_value());
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(*kept, *record) << "tick " << i;
    kept->fill_row(row);
    ASSERT_EQ(row, record->to_row()) << "tick " << i;
    ASSERT_EQ(written.effects, out.effects) << "tick " << i;
    ASSERT_EQ(reused.core.view().last_applied, fresh.core.view().last_applied);
  }
  EXPECT_EQ(reused.core.view().labels.commands(), fresh.core.view().labels.commands());
  EXPECT_EQ(reused.core.view().counters.nonfinite_targets,
            fresh.core.view().counters.nonfinite_targets);
}

// A kept recorder row, and a recycled record, refilled from records of different
// shapes (joints, limits, optional fields present or not) read as fresh ones.
TEST(AppliedRowReuse, AKeptRowMatchesAFreshRowWhateverTheRecordBefore) {
  AppliedRecord full;
  full.command_id = 7;
  full.observation_id = 3;
  full.observation_id_local = 4;
  full.obs_to_applied_ms = 12.34567;
  full.chunk_row = 2;
  full.applied_mono = 1.23456789;
  full.applied_ts = 1700000000123.456;
  full.applied = {{"shoulder_pan_joint", 0.123456}, {"elbow", -1.0}};
  full.requested = {{"shoulder_pan_joint", 0.2}, {"elbow", -1.5}};
  full.limits = {{"elbow", -1.5, -1.0, LimitRule::Position},
                 {"shoulder_pan_joint", 0.2, 0.123456, LimitRule::Slew}};
  full.staleness_ms = 3.21;
  full.applied_seq = 9;
  full.write_ok = true;
  AppliedRecord bare;
  bare.applied = {{"wrist", 0.5}};
  bare.requested = {{"wrist", 0.5}};
  AppliedRecord other_joints = full;
  other_joints.applied = {{"shoulder_pan_joint", 0.3}, {"wrist", 0.1}};
  other_joints.limits.resize(1);
  const std::vector<const AppliedRecord*> sequence = {&full, &bare, &full, &other_joints,
                                                      &full, &full, &bare};
  AppliedRow row;
  AppliedRecord spare;  // a recycled record takes each in turn, as the host's events do
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    sequence[i]->fill_row(row);
    EXPECT_EQ(row, sequence[i]->to_row()) << "record " << i;
    recycle_assign(spare, *sequence[i]);
    EXPECT_EQ(spare, *sequence[i]) << "record " << i;
  }
}

// The clamp into a kept result gives what a fresh clamp gives, also when the set
// of joints that pass changes from one call to the next (a joint losing or gaining
// its reference, a joint new to the target, a NaN held).
TEST(ClampInto, KeptResultMatchesAFreshClampAcrossChangingJointSets) {
  const double nan = std::nan("");
  const JointLimits limits{{"a", {-1.0, 1.0}}, {"b", {-1.0, 1.0}}};
  struct Step {
    JointMap target;
    JointMap last;
  };
  const std::vector<Step> steps{
      {{{"a", 0.5}, {"b", 0.2}, {"c", 0.1}}, {{"a", 0.0}, {"b", 0.0}, {"c", 0.0}}},
      {{{"a", 0.6}, {"b", 0.3}, {"c", 0.2}}, {{"a", 0.1}, {"b", 0.1}, {"c", 0.1}}},
      // b's reference lies outside the envelope: b drops out.
      {{{"a", 0.6}, {"b", 0.3}, {"c", 0.2}}, {{"a", 0.1}, {"b", 5.0}, {"c", 0.1}}},
      // c has no reference at all, b is back.
      {{{"a", 3.0}, {"b", nan}, {"c", 0.2}}, {{"a", 0.1}, {"b", 0.1}}},
      // A joint new to the target, before the others in name order.
      {{{"0", 0.4}, {"a", -3.0}, {"b", 0.3}}, {{"0", 0.0}, {"a", 0.1}, {"b", 0.1}}},
      {{{"a", 0.2}}, {{"a", 0.1}, {"b", 0.1}}},
      {{}, {{"a", 0.1}}},
      {{{"a", 0.2}, {"b", 0.3}}, {{"a", 0.1}, {"b", nan}}},
      {{{"a", 0.2}, {"b", 0.3}}, {{"a", 0.1}, {"b", 0.2}}},
  };
  ClampResult kept;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ClampResult fresh =
        clamp_targets(Slew::uniform(0.25), limits, steps[i].target, steps[i].last);
    clamp_targets_into(kept, Slew::uniform(0.25), limits, steps[i].target, steps[i].last);
    EXPECT_EQ(kept.target, fresh.target) << "step " << i;
    EXPECT_EQ(kept.limits, fresh.limits) << "step " << i;
    EXPECT_EQ(kept.nonfinite_held, fresh.nonfinite_held) << "step " << i;
    EXPECT_EQ(kept.unreferenced, fresh.unreferenced) << "step " << i;
  }
}

// A wire row enters the label window exactly as its joint map would, also once the
// window is full and entries are recycled, and for instants older than every entry.
TEST(LabelWindowRows, WireRowsMatchJointMapsThroughAFullWindow) {
  const std::vector<std::string> names{"j2", "j1", "j3"};  // wire order, not name order
  LabelWindow by_map(30.0);
  LabelWindow by_row(30.0);
  for (int i = 0; i < 3 * static_cast<int>(kLabelWindowCommands); ++i) {
    const std::vector<float> row{0.1f * static_cast<float>(i), -0.5f, static_cast<float>(i % 7)};
    // Mostly rising instants, with a late one now and then and one older than all.
    double at = 1.0 + 0.01 * i;
    if (i % 9 == 4) at -= 0.035;
    if (i == 2 * static_cast<int>(kLabelWindowCommands)) at = 0.5;
    JointMap map;
    for (std::size_t k = 0; k < names.size(); ++k) map[names[k]] = static_cast<double>(row[k]);
    by_map.push_command(map, at);
    by_row.push_command(names, row, at);
    ASSERT_EQ(by_row.commands(), by_map.commands()) << "push " << i;
  }
  EXPECT_EQ(by_row.commands().size(), kLabelWindowCommands);
  EXPECT_EQ(by_row.label_for(7, 1.5, 0.1), by_map.label_for(7, 1.5, 0.1));
}

}  // namespace
}  // namespace teleop::follower_core_alloc_test

// Leader core: the video/state join as the core drives it (state intake into the
// join, RowSynced events, the newest row, glass-to-glass figures).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/control/leader_core.hpp"
#include "core/protocol/wire.hpp"
#include "support/descriptors.hpp"

namespace teleop::leader_core_join_test {
namespace {

using testing::two_joint_arm;

// Drives one LeaderCore by hand, with no transport or clock: the tests encode the robot's frames
// themselves, send them in as "bot" and pass every time as an argument.
class LeaderJoin : public ::testing::Test {
 protected:
  LeaderJoin() : core_(std::move(LeaderCore::create(two_joint_arm(), {})).value()) {}

  // Without a value the vepoch_wall key is left out altogether, so the core learns the cameras but
  // no epoch. A second call with another value acts as an epoch change.
  void announce(std::optional<double> vepoch) {
    Json b = descriptor_to_json(two_joint_arm());
    b["vtracks"] = Json::array({Json{{"label", "front"}}, Json{{"label", "wrist"}}});
    if (vepoch) b["vepoch_wall"] = *vepoch;
    (void)core_.on_frame("bot", encode_json_frame(FrameKind::Descriptor, b), 0.0, 0.0);
  }

  // Encodes with the schema id and joint count the core holds at that moment, so the frame matches
  // whatever descriptor is in force.
  LeaderOutbox state(std::uint32_t seq, std::uint64_t oid, std::uint64_t t_us, double now_s = 0.0) {
    StateFrame f;
    f.state_seq = seq;
    f.observation_id = oid;
    f.t_us = t_us;
    f.joints = {static_cast<float>(oid), 0.0f};
    return core_.on_frame(
        "bot", encode_state(WireSchema{core_.view().schema_id, core_.view().joint_count}, f), now_s,
        0.0);
  }

  static std::size_t row_events(const std::vector<LeaderCoreEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<leader_event::RowSynced>(e);
    return n;
  }

  LeaderCore core_;
};

// Until configure_sync runs there is no join, so camera notes, frames, counter bumps and states
// are accepted without leaving a row or a count.
TEST_F(LeaderJoin, NothingIsRecordedBeforeConfiguration) {
  core_.note_camera("front");
  core_.on_video_frame("front", 1'000, 1, 0);
  core_.bump_camera_counter("front");
  (void)state(1, 1, 1'000);
  EXPECT_FALSE(core_.view().join);
  EXPECT_TRUE(core_.sync_step(10'000'000, 0.0).empty());
  EXPECT_EQ(core_.view().sync_stats.synced, 0u);
}

TEST_F(LeaderJoin, StatesFeedTheJoinAndRowsRaiseEvents) {
  announce(1'000.0);
  core_.configure_sync({"front", "wrist"}, std::string("front"), 20'000, 200'000, 50'000);
  (void)state(1, 1, 1'000'000);
  (void)state(2, 2, 1'100'000);
  core_.on_video_frame("wrist", 1'050'000, 70, 0);
  core_.on_video_frame("front", 1'050'000, 10, 0);
  // The wall time is built from its parts: epoch 1000 ms, capture instant 1050 ms, then 80 ms of
  // delay, which must come back as the glass-to-glass figure.
  auto rows = core_.sync_step(1, 1'000.0 + 1'050.0 + 80.0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].bracketed);
  // The frame instant 1'050'000 lies midway between the states at 1'000'000 and 1'100'000, so the
  // gap is the 50'000 us to either neighbour, not the 100'000 us between them.
  EXPECT_EQ(rows[0].gap_us, 50'000u);

  // Events stay queued until the next hand-back.
  auto out = core_.tick(std::nullopt, 0.0);
  EXPECT_EQ(row_events(out.effects), 1u);

  const auto& g = core_.view().glass_stats;
  ASSERT_TRUE(g.last_glass_ms);
  EXPECT_DOUBLE_EQ(*g.last_glass_ms, 80.0);
  EXPECT_EQ(g.glass_measured, 1u);
  EXPECT_DOUBLE_EQ(g.last_interpolated_ms, 50.0);
  EXPECT_EQ(core_.view().sync_stats.synced, 1u);
  EXPECT_EQ(core_.view().sync_stats.bracketed, 1u);
  EXPECT_EQ(core_.view().sync_stats.exact, 0u);
  EXPECT_DOUBLE_EQ(core_.view().sync_stats.gap_max_ms, 50.0);
  // The last configure_sync argument, 50'000 us, shown in milliseconds.
  EXPECT_DOUBLE_EQ(core_.view().sync_hold_ms, 50.0);

  NewestObservation obs = core_.take_observation(2, 0.0);
  EXPECT_EQ(obs.t_capture_us, 1'050'000u);
  // Capture time on the wall clock: 1050 ms on the video clock plus the epoch of 1000 ms gives
  // 2050 ms.
  EXPECT_EQ(obs.capture_ts_ms, 1'050.0 + 1'000.0);
  EXPECT_EQ(obs.frames.at("front"), 10u);
  EXPECT_EQ(obs.frames.at("wrist"), 70u);
  EXPECT_DOUBLE_EQ(obs.interpolated_ms, 50.0);
  // Taking the observation also sets the id the core echoes. The two states are equally near, so
  // the check compares the ids with each other instead of naming one.
  EXPECT_EQ(core_.view().echo_observation_id, obs.observation_id);
}

TEST_F(LeaderJoin, GlassIsUnmeasuredUntilTheEpochIsKnown) {
  announce(std::nullopt);
  // With no reference track the states set the row instants, so the two states below give two rows
  // even though no frame arrives.
  core_.configure_sync({"front"}, std::nullopt, 20'000, 200'000, 50'000);
  (void)state(1, 1, 1'000);
  (void)state(2, 2, 2'000);
  auto rows = core_.sync_step(300'000, 5'000.0);  // forced by the wait: no frames
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].missing, std::vector<std::string>{"front"});
  EXPECT_FALSE(core_.view().glass_stats.last_glass_ms);
  // Without an epoch a capture instant can't be placed on the wall clock, so both rows count as
  // unstamped instead of yielding a false delay.
  EXPECT_EQ(core_.view().glass_stats.glass_unstamped, 2u);
  EXPECT_EQ(core_.view().sync_stats.frames_synced, 2u);
  // Each row sits at its own state's instant, so both are exact despite the missing camera.
  EXPECT_EQ(core_.view().sync_stats.exact, 2u);
}

TEST_F(LeaderJoin, NewestRowKeepsTheLargestObservationWithinTheFloor) {
  announce(0.0);
  // A hold of 0 lets each sync_step below release its row at once, without moving the clock on.
  core_.configure_sync({"front"}, std::string("front"), 20'000, 200'000, 0);
  (void)state(1, 10, 1'000'000);
  (void)state(2, 20, 2'000'000);
  core_.on_video_frame("front", 2'000'000, 2, 0);
  ASSERT_EQ(core_.sync_step(0, 0.0).size(), 1u);
  ASSERT_TRUE(core_.view().newest_row);
  EXPECT_EQ(core_.view().newest_row->observation_id, 20u);

  // A row from an older observation does not replace it.
  core_.on_video_frame("front", 1'000'000, 1, 0);
  // The late frame at 1.0 s still produces a row, from observation 10; only the newest row stays
  // as it was.
  ASSERT_EQ(core_.sync_step(0, 0.0).size(), 1u);
  EXPECT_EQ(core_.view().newest_row->observation_id, 20u);

  // A newer observation whose row lies before the newest state minus the wait does not either.
  (void)state(3, 30, 1'700'000);
  (void)state(4, 40, 3'000'000);
  // The row matches observation 30, which is above 20, so the id alone would let it in; its
  // instant of 1.7 s is under the floor and keeps it out.
  core_.on_video_frame("front", 1'700'000, 3, 0);  // 3.0 s - 0.2 s = 2.8 s floor
  ASSERT_EQ(core_.sync_step(0, 0.0).size(), 1u);
  EXPECT_EQ(core_.view().newest_row->observation_id, 20u);

  // 2.9 s is above the 2.8 s floor and nearest to observation 40 at 3.0 s, so this row passes both
  // tests.
  core_.on_video_frame("front", 2'900'000, 4, 0);
  auto rows = core_.sync_step(0, 0.0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(core_.view().newest_row->observation_id, 40u);
  // The row keeps the frame's capture instant, not the 3'000'000 of the state it was matched with.
  EXPECT_EQ(core_.view().newest_row->t_capture_us, 2'900'000u);
}

// With no state buffered there is nothing to pair the frame with: the miss is counted, and neither
// a row nor an event comes out.
TEST_F(LeaderJoin, RowDroppedForWantOfStateRaisesNoEvent) {
  core_.configure_sync({"front"}, std::string("front"), 20'000, 200'000, 0);
  core_.on_video_frame("front", 1'000, 1, 0);
  EXPECT_TRUE(core_.sync_step(0, 0.0).empty());
  EXPECT_EQ(core_.view().join->states().misses_empty(), 1u);
  EXPECT_EQ(row_events(core_.tick(std::nullopt, 0.0).effects), 0u);
}

TEST_F(LeaderJoin, EpochChangeEmptiesTheJoinAndTheNewestRow) {
  announce(1.0);
  core_.configure_sync({"front"}, std::string("front"), 20'000, 200'000, 0);
  (void)state(1, 1, 1'000);
  core_.on_video_frame("front", 1'000, 1, 0);
  core_.on_video_frame("front", 2'000, 2, 0);
  ASSERT_EQ(core_.sync_step(0, 0.0).size(), 2u);
  ASSERT_TRUE(core_.view().newest_row);
  // Instants from the old epoch can't be compared with new ones, so a changed value discards the
  // buffered states and frames along with the newest row.
  announce(2.0);
  EXPECT_FALSE(core_.view().newest_row);
  EXPECT_TRUE(core_.view().join->states().empty());
  EXPECT_TRUE(core_.view().join->track("front")->frames.empty());
  // The running totals survive the change: both frames and both rows from before it still count.
  EXPECT_EQ(core_.view().join->track("front")->frames_seen, 2u);
  EXPECT_EQ(core_.view().join->rows_emitted(), 2u);
}

}  // namespace
}  // namespace teleop::leader_core_join_test

// The operator and robot cores talking to each other in one process, with every
// frame and control text passed by hand: claim, grant, deadman, commands, an
// action chunk, the follower's state echoed back and joined with video instants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/control/follower_core.hpp"
#include "core/control/leader_core.hpp"
#include "core/numeric.hpp"
#include "core/protocol/stats_parts.hpp"
#include "core/protocol/wire.hpp"
#include "support/descriptors.hpp"
#include "support/follower_core_calls.hpp"

namespace teleop::leader_core_loop_test {
namespace {

using testing::two_joint_arm;

constexpr const char* kOperator = "op-1";
constexpr const char* kRobot = "bot-1";
constexpr double kWallOrigin = 1'700'000'000'000.0;  // robot wall clock at connect, ms

class LeaderFollowerLoop : public ::testing::Test {
 protected:
  LeaderFollowerLoop()
      : follower_(
            std::move(FollowerCore::create(two_joint_arm(), {}, SafetyConfig{}, FollowerCfg{}))
                .value()),
        leader_(std::move(LeaderCore::create(two_joint_arm(), leader_cfg())).value()) {}

  static LeaderCoreConfig leader_cfg() {
    LeaderCoreConfig cfg;
    cfg.max_misalignment = 0.05;
    cfg.publish_hz = 100;
    cfg.heartbeat_hz = 20;
    return cfg;
  }

  // Leader output to the follower: data frames to its intake, control messages to its reader.
  void to_follower(const LeaderOutbox& out, double now) {
    for (const auto& m : out.messages) {
      if (m.lane == Lane::Control) {
        ASSERT_TRUE(m.message);
        auto msg = parse_control(*m.message);
        ASSERT_TRUE(msg) << write_json(*m.message);
        to_leader(follower_.on_control(kOperator, *msg).messages, now);
      } else {
        to_leader(testing::frame_at(follower_, kOperator, m.bytes, now).messages, now);
      }
    }
  }

  // Follower output to the leader.
  void to_leader(const std::vector<OutMessage>& messages, double now) {
    for (const auto& m : messages) {
      if (m.lane == Lane::Control) {
        ASSERT_TRUE(m.message);
        if (auto notice = parse_lease_notice(*m.message, kOperator))
          (void)leader_.on_control(kRobot, *notice);
      } else {
        (void)leader_.on_frame(kRobot, m.bytes, now, wall(now));
      }
    }
  }

  static double wall(double now) { return kWallOrigin + now * 1000.0; }

  // One follower period: tick, write the clamped target (the "arm" follows
  // exactly), publish a state with one camera frame captured at `now`, and hand
  // the frame's capture instant to the leader's join.
  void follower_period(double now, std::uint32_t frame_id) {
    TickOutput t = testing::tick_at(follower_, now);
    to_leader(t.messages, now);
    if (t.target) {
      arm_pose_ = *t.target;
      auto [record, outbox] = follower_.apply_targets(true, now, wall(now));
      to_leader(outbox.messages, now);
    }
    const CameraSnapshot cam{"front", now, wall(now), frame_id};
    PublishOutput pub =
        follower_.publish_state(arm_pose_, std::nullopt, std::span(&cam, 1), now, wall(now));
    to_leader(pub.outbox.messages, now);
    (void)leader_.on_frame(kRobot, pub.frame, now, wall(now));
    leader_.on_video_frame("front", secs_to_us(now), frame_id, secs_to_us(now));
  }

  FollowerCore follower_;
  LeaderCore leader_;
  JointMap arm_pose_{{"j1", 0.0}, {"j2", 0.0}};
};

TEST_F(LeaderFollowerLoop, ClaimGrantDeadmanCommandsChunkAndJoinedState) {
  // Connect and announce: the leader adopts the robot, its cameras and clock origin.
  to_leader(follower_.on_connected(arm_pose_, 0.0, wall(0.0)).messages, 0.0);
  follower_.set_video_tracks({"front"});
  AnnounceInput announce;
  VideoTrackInfo track;
  track.label = "front";
  announce.tracks.push_back(track);
  (void)leader_.on_frame(kRobot, follower_.announce(announce, wall(0.0)), 0.0, wall(0.0));
  EXPECT_EQ(leader_.view().robot_participant, kRobot);
  EXPECT_EQ(leader_.view().camera_labels, std::vector<std::string>{"front"});
  ASSERT_TRUE(leader_.view().vepoch_wall_ms);
  leader_.configure_sync(leader_.view().camera_labels, std::string("front"), 5'000, 200'000,
                         20'000);

  // Claim and grant.
  to_follower(leader_.request_claim(), 0.01);
  ASSERT_EQ(leader_.view().lease, follower_.view().lease);
  ASSERT_TRUE(leader_.view().lease);
  EXPECT_EQ(follower_.view().lease_holder, kOperator);

  // The deadman needs the robot's pose first, and the operator's arm close to it.
  JointMap operator_arm{{"j1", 0.2}, {"j2", 0.0}};
  EXPECT_EQ(leader_.arm_deadman(true, operator_arm).error().kind,
            AlignmentError::Kind::NoFollowerState);
  follower_period(0.02, 1);
  auto far = leader_.arm_deadman(true, operator_arm);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().kind, AlignmentError::Kind::Misaligned);
  operator_arm["j1"] = 0.01;
  ASSERT_TRUE(leader_.arm_deadman(true, operator_arm).ok());

  // Commands: the operator moves j1 slowly; the robot follows and echoes its state.
  double now = 0.03;
  std::uint32_t frame_id = 2;
  for (int i = 0; i < 30; ++i, now += 0.01) {
    operator_arm["j1"] = 0.01 + 0.002 * i;
    to_follower(leader_.tick(operator_arm, now), now);
    follower_period(now + 0.002, frame_id++);
    (void)leader_.sync_step(secs_to_us(now + 0.003), wall(now + 0.003));
  }
  EXPECT_EQ(follower_.view().state, SafeState::Active);
  EXPECT_EQ(leader_.view().counters.commands_sent, 30u);
  EXPECT_GE(follower_.view().counters.applied_writes, 29u);
  EXPECT_NEAR(follower_.view().last_applied.at("j1"), operator_arm.at("j1"), 1e-6);
  EXPECT_NEAR(leader_.view().follower_joints.at("j1"), operator_arm.at("j1"), 1e-6);
  EXPECT_EQ(leader_.view().follower_safe_state, "active");
  EXPECT_GE(leader_.view().applied_seq, 29);
  EXPECT_EQ(leader_.view().state_window.missing, 0u);
  EXPECT_EQ(leader_.view().counters.state_frames_stale, 0u);

  // Every video frame met the state captured with it: exact rows.
  EXPECT_GE(leader_.view().sync_stats.synced, 29u);
  EXPECT_EQ(leader_.view().sync_stats.exact, leader_.view().sync_stats.synced);
  NewestObservation obs = leader_.take_observation(secs_to_us(now), wall(now));
  ASSERT_TRUE(obs.observation_id);
  EXPECT_EQ(obs.frames.at("front"), frame_id - 1);
  EXPECT_TRUE(obs.exact);
  ASSERT_TRUE(obs.capture_ts_ms);
  EXPECT_NEAR(*obs.capture_ts_ms, wall(now - 0.01 + 0.002), 0.01);
  EXPECT_NEAR(obs.joints.at("j1"), operator_arm.at("j1"), 1e-6);

  // An action chunk answering that observation: the robot plays it row by row.
  std::vector<JointMap> rows;
  for (int r = 1; r <= 5; ++r)
    rows.push_back(JointMap{{"j1", operator_arm["j1"] + 0.002 * r}, {"j2", 0.0}});
  auto chunk = leader_.send_chunk(rows, 0.01, obs.observation_id, now);
  ASSERT_TRUE(chunk.ok());
  to_follower(*chunk, now);
  const std::uint64_t commands_before = leader_.view().counters.commands_sent;
  const double horizon = *leader_.view().chunk_deadline;
  std::vector<double> applied;
  for (int i = 0; i < 8; ++i, now += 0.01) {
    to_follower(leader_.tick(operator_arm, now), now);
    if (now < horizon) {
      EXPECT_EQ(leader_.view().counters.commands_sent, commands_before) << "held back at " << now;
    }
    follower_period(now + 0.002, frame_id++);
    applied.push_back(follower_.view().last_applied.at("j1"));
  }
  EXPECT_EQ(leader_.view().counters.chunks_sent, 1u);
  // The robot played the rows in order until the horizon, which is the start of
  // the last row: from then on the operator's own commands (still at the old
  // pose) take over, so the last row is overridden by the first new command.
  std::size_t next_row = 0;
  for (double v : applied) {
    if (next_row < rows.size() && std::fabs(v - rows[next_row].at("j1")) < 1e-6) ++next_row;
  }
  EXPECT_EQ(next_row, rows.size() - 1);
  EXPECT_GT(leader_.view().counters.commands_sent, commands_before);
  EXPECT_NEAR(applied.back(), operator_arm.at("j1"), 1e-6);
  EXPECT_NEAR(leader_.view().follower_joints.at("j1"), operator_arm.at("j1"), 1e-6);

  // Release: the robot drops the lease and stops taking commands.
  to_follower(leader_.request_release(), now);
  EXPECT_EQ(leader_.view().lease, std::nullopt);
  EXPECT_EQ(follower_.view().lease, std::nullopt);
  EXPECT_EQ(follower_.view().transport.lease_rejected, 0u);
  EXPECT_EQ(leader_.view().transport.frames_rejected_schema, 0u);
}

// The leader's statistics report goes in parts of one packet each, and the robot holds it
// whole once every part came; parts are put together from one sender at a time.
TEST_F(LeaderFollowerLoop, TheLeadersReportCrossesInPartsAndTheRobotHoldsItWhole) {
  to_leader(follower_.on_connected(arm_pose_, 0.0, wall(0.0)).messages, 0.0);
  auto whole = decode_frame(WireSchema{leader_.view().schema_id, leader_.view().joint_count},
                            leader_.stats_frame(5'000.0));
  ASSERT_TRUE(whole.ok());
  const Json& body = std::get<StatsFrame>(*whole).value;
  const std::vector<Json> records(body["stats"].begin(), body["stats"].end());

  // A report over one part's size, as a leader's is in a room (1.6-1.8 kB): its records
  // padded out, the way a long run's counters and peer entries grow it.
  std::vector<Json> grown = records;
  for (int i = 0; i < 8; ++i)
    grown.push_back(Json{{"type", "teleop-pad"}, {"pad", std::string(200, 'x')}});
  const auto parts = stats_report_frames(grown, 5'000.0);
  ASSERT_GT(parts.size(), 1u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].size(), kStatsPartBytes);
    const auto out = testing::frame_at(follower_, kOperator, parts[i], 1.0);
    const bool last = i + 1 == parts.size();
    EXPECT_EQ(std::count_if(out.effects.begin(), out.effects.end(),
                            [](const FollowerEffect& e) {
                              return std::holds_alternative<follower_effect::RemoteStats>(e);
                            }),
              last ? 1 : 0)
        << "part " << i + 1;
    if (!last) {
      EXPECT_TRUE(follower_.view().remote_stats.empty()) << "a report is not shown part by part";
      // Another sender's part in between starts the report over.
      if (i == 0) {
        (void)testing::frame_at(follower_, "rec-1", parts[parts.size() - 1], 1.0);
        EXPECT_TRUE(follower_.view().remote_stats.empty());
        (void)testing::frame_at(follower_, kOperator, parts[0], 1.0);
      }
    }
  }
  EXPECT_EQ(follower_.view().remote_stats, grown);

  // The leader's own tick sends what stats_frames makes: the whole frame when it fits.
  const auto sent = leader_.stats_frames(5'000.0);
  if (leader_.stats_frame(5'000.0).size() <= kStatsPartBytes)
    EXPECT_EQ(sent, std::vector<std::string>{leader_.stats_frame(5'000.0)});
  else
    for (const auto& part : sent) EXPECT_LE(part.size(), kStatsPartBytes);
  // A whole report from a sender is taken at once, whatever was under way.
  (void)testing::frame_at(follower_, kOperator, leader_.stats_frame(6'000.0), 2.0);
  EXPECT_EQ(follower_.view().remote_stats.size(), records.size());
}

}  // namespace
}  // namespace teleop::leader_core_loop_test

// The recorder's clamp rows come from the robot's state frames, which carry only each
// clamp's size: for the same writes they must read as the follower's own recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/control/follower_core_rig.hpp"
#include "recorder_fixture.hpp"
#include "support/follower_core_calls.hpp"

namespace teleop::recorder_clamp_rows_test {
namespace {

namespace fs = std::filesystem;
using testing::RecorderTest;

Json limits_json(const std::vector<LimitHit>& hits) {
  Json out = Json::array();
  for (const auto& h : hits)
    out.push_back(Json{
        {"joint", h.joint}, {"requested", h.requested}, {"applied", h.applied}, {"rule", h.rule}});
  return out;
}

TEST_F(RecorderTest, ClampRowsMatchTheFollowersOwnForTheSameWrites) {
  // Positions within [-1, 1]; j1 and j3 move at most 0.2 per write, j2 at most 5.
  SafetyConfig safety;
  safety.slew = Slew::per_joint({{"j1", 0.2}, {"j2", 5.0}, {"j3", 0.2}});
  auto rig = follower_test::Rig::make(
      safety, JointLimits{{"j1", {-1.0, 1.0}}, {"j2", {-1.0, 1.0}}, {"j3", {-1.0, 1.0}}});
  desc_ = follower_test::make_descriptor(3);
  schema_ = schema_id_and_joint_count(desc_);
  ASSERT_EQ(schema_.schema_id, rig.schema().schema_id);
  make();
  announce();
  rt_->pump();
  event(Json{{"kind", "episode_start"}, {"task", "clamps"}});  // no "s": opens at once
  rt_->pump();

  const std::uint32_t lease = rig.make_active();
  // Each write starts from the one before (all joints at 0 first).
  const std::vector<std::vector<float>> writes = {
      {5.0f, -0.1f, 0.3f},     // j1 position down then slew; j3 slew up
      {0.3f, -3.0f, 0.25f},    // j1 within reach; j2 position up only
      {-4.0f, 0.5f, -0.9f},    // j1 position up then slew down; j3 slew down
      {0.6f, 2.5f, 0.1f},      // j1 slew up; j2 position down only
      {0.15f, 0.5446f, 0.1f},  // nothing clamped
  };
  std::map<std::uint64_t, Json> expected;  // observation id -> the follower's clamp rows
  double now = 10.1;
  std::uint32_t seq = 1;
  for (const auto& values : writes) {
    testing::frame_at(rig.core, "A", follower_test::Rig::heartbeat(lease, true, secs_to_us(now)),
                      now);
    testing::frame_at(rig.core, "A", rig.command(seq++, lease, values, secs_to_us(now)), now);
    testing::tick_at(rig.core, now + 0.001);
    auto [record, out] = rig.core.apply_targets(true, now + 0.002, 0);
    ASSERT_TRUE(record.has_value());
    auto published =
        rig.core.publish_state(follower_test::pose(3), std::nullopt, {}, now + 0.003, 0);
    ASSERT_FALSE(published.frame.empty());
    expected[published.observation.observation_id] = limits_json(record->to_row().limits);
    ev().on_data("robot", published.frame, Lane::Unreliable);
    rt_->pump();
    now += 0.01;
  }
  ASSERT_GE(expected.size(), writes.size());
  EXPECT_EQ(expected.begin()->second.size(), 3u);  // the first write clamped three times

  rt_->close("left");
  ASSERT_EQ(closed_.size(), 1u);
  std::ifstream in(closed_[0].first / "applied.jsonl");
  std::size_t seen = 0;
  for (std::string line; std::getline(in, line);) {
    auto row = read_json(line);
    ASSERT_TRUE(row.ok()) << line;
    const auto oid = (*row)["observation_id_local"].get<std::uint64_t>();
    ASSERT_TRUE(expected.count(oid)) << line;
    EXPECT_EQ((*row)["limits"], expected[oid]) << "observation " << oid;
    ++seen;
  }
  EXPECT_EQ(seen, expected.size());
}

}  // namespace
}  // namespace teleop::recorder_clamp_rows_test

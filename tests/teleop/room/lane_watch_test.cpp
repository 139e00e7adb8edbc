// Judging the data lanes' path: what takes the lanes down at once, what only after
// kLaneRecoveryWait, what brings them back, and what a join's own states count for.
#include "teleop/room/lane_watch.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace teleop {
namespace {

using namespace std::chrono_literals;
using engine::DataChannelState;
using engine::IceConnectionState;
using engine::PeerConnectionState;
using Sample = room::LanePathSample;

Sample path(PeerConnectionState send_pc, IceConnectionState send_ice,
            DataChannelState lanes = DataChannelState::Open,
            PeerConnectionState recv_pc = PeerConnectionState::Connected,
            IceConnectionState recv_ice = IceConnectionState::Connected) {
  Sample s;
  s.transports = {{"send", send_pc, send_ice}, {"receive", recv_pc, recv_ice}};
  s.lanes = {{"reliable_data_producer", DataChannelState::Open},
             {"unreliable_data_producer", lanes}};
  return s;
}

Sample whole() { return path(PeerConnectionState::Connected, IceConnectionState::Completed); }

TEST(LaneWatch, ABrokenPathTakesTheLanesDownAtOnceWithItsReason) {
  struct Case {
    const char* name;
    Sample sample;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"connection failed", path(PeerConnectionState::Failed, IceConnectionState::Connected),
       "the send transport's connection is failed"},
      {"connection closed", path(PeerConnectionState::Closed, IceConnectionState::Connected),
       "the send transport's connection is closed"},
      {"ICE failed", path(PeerConnectionState::Connected, IceConnectionState::Failed),
       "the send transport's ICE is failed"},
      {"receive side failed",
       path(PeerConnectionState::Connected, IceConnectionState::Connected, DataChannelState::Open,
            PeerConnectionState::Failed, IceConnectionState::Failed),
       "the receive transport's connection is failed"},
      {"lane closed",
       path(PeerConnectionState::Connected, IceConnectionState::Connected,
            DataChannelState::Closed),
       "the channel of lane unreliable_data_producer closed"},
      {"lane closing",
       path(PeerConnectionState::Connected, IceConnectionState::Connected,
            DataChannelState::Closing),
       "the channel of lane unreliable_data_producer closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneWatch watch;
    const auto t0 = LaneWatch::Clock::now();
    EXPECT_EQ(watch.observe(whole(), t0), std::nullopt);
    EXPECT_EQ(watch.observe(c.sample, t0 + 1ms), (LaneWatch::Change{false, c.why}));
    // Said once.
    EXPECT_EQ(watch.observe(c.sample, t0 + 1s), std::nullopt);
    EXPECT_TRUE(watch.lost());
  }
}

TEST(LaneWatch, AnUnsteadyPathTakesTheLanesDownOnlyAfterTheRecoveryWait) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  const Sample disconnected = path(PeerConnectionState::Disconnected, IceConnectionState::Checking);
  EXPECT_EQ(watch.observe(whole(), t0), std::nullopt);
  EXPECT_EQ(watch.observe(disconnected, t0 + 1s), std::nullopt);
  EXPECT_EQ(watch.observe(disconnected, t0 + 1s + kLaneRecoveryWait - 1ms), std::nullopt);
  // Whole again in time: nothing said, and the wait starts over.
  EXPECT_EQ(watch.observe(whole(), t0 + 1s + kLaneRecoveryWait), std::nullopt);
  EXPECT_EQ(watch.observe(disconnected, t0 + 20s), std::nullopt);
  EXPECT_EQ(watch.observe(disconnected, t0 + 20s + kLaneRecoveryWait - 1ms), std::nullopt);
  const auto down = watch.observe(disconnected, t0 + 20s + kLaneRecoveryWait);
  ASSERT_TRUE(down.has_value());
  EXPECT_FALSE(down->up);
  EXPECT_EQ(down->why, "the send transport stayed disconnected (ICE checking) for 10 s");
}

// The engine may leave its aggregate ICE state at "new" for the whole session: the
// connection state then decides.
TEST(LaneWatch, AnIceStateLeftAtNewCountsForNothing) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  const Sample connected =
      path(PeerConnectionState::Connected, IceConnectionState::New, DataChannelState::Open,
           PeerConnectionState::Connected, IceConnectionState::New);
  EXPECT_EQ(watch.observe(connected, t0), std::nullopt);
  const auto down = watch.observe(
      path(PeerConnectionState::Failed, IceConnectionState::New, DataChannelState::Open,
           PeerConnectionState::Connected, IceConnectionState::New),
      t0 + 1s);
  EXPECT_EQ(down, (LaneWatch::Change{false, "the send transport's connection is failed"}));
}

TEST(LaneWatch, AWholePathBringsTheLanesBack) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  EXPECT_EQ(watch.observe(whole(), t0), std::nullopt);
  ASSERT_TRUE(
      watch.observe(path(PeerConnectionState::Failed, IceConnectionState::Failed), t0).has_value());
  EXPECT_EQ(watch.observe(path(PeerConnectionState::Connecting, IceConnectionState::Checking), t0),
            std::nullopt);
  EXPECT_EQ(watch.observe(whole(), t0 + 1s), (LaneWatch::Change{true, "the data lanes are back"}));
  EXPECT_FALSE(watch.lost());
}

TEST(LaneWatch, NothingCountsBeforeThePathWasWholeOnce) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  // A join passes through these; and a path that never came up is the join's to report.
  EXPECT_EQ(watch.observe(Sample{}, t0), std::nullopt);
  EXPECT_EQ(watch.observe(path(PeerConnectionState::New, IceConnectionState::New,
                               DataChannelState::Connecting),
                          t0 + 1s),
            std::nullopt);
  EXPECT_EQ(watch.observe(path(PeerConnectionState::Failed, IceConnectionState::Failed),
                          t0 + 3 * kLaneRecoveryWait),
            std::nullopt);
  EXPECT_FALSE(watch.lost());
}

}  // namespace
}  // namespace teleop

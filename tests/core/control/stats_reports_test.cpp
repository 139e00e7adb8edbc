/*
 * Compares the statistics reports built from counters, a leader core and a follower core with
 * exact JSON text. The small builders are tested first on hand-filled counters, then whole reports
 * on fresh cores and after scripted sessions. The scripts feed frames, control notices and video
 * times in a fixed order with fixed clocks, so each number in the expected text can be traced back
 * to a step. Keys that have no measurement behind them are left out of a report, and several tests
 * check for their absence.
 */
#include "core/control/stats_reports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/control/follower_core.hpp"
#include "core/control/leader_core.hpp"
#include "core/numeric.hpp"
#include "core/protocol/wire.hpp"
#include "support/descriptors.hpp"
#include "support/follower_core_calls.hpp"

namespace teleop::stats_reports_test {
namespace {

using testing::two_joint_arm;

// Comparing the written text pins key names, key order and number format together, so 5.0 and 5
// count as different.
std::vector<std::string> texts(const std::vector<Json>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(write_json(r));
  return out;
}

// Walks the object in the order in which it is written, so a test can check which keys exist
// without fixing their values.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// ---- shared builders -----------------------------------------------------------

TEST(StatsReports, TransportKeysDependOnLinkAndSequencing) {
  // Neither sequenced nor link is set yet, so the report has no sent counts and no sequence or
  // lease rejections.
  TransportCounters c;
  c.frames_received = 3;
  c.octets_received = 120;
  EXPECT_EQ(
      write_json(report_transport(c, 5.0)),
      R"({"bytesReceived":120,"disconnects":0,"framesReceived":3,"framesRejectedSchema":0,)"
      R"("framesRejectedUnknown":0,"id":"transport","timestamp":5.0,"type":"teleop-transport"})");
  // Sequencing adds the four rejection counts for seq, duplicate, reorder and lease, even where
  // they are 0. The link snapshot adds frames sent 10, bytes sent 400, dropped locally 1 and send
  // errors 2.
  c.sequenced = true;
  c.link = LinkSnapshot{10, 400, 1, 2};
  c.duplicates = 4;
  EXPECT_EQ(
      write_json(report_transport(c, 5.0)),
      R"({"bytesReceived":120,"bytesSent":400,"disconnects":0,"framesDroppedLocal":1,"framesReceived":3,)"
      R"("framesRejectedDuplicate":4,"framesRejectedLease":0,"framesRejectedReorder":0,)"
      R"("framesRejectedSchema":0,"framesRejectedSeq":0,"framesRejectedUnknown":0,"framesSent":10,)"
      R"("id":"transport","sendErrors":2,"timestamp":5.0,"type":"teleop-transport"})");
}

// The percentage is lost / (lost + received), rounded to three decimals: 3 of 100 gives 3.0, 1 of
// 3 gives 33.333. With nothing lost or received there is no ratio, and the key is left out.
TEST(StatsReports, Dataloss) {
  struct Case {
    std::uint64_t lost, received;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, 0,
       R"({"framesLostIn":0,"framesRecvIn":0,"id":"dataloss","timestamp":1.0,"type":"teleop-dataloss"})"},
      {3, 97,
       R"({"dataLossPercentInCurrent":3.0,"framesLostIn":3,"framesRecvIn":97,"id":"dataloss","timestamp":1.0,"type":"teleop-dataloss"})"},
      {1, 2,
       R"({"dataLossPercentInCurrent":33.333,"framesLostIn":1,"framesRecvIn":2,"id":"dataloss","timestamp":1.0,"type":"teleop-dataloss"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_json(report_dataloss(c.lost, c.received, 1.0)), c.text);
}

// ---- the leader ----------------------------------------------------------------

TEST(StatsReports, FreshLeader) {
  // A core that has done nothing yields six reports. Counters are 0 and the lease is an empty
  // string, while lead and latency keys are missing because nothing was measured. The rpc and
  // videosync reports do not appear at all.
  LeaderCoreConfig cfg;
  cfg.publish_hz = 30;
  LeaderCore core = std::move(LeaderCore::create(two_joint_arm(), cfg)).value();
  const std::vector<std::string> golden = {
      R"({"bytesReceived":0,"disconnects":0,"framesReceived":0,"framesRejectedSchema":0,"framesRejectedUnknown":0,"id":"transport","timestamp":100.0,"type":"teleop-transport"})",
      R"({"id":"controlglass","timestamp":100.0,"type":"teleop-control-glass"})",
      R"({"framesLostIn":0,"framesRecvIn":0,"id":"dataloss","timestamp":100.0,"type":"teleop-dataloss"})",
      R"({"commandsSent":0,"deadmanCurrent":false,"framesSynced":0,"id":"leader","leaseCurrent":"","observationsReordered":0,"observationsSeen":0,"publishHzCurrent":30,"readErrors":0,"refusedPartial":0,"timestamp":100.0,"type":"teleop-leader"})",
      R"({"framesMeasured":0,"framesUnstamped":0,"id":"glass","syncBufferMsCurrent":0.0,"timestamp":100.0,"type":"teleop-glass"})",
      R"({"id":"rtt","pingsAnswered":0,"pingsSent":0,"pongsMatched":0,"pongsUnmatched":0,"rttPeers":0,"timestamp":100.0,"type":"teleop-rtt"})",
  };
  EXPECT_EQ(texts(leader_report(core, 100.0)), golden);
}

// A scripted session: robot adopted, lease 42 granted, operator reads, commands,
// follower states with timing, one lost state, a stale one, the video join with
// two cameras, and one RPC reply from the wrong peer.
LeaderCore scripted_session() {
  // Pings are off, so the round-trip report stays at zero in the expected text.
  LeaderCoreConfig cfg;
  cfg.publish_hz = 50;
  cfg.ping_hz = 0.0;
  LeaderCore core = std::move(LeaderCore::create(two_joint_arm(), cfg)).value();
  // The announce is the plain descriptor plus two video tracks and the wall time, in milliseconds,
  // of the video epoch. That epoch turns a row's media time into a wall instant: 1.02 s becomes
  // 1'001'020 ms.
  Json ann = descriptor_to_json(two_joint_arm());
  ann["vtracks"] = Json::array({Json{{"label", "front"}}, Json{{"label", "wrist"}}});
  ann["vepoch_wall"] = 1'000'000.0;
  (void)core.on_frame("bot", encode_json_frame(FrameKind::Descriptor, ann), 0.0, 1'000'000.0);
  (void)core.on_control("bot", lease_notice::Grant{42, std::nullopt});
  // The front camera is the reference, so rows take its times: the second row is at 1.060 s
  // although the wrist frame is at 1.061 s. The last argument is the 30 ms sync buffer that the
  // glass report shows.
  core.configure_sync({"front", "wrist"}, std::string("front"), 20'000, 200'000, 30'000);
  EXPECT_TRUE(core.arm_deadman(true, std::nullopt).ok());

  // The last lead, 0.75, becomes the current one, while 2.5 stays the maximum and the 95th
  // percentile. All three ticks share the time 1.0 and each still sends a command.
  for (double lead : {1.25, 2.5, 0.75}) {
    core.record_lead(lead);
    (void)core.tick(JointMap{{"j1", 0.1}, {"j2", 0.2}}, 1.0);
  }
  (void)core.tick(std::nullopt, 1.02);           // a failed operator read
  (void)core.tick(JointMap{{"j1", 0.1}}, 1.04);  // a partial one

  // Builds a state frame with the core's own schema and delivers it as the robot would. The timing
  // values 21.5, 9.25 and 4.0 reappear as the glass, latency and wire figures of the control glass
  // report.
  auto send_state = [&core](std::uint32_t seq, std::uint64_t oid, std::uint64_t t_us, float j1) {
    StateFrame f;
    f.state_seq = seq;
    f.observation_id = oid;
    f.t_us = t_us;
    f.joints = {j1, 0.0f};
    f.safe_state = 2;
    f.timing = TimingSection{21.5f, 9.25f, 4.0f};
    (void)core.on_frame("bot",
                        encode_state(WireSchema{core.view().schema_id, core.view().joint_count}, f),
                        1.0, 1'000'000.0);
  };
  // State 4 first leaves 3 as a gap, which its late arrival closes, so only 5 stays lost. The
  // stale state is not counted as received for the loss figure: 1 / (1 + 4) = 20 percent. It
  // counts once as reordered.
  send_state(1, 1, 1'000'000, 0.0f);
  send_state(2, 2, 1'040'000, 0.4f);
  send_state(4, 4, 1'080'000, 0.8f);  // 3 skipped...
  send_state(3, 3, 1'060'000, 0.6f);  // ...arrives late: fills the gap, stale
  send_state(6, 6, 1'120'000, 1.2f);  // 5 lost

  // Rows at 1.02 s and 1.06 s have a frame from both cameras close by. The front frame at 1.10 s
  // is past the newest wrist frame, so its row is held.
  core.on_video_frame("wrist", 1'020'000, 100, 1'000'000);
  core.on_video_frame("front", 1'020'000, 10, 1'000'000);
  core.on_video_frame("wrist", 1'061'000, 101, 1'010'000);
  core.on_video_frame("front", 1'060'000, 11, 1'010'000);
  core.on_video_frame("front", 1'100'000, 12, 1'020'000);  // waits: wrist not past it
  // Adds to the counters without supplying a frame: the report shows six frames seen but five
  // buffered.
  core.bump_camera_counter("wrist");
  (void)core.sync_step(1'030'000, 1'000'000.0 + 1'150.0);

  // The reply below uses the real request id but comes from "eve", not from "bot", so the sender
  // alone makes it count as a wrong-peer reply.
  auto [id, msg] = core.call_rpc("bot", "home", nullptr);
  (void)core.on_control("eve", lease_notice::Rpc{RpcReply{id, Json(true)}});
  return core;
}

TEST(StatsReports, ScriptedLeaderSessionGolden) {
  LeaderCore core = scripted_session();
  // Checked by hand: rows at 1.02 s and 1.06 s join both cameras halfway between
  // two states (20 ms from the later one); the row at 1.10 s waits for the wrist
  // camera; glass is 1,001,150 ms minus each row's wall instant.
  const std::vector<std::string> golden = {
      R"({"bytesReceived":507,"disconnects":0,"framesReceived":6,"framesRejectedSchema":0,"framesRejectedUnknown":0,"id":"transport","timestamp":2000.0,"type":"teleop-transport"})",
      R"({"controlG2gMsCurrent":21.5,"id":"controlglass","leadMsCurrent":0.75,"leadMsMax":2.5,"leadMsP95":2.5,"leadSamples":3,"teleopLatencyMsCurrent":9.25,"timestamp":2000.0,"type":"teleop-control-glass","wireMsCurrent":4.0})",
      R"({"dataLossPercentInCurrent":20.0,"framesLostIn":1,"framesRecvIn":4,"id":"dataloss","timestamp":2000.0,"type":"teleop-dataloss"})",
      R"({"commandsSent":3,"deadmanCurrent":true,"framesSynced":2,"id":"leader","leaseCurrent":"0000002a","observationsReordered":1,"observationsSeen":5,"publishHzCurrent":50,"readErrors":1,"refusedPartial":1,"syncInterpMsMax":20.0,"syncInterpMsMean":20.0,"syncedBracketed":2,"syncedExact":0,"syncedFrames":2,"timestamp":2000.0,"type":"teleop-leader"})",
      R"({"framesMeasured":2,"framesUnstamped":0,"glassToGlassMsCurrent":90.0,"glassToGlassMsMax":130.0,"glassToGlassMsP95":130.0,"id":"glass","interpolatedMsCurrent":20.0,"syncBufferMsCurrent":30.0,"timestamp":2000.0,"type":"teleop-glass"})",
      R"({"id":"rtt","pingsAnswered":0,"pingsSent":0,"pongsMatched":0,"pongsUnmatched":0,"rttPeers":0,"timestamp":2000.0,"type":"teleop-rtt"})",
      R"({"id":"rpc","repliesIgnored":0,"repliesWrongPeer":1,"requestsDeduped":0,"timestamp":2000.0,"type":"teleop-rpc"})",
      R"({"framesBufferedCurrent":5,"framesExtrapolationDropped":0,"framesNoState":0,"framesSeen":6,"framesUnsynced":1,"id":"videosync","rowsEmitted":2,"rowsHeldCurrent":1,"rowsIncomplete":0,"stateSpanSecondsCurrent":0.12,"statesBufferedCurrent":4,"timestamp":2000.0,"type":"teleop-videosync"})",
  };
  // The late state at 1.06 s must stay out of the join's buffer. If it went in, the second row
  // would match it exactly instead of lying 20 ms from its neighbours. Glass is 130 ms for the row
  // at 1.02 s and 90 ms for the one at 1.06 s. The RPC reply and the configured join add two
  // reports to the fresh leader's six.
  const auto got = texts(leader_report(core, 2000.0));
  EXPECT_EQ(got, golden);
}

TEST(StatsReports, LeaderEdgeCases) {
  LeaderCore core = std::move(LeaderCore::create(two_joint_arm(), {})).value();
  core.adopt_robot("bot");
  (void)core.on_control("bot", lease_notice::Grant{42, std::nullopt});
  auto reports = leader_report(core, 1.0);
  EXPECT_EQ(reports[3]["leaseCurrent"], "0000002a");
  // The leader's transport report is not sequenced, so these keys stay absent even once a lease is
  // held.
  for (const char* k : {"framesRejectedSeq", "framesRejectedDuplicate", "framesRejectedReorder",
                        "framesRejectedLease"}) {
    EXPECT_FALSE(reports[0].contains(k)) << k;
  }
  // The sent counts appear only after a link snapshot has been stored.
  core.store_link(LinkSnapshot{5, 300, 1, 0});
  EXPECT_EQ(leader_report(core, 1.0)[0]["framesSent"], 5);
  EXPECT_EQ(leader_report(core, 1.0)[0]["bytesSent"], 300);
  // A lead alone fills the lead keys. The glass, latency and wire keys need a state with a timing
  // section, and none has arrived.
  core.record_lead(2.0);
  EXPECT_EQ(keys(leader_report(core, 1.0)[1]),
            (std::vector<std::string>{"id", "leadMsCurrent", "leadMsMax", "leadMsP95",
                                      "leadSamples", "timestamp", "type"}));

  // One state in the join's buffer spans 0 seconds.
  core.configure_sync({"front"}, std::nullopt, 1, 1, 1);
  // This state carries no timing and is the only one delivered, so the newest and oldest buffered
  // states are the same and the span is 0.
  StateFrame f;
  f.state_seq = 1;
  f.observation_id = 1;
  f.joints = {0.0f, 0.0f};
  (void)core.on_frame(
      "bot", encode_state(WireSchema{core.view().schema_id, core.view().joint_count}, f), 0.0, 0.0);
  auto with_join = leader_report(core, 1.0);
  ASSERT_EQ(with_join.back()["type"], "teleop-videosync");
  // With no reference camera configured, the single state is enough for a held row although no
  // video frame has arrived.
  EXPECT_EQ(with_join.back()["stateSpanSecondsCurrent"], 0.0);
  EXPECT_EQ(with_join.back()["statesBufferedCurrent"], 1);
  EXPECT_EQ(with_join.back()["rowsHeldCurrent"], 1);
}

// ---- the follower --------------------------------------------------------------

FollowerCore fresh_follower() {
  return std::move(FollowerCore::create(two_joint_arm(), {}, SafetyConfig{}, FollowerCfg{}))
      .value();
}

// Nine reports, the last two being one per joint of the arm. The observation report is absent
// because no state has been published; the scripted session ends with it.
TEST(StatsReports, FollowerThatNeverTicked) {
  FollowerCore core = fresh_follower();
  const auto reports = follower_report(core, 0.0, 50.0);
  std::vector<std::string> types;
  for (const auto& r : reports) types.push_back(r["type"]);
  EXPECT_EQ(types,
            (std::vector<std::string>{"teleop-transport", "teleop-control", "teleop-latency",
                                      "teleop-control-glass", "teleop-dataloss", "teleop-rtt",
                                      "teleop-session", "teleop-joint", "teleop-joint"}));
  // The follower's transport report is sequenced from the start, unlike the leader's. The sent
  // counts are missing because no link snapshot was stored.
  EXPECT_TRUE(reports[0].contains("framesRejectedSeq"));
  EXPECT_FALSE(reports[0].contains("bytesSent"));
  // Keys are sorted, so these two bracket the report.
  EXPECT_EQ(keys(reports[0]).front(), "bytesReceived");
  EXPECT_EQ(keys(reports[0]).back(), "type");
  // -1 means that no command has been applied; 0 would look like a sequence number.
  EXPECT_EQ(reports[1]["appliedSeqCurrent"], -1);
  EXPECT_EQ(reports[1]["safeStateCurrent"], "disconnected");
  // With no samples the rate is reported as 0.0, whereas the loss percentage below is left out
  // altogether.
  EXPECT_EQ(reports[2]["correlationRateCurrent"], 0.0);
  EXPECT_EQ(reports[2]["obsToAppliedSaturated"], 0);
  EXPECT_EQ(keys(reports[3]), (std::vector<std::string>{"commandsMeasured", "commandsUnstamped",
                                                        "id", "timestamp", "type"}));
  EXPECT_FALSE(reports[4].contains("dataLossPercentInCurrent"));
  EXPECT_EQ(reports[6]["leaseHolderCurrent"], "");
  EXPECT_EQ(reports[7]["id"], "joint-j1");
  EXPECT_EQ(reports[7]["positionCurrent"], 0.0);
  EXPECT_EQ(reports[7]["rangeUsedCurrent"], 0.0);
  EXPECT_EQ(reports[7]["trackingErrorP95"], 0.0);
}

TEST(StatsReports, LatencyCorrelationRate) {
  WindowStats w;
  // The first argument says whether the command was correlated with an observation. One of four
  // is, so the rate is 0.25, and the 0.0 passed for the other three does not enter the
  // observation-to-applied samples.
  w.update(true, 12.0, 3.0, 1.0);
  for (int i = 0; i < 3; ++i) w.update(false, 0.0, 2.0, 1.0);
  const Json o = report_latency(w, 0, 1.0);
  EXPECT_EQ(o["samples"], 4);
  EXPECT_EQ(o["commandsCorrelated"], 1);
  EXPECT_EQ(o["correlationRateCurrent"], 0.25);
  EXPECT_EQ(o["obsToAppliedSamples"], 1);
}

// The robot side of a short session driven by a leader core: claim, deadman,
// ten commands, states with one camera, and one frame of an unknown kind.
FollowerCore scripted_follower(double& now) {
  // The caller gets the time of the last step back through now, since the report's ages are
  // measured from it.
  FollowerCore f = fresh_follower();
  LeaderCoreConfig lcfg;
  lcfg.ping_hz = 0.0;
  LeaderCore l = std::move(LeaderCore::create(two_joint_arm(), lcfg)).value();
  (void)f.on_connected(JointMap{{"j1", 0.0}, {"j2", 0.0}}, 0.0, 1'000'000.0);
  l.adopt_robot("bot");
  // Carries the claim to the follower as operator "op" and hands the resulting lease notices back
  // to the leader. Replies that are not a lease notice for "op" are skipped. This has to finish
  // before the loop, because without the lease the leader sends no commands.
  for (const auto& m : l.request_claim().messages) {
    for (const auto& reply : f.on_control("op", *parse_control(*m.message)).messages) {
      if (auto n = parse_lease_notice(*reply.message, "op")) (void)l.on_control("bot", *n);
    }
  }
  (void)l.arm_deadman(true, std::nullopt);
  // Lives outside the loop so that a tick without a target publishes the last pose again.
  JointMap pose{{"j1", 0.0}, {"j2", 0.0}};
  now = 0.0;
  // Each step runs in a fixed order: leader tick, delivery of its frames, follower tick, apply,
  // publish. Delivering first lets the follower act on a command within the same step, which is
  // why the report shows zero staleness and all ten commands applied.
  for (int i = 1; i <= 10; ++i) {
    now = 0.01 * i;
    l.record_lead(1.5);
    l.set_send_us(std::uint16_t{500});
    for (const auto& m : l.tick(JointMap{{"j1", 0.01 * i}, {"j2", -0.02 * i}}, now).messages) {
      (void)testing::frame_at(f, "op", m.bytes, now);
    }
    TickOutput t = testing::tick_at(f, now);
    if (t.target) {
      pose = *t.target;
      (void)f.apply_targets(true, now, 1'000'000.0 + now * 1000.0);
    }
    // The image is stamped 1 ms before the step on both clocks, in seconds on the steady one and
    // in milliseconds on the wall clock. The last one is therefore taken at 0.099 s.
    const CameraSnapshot cam{"front", now - 0.001, 1'000'000.0 + now * 1000.0 - 1.0,
                             static_cast<std::uint32_t>(i)};
    (void)f.publish_state(pose, std::nullopt, std::span(&cam, 1), now, 1'000'000.0 + now * 1000.0);
  }
  (void)testing::frame_at(f, "op", std::string("\x0c\x00", 2), now);
  return f;
}

TEST(StatsReports, ScriptedFollowerSessionGolden) {
  // Filled in by scripted_follower, which leaves it at 0.1 s after ten steps of 10 ms.
  double now = 0.0;
  FollowerCore core = scripted_follower(now);
  // Checked by hand: 10 commands (49 bytes each), one heartbeat (14) and one
  // frame of kind 12 (2) received; commands carried no observation id (the
  // leader never saw a state) and no wire time (no round trip yet), so none is
  // correlated or measured; j1 travelled 0.01 -> 0.1, j2 -0.02 -> -0.2; the
  // newest observation was captured 6 ms before the report.
  const std::vector<std::string> golden = {
      R"({"bytesReceived":506,"disconnects":0,"framesReceived":12,"framesRejectedDuplicate":0,"framesRejectedLease":0,"framesRejectedReorder":0,"framesRejectedSchema":0,"framesRejectedSeq":0,"framesRejectedUnknown":1,"id":"transport","timestamp":1000200.0,"type":"teleop-transport"})",
      R"({"appliedSeqCurrent":10,"commandsApplied":10,"commandsRejectedStale":0,"controlHzCurrent":100,"id":"control","observations":10,"safeStateCurrent":"active","tickJitterMsCurrent":0.0,"tickOverruns":0,"ticks":10,"timestamp":1000200.0,"type":"teleop-control","watchdogTrips":1})",
      R"({"commandsCorrelated":0,"correlationRateCurrent":0.0,"id":"latency","obsToAppliedMax":0.0,"obsToAppliedP50":0.0,"obsToAppliedP95":0.0,"obsToAppliedSamples":0,"obsToAppliedSaturated":0,"obsToAppliedSum":0.0,"observationsUnresolved":0,"samples":10,"slotQueueP95":0.0,"stalenessMax":0.0,"stalenessP95":0.0,"stalenessSum":0.0,"timestamp":1000200.0,"type":"teleop-latency"})",
      R"({"commandsMeasured":0,"commandsUnstamped":10,"id":"controlglass","timestamp":1000200.0,"type":"teleop-control-glass"})",
      R"({"dataLossPercentInCurrent":0.0,"framesLostIn":0,"framesRecvIn":10,"id":"dataloss","timestamp":1000200.0,"type":"teleop-dataloss"})",
      R"({"id":"rtt","pingsAnswered":0,"pingsSent":1,"pongsMatched":0,"pongsUnmatched":0,"rttPeers":0,"timestamp":1000200.0,"type":"teleop-rtt"})",
      R"({"disconnects":0,"episodes":0,"estops":0,"id":"session","leaseChanges":1,"leaseHolderCurrent":"op","robotId":"arm-1","sessionId":"arm-1","startedAt":1000000.0,"telemetryErrors":0,"timestamp":1000200.0,"type":"teleop-session","uptimeMs":200.0,"watchdogTrips":1})",
      R"({"clampExcessMax":0.0,"clampExcessSum":0.0,"clampPositionCount":0,"clampSlewCount":0,"id":"joint-j1","joint":"j1","loadMax":0.0,"positionCurrent":0.1,"rangeUsedCurrent":0.09,"samples":10,"targetCurrent":0.1,"tempMax":0.0,"ticks":10,"timestamp":1000200.0,"trackingErrorMax":0.0,"trackingErrorP95":0.0,"trackingErrorSum":0.0,"travelSum":0.09,"type":"teleop-joint"})",
      R"({"clampExcessMax":0.0,"clampExcessSum":0.0,"clampPositionCount":0,"clampSlewCount":0,"id":"joint-j2","joint":"j2","loadMax":0.0,"positionCurrent":-0.2,"rangeUsedCurrent":0.18,"samples":10,"targetCurrent":-0.2,"tempMax":0.0,"ticks":10,"timestamp":1000200.0,"trackingErrorMax":0.0,"trackingErrorP95":0.0,"trackingErrorSum":0.0,"travelSum":0.18,"type":"teleop-joint"})",
      R"({"cameraSkewMsCurrent":0.0,"camerasCurrent":1,"id":"observation","observationAgeMsCurrent":6.0,"observationIdCurrent":10,"timestamp":1000200.0,"type":"teleop-observation"})",
  };
  // The two clocks are given separately. The observation age uses the first: 0.105 - 0.099 s is 6
  // ms. Uptime uses the wall clock: 1'000'200 - 1'000'000 is 200 ms, though the scripted steps
  // cover only 100 ms.
  EXPECT_EQ(texts(follower_report(core, now + 0.005, 1'000'200.0)), golden);
}

}  // namespace
}  // namespace teleop::stats_reports_test

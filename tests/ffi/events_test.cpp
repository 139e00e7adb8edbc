/*
 * Checks how runtime events of the follower and the leader become the kind and JSON text that a
 * host receives. There are two roads: direct conversion writes the text at once, while the
 * deferred road keeps the event and writes its payload when it is read. Tables fix the exact text
 * for the direct road, and the deferred one must match it. The remaining tests cover an event the
 * host never sees, the order of events, and payloads that outlive the list they came in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ffi/events.hpp"

namespace teleop::events_test {
namespace {

namespace fe = follower_effect;
namespace re = runtime_effect;
namespace le = leader_event;
namespace lr = leader_runtime_event;

TEST(FollowerEventConversionTest, EveryVariant) {
  AppliedRecord applied;
  applied.applied_seq = 7;
  applied.applied_mono = 1.5;
  applied.applied_ts = 1000.0;
  // Given with j2 first to show that the payload sorts its keys. The requested values appear as
  // "action" and the applied ones as "target".
  applied.requested = {{"j2", 2.0}, {"j1", 1.0}};
  // JSON has no NaN, so this joint must come out as null instead of making the payload unreadable.
  applied.applied = {{"j1", 0.5}, {"j2", std::numeric_limits<double>::quiet_NaN()}};
  applied.limits = {LimitEvent{"j1", 1.0, 0.5, LimitRule::Slew}};
  applied.command_id = 3;
  applied.staleness_ms = 2.25;
  applied.write_ok = true;

  struct Case {
    FollowerRuntimeEvent event;
    std::string kind;
    std::string payload;
  };
  // Payloads are compared as text, so key order and number format count too: 1.0 keeps its
  // decimal. A missing value is written as null, and ResumeAfterRestore also gives a null reason,
  // just like None. An rpc_request names the caller, method and id but leaves out the parameters,
  // here {"x":1}. An rpc_reply carries "result" when ok is true and "error" when it is false.
  const std::vector<Case> cases = {
      {fe::Connected{}, "ready", "{}"},
      {fe::SafeStateChanged{std::nullopt, SafeState::Holding, SafeStateReason::None}, "safe_state",
       R"({"reason":null,"source":null,"state":"holding"})"},
      {fe::SafeStateChanged{std::string("host"), SafeState::Estopped, SafeStateReason::Estop},
       "safe_state", R"({"reason":"estop","source":"host","state":"estopped"})"},
      {fe::SafeStateChanged{std::nullopt, SafeState::Holding, SafeStateReason::ResumeAfterRestore},
       "safe_state", R"({"reason":null,"source":null,"state":"holding"})"},
      {fe::Limited{LimitEvent{"j1", 2.0, 1.0, LimitRule::Position}}, "limited",
       R"({"applied":1.0,"joint":"j1","requested":2.0,"rule":"position"})"},
      {fe::Applied{std::make_shared<const AppliedRecord>(applied)}, "applied",
       R"({"action":{"j1":1.0,"j2":2.0},"applied_mono":1.5,"applied_seq":7,"applied_ts":1000.0,"chunk_row":null,)"
       R"("command_id":3,"limits":[{"applied":0.5,"joint":"j1","requested":1.0,"rule":"slew"}],)"
       R"("obs_to_applied_ms":null,"observation_id":null,"observation_id_local":null,"staleness_ms":2.25,)"
       R"("target":{"j1":0.5,"j2":null},"write_ok":true})"},
      {fe::StatePublished{12}, "observed", R"({"oid":12})"},
      {fe::Rejected{std::nullopt, RejectReason::Stale}, "rejected",
       R"({"seq":null,"why":"stale"})"},
      {fe::Rejected{5u, RejectReason::Lease}, "rejected", R"({"seq":5,"why":"lease"})"},
      {fe::LeaseGranted{"op-1"}, "granted", R"({"holder":"op-1"})"},
      {fe::LeaseReleased{"released"}, "released", R"({"why":"released"})"},
      {fe::RpcRequest{"op-1", "home", Json{{"x", 1}}, 4}, "rpc_request",
       R"({"from":"op-1","id":4,"method":"home"})"},
      {fe::RpcReply{4, Json(nullptr)}, "rpc_reply", R"({"id":4,"ok":true,"result":null})"},
      {fe::RpcReply{5, err(RpcFailure{"nope"})}, "rpc_reply",
       R"({"error":"nope","id":5,"ok":false})"},
      {fe::ActiveOperatorChanged{std::nullopt}, "active_operator", R"({"identity":null})"},
      {fe::DeadmanChanged{true}, "deadman", R"({"held":true})"},
      {fe::TransportLost{"meeting_left"}, "disconnected", R"({"why":"meeting_left"})"},
      {fe::TorqueCutFailed{SafeStateReason::Stalled}, "torque_cut_failed",
       R"({"reason":"stalled"})"},
      {fe::TorqueRestoreFailed{}, "torque_restore_failed", "{}"},
      {fe::RemoteStats{}, "remote_stats", "{}"},
      {re::Episode{"end", "0000abcd", "", std::nullopt, std::nullopt}, "episode",
       R"({"action":"end","id":"0000abcd","success":null,"task":""})"},
      {re::Episode{"start", "0000abcd", "pick", true, std::nullopt}, "episode",
       R"({"action":"start","id":"0000abcd","success":true,"task":"pick"})"},
      {re::EpisodeRefused{CloudRecordingState::Starting}, "episode_refused",
       R"({"state":"starting"})"},
      {re::CloudRecording{CloudRecordingState::Failed, std::string("timeout")}, "cloud_recording",
       R"({"detail":"timeout","state":"failed"})"},
      {re::JointReadFault{"missing joints: j2"}, "joint_read_fault",
       R"({"why":"missing joints: j2"})"},
  };
  std::vector<FollowerRuntimeEvent> all;
  for (const auto& c : cases) {
    // The result is optional because an event may have no form for the host, as the rejoin below
    // shows; none of the events in this table may be dropped.
    auto e = follower_event_to_teleop_event(c.event);
    ASSERT_TRUE(e.has_value()) << c.kind;
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->payload, c.payload) << c.kind;
    all.push_back(c.event);
  }
  // The handles' road writes each payload only when it is read, to the same text, as
  // often as it is read.
  std::vector<TeleopEvent> deferred;
  // The events are moved away here, so the checks below use the expected texts in cases, which do
  // not depend on them.
  defer_follower_events(std::move(all), deferred);
  ASSERT_EQ(deferred.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(deferred[i].kind, cases[i].kind);
    EXPECT_EQ(deferred[i].payload.str(), cases[i].payload) << cases[i].kind;
    // A second read of the same payload, this time by conversion to a string, must not find it
    // used up by the first.
    EXPECT_EQ(std::string(deferred[i].payload), cases[i].payload) << cases[i].kind;
  }
}

TEST(FollowerEventConversionTest, RejoinIsSkippedAndOrderKept) {
  EXPECT_TRUE(collect_follower_events({}).empty());
  // A batch made up of nothing but a rejoin gives an empty list, not an event with an empty
  // payload.
  EXPECT_TRUE(collect_follower_events({re::Rejoined{}}).empty());
  const auto out = collect_follower_events(
      {fe::DeadmanChanged{true}, re::Rejoined{}, fe::StatePublished{1}, fe::DeadmanChanged{false}});
  // Four events go in and three come out: the rejoin leaves no gap, and its neighbours stay in
  // order.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].payload, R"({"held":true})");
  EXPECT_EQ(out[1].kind, "observed");
  EXPECT_EQ(out[2].payload, R"({"held":false})");
  // The list starts with an entry because deferring appends: events collected earlier must stay in
  // front and unchanged.
  std::vector<TeleopEvent> deferred{{"earlier", "{}"}};
  defer_follower_events(
      {fe::DeadmanChanged{true}, re::Rejoined{}, fe::StatePublished{1}, fe::DeadmanChanged{false}},
      deferred);
  ASSERT_EQ(deferred.size(), 4u);
  EXPECT_EQ(deferred[0].kind, "earlier");
  // Leaves out the entry that was already there and compares the rest with the direct conversion
  // of the same events.
  EXPECT_EQ(std::vector<TeleopEvent>(deferred.begin() + 1, deferred.end()), out);
}

TEST(LeaderEventConversionTest, EveryVariant) {
  struct Case {
    LeaderRuntimeEvent event;
    std::string kind;
    std::string payload;
  };
  // Here a missing staleness leaves its key out altogether, unlike the nulls in the follower's
  // payloads, and a present one is rounded to three decimals: 12.34567 gives 12.346. Missing
  // joints keep the order they were reported in, since only object keys are sorted. Some kinds
  // differ from the event's own name: StateStale is sent as "reordered" and CommandRefused as
  // "read_error".
  const std::vector<Case> cases = {
      {LeaderCoreEvent{le::LeaseGranted{7}}, "granted", R"({"lease":7})"},
      {LeaderCoreEvent{le::ControlRefused{"not_entitled"}}, "denied",
       R"({"reason":"not_entitled"})"},
      {LeaderCoreEvent{le::RpcReply{9, Json{{"a", 1}}}}, "rpc_reply",
       R"({"id":9,"ok":true,"result":{"a":1}})"},
      {LeaderCoreEvent{le::RpcReply{9, err(RpcFailure{"boom"})}}, "rpc_reply",
       R"({"error":"boom","id":9,"ok":false})"},
      {LeaderCoreEvent{le::ActiveOperatorChanged{std::nullopt}}, "active_operator",
       R"({"identity":null})"},
      {LeaderCoreEvent{le::MissingJoints{{"j2", "j1"}}}, "refused_partial",
       R"({"missing":["j2","j1"]})"},
      {LeaderCoreEvent{le::CommandRefused{}}, "read_error", "{}"},
      {LeaderCoreEvent{le::DescriptorAdopted{"0a1b2c3d"}}, "descriptor",
       R"({"schema_hash":"0a1b2c3d"})"},
      {LeaderCoreEvent{le::FrameRejected{"schema"}}, "rejected", R"({"why":"schema"})"},
      {LeaderCoreEvent{le::StateStale{}}, "reordered", "{}"},
      {LeaderCoreEvent{le::RowSynced{3}}, "synced", R"({"oid":3})"},
      {LeaderCoreEvent{le::StateAccepted{4, std::nullopt}}, "observation", R"({"oid":4})"},
      {LeaderCoreEvent{le::StateAccepted{4, 12.34567}}, "observation",
       R"({"oid":4,"staleness_ms":12.346})"},
      {LeaderCoreEvent{le::RemoteStats{}}, "stats", "{}"},
      {lr::TrackNamed{"front", "producer_id"}, "track_named",
       R"({"how":"producer_id","label":"front"})"},
      {lr::TrackUnnamed{"t-1"}, "track_unnamed", R"({"track":"t-1"})"},
      {lr::FrameUnsynced{"wrist"}, "frame_unsynced", R"({"label":"wrist"})"},
      {lr::Keyframe{std::nullopt, "recovery"}, "keyframe", R"({"label":null,"why":"recovery"})"},
      {lr::LinkLost{"signalling_lost"}, "disconnected", R"({"why":"signalling_lost"})"},
      {lr::LinkRestored{"joined"}, "reconnected", R"({"why":"joined"})"},
      {lr::RobotHeld{"estopped", "remote:b"}, "robot_held",
       R"({"detail":"remote:b","why":"estopped"})"},
  };
  std::vector<LeaderRuntimeEvent> all;
  for (const auto& c : cases) {
    // Unlike the follower's conversion this one returns no optional, so the host list is as long
    // as the runtime list.
    const auto e = leader_event_to_teleop_event(c.event);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.payload, c.payload) << c.kind;
    all.push_back(c.event);
  }
  // A repeat must be passed on, not merged: the result has one entry more than the table, and its
  // last entry equals its first.
  all.push_back(cases[0].event);  // two of one kind in a row
  const auto converted = leader_events_to_teleop_events(all);
  ASSERT_EQ(converted.size(), cases.size() + 1);
  EXPECT_EQ(converted.back(), converted.front());
  // Deferring gets a copy of its own, made for this call, so the original list is untouched.
  const auto deferred = defer_leader_events(std::vector<LeaderRuntimeEvent>(all));
  EXPECT_EQ(deferred, converted);
}

// A tick's events share one batch whose block is recycled once every payload made from it
// is gone. A payload kept after its list (and many later ticks' lists) were dropped still
// reads its own event, also from another thread; no later batch reuses a block still held.
TEST(DeferredEventsTest, KeptPayloadsOutliveTheirListAndLaterBatches) {
  // Each kept event is stored beside the text it must still give later, so the check needs nothing
  // from the lists that are gone.
  std::vector<std::pair<TeleopEvent, std::string>> kept_follower;
  std::vector<std::pair<TeleopEvent, std::string>> kept_leader;
  // Both lists are destroyed at the end of each round. Events are kept from every third round, 22
  // of the 64, so blocks that may be recycled and blocks still held occur side by side.
  for (std::uint64_t tick = 0; tick < 64; ++tick) {
    std::vector<TeleopEvent> follower;
    defer_follower_events({fe::DeadmanChanged{tick % 2 == 0}, re::Rejoined{},
                           fe::StatePublished{tick}, fe::LeaseReleased{std::to_string(tick)}},
                          follower);
    ASSERT_EQ(follower.size(), 3u);
    const auto leader = defer_leader_events(
        {LeaderCoreEvent{le::RowSynced{tick}}, lr::FrameUnsynced{std::to_string(tick)}});
    ASSERT_EQ(leader.size(), 2u);
    if (tick % 3 == 0) {
      // The rejoin was skipped, so index 1 is the published state and index 2 the released lease;
      // for tick 6 they read {"oid":6} and {"why":"6"}. The event at index 0 is let go, which
      // leaves the batch only partly held.
      kept_follower.emplace_back(follower[1], R"({"oid":)" + std::to_string(tick) + "}");
      kept_follower.emplace_back(follower[2], R"({"why":")" + std::to_string(tick) + "\"}");
      kept_leader.emplace_back(leader[1], R"({"label":")" + std::to_string(tick) + "\"}");
    }
  }
  // Payloads are written when read, so the text for these events is first made on this thread,
  // long after their ticks. Nothing changes the kept lists until the join.
  std::thread reader([&] {
    for (const auto& [event, text] : kept_follower) EXPECT_EQ(event.payload.str(), text);
    for (const auto& [event, text] : kept_leader) EXPECT_EQ(event.payload.str(), text);
  });
  reader.join();
  // No runtime event, no host event, and nothing to share.
  std::vector<TeleopEvent> none;
  // An empty batch must leave the list empty.
  defer_follower_events({}, none);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(defer_leader_events({}).empty());
}

}  // namespace
}  // namespace teleop::events_test

// Leader core: the robot's frames, lease notices, the follower view, alignment
// and the deadman.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/control/leader_core.hpp"
#include "core/protocol/stats_parts.hpp"
#include "core/protocol/wire.hpp"
#include "support/descriptors.hpp"

namespace teleop::leader_core_rx_test {
namespace {

using testing::two_joint_arm;

// Comparisons with NaN come out false, so a joint carrying it cannot exceed a misalignment limit
// by itself. AlignmentAndDeadman relies on that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// EXPECT_TRUE records a failed create() but does not stop the function, so value() is still called
// on the result.
LeaderCore make(LeaderCoreConfig config = {}) {
  auto core = LeaderCore::create(two_joint_arm(), config);
  EXPECT_TRUE(core.ok());
  return std::move(core).value();
}

// The defaults describe one acceptable first frame for the two-joint arm. A test that sends a
// second frame must raise both seq and oid, because repeating either one keeps the state from
// being accepted.
struct StateSpec {
  std::uint32_t seq = 1;
  std::uint64_t t_us = 1'000'000;
  // nullopt encodes a state without an observation id, which moves the sequence window but is not
  // accepted as a new observation.
  std::optional<std::uint64_t> oid = 1;
  std::vector<float> joints = {0.1f, 0.2f};
  std::uint8_t safe_state = 2;
  std::uint32_t applied_seq = kNoAppliedSeq;
  std::optional<TimingSection> timing;
};

// Encodes with the schema id and joint count that the core holds at the moment of the call. Build
// the frame after any announce that changes the descriptor, and keep the number of joints equal to
// the core's count.
std::string state(const LeaderCore& core, const StateSpec& s) {
  StateFrame f;
  f.state_seq = s.seq;
  f.t_us = s.t_us;
  f.observation_id = s.oid;
  f.joints = s.joints;
  f.safe_state = s.safe_state;
  f.applied_seq = s.applied_seq;
  f.timing = s.timing;
  return encode_state(WireSchema{core.view().schema_id, core.view().joint_count}, f);
}

std::string announce(const Json& body) { return encode_json_frame(FrameKind::Descriptor, body); }

// The middle track has no label, so a reader of the list has to skip it. Passing nullopt leaves
// the epoch key out altogether instead of sending a null.
Json announce_body(std::optional<double> vepoch = 1000.0) {
  Json b = descriptor_to_json(two_joint_arm());
  b["vtracks"] =
      Json::array({Json{{"label", "front"}}, Json{{"nolabel", 1}}, Json{{"label", "wrist"}}});
  if (vepoch) b["vepoch_wall"] = *vepoch;
  b["lh"] = "op-1";
  b["ao"] = "op-1";
  return b;
}

// Copies the effects of one type in the order they were emitted. Effects of other types are
// dropped silently, so tests that care about the order between types index out.effects directly.
template <class E>
std::vector<E> events_of(const LeaderOutbox& out) {
  std::vector<E> v;
  for (const auto& e : out.effects) {
    if (auto* p = std::get_if<E>(&e)) v.push_back(*p);
  }
  return v;
}

// A core that adopted robot "bot" (announce with epoch 1000 ms) and holds lease 42.
LeaderCore adopted(LeaderCoreConfig config = {}) {
  // The announce has to come before the grant: notices from a participant that is not the adopted
  // robot are ignored, and the lease would stay empty.
  LeaderCore core = make(config);
  (void)core.on_frame("bot", announce(announce_body()), 0.0, 0.0);
  (void)core.on_control("bot", lease_notice::Grant{42, std::nullopt});
  return core;
}

// ---- frames ------------------------------------------------------------------

TEST(LeaderCoreRx, RejectedFramesAreCountedByReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
    // Expected counters after a single frame. An unknown kind still counts as received, with its
    // octets, while a schema failure counts as rejected and adds nothing to the received totals.
    std::uint64_t received, unknown, schema;
  };
  // Supplies the schema for the truncated state below. Cores made the same way share that schema,
  // so the cut to 20 bytes is what makes the frame bad, not a schema mismatch.
  LeaderCore probe = make();
  StateFrame other;
  other.joints = {0, 0};
  // The strings are given explicit lengths because frames are binary. A zero byte written as a
  // plain literal would end the string early and turn the "kind 0" case into the "empty" one.
  const std::vector<Case> cases = {
      {"kind 0", std::string(1, '\0'), "unknown", 1, 1, 0},
      {"kind 11 with a body", std::string("\x0b\x01\x02", 3), "unknown", 1, 1, 0},
      {"empty", std::string(), "schema", 0, 0, 1},
      {"schema mismatch", encode_state(WireSchema{0x1234, 2}, other), "schema", 0, 0, 1},
      {"truncated state", state(probe, {}).substr(0, 20), "schema", 0, 0, 1},
      {"stats body not JSON", std::string("\x06{", 2), "schema", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh core for each case keeps the counters at zero beforehand, so the expected values are
    // absolute and not running sums.
    LeaderCore core = make();
    auto out = core.on_frame("bot", c.bytes, 1.0, 1.0);
    auto rej = events_of<leader_event::FrameRejected>(out);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].reason, c.reason);
    EXPECT_EQ(core.view().transport.frames_received, c.received);
    // Octets follow the received count: the three-byte kind 11 frame adds 3, and a schema reject
    // adds 0.
    EXPECT_EQ(core.view().transport.octets_received, c.received ? c.bytes.size() : 0u);
    EXPECT_EQ(core.view().transport.frames_unrecognised_kind, c.unknown);
    EXPECT_EQ(core.view().transport.frames_rejected_schema, c.schema);
    EXPECT_FALSE(core.view().transport.sequenced);
  }
}

TEST(LeaderCoreRx, StateIntakeFillsTheFollowerView) {
  LeaderCore core = adopted();
  StateSpec s;
  s.oid = 5;
  s.t_us = 2'000'000;
  s.applied_seq = 9;
  s.safe_state = 4;
  s.timing = TimingSection{12.5f, 8.0f, 3.25f};
  // The third argument is in seconds on the clock shared with tick(); the fourth is wall time in
  // milliseconds and is what the age is measured against.
  auto out = core.on_frame("bot", state(core, s), 10.0, 4000.0);
  auto acc = events_of<leader_event::StateAccepted>(out);
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0].observation_id, 5u);
  ASSERT_TRUE(acc[0].age_ms);
  // The capture time is 2,000,000 us, or 2000 ms after the announced epoch of 1000 ms, which puts
  // it at 3000 ms wall time. Arrival at 4000 ms gives an age of 1000 ms.
  EXPECT_DOUBLE_EQ(*acc[0].age_ms, 4000.0 - (2000.0 + 1000.0));
  EXPECT_EQ(core.view().latest_observation_id, 5u);
  EXPECT_EQ(core.view().latest_state_t_us, 2'000'000u);
  EXPECT_EQ(core.view().applied_seq, 9);
  EXPECT_EQ(core.view().follower_safe_state, "torque_off");
  // Joints travel as floats, and 0.1f widened to double is not the double 0.1, so the expectation
  // has to go through float too. The timing values below are exact in both types and need no cast.
  EXPECT_DOUBLE_EQ(core.view().follower_joints.at("j1"), static_cast<double>(0.1f));
  EXPECT_EQ(core.view().remote_timing.control_g2g_ms, 12.5);
  EXPECT_EQ(core.view().remote_timing.wire_ms, 3.25);
  EXPECT_EQ(core.view().counters.state_frames, 1u);

  // The newest accepted observation becomes the fallback id of commands.
  ASSERT_TRUE(core.arm_deadman(true, JointMap{{"j1", 0.1}, {"j2", 0.2}}).ok());
  auto tick = core.tick(JointMap{{"j1", 0}, {"j2", 0}}, 11.0);
  // The command is the first message of the tick, and decoding it needs the same schema id and
  // joint count that the core encoded it with.
  auto cmd = decode_frame(WireSchema{core.view().schema_id, core.view().joint_count},
                          tick.messages[0].bytes);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(std::get<CommandFrame>(*cmd).observation_id, 5u);

  // A state with the all-ones applied sequence reads as -1.
  s.seq = 2;
  // Sequence and observation id both advance, so this frame is not stale and its applied sequence
  // replaces the earlier 9.
  s.oid = 6;
  s.applied_seq = kNoAppliedSeq;
  (void)core.on_frame("bot", state(core, s), 10.0, 4000.0);
  EXPECT_EQ(core.view().applied_seq, -1);
}

// Acceptance and window bookkeeping are separate: a frame can advance the window without being
// accepted, or fill a gap and still be stale. Each step therefore checks the event and the window
// on their own.
TEST(LeaderCoreRx, SequenceWindowAndStaleStates) {
  struct Step {
    std::uint32_t seq;
    std::optional<std::uint64_t> oid;
    bool accepted;
    // Both totals are cumulative for the core, read after the step. "missing" is the number of
    // open gaps, and "advanced" counts the frames that raised the highest sequence.
    std::uint64_t missing;
    std::uint64_t advanced;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case 7 after 5 leaves 6 missing, so missing is 1 and advanced is 2. The late 6
  // closes the gap, but it neither advances the window nor becomes the newest state. The repeated
  // 7 is refused although its observation id 8 is new. In the last case 1001 after 1 leaves 2 to
  // 1000 open, which is 999.
  const std::vector<Case> cases = {
      {"gap filled late",
       {{5, 5, true, 0, 1}, {7, 7, true, 1, 2}, {6, 6, false, 0, 2}, {7, 8, false, 0, 2}}},
      {"far too old", {{300, 300, true, 0, 1}, {0, 301, false, 0, 1}}},
      {"no observation id updates the window only",
       {{1, std::nullopt, false, 0, 1}, {3, 3, true, 1, 2}}},
      {"newer sequence, same observation id", {{1, 4, true, 0, 1}, {2, 4, false, 0, 2}}},
      {"first state after a long gap", {{1, 1, true, 0, 1}, {1001, 2, true, 999, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own window; a sequence left over from the previous case would make the
    // low numbers here stale.
    LeaderCore core = adopted();
    for (const auto& st : c.steps) {
      StateSpec s;
      s.seq = st.seq;
      s.oid = st.oid;
      auto out = core.on_frame("bot", state(core, s), 1.0, 1.0);
      EXPECT_EQ(events_of<leader_event::StateAccepted>(out).size(), st.accepted ? 1u : 0u)
          << "seq " << st.seq;
      EXPECT_EQ(core.view().state_window.missing, st.missing) << "seq " << st.seq;
      EXPECT_EQ(core.view().state_window.advanced, st.advanced) << "seq " << st.seq;
    }
  }
  // Stale and no-id frames in detail.
  LeaderCore core = adopted();
  StateSpec s;
  s.seq = 5;
  s.oid = 5;
  (void)core.on_frame("bot", state(core, s), 1.0, 1.0);
  s.seq = 4;
  s.oid = 4;
  auto out = core.on_frame("bot", state(core, s), 1.0, 1.0);
  EXPECT_EQ(events_of<leader_event::StateStale>(out).size(), 1u);
  EXPECT_EQ(core.view().counters.state_frames_stale, 1u);
  // The stale frame is included in state_frames as well as in the stale counter, so the two
  // counters overlap and must not be added together.
  EXPECT_EQ(core.view().counters.state_frames, 2u);
  s.seq = 6;
  s.oid = std::nullopt;
  out = core.on_frame("bot", state(core, s), 1.0, 1.0);
  EXPECT_TRUE(out.effects.empty());
  // A frame without an observation id leaves state_frames at 2, although its sequence 6 is newer
  // than 5.
  EXPECT_EQ(core.view().counters.state_frames, 2u);
  EXPECT_EQ(core.view().latest_observation_id, 5u);
}

TEST(LeaderCoreRx, AnnounceAdoptsDescriptorCamerasAndHolder) {
  LeaderCore core = make();
  RobotDescriptor robot = two_joint_arm();
  // The extra joint gives the announced robot a different schema hash, id and joint count from the
  // descriptor the core was built with, so the checks below can tell the two apart.
  robot.groups[0].names.push_back("j3");
  Json body = descriptor_to_json(robot);
  body["vtracks"] =
      Json::array({Json{{"label", "front"}}, Json{{"label", 3}}, Json{{"label", "wrist"}}});
  // An integer is accepted for the epoch and read as 5.0.
  body["vepoch_wall"] = 5;
  body["lh"] = "op-1";
  // An empty "ao" is kept as an empty text, which differs from a missing key. In a lease notice an
  // empty operator reads as no operator instead.
  body["ao"] = "";
  auto out = core.on_frame("bot", announce(body), 0.0, 0.0);
  auto adopted_events = events_of<leader_event::DescriptorAdopted>(out);
  ASSERT_EQ(adopted_events.size(), 1u);
  EXPECT_EQ(adopted_events[0].schema_hash, compute_schema_hash(robot));
  EXPECT_EQ(core.view().schema_hash, compute_schema_hash(two_joint_arm()))
      << "the construction hash stays";
  // The schema id and joint count do follow the announced robot. Frames encoded from the view
  // after this point carry three joints.
  EXPECT_EQ(core.view().schema_id, compute_schema_id(robot));
  EXPECT_EQ(core.view().joint_count, 3u);
  // The label 3 is not a text, so that track is skipped while the order of the others is kept.
  EXPECT_EQ(core.view().camera_labels, (std::vector<std::string>{"front", "wrist"}));
  EXPECT_EQ(core.view().vepoch_wall_ms, 5.0);
  EXPECT_EQ(core.view().lease_holder, "op-1");
  EXPECT_EQ(core.view().active_operator, "");
  EXPECT_EQ(core.view().robot_participant, "bot");

  // Without "lh", "ao" and "vtracks": holder and operator cleared, cameras kept.
  Json bare = descriptor_to_json(robot);
  out = core.on_frame("bot", announce(bare), 0.0, 0.0);
  EXPECT_EQ(core.view().lease_holder, std::nullopt);
  EXPECT_EQ(core.view().active_operator, std::nullopt);
  // Going from the empty text to no value counts as a change, hence one event that carries no
  // operator.
  auto changed = events_of<leader_event::ActiveOperatorChanged>(out);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].op, std::nullopt);
  EXPECT_EQ(core.view().camera_labels.size(), 2u);

  // An invalid descriptor is not adopted; the other keys are still read.
  Json bad = descriptor_to_json(robot);
  bad["groups"] = Json::array({Json{{"name", "g"}, {"names", {"a", "a"}}}});
  bad["lh"] = "op-2";
  out = core.on_frame("bot", announce(bad), 0.0, 0.0);
  EXPECT_TRUE(events_of<leader_event::DescriptorAdopted>(out).empty());
  EXPECT_EQ(core.view().joint_count, 3u);
  EXPECT_EQ(core.view().lease_holder, "op-2");
}

TEST(LeaderCoreRx, EpochChangeResetsTheViewAndDropsLeaseAndDeadman) {
  LeaderCore core = adopted();
  StateSpec s;
  s.seq = 3;
  s.oid = 3;
  s.applied_seq = 4;
  (void)core.on_frame("bot", state(core, s), 1.0, 1.0);
  ASSERT_TRUE(core.arm_deadman(true, std::nullopt).ok());

  (void)core.on_frame("bot", announce(announce_body(1000.0)), 1.0, 1.0);  // same epoch
  // Repeating an announce with an unchanged epoch must not disturb a running session: lease,
  // deadman and applied sequence all survive it.
  EXPECT_EQ(core.view().lease, 42u);
  EXPECT_TRUE(core.view().deadman);
  EXPECT_EQ(core.view().applied_seq, 4);
  EXPECT_EQ(core.view().counters.epoch_resets, 0u);

  (void)core.on_frame("bot", announce(announce_body(2000.0)), 1.0, 1.0);
  EXPECT_EQ(core.view().lease, std::nullopt);
  EXPECT_FALSE(core.view().deadman);
  EXPECT_EQ(core.view().applied_seq, -1);
  EXPECT_EQ(core.view().latest_observation_id, std::nullopt);
  EXPECT_EQ(core.view().latest_state_t_us, std::nullopt);
  // A highest of -1 marks a window that has seen no sequence yet, so the next state starts it
  // afresh.
  EXPECT_EQ(core.view().state_window.highest, -1);
  EXPECT_EQ(core.view().counters.epoch_resets, 1u);
  EXPECT_EQ(core.view().vepoch_wall_ms, 2000.0);

  // After the reset an old sequence number is new again.
  s.seq = 1;
  s.oid = 1;
  auto out = core.on_frame("bot", state(core, s), 1.0, 1.0);
  EXPECT_EQ(events_of<leader_event::StateAccepted>(out).size(), 1u);
}

// An e-stop from any station releases this operator's lease on the robot: the first
// state frame that reports it drops the lease and the deadman, and the next tick sends
// no command. A claim names the adopted robot.
TEST(LeaderCoreRx, EstoppedRobotEndsCommanding) {
  LeaderCore core = adopted();
  // The claim carries the robot id from the descriptor, "arm-1", and not the participant name
  // "bot" that frames arrive under. With no robot announced the key is left out.
  EXPECT_EQ(LeaderCore::claim_message(core.view().announced_robot_id),
            (Json{{"op", "claim"}, {"robot_id", "arm-1"}}));
  EXPECT_EQ(LeaderCore::claim_message(std::nullopt), (Json{{"op", "claim"}}));
  ASSERT_TRUE(core.arm_deadman(true, std::nullopt).ok());
  const JointMap reading{{"j1", 0.0}, {"j2", 0.0}};
  // Counts by frame kind because a tick can also emit heartbeats and pings, so the total number of
  // messages says nothing about commands.
  auto commands = [](const LeaderOutbox& out) {
    return std::count_if(out.messages.begin(), out.messages.end(), [](const OutMessage& m) {
      return peek_frame_kind(m.bytes) == FrameKind::Command;
    });
  };
  EXPECT_EQ(commands(core.tick(reading, 1.0)), 1);
  StateSpec s;
  s.safe_state = static_cast<std::uint8_t>(SafeState::Estopped);
  auto out = core.on_frame("bot", state(core, s), 1.001, 1.001);
  EXPECT_EQ(events_of<leader_event::ControlRefused>(out),
            std::vector<leader_event::ControlRefused>({{"estopped"}}));
  EXPECT_EQ(core.view().lease, std::nullopt);
  EXPECT_FALSE(core.view().deadman);
  EXPECT_EQ(core.view().last_refusal, std::optional<std::string>("estopped"));
  // The same reading is offered as on the earlier tick, which did produce a command, so a missing
  // reading is not the cause.
  EXPECT_EQ(commands(core.tick(reading, 1.005)), 0);
  // Later e-stopped states change nothing more.
  s.seq = 2;
  s.oid = 2;
  EXPECT_TRUE(
      events_of<leader_event::ControlRefused>(core.on_frame("bot", state(core, s), 1.01, 1.01))
          .empty());
}

TEST(LeaderCoreRx, StatsPingAndPong) {
  LeaderCoreConfig cfg;
  // Turns off the core's own pings, so that the tick further down yields exactly the heartbeat and
  // the pong.
  cfg.ping_hz = 0.0;
  LeaderCore core = make(cfg);
  Json body{{"stats", Json::array({Json{{"type", "teleop-control"}}})}, {"t", "stats"}};
  auto out = core.on_frame("bot", encode_json_frame(FrameKind::Stats, body), 1.0, 777.0);
  EXPECT_EQ(events_of<leader_event::RemoteStats>(out).size(), 1u);
  ASSERT_EQ(core.view().remote_stats.size(), 1u);
  EXPECT_EQ(core.view().remote_stats_at_ms, 777.0);
  (void)core.on_frame("bot", encode_json_frame(FrameKind::Stats, Json{{"stats", 3}}), 1.0, 778.0);
  // A "stats" value that is not an array empties the stored reports instead of leaving the old
  // ones in place.
  EXPECT_TRUE(core.view().remote_stats.empty());
  // A report in parts is taken once its last part comes, every part held.
  std::vector<Json> reports(40, Json{{"type", "teleop-joint"}, {"pad", std::string(100, 'x')}});
  const auto parts = stats_report_frames(reports, 779.0);
  ASSERT_GT(parts.size(), 1u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto got = core.on_frame("bot", parts[i], 1.0, 779.0 + static_cast<double>(i));
    // The event must come with the last part and not before it, so a host never sees a partial
    // report.
    EXPECT_EQ(events_of<leader_event::RemoteStats>(got).size(), i + 1 == parts.size() ? 1u : 0u);
  }
  EXPECT_EQ(core.view().remote_stats, reports);

  (void)core.on_frame("bot", encode_ping(PingFrame{123}), 1.0, 0.0);
  auto tick = core.tick(std::nullopt, 1.5);
  ASSERT_EQ(tick.messages.size(), 2u);  // heartbeat, then the pong
  auto pong = decode_frame(WireSchema{}, tick.messages[1].bytes);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(std::get<PongFrame>(*pong).echo_us, 123u);
  // The ping came in at 1.0 s and the pong leaves with the tick at 1.5 s, so it was held for
  // 500,000 us. The sender needs this value to take the wait out of its round trip.
  EXPECT_EQ(std::get<PongFrame>(*pong).hold_us, 500'000u);

  // A pong answering our ping.
  LeaderCore pinger = make();
  (void)pinger.tick(std::nullopt, 2.0);  // pings at 2 s
  (void)pinger.on_frame("bot", encode_pong(PongFrame{2'000'000, 250'000}), 2.5, 0.0);
  // The echo names the ping sent at 2,000,000 us and the pong arrives at 2.5 s. That makes 500,000
  // us elapsed, less 250,000 us held by the peer, leaving 250,000 us.
  EXPECT_EQ(pinger.view().rtt.last(), 250'000u);
}

// ---- notices -----------------------------------------------------------------

TEST(LeaderCoreRx, ParseLeaseNotice) {
  struct Case {
    const char* name;
    Json message;
    // The index of the alternative inside LeaseNotice: 0 grant, 1 deny, 2 active operator, 3 rpc.
    // Reordering the variant shifts these numbers.
    int variant;  // -1: no notice
  };
  // A lease may come as hex text ("0000002a" is 42) or as a number that is not negative. A
  // "participant" text other than our own identity drops the notice, whereas one that is missing
  // or not a text is treated as addressed to us.
  const std::vector<Case> cases = {
      {"grant with hex text", Json{{"op", "grant"}, {"lease", "0000002a"}, {"schema", "ca410c6b"}},
       0},
      {"grant with a number", Json{{"op", "grant"}, {"lease", 42}}, 0},
      {"grant without lease", Json{{"op", "grant"}}, -1},
      {"grant with a bad lease", Json{{"op", "grant"}, {"lease", -1}}, -1},
      {"deny", Json{{"op", "deny"}, {"reason", "busy"}}, 1},
      {"active operator", Json{{"op", "active_operator"}, {"operator", "me"}}, 2},
      {"rpc reply", Json{{"op", "rpc_reply"}, {"id", 3}, {"ok", true}}, 3},
      {"rpc with a bad id", Json{{"op", "rpc"}, {"id", -1}, {"method", "x"}}, -1},
      {"for another participant", Json{{"op", "deny"}, {"participant", "someone"}}, -1},
      {"for me", Json{{"op", "deny"}, {"participant", "me"}}, 1},
      {"participant not a text", Json{{"op", "deny"}, {"participant", 5}}, 1},
      {"unknown op", Json{{"op", "claim"}}, -1},
      {"no op", Json{{"lease", 1}}, -1},
      {"not an object", Json::array({1, 2}), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = parse_lease_notice(c.message, "me");
    if (c.variant < 0) {
      EXPECT_FALSE(n.has_value());
    } else {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(static_cast<int>(n->index()), c.variant);
    }
  }
  // Hex text needs no padding: "ff" reads as 255. A schema that is not a text counts as absent and
  // does not spoil the grant.
  auto g = parse_lease_notice(Json{{"op", "grant"}, {"lease", "ff"}, {"schema", 5}}, "me");
  EXPECT_EQ(std::get<lease_notice::Grant>(*g).lease, 255u);
  EXPECT_EQ(std::get<lease_notice::Grant>(*g).schema, std::nullopt);
  // A deny without a reason still needs something to show, so the parser fills in "denied".
  auto d = parse_lease_notice(Json{{"op", "deny"}}, "me");
  EXPECT_EQ(std::get<lease_notice::Deny>(*d).reason, "denied");
  auto a = parse_lease_notice(Json{{"op", "active_operator"}, {"operator", ""}}, "me");
  EXPECT_EQ(std::get<lease_notice::ActiveOperator>(*a).op, std::nullopt);
  EXPECT_FALSE(std::get<lease_notice::ActiveOperator>(*a).names_self);
  // names_self comes from comparing the operator with the identity passed in. The core uses the
  // flag to tell a reassignment to someone else from a confirmation of this operator.
  auto self = parse_lease_notice(Json{{"op", "active_operator"}, {"operator", "me"}}, "me");
  EXPECT_TRUE(std::get<lease_notice::ActiveOperator>(*self).names_self);
}

TEST(LeaderCoreRx, GrantsAndDenials) {
  LeaderCore core = make();
  // Adopting by name alone is enough for grants to count. No descriptor has been announced, so the
  // schema checked here is the one from construction, ca410c6b.
  core.adopt_robot("bot");
  auto out = core.on_control("bot", lease_notice::Grant{42, std::string("ca410c6b")});
  ASSERT_EQ(events_of<leader_event::LeaseGranted>(out).size(), 1u);
  EXPECT_EQ(core.view().lease, 42u);

  // A second grant of the same value keeps the sequence; another value restarts it.
  ASSERT_TRUE(core.arm_deadman(true, std::nullopt).ok());
  (void)core.tick(JointMap{{"j1", 0}, {"j2", 0}}, 1.0);
  (void)core.tick(JointMap{{"j1", 0}, {"j2", 0}}, 1.1);
  // Two armed ticks with a full reading send two commands, which gives the later grants a sequence
  // that is visibly kept or restarted.
  EXPECT_EQ(core.view().seq, 2u);
  (void)core.on_control("bot", lease_notice::Grant{42, std::nullopt});
  EXPECT_EQ(core.view().seq, 2u);
  ASSERT_TRUE(core.send_chunk(std::vector<JointMap>(10, JointMap{{"j1", 0}, {"j2", 0}}), 1.0,
                              std::nullopt, 2.0)
                  .ok());
  (void)core.on_control("bot", lease_notice::Grant{43, std::nullopt});
  EXPECT_EQ(core.view().seq, 0u);
  EXPECT_EQ(core.view().chunk_deadline, std::nullopt) << "a new lease ends the chunk in flight";
  // Two ticks and one chunk came before, leaving the next id at 4 even though the new lease set
  // seq back to 0.
  EXPECT_EQ(core.view().next_command_id, 4u) << "command ids never restart";

  // Schema mismatch: refused and released at once; the held lease stays.
  out = core.on_control("bot", lease_notice::Grant{7, std::string("deadbeef")});
  EXPECT_EQ(core.view().lease, 43u);
  ASSERT_EQ(out.messages.size(), 1u);
  // The release names the offered lease 7, not the held 43, and writes it as eight hex digits.
  // Releasing the wrong one would give up control that is still valid.
  EXPECT_EQ(out.messages[0],
            OutMessage::json(Lane::Control, Json{{"lease", "00000007"}, {"op", "release"}}));
  auto refused = events_of<leader_event::ControlRefused>(out);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason, "schema mismatch: follower deadbeef, we derived ca410c6b");
  EXPECT_EQ(core.view().last_refusal, refused[0].reason);

  out = core.on_control("bot", lease_notice::Deny{"busy"});
  EXPECT_EQ(core.view().last_refusal, "busy");
  // A deny records its reason but takes nothing away; the lease held before it stays in force.
  EXPECT_EQ(core.view().lease, 43u);
  (void)core.on_control("bot", lease_notice::Grant{43, std::nullopt});
  EXPECT_EQ(core.view().last_refusal, std::nullopt) << "a grant clears the refusal";
}

TEST(LeaderCoreRx, NoticesCountOnlyFromTheAdoptedRobot) {
  LeaderCore core = make();
  // Before any robot is adopted nobody can grant.
  auto out = core.on_control("bot", lease_notice::Grant{1, std::nullopt});
  EXPECT_TRUE(out.effects.empty());
  EXPECT_EQ(core.view().lease, std::nullopt);
  EXPECT_EQ(core.view().counters.notices_ignored, 1u);

  (void)core.on_frame("bot", announce(announce_body()), 0.0, 0.0);
  (void)core.on_control("bot", lease_notice::Grant{1, std::nullopt});
  ASSERT_TRUE(core.arm_deadman(true, std::nullopt).ok());

  // Each notice would leave its own trace if it were honoured: a different lease, a refusal text,
  // or a lost lease with a new operator. The checks after the loop look for each of these.
  const std::vector<LeaseNotice> spoofed = {
      lease_notice::Grant{666, std::nullopt},
      lease_notice::Deny{"go away"},
      lease_notice::ActiveOperator{std::string("intruder"), false},
  };
  for (const auto& n : spoofed) {
    out = core.on_control("mallory", n);
    EXPECT_TRUE(out.effects.empty());
    EXPECT_TRUE(out.messages.empty());
  }
  EXPECT_EQ(core.view().lease, 1u);
  EXPECT_TRUE(core.view().deadman);
  EXPECT_EQ(core.view().last_refusal, std::nullopt);
  EXPECT_EQ(core.view().active_operator, "op-1");
  // One grant before adoption plus the three notices from "mallory" make 4. The accepted grant in
  // between is not counted.
  EXPECT_EQ(core.view().counters.notices_ignored, 4u);
}

TEST(LeaderCoreRx, ActiveOperatorNotices) {
  LeaderCore core = adopted();  // announce named op-1 as active operator
  ASSERT_TRUE(core.arm_deadman(true, std::nullopt).ok());

  auto out = core.on_control("bot", lease_notice::ActiveOperator{std::nullopt, false});
  EXPECT_EQ(core.view().lease, 42u) << "no operator never drops the lease";
  // Going from "op-1" to no operator is still a change worth an event, even though the lease is
  // untouched.
  EXPECT_EQ(events_of<leader_event::ActiveOperatorChanged>(out).size(), 1u);

  out = core.on_control("bot", lease_notice::ActiveOperator{std::string("me"), true});
  EXPECT_EQ(core.view().lease, 42u);
  EXPECT_EQ(core.view().active_operator, "me");
  out = core.on_control("bot", lease_notice::ActiveOperator{std::string("me"), true});
  EXPECT_TRUE(out.effects.empty()) << "no change, no event";

  // An operator that is not us ends the session: the lease and the deadman go together, so no
  // later tick can command on a lease that has moved on.
  out = core.on_control("bot", lease_notice::ActiveOperator{std::string("op-9"), false});
  EXPECT_EQ(core.view().lease, std::nullopt);
  EXPECT_FALSE(core.view().deadman);
  EXPECT_EQ(core.view().last_refusal, "reassigned");
  // The order is part of the contract checked here: the refusal comes first, then the new
  // operator.
  ASSERT_EQ(out.effects.size(), 2u);
  EXPECT_EQ(std::get<leader_event::ControlRefused>(out.effects[0]).reason, "reassigned");
  EXPECT_EQ(std::get<leader_event::ActiveOperatorChanged>(out.effects[1]).op, "op-9");
}

TEST(LeaderCoreRx, RpcRepliesMatchPendingCalls) {
  LeaderCore core = make();
  // No robot is adopted in this test. RPC replies are matched by peer and call id, unlike grants
  // and denials, which need an adopted robot.
  auto [id, sent] = core.call_rpc("bot", "home", nullptr);
  // From the wrong peer: counted by the client, no event.
  auto out = core.on_control("eve", lease_notice::Rpc{RpcReply{id, Json(1)}});
  EXPECT_TRUE(out.effects.empty());
  // The reply from "eve" did not use up the pending call, so the same id can still be answered by
  // the peer that was called.
  out = core.on_control("bot", lease_notice::Rpc{RpcReply{id, err(RpcFailure{"arm busy"})}});
  auto replies = events_of<leader_event::RpcReply>(out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, id);
  EXPECT_EQ(replies[0].outcome.error().message(), "arm busy");
  // An incoming request is not a reply, so it raises no event even from the right peer.
  out = core.on_control("bot", lease_notice::Rpc{RpcRequest{9, "x", nullptr}});
  EXPECT_TRUE(out.effects.empty());
  EXPECT_EQ(core.view().rpc.client.replies_wrong_peer(), 1u);
}

// ---- alignment and deadman ---------------------------------------------------

TEST(LeaderCoreRx, AlignmentAndDeadman) {
  LeaderCoreConfig cfg;
  cfg.max_misalignment = 5.0;
  LeaderCore core = make(cfg);
  // No value means that no follower pose is known yet. Once a state has arrived, a call with no
  // shared joints returns an empty map instead.
  EXPECT_EQ(core.alignment(JointMap{{"j1", 0}}), std::nullopt);
  auto none = core.arm_deadman(true, JointMap{{"j1", 0}, {"j2", 0}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "cannot arm: no follower state received yet, so the pose difference is unknown");

  (void)core.on_frame("bot", announce(announce_body()), 0.0, 0.0);
  StateSpec s;
  // The follower pose for the cases below. Differences are leader minus follower, so j1 at 4
  // against 10 gives -6.
  s.joints = {10.0f, 20.0f};
  (void)core.on_frame("bot", state(core, s), 1.0, 1.0);

  struct Case {
    const char* name;
    std::optional<JointMap> leader;
    bool ok;
    std::string message;
  };
  // The limit is inclusive: 15 against 10 differs by exactly 5 and still arms. With j1 and j2 both
  // off by 6 the message names j2. A NaN on j1 is passed over, so j2 at 30 against 20 is still
  // found and refused.
  const std::vector<Case> cases = {
      {"exactly at the limit", JointMap{{"j1", 15.0}, {"j2", 20.0}}, true, ""},
      {"one joint 6 below", JointMap{{"j1", 4.0}, {"j2", 20.0}}, false,
       "cannot arm: j1 differs by -6.0 (limit 5). Move the leader to match the follower first."},
      {"tie goes to the later joint", JointMap{{"j1", 16.0}, {"j2", 26.0}}, false,
       "cannot arm: j2 differs by +6.0 (limit 5). Move the leader to match the follower first."},
      {"NaN never refuses on its own", JointMap{{"j1", kNaN}, {"j2", 20.0}}, true, ""},
      {"NaN does not hide a real misalignment", JointMap{{"j1", kNaN}, {"j2", 30.0}}, false,
       "cannot arm: j2 differs by +10.0 (limit 5). Move the leader to match the follower first."},
      {"no joints given", std::nullopt, false,
       "cannot arm: no follower state received yet, so the pose difference is unknown"},
      {"no joint in common", JointMap{{"x", 0}}, false,
       "cannot arm: no follower state received yet, so the pose difference is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The core is shared between the cases, so the deadman is released first; otherwise a
    // successful case would leave it set for the next. Disarming needs no joints.
    ASSERT_TRUE(core.arm_deadman(false, std::nullopt).ok());
    auto r = core.arm_deadman(true, c.leader);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(core.view().deadman, c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }

  // Joints known to one side alone are left out: "extra" has no follower value and j2 no leader
  // value, leaving j1 with 11 - 10 = 1.
  auto diff = core.alignment(JointMap{{"j1", 11.0}, {"extra", 1.0}});
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->size(), 1u);
  EXPECT_DOUBLE_EQ(diff->at("j1"), 1.0);
  EXPECT_TRUE(core.alignment(JointMap{})->empty());

  // The difference is printed with one decimal, and 0.25 is an exact tie that rounds to the even
  // digit, giving +0.2. The limit keeps its digits, so 0.125 appears in full.
  AlignmentError e{AlignmentError::Kind::Misaligned, "j", 0.25, 0.125};
  EXPECT_EQ(
      e.message(),
      "cannot arm: j differs by +0.2 (limit 0.125). Move the leader to match the follower first.");
}

TEST(LeaderCoreRx, WithoutALimitTheDeadmanArmsBeforeAnyState) {
  LeaderCore core = make();
  // With the default config arming asks for no pose, no adopted robot and no lease. The pose check
  // belongs to max_misalignment alone.
  EXPECT_TRUE(core.arm_deadman(true, std::nullopt).ok());
  EXPECT_TRUE(core.view().deadman);
}

// ---- observations ------------------------------------------------------------

TEST(LeaderCoreRx, ObservationFromStateBeforeAnyRowAndEchoArming) {
  LeaderCore core = adopted();
  // Before any state arrives the result is an empty observation, not an error, so callers must
  // check the id before using the joints.
  NewestObservation empty = core.peek_observation();
  EXPECT_EQ(empty.observation_id, std::nullopt);
  EXPECT_TRUE(empty.joints.empty());

  StateSpec s;
  s.oid = 12;
  s.t_us = 3'000'000;
  (void)core.on_frame("bot", state(core, s), 1.0, 1.0);
  NewestObservation peek = core.peek_observation();
  EXPECT_EQ(peek.observation_id, 12u);
  EXPECT_EQ(peek.t_capture_us, 3'000'000u);
  // The capture time of 3,000,000 us is 3000 ms, and the announced epoch of 1000 ms turns it into
  // 4000 ms wall time.
  EXPECT_EQ(peek.capture_ts_ms, 3000.0 + 1000.0);
  EXPECT_FALSE(peek.bracketed);
  EXPECT_TRUE(peek.frames.empty());
  EXPECT_EQ(core.view().echo_observation_id, std::nullopt) << "peeking does not arm the echo";

  NewestObservation taken = core.take_observation(1'000'000, 1.0);
  EXPECT_EQ(taken.observation_id, 12u);
  // Taking, unlike peeking, fixes the id that later commands will carry.
  EXPECT_EQ(core.view().echo_observation_id, 12u);

  // The echo wins over newer states until the host takes again.
  s.seq = 2;
  s.oid = 13;
  (void)core.on_frame("bot", state(core, s), 1.0, 1.0);
  ASSERT_TRUE(core.arm_deadman(true, std::nullopt).ok());
  auto tick = core.tick(JointMap{{"j1", 0}, {"j2", 0}}, 2.0);
  auto cmd = decode_frame(WireSchema{core.view().schema_id, core.view().joint_count},
                          tick.messages[0].bytes);
  // The newest state is 13, yet the command names 12, the observation the host actually took.
  // Without a taken observation the newest accepted id would be used.
  EXPECT_EQ(std::get<CommandFrame>(*cmd).observation_id, 12u);
}

}  // namespace
}  // namespace teleop::leader_core_rx_test

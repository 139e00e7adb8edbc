// Leader core: construction, the tick's command, heartbeat, statistics and ping
// steps, action chunks, lead times and the control messages it writes.
#include "core/control/leader_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/numeric.hpp"
#include "core/protocol/wire.hpp"
#include "support/descriptors.hpp"

namespace teleop::leader_core_test {
namespace {

using testing::two_joint_arm;

// NaN fails every ordered comparison, so a plain check such as x < 0 lets it through. The cases
// below feed it to rates, readings, lead times and chunk intervals.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

LeaderCore make(LeaderCoreConfig config = {}) {
  auto core = LeaderCore::create(two_joint_arm(), config);
  EXPECT_TRUE(core.ok());
  return std::move(core).value();
}

// A core that holds lease 0x2a from robot "bot" with the deadman pressed.
LeaderCore armed(LeaderCoreConfig config = {}) {
  // The grant's sender is the robot adopted just before it. With lease and deadman both in place a
  // tick passes the command gate that CommandGateNeedsLeaseAndDeadman tests.
  LeaderCore core = make(config);
  core.adopt_robot("bot");
  (void)core.on_control("bot", lease_notice::Grant{42, std::nullopt});
  EXPECT_TRUE(core.arm_deadman(true, std::nullopt).ok());
  return core;
}

// Decodes with the core's own schema id and joint count and keeps the frames of type F in sending
// order. Control messages are passed over because they carry a value and no bytes. A frame that
// does not decode, or decodes to another type, is dropped silently, so callers check the size
// before they index the result.
template <class F>
std::vector<F> decoded(const LeaderCore& core, const LeaderOutbox& out) {
  std::vector<F> frames;
  for (const auto& m : out.messages) {
    if (m.lane == Lane::Control) continue;
    auto f = decode_frame(WireSchema{core.view().schema_id, core.view().joint_count}, m.bytes);
    if (f.ok()) {
      if (auto* p = std::get_if<F>(&*f)) frames.push_back(*p);
    }
  }
  return frames;
}

// Each effect adds a bool, 0 or 1, so the sum is the number of effects holding an E.
template <class E>
std::size_t count_events(const LeaderOutbox& out) {
  std::size_t n = 0;
  for (const auto& e : out.effects) n += std::holds_alternative<E>(e);
  return n;
}

// Reads the frame kind from the first byte without decoding: 1 is a command, 3 a heartbeat, 6
// statistics, 7 a ping. The emptiness check must come first because control messages have no bytes
// to index.
std::size_t count_kind(const LeaderOutbox& out, std::uint8_t kind) {
  std::size_t n = 0;
  for (const auto& m : out.messages)
    n += !m.bytes.empty() && static_cast<std::uint8_t>(m.bytes[0]) == kind;
  return n;
}

// Names both joints of the arm, and both values are exact in binary, so they survive the trip
// through 32-bit floats and can be compared with ==.
const JointMap kPose{{"j1", 0.5}, {"j2", -0.25}};

TEST(LeaderCore, ConstructionRefusesDescriptorErrors) {
  RobotDescriptor empty = two_joint_arm();
  // Emptying this group leaves the descriptor without a single joint. create reports that as an
  // error value, so the message can be compared.
  empty.groups[0].names.clear();
  auto a = LeaderCore::create(empty, {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "descriptor declares no joints");

  RobotDescriptor dup = two_joint_arm();
  // j1 already belongs to the arm's own group. Joint names must be unique across groups, not just
  // within one.
  dup.groups.push_back(Group{"grip", {"j1"}, Space::Position, Units::Normalized});
  auto b = LeaderCore::create(dup, {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "duplicate joint name j1");

  LeaderCore core = make();
  // Pinned values: a change in how the schema id or hash is derived from the descriptor fails
  // here. Command ids start at 1, and applied_seq is -1 until something has been applied.
  EXPECT_EQ(core.view().schema_id, 0x5CE67088u);
  EXPECT_EQ(core.view().schema_hash, "ca410c6b");
  EXPECT_EQ(core.view().joint_count, 2u);
  EXPECT_EQ(core.view().next_command_id, 1u);
  EXPECT_EQ(core.view().applied_seq, -1);
}

TEST(LeaderCore, TickOrderIsCommandHeartbeatStatsPing) {
  LeaderCoreConfig cfg;
  // Statistics are paced in ticks, publish_hz / stats_hz of them. Here 1 / 100 is less than one
  // tick, which comes out as a frame on each tick, so the very first tick carries all four kinds.
  cfg.stats_hz = 100.0;
  cfg.publish_hz = 1;  // stats every tick
  LeaderCore core = armed(cfg);
  auto out = core.tick(kPose, 10.0);
  ASSERT_EQ(out.messages.size(), 4u);
  // The cast to int makes a failure print a number instead of an unprintable character.
  EXPECT_EQ(static_cast<int>(out.messages[0].bytes[0]), 1);
  EXPECT_EQ(static_cast<int>(out.messages[1].bytes[0]), 3);
  EXPECT_EQ(static_cast<int>(out.messages[2].bytes[0]), 6);
  EXPECT_EQ(static_cast<int>(out.messages[3].bytes[0]), 7);
  for (const auto& f : out.messages) EXPECT_EQ(f.lane, Lane::Unreliable);

  auto cmds = decoded<CommandFrame>(core, out);
  ASSERT_EQ(cmds.size(), 1u);
  // Sequence and command id both start at 1, and the tick's 10.0 s becomes 10'000'000 us. There is
  // no observation id because this core has not received a state. Values follow the descriptor's
  // joint order, j1 then j2.
  EXPECT_EQ(cmds[0].seq, 1u);
  EXPECT_EQ(cmds[0].sent_us, 10'000'000u);
  EXPECT_EQ(cmds[0].lease, 42u);
  EXPECT_EQ(cmds[0].command_id, 1u);
  EXPECT_EQ(cmds[0].observation_id, std::nullopt);
  EXPECT_EQ(cmds[0].values, (std::vector<float>{0.5f, -0.25f}));
  auto hb = decoded<HeartbeatFrame>(core, out);
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].lease, 42u);
  EXPECT_TRUE(hb[0].deadman);
  EXPECT_EQ(core.view().counters.commands_sent, 1u);
  EXPECT_EQ(core.view().last_command_us, 10'000'000u);
}

// The three combinations that must hold a command back. The fourth, lease and deadman together, is
// what armed() builds.
struct GateCase {
  const char* name;
  bool lease;
  bool deadman;
};

TEST(LeaderCore, CommandGateNeedsLeaseAndDeadman) {
  const std::vector<GateCase> cases = {
      {"neither", false, false}, {"lease only", true, false}, {"deadman only", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderCore core = make();
    core.adopt_robot("bot");
    if (c.lease) (void)core.on_control("bot", lease_notice::Grant{7, std::nullopt});
    ASSERT_TRUE(core.arm_deadman(c.deadman, std::nullopt).ok());
    auto out = core.tick(std::nullopt, 1.0);  // not even a missing reading is counted
    EXPECT_EQ(count_kind(out, 1), 0u);
    EXPECT_EQ(count_kind(out, 3), 1u) << "heartbeats go out whatever the lease";
    // The gate is tested before the reading is looked at. The same empty reading on an armed core
    // counts as one refused command, as the first case of ReadingsThatCannotBeSent shows.
    EXPECT_EQ(core.view().counters.commands_refused, 0u);
    EXPECT_TRUE(out.effects.empty());
  }
}

// Expected outcome of one tick on an armed core. A reading that lacks a joint is counted under
// missing, not under refused, so no case raises both counters.
struct RefuseCase {
  const char* name;
  std::optional<JointMap> reading;
  bool sent;
  std::uint64_t refused;
  std::uint64_t missing;
};

TEST(LeaderCore, ReadingsThatCannotBeSent) {
  // Finiteness is required of the whole map, range only of the robot's own joints: a NaN under the
  // unknown key x refuses the command, while 1e300 under zz is ignored. For a real joint 1e39 is
  // finite as a double but lies beyond the 32-bit maximum of about 3.4e38.
  const std::vector<RefuseCase> cases = {
      {"no reading", std::nullopt, false, 1, 0},
      {"NaN joint", JointMap{{"j1", kNaN}, {"j2", 0}}, false, 1, 0},
      {"infinite joint", JointMap{{"j1", kInf}, {"j2", 0}}, false, 1, 0},
      {"NaN in an extra key", JointMap{{"j1", 0}, {"j2", 0}, {"x", kNaN}}, false, 1, 0},
      {"finite but beyond f32", JointMap{{"j1", 1e39}, {"j2", 0}}, false, 1, 0},
      {"largest f32 still fits", JointMap{{"j1", 3.4028234663852886e38}, {"j2", 0}}, true, 0, 0},
      {"extra key ignored", JointMap{{"j1", 1}, {"j2", 2}, {"zz", 1e300}}, true, 0, 0},
      {"missing joint", JointMap{{"j1", 1}}, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderCore core = armed();
    auto out = core.tick(c.reading, 1.0);
    EXPECT_EQ(count_kind(out, 1), c.sent ? 1u : 0u);
    EXPECT_EQ(core.view().counters.commands_refused, c.refused);
    EXPECT_EQ(core.view().counters.ticks_missing_joints, c.missing);
    // Each refusal raises one event as well as the counter, and the heartbeat goes out regardless.
    EXPECT_EQ(count_events<leader_event::CommandRefused>(out), c.refused);
    EXPECT_EQ(count_kind(out, 3), 1u);
    if (c.sent) {
      auto cmd = decoded<CommandFrame>(core, out);
      ASSERT_EQ(cmd.size(), 1u);
      EXPECT_TRUE(std::isfinite(cmd[0].values[0]));
    } else {
      // A reading that is not sent uses up neither a sequence number nor a command id, so the next
      // good command follows without a gap.
      EXPECT_EQ(core.view().seq, 0u);
      EXPECT_EQ(core.view().next_command_id, 1u);
    }
  }
}

// The event is raised on the first incomplete tick only. The second reading lacks both joints, a
// different set from the first, and still raises no event, while the counter goes on to 2.
TEST(LeaderCore, MissingJointsAreReportedOnce) {
  LeaderCore core = armed();
  auto first = core.tick(JointMap{{"j2", 1}}, 1.0);
  ASSERT_EQ(count_events<leader_event::MissingJoints>(first), 1u);
  // std::get throws if the first effect is of another type, so this also relies on MissingJoints
  // being the first effect of the tick.
  EXPECT_EQ(std::get<leader_event::MissingJoints>(first.effects[0]).joints,
            std::vector<std::string>{"j1"});
  auto second = core.tick(JointMap{}, 1.1);
  EXPECT_EQ(count_events<leader_event::MissingJoints>(second), 0u);
  EXPECT_EQ(core.view().counters.ticks_missing_joints, 2u);
}

TEST(LeaderCore, HeartbeatCadence) {
  LeaderCoreConfig cfg;
  cfg.heartbeat_hz = 0;  // read as 1 Hz
  LeaderCore core = make(cfg);
  const std::vector<std::pair<double, bool>> ticks = {
      {5.0, true},                 // first tick always
      {5.5, false},  {6.0, true},  // on time
      {7.3, true},                 // late by less than a period: keeps the 1 s grid (next at 8.0)
      {7.9, false},  {8.0, true},
      {10.5, true},  // later than a period: restarts from now (next 11.5)
      {11.0, false}, {11.5, true},
  };
  for (const auto& [t, expect] : ticks) {
    auto out = core.tick(std::nullopt, t);
    EXPECT_EQ(count_kind(out, 3), expect ? 1u : 0u) << "t=" << t;
  }
  // The send at 11.5 made 12.5 the next due time. With no lease held the field is absent rather
  // than zero, and the heartbeat still goes out.
  auto hb = decoded<HeartbeatFrame>(core, core.tick(std::nullopt, 12.5));
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].lease, std::nullopt);
  EXPECT_FALSE(hb[0].deadman);
  EXPECT_EQ(hb[0].sent_us, 12'500'000u);
}

struct StatsCase {
  const char* name;
  std::uint32_t publish_hz;
  double stats_hz;
  std::vector<int> ticks_with_stats;  // 1-based, out of 61 ticks
};

TEST(LeaderCore, StatisticsCadence) {
  const std::vector<StatsCase> cases = {
      {"every 30th tick", 30, 1.0, {30, 60}},
      {"faster than the ticks: every tick", 10, 50.0, {}},
      {"disabled by 0", 30, 0.0, {}},
      {"disabled by NaN", 30, kNaN, {}},
      {"disabled by a negative rate", 30, -1.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderCoreConfig cfg;
    cfg.publish_hz = c.publish_hz;
    cfg.stats_hz = c.stats_hz;
    cfg.ping_hz = 0.0;
    LeaderCore core = make(cfg);
    std::vector<int> got;
    for (int i = 1; i <= 61; ++i) {
      // Ticks are 10 ms apart, so all 61 cover about 0.6 s, yet 30 Hz over 1 Hz gives frames at
      // ticks 30 and 60. The cadence counts ticks and does not look at the clock.
      if (count_kind(core.tick(std::nullopt, i * 0.01), 6) == 1) got.push_back(i);
    }
    // The fast case, 50 over 10, expects a frame on all 61 ticks and leaves its list empty. A NaN
    // rate compares false here and so reaches the branch that expects an empty list.
    if (c.stats_hz > c.publish_hz) {
      EXPECT_EQ(got.size(), 61u);
    } else {
      EXPECT_EQ(got, c.ticks_with_stats);
    }
  }
}

TEST(LeaderCore, StatsFrameCarriesTheLeaderReport) {
  LeaderCore core = make();
  // Called directly, so no cadence applies. The time handed in comes back as ts, and the reports
  // keep leader_report's order: transport at index 0, leader at index 3.
  auto frame = core.stats_frame(1234.5);
  auto f = decode_frame(WireSchema{core.view().schema_id, core.view().joint_count}, frame);
  ASSERT_TRUE(f.ok());
  const Json& body = std::get<StatsFrame>(*f).value;
  EXPECT_EQ(body["t"], "stats");
  EXPECT_EQ(body["v"], 2);
  EXPECT_EQ(body["ts"].get<double>(), 1234.5);
  ASSERT_TRUE(body["stats"].is_array());
  EXPECT_EQ(body["stats"][0]["type"], "teleop-transport");
  EXPECT_EQ(body["stats"][3]["type"], "teleop-leader");
}

// Milliseconds become a 16-bit count of microseconds: 1.5 gives 1500, while 70.0 would be 70'000
// and is clamped to 65534. Negative and NaN leads become 0. No lead leaves the field absent, which
// differs from 0, and send_us travels either way.
TEST(LeaderCore, LeadTimesTravelClampedInMicroseconds) {
  struct Case {
    const char* name;
    std::optional<double> lead_ms;
    std::optional<std::uint16_t> wire;
  };
  const std::vector<Case> cases = {
      {"negative", -3.0, 0},
      {"NaN", kNaN, 0},
      {"too long", 70.0, 65534},
      {"1.5 ms", 1.5, 1500},
      {"none", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderCore core = armed();
    core.record_lead(c.lead_ms);
    core.set_send_us(std::uint16_t{250});
    auto cmd = decoded<CommandFrame>(core, core.tick(kPose, 1.0));
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0].lead_us, c.wire);
    EXPECT_EQ(cmd[0].send_us, 250);
  }
  LeaderCore core = make();
  // lead_samples counts every sample, while the window stops growing at kLeadWindow. The largest
  // lead is the last one, 599 * 0.01 = 5.99.
  for (int i = 0; i < 600; ++i) core.record_lead(i * 0.01);
  EXPECT_EQ(core.view().lead_stats.lead_samples, 600u);
  EXPECT_EQ(core.view().lead_stats.lead_window_ms.size(), kLeadWindow);
  EXPECT_DOUBLE_EQ(core.view().lead_stats.lead_max_ms, 5.99);
  // An absent lead clears the current value but is not counted as a sample.
  core.record_lead(std::nullopt);
  EXPECT_EQ(core.view().lead_us, std::nullopt);
  EXPECT_EQ(core.view().lead_stats.lead_samples, 600u);
}

// The lease is checked first, then that there are rows, then the rows in order. In "first failing
// row decides" the infinity in row one wins over the missing joint in row two.
TEST(LeaderCore, ChunkErrors) {
  using K = LeaderCommandError::Kind;
  struct Case {
    const char* name;
    bool lease;
    std::vector<JointMap> rows;
    K kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no lease", false, {kPose}, K::NoLease, "no lease: claim control first"},
      {"no rows", true, {}, K::EmptyChunk, "an action chunk needs at least one row"},
      {"missing joints",
       true,
       {kPose, JointMap{{"x", 1}}},
       K::MissingJoints,
       "row is missing joints: [\"j1\", \"j2\"]"},
      {"non-finite",
       true,
       {JointMap{{"j1", 1}, {"j2", kNaN}}},
       K::NonFinite,
       "row has a non-finite value for joint j2"},
      {"first failing row decides",
       true,
       {JointMap{{"j1", kInf}, {"j2", 0}}, JointMap{{"j1", 0}}},
       K::NonFinite,
       "row has a non-finite value for joint j1"},
      {"beyond f32",
       true,
       {JointMap{{"j1", -1e300}, {"j2", 0}}},
       K::OutOfRange,
       "row value for joint j1 does not fit in a 32-bit float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderCore core = make();
    core.adopt_robot("bot");
    if (c.lease) (void)core.on_control("bot", lease_notice::Grant{1, std::nullopt});
    auto r = core.send_chunk(c.rows, 0.1, std::nullopt, 1.0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // A failed chunk leaves no trace: no number used, no deadline set, nothing counted. Setting a
    // deadline here would hold back ordinary commands for a chunk that was never sent.
    EXPECT_EQ(core.view().seq, 0u);
    EXPECT_EQ(core.view().next_command_id, 1u);
    EXPECT_EQ(core.view().chunk_deadline, std::nullopt);
    EXPECT_EQ(core.view().counters.chunks_sent, 0u);
  }
}

TEST(LeaderCore, ChunkFrameAndDeadline) {
  struct Case {
    const char* name;
    std::size_t rows;
    double dt;
    std::uint32_t interval_us;
    double deadline;  // sent at t = 2.0
  };
  const std::vector<Case> cases = {
      {"one row: deadline now", 1, 0.1, 100'000, 2.0},
      {"five rows 0.1 s apart", 5, 0.1, 100'000, 2.4},
      {"zero interval", 3, 0.0, 1, 2.0},
      {"negative interval", 3, -1.0, 1, 2.0},
      {"NaN interval", 3, kNaN, 1, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderCore core = make();  // deadman not pressed: chunks still go out
    core.adopt_robot("bot");
    (void)core.on_control("bot", lease_notice::Grant{9, std::nullopt});
    std::vector<JointMap> rows(c.rows, kPose);
    auto r = core.send_chunk(rows, c.dt, std::nullopt, 2.0);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->messages.size(), 1u);
    // Chunks take the reliable lane, unlike the frames of a tick, which are sent unreliably.
    EXPECT_EQ(r->messages[0].lane, Lane::Reliable);
    auto chunks = decoded<ChunkFrame>(core, *r);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].rows.size(), c.rows);
    EXPECT_EQ(chunks[0].row_interval_us, c.interval_us);
    EXPECT_EQ(chunks[0].lease, 9u);
    EXPECT_EQ(chunks[0].seq, 1u);
    ASSERT_TRUE(core.view().chunk_deadline);
    EXPECT_DOUBLE_EQ(*core.view().chunk_deadline, c.deadline);
  }
}

TEST(LeaderCore, ChunkHoldsCommandsBackUntilItsHorizon) {
  LeaderCore core = armed();
  ASSERT_TRUE(core.send_chunk(std::vector<JointMap>(5, kPose), 0.1, 77, 1.0).ok());
  EXPECT_EQ(count_kind(core.tick(kPose, 1.2), 1), 0u);
  EXPECT_EQ(count_kind(core.tick(kPose, 1.39), 1), 0u);
  auto out = core.tick(kPose, 1.4);
  auto cmd = decoded<CommandFrame>(core, out);
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].seq, 2u);         // chunks and commands share the sequence
  EXPECT_EQ(cmd[0].command_id, 2u);  // and the command ids
  EXPECT_EQ(core.view().chunk_deadline, std::nullopt);

  // cancel_chunk and pressing the deadman again end a chunk in flight.
  ASSERT_TRUE(core.send_chunk(std::vector<JointMap>(50, kPose), 0.1, std::nullopt, 2.0).ok());
  // Fifty rows from 2.0 would hold commands back until 6.9, so the command at 2.1 can only come
  // from the cancel.
  core.cancel_chunk();
  EXPECT_EQ(count_kind(core.tick(kPose, 2.1), 1), 1u);
  ASSERT_TRUE(core.send_chunk(std::vector<JointMap>(50, kPose), 0.1, std::nullopt, 3.0).ok());
  ASSERT_TRUE(core.arm_deadman(true, std::nullopt).ok());  // already pressed: no change
  EXPECT_TRUE(core.view().chunk_deadline);
  // It takes a release followed by a new press to end the chunk. Arming an already pressed
  // deadman, as above, leaves the deadline alone.
  ASSERT_TRUE(core.arm_deadman(false, std::nullopt).ok());
  ASSERT_TRUE(core.arm_deadman(true, std::nullopt).ok());
  EXPECT_EQ(core.view().chunk_deadline, std::nullopt);
}

TEST(LeaderCore, OversizedChunkSendsTheFirst65535RowsButCountsAllForTheDeadline) {
  LeaderCore core = make();
  core.adopt_robot("bot");
  (void)core.on_control("bot", lease_notice::Grant{9, std::nullopt});
  // 65'535 is the largest 16-bit count. The frame is cut to that many rows, but the deadline uses
  // the full list: 69'999 intervals of 1 ms make 69.999 s. The tolerance absorbs rounding.
  std::vector<JointMap> rows(70'000, kPose);
  auto r = core.send_chunk(rows, 0.001, std::nullopt, 0.0);
  ASSERT_TRUE(r.ok());
  auto chunks = decoded<ChunkFrame>(core, *r);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].rows.size(), 65'535u);
  EXPECT_NEAR(*core.view().chunk_deadline, 69.999, 1e-9);
}

TEST(LeaderCore, ChunkObservationIdPrefersReplyThenEchoThenLatest) {
  LeaderCore core = armed();
  // An id given by the caller goes out as it is. The second call gives none, and this core has no
  // state to take one from, so the field stays empty; the earlier 5 is not remembered.
  auto r = core.send_chunk({kPose}, 0.1, 5, 1.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(decoded<ChunkFrame>(core, *r)[0].observation_id, 5u);
  auto r2 = core.send_chunk({kPose}, 0.1, std::nullopt, 1.0);
  EXPECT_EQ(decoded<ChunkFrame>(core, *r2)[0].observation_id, std::nullopt);
}

// The compact text of each outgoing message, control messages handed over as values.
std::vector<std::string> texts(const LeaderOutbox& out) {
  std::vector<std::string> t;
  for (const auto& m : out.messages) {
    EXPECT_EQ(m.lane, Lane::Control);
    EXPECT_TRUE(m.message.has_value());
    EXPECT_TRUE(m.bytes.empty());
    // Falls back to the raw bytes so that a message without a value shows up as a text mismatch
    // instead of reading an empty optional.
    t.push_back(m.message ? write_json(*m.message) : m.bytes);
  }
  return t;
}

TEST(LeaderCore, ControlMessages) {
  using Texts = std::vector<std::string>;
  // Claim, estop and operator change need neither a robot nor a lease. Keys come out in
  // alphabetical order, which the expected texts rely on.
  LeaderCore core = make();
  EXPECT_EQ(texts(core.request_claim()), (Texts{R"({"op":"claim"})"}));
  EXPECT_EQ(texts(core.request_estop()), (Texts{R"({"op":"estop"})"}));
  EXPECT_EQ(texts(core.request_active_operator("op-7")),
            (Texts{R"({"op":"set_active_operator","operator":"op-7"})"}));
  EXPECT_TRUE(core.request_release().messages.empty()) << "nothing held, nothing released";
  EXPECT_EQ(core.view().lease, std::nullopt);

  core.adopt_robot("bot");
  (void)core.on_control("bot", lease_notice::Grant{42, std::nullopt});
  ASSERT_TRUE(core.arm_deadman(true, std::nullopt).ok());
  // Lease 42 is written as eight hex digits, 0000002a. The core drops the lease as soon as the
  // release is requested, without waiting for a reply.
  EXPECT_EQ(texts(core.request_release()), (Texts{R"({"lease":"0000002a","op":"release"})"}));
  EXPECT_EQ(core.view().lease, std::nullopt);
  EXPECT_TRUE(core.view().deadman) << "release leaves the deadman as it was";

  // Request ids start at 1 and go up with each call; a null payload uses one too, as the next call
  // shows.
  auto [id, out] = core.call_rpc("bot", "home", Json{{"speed", 1}});
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(
      texts(out),
      (Texts{R"({"id":1,"method":"home","op":"rpc","participant":"bot","payload":{"speed":1}})"}));
  EXPECT_EQ(core.call_rpc("bot", "home", nullptr).first, 2u);
}

// A double fits if rounding to the nearest 32-bit float stays finite. The limit lies exactly
// halfway between the largest float and the next step, and that tie rounds to infinity. One double
// nearer to zero rounds back to the largest float.
TEST(LeaderCore, F32RangeBoundary) {
  const double limit = 340282356779733661637539395458142568448.0;  // FLT_MAX + half a step
  EXPECT_TRUE(fits_f32(3.4028234663852886e38));
  EXPECT_TRUE(fits_f32(std::nextafter(limit, 0.0)));
  EXPECT_TRUE(fits_f32(-std::nextafter(limit, 0.0)));
  EXPECT_FALSE(fits_f32(limit));
  EXPECT_FALSE(fits_f32(kNaN));
  EXPECT_FALSE(fits_f32(-kInf));
  // The cast itself must agree with fits_f32 on both sides of the boundary.
  EXPECT_TRUE(std::isinf(static_cast<float>(limit)));
  EXPECT_FALSE(std::isinf(static_cast<float>(std::nextafter(limit, 0.0))));
}

}  // namespace
}  // namespace teleop::leader_core_test

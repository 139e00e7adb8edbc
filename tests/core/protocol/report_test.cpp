/*
 * Follows captured observations and robot state from a filled record, through a row with rounded
 * numbers and fixed texts, to one line of JSON. The numeric helpers on that path (decimal
 * rounding, percentiles, camera skew) are tested alone first, and printed text is compared with
 * literals or with format_f64. Later tests cover the running latency statistics, which keep the
 * newest 512 samples, the stats frame body, and inserting into a full ring. The sample builders
 * return a new record per call, so a test may change its own without affecting others.
 */
#include "core/protocol/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/protocol/wire.hpp"

namespace teleop::report_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RoundDp, Table) {
  struct Case {
    double value;
    std::uint32_t decimals;
    double expected;
  };
  const std::vector<Case> cases = {
      {12.3456, 2, 12.35},
      {0.125, 2, 0.12},  // exact tie: to the even digit
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-2.5, 0, -2.0},
      {36.55, 1, 36.5},  // the double just below 36.55
      {0.12345, 3, 0.123},
      {1700000000123.456, 1, 1700000000123.5},
      {1.0000000000000002, 40, 1.0000000000000002},  // capped at 17 decimals
      {1.0000000000000002, 15, 1.0},
      {0.1, 17, 0.1},
      {1e-20, 17, 0.0},
      {9007199254740991.0, 1, 9007199254740991.0},
      {123.0, 0, 123.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " dp " << c.decimals);
    // Compared exactly, without a tolerance: the result must be the very double that the expected
    // decimal literal denotes.
    EXPECT_EQ(round_dp(c.value, c.decimals), c.expected);
  }
}

// From 2^53 (9007199254740992) upwards a double has no fractional part, so there is nothing to
// round. Infinity and NaN also come back as they went in.
TEST(RoundDp, PassesThroughWhatItCannotRound) {
  EXPECT_EQ(round_dp(9007199254740992.0, 1), 9007199254740992.0);
  EXPECT_EQ(round_dp(-1e300, 3), -1e300);
  EXPECT_EQ(round_dp(kInf, 3), kInf);
  EXPECT_TRUE(std::isnan(round_dp(kNaN, 3)));
  // -0.0 == 0.0 holds, so an equality check would miss a lost sign; signbit sees it.
  EXPECT_TRUE(std::signbit(round_dp(-0.001, 2)));  // "-0.00" reads back as -0.0
}

// Nearest rank returns a sample that was really taken and does not interpolate. The rank is the
// fraction times the count, rounded up and kept between 1 and the count. Fractions below zero,
// above one or NaN still have to give a valid rank, and only an empty input gives nullopt.
TEST(Percentile, NearestRankTable) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> samples;
    double fraction;
    std::optional<std::uint64_t> expected;
  };
  std::vector<std::uint64_t> twenty(20);
  std::iota(twenty.rbegin(), twenty.rend(), 1);  // 20 .. 1, unsorted on purpose
  std::vector<std::uint64_t> many(101);
  // Holds 100 down to 0, so in sorted order each value equals its zero-based position.
  std::iota(many.begin(), many.end(), 0);
  std::reverse(many.begin(), many.end());
  // Worked ranks: 0.95 * 20 = 19 picks the 19th smallest, 19; 0.5 * 101 = 50.5 rounds up to the
  // 51st smallest, which is 50 because the values begin at 0.
  const std::vector<Case> cases = {
      {"empty", {}, 0.5, std::nullopt},
      {"single at 0", {5}, 0.0, 5},
      {"single at 0.5", {5}, 0.5, 5},
      {"single at 1", {5}, 1.0, 5},
      {"single negative fraction", {5}, -3.0, 5},
      {"single NaN fraction", {5}, kNaN, 5},
      {"single huge fraction", {5}, 1e300, 5},
      {"median of four", {4, 1, 3, 2}, 0.5, 2},
      {"p95 of four", {1, 2, 3, 4}, 0.95, 4},
      {"zero fraction gives smallest", {9, 3, 7}, 0.0, 3},
      {"p95 of twenty", twenty, 0.95, 19},
      {"p50 of 101 (merge path)", many, 0.5, 50},
      {"p95 of 101", many, 0.95, 95},
      {"largest values", {UINT64_MAX, 0}, 1.0, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percentile(c.samples, c.fraction), c.expected);
  }
}

// Two rules live side by side. ring_percentile rounds the rank up, while p95_sorted uses the
// rounded-down product as a zero-based index, so the same 20 values give 19 and 20. Both return
// 0.0 on empty input, where percentile returns nullopt.
TEST(Percentile, RingAndFloorRules) {
  Ring<double> ring(512);
  EXPECT_EQ(ring_percentile(ring, 0.95), 0.0);
  EXPECT_EQ(p95_sorted({}), 0.0);
  std::vector<double> values;
  // Pushed in descending order so ring_percentile has to order the samples itself; the vector
  // below is ascending because p95_sorted expects sorted input.
  for (int i = 20; i >= 1; --i) ring.push_back(i);
  for (int i = 1; i <= 20; ++i) values.push_back(i);
  EXPECT_EQ(ring_percentile(ring, 0.95), 19.0);
  EXPECT_EQ(ring_percentile(values, 0.95), 19.0);
  // 0.95 * 20 = 19 is taken as an index here, which is the last of the 20 elements.
  EXPECT_EQ(p95_sorted(values), 20.0);
  EXPECT_EQ(ring.front(), 20.0);  // the ring itself is not reordered
  EXPECT_EQ(p95_sorted(std::vector<double>{7.0}), 7.0);
}

TEST(Percentile, NaNSamplesSortWithoutFault) {
  // Sorting with NaN under operator< is undefined; a total order keeps it sound.
  std::vector<double> values(100, 1.0);
  // Puts NaN at 34 positions, 0 to 99 in steps of 3. Index 50 is not one of them and gets a
  // negative NaN; index 51 is, and its NaN is replaced by 0.5.
  for (std::size_t i = 0; i < values.size(); i += 3) values[i] = kNaN;
  values[50] = -kNaN;
  values[51] = 0.5;
  // Sorted, the samples are one -NaN, then 0.5, then 65 ones, then 33 NaN. Rank 50 therefore falls
  // among the ones, and rank 2 (0.02 * 100) below is the 0.5.
  EXPECT_EQ(ring_percentile(values, 0.5), 1.0);
  EXPECT_TRUE(std::isnan(ring_percentile(values, 0.0)));  // -NaN orders first
  EXPECT_EQ(ring_percentile(values, 0.02), 0.5);
}

// The span is the latest minus the earliest capture time, in seconds, times 1000. For 2.0, 1.0 and
// 1.25 that is 1000 ms, whatever the order of the cameras. A NaN stamp is skipped as long as
// another camera has a number.
TEST(SampleSpan, Table) {
  struct Case {
    const char* name;
    std::vector<double> monos;
    double expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0.0},
      {"one camera", {10.0}, 0.0},
      {"two cameras", {10.0, 10.5}, 500.0},
      {"three cameras", {2.0, 1.0, 1.25}, 1000.0},
      {"NaN skipped", {1.0, kNaN, 1.002}, (1.002 - 1.0) * 1000.0},
      {"one number among NaN", {kNaN, 4.0}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStamps frames;
    for (std::size_t i = 0; i < c.monos.size(); ++i) {
      frames["cam" + std::to_string(i)] =
          FrameStamp{static_cast<std::uint32_t>(i), c.monos[i], 0.0};
    }
    EXPECT_EQ(sample_span(frames), c.expected);
  }
  // With no usable stamp at all the result is NaN, which keeps this case apart from the 0.0 of a
  // single camera or an empty set.
  FrameStamps all_nan{{"a", {1, kNaN, 0.0}}, {"b", {2, kNaN, 0.0}}};
  EXPECT_TRUE(std::isnan(sample_span(all_nan)));
}

// The values carry digits beyond what a row keeps, such as the 4e-8 in capture_mono, so rounding
// shows in the output. "wrist" is added before "front" to show that frames are written by name,
// not by insertion.
ObservationRecord two_camera_observation() {
  ObservationRecord record;
  record.observation_id = 42;
  record.capture_mono = 10.01250004;
  record.capture_ts = 1700000000000.04;
  record.frames["wrist"] = FrameStamp{9, 10.0125, 1700000000012.5};
  record.frames["front"] = FrameStamp{7, 10.0, 1700000000000.0};
  record.state_us = 9'999'000;
  record.state_seq = 3;
  return record;
}

// The skew is (10.0125 - 10.0) * 1000 = 12.5 ms, and 9'999'000 microseconds become 9.999 seconds.
// Keys appear in the row's own order, not in the byte order that write_json gives, so the whole
// line is compared.
TEST(ObservationRowBuild, RoundsAndWritesInRowOrder) {
  const ObservationRow row = observation_row(two_camera_observation());
  EXPECT_EQ(row.skew_ms, 12.5);
  EXPECT_EQ(row.video_pts, std::nullopt);
  EXPECT_EQ(row.state_seq, 3u);
  EXPECT_EQ(row.joint_s, 9.999);
  EXPECT_EQ(observation_row_line(row),
            R"({"oid":42,"capture_mono":10.0125,"capture_ts":1700000000000.0,"state_seq":3,)"
            R"("video_pts":null,"joint_s":9.999,"skew_ms":12.5,"frames":{)"
            R"("front":{"frame_id":7,"capture_mono":10.0,"capture_ts":1700000000000.0},)"
            R"("wrist":{"frame_id":9,"capture_mono":10.0125,"capture_ts":1700000000012.5}}})");
}

TEST(ObservationRowBuild, SingleCameraAndEdgeValues) {
  ObservationRecord record;
  record.observation_id = UINT64_MAX;
  record.frames["only"] = FrameStamp{UINT32_MAX, 1.0, 2.0};
  ObservationRow row = observation_row(record);
  EXPECT_EQ(row.skew_ms, 0.0);
  // Non-finite values are put into the finished row, which tests the line writer alone: JSON has
  // no NaN or infinity, so both must become null.
  row.skew_ms = kNaN;
  row.capture_mono = kInf;
  EXPECT_EQ(observation_row_line(row),
            R"({"oid":18446744073709551615,"capture_mono":null,"capture_ts":0.0,"state_seq":0,)"
            R"("video_pts":null,"joint_s":0.0,"skew_ms":null,"frames":{)"
            R"("only":{"frame_id":4294967295,"capture_mono":1.0,"capture_ts":2.0}}})");
  // The text is valid JSON that reads back to the same values.
  auto parsed = read_json(observation_row_line(observation_row(two_camera_observation())));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["frames"]["wrist"]["capture_ts"], 1700000000012.5);
}

// Each number has more digits than its column keeps, and command_id is left unset so that the row
// shows a null. The filler test also uses this record as its expected result.
StateRecord sample_state() {
  StateRecord record;
  record.state_seq = 12;
  record.ts = 1700000000123.456;
  record.mono = 12.3456789;
  record.safe_state = SafeState::Active;
  record.reason = SafeStateReason::None;
  record.lease_holder = "leader-1";
  record.applied_seq = -1;
  record.joints = {{"a", 0.123456}, {"b", -1.0}};
  record.load = {{"a", 0.12345}};
  record.temp_c = {{"a", 36.55}};
  return record;
}

// The columns keep different precision: ts 1 decimal, mono 6, joints 4, load 3, temp_c 1. So
// 0.123456 is written as 0.1235 in joints, while a load of 0.12345 becomes 0.123. An applied_seq
// of -1 is written as a plain number.
TEST(StateRowBuild, RoundsAndWritesInRowOrder) {
  EXPECT_EQ(state_row_line(state_row(sample_state())),
            R"({"state_seq":12,"ts":1700000000123.5,"mono":12.345679,"safe_state":"active",)"
            R"("reason":null,"lease_holder":"leader-1","applied_seq":-1,"command_id":null,)"
            R"("joints":{"a":0.1235,"b":-1.0},"load":{"a":0.123},"temp_c":{"a":36.5}})");
}

// A state record's fields come from one filler; braces that leave a member of its input out
// do not compile: a `Required` member has no default (shown here, the requires-expression is
// false because the initialisation is ill-formed), and a reference member cannot be left
// unbound. The roles' own fills below and in the runtimes are the positive case.
template <class Fields>
constexpr bool fills_without_applied_seq = requires(const JointMap& m,
                                                    const std::optional<std::string>& h) {
  // Names the same members in the same order as the fills below, with applied_seq left out. Keep
  // them in step when StateFields changes: a misspelt or misplaced designator also makes the
  // expression false, and the assertion would then pass for the wrong reason.
  Fields{.command_id = std::nullopt,
         .latency = std::nullopt,
         .lease_holder = h,
         .ts = 0.0,
         .mono = 0.0,
         .state_us = 0U,
         .joints = m,
         .load = m,
         .temp_c = m,
         .state_seq = 0U,
         .safe_state = SafeState::Active,
         .reason = SafeStateReason::None};
};
static_assert(!fills_without_applied_seq<StateFields>);
static_assert(!std::is_default_constructible_v<Required<int>>);

// The record starts with a command id, a latency and joints named "old", so a filler that skipped
// a member or merged into the maps would leave traces.
TEST(StateFiller, WritesEveryFieldOverWhatTheRecordHeld) {
  const StateRecord wanted = sample_state();
  const std::optional<std::string> holder = "leader-1";
  StateRecord record;
  record.command_id = 5;
  record.latency = StateLatency{1.0, 2.0, 3.0};
  record.joints = {{"old", 1.0}};
  record.load = {{"old", 1.0}};
  const std::vector<std::string> names{"a", "b", "c"};
  const std::vector<double> values{0.123456, -1.0, 9.0};
  // One flag per joint: "c" is marked absent, so its 9.0 must not reach the record.
  const std::vector<char> present{1, 1, 0};
  fill_state_record(record, {.command_id = std::nullopt,
                             .latency = std::nullopt,
                             .lease_holder = holder,
                             .ts = wanted.ts,
                             .mono = wanted.mono,
                             .state_us = 77U,
                             .joints = JointColumns{names, values, present},
                             .load = wanted.load,
                             .temp_c = wanted.temp_c,
                             .state_seq = wanted.state_seq,
                             .applied_seq = wanted.applied_seq,
                             .safe_state = wanted.safe_state,
                             .reason = wanted.reason});
  // Comparing lines covers the columns at their rounded precision. Command id and latency are also
  // checked directly, as are state_us, which has no column, and the joints, which must match
  // unrounded.
  EXPECT_EQ(state_row_line(state_row(record)), state_row_line(state_row(wanted)));
  EXPECT_FALSE(record.command_id.has_value());
  EXPECT_FALSE(record.latency.has_value());
  EXPECT_EQ(record.state_us, 77U);
  EXPECT_EQ(record.joints, wanted.joints);

  // From a map, and a second fill over the first keeps nothing of it.
  const JointMap joints{{"z", 2.0}};
  const StateRecord again = state_record({.command_id = 9U,
                                          .latency = StateLatency{4.0, 5.0, 6.0},
                                          .lease_holder = std::nullopt,
                                          .ts = 1.0,
                                          .mono = 2.0,
                                          .state_us = 3U,
                                          .joints = joints,
                                          .load = joints,
                                          .temp_c = joints,
                                          .state_seq = 4U,
                                          .applied_seq = 5,
                                          .safe_state = SafeState::Holding,
                                          .reason = SafeStateReason::Manual});
  EXPECT_EQ(again.command_id, std::optional<std::uint64_t>(9));
  ASSERT_TRUE(again.latency.has_value());
  // wire_ms is the third member of StateLatency, hence 6.0 from {4.0, 5.0, 6.0}.
  EXPECT_EQ(again.latency->wire_ms, 6.0);
  EXPECT_FALSE(again.lease_holder.has_value());
  EXPECT_EQ(again.joints, joints);
  EXPECT_EQ(again.applied_seq, 5);
  EXPECT_EQ(again.reason, SafeStateReason::Manual);
}

// Joints j1 and j2 in one group.
RobotDescriptor two_joints() {
  RobotDescriptor d;
  d.robot_id = "arm-1";
  // The order of names inside the group matters: a frame carries bare values, and the first
  // belongs to j1, the second to j2.
  d.groups = {Group{"arm", {"j1", "j2"}, Space::Position, Units::Rad}};
  return d;
}

// What the follower sends in a state frame reaches a receiver's row through one decoding:
// every reported value, the receiver's own stamps and lease holder, no reason.
TEST(ReceivedState, FrameValuesReachTheRow) {
  const RobotDescriptor arm = two_joints();
  StateFrame frame;
  frame.observation_id = 7;
  frame.command_id = 11;
  // The float values here are exact in binary, so widening them to double adds no stray digits to
  // the expected text.
  frame.joints = {0.5f, -0.25f};
  frame.telemetry = TelemetrySection{{0.125f, 0.5f}, {36.5f, 40.0f}};
  frame.timing = TimingSection{20.0f, 12.0f, 3.0f};
  frame.t_us = 2'500'000;
  frame.state_seq = 9;
  frame.applied_seq = 3;
  frame.safe_state = static_cast<std::uint8_t>(SafeState::Active);
  auto reported = reported_state(arm, frame);
  // The result is dereferenced below, so a failed decode has to end the test here.
  ASSERT_TRUE(reported.ok());
  EXPECT_EQ(reported->observation_id, std::optional<std::uint64_t>(7));
  ASSERT_TRUE(reported->latency.has_value());
  EXPECT_EQ(reported->latency->teleop_ms, 12.0);

  const std::optional<std::string> holder = "op-1";
  // Joins two sources: what the follower reported, and what only the receiver knows, namely its
  // lease holder and its own two clock stamps. The frame's t_us stays the state time.
  const StateRecord record =
      state_record(*reported, {.lease_holder = holder, .ts = 1000.5, .mono = 2.5});
  EXPECT_EQ(state_row_line(state_row(record)),
            R"({"state_seq":9,"ts":1000.5,"mono":2.5,"safe_state":"active","reason":null,)"
            R"("lease_holder":"op-1","applied_seq":3,"command_id":11,)"
            R"("joints":{"j1":0.5,"j2":-0.25},"load":{"j1":0.125,"j2":0.5},)"
            R"("temp_c":{"j1":36.5,"j2":40.0}})");
  EXPECT_EQ(record.state_us, 2'500'000U);
}

// A joint count that differs from the descriptor's fails the decode, since values could not be
// matched to names. Telemetry of the wrong length is only dropped: load and temp_c come out empty
// and the joints survive. The kNoAppliedSeq marker becomes -1.
TEST(ReceivedState, WhatTheDescriptorDoesNotFit) {
  const RobotDescriptor arm = two_joints();
  struct Case {
    const char* name;
    std::vector<float> joints;
    std::optional<TelemetrySection> telemetry;
    std::uint32_t applied_seq;
    bool decodes;
    std::size_t load_joints;
    std::int32_t applied;
  };
  const std::vector<Case> cases = {
      {"joints short", {0.5f}, std::nullopt, 0, false, 0, 0},
      {"joints long", {0.5f, 0.5f, 0.5f}, std::nullopt, 0, false, 0, 0},
      {"telemetry short: left out", {0.5f, 0.5f}, TelemetrySection{{1.0f}, {1.0f}}, 0, true, 0, 0},
      {"telemetry fits", {0.5f, 0.5f}, TelemetrySection{{1.0f, 2.0f}, {3.0f, 4.0f}}, 0, true, 2, 0},
      {"nothing applied yet", {0.5f, 0.5f}, std::nullopt, kNoAppliedSeq, true, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFrame frame;
    frame.joints = c.joints;
    frame.telemetry = c.telemetry;
    frame.applied_seq = c.applied_seq;
    auto reported = reported_state(arm, frame);
    ASSERT_EQ(reported.ok(), c.decodes);
    // A refused frame has no value to look at, so the remaining checks are skipped.
    if (!c.decodes) continue;
    EXPECT_EQ(reported->load.size(), c.load_joints);
    EXPECT_EQ(reported->temp_c.size(), c.load_joints);
    EXPECT_EQ(reported->applied_seq, c.applied);
  }
}

// Raw codes 0 to 6 have a text; 7, 8 and 0xFF have none and are written as null. Casting from a
// byte lets the test pass codes that have no text.
TEST(StateRowBuild, ReasonTexts) {
  struct Case {
    std::uint8_t reason;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {0, "starvation"},  {1, "estop"},         {2, "lease_lost"}, {3, "transport_lost"},
      {4, "robot_fault"}, {5, "manual"},        {6, "stalled"},    {7, std::nullopt},
      {8, std::nullopt},  {0xFF, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    StateRecord record = sample_state();
    record.reason = static_cast<SafeStateReason>(c.reason);
    const StateRow row = state_row(record);
    EXPECT_EQ(row.reason, c.text);
    const std::string line = state_row_line(row);
    // Quotes belong to the text only; a missing reason must be the bare word null, not a quoted
    // string.
    const std::string expected = c.text ? "\"reason\":\"" + *c.text + "\"" : "\"reason\":null";
    EXPECT_NE(line.find(expected), std::string::npos) << line;
  }
}

// Once the state text is checked, the other fields should pass through untouched, including the
// largest 32-bit signed applied_seq.
TEST(StateRowBuild, SafeStateTextsAndCopiedFields) {
  const std::vector<std::pair<SafeState, std::string>> states = {
      {SafeState::Disconnected, "disconnected"},
      {SafeState::Holding, "holding"},
      {SafeState::Active, "active"},
      {SafeState::Estopped, "estopped"},
      {SafeState::TorqueOff, "torque_off"}};
  for (const auto& [state, text] : states) {
    StateRecord record = sample_state();
    record.safe_state = state;
    record.command_id = 77;
    record.lease_holder.reset();
    record.applied_seq = 2147483647;
    const StateRow row = state_row(record);
    EXPECT_EQ(row.safe_state, text);
    const std::string line = state_row_line(row);
    // Searching for three neighbouring keys in one piece also fixes their order in the line.
    EXPECT_NE(line.find("\"lease_holder\":null,\"applied_seq\":2147483647,\"command_id\":77,"),
              std::string::npos)
        << line;
  }
}

// Control characters, quotes and backslashes are escaped, while DEL and valid UTF-8 go through as
// raw bytes. A byte that is not valid UTF-8 becomes the replacement character U+FFFD (EF BF BD),
// so the output remains valid UTF-8.
TEST(ReportRowText, StringsAreEscapedLikeTheJsonWriter) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\t\x01", R"("\n\t\u0001")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.expected);
  }
  std::string map;
  // Keys come out sorted, NaN turns into null, and exponents have a sign and at least two digits,
  // as in 1.5e-07.
  append_json_joint_map(map, JointMap{{"b", kNaN}, {"a", 1e16}, {"c", 1.5e-7}});
  EXPECT_EQ(map, R"({"a":1e+16,"b":null,"c":1.5e-07})");
}

// The row writer and format_f64 have to agree character for character. The fixed list holds the
// edges: both zeros, values near the switch to exponent form, the smallest subnormal, the largest
// finite double and the non-finite values.
TEST(ReportRowText, NumbersMatchTheJsonWriter) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.5,
                                0.1,
                                1e15,
                                1e16,
                                1e-4,
                                1e-5,
                                123.456,
                                1e300,
                                -1e-300,
                                5e-324,
                                1.7976931348623157e308,
                                12.5,
                                1700000000123.5,
                                9007199254740993.0,
                                kNaN,
                                kInf,
                                -kInf};
  // A fixed non-zero start makes the sequence the same on every run. Zero would not work: the
  // shift and xor steps below would keep producing zero.
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {  // spread over every exponent
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double v = 0.0;
    // Copies the bit pattern instead of converting the number, so subnormals, infinities and NaN
    // can turn up as well.
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  for (double v : values) {
    std::string out;
    append_json_f64(out, v);
    ASSERT_EQ(out, format_f64(v)) << v;
  }
  // Rows carry the shortest text too.
  std::string row;
  append_json_f64(row, 5.264154);
  EXPECT_EQ(row, "5.264154");
}

// Infinity passes through unrounded, as in round_dp, and keys are kept.
TEST(RoundMap, RoundsEveryValue) {
  EXPECT_EQ(round_map(JointMap{{"x", 1.23456}, {"y", kInf}}, 2),
            (JointMap{{"x", 1.23}, {"y", kInf}}));
  EXPECT_TRUE(round_map({}, 3).empty());
}

// Every update counts and feeds the staleness and slot_queue rings. The first value enters the
// obs_to_applied ring, sum and maximum only when the flag is true, so correlated can lag behind
// count.
TEST(WindowStats, UpdatesRingsSumsAndMaxima) {
  WindowStats w;
  w.update(true, 5.0, 2.0, 1.0);
  // Not correlated, so the 100.0 must show up nowhere: the sum and maximum stay at 5.0.
  w.update(false, 100.0, 4.0, 3.0);
  EXPECT_EQ(w.count, 2u);
  EXPECT_EQ(w.correlated, 1u);
  EXPECT_EQ(w.obs_to_applied.to_vector(), std::vector<double>{5.0});
  EXPECT_EQ(w.obs_to_applied_sum, 5.0);
  EXPECT_EQ(w.obs_to_applied_max, 5.0);
  EXPECT_EQ(w.staleness.to_vector(), (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(w.staleness_sum, 6.0);
  EXPECT_EQ(w.staleness_max, 4.0);
  EXPECT_EQ(w.slot_queue.to_vector(), (std::vector<double>{1.0, 3.0}));

  w.update(true, kNaN, 1.0, 1.0);
  EXPECT_EQ(w.obs_to_applied_max, 5.0);  // NaN leaves the maximum alone
  for (int i = 0; i < 600; ++i) w.update(true, i, i, i);
  EXPECT_EQ(w.obs_to_applied.size(), 512u);
  // 602 correlated values have been pushed (5.0, NaN, then 0 to 599) and the ring keeps the last
  // 512, so the oldest left is 600 - 512 = 88.
  EXPECT_EQ(w.obs_to_applied.front(), 88.0);
  EXPECT_EQ(w.staleness.back(), 599.0);
  EXPECT_EQ(w.obs_to_applied_max, 599.0);
  EXPECT_EQ(w.count, 603u);
}

// A total needs all four parts. If one is missing, the call returns nullopt and raises unstamped,
// without storing the parts that were present.
TEST(LatencyStats, MissingPartCountsOnlyUnstamped) {
  LatencyStats l;
  EXPECT_EQ(l.record(1.0, 2.0, std::nullopt, 4.0), std::nullopt);
  EXPECT_EQ(l.record(std::nullopt, 2.0, 3.0, 4.0), std::nullopt);
  EXPECT_EQ(l.unstamped, 2u);
  EXPECT_EQ(l.samples, 0u);
  EXPECT_EQ(l.last_total, std::nullopt);
  EXPECT_TRUE(l.totals.empty());
  EXPECT_TRUE(l.lead_ring.empty());
}

// totals is a plain array with a write cursor, in storage order, whereas lead_ring reads from
// oldest to newest. The two are therefore checked in different ways after the window wraps.
TEST(LatencyStats, FullWindowOverwritesOldestTotal) {
  LatencyStats l;
  // The total is the sum of the parts, i + 1 + 1 + 1. After 512 records the array is full and the
  // cursor is back at 0.
  for (int i = 0; i < 512; ++i) EXPECT_EQ(l.record(i, 1.0, 1.0, 1.0), i + 3.0);
  EXPECT_EQ(l.totals.size(), 512u);
  EXPECT_EQ(l.totals_cursor, 0u);
  // Each part is an exact binary fraction, so 1000 + 0.5 + 0.25 + 0.125 can be compared as exactly
  // 1000.875.
  EXPECT_EQ(l.record(1000.0, 0.5, 0.25, 0.125), 1000.875);
  EXPECT_EQ(l.totals.size(), 512u);
  EXPECT_EQ(l.totals[0], 1000.875);
  // The second slot still holds the total from i = 1, which is 1 + 3 = 4; only slot 0 was
  // overwritten.
  EXPECT_EQ(l.totals[1], 4.0);
  EXPECT_EQ(l.totals_cursor, 1u);
  EXPECT_EQ(l.lead_ring.size(), 512u);
  EXPECT_EQ(l.lead_ring.front(), 1.0);
  EXPECT_EQ(l.lead_ring.back(), 1000.0);
  EXPECT_EQ(l.samples, 513u);
  EXPECT_EQ(l.last_total, 1000.875);
  EXPECT_EQ(l.total_max, 1000.875);
  EXPECT_EQ(l.lead_max, 1000.0);
  EXPECT_EQ(l.last_send, 0.5);
  EXPECT_EQ(l.last_wire, 0.25);
  EXPECT_EQ(l.last_apply, 0.125);
}

TEST(StatsFrameBody, FourKeysInByteOrder) {
  const std::vector<Json> reports = {Json{{"type", "teleop-rtt"}}, Json{{"type", "teleop-rpc"}}};
  EXPECT_EQ(
      write_json(stats_frame_body(reports, 12.5)),
      R"({"stats":[{"type":"teleop-rtt"},{"type":"teleop-rpc"}],"t":"stats","ts":12.5,"v":2})");
  // No reports must still give an empty array rather than null, and a NaN time is written as null.
  EXPECT_EQ(write_json(stats_frame_body({}, kNaN)), R"({"stats":[],"t":"stats","ts":null,"v":2})");
}

// Keys are assigned in a different order from the expected text, so the order must come from the
// writer and not from insertion.
TEST(ReportObject, KeysAreWrittenInByteOrder) {
  Json report = Json::object();
  report["type"] = "teleop-transport";
  report["id"] = "transport";
  report["timestamp"] = 1.5;
  report["bytesReceived"] = 10u;
  EXPECT_EQ(write_json(report),
            R"({"bytesReceived":10,"id":"transport","timestamp":1.5,"type":"teleop-transport"})");
}

// An index counts from the oldest element and refers to the contents before anything is dropped.
// Inserting into a full ring pushes out the oldest element, so the new one ends up one place lower
// than its index.
TEST(RingBuffer, InsertIntoFullRingKeepsOrder) {
  Ring<int> ring(4);
  for (int v : {1, 2, 3, 4, 5, 6}) ring.push_back(v);  // holds 3 4 5 6, wrapped
  EXPECT_EQ(ring.to_vector(), (std::vector<int>{3, 4, 5, 6}));
  ring.insert(2, 45);  // before 5: drops 3
  EXPECT_EQ(ring.to_vector(), (std::vector<int>{4, 45, 5, 6}));
  ring.insert(4, 7);  // at the end
  EXPECT_EQ(ring.to_vector(), (std::vector<int>{45, 5, 6, 7}));
  ring.insert(0, 0);  // would be the oldest: dropped
  EXPECT_EQ(ring.to_vector(), (std::vector<int>{45, 5, 6, 7}));
  ring.insert(3, 65);  // near the newest end: the tail moves, 45 is dropped
  EXPECT_EQ(ring.to_vector(), (std::vector<int>{5, 6, 65, 7}));
  // A push after the inserts shows that the start and end of the wrapped ring are still right.
  ring.push_back(8);
  EXPECT_EQ(ring.to_vector(), (std::vector<int>{6, 65, 7, 8}));
  Ring<int> partial(4);
  partial.push_back(1);
  partial.push_back(3);
  // With room left nothing is dropped, so the new element stays at exactly index 1.
  partial.insert(1, 2);
  EXPECT_EQ(partial.to_vector(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace teleop::report_test

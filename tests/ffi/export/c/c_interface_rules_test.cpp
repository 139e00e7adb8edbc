// The C interface's rules that a C host cannot provoke on its own: how its structures
// become the handles' records, how the callback tables answer, and how a failure inside a
// call is contained.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffi/export/c/cabi.hpp"
#include "ffi/export/c/convert.hpp"
#include "ffi/handle_fixture.hpp"
#include "support/log_capture.hpp"

namespace teleop::c_interface_rules_test {
namespace {

using namespace teleop::cabi;

// Baseline with plausible rates and all else zero or null, so that each test changes just the
// field whose rule it checks.
CFollowerSettings follower_c() {
  CFollowerSettings c{};
  c.control_hz = 100;
  c.observation_hz = 10.0;
  c.keyframe_interval_s = 1.0;
  return c;
}

TEST(CInterfaceSettings, FollowerFieldsFollowTheirRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Keyframe {
    double in, out;
  };
  // An interval that is not above zero falls back to 2 seconds, while 0.5 is kept. NaN is listed
  // because it compares false with everything, so a plain "less than or equal to zero" check would
  // let it through.
  for (const auto k :
       {Keyframe{0.0, 2.0}, Keyframe{-1.0, 2.0}, Keyframe{nan, 2.0}, Keyframe{0.5, 0.5}}) {
    auto c = follower_c();
    c.keyframe_interval_s = k.in;
    EXPECT_EQ(follower_settings_from_c(c).keyframe_interval_s, k.out) << k.in;
  }
  // Only the value 1 cuts torque. Zero and unknown numbers such as 7 mean Hold, so a host's stray
  // value never lets the arm go limp.
  for (const std::uint32_t v : {0u, 2u, 7u, 1u}) {
    auto c = follower_c();
    c.on_starvation = v;
    EXPECT_EQ(follower_settings_from_c(c).safety.on_starvation,
              v == 1 ? FailsafeActionFfi::TorqueOff : FailsafeActionFfi::Hold)
        << v;
  }
  auto c = follower_c();
  // Zero, which a zeroed C struct holds, stands for "not set" and becomes nullopt, not a bitrate
  // of 0.
  EXPECT_EQ(follower_settings_from_c(c).video_bitrate, std::nullopt);
  c.video_bitrate = 2'000'000;
  EXPECT_EQ(follower_settings_from_c(c).video_bitrate, 2'000'000u);

  // The null pointer overrides the count: with 5 announced cameras nothing is read.
  c.cameras = nullptr;
  c.camera_count = 5;
  EXPECT_TRUE(follower_settings_from_c(c).cameras.empty());

  // The two entries complement each other: one has a label but no device, the other a device but
  // no label. Null strings must arrive as empty ones, and neither camera may be dropped for
  // lacking one.
  const CCameraSpec cams[2] = {{"front", 64, 48, 10, true, nullptr, nullptr},
                               {nullptr, 1, 2, 3, false, "/dev/video0", "YUYV"}};
  c.cameras = cams;
  c.camera_count = 2;
  const auto s = follower_settings_from_c(c);
  ASSERT_EQ(s.cameras.size(), 2u);
  EXPECT_EQ(s.cameras[0].label, "front");
  EXPECT_TRUE(s.cameras[0].pushed);
  EXPECT_EQ(s.cameras[0].device, "");
  EXPECT_EQ(s.cameras[1].label, "");
  EXPECT_EQ(s.cameras[1].device, "/dev/video0");
  EXPECT_EQ(s.cameras[1].fourcc, "YUYV");
  // follower_c sets none of these, yet the timeout comes out as 90 rather than 0.
  EXPECT_FALSE(s.cloud_recording);
  EXPECT_EQ(s.cloud_recording_timeout_s, 90.0);
  EXPECT_TRUE(s.safety.slew_per_joint.empty());
}

TEST(CInterfaceSettings, LeaderAndSessionFields) {
  CLeaderSettings c{};
  // A negative limit means "no limit", since a C double has no empty state. An empty robot_id
  // likewise counts as absent, the same as null.
  c.max_misalignment = -0.5;
  c.robot_id = "";
  auto s = leader_settings_from_c(c);
  EXPECT_EQ(s.max_misalignment, std::nullopt);
  EXPECT_EQ(s.robot_id, std::nullopt);
  // Nothing here sets these two; 250 and 120 are what the conversion supplies.
  EXPECT_EQ(s.max_wait_ms, 250.0);
  EXPECT_EQ(s.hold_ms, 120.0);

  // Zero is a real limit, the strictest one, and must not be mistaken for an unset field.
  c.max_misalignment = 0.0;
  c.robot_id = nullptr;
  s = leader_settings_from_c(c);
  EXPECT_EQ(s.max_misalignment, 0.0);
  EXPECT_EQ(s.robot_id, std::nullopt);
  c.max_misalignment = std::numeric_limits<double>::quiet_NaN();
  c.robot_id = "arm-7";
  s = leader_settings_from_c(c);
  ASSERT_TRUE(s.max_misalignment);
  // NaN is not less than zero, so it is passed on as a value instead of being dropped. It never
  // equals itself, hence isnan and not EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*s.max_misalignment));
  EXPECT_EQ(s.robot_id, "arm-7");

  const CSessionConfig nulls{nullptr, nullptr, nullptr, nullptr, nullptr, true};
  const auto cfg = session_config_from_c(nulls);
  EXPECT_EQ(cfg.meeting_id, "");
  EXPECT_EQ(cfg.token, "");
  EXPECT_TRUE(cfg.loopback);
  // The byte FF never occurs in valid UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD,
  // and the rest of the text is kept.
  const CSessionConfig odd{"lab\xff", "t", "n", "", "r", false};
  EXPECT_EQ(session_config_from_c(odd).meeting_id, "lab\xEF\xBF\xBD");
}

TEST(CInterfaceSchema, DescriptorWordsAreExact) {
  struct Case {
    const char* space;
    SpaceFfi want;
  };
  // Words must match to the letter: a capital or a leading space makes them unknown, and unknown
  // or null words mean Position.
  for (const auto& c : {Case{"velocity", SpaceFfi::Velocity}, Case{"Velocity", SpaceFfi::Position},
                        Case{"effort", SpaceFfi::Effort}, Case{nullptr, SpaceFfi::Position},
                        Case{" effort", SpaceFfi::Position}}) {
    // A null char pointer must not be streamed, so the failure text names it instead.
    EXPECT_EQ(space_from_c(c.space), c.want) << (c.space ? c.space : "NULL");
  }
  struct Unit {
    const char* word;
    UnitsFfi want;
  };
  // "radians" is not accepted as a long form of "rad": like null, it falls back to Deg.
  for (const auto& u :
       {Unit{"rad", UnitsFfi::Rad}, Unit{"radians", UnitsFfi::Deg}, Unit{"m", UnitsFfi::Meters},
        Unit{"norm", UnitsFfi::Normalized}, Unit{nullptr, UnitsFfi::Deg}}) {
    EXPECT_EQ(units_from_c(u.word), u.want) << (u.word ? u.word : "NULL");
  }

  // A null name inside the list keeps its place as an empty string, so the names after it do not
  // shift. The second group has a count of 4 but no list, and comes out with no names.
  const char* names[3] = {"a", nullptr, "c"};
  const CGroup groups[2] = {{"arm", names, 3, "position", "rad"},
                            {nullptr, nullptr, 4, nullptr, nullptr}};
  const auto d = descriptor_from_c(CDescriptor{"bot", nullptr, groups, 2, 30});
  EXPECT_EQ(d.robot_id, "bot");
  EXPECT_EQ(d.profile, "");
  EXPECT_EQ(d.control_hz, 30u);
  ASSERT_EQ(d.groups.size(), 2u);
  EXPECT_EQ(d.groups[0].names, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(d.groups[1].names.empty());
  EXPECT_TRUE(d.capabilities.empty());
  // The same rule one level up: nine announced groups behind a null pointer give none.
  EXPECT_TRUE(descriptor_from_c(CDescriptor{"x", "y", nullptr, 9, 1}).groups.empty());
}

TEST(CInterfaceSchema, JointArraysReadByTheirRules) {
  const char* names[3] = {"j1", nullptr, "j1"};
  const double values[3] = {1.0, 5.0, 2.0};
  // The null name becomes the key "", and the repeated j1 keeps its later value, 2.0 over 1.0, so
  // three entries shrink to two.
  const auto m = joint_map_from_c(CJointArray{names, values, 3});
  EXPECT_EQ(m, (JointMap{{"", 5.0}, {"j1", 2.0}}));
  // Names and values are useless without each other, so either pointer being null empties the
  // result whatever the count says.
  EXPECT_TRUE(joint_map_from_c(CJointArray{nullptr, values, 3}).empty());
  EXPECT_TRUE(joint_map_from_c(CJointArray{names, nullptr, 3}).empty());
}

TEST(CInterfaceResults, PushedFrameFormatsFollowTheirMacros) {
  struct Case {
    std::uint32_t format;
    PixelFormat want;
  };
  // The format arrives as a bare integer, so any value is possible; 4 and the largest one are
  // treated as JPEG.
  for (const auto c :
       {Case{TELEOP_FORMAT_JPEG, PixelFormat::Jpeg}, Case{TELEOP_FORMAT_I420, PixelFormat::I420},
        Case{TELEOP_FORMAT_RGB, PixelFormat::Rgb}, Case{TELEOP_FORMAT_BGR, PixelFormat::Bgr},
        Case{4u, PixelFormat::Jpeg}, Case{0xffffffffu, PixelFormat::Jpeg}}) {
    EXPECT_EQ(pixel_format_from_c(c.format), c.want) << c.format;
  }
}

TEST(CInterfaceResults, QualityAndLimitsCarryEveryMember) {
  // Each member a value of its own, so a member copied into another's place shows.
  const SyncQuality q{.rows = 1,
                      .rows_per_s = 2.0,
                      .skew_p50_ms = 3.0,
                      .skew_max_ms = 4.0,
                      .interp_mean_ms = 5.0,
                      .interp_max_ms = 6.0,
                      .coverage = 7.0,
                      .frames_unsynced = 8};
  const CSyncQuality c = sync_quality_to_c(q);
  EXPECT_EQ(c.rows, 1u);
  EXPECT_EQ(c.rows_per_s, 2.0);
  EXPECT_EQ(c.skew_p50_ms, 3.0);
  EXPECT_EQ(c.skew_max_ms, 4.0);
  EXPECT_EQ(c.interp_mean_ms, 5.0);
  EXPECT_EQ(c.interp_max_ms, 6.0);
  EXPECT_EQ(c.coverage, 7.0);
  EXPECT_EQ(c.frames_unsynced, 8u);

  // Different numbers for min and max, so that swapping them would show.
  const JointLimit unnamed = joint_limit_from_c(CJointLimit{nullptr, -1.5, 2.5});
  EXPECT_EQ(unnamed.joint, "");
  EXPECT_EQ(unnamed.min, -1.5);
  EXPECT_EQ(unnamed.max, 2.5);
  EXPECT_EQ(joint_limit_from_c(CJointLimit{"j\xff", 0.0, 0.0}).joint, "j\xEF\xBF\xBD");
}

// ---- callback tables

struct LimitHost {
  // How many limits the host claims to have, which may be more than the buffer can take.
  std::size_t answer = 0;
  // The capacity offered on each call, in order; its size is the number of calls.
  std::vector<std::size_t> capacities;
};

// Writes no more than capacity entries but returns the full count, which is how the caller learns
// that its buffer may be too small. The check inside the loop also requires every retry to start
// from a cleared buffer.
std::size_t host_limits(void* ud, CJointLimit* buf, std::size_t capacity) {
  auto* h = static_cast<LimitHost*>(ud);
  h->capacities.push_back(capacity);
  for (std::size_t i = 0; i < capacity && i < h->answer; ++i) {
    EXPECT_EQ(buf[i].joint, nullptr);  // zeroed on entry
    buf[i] = CJointLimit{"j", -1.0, double(i)};
  }
  return h->answer;
}

TEST(CInterfaceCallbacks, LimitsAskAgainWithALargerBuffer) {
  struct Case {
    std::size_t answer;
    std::vector<std::size_t> capacities;
    std::size_t used;
  };
  // A reply below the capacity ends the search, so 3 needs one call. A reply of 64 fills the first
  // buffer exactly and is asked again with 128, where it clearly fits. For 10000 the capacity
  // doubles from 64 up to the cap of 4096, seven calls in all, and only the first 4096 limits are
  // kept.
  const std::vector<Case> cases = {
      {3, {64}, 3},
      {64, {64, 128}, 64},
      {10000, {64, 128, 256, 512, 1024, 2048, 4096}, 4096},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the error logged for 10000 cannot be counted against
    // another.
    testing::LogCapture capture("zentrova_teleop_ffi::cabi=error");
    // Declared before the table, and so destroyed after it, because the callbacks reach the host
    // through user_data.
    LimitHost host{c.answer, {}};
    CArmCallbacks t{};
    t.user_data = &host;
    t.limits = host_limits;
    CArmTable table(t);
    const auto limits = table.limits();
    EXPECT_EQ(host.capacities, c.capacities) << c.answer;
    EXPECT_EQ(limits.size(), c.used) << c.answer;
    const auto errors = capture.messages_at(log::Level::Error);
    if (c.answer >= 4096) {
      EXPECT_EQ(errors,
                std::vector<std::string>{
                    "the arm reported more than 4096 joint limits; the rest are being ignored"});
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

bool read_false(void*, CJointArray*) { return false; }
// Claims success and three joints but supplies no names, a reply that must be read as an empty map
// and not followed through the null pointer.
bool read_null_names(void*, CJointArray* out) {
  out->count = 3;
  return true;
}
// Copies names and values into the caller's map during the call, so nothing depends on the arrays
// afterwards.
bool write_record(void* ud, const CJointArray* j) {
  auto* seen = static_cast<JointMap*>(ud);
  for (std::size_t i = 0; i < j->count; ++i) (*seen)[j->names[i]] = j->values[i];
  return true;
}
bool refuse(void*) { return false; }

TEST(CInterfaceCallbacks, NullEntriesAndRefusals) {
  // With every entry null, the optional ones have harmless substitutes: a default descriptor, no
  // limits, a connect that succeeds and a disconnect that does nothing. Reading, writing and
  // torque cannot be made up, so they return a driver error naming the absent entry.
  CArmTable empty(CArmCallbacks{});
  const auto d = empty.descriptor();
  EXPECT_EQ(d.robot_id, "follower");
  EXPECT_EQ(d.control_hz, 50u);
  EXPECT_TRUE(d.groups.empty());
  EXPECT_TRUE(empty.limits().empty());
  EXPECT_TRUE(empty.connect().ok());
  empty.disconnect();
  EXPECT_EQ(empty.read_joints().error().message(), "driver: no read_joints");
  EXPECT_EQ(empty.write_joints({{"j1", 1.0}}).error().message(), "driver: no write_joints");
  EXPECT_EQ(empty.torque_enable(true).error().message(), "driver: no torque_enable");
  // The operator's table has a default name of its own, so the two sides stay distinguishable.
  EXPECT_EQ(COperatorTable(COperatorCallbacks{}).descriptor().robot_id, "operator");
  EXPECT_EQ(COperatorTable(COperatorCallbacks{}).read_joints().error().message(),
            "driver: no read_joints");

  JointMap seen;
  CArmCallbacks t{};
  t.user_data = &seen;
  t.read_joints = read_false;
  t.write_joints = write_record;
  t.connect = refuse;
  CArmTable arm(t);
  // A callback can only return false, with no reason attached, so the error is built from the name
  // of the callback that refused.
  EXPECT_EQ(arm.read_joints().error().message(), "driver: read_joints failed");
  EXPECT_EQ(arm.connect().error().message(), "driver: connect failed");
  ASSERT_TRUE(arm.write_joints({{"j1", 1.5}, {"j2", -2.0}}).ok());
  EXPECT_EQ(seen, (JointMap{{"j1", 1.5}, {"j2", -2.0}}));

  // Changing t is followed by building a new table from it. The result is still read after that
  // temporary table is gone.
  t.read_joints = read_null_names;
  auto r = CArmTable(t).read_joints();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// ---- records and failure containment

TEST(CInterfaceRecords, LastErrorSurvivesSuccessesAndIsReplacedByFailures) {
  RecordTexts r;
  EXPECT_FALSE(r.last_error);
  r.fail(TeleopError::config("bad"));
  // A config error carries its kind as a prefix, while the state error further down is given as
  // its bare text.
  EXPECT_EQ(*r.last_error, "config: bad");
  // Handing out a text for a successful call leaves last_error alone, so a host can still ask for
  // the reason after later calls have worked.
  r.keep("ok");
  EXPECT_EQ(*r.last_error, "config: bad");
  r.fail(TeleopError::state("call connect() before tick()"));
  EXPECT_EQ(*r.last_error, "call connect() before tick()");
  // A C string ends at its first NUL, so this text cannot be passed on whole. The host gets an
  // empty string, not the misleading "a". The length 3 is given because the literal would
  // otherwise stop at the NUL too.
  EXPECT_STREQ(r.keep(std::string("a\0b", 3)), "");  // a NUL inside: handed out empty

  r.replace_events({{"ready", "{}"}, {"safe_state", R"({"state":"holding"})"}});
  // The flag selects the event's name when true and its JSON payload when false. Index 2 is one
  // past the end of two events and gives null.
  EXPECT_STREQ(r.event_field(1, true), "safe_state");
  EXPECT_STREQ(r.event_field(1, false), R"({"state":"holding"})");
  EXPECT_EQ(r.event_field(2, true), nullptr);
}

class CInterfaceGuard : public testing::HandleTest {};

TEST_F(CInterfaceGuard, AFailureInsideStopsTheSessionAndBecomesTheLastError) {
  CabiFollower robot;
  robot.handle = std::make_shared<FollowerHandle>(cfg("robot"), FollowerSettings{},
                                                  std::make_shared<testing::SimHostArm>());
  ASSERT_TRUE(robot.handle->connect().ok());
  ASSERT_TRUE(robot.handle->tick(0).ok());
  // Shows that the session was not stopped beforehand, so the Estopped state below can only come
  // from the thrown exception.
  ASSERT_NE(robot.handle->state(), SafeState::Estopped);

  // Set to debug because one failure is logged twice: a readable error for the user and the raw
  // text for debugging. Starting the capture after connect and tick leaves their messages out.
  testing::LogCapture capture("zentrova_teleop_ffi::cabi=debug");
  // An exception must not unwind into a C caller. The guard catches it, stops the session, records
  // the text and returns the fallback passed as second argument, here -1.
  const int got =
      with_record(&robot, -1, [](CabiFollower&) -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(got, -1);
  EXPECT_EQ(*robot.last_error, "panic in the teleop C ABI: boom");
  EXPECT_EQ(robot.handle->state(), SafeState::Estopped);
  EXPECT_EQ(
      capture.messages_at(log::Level::Error),
      std::vector<std::string>{
          "something went wrong inside the teleop library (boom); the session has been stopped"});
  EXPECT_EQ(capture.messages_at(log::Level::Debug),
            std::vector<std::string>{"panic in the teleop C ABI: boom"});

  // An int carries no text, so a placeholder is recorded. The new message also replaces "boom".
  with_record_void(&robot, [](CabiFollower&) { throw 42; });
  EXPECT_EQ(*robot.last_error, "panic in the teleop C ABI: <non-string payload>");

  // The session still answers afterwards.
  EXPECT_EQ(with_record(&robot, 0, [](CabiFollower& r) { return r.handle->tick(0).ok() ? 1 : 0; }),
            1);

  CabiLeader op;
  op.handle = std::make_shared<LeaderHandle>(cfg("op"), LeaderSettings{},
                                             std::make_shared<testing::SimHostOperator>());
  // A thrown std::string supplies its own text, as what() does for standard exceptions. The
  // leader's record is guarded in the same way, even though this one was never connected.
  EXPECT_FALSE(
      with_record(&op, false, [](CabiLeader&) -> bool { throw std::string("leader trouble"); }));
  EXPECT_EQ(*op.last_error, "panic in the teleop C ABI: leader trouble");

  bool ran = false;
  // A null record yields the fallback without running the body. The cast gives the template its
  // record type, and the body's 0 differs from 7, so the result shows which path was taken.
  EXPECT_EQ(with_record(static_cast<CabiFollower*>(nullptr), 7,
                        [&](CabiFollower&) {
                          ran = true;
                          return 0;
                        }),
            7);
  EXPECT_FALSE(ran);
  // contained takes no record, so there is nowhere to keep an error text and only the fallback
  // reports the failure.
  EXPECT_EQ(contained(5, []() -> int { throw std::bad_alloc(); }), 5);
  robot.handle->disconnect();
}

}  // namespace
}  // namespace teleop::c_interface_rules_test

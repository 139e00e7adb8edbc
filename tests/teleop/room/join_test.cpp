// Connecting and joining: the deadline, the topic subscriptions, the SDK metadata and the
// runtime's threads.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "room_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/thread_names.hpp"
#include "teleop/room/timed_step.hpp"

namespace teleop::join_test {
namespace {

using testing::FakeRoom;
using testing::FakeSession;
using testing::LogCapture;
using testing::test_settings;

// Each row pairs the raw text with the timeout it must give; 20.0 marks a fallback. White space
// around a number is accepted, as " 7.5 " gives 7.5, but a trailing unit ("5s") or a hex form
// ("0x10") rejects the whole text instead of using its leading digits. "1e300" also falls back, so
// being finite and positive is not enough by itself.
TEST(JoinTimeout, ReadsPositiveFiniteDecimalsAndFallsBackToTwentySeconds) {
  struct Case {
    const char* text;
    double seconds;
  };
  const Case cases[] = {
      {nullptr, 20.0}, {"", 20.0},    {"abc", 20.0},    {"0", 20.0},      {"-3", 20.0},
      {"nan", 20.0},   {"inf", 20.0}, {"1e300", 20.0},  {"0x10", 20.0},   {"5s", 20.0},
      {" 7.5 ", 7.5},  {"2.5", 2.5},  {"\t30\n", 30.0}, {"0.001", 0.001},
  };
  for (const auto& c : cases) {
    // The null row stands for a setting that is absent, so a failure prints it as "(unset)" and
    // not as an empty string.
    EXPECT_DOUBLE_EQ(join_timeout_from_text(c.text).count(), c.seconds)
        << (c.text ? c.text : "(unset)");
  }
}

TEST(JoinTimeout, TextsPrintOneDecimal) {
  EXPECT_EQ(step_timeout_text("joining the room", std::chrono::duration<double>(20.0)),
            "joining the room did not complete within 20.0s. The room may be wedged (try a "
            "fresh room id), the token expired, or the network blocked. Raise "
            "TELEOP_JOIN_TIMEOUT_S if this link is just slow.");
  // A join that timed out names the request the room left unanswered, else its step.
  EXPECT_EQ(join_timeout_text(JoinWaitingOn{true, "createWebRtcTransport"},
                              std::chrono::duration<double>(5.0)),
            "the room did not answer createWebRtcTransport within 5.0s. The room may be wedged "
            "(try a fresh room id), the token expired, or the network blocked. Raise "
            "TELEOP_JOIN_TIMEOUT_S if this link is just slow.");
  // Compared with the step text itself, whose literal wording is pinned above, so the two messages
  // cannot drift apart when no request is pending.
  EXPECT_EQ(
      join_timeout_text(JoinWaitingOn{false, "fetching the room configuration"},
                        std::chrono::duration<double>(5.0)),
      step_timeout_text("fetching the room configuration", std::chrono::duration<double>(5.0)));
  // 5.04 shows the rounding: it prints as 5.0.
  EXPECT_EQ(step_slow_text("joining the room", std::chrono::duration<double>(5.04)),
            "joining the room is slow (5.0s) \u2014 the room or the network is not keeping up; "
            "still trying");
}

TEST(SdkMetadata, RobotIdOnlyForAFollower) {
  // Whole objects are compared, so an extra key, even one holding null or an empty string, fails
  // the test.
  EXPECT_EQ(sdk_metadata("follower", "arm-7"), (Json{{"sdk", "teleop"},
                                                     {"sdk_version", "0.1.11"},
                                                     {"role", "follower"},
                                                     {"robot_id", "arm-7"}}));
  EXPECT_EQ(sdk_metadata("leader", "arm-7"),
            (Json{{"sdk", "teleop"}, {"sdk_version", "0.1.11"}, {"role", "leader"}}));
  // Being a follower is not enough: an empty id leaves the key out.
  EXPECT_EQ(sdk_metadata("follower", ""),
            (Json{{"sdk", "teleop"}, {"sdk_version", "0.1.11"}, {"role", "follower"}}));
  // An empty role drops the role key, and with it the robot id, although an id was given.
  EXPECT_EQ(sdk_metadata("", "arm-7"), (Json{{"sdk", "teleop"}, {"sdk_version", "0.1.11"}}));
}

TEST(Connect, JoinsSubscribesTheThreeTopicsAndRunsFourTeleopRtWorkers) {
  FakeRoom room;
  auto joined = ZentrovaTransport::connect_with(test_settings("follower"), room.factory());
  // Stops here on a failed join, because the value is moved out of the result on the next line.
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  auto transport = std::move(joined).value();
  EXPECT_EQ(transport->local_id(), "me-1");
  EXPECT_EQ(transport->runtime().worker_count(), 4U);
  // This counts threads by name and not through the runtime, so a runtime still alive from
  // elsewhere in the process would upset it.
  EXPECT_EQ(testing::threads_named("teleop-rt"), 4);
  auto calls = room.session->calls_snapshot();
  // Has to be an ASSERT: the indexed reads and the sort below rely on there being four entries.
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[0], "join");
  // The join must come first, but the order of the subscriptions among themselves is left open.
  // Sorting everything after the first entry puts them in alphabetical order: ctl, rec, stats.
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls[1], "subscribe:teleop/v2/ctl");
  EXPECT_EQ(calls[2], "subscribe:teleop/v2/rec");
  EXPECT_EQ(calls[3], "subscribe:teleop/v2/stats");
  // The config is dereferenced next, so an absent one has to end the test here.
  ASSERT_TRUE(room.last_config.has_value());
  const room::MeetingConfig& config = *room.last_config;
  ASSERT_TRUE(config.sdk_metadata.has_value());
  EXPECT_EQ((*config.sdk_metadata)["robot_id"], "arm-7");
  EXPECT_FALSE(config.participant_id.has_value());
  EXPECT_EQ(config.meeting_id, "room-1");
  EXPECT_EQ(config.participant_name, "peer");
  EXPECT_EQ(config.signaling_base_url, "https://127.0.0.1:1");
  // The meeting this transport asks for: media sent and received, no microphone or
  // webcam, UDP only, no participant metadata.
  EXPECT_EQ(config.mode, room::MeetingMode::SEND_AND_RECV);
  EXPECT_EQ(config.preferred_protocol, room::PreferredProtocol::UdpOnly);
  EXPECT_FALSE(config.mic_enabled);
  EXPECT_FALSE(config.webcam_enabled);
  EXPECT_TRUE(config.auto_consume);
  EXPECT_FALSE(config.meta_data.has_value());
  transport->leave();
  transport.reset();
  // Read straight after the reset, with no polling: the workers must be gone by the time the
  // transport is released, not some time later.
  EXPECT_EQ(testing::threads_named("teleop-rt"), 0);
}

TEST(Connect, FailuresBecomeJoinErrors) {
  {
    FakeRoom room;
    room.refuse =
        room::SdkError::make(room::SdkError::Kind::InvalidMeetingConfigError, "token is required");
    auto r = ZentrovaTransport::connect_with(test_settings(), room.factory());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "join failed: Invalid meeting configuration: token is required");
  }
  {
    FakeRoom room;
    // Here a session exists and its join fails, unlike the case above, where the room gives the
    // error through its refuse setting. Both must come out with the same "join failed: " prefix
    // ahead of the SDK's own text.
    room.setup = [](FakeSession& s) { s.join_result = err(room::SdkError::websocket("refused")); };
    auto r = ZentrovaTransport::connect_with(test_settings(), room.factory());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TransportError::Kind::Join);
    EXPECT_EQ(r.error().message(), "join failed: WebSocket error: refused");
  }
  // Checked outside both scopes, once the failed results and their rooms are destroyed, so a
  // worker left by either failure would show up.
  EXPECT_EQ(testing::threads_named("teleop-rt"), 0);
}

TEST(Connect, ARoomThatCannotBeReachedGivesAJoinError) {
  // Nothing listens on 127.0.0.1:1: the real room session fails its join (or, while the
  // room client is incomplete, its creation) with a join error and leaves no thread behind.
  TransportJoin settings = test_settings();
  settings.join_timeout = std::chrono::seconds(5);
  auto r = ZentrovaTransport::connect(settings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportError::Kind::Join);
  // rfind with position 0 is a prefix test. Only the prefix is fixed, because the rest depends on
  // how far the attempt got.
  EXPECT_EQ(r.error().message().rfind("join failed: ", 0), 0U) << r.error().message();
  // The error text may be logged or shown, so it must not carry this credential.
  EXPECT_EQ(r.error().message().find("tok-secret"), std::string::npos);
  EXPECT_EQ(testing::threads_named("teleop-rt"), 0);
}

TEST(Connect, ARoomThatNeverAnswersFailsAtTheDeadlineWithoutTheSlowWarning) {
  TransportJoin settings = test_settings();
  settings.join_timeout = std::chrono::duration<double>(0.3);
  // Set up before connecting, so that it covers the whole join.
  LogCapture logs("warn");
  FakeRoom room;
  // An hour outlasts the 0.3 s deadline by far, so the join cannot end by being answered.
  room.setup = [](FakeSession& s) { s.join_delay = std::chrono::hours(1); };
  const auto started = std::chrono::steady_clock::now();
  auto r = ZentrovaTransport::connect_with(settings, room.factory());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "join failed: " + step_timeout_text("joining the room", std::chrono::duration<double>(0.3)));
  // A loose ceiling: it tells a join ended by its deadline from one that waits for the answer,
  // without failing on a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(logs.messages_at(log::Level::Warn).empty());
}

TEST(Connect, ControlSubscriptionFailureFailsTheJoinAndOthersOnlyWarn) {
  {
    LogCapture logs("warn");
    FakeRoom room;
    // Two topics fail at once, and the error must name ctl. The rec failure must not add a warning
    // to a join that fails anyway.
    room.setup = [](FakeSession& s) {
      s.subscribe_results.insert_or_assign("teleop/v2/ctl",
                                           SdkStatus(err(room::SdkError::rtc("no topics"))));
      s.subscribe_results.insert_or_assign("teleop/v2/rec",
                                           SdkStatus(err(room::SdkError::rtc("no topics"))));
    };
    auto r = ZentrovaTransport::connect_with(test_settings(), room.factory());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "join failed: could not subscribe to teleop/v2/ctl: RTC error: no topics");
    EXPECT_TRUE(logs.messages_at(log::Level::Warn).empty());
  }
  {
    LogCapture logs("warn");
    FakeRoom room;
    // Only the statistics topic fails here, so the join succeeds and the failure shows up as a
    // single warning.
    room.setup = [](FakeSession& s) {
      s.subscribe_results.insert_or_assign("teleop/v2/stats",
                                           SdkStatus(err(room::SdkError::rtc("no topics"))));
    };
    auto r = ZentrovaTransport::connect_with(test_settings(), room.factory());
    ASSERT_TRUE(r.ok());
    const auto warnings = logs.messages_at(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0],
              "could not join one of the room's message channels, so live statistics will not be "
              "reported; teleoperation is unaffected");
    r.value()->leave();
  }
}

TEST(Connect, SubscriptionsEachGetTheFullDeadline) {
  TransportJoin settings = test_settings();
  // Each step takes 250 ms, within the 400 ms limit, but the join and one subscription already add
  // up to 500 ms. A single deadline shared by all the steps would therefore fail this join.
  settings.join_timeout = std::chrono::duration<double>(0.4);
  FakeRoom room;
  room.setup = [](FakeSession& s) {
    s.join_delay = std::chrono::milliseconds(250);
    s.subscribe_delay = std::chrono::milliseconds(250);
  };
  auto r = ZentrovaTransport::connect_with(settings, room.factory());
  ASSERT_TRUE(r.ok()) << r.error().message();
  r.value()->leave();
}

TEST(Connect, RefusedFromATeleopRtThread) {
  FakeRoom outer;
  auto first = ZentrovaTransport::connect_with(test_settings(), outer.factory());
  ASSERT_TRUE(first.ok());
  std::promise<TransportError> inner;
  // Named, so that the coroutine's captures outlive it.
  auto body = [&]() -> room::Task<void> {
    FakeRoom room;
    auto r = ZentrovaTransport::connect_with(test_settings(), room.factory());
    // The promise is set on either outcome, since get() below waits without a limit. An unexpected
    // success is passed on as a default error, which the check on the detail text is there to
    // catch.
    inner.set_value(r.ok() ? TransportError{} : r.error());
    co_return;
  };
  // Runs the second connect on one of the first transport's own workers, which is the situation
  // that must be refused.
  first.value()->runtime().spawn(body());
  // Blocks the test thread until the coroutine has reported, which keeps the locals it captured by
  // reference alive up to that point.
  const TransportError e = inner.get_future().get();
  EXPECT_EQ(e.kind, TransportError::Kind::Join);
  EXPECT_NE(e.detail.find("teleop-rt"), std::string::npos);
  first.value()->leave();
}

}  // namespace
}  // namespace teleop::join_test

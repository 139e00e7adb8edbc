/*
 * Checks the host clock and the steps that precede a session: choosing the signalling address,
 * reading settings from the environment and opening a transport. The clock tests set a clock moved
 * by advance against one that follows the machine. The set-up tests start with pure choices and go
 * on to open_transport, which either fails with a typed error or joins a loopback net found by its
 * meeting id. Environment variables and loopback nets are state of the whole process, so scoped
 * objects hold them while a test runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ffi/host_clock.hpp"
#include "ffi/session.hpp"
#include "rest/scoped_env.hpp"
#include "support/loopback_meeting.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::clock_session_test {
namespace {

TEST(HostClockTest, DrivenTimeOnlyMovesForward) {
  HostClock c(true);
  EXPECT_EQ(c.mono_s(), 0.0);
  c.advance(0);
  EXPECT_EQ(c.mono_s(), 0.0);
  c.advance(2'000'000);
  // The argument of advance is an instant in microseconds, not a step. Here 1'000'000 lies before
  // 2'000'000 and is ignored, so the reading stays 2.0; added as steps, the two calls would give
  // 3.0.
  c.advance(1'000'000);
  EXPECT_EQ(c.mono_s(), 2.0);
  c.advance(2'500'000);
  EXPECT_EQ(c.mono_s(), 2.5);
  // Wall time is the machine's whatever the driven time says.
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(c.wall_ms(), wall, 5000.0);
  EXPECT_NE(c.debug_string().find("driven: true"), std::string::npos);
  EXPECT_NE(c.debug_string().find("data: 2.5"), std::string::npos);
}

TEST(HostClockTest, UndrivenFollowsTheMachine) {
  HostClock c(false);
  // A driven clock would now read 50.0. The reading stays below that because this clock takes no
  // notice of advance.
  c.advance(50'000'000);
  const double a = c.mono_s();
  EXPECT_LT(a, 50.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(c.mono_s(), a);
}

TEST(SessionSetupTest, SignalingBaseUrlChoice) {
  SessionConfig c;
  EXPECT_EQ(choose_signaling_base_url(c, std::nullopt), std::string(kDefaultSignalingHost));
  EXPECT_EQ(choose_signaling_base_url(c, std::string("")), "");
  EXPECT_EQ(choose_signaling_base_url(c, std::string("env.example")), "env.example");
  c.signaling_base_url = "cfg.example";
  // The configured address wins even when the environment names another one.
  EXPECT_EQ(choose_signaling_base_url(c, std::string("env.example")), "cfg.example");
}

TEST(SessionSetupTest, TheEnvironmentIsReadIntoSettingsAndTheJoinDeadlineCapped) {
  using Seconds = std::chrono::duration<double>;
  {
    // Both variables are unset here so that values from the machine running the tests cannot leak
    // in. The block ends these overrides before the same variables are set below.
    testing::ScopedEnv url("SIGNALING_BASE_URL", std::nullopt);
    testing::ScopedEnv deadline("TELEOP_JOIN_TIMEOUT_S", std::nullopt);
    const SessionEnvironment env = read_session_environment();
    EXPECT_FALSE(env.signaling_base_url.has_value());
    EXPECT_EQ(env.join_timeout, kDefaultJoinTimeout);
  }
  testing::ScopedEnv url("SIGNALING_BASE_URL", "env.example");
  // The spaces are deliberate: the number must be read as 7.5 despite the padding.
  testing::ScopedEnv deadline("TELEOP_JOIN_TIMEOUT_S", " 7.5 ");
  const SessionEnvironment env = read_session_environment();
  EXPECT_EQ(env.signaling_base_url, "env.example");
  EXPECT_EQ(env.join_timeout, Seconds(7.5));
  struct Case {
    double most, expected;
  };
  // A cap can lower the deadline but not raise it: 3.0 replaces 7.5, while 10.0 leaves 7.5. Zero
  // and negative values count as no cap, so they also leave 7.5.
  for (const Case c : {Case{3.0, 3.0}, Case{10.0, 7.5}, Case{0.0, 7.5}, Case{-1.0, 7.5}}) {
    EXPECT_EQ(cap_join_timeout(env, Seconds(c.most)).join_timeout, Seconds(c.expected)) << c.most;
    // The cap object must agree with the plain function; it reaches 7.5 through the environment,
    // so the overrides above have to be alive still.
    JoinDeadlineCap cap;
    cap.set(Seconds(c.most));
    EXPECT_EQ(cap.environment().join_timeout, Seconds(c.expected)) << c.most;
  }
}

TEST(SessionSetupTest, RoomWithoutTokenIsAConfigError) {
  SessionConfig c;
  c.meeting_id = "m";
  auto t = open_transport(c, "follower");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), TeleopError::config("no token: pass token= or set ZENTROVA_TOKEN"));
}

TEST(SessionSetupTest, RoomJoinFailureIsATransportErrorWithoutTheToken) {
  SessionConfig c;
  c.meeting_id = "room-1";
  c.token = "tok-secret-123";
  c.signaling_base_url = "http://127.0.0.1:1";  // nothing listens there
  auto t = open_transport(c, "leader");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, TeleopErrorKind::Transport);
  // Both the error text and the printed configuration are searched, since either may end up in a
  // log.
  EXPECT_EQ(t.error().message().find("tok-secret-123"), std::string::npos);
  EXPECT_EQ(c.debug_string().find("tok-secret-123"), std::string::npos);
}

TEST(SessionSetupTest, LoopbackPeersMeetByMeetingId) {
  const testing::LoopbackMeeting meeting_a("session-a");
  const testing::LoopbackMeeting meeting_b("session-b");
  SessionConfig a{meeting_a.id(), "", "peer", "", "", true};
  SessionConfig b = a;
  SessionConfig other{meeting_b.id(), "", "peer", "", "", true};
  auto ta = open_transport(a, "follower");
  auto tb = open_transport(b, "leader");
  auto tc = open_transport(other, "leader");
  ASSERT_TRUE(ta.ok() && tb.ok() && tc.ok());
  // Same display name, distinct ids.
  EXPECT_NE((*ta)->local_id(), (*tb)->local_id());
  // The two peers of the first meeting share one net, while the third peer, in the other meeting,
  // is counted apart.
  const auto members = loopback_net(meeting_a.id())->member_ids();
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(loopback_net(meeting_b.id())->member_ids().size(), 1u);
  // A reset makes the next join start a fresh net.
  reset_loopback(meeting_a.id());
  auto td = open_transport(a, "follower");
  ASSERT_TRUE(td.ok());
  EXPECT_EQ(loopback_net(meeting_a.id())->member_ids().size(), 1u);
  // Four transports were opened, so four must leave, including the two that joined before the
  // reset.
  for (auto* t : {&ta, &tb, &tc, &td}) (**t)->leave();
}

TEST(SessionSetupTest, DamageBeforeAnyoneJoinedReachesTheFirstJoiner) {
  const testing::LoopbackMeeting meeting("session-damaged");
  // The damage is set while the meeting has no members, so it must be kept for the net that the
  // first joiner enters; the 3 comes back as drop_every.
  damage_loopback(meeting.id(), 3, 0, 0);
  SessionConfig c{meeting.id(), "", "p", "", "", true};
  auto t = open_transport(c, "follower");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(loopback_net(meeting.id())->damage().drop_every, 3u);
  (*t)->leave();
}

}  // namespace
}  // namespace teleop::clock_session_test

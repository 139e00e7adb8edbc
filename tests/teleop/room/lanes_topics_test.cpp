// Data lanes and message topics: lane mapping, publish options, ordering, failure
// reporting and the hand-over of incoming messages.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "room_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace teleop::lanes_topics_test {
namespace {

using testing::eventually;
using testing::FakeSession;
using testing::LogCapture;
using testing::PublishCall;
using testing::RoomTransportTest;

using LanesTest = RoomTransportTest;

// The test checks sends in three states: on a data lane, on a lane that carries no data, and after
// a leave. The left check comes before the lane check, because Control and Rec answer "not a data
// lane" while joined but "left the room" afterwards.
TEST_F(LanesTest, DataLanesGoToTheMatchingRoomLaneAndOthersAreRefused) {
  join();
  ASSERT_TRUE(transport->send(Lane::Unreliable, "u").ok());
  ASSERT_TRUE(transport->send(Lane::Reliable, "r").ok());
  for (Lane lane : {Lane::Control, Lane::Rec}) {
    auto r = transport->send(lane, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "not connected: not a data lane");
  }
  {
    // Exactly two entries after four sends shows that the refused lanes never reached the session.
    // The flag in each pair is the reverse of reliable: "u" is stored with true, "r" with false.
    // The block gives the lock back before the sends below.
    std::lock_guard lock(session().mu);
    ASSERT_EQ(session().sent.size(), 2U);
    EXPECT_EQ(session().sent[0], (std::pair<std::string, bool>{"u", true}));
    EXPECT_EQ(session().sent[1], (std::pair<std::string, bool>{"r", false}));
  }
  // The limit is inclusive: 15360 bytes pass and 15361 are refused, and the error text names both
  // figures.
  EXPECT_TRUE(transport->send(Lane::Reliable, std::string(15360, 'a')).ok());
  auto big = transport->send(Lane::Reliable, std::string(15361, 'a'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, TransportError::Kind::Room);
  EXPECT_EQ(big.error().message(), "data payload 15361 bytes exceeds 15360 byte limit");

  transport->leave();
  for (Lane lane : {Lane::Unreliable, Lane::Reliable, Lane::Control, Lane::Rec}) {
    auto r = transport->send(lane, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "not connected: left the room");
  }
  // All three publishes run while the list is built, before the first check. They cover the topic
  // side of the same rule: after a leave, each topic is refused with the same text as the lanes.
  for (auto r :
       {transport->publish_ctl(Json{{"op", "estop"}}, std::nullopt),
        transport->publish_rec(Json::object()), transport->publish_stats(Json::object())}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "not connected: left the room");
  }
}

// The whole label is compared, ignoring case. A label that merely starts with the word, such as
// "reliable_data_producer", counts as Unreliable, and so does an empty one: an unknown label falls
// back to that lane instead of failing.
TEST(LaneOfLabel, OnlyReliableInAnyCaseIsTheReliableLane) {
  EXPECT_EQ(lane_of_label("RELIABLE"), Lane::Reliable);
  EXPECT_EQ(lane_of_label("reliable"), Lane::Reliable);
  EXPECT_EQ(lane_of_label("ReLiAbLe"), Lane::Reliable);
  EXPECT_EQ(lane_of_label("UNRELIABLE"), Lane::Unreliable);
  EXPECT_EQ(lane_of_label("reliable_data_producer"), Lane::Unreliable);
  EXPECT_EQ(lane_of_label(""), Lane::Unreliable);
}

// Both fields must match: op has to be "ev" and kind one of the four names, compared with case. A
// kind that is a number, or a message that is an array, has to give false and must not throw.
TEST(PersistentEvent, OnlyTheFourKindsOfEv) {
  EXPECT_TRUE(is_persistent_event(Json{{"op", "ev"}, {"kind", "lease_granted"}}));
  EXPECT_TRUE(is_persistent_event(Json{{"op", "ev"}, {"kind", "safe_state"}}));
  EXPECT_TRUE(is_persistent_event(Json{{"op", "ev"}, {"kind", "disconnected"}}));
  EXPECT_TRUE(is_persistent_event(Json{{"op", "ev"}, {"kind", "lease_released"}}));
  EXPECT_FALSE(is_persistent_event(Json{{"op", "ev"}, {"kind", "Lease_granted"}}));
  EXPECT_FALSE(is_persistent_event(Json{{"op", "episode"}, {"kind", "safe_state"}}));
  EXPECT_FALSE(is_persistent_event(Json{{"op", "ev"}, {"kind", 3}}));
  EXPECT_FALSE(is_persistent_event(Json::array()));
}

// Options depend on the arguments and, for recordings, on the content. No recipient list means no
// options at all, while a list becomes "sendOnly" in the order given. An empty list is kept as an
// empty "sendOnly", so it differs from std::nullopt. Only a recording event that
// is_persistent_event accepts gets "persist".
TEST_F(LanesTest, PublishOptionsPerTopic) {
  join();
  ASSERT_TRUE(transport->publish_ctl(Json{{"op", "claim"}}, std::nullopt).ok());
  ASSERT_TRUE(
      transport->publish_ctl(Json{{"op", "grant"}}, std::vector<std::string>{"b", "a"}).ok());
  ASSERT_TRUE(transport->publish_ctl(Json{{"op", "x"}}, std::vector<std::string>{}).ok());
  ASSERT_TRUE(transport->publish_rec(Json{{"op", "ev"}, {"kind", "lease_granted"}}).ok());
  ASSERT_TRUE(transport->publish_rec(Json{{"op", "ev"}, {"kind", "other"}}).ok());
  ASSERT_TRUE(transport->publish_stats(Json{{"type", "teleopLink"}}).ok());
  // An ok from a publish does not mean the session has it already, so the test waits for all six
  // before it looks at them.
  ASSERT_TRUE(eventually([&] { return session().publishes_snapshot().size() == 6; }));
  auto p = session().publishes_snapshot();
  // Publishes on different topics may interleave, so they are grouped by topic name. The sort has
  // to be stable to keep the order within a topic: indexes 0 to 2 are then the three ctl messages,
  // 3 and 4 the rec ones, and 5 the stats one.
  std::stable_sort(p.begin(), p.end(),
                   [](const PublishCall& a, const PublishCall& b) { return a.topic < b.topic; });
  EXPECT_EQ(p[0].topic, "teleop/v2/ctl");
  EXPECT_EQ(p[0].text, R"({"op":"claim"})");
  EXPECT_FALSE(p[0].options.has_value());
  EXPECT_EQ(*p[1].options, (Json{{"sendOnly", {"b", "a"}}}));
  EXPECT_EQ(*p[2].options, (Json{{"sendOnly", Json::array()}}));
  EXPECT_EQ(p[3].topic, "teleop/v2/rec");
  EXPECT_EQ(*p[3].options, (Json{{"persist", true}}));
  EXPECT_FALSE(p[4].options.has_value());
  EXPECT_EQ(p[5].topic, "teleop/v2/stats");
  EXPECT_FALSE(p[5].options.has_value());
}

TEST_F(LanesTest, ControlMessagesReachTheRoomInTheOrderTheyWereMade) {
  // The first publish of every pair is slow to be answered; a publish that overtook it would
  // put the release before the claim, the clear before the e-stop.
  join([](FakeSession& s) {
    // The closing quote in the needle matters: without it "estop" would also match "estop_clear",
    // both halves of the pair would be slow, and an overtaking clear would be harder to notice.
    s.publish_delay = [](const PublishCall& c) {
      return c.text.find("\"claim\"") != std::string::npos ||
                     c.text.find("\"estop\"") != std::string::npos
                 ? std::chrono::milliseconds(60)
                 : std::chrono::milliseconds(0);
    };
  });
  // From a transport thread nothing waits for the answers: only the queue keeps the order.
  std::promise<void> done;
  // Named, so that the coroutine's captures outlive it.
  auto body = [&]() -> room::Task<void> {
    for (int i = 0; i < 3; ++i) {
      (void)transport->publish_ctl(Json{{"op", "claim"}, {"n", i}}, std::nullopt);
      (void)transport->publish_ctl(Json{{"op", "release"}, {"n", i}}, std::nullopt);
      (void)transport->publish_ctl(Json{{"op", "estop"}, {"n", i}}, std::nullopt);
      (void)transport->publish_ctl(Json{{"op", "estop_clear"}, {"n", i}}, std::nullopt);
    }
    // The promise is set only after all twelve messages were handed over, so the wait in the test
    // thread covers the whole loop but not the room's answers.
    done.set_value();
    co_return;
  };
  transport->runtime().spawn(body());
  done.get_future().wait();
  ASSERT_TRUE(eventually([&] { return session().publishes_snapshot().size() == 12; }));
  const auto p = session().publishes_snapshot();
  const char* order[] = {"claim", "release", "estop", "estop_clear"};
  // Three rounds of four operations give twelve messages. Index 6, for example, must be order[2],
  // "estop", with n equal to 1.
  for (std::size_t i = 0; i < p.size(); ++i) {
    auto msg = read_json(p[i].text);
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ((*msg)["op"], order[i % 4]) << i;
    EXPECT_EQ((*msg)["n"], static_cast<int>(i / 4)) << i;
  }
}

// An e-stop never holds its caller up: it returns once queued, and whether the room took it
// is counted in the link statistics (and a refusal logged as an error).
TEST_F(LanesTest, AnEstopReturnsAtOnceAndTheRoomsAnswerIsCounted) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool refused;
  };
  const Case cases[] = {
      {"slow room takes it", std::chrono::milliseconds(800), false},
      {"room refuses it", std::chrono::milliseconds(0), true},
      {"slow room refuses it", std::chrono::milliseconds(800), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("zentrova_teleop::zentrova_transport=debug");
    // The session's callbacks refer to the loop's case, so the transport is reset before the loop
    // moves on to the next one.
    join([&](FakeSession& s) {
      s.publish_delay = [&](const PublishCall&) { return c.delay; };
      s.publish_answer = [&](const PublishCall& call) -> SdkStatus {
        if (c.refused && call.text.find("estop") != std::string::npos)
          return err(room::SdkError::websocket("Not connected"));
        return ok_unit;
      };
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(transport->publish_ctl(Json{{"op", "estop"}}, std::nullopt).ok());
    // The bound is half of the slow room's 800 ms, so a publish that waited for the answer would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
    // With a slow room the answer cannot be in yet, so neither counter may have moved. With no
    // delay it may already have arrived, and the check would be a race.
    if (c.delay.count() > 0) {
      const auto link = transport->link_stats();
      EXPECT_EQ(link.estops_confirmed + link.estops_unconfirmed, 0u);
    }
    // The sum is awaited, not one counter, so that an answer counted on the wrong side shows up in
    // the next check instead of as a timeout.
    ASSERT_TRUE(eventually([&] {
      const auto link = transport->link_stats();
      return link.estops_confirmed + link.estops_unconfirmed == 1;
    }));
    EXPECT_EQ(transport->link_stats().estops_unconfirmed, c.refused ? 1u : 0u);
    // The log is read without a further wait, so this relies on the error being logged before the
    // counter moves.
    const auto errors = logs.messages_at(log::Level::Error);
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "the room did not confirm the e-stop: WebSocket error: Not connected"),
              c.refused ? 1 : 0);
    transport->leave();
    // The next round needs a new transport: the sum of exactly one above holds only if the
    // counters start again from zero.
    transport.reset();
  }
}

// Each failure is logged at debug level, but only the first of a run warns. The flag pubsub_warned
// carries that state: a failure sets it, a publish the room takes clears it, and while it is set a
// control publish from a transport thread is refused.
TEST_F(LanesTest, FailedPublishesWarnOncePerRunOfFailures) {
  LogCapture logs("zentrova_teleop::zentrova_transport=debug");
  std::atomic<bool> up{false};
  join([&](FakeSession& s) {
    s.publish_answer = [&](const PublishCall&) -> SdkStatus {
      if (up.load()) return ok_unit;
      return err(room::SdkError::websocket("Not connected"));
    };
  });
  for (int i = 0; i < 10; ++i) (void)transport->publish_stats(Json{{"i", i}});
  ASSERT_TRUE(eventually([&] { return session().publishes_snapshot().size() == 10; }));
  const auto count = [&](std::string_view needle, log::Level level) {
    std::size_t n = 0;
    for (const auto& m : logs.messages_at(level)) n += m.find(needle) != std::string::npos;
    return n;
  };
  // That the session saw ten publishes does not mean their failures are logged, so the log needs
  // its own wait. Once all ten debug lines are there, the warning count below covers the whole
  // run.
  ASSERT_TRUE(eventually([&] {
    return count("pubsub publish to teleop/v2/stats failed: WebSocket error: Not connected",
                 log::Level::Debug) == 10;
  }));
  EXPECT_EQ(count("could not reach the room's message channel (reconnecting)", log::Level::Warn),
            1U);
  // While the channel is known to be down, a control publish from a transport thread fails.
  std::promise<TransportStatus> inner;
  // Named, so that the coroutine's captures outlive it.
  auto body = [&]() -> room::Task<void> {
    inner.set_value(transport->publish_ctl(Json{{"op", "estop"}}, std::nullopt));
    co_return;
  };
  transport->runtime().spawn(body());
  auto from_rt = inner.get_future().get();
  ASSERT_FALSE(from_rt.ok());
  EXPECT_EQ(from_rt.error().message(), "could not reach the room's message channel (reconnecting)");

  // A control publish returns at once; once the room took it, the next failure warns again.
  up = true;
  ASSERT_TRUE(transport->publish_ctl(Json{{"op", "claim"}}, std::nullopt).ok());
  // The flag must be clear before the room is switched off again. If it went off earlier, the
  // claim itself could fail, the run of failures would never end and no second warning would come.
  ASSERT_TRUE(eventually([&] { return !transport->shared()->pubsub_warned.load(); }));
  up = false;
  (void)transport->publish_stats(Json{{"i", 11}});
  ASSERT_TRUE(eventually([&] {
    return count("could not reach the room's message channel (reconnecting)", log::Level::Warn) ==
           2;
  }));
}

// Of the five control messages two arrive: "early" comes before the handler, "own" carries the
// sender "me-1", and "not json" cannot be parsed. The results are read without waiting, so the
// hand-over has to happen inside on_topic_message.
TEST_F(LanesTest, IncomingTopicMessagesGoToTheirHandlerOperation) {
  join();
  const auto msg = [](std::string sender, std::string text) {
    return TopicMessage{"t", std::move(text), std::move(sender)};
  };
  // Before a handler exists topic messages are lost.
  events().on_topic_message(TopicKind::Control, msg("peer-2", R"({"op":"early"})"));
  install();
  events().on_topic_message(TopicKind::Control, msg("peer-2", R"({"op":"claim"})"));
  events().on_topic_message(TopicKind::Recording, msg("peer-2", R"({"op":"ev"})"));
  events().on_topic_message(TopicKind::Statistics, msg("peer-2", R"({"type":"x"})"));
  events().on_topic_message(TopicKind::Control, msg("me-1", R"({"op":"own"})"));
  events().on_topic_message(TopicKind::Control, msg("peer-2", "not json"));
  // A message without a sender is still delivered, with an empty string in place of the name.
  events().on_topic_message(TopicKind::Control,
                            TopicMessage{"t", R"({"op":"anon"})", std::nullopt});
  std::lock_guard lock(handler->mu);
  ASSERT_EQ(handler->ctl.size(), 2U);
  EXPECT_EQ(handler->ctl[0], (std::pair<std::string, Json>{"peer-2", Json{{"op", "claim"}}}));
  EXPECT_EQ(handler->ctl[1], (std::pair<std::string, Json>{"", Json{{"op", "anon"}}}));
  ASSERT_EQ(handler->rec.size(), 1U);
  ASSERT_EQ(handler->stats.size(), 1U);
}

// A handler installed after the join is told "joined" at once, so it need not have been there for
// the event. Replacing the first handler sends that one nothing more: its list keeps its single
// entry.
TEST_F(LanesTest, SetEventHandlerSaysJoinedEachTime) {
  join();
  install();
  auto second = std::make_shared<testing::RecordingHandler>();
  transport->set_event_handler(second);
  EXPECT_EQ(handler->links, (std::vector<std::pair<bool, std::string>>{{true, "joined"}}));
  EXPECT_EQ(second->links, (std::vector<std::pair<bool, std::string>>{{true, "joined"}}));
}

// A leave lets what was published before it reach the room first (within the drain time),
// drops what the room is too slow to take, and publishes nothing after the room was told.
TEST_F(LanesTest, LeavingSendsWhatWasQueuedFirstAndNothingAfterTheRoomIsTold) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;  // the room's answer to each publish
    std::size_t before_leave;         // publishes that reach the room before the leave
  };
  const Case cases[] = {
      {"prompt room", std::chrono::milliseconds(0), 4},
      // One answer takes longer than the whole drain time: the first publish of each topic
      // went out before the leave, the e-stop queued behind the release is dropped.
      {"stalled room", std::chrono::milliseconds(1000), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delay applies to every topic, so in the stalled case the first publish of each topic
    // holds up whatever is queued behind it on that topic.
    join([&](FakeSession& s) { s.publish_delay = [&](const PublishCall&) { return c.delay; }; });
    ASSERT_TRUE(transport->publish_ctl(Json{{"op", "release"}, {"lease", "7"}}, std::nullopt).ok());
    ASSERT_TRUE(transport->publish_rec(Json{{"op", "ev"}, {"kind", "safe_state"}}).ok());
    ASSERT_TRUE(transport->publish_ctl(Json{{"op", "estop"}}, std::nullopt).ok());
    ASSERT_TRUE(transport->publish_stats(Json{{"n", 1}}).ok());
    const auto before = std::chrono::steady_clock::now();
    transport->leave();
    // The stalled room needs 1000 ms for one answer, so staying below that shows the leave gives
    // up on the drain and does not wait for the room.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    EXPECT_EQ(transport->publish_ctl(Json{{"op", "claim"}}, std::nullopt).error().message(),
              "not connected: left the room");
    // The snapshot is taken after the refused claim, so a claim that slipped through would stand
    // behind "leave" and fail the check on the last entry.
    const auto out = session().outgoing_snapshot();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "leave");
    // The extra one is the "leave" entry itself: five entries for the prompt room, four for the
    // stalled one.
    EXPECT_EQ(out.size(), c.before_leave + 1);
    if (c.before_leave == 3) {
      // The e-stop that never went out is counted as not confirmed.
      ASSERT_TRUE(eventually([&] { return transport->link_stats().estops_unconfirmed == 1; }));
    }
    transport.reset();
  }
}

}  // namespace
}  // namespace teleop::lanes_topics_test

/*
 * Checks the life of the meeting's event task: how it starts, falls behind and stops. Events go
 * into the channel that the fixture's receiver already listens to, a spawned task turns them into
 * listener calls, and the tests read the recorded lines. Because the task runs on the runtime's
 * threads, a test waits on the handled counter or on the receiver count before it checks results.
 * The last test skips the task and applies events directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "room/meeting/meeting_fixture.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::test_meeting::meeting_loop_test {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

using MeetingLoop = MeetingFixture;

TEST_F(MeetingLoop, EventsSentBeforeTheTaskStartsAreHandledAndThereIsOneTask) {
  send(joined("early"));
  ASSERT_TRUE(meeting->spawn_event_task());
  // The first spawn took the only receiver, so a second one has nothing to read from and reports
  // false.
  EXPECT_FALSE(meeting->spawn_event_task());
  ASSERT_TRUE(wait_handled(1));
  EXPECT_EQ(listener->lines(), (Lines{"joined early"}));
}

TEST_F(MeetingLoop, JoinStartsTheTaskBeforeJoining) {
  ASSERT_TRUE(runtime.run_sync(meeting->join()));
  EXPECT_EQ(link->calls(), (Lines{"join"}));
  EXPECT_FALSE(meeting->spawn_event_task()) << "join took the receiver";
  send(room_event::RoomJoined{});
  ASSERT_TRUE(wait_handled(1));
}

TEST_F(MeetingLoop, AFallenBehindTaskReportsTheLagAndGoesOn) {
  // Holds the event task inside a listener call until the test releases it. A promise can be set
  // just once, so one participant at most may join while this listener is registered.
  struct Blocking : RecordingListener {
    std::promise<void> entered;
    std::shared_future<void> release;
    void on_participant_joined(std::shared_ptr<Participant>) override {
      entered.set_value();
      release.wait();
    }
  };
  std::promise<void> release;
  auto blocking = std::make_shared<Blocking>();
  blocking->release = release.get_future().share();
  auto entered = blocking->entered.get_future();
  meeting->add_event_listener(blocking);
  teleop::testing::LogCapture logs("zentrova::core::meeting=warn");
  ASSERT_TRUE(meeting->spawn_event_task());

  send(joined("p0"));
  // Waits until p0 has left the channel. If it still took up a slot, the number of lost events
  // would not be exactly 44.
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  // The channel holds kRoomEventCapacity events: 44 more than that are sent while the
  // task is held, so the oldest 44 are lost.
  constexpr int kSent = static_cast<int>(kRoomEventCapacity) + 44;
  for (int i = 0; i < kSent; ++i) send(room_event::MeetingStateChanged{std::to_string(i)});
  release.set_value();

  // One for p0 plus a full channel; the 44 lost events do not count as handled.
  ASSERT_TRUE(wait_handled(1 + kRoomEventCapacity));
  EXPECT_EQ(logs.lines(),
            (Lines{"zentrova::core::meeting Meeting event loop lagged by 44 messages"}));
  EXPECT_EQ(meeting->event_counters().lagged, 44u);
  const auto lines = listener->lines();
  ASSERT_EQ(lines.size(), 1 + kRoomEventCapacity);
  EXPECT_EQ(lines[1], "state 44") << "continues with the oldest event still held";
  EXPECT_EQ(lines.back(), "state " + std::to_string(kSent - 1));
}

TEST_F(MeetingLoop, RoomClosedTellsTheListenersThenStopsTheTask) {
  ASSERT_TRUE(meeting->spawn_event_task());
  send(room_event::RoomLeft{});
  ASSERT_TRUE(wait_handled(1));
  EXPECT_TRUE(meeting->cancel_token().is_cancelled());
  ASSERT_TRUE(teleop::testing::eventually([&] { return events->receiver_count() == 0; }))
      << "the task released its receiver";
  send(joined("late"));
  // Gives a task that wrongly kept running time to record "late" before the lines are checked.
  runtime.run_sync(sleep_for(20ms));
  EXPECT_EQ(listener->lines(), (Lines{"meeting_left"}));
  EXPECT_TRUE(listener->payloads()[0].is_null());
}

TEST_F(MeetingLoop, AnEndedChannelIsDrainedThenTheTaskStops) {
  send(joined("p1"));
  send(joined("p2"));
  // Ended before the task starts, so both joins have to come out of what the channel still holds.
  events->end();
  ASSERT_TRUE(meeting->spawn_event_task());
  ASSERT_TRUE(teleop::testing::eventually([&] { return events->receiver_count() == 0; }));
  EXPECT_EQ(listener->lines(), (Lines{"joined p1", "joined p2"}));
}

TEST_F(MeetingLoop, CancellingTheTokenStopsAWaitingTask) {
  ASSERT_TRUE(meeting->spawn_event_task());
  // Without this pause the cancel could land before the task first waits, and the test would cover
  // a different case.
  runtime.run_sync(sleep_for(10ms));  // the task is waiting for an event
  CancellationToken token = meeting->cancel_token();
  token.cancel();
  ASSERT_TRUE(teleop::testing::eventually([&] { return events->receiver_count() == 0; }));
}

TEST_F(MeetingLoop, ListenersRegisteredFromAListenerCallTakeEffectLater) {
  struct Registering : MeetingEventListener {
    Meeting* meeting = nullptr;
    std::shared_ptr<RecordingListener> added = std::make_shared<RecordingListener>();
    void on_participant_joined(std::shared_ptr<Participant>) override {
      // The count is 2 during p1 (the fixture's listener and this one) and 3 during p2, so the new
      // listener is added once. It misses p1, whose delivery was already under way.
      if (meeting->listener_count() == 2) meeting->add_event_listener(added);
    }
  };
  auto registering = std::make_shared<Registering>();
  registering->meeting = meeting.get();
  meeting->add_event_listener(registering);
  apply(joined("p1"));
  apply(joined("p2"));
  EXPECT_EQ(registering->added->lines(), (Lines{"joined p2"}));
}

}  // namespace
}  // namespace teleop::room::test_meeting::meeting_loop_test

// The room's events as the runtime's handler sees them: departures, data-channel frames,
// the room closing, link figures, keyframe requests, statistics and leave.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "room/runtime/runtime_reaper.hpp"
#include "room_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/thread_names.hpp"
#include "teleop/room/adapter_runtime.hpp"

namespace teleop::listeners_test {
namespace {

using testing::eventually;
using testing::FakeSession;
using testing::LogCapture;
using testing::RoomTransportTest;

using ListenersTest = RoomTransportTest;

TEST_F(ListenersTest, HandlersMayCallBackIntoTheTransport) {
  // The handler's calls happen outside the transport's lock: a handler that reads the
  // transport's state from on_ctl or on_link must not deadlock.
  join();
  std::vector<LinkStats> seen;
  handler->on_ctl_hook = [&](const std::string&, const Json&) {
    seen.push_back(transport->link_stats());
    (void)transport->producer_id("cam");
  };
  handler->on_link_hook = [&](bool up, const std::string&) {
    if (!up) (void)transport->request_stats();
  };
  install();
  events().on_participant_left("peer-2");
  events().on_meeting_left();
  std::lock_guard lock(handler->mu);
  ASSERT_EQ(handler->ctl.size(), 1U);
  EXPECT_EQ(handler->ctl[0], (std::pair<std::string, Json>{"peer-2", Json{{"op", "_left"}}}));
  EXPECT_EQ(seen.size(), 1U);
  EXPECT_EQ(handler->links.back(), (std::pair<bool, std::string>{false, "meeting_left"}));
}

TEST_F(ListenersTest, WithoutAHandlerRoomEventsAreDropped) {
  join();
  events().on_participant_left("peer-2");
  events().on_meeting_left();
  events().on_data_channel_message("x", "peer-2", "RELIABLE");
  install();
  std::lock_guard lock(handler->mu);
  EXPECT_TRUE(handler->ctl.empty());
  EXPECT_TRUE(handler->data.empty());
  EXPECT_EQ(handler->links, (std::vector<std::pair<bool, std::string>>{{true, "joined"}}));
}

TEST_F(ListenersTest, DataChannelMessagesArriveOnTheLaneTheLabelNames) {
  join();
  install();
  events().on_data_channel_message("a", "peer-2", "RELIABLE");
  events().on_data_channel_message("b", "peer-2", "UNRELIABLE");
  events().on_data_channel_message(std::string_view("c\0d", 3), "peer-3", "reliable");
  std::lock_guard lock(handler->mu);
  ASSERT_EQ(handler->data.size(), 3U);
  EXPECT_EQ(handler->data[0].lane, Lane::Reliable);
  EXPECT_EQ(handler->data[1].lane, Lane::Unreliable);
  EXPECT_EQ(handler->data[2].payload, std::string("c\0d", 3));
  EXPECT_EQ(handler->data[2].from, "peer-3");
}

// Data-lane messages come on the engine thread that received them (here a thread of the
// test's). A leave waits for the one under way, and none reaches the handler once the leave
// has begun.
TEST_F(ListenersTest, ALeaveWaitsForTheDataMessageUnderWayAndNoneComesAfter) {
  join();
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::vector<std::string> order;
  handler->on_data_hook = [&](std::string_view payload) {
    if (payload != "held") return;
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    order.push_back("handler returned");
  };
  install();
  std::thread engine([&] { events().on_data_channel_message("held", "peer-2", "RELIABLE"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  std::thread leaving([&] {
    transport->leave();
    std::lock_guard lock(mu);
    order.push_back("leave returned");
  });
  // The leave has begun once the transport refuses sends; the handler is still inside.
  ASSERT_TRUE(eventually([&] { return !transport->send(Lane::Reliable, "x").ok(); }));
  events().on_data_channel_message("late", "peer-2", "RELIABLE");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  engine.join();
  leaving.join();
  EXPECT_EQ(order, (std::vector<std::string>{"handler returned", "leave returned"}));
  events().on_data_channel_message("after", "peer-2", "UNRELIABLE");
  std::lock_guard lock(handler->mu);
  ASSERT_EQ(handler->data.size(), 1U);
  EXPECT_EQ(handler->data[0].payload, "held");
}

// A handler may leave from inside a data-lane message: the leave does not wait for the
// message it is called from (nor for the room), and a camera cannot be published there.
TEST_F(ListenersTest, AHandlerLeavesFromInsideADataMessageWithoutWaiting) {
  join();
  bool refused = false;
  handler->on_data_hook = [&](std::string_view) {
    refused = !transport->publish_camera("cam", 64, 48, 10).ok();
    transport->leave();
  };
  install();
  std::thread engine([&] { events().on_data_channel_message("bye", "peer-2", "RELIABLE"); });
  engine.join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(transport->has_left());
  EXPECT_FALSE(transport->send(Lane::Reliable, "x").ok());
}

// The last reference to a transport may go where its runtime cannot be stopped: inside a
// data-lane message (the engine thread the ending waits for) or on one of the runtime's own
// workers. The runtime's reaper stops it on a thread of its own, which is joined: no worker
// and no stopper is left running.
TEST_F(ListenersTest, TheLastReferenceGoingInsideADataMessageOrOnAWorkerStopsTheRuntime) {
  const int workers_before = testing::threads_named(kTeleopRtThreadName);
  auto& reaper = room::RuntimeReaper::instance();
  for (const bool in_message : {true, false}) {
    SCOPED_TRACE(in_message ? "inside a data message" : "on a worker");
    join();
    ASSERT_EQ(testing::threads_named(kTeleopRtThreadName), workers_before + 4);
    if (in_message) {
      handler->on_data_hook = [&](std::string_view) { transport.reset(); };
      install();
      std::thread engine([&] { events().on_data_channel_message("bye", "peer-2", "RELIABLE"); });
      engine.join();
    } else {
      install();
      std::promise<bool> posted;
      // The handler lets go only once this thread is out of post(), which still touches the
      // runtime's context after the handler may have begun.
      std::promise<void> out_of_post;
      RoomRuntime& runtime = transport->runtime();
      boost::asio::post(runtime.pool(),
                        [&, last = std::move(transport), go = out_of_post.get_future()]() mutable {
                          go.wait();
                          last.reset();
                          posted.set_value(RoomRuntime::on_runtime_thread());
                        });
      out_of_post.set_value();
      EXPECT_TRUE(posted.get_future().get());
    }
    EXPECT_EQ(transport, nullptr);
    EXPECT_TRUE(reaper.join_all(std::chrono::seconds(20)));
    EXPECT_EQ(reaper.pending(), 0U);
    EXPECT_EQ(testing::threads_named(kTeleopRtThreadName), workers_before);
    EXPECT_EQ(testing::threads_named(room::RuntimeReaper::kThreadName), 0);
    EXPECT_EQ(RoomRuntime::abandoned_runtimes(), 0U);
  }
}

// Lanes that go take the link down and, when their path is gone, make lane sends fail;
// lanes that come back bring it up again, unless the signalling is gone too. A handler installed
// after the loss still learns it.
TEST_F(ListenersTest, LostDataLanesTakeTheLinkDownUntilTheyAreBack) {
  join();
  install();
  events().on_data_lanes(false, "the send transport's connection is failed", true);
  EXPECT_FALSE(transport->send(Lane::Reliable, "x").ok());
  EXPECT_FALSE(transport->send(Lane::Unreliable, "x").ok());
  events().on_data_lanes(true, "the data lanes are back", false);
  EXPECT_TRUE(transport->send(Lane::Reliable, "x").ok());
  // Lanes that are only silent are down, but this peer's sends still go out (they are what
  // shows the other side that the path is back); a path that then breaks makes them fail
  // without a second report.
  events().on_data_lanes(false, "nothing arrived from peer-2", false);
  EXPECT_TRUE(transport->send(Lane::Unreliable, "x").ok());
  events().on_data_lanes(false, "the channel of lane reliable_data_producer closed", true);
  EXPECT_FALSE(transport->send(Lane::Unreliable, "x").ok());
  auto later = std::make_shared<testing::RecordingHandler>();
  transport->set_event_handler(later);
  events().on_signalling_lost();
  events().on_data_lanes(true, "the data lanes are back", false);
  using Links = std::vector<std::pair<bool, std::string>>;
  {
    std::lock_guard lock(handler->mu);
    EXPECT_EQ(handler->links, (Links{{true, "joined"},
                                     {false, std::string(kDataLanesLost)},
                                     {true, std::string(kDataLanesBack)},
                                     {false, std::string(kDataLanesLost)}}));
  }
  std::lock_guard lock(later->mu);
  EXPECT_EQ(later->links, (Links{{true, "joined"},
                                 {false, std::string(kDataLanesLost)},
                                 {false, std::string(kSignallingLost)}}));
}

// A path broken for good (no ICE restart brings it back) takes the link down for good
// ("transport_failed", final), at once and once: later lane reports change nothing, sends
// fail, and a handler installed afterwards still learns it.
TEST_F(ListenersTest, ABrokenPathTakesTheLinkDownForGood) {
  join();
  install();
  events().on_data_lanes(false, "the send transport stayed disconnected (ICE new) for 10 s", true);
  events().on_data_lanes_broken("the send transport's connection is failed");
  events().on_data_lanes(true, "the data lanes are back", false);
  events().on_data_lanes(false, "nothing arrived from peer-2", false);
  EXPECT_FALSE(transport->send(Lane::Reliable, "x").ok());
  auto later = std::make_shared<testing::RecordingHandler>();
  transport->set_event_handler(later);
  using Links = std::vector<std::pair<bool, std::string>>;
  {
    std::lock_guard lock(handler->mu);
    EXPECT_EQ(handler->links, (Links{{true, "joined"},
                                     {false, std::string(kDataLanesLost)},
                                     {false, std::string(kTransportFailed)}}));
  }
  EXPECT_TRUE(link_loss_is_final(kTransportFailed));
  std::lock_guard lock(later->mu);
  EXPECT_EQ(later->links, (Links{{true, "joined"}, {false, std::string(kTransportFailed)}}));
}

TEST_F(ListenersTest, AThrowingHandlerIsCountedNotPassedOn) {
  join();
  handler->on_ctl_hook = [](const std::string&, const Json&) { throw std::runtime_error("boom"); };
  install();
  events().on_participant_left("peer-2");
  EXPECT_EQ(transport->handler_failures(), 1U);
}

TEST_F(ListenersTest, LinkStatsJoinLaneCountersAndTheRoomsFigures) {
  join([](FakeSession& s) {
    s.lanes[kUnreliableDataLane] = DataLaneCounters{10, 2, 1, 1000};
    s.lanes[kReliableDataLane] = DataLaneCounters{5, 1, 0, 500};
  });
  LinkStats idle = transport->link_stats();
  EXPECT_EQ(idle.sent_unreliable, 10U);
  EXPECT_EQ(idle.sent_reliable, 5U);
  EXPECT_EQ(idle.dropped_local, 3U);
  EXPECT_EQ(idle.send_errors, 1U);
  EXPECT_EQ(idle.bytes_sent, 1500U);
  EXPECT_FALSE(idle.transport_rtt_ms.has_value());
  EXPECT_FALSE(transport->rtt_ms().has_value());

  events().on_transport_stats(TransportSample{12, 100, 200, 300, 0.25F});
  events().on_transport_stats(TransportSample{std::nullopt, 0, 400, 0, 0.5F});
  const LinkStats s = transport->link_stats();
  EXPECT_EQ(s.transport_rtt_ms, 12.0);  // a sample without a round-trip time keeps the last
  EXPECT_EQ(s.bytes_sent_wire, 0U);
  EXPECT_EQ(s.bytes_received_wire, 400U);
  EXPECT_EQ(s.loss_out, 0.25);  // nothing sent: the loss figure stays
  EXPECT_EQ(transport->rtt_ms(), 12.0);
}

TEST(CondenseStreamStats, KeepsLocalAndRemoteInboundWithRunningTotals) {
  TrackTotals totals;
  StreamStatsGathered g;
  g.local = Json::array({Json{{"trackId", "L"},
                              {"kind", "video"},
                              {"direction", "outbound"},
                              {"codec", "vp9"},
                              {"packetsLost", 1},
                              {"totalPackets", 10}}});
  g.remotes.push_back(Json::array(
      {Json{{"trackId", "R"},
            {"kind", "video"},
            {"direction", "inbound"},
            {"packetsLost", 2},
            {"totalPackets", 5}},
       Json{{"trackId", "R"},
            {"kind", "video"},
            {"direction", "inbound"},
            {"packetsLost", 1},
            {"totalPackets", 3}},
       Json{{"trackId", "O"}, {"kind", "video"}, {"direction", "outbound"}, {"totalPackets", 3}},
       Json{{"trackId", "Z"}, {"kind", "video"}, {"direction", "inbound"}, {"totalPackets", 0}},
       Json{{"id", "no-direction"}}}));
  g.remotes.push_back(Json());
  g.remotes.push_back(Json{{"trackId", "A"},
                           {"kind", "audio"},
                           {"direction", "inbound"},
                           {"codec", "opus"},
                           {"packetsLost", -4},
                           {"totalPackets", 2.5}});
  auto out = condense_stream_stats(g, totals);
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(out[0]["codec"], "video/VP8");
  EXPECT_EQ(out[0]["packetsTotal"], 10);
  EXPECT_EQ(out[1]["trackId"], "R");
  EXPECT_EQ(out[1]["packetsLostTotal"], 2);
  EXPECT_EQ(out[2]["packetsLostTotal"], 3);
  EXPECT_EQ(out[2]["packetsTotal"], 8);
  // Z never carried a packet, A's numbers are not counts: both are left out.
  g.remotes = {
      Json{{"trackId", "Z"}, {"kind", "video"}, {"direction", "inbound"}, {"totalPackets", 4}}};
  g.local = Json();
  out = condense_stream_stats(g, totals);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0]["packetsTotal"], 4);
}

TEST_F(ListenersTest, RequestStatsAnswersFromTheCacheAndRefreshesInTheBackground) {
  join([](FakeSession& s) {
    s.stats.local = Json{{"trackId", "L"}, {"kind", "video"}, {"direction", "outbound"}};
  });
  EXPECT_TRUE(transport->request_stats().empty());
  ASSERT_TRUE(eventually([&] { return !transport->request_stats().empty(); }));
  EXPECT_EQ(transport->request_stats()[0]["codec"], "video/VP8");
  transport->leave();
  const auto before = session().calls_snapshot();
  EXPECT_EQ(transport->request_stats().size(), 1U);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(session().calls_snapshot(), before);  // no refresh after leave
}

TEST_F(ListenersTest, KeyframeRequestsGoOutOneEach) {
  LogCapture logs("zentrova_teleop::zentrova_transport=debug");
  join([](FakeSession& s) { s.keyframe_answer = err(room::SdkError::websocket("Not connected")); });
  transport->request_keyframe("stream-1");
  transport->request_keyframe("stream-1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(session().mu);
    return session().keyframe_requests.size() == 2;
  }));
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& m : logs.messages_at(log::Level::Debug))
      n += m == "keyframe request for stream-1 did not go out: WebSocket error: Not connected";
    return n == 2;
  }));
}

TEST_F(ListenersTest, LeaveClosesCamerasThenTheMeetingOnce) {
  join([](FakeSession& s) {
    s.close_errors.emplace(
        "producer-1", room::SdkError::make(room::SdkError::Kind::Other,
                                           "close_producer: no published producer producer-1"));
  });
  install();
  ASSERT_TRUE(transport->publish_camera("front", 64, 48, 30).ok());
  ASSERT_TRUE(transport->publish_camera("wrist", 64, 48, 30).ok());
  LogCapture logs("zentrova_teleop::zentrova_transport=debug");
  transport->leave();
  transport->leave();
  auto calls = session().calls_snapshot();
  std::vector<std::string> tail(calls.end() - 3, calls.end());
  std::sort(tail.begin(), tail.end() - 1);
  EXPECT_EQ(tail, (std::vector<std::string>{"close_producer:producer-1",
                                            "close_producer:producer-2", "leave"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "leave"), 1);
  bool logged = false;
  for (const auto& m : logs.messages_at(log::Level::Debug))
    logged |=
        m == "close_producer(producer-1) failed: close_producer: no published producer producer-1";
  EXPECT_TRUE(logged);
  std::lock_guard lock(handler->mu);
  EXPECT_EQ(std::count(handler->links.begin(), handler->links.end(),
                       std::pair<bool, std::string>{false, "meeting_left"}),
            1);
  EXPECT_EQ(transport->producer_id("front"), "producer-1");
}

}  // namespace
}  // namespace teleop::listeners_test

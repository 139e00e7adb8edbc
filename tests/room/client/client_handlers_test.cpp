/*
 * Drives the client's callbacks and its statistics loop with fake engine objects, and checks the
 * trace records, log lines, queued tracks and room events that come out. The handler tests need
 * neither a client nor a runtime: they install or call a handler and fire states at it. The
 * sampler test runs the loop on a real runtime in real time, feeds it scripted readings and
 * collects its samples from the meeting's receiver until a token cancels it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fake_engine.hpp"
#include "room/client/bare_client.hpp"
#include "room/client/bitrate_sampler.hpp"
#include "room/client/client_areas.hpp"
#include "room/client/room_client.hpp"
#include "room/client/test_door.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "trace_probe.hpp"

namespace teleop::room::client_handlers_test {
namespace {

using namespace std::chrono_literals;
using test_support::TraceProbe;
using test_support::TraceRecord;
using test_support::with_text;

std::shared_ptr<fake::PeerConnection> fake_pc(const std::string& id) {
  return std::make_shared<fake::PeerConnection>(engine::PeerConnectionConfig{}, id);
}

TEST(TransportHandlers, StateHandlersTraceUnderTheirTransportsSpan) {
  auto recv = fake_pc("recv");
  auto send = fake_pc("send");
  const auto span = tracer().start_span("Creating Recieve Media Transport");
  // Only the receive side is given a span, so its records must name that span as parent and the
  // send side's must have none.
  SfuTransport::trace_state_changes(recv, TransportDirection::Recieve, span);
  SfuTransport::trace_state_changes(send, TransportDirection::Send, std::nullopt);
  (void)TraceProbe::global().take();

  // Six states are fired but four records are expected: the two Failed states leave none with the
  // text looked for below.
  recv->fire_connection_state(engine::PeerConnectionState::Connected);
  recv->fire_connection_state(engine::PeerConnectionState::Failed);
  recv->fire_ice_state(engine::IceConnectionState::Failed);
  recv->fire_ice_state(engine::IceConnectionState::Completed);
  send->fire_ice_state(engine::IceConnectionState::Checking);
  send->fire_connection_state(engine::PeerConnectionState::Unspecified);

  std::vector<TraceRecord> mine;
  // The probe is global, so records are picked by their text. The span's own name contains the
  // same words, which is why the probe was emptied after the span had started.
  for (auto& r : TraceProbe::global().take()) {
    if (r.text.find("Media Transport") != std::string::npos) mine.push_back(std::move(r));
  }
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0].text, "Recieve Media Transport State: connected");
  EXPECT_EQ(mine[0].parent, span.span_id);
  EXPECT_EQ(mine[1].text, "Recieve Media Transport ICE State: completed");
  EXPECT_EQ(mine[1].attr("iceState"), "completed");
  EXPECT_EQ(mine[2].text, "Send Media Transport ICE State: checking");
  EXPECT_FALSE(mine[2].parent);
  EXPECT_EQ(mine[3].text, "Send Media Transport State: unspecified");

  // A later registration (the produce flow's own handlers) replaces these.
  send->on_connection_state_change([](engine::PeerConnectionState) {});
  // Send now has only the empty handler, so nothing is traced for it; recv keeps its first one.
  send->fire_connection_state(engine::PeerConnectionState::Connected);
  recv->fire_connection_state(engine::PeerConnectionState::Disconnected);
  auto later = TraceProbe::global().take();
  EXPECT_TRUE(with_text(later, "Send Media Transport State: connected").empty());
  EXPECT_EQ(with_text(later, "Recieve Media Transport State: disconnected").size(), 1u);
}

TEST(TransportHandlers, ProducerChannelsAndTheTrackHandler) {
  testing::LogCapture logs("zentrova::room_client=debug");
  auto channel = std::make_shared<fake::DataChannel>("unreliable_data_producer", std::nullopt);
  trace_producer_channel_state(channel, "unreliable_data_producer");
  channel->fire_open();
  channel->fire_close();

  auto queue = std::make_shared<TrackChannel>();
  on_recv_track(queue, {"s"}, fake::remote_track("audio", "t1"));
  // A closed queue refuses the second track but keeps the first, hence a size of 1. The handler
  // logs both tracks all the same.
  queue->close();
  on_recv_track(queue, {"s"}, fake::remote_track("video", "t2"));  // dropped
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "zentrova::room_client::services [datachannel] PRODUCER STATE=OPEN "
                              "label=unreliable_data_producer",
                              "zentrova::room_client::services [datachannel] PRODUCER STATE=CLOSED "
                              "label=unreliable_data_producer",
                              "zentrova::room_client recv transport on_track fired: kind=audio",
                              "zentrova::room_client recv transport on_track fired: kind=video"}));
}

struct SamplerFixture : ::testing::Test, test::BareClient {
  SamplerFixture() : BareClient("") {}

  // Empties the channel and keeps only the bitrate events. A sample is returned once, so a caller
  // that polls has to collect the results itself.
  std::vector<room_event::TransportBitrate> samples() {
    std::vector<room_event::TransportBitrate> out;
    while (auto item = meeting.try_recv()) {
      if (auto* e = std::get_if<RoomEvent>(&*item)) {
        if (auto* s = std::get_if<room_event::TransportBitrate>(e)) out.push_back(*s);
      }
    }
    return out;
  }
};

TEST_F(SamplerFixture, SamplesTheTransportsThatExistUntilCancelled) {
  CancellationToken token;
  // Started before any transport exists: the loop must keep running through periods with nothing
  // to read, and send no sample for them.
  auto done = rt.start(RoomClientTestDoor::bitrate_sampler_loop(client, token));
  std::this_thread::sleep_for(1200ms);  // two periods without a transport
  EXPECT_TRUE(samples().empty());

  auto send = fake_pc("send");
  engine::StatsSummary first;
  first.rtt_ms = 12;
  first.video_bytes_sent = 1'000'000;
  // Both readings are queued before the transport is installed, since the loop may sample it as
  // soon as it appears. The third sample expected below comes after this queue has run out.
  send->stats.push(first);
  send->stats.push(err(engine::WebRtcError::other("busy")));
  // The loop is already running, so the slot is set on the strand that owns it. Capturing by
  // reference works because on_strand returns only once the lambda has run.
  on_strand(rt, [&] {
    transports_of(client).send_transport = SfuTransport::make("s1", TransportDirection::Send, send);
  });
  std::vector<room_event::TransportBitrate> got;
  ASSERT_TRUE(testing::eventually(
      [&] {
        // Samples come a period apart, so one poll seldom finds three; they add up in `got` across
        // polls.
        for (auto& s : samples()) got.push_back(s);
        return got.size() >= 3;
      },
      10s));
  EXPECT_EQ(got[0].round_trip_ms, std::optional<std::uint32_t>(12));
  EXPECT_EQ(got[0].video_bytes_sent, 1'000'000u);
  // The interval is measured in real time, so the exact rate cannot be known here, only that it is
  // above zero.
  EXPECT_GT(got[0].send_kbps, 0u);
  EXPECT_EQ(got[0].receive_kbps, 0u);
  // A failed reading still produces an event, with zeros, as long as the transport exists.
  EXPECT_EQ(got[1].video_bytes_sent, 0u);  // the failed reading
  EXPECT_EQ(got[1].send_kbps, 0u);
  EXPECT_EQ(got[2].send_kbps, 0u);  // totals below the saved ones
  // The loop has no other end in this test and must finish while the fixture's runtime is alive.
  // The bounded wait turns a loop that ignores the token into a failure here.
  token.cancel();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace teleop::room::client_handlers_test

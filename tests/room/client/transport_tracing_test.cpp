/*
 * Checks what the transport tracing helpers write for state changes and producer channel events.
 * The two state tests give each helper a private tracer with a probe attached, feed it a list of
 * state names, then take the records and compare text, parent and attributes. The channel test
 * goes through captured log lines instead, because those helpers are not handed a tracer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room/client/transport_tracing.hpp"
#include "support/log_capture.hpp"
#include "trace_probe.hpp"

namespace teleop::room::transport_tracing_test {
namespace {

using test_support::TraceProbe;
using test_support::TraceRecord;

// Gives each test its own tracer and probe, so records from other tests or from the process-wide
// tracer cannot change the counts. The tracer's text callback does nothing.
struct LocalTracer {
  Tracer tracer{[](std::string_view) {}};
  std::shared_ptr<TraceProbe> probe = std::make_shared<TraceProbe>();
  LocalTracer() { tracer.add_output(probe); }
};

TEST(TransportTracing, EveryStateButFailedIsOneRecordUnderTheParent) {
  LocalTracer t;
  // Starting the span produces a record of its own, which the `take()` after it discards so that
  // the later count covers state records alone.
  const auto parent = t.tracer.start_span("Creating Recieve Media Transport");
  (void)t.probe->take();
  for (const char* state :
       {"new", "connecting", "connected", "disconnected", "failed", "closed", "unspecified"})
    trace_transport_state("Recieve", state, &parent, t.tracer);
  auto records = t.probe->take();
  // Seven states go in and "failed" leaves no record, which makes six. The order is kept, so index
  // 2 is "connected".
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[2].text, "Recieve Media Transport State: connected");
  for (const auto& r : records) {
    EXPECT_EQ(r.kind, TraceRecord::Kind::Log);
    EXPECT_EQ(r.parent, parent.span_id);
    EXPECT_EQ(r.severity, TraceSeverity::Info);
    EXPECT_EQ(r.attr("component"), "TRANSPORT");
    EXPECT_EQ(r.text, "Recieve Media Transport State: " + r.attr("state"));
  }
}

TEST(TransportTracing, IceStatesWithoutAParent) {
  LocalTracer t;
  for (const char* state : {"new", "checking", "connected", "completed", "failed", "disconnected",
                            "closed", "unspecified"})
    trace_transport_ice_state("Send", state, nullptr, t.tracer);
  auto records = t.probe->take();
  // Eight states minus "failed" leaves seven, and index 1 is "checking". The null parent must show
  // up as an empty `parent` in each record.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[1].text, "Send Media Transport ICE State: checking");
  for (const auto& r : records) {
    EXPECT_FALSE(r.parent);
    EXPECT_EQ(r.text, "Send Media Transport ICE State: " + r.attr("iceState"));
    EXPECT_NE(r.attr("iceState"), "failed");
  }
}

TEST(TransportTracing, ProducerChannelOpenAndCloseAreDebugLines) {
  // The capture has to exist before the two calls, and its filter lets this target through at
  // debug level.
  testing::LogCapture logs("zentrova::room_client::services=debug");
  log_producer_channel_open("unreliable_data_producer");
  log_producer_channel_close("unreliable_data_producer");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "zentrova::room_client::services [datachannel] PRODUCER STATE=OPEN "
                              "label=unreliable_data_producer",
                              "zentrova::room_client::services [datachannel] PRODUCER STATE=CLOSED "
                              "label=unreliable_data_producer"}));
}

}  // namespace
}  // namespace teleop::room::transport_tracing_test

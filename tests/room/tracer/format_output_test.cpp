/*
 * Checks the exact text of console lines for spans and logs, first by calling the output directly
 * and then through a tracer. Each test collects lines through a writer, drives the output in a
 * chosen order and compares what was taken. The expected strings depend on state kept between
 * calls: a start opens an entry that later records look up by span id, and a flush drops the open
 * entries. The order of calls therefore decides indentation and component tags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "room/tracer/format_output.hpp"
#include "room/tracer/tracer.hpp"
#include "trace_fixtures.hpp"

namespace teleop::room::format_output_test {
namespace {

using test_support::Lines;
using Strings = std::vector<std::string>;

// The value is built as a std::string so that the string alternative of the attribute value is
// picked explicitly.
TraceAttributes component(const char* c) { return {{"component", std::string(c)}}; }

TEST(ConsoleOutput, ExactLines) {
  Lines lines;
  FormatOutput out(lines.writer());
  const auto info = TraceSeverity::Info;

  out.on_span_start("leave", "Leaving the meeting", std::nullopt, component("MEETING"), info,
                    false);
  out.on_span_end("leave", "Leaving the meeting", info, 42, true, "Meeting left", {}, false);

  out.on_span_start("join", "Joining the meeting", std::nullopt, component("MEETING"), info, false);
  out.on_log("Meeting State: CONNECTING", component("MEETING"), "join", info, false);
  TraceAttributes consume = component("MEDIA");
  consume["peerId"] = std::string("p1");
  consume["kind"] = std::string("video");
  out.on_span_start("consume", "Consuming", "join", consume, info, false);
  out.on_log("Track ready", component("MEDIA"), "consume", info, false);
  // The end's attributes carry no component, so [MEDIA] comes from the entry its start opened. A
  // failed end prints both its status and its attributes.
  out.on_span_end("consume", "Consuming", TraceSeverity::Error, 3, false, "Failed: boom",
                  {{"error", std::string("boom")}}, false);
  // On success the attributes are left out, and so is the status text SUCCESS, while another text
  // such as "Meeting left" is appended.
  out.on_span_end("join", "Joining the meeting", info, 7, true, "SUCCESS", {{"ignored", true}},
                  false);
  // No start opened these two ids, so the ends print at depth 0. The tag falls back to MEETING
  // unless the end itself names a component, and an empty status adds no dash.
  out.on_span_end("gone", "Never opened", info, 0, true, "", {}, false);
  out.on_span_end("gone2", "Never opened", info, 1, false, "x", component("NETWORK"), false);
  // A log whose context id is unknown is still indented one step, and without a component it gets
  // no bracketed tag.
  out.on_log("No component", {{"kind", std::string("audio")}}, "not-open", info, false);

  EXPECT_EQ(lines.take(),
            (Strings{
                "Zentrova: ▶ [MEETING] Leaving the meeting",
                "Zentrova: ◀ [MEETING] Leaving the meeting (42 ms ✓) - Meeting left",
                "Zentrova: ▶ [MEETING] Joining the meeting",
                "Zentrova: |   ⚡ [MEETING] Meeting State: CONNECTING",
                "Zentrova: |   ▶ [MEDIA] Consuming { kind: video, peerId: p1 }",
                "Zentrova: |   |   ⚡ [MEDIA] Track ready",
                "Zentrova: |   ◀ [MEDIA] Consuming (3 ms ✗) - Failed: boom { error: boom }",
                "Zentrova: ◀ [MEETING] Joining the meeting (7 ms ✓)",
                "Zentrova: ◀ [MEETING] Never opened (0 ms ✓)",
                "Zentrova: ◀ [NETWORK] Never opened (1 ms ✗) - x",
                "Zentrova: |   ⚡ No component { kind: audio }",
            }));
}

TEST(ConsoleOutput, OwnLevelAndFlush) {
  Lines lines;
  FormatOutput out(lines.writer());
  out.on_level_changed(SdkLogLevel::None);
  // Not printed, but remembered: its children are still indented.
  out.on_span_start("a", "Outer", std::nullopt, component("MEETING"), TraceSeverity::Info, false);
  out.on_log("hidden", component("MEETING"), "a", TraceSeverity::Critical, false);
  EXPECT_TRUE(lines.take().empty());

  out.on_level_changed(SdkLogLevel::Warn);
  out.on_log("shown", component("MEETING"), "a", TraceSeverity::Warning, false);
  out.on_log("quiet", component("MEETING"), "a", TraceSeverity::Info, false);
  // The end is tested against the severity the span was opened with.
  out.on_span_end("a", "Outer", TraceSeverity::Error, 1, false, "", {}, false);
  EXPECT_EQ(lines.take(), (Strings{"Zentrova: |   ⚡ [MEETING] shown"}));

  out.on_span_start("b", "B", std::nullopt, component("MEETING"), TraceSeverity::Warning, false);
  out.on_span_start("c", "C", "b", component("MEETING"), TraceSeverity::Warning, false);
  // Flushing forgets the open spans b and c. The end of c therefore prints at depth 0, although
  // its start was printed one step in, under b.
  out.flush();
  out.on_span_end("c", "C", TraceSeverity::Warning, 2, true, "", {}, false);
  EXPECT_EQ(lines.take(), (Strings{"Zentrova: ▶ [MEETING] B", "Zentrova: |   ▶ [MEETING] C",
                                   "Zentrova: ◀ [MEETING] C (2 ms ✓)"}));
}

TEST(ConsoleOutput, ThroughTheTracer) {
  Lines lines;
  Tracer t(lines.writer());
  // The announcement has to pass the tracer's new level and the level the console held before the
  // change, so DEBUG must be set twice before the line shows.
  t.set_level(SdkLogLevel::Error);  // announced at ERROR: nothing
  t.set_level(SdkLogLevel::Debug);  // the console still holds ERROR: nothing
  t.set_level(SdkLogLevel::Debug);
  EXPECT_EQ(lines.take(), (Strings{"Zentrova: ⚡ [MEETING] Zentrova Log Level set to: DEBUG"}));

  t.set_level(SdkLogLevel::Info);
  // Drops the announcement, which the console prints while it still holds DEBUG.
  lines.take();
  // A start the tracer's level filters out; its failure at Error prints at depth 0.
  auto quiet = t.start_span("Quiet step", TraceAttributes{}, nullptr, TraceComponent::Transport,
                            TraceSeverity::Debug);
  quiet.start_ms = wall_clock_ms() + 60000;  // the clock moved backwards: 0 ms
  // The console has no entry to take TRANSPORT from, and the end's attributes are empty, so the
  // line shows the MEETING fallback.
  t.end_span(&quiet, TraceSeverity::Error, TraceAttributes{}, false, "Failed");
  auto leave = t.start_span("Leaving the meeting");
  t.log("Closing", {}, &leave, TraceComponent::Media);
  t.log("Detail", {}, &leave, TraceComponent::Media, TraceSeverity::Debug);
  const auto out = lines.take();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "Zentrova: ◀ [MEETING] Quiet step (0 ms ✗) - Failed");
  EXPECT_EQ(out[1], "Zentrova: ▶ [MEETING] Leaving the meeting");
  EXPECT_EQ(out[2], "Zentrova: |   ⚡ [MEDIA] Closing");

  // At NONE nothing prints, but a routed start still opens its entry.
  t.set_level(SdkLogLevel::None);
  // Route 9 addresses the console and skips the tracer's level test. The console's own level is
  // what keeps the start unprinted.
  RoutedTracer console_only(t, 9);
  auto init = console_only.start_span("Initializing the meeting");
  EXPECT_TRUE(lines.take().empty());
  // Setting the level on the console itself leaves the tracer at NONE and prints no announcement,
  // so the log is the single expected line.
  t.format_output()->on_level_changed(SdkLogLevel::Info);
  t.format_output()->on_log("inside", component("MEETING"), init.span_id, TraceSeverity::Info,
                            false);
  EXPECT_EQ(lines.take(), (Strings{"Zentrova: |   ⚡ [MEETING] inside"}));
}

}  // namespace
}  // namespace teleop::room::format_output_test

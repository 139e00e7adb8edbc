/*
 * Checks how a tracer decides which outputs receive a record, and what happens under concurrency
 * and failure. A record is tested against an output's severities and, for outputs that follow it,
 * the tracer's level; a routed record replaces both tests with a match of route bits. Probe
 * outputs write down or count what reaches them, while the console and the backend are observed
 * through captured lines and a recording uploader. Most tests take and discard earlier output
 * before a step, so the expectations that follow cover that step alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "room/tracer/tracer.hpp"
#include "trace_fixtures.hpp"

namespace teleop::room::tracer_test {
namespace {

using test_support::Lines;
using test_support::RecordingUploader;
using Strings = std::vector<std::string>;

// An output that writes down what reaches it.
class ProbeOutput final : public TraceOutput {
 public:
  // The four arguments are the properties a tracer consults: accepted severities, raw or masked
  // attributes, whether the level applies, and the route bits that reach this output.
  ProbeOutput(TraceSeveritySet severities, bool raw, bool follows, std::uint32_t route)
      : severities_(std::move(severities)), raw_(raw), follows_(follows), route_(route) {}

  const TraceSeveritySet& severities() const override { return severities_; }
  bool wants_raw_attributes() const override { return raw_; }
  bool follows_level() const override { return follows_; }
  std::uint32_t route_mask() const override { return route_; }
  // Span ids are random, so the text notes only whether a parent was given. That keeps the
  // expected strings fixed from run to run.
  void on_span_start(const std::string&, const std::string& name,
                     const std::optional<std::string>& parent, const TraceAttributes& a,
                     TraceSeverity s, bool) override {
    add(fmt::format("start {} parent={} sev={} {}", name, parent.has_value(), int(s), text(a)));
  }
  void on_span_end(const std::string&, const std::string& name, TraceSeverity s,
                   std::uint64_t duration, bool success, const std::string& status,
                   const TraceAttributes& a, bool) override {
    add(fmt::format("end {} sev={} {}ms ok={} '{}' {}", name, int(s), duration, success, status,
                    text(a)));
  }
  void on_log(const std::string& message, const TraceAttributes& a,
              const std::optional<std::string>& context, TraceSeverity s, bool) override {
    add(fmt::format("log {} ctx={} sev={} {}", message, context.has_value(), int(s), text(a)));
  }
  // Level changes go into the same list as records, so tests can see when an output is told the
  // level.
  void on_level_changed(SdkLogLevel level) override {
    add(fmt::format("level {}", sdk_log_level_text(level)));
  }
  void flush() override { add("flush"); }

  Strings take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  // The attributes are listed in the map's key order, which makes the text predictable: component
  // comes before token.
  static std::string text(const TraceAttributes& a) {
    std::string out;
    for (const auto& [k, v] : a) out += fmt::format("{}={};", k, trace_value_to_text(v));
    return out;
  }
  void add(std::string s) {
    // Callbacks can arrive on whichever thread is tracing, so additions and take() share one lock.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }
  TraceSeveritySet severities_;
  bool raw_, follows_;
  std::uint32_t route_;
  std::mutex mutex_;
  Strings seen_;
};

// Lets an output accept the six severities, so that its level or route decides alone.
// CountingOutput returns a reference to this object, which therefore has to live as long as the
// outputs do.
const TraceSeveritySet kAll{TraceSeverity::Debug, TraceSeverity::Verbose,
                            TraceSeverity::Info,  TraceSeverity::Warning,
                            TraceSeverity::Error, TraceSeverity::Critical};

// The levels are not a plain threshold: Debug admits Debug records but not Verbose ones, which
// need All.
TEST(Tracer, LevelTable) {
  // Which of Debug, Verbose, Info, Warning, Error, Critical each level lets through.
  const std::vector<std::pair<SdkLogLevel, std::string>> table = {
      {SdkLogLevel::None, "......"}, {SdkLogLevel::Error, "....xx"}, {SdkLogLevel::Warn, "...xxx"},
      {SdkLogLevel::Info, "..xxxx"}, {SdkLogLevel::Debug, "x.xxxx"}, {SdkLogLevel::All, "xxxxxx"},
  };
  for (const auto& [level, expected] : table) {
    std::string got;
    // Severities 1 to 6 are in the order of the pattern's columns, so "..xxxx" means 3 (Info) and
    // up.
    for (int s = 1; s <= 6; ++s)
      got += level_admits(level, static_cast<TraceSeverity>(s)) ? 'x' : '.';
    EXPECT_EQ(got, expected) << sdk_log_level_text(level);
    // Zero is not one of the six severities, and even All must refuse it.
    EXPECT_FALSE(level_admits(level, static_cast<TraceSeverity>(0)));
  }
}

// Parsing trims white space and ignores case. A word it does not know gives None, and so does a
// filter list such as "warn,zentrova=debug".
TEST(Tracer, LevelFromTheEnvironmentText) {
  const std::vector<std::pair<const char*, SdkLogLevel>> table = {
      {" Warning ", SdkLogLevel::Warn}, {"warn", SdkLogLevel::Warn},
      {"ERROR", SdkLogLevel::Error},    {"info", SdkLogLevel::Info},
      {"Debug\n", SdkLogLevel::Debug},  {"trace", SdkLogLevel::All},
      {"all", SdkLogLevel::All},        {"verbose", SdkLogLevel::None},
      {"", SdkLogLevel::None},          {"warn,zentrova=debug", SdkLogLevel::None},
  };
  for (const auto& [text, level] : table)
    EXPECT_EQ(parse_sdk_log_level(text), level) << "'" << text << "'";

  // Read once per process: a later change of the variable changes nothing.
  setenv("ZENTROVA_LOG", "  Warning ", 1);
  sdk_log_level_from_env();
  EXPECT_EQ(tracer().level(), SdkLogLevel::Warn);
  setenv("ZENTROVA_LOG", "debug", 1);
  sdk_log_level_from_env();
  EXPECT_EQ(tracer().level(), SdkLogLevel::Warn);
  unsetenv("ZENTROVA_LOG");
}

TEST(Tracer, ConsolePrintsByLevel) {
  Lines lines;
  Tracer t(lines.writer());
  const auto print_all = [&] {
    for (int s = 1; s <= 6; ++s)
      t.log(fmt::format("s{}", s), {}, nullptr, TraceComponent::Default,
            static_cast<TraceSeverity>(s));
  };
  const std::vector<std::pair<SdkLogLevel, Strings>> table = {
      {SdkLogLevel::Info, {"s3", "s4", "s5", "s6"}},
      {SdkLogLevel::Debug, {"s1", "s3", "s4", "s5", "s6"}},
      {SdkLogLevel::All, {"s1", "s2", "s3", "s4", "s5", "s6"}},
      {SdkLogLevel::Error, {"s5", "s6"}},
      {SdkLogLevel::None, {}},
  };
  for (const auto& [level, expected] : table) {
    t.set_level(level);
    // Setting a level can print an announcement, which is dropped here so that only the six logs
    // are compared.
    lines.take();
    print_all();
    Strings got;
    // The logs have no attributes, so the message is the last word of the line and the text after
    // the last space is enough.
    for (const auto& l : lines.take()) got.push_back(l.substr(l.rfind(' ') + 1));
    EXPECT_EQ(got, expected) << sdk_log_level_text(level);
  }
}

TEST(Tracer, RecordsReachOutputsByTheirTests) {
  Lines lines;
  Tracer t(lines.writer());
  auto raw = std::make_shared<ProbeOutput>(kAll, true, false, 64);
  // This probe accepts Warning alone, gets masked attributes and follows the level, so each test a
  // tracer makes can be seen to refuse a record.
  auto picky =
      std::make_shared<ProbeOutput>(TraceSeveritySet{TraceSeverity::Warning}, false, true, 8);
  t.add_output(raw);
  t.add_output(picky);
  t.add_output(raw);  // a second registration changes nothing
  // The count includes the two outputs a new tracer already has, the placeholder and the console.
  EXPECT_EQ(t.outputs().size(), 4u);
  // An output is told the current level when it is registered; a single entry also shows that
  // adding it again did not announce it twice.
  EXPECT_EQ(raw->take(), (Strings{"level INFO"}));
  picky->take();

  // Component set (a caller's own replaced); raw output sees the token, others masked.
  auto span = t.start_span(
      "Step",
      TraceAttributes{{"component", std::string("x")}, {"token", std::string("abcdefghijkl")}},
      nullptr, TraceComponent::Transport, TraceSeverity::Warning);
  // At Info the child passes the raw probe and fails the other one's severity test, so it is
  // missing from the second list below.
  auto child = t.start_span("Child", {}, &span, TraceComponent::Default, TraceSeverity::Info);
  EXPECT_EQ(span.attributes.at("component"), TraceValue(std::string("TRANSPORT")));
  // The id is a version 4 UUID in text form: 36 characters with hyphens, and the character at
  // index 14 is the version digit.
  EXPECT_EQ(span.span_id.size(), 36u);
  EXPECT_EQ(span.span_id[14], '4');
  EXPECT_NE(span.span_id, child.span_id);
  EXPECT_EQ(child.parent_id, span.span_id);
  EXPECT_EQ(raw->take(),
            (Strings{"start Step parent=false sev=4 component=TRANSPORT;token=abcdefghijkl;",
                     "start Child parent=true sev=3 component=MEETING;"}));
  EXPECT_EQ(picky->take(),
            (Strings{"start Step parent=false sev=4 component=TRANSPORT;token=abc***jkl;"}));

  // End: own severity by default, only the end's attributes, no component; twice is twice.
  span.start_ms = wall_clock_ms() + 100000;  // clock moved backwards
  // Own stands for the severity the span was started with, here Warning, which prints as sev=4.
  t.end_span(&span, TraceSeverity::Own, TraceAttributes{{"n", std::int64_t{1}}}, true, "done");
  t.end_span(&span);
  // Ending a null span does nothing, so the two records below come from the two calls before it.
  t.end_span(nullptr);
  EXPECT_EQ(raw->take(),
            (Strings{"end Step sev=4 0ms ok=true 'done' n=1;", "end Step sev=4 0ms ok=true '' "}));
  EXPECT_EQ(picky->take().size(), 2u);

  // At NONE the level-following output hears nothing, the others still do.
  t.set_level(SdkLogLevel::None);
  // Both probes are emptied because the level change itself was reported to them.
  raw->take();
  picky->take();
  lines.take();
  t.log("w", {}, nullptr, TraceComponent::Default, TraceSeverity::Warning);
  EXPECT_EQ(raw->take(), (Strings{"log w ctx=false sev=4 component=MEETING;"}));
  EXPECT_TRUE(picky->take().empty());

  // Routed records skip severity and level tests and reach exactly the routed outputs.
  RoutedTracer routed(t, 8 | 1);
  // Verbose is outside the probe's severities and the level is NONE, yet the record arrives. A
  // routed log without a component is stamped INTERNAL, where a plain one gets MEETING.
  routed.log("r", TraceComponent::Default, {}, TraceSeverity::Verbose);
  EXPECT_TRUE(raw->take().empty());
  EXPECT_EQ(picky->take(), (Strings{"log r ctx=false sev=2 component=INTERNAL;"}));
  auto rs = routed.start_span("routed");
  EXPECT_EQ(rs.route, 9u);
  // The route travels in the span, so an end made through the plain tracer still goes to the
  // routed outputs. The probe has both the start and the end to show for it.
  t.end_span(&rs, TraceSeverity::Debug);
  EXPECT_EQ(picky->take().size(), 2u);
  EXPECT_TRUE(raw->take().empty());

  t.flush_outputs();
  EXPECT_EQ(raw->take(), (Strings{"flush"}));
  // Route 9 also reached the console, whose own level of NONE kept it silent.
  EXPECT_TRUE(lines.take().empty());
}

TEST(Tracer, RoutesToTheBackendAndTheConsole) {
  Lines lines;
  Tracer t(lines.writer());
  auto uploader = std::make_shared<RecordingUploader>();
  // The endpoint is set directly, without a full backend configuration, to give the uploads an
  // address.
  t.backend_output(uploader)->set_endpoint("https://trace.example/v1");
  t.set_level(SdkLogLevel::None);

  // A failed span still reaches the backend at NONE.
  auto span = t.start_span("Connect");
  // The backend gets one upload for this failure, whose text joins the span name and the status:
  // "Connect: down".
  t.end_span(&span, TraceSeverity::Error, TraceAttributes{}, false, "down");
  // Route 16: the backend only, whatever the severity and level.
  RoutedTracer(t, 16).log("routed error", TraceComponent::Default, {}, TraceSeverity::Info);
  // Route 9: the console only (which still applies its own level).
  auto init = RoutedTracer(t, 9).start_span("Initializing the meeting", {}, nullptr,
                                            TraceComponent::Default, TraceSeverity::Error);
  // Although it failed at Error, this span adds no upload, because its route leaves the backend
  // out. That is why exactly two are expected.
  t.end_span(&init, TraceSeverity::Own, {}, false, "failed");

  const auto uploads = uploader->take();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].second["logText"], "Connect: down");
  EXPECT_EQ(uploads[1].second["logText"], "routed error");
  EXPECT_EQ(uploads[1].second["attributes"]["component"], "INTERNAL");
  EXPECT_TRUE(lines.take().empty());

  t.set_level(SdkLogLevel::Info);
  lines.take();
  auto again = RoutedTracer(t, 9).start_span("Initializing the meeting", {}, nullptr,
                                             TraceComponent::Default, TraceSeverity::Verbose);
  EXPECT_TRUE(lines.take().empty());  // the console's own level
  auto shown = RoutedTracer(t, 9).start_span("Initializing the meeting");
  EXPECT_EQ(lines.take(), (Strings{"Zentrova: ▶ [MEETING] Initializing the meeting"}));
  EXPECT_TRUE(uploader->take().empty());
}

// trace_error ends a span from a result. Success keeps the span's own severity (3) and uses the
// first text; failure raises it to Error (5), appends the error to the second text and adds it as
// an attribute.
TEST(Tracer, TraceErrorAndStreamKind) {
  Lines lines;
  Tracer t(lines.writer());
  auto probe = std::make_shared<ProbeOutput>(kAll, true, false, 0);
  t.add_output(probe);
  probe->take();

  auto ok = t.start_span("Creating Send Media Transport", {}, nullptr, TraceComponent::Transport);
  // A start time in the future gives a duration of 0, so the expected strings do not depend on how
  // fast the test runs.
  ok.start_ms = wall_clock_ms() + 100000;  // durations of 0 whatever the timing
  Result<int, SdkError> success(1);
  trace_error(&ok, success, "Send transport created", "Failed to create send transport", t);
  auto bad = t.start_span("Creating Send Media Transport", {}, nullptr, TraceComponent::Transport);
  bad.start_ms = ok.start_ms;
  Result<int, SdkError> failure(err(SdkError::make(SdkError::Kind::Other, "E")));
  trace_error(&bad, failure, "Send transport created", "Failed to create send transport", t);
  const auto seen = probe->take();
  // Two starts and two ends; the ends are at positions 1 and 3.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1],
            "end Creating Send Media Transport sev=3 0ms ok=true "
            "'Send transport created' ");
  EXPECT_EQ(seen[3],
            "end Creating Send Media Transport sev=5 0ms ok=false "
            "'Failed to create send transport: E' error=E;");

  // A video counts as share only if the application data holds a boolean true. The number 1 and
  // the string "true" do not qualify, and audio stays audio.
  const std::vector<std::tuple<std::string, std::optional<Json>, std::string>> kinds = {
      {"video", Json{{"share", true}}, "share"},   {"video", Json{{"share", 1}}, "video"},
      {"video", Json{{"share", "true"}}, "video"}, {"video", std::nullopt, "video"},
      {"audio", Json{{"share", true}}, "audio"},
  };
  for (const auto& [kind, app, expected] : kinds) EXPECT_EQ(stream_kind(kind, app), expected);
}

TEST(Tracer, ConcurrentWritersEachGetWholeRecords) {
  Lines lines;
  Tracer t(lines.writer());
  auto uploader = std::make_shared<RecordingUploader>();
  t.backend_output(uploader)->set_endpoint("https://trace.example/v1");
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    // w is captured by value because the loop variable changes while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        auto span = t.start_span(fmt::format("w{} step {}", w, i));
        t.log("inside", TraceAttributes{{"token", std::string("abcdefghijkl")}}, &span);
        // The one record per round that uploads: the start and the log are Info, the end is Error.
        t.end_span(&span, TraceSeverity::Error, {}, false, "failed");
      }
    });
  }
  // Outputs registered and flushes requested meanwhile.
  for (int i = 0; i < 20; ++i) {
    // Each NullOutput is a new object, so all 20 are registered. Flushing makes the console forget
    // open spans, which can change indentation and tags, so the checks below look at the prefix
    // and the token only.
    t.add_output(std::make_shared<NullOutput>());
    t.flush_outputs();
  }
  for (auto& w : writers) w.join();

  const auto printed = lines.take();
  // Four threads with 100 rounds of start, log and end give 1200 lines; a lost or split line would
  // change the count or break the prefix test.
  EXPECT_EQ(printed.size(), std::size_t{kThreads * kRounds * 3});
  for (const auto& line : printed) {
    ASSERT_EQ(line.rfind("Zentrova: ", 0), 0u) << line;
    EXPECT_EQ(line.find("abcdefghijkl"), std::string::npos) << line;
  }
  EXPECT_EQ(uploader->take().size(), std::size_t{kThreads * kRounds});
  // The placeholder, the console, the backend and the 20 added above.
  EXPECT_EQ(t.outputs().size(), 23u);
}

// Counts the records that carry one message; throws where asked.
class CountingOutput final : public TraceOutput {
 public:
  // The two flags choose where the output throws: in record callbacks and flush, or on being told
  // the level.
  explicit CountingOutput(std::string message, bool throw_on_record = false,
                          bool throw_on_level = false)
      : message_(std::move(message)),
        throw_on_record_(throw_on_record),
        throw_on_level_(throw_on_level) {}
  const TraceSeveritySet& severities() const override { return kAll; }
  bool wants_raw_attributes() const override { return true; }
  // The level is ignored, so counts stay exact while another thread changes it.
  bool follows_level() const override { return false; }
  std::uint32_t route_mask() const override { return 0; }
  void on_span_start(const std::string&, const std::string&, const std::optional<std::string>&,
                     const TraceAttributes&, TraceSeverity, bool) override {
    // Counted before the throw, so a failing output still shows that it was called.
    spans_.fetch_add(1);
    if (throw_on_record_) throw std::runtime_error("output failed");
  }
  void on_span_end(const std::string&, const std::string&, TraceSeverity, std::uint64_t, bool,
                   const std::string&, const TraceAttributes&, bool) override {
    spans_.fetch_add(1);
    if (throw_on_record_) throw std::runtime_error("output failed");
  }
  void on_log(const std::string& message, const TraceAttributes&, const std::optional<std::string>&,
              TraceSeverity, bool) override {
    // Comparing the message keeps other logs, such as level announcements, out of the count.
    if (message == message_) logs_.fetch_add(1);
    if (throw_on_record_) throw std::runtime_error("output failed");
  }
  void on_level_changed(SdkLogLevel) override {
    if (throw_on_level_) throw std::runtime_error("output failed");
  }
  void flush() override {
    if (throw_on_record_) throw std::runtime_error("output failed");
  }
  int logs() const { return logs_.load(); }
  int spans() const { return spans_.load(); }

 private:
  std::string message_;
  bool throw_on_record_, throw_on_level_;
  // Atomic because the callbacks run on several tracing threads at once.
  std::atomic<int> logs_{0};
  std::atomic<int> spans_{0};
};

// Records from many threads while outputs are registered, the upload made, the level
// changed and outputs flushed: every record reaches the outputs registered before it.
TEST(Tracer, ManyThreadsTraceWhileTheRoutingChanges) {
  Lines lines;
  Tracer t(lines.writer());
  auto counter = std::make_shared<CountingOutput>("record");
  // Registered before the threads start, so it must see each of their records.
  t.add_output(counter);
  constexpr int kWriters = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto span = t.start_span("step", {}, nullptr, TraceComponent::Transport);
        t.log("record", TraceAttributes{{"token", std::string("abcdefghijkl")}}, &span);
        t.end_span(&span);
      }
    });
  }
  // Two joins that make the upload at once get the same one, registered once.
  std::vector<std::shared_ptr<BackendOutput>> backends(2);
  for (auto& slot : backends) {
    threads.emplace_back(
        [&t, &slot] { slot = t.backend_output(std::make_shared<RecordingUploader>()); });
  }
  constexpr int kChanges = 100;
  for (int change = 0; change < kChanges; ++change) {
    // Even steps set DEBUG and odd ones NONE, so the console's line count depends on timing and is
    // not checked.
    t.set_level(change % 2 ? SdkLogLevel::None : SdkLogLevel::Debug);
    t.add_output(std::make_shared<NullOutput>());
    (void)t.null_output();
    t.flush_outputs();
  }
  for (auto& th : threads) th.join();

  // Eight writers with 200 rounds make 1600 logs, and with a start and an end per round 3200 span
  // records.
  EXPECT_EQ(counter->logs(), kWriters * kRounds);
  EXPECT_EQ(counter->spans(), 2 * kWriters * kRounds);
  for (const auto& line : lines.take()) {
    ASSERT_EQ(line.rfind("Zentrova: ", 0), 0u) << line;
    EXPECT_EQ(line.find("abcdefghijkl"), std::string::npos) << line;
  }
  ASSERT_NE(backends[0], nullptr);
  EXPECT_EQ(backends[0], backends[1]);
  EXPECT_EQ(t.existing_backend_output(), backends[0]);
  const auto outputs = t.outputs();
  EXPECT_EQ(std::count(outputs.begin(), outputs.end(),
                       std::static_pointer_cast<TraceOutput>(backends[0])),
            1);
  // The placeholder, the console, the counter, the upload and one per change.
  EXPECT_EQ(outputs.size(), std::size_t{4 + kChanges});
}

// A failing output loses its own record only: the caller and the other outputs go on, and
// an output that fails on being told the level is not registered.
TEST(Tracer, AFailingOutputLosesOnlyItsRecord) {
  Lines lines;
  Tracer t(lines.writer());
  auto failing = std::make_shared<CountingOutput>("hello", true);
  auto after = std::make_shared<CountingOutput>("hello");
  t.add_output(failing);
  t.add_output(after);
  // Throws on being told the level during registration, so it is left out of the four outputs
  // counted next.
  t.add_output(std::make_shared<CountingOutput>("hello", false, true));
  EXPECT_EQ(t.outputs().size(), 4u);
  lines.take();

  t.log("hello");
  // The first output throws on the start, the end and the flush as well, and none of it may reach
  // this test.
  auto span = t.start_span("step");
  t.end_span(&span);
  t.flush_outputs();
  EXPECT_EQ(failing->logs(), 1);
  EXPECT_EQ(after->logs(), 1);
  // The second output still gets the start and the end, though the output registered before it
  // threw on both.
  EXPECT_EQ(after->spans(), 2);
  EXPECT_EQ(lines.take().size(), 3u);
  t.set_level(SdkLogLevel::Debug);
  EXPECT_EQ(t.level(), SdkLogLevel::Debug);
}

// A routing lock left poisoned turns tracing off: records are skipped, getters answer as
// for a tracer without outputs, and no call throws.
TEST(Tracer, APoisonedTracerSkipsRecordsAndNeverThrows) {
  Lines lines;
  Tracer t(lines.writer());
  auto counter = std::make_shared<CountingOutput>("hello");
  t.add_output(counter);
  lines.take();
  // Poisoned after the output is registered, so the zero counts below come from skipped records
  // and not from a missing output.
  t.poison_for_tests();

  auto span = t.start_span("step");
  EXPECT_EQ(span.span_id.size(), 36u);  // the caller still gets its span
  t.log("hello");
  t.end_span(&span);
  Result<int, SdkError> failure(err(SdkError::make(SdkError::Kind::Other, "E")));
  trace_error(&span, failure, "done", "failed", t);
  RoutedTracer(t, 8 | 16).log("hello");
  // The change has no effect: level() still answers NONE below.
  t.set_level(SdkLogLevel::All);
  t.add_output(std::make_shared<CountingOutput>("hello"));
  t.flush_outputs();
  EXPECT_EQ(counter->logs(), 0);
  EXPECT_EQ(counter->spans(), 0);
  EXPECT_TRUE(lines.take().empty());
  EXPECT_TRUE(t.outputs().empty());
  EXPECT_EQ(t.level(), SdkLogLevel::None);
  EXPECT_EQ(t.existing_backend_output(), nullptr);
  // Joins still get an upload and a placeholder to talk to, which no record reaches.
  EXPECT_NE(t.backend_output(std::make_shared<RecordingUploader>()), nullptr);
  EXPECT_NE(t.null_output(), nullptr);
  // Configuring must not throw either, and it registers no backend, as the last check shows.
  t.configure_backend(BackendClientInfo{"peer", std::nullopt}, "room", Json::object());
  t.set_backend_context("session");
  EXPECT_EQ(t.existing_backend_output(), nullptr);
}

}  // namespace
}  // namespace teleop::room::tracer_test

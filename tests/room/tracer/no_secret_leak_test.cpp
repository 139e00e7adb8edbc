/*
 * Plants one secret value in names, messages, statuses, errors and attributes, then searches
 * everything that leaves the tracer for it. The same set of records is written in both tests: once
 * against captured console lines and a recording uploader, once against a local HTTPS endpoint.
 * Both tests also count the uploads, so that a search over missing records cannot pass.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "room/tracer/tracer.hpp"
#include "support/eventually.hpp"
#include "trace_fixtures.hpp"

namespace teleop::room::no_secret_leak_test {
namespace {

using namespace std::chrono_literals;
using test_support::Lines;
using test_support::RecordingUploader;
using test_support::TestPki;
using test_support::TraceServer;

// Long enough that masking by length keeps three characters at each end, which is why the tests
// search for the whole value.
const std::string kToken = "ZqX7plantedS3cr3tV4lue";

// Attributes carrying the token everywhere a caller might put one.
TraceAttributes planted_attributes() {
  TraceAttributes a;
  // The keys come from the library's own list, so a key added there is planted here without an
  // edit.
  for (const auto& key : sensitive_trace_keys()) a[key] = kToken;
  a["Token"] = kToken;
  a["apiKey"] = TraceJson{"\"" + kToken + "\""};
  a["signalingUrl"] = "wss://sfu.example/?roomId=r&peerId=p&secret=" + kToken + "&mode=SEND";
  a["url"] = "wss://sfu.example/?roomId=r&peerId=p&secret=" + kToken + "&mode=SEND";
  a["note"] = "refresh with access_token=" + kToken + " failed";
  a["header"] = "Authorization: Bearer " + kToken;
  // Puts the token under sensitive members at several depths, inside a URL string and under
  // transportId, so masking by name, text redaction and key removal each have to act.
  a["response"] =
      TraceJson{R"({"data":{"token":")" + kToken + R"(","peers":[{"password":")" + kToken +
                R"(","credential":{"jwt":")" + kToken + R"("}}],"url":"https://x/?secret=)" +
                kToken + R"("},"transportId":")" + kToken + R"("})"};
  // This text does not parse as JSON, so the token cannot be found as a member of a parsed tree
  // and has to be recognised from the text around it.
  a["broken"] = TraceJson{R"({"token": ")" + kToken + R"(", oops)"};
  // The bare value has no marker around it, so the attribute's name alone must lead to its
  // removal.
  a["consumerId"] = kToken;
  return a;
}

// Two logs, the routed log and the two failed ends make the five uploads that both tests expect;
// the two starts add none. Adding a record here changes those counts.
void write_everything(Tracer& t) {
  const auto attrs = planted_attributes();
  auto parent = t.start_span("Connecting with secret=" + kToken, attrs, nullptr,
                             TraceComponent::Network, TraceSeverity::Warning);
  auto span = t.start_span("Join token=" + kToken, attrs, &parent);
  t.log("Connecting to wss://sfu.example/?roomId=r&secret=" + kToken + "&mode=SEND", attrs, &span,
        TraceComponent::Transport, TraceSeverity::Error);
  t.log("password: " + kToken, attrs, nullptr, TraceComponent::Default, TraceSeverity::Warning);
  RoutedTracer(t, 16).log("routed apiKey=" + kToken, TraceComponent::Default, attrs,
                          TraceSeverity::Error);
  t.end_span(&span, TraceSeverity::Error, attrs, false, "Failed: jwt=" + kToken);
  Result<int, SdkError> failure(err(SdkError::rtc("rejected secret=" + kToken)));
  // A failed result ends the parent at Error and joins its error text to the given text, so the
  // token arrives from both.
  trace_error(&parent, failure, "ok", "Failed to connect with token: " + kToken, t);
}

TEST(NoSecretLeaves, TokenPlantedEverywhereIsInNoOutput) {
  Lines lines;
  Tracer t(lines.writer());
  t.set_level(SdkLogLevel::All);
  // Drops the level announcement, so that printed[0] is the start of the parent span.
  lines.take();
  auto uploader = std::make_shared<RecordingUploader>();
  t.backend_output(uploader);
  t.configure_backend({"peer-1", std::nullopt}, "room-1",
                      Json{{"traces", {{"endPoint", "https://trace.example/v1"}}}});
  t.set_backend_context("session-42");  // a stamp, sent as it is

  write_everything(t);

  const auto printed = lines.take();
  const auto uploads = uploader->take();
  // Two starts, two logs and two ends are printed; the record on route 16 is meant for the
  // backend.
  ASSERT_GE(printed.size(), 6u);
  ASSERT_EQ(uploads.size(), 5u);
  for (const auto& line : printed) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  for (const auto& [url, body] : uploads) {
    const std::string text = write_json(body);
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
  // What is left still says what happened.
  EXPECT_NE(printed[0].find("secret=***"), std::string::npos) << printed[0];
  EXPECT_EQ(uploads[0].second["attributes"]["sessionId"], "session-42");
}

TEST(NoSecretLeaves, NorInWhatReachesTheTraceServer) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  TraceServer server({"--cert", pki.cert(), "--key", pki.key()});
  ASSERT_TRUE(server.up()) << server.log();
  Lines lines;
  Tracer t(lines.writer());
  // The server's certificate is signed by the test CA, so the uploader is given that CA file to
  // verify the connection.
  t.configure_backend({"peer-1", std::nullopt}, "room-1",
                      Json{{"traces", {{"endPoint", server.url("https")}}}},
                      UploaderOptions{.ca_file = pki.ca()});
  t.set_backend_context("session-42");
  write_everything(t);
  // Uploads arrive in the background, so the count is polled for up to 20 seconds. The search
  // below then covers the server's whole output, not just the parsed bodies.
  ASSERT_TRUE(testing::eventually([&] { return server.bodies().size() == 5; }, 20s))
      << server.log();
  EXPECT_EQ(server.log().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace teleop::room::no_secret_leak_test

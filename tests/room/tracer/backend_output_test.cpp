/*
 * Checks which trace records become uploads, what JSON they carry, and how the HTTP uploader
 * treats addresses, certificates, slow servers and closing. The body tests give the tracer a
 * recording uploader and read it with take() right after the trace call. The network tests run an
 * HTTPS server with a test CA and poll counters or received bodies, because delivery finishes
 * later than the call. configure_backend comes before the records in each tracer test, since it
 * supplies the endpoint and the room and peer stamps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "room/tracer/backend_output.hpp"
#include "room/tracer/tracer.hpp"
#include "support/eventually.hpp"
#include "trace_fixtures.hpp"

namespace teleop::room::backend_output_test {
namespace {

using namespace std::chrono_literals;
using test_support::Lines;
using test_support::RecordingUploader;
using test_support::TestPki;
using test_support::TraceServer;

const Json kObservability = Json::parse(R"({"traces":{"endPoint":"https://trace.example/v1"}})");

// Members are built in the order declared, which the initialisers need: t takes its writer from
// lines, and backend is made from t and uploader. The recording uploader is thus in place before
// the constructor body configures the endpoint, and uploads end up in it instead of on the
// network.
struct BackendFixture {
  Lines lines;
  Tracer t{lines.writer()};
  std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>();
  std::shared_ptr<BackendOutput> backend = t.backend_output(uploader);

  BackendFixture() { t.configure_backend({"peer-1", std::nullopt}, "room-1", kObservability); }
};

TEST(BackendOutput, FailedSpanBody) {
  BackendFixture f;
  auto span =
      f.t.start_span("Creating Send Media Transport", {}, nullptr, TraceComponent::Transport);
  Result<int, SdkError> failure(err(SdkError::rtc("no route")));
  trace_error(&span, failure, "created", "Failed to create send transport", f.t);

  const auto uploads = f.uploader->take();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].first, "https://trace.example/v1");
  const std::string error = SdkError::rtc("no route").message();
  // logText joins three parts with colons: the span's name, the text given to trace_error and the
  // error's message().
  const Json expected = {
      {"logText", "Creating Send Media Transport: Failed to create send transport: " + error},
      {"logType", "ERROR"},
      {"attributes",
       {{"error", error},
        {"SDK", "cpp"},
        {"SDK_VERSION", "0.0.1-beta.5"},
        {"roomId", "room-1"},
        {"peerId", "peer-1"},
        {"brand", "server"}}},
      {"dashboardLog", false},
      {"debugMode", false},
  };
  EXPECT_EQ(uploads[0].second, expected);
  // Keys are written sorted by character code, so attributes opens the body and the capitals of
  // SDK come before brand.
  EXPECT_EQ(write_json(uploads[0].second).rfind("{\"attributes\":{\"SDK\":", 0), 0u);
}

TEST(BackendOutput, WhatIsNotUploaded) {
  BackendFixture f;
  auto ok = f.t.start_span("ok");
  f.t.end_span(&ok, TraceSeverity::Own, {}, true, "fine");
  f.t.log("info", {}, nullptr, TraceComponent::Default, TraceSeverity::Info);
  // Failing is not enough for an upload: this span ends with false but with severity Own, and
  // nothing goes out.
  auto failed_info = f.t.start_span("quiet failure");
  f.t.end_span(&failed_info, TraceSeverity::Own, {}, false, "meh");
  EXPECT_TRUE(f.uploader->take().empty());

  // A configuration without an endpoint switches uploads off.
  f.t.configure_backend({"peer-1", std::nullopt}, "room-1", Json::parse(R"({"traces":{}})"));
  // A missing endPoint and an empty one both count as none. The same Warning call would be
  // uploaded under the fixture's configuration, so the empty result comes from the endpoint and
  // not from the severity.
  f.t.log("warn", {}, nullptr, TraceComponent::Default, TraceSeverity::Warning);
  f.t.configure_backend({"peer-1", std::nullopt}, "room-1",
                        Json::parse(R"({"traces":{"endPoint":""}})"));
  f.t.log("critical", {}, nullptr, TraceComponent::Default, TraceSeverity::Critical);
  EXPECT_TRUE(f.uploader->take().empty());
}

TEST(BackendOutput, StampsAndAttributeValues) {
  BackendFixture f;
  f.t.log("w",
          TraceAttributes{{"roomId", std::string("own-room")},
                          {"nan", std::numeric_limits<double>::quiet_NaN()},
                          {"half", 0.5},
                          {"n", std::int64_t{-3}},
                          {"flag", true},
                          {"doc", TraceJson{R"({"a":[1,2]})"}},
                          {"broken", TraceJson{"{not json"}}},
          nullptr, TraceComponent::Network, TraceSeverity::Warning);
  auto uploads = f.uploader->take();
  ASSERT_EQ(uploads.size(), 1u);
  // This refers into uploads, so it must not be read once the second take() below has replaced
  // that vector.
  const Json& a = uploads[0].second["attributes"];
  EXPECT_EQ(uploads[0].second["logType"], "WARN");
  EXPECT_EQ(a["roomId"], "own-room");  // a caller's attribute wins
  // JSON has no NaN, so the value is sent as null.
  EXPECT_TRUE(a["nan"].is_null());
  EXPECT_EQ(a["half"], 0.5);
  EXPECT_EQ(a["n"], -3);
  EXPECT_EQ(a["flag"], true);
  // TraceJson text is parsed, so doc arrives as a nested object. Text that does not parse is kept
  // as a plain string, as with broken below.
  EXPECT_EQ(a["doc"], Json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(a["broken"], "{not json");
  EXPECT_EQ(a["component"], "NETWORK");
  EXPECT_FALSE(a.contains("sessionId"));

  // A second join: the new room, no session id until it is known; the device info's own
  // kind, version and platform.
  f.t.configure_backend(
      {"peer-2", Json::parse(R"({"sdkType":"py","sdkVersion":"9","platform":"linux"})")}, "room-2",
      kObservability);
  // A later call returns the output that already exists and the new recorder goes unused, so the
  // uploads below still reach f.uploader.
  EXPECT_EQ(f.t.backend_output(std::make_shared<RecordingUploader>()), f.backend);
  f.t.log("e1", {}, nullptr, TraceComponent::Default, TraceSeverity::Error);
  // The session id applies to records logged from here on: e1 went out without it, e2 carries it.
  f.t.set_backend_context("session-0123456789");
  f.t.log("e2", {}, nullptr, TraceComponent::Default, TraceSeverity::Error);
  // The earlier take() emptied the recorder, so just e1 and e2 are left, in the order they were
  // logged.
  uploads = f.uploader->take();
  ASSERT_EQ(uploads.size(), 2u);
  const Json& first = uploads[0].second["attributes"];
  EXPECT_EQ(first["roomId"], "room-2");
  EXPECT_EQ(first["peerId"], "peer-2");
  EXPECT_EQ(first["SDK"], "py");
  EXPECT_EQ(first["SDK_VERSION"], "9");
  EXPECT_EQ(first["brand"], "linux");
  EXPECT_FALSE(first.contains("sessionId"));
  // Stamps go out as they are (only the record's own attributes are sanitised).
  EXPECT_EQ(uploads[1].second["attributes"]["sessionId"], "session-0123456789");
}

TEST(BackendOutput, UploadUrls) {
  // Plain http passes for loopback hosts: 127.x.x.x addresses, localhost and [::1]. The name
  // 127.0.0.1.example.com begins like such an address but is an ordinary host, so comparing a
  // prefix would wrongly let it through. The scheme is matched without regard to case.
  const std::vector<std::pair<std::string, bool>> table = {
      {"https://trace.example/v1", true},
      {"HTTPS://trace.example:8443/v1?x=1", true},
      {"http://127.0.0.1:9000/v1", true},
      {"http://127.8.9.10/v1", true},
      {"http://localhost:9000/v1", true},
      {"http://[::1]:9000/v1", true},
      {"http://trace.example/v1", false},
      {"http://127.0.0.1.example.com/v1", false},
      {"ftp://trace.example/v1", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, allowed] : table) EXPECT_EQ(upload_url_allowed(url), allowed) << url;

  HttpTraceUploader uploader;
  uploader.upload("http://trace.example/v1", Json::object());
  // The refusal is counted before upload() returns, so no wait is needed, and it has its own
  // counter apart from failed and dropped.
  EXPECT_EQ(uploader.stats().rejected, 1u);
  EXPECT_EQ(uploader.stats().sent + uploader.stats().failed + uploader.stats().dropped, 0u);
}

TEST(BackendOutput, UploadsOverHttpsToATrustedServer) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  TraceServer server({"--cert", pki.cert(), "--key", pki.key()});
  ASSERT_TRUE(server.up()) << server.log();

  Lines lines;
  Tracer t{lines.writer()};
  // No recording uploader is handed over here, so this call sets up a real one. It needs ca_file
  // to accept the server's certificate, which the test CA signed.
  t.configure_backend({"peer-1", std::nullopt}, "room-1",
                      Json{{"traces", {{"endPoint", server.url("https")}}}},
                      UploaderOptions{.ca_file = pki.ca()});
  t.log("Trace upload check", TraceAttributes{{"peerId", std::string("p")}}, nullptr,
        TraceComponent::Default, TraceSeverity::Warning);
  ASSERT_TRUE(testing::eventually([&] { return server.bodies().size() == 1; }, 20s))
      << server.log();
  const Json body = server.bodies()[0];
  EXPECT_EQ(body["logText"], "Trace upload check");
  EXPECT_EQ(body["logType"], "WARN");
  EXPECT_EQ(body["attributes"]["roomId"], "room-1");
  EXPECT_NE(server.log().find("TYPE application/json"), std::string::npos);

  // Without the test CA the server is not trusted and nothing arrives.
  HttpTraceUploader untrusted;
  untrusted.upload(server.url("https"), Json{{"logText", "x"}});
  ASSERT_TRUE(testing::eventually([&] { return untrusted.stats().failed == 1; }, 20s));
  untrusted.close();
  // Still the one body of the traced record: the certificate is checked during the TLS handshake,
  // before a request is sent.
  EXPECT_EQ(server.bodies().size(), 1u);

  // The right CA but the wrong host name fails too.
  HttpTraceUploader wrong_name({.ca_file = pki.ca()});
  wrong_name.upload(server.url("https", "localhost"), Json{{"logText", "y"}});
  ASSERT_TRUE(testing::eventually([&] { return wrong_name.stats().failed == 1; }, 20s));
  EXPECT_EQ(wrong_name.stats().sent, 0u);
}

// The uploader is made by the first join and kept; each later join points it at the
// certificate authorities of its own configuration.
TEST(BackendOutput, EveryJoinPointsTheKeptUploaderAtItsCa) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  TraceServer server({"--cert", pki.cert(), "--key", pki.key()});
  ASSERT_TRUE(server.up()) << server.log();
  const Json observability{{"traces", {{"endPoint", server.url("https")}}}};

  Lines lines;
  Tracer t{lines.writer()};
  t.configure_backend({"peer-1", std::nullopt}, "room-1", observability);
  // Holding the uploader lets the test follow one set of counters over all three joins. They add
  // up and are not reset: failed reaches 1, then sent reaches 1, then failed reaches 2.
  const auto uploader = t.existing_backend_output()->uploader();
  t.log("untrusted", {}, nullptr, TraceComponent::Default, TraceSeverity::Warning);
  // Waiting for the outcome before the next join ties each upload to the CA settings it was logged
  // under.
  ASSERT_TRUE(testing::eventually([&] { return uploader->stats().failed == 1; }, 20s));

  t.configure_backend({"peer-1", std::nullopt}, "room-1", observability,
                      UploaderOptions{.ca_file = pki.ca()});
  EXPECT_EQ(t.existing_backend_output()->uploader(), uploader);
  t.log("trusted", {}, nullptr, TraceComponent::Default, TraceSeverity::Warning);
  ASSERT_TRUE(testing::eventually([&] { return uploader->stats().sent == 1; }, 20s))
      << server.log();
  ASSERT_EQ(server.bodies().size(), 1u);
  EXPECT_EQ(server.bodies()[0]["logText"], "trusted");

  // A join without a CA of its own goes back to the system's store.
  t.configure_backend({"peer-1", std::nullopt}, "room-1", observability);
  t.log("untrusted again", {}, nullptr, TraceComponent::Default, TraceSeverity::Warning);
  ASSERT_TRUE(testing::eventually([&] { return uploader->stats().failed == 2; }, 20s));
  EXPECT_EQ(server.bodies().size(), 1u);
}

TEST(BackendOutput, UploadsAreBounded) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  // Answers after 3 s: each request runs into its timeout.
  TraceServer server({"--cert", pki.cert(), "--key", pki.key(), "--delay", "3"});
  ASSERT_TRUE(server.up()) << server.log();

  // The 300 ms request limit lies far below the server's 3 s delay, so no request can succeed and
  // sent must stay 0.
  HttpTraceUploader uploader({.queue_capacity = 2,
                              .request_timeout = std::chrono::milliseconds(300),
                              .connect_timeout = std::chrono::milliseconds(2000),
                              .ca_file = pki.ca()});
  // The loop has to finish before the first request times out and frees a place. Then 10 uploads
  // less 1 in flight and 2 queued leave at least 7 dropped.
  for (int i = 0; i < 10; ++i) uploader.upload(server.url("https"), Json{{"n", i}});
  EXPECT_GE(uploader.stats().dropped, 7u);  // one in flight at most, two waiting
  ASSERT_TRUE(testing::eventually(
      [&] {
        // Both counters come from one snapshot. Their sum reaches 10 once each upload was either
        // dropped or has failed, so none is still waiting when sent is checked.
        const auto s = uploader.stats();
        return s.failed + s.dropped == 10;
      },
      20s));
  EXPECT_EQ(uploader.stats().sent, 0u);
  EXPECT_GE(uploader.stats().failed, 1u);

  // An error status counts as a failure; after close nothing more goes out.
  TraceServer refusing({"--cert", pki.cert(), "--key", pki.key(), "--status", "500"});
  ASSERT_TRUE(refusing.up()) << refusing.log();
  HttpTraceUploader to_refusing({.ca_file = pki.ca()});
  to_refusing.upload(refusing.url("https"), Json{{"n", 1}});
  ASSERT_TRUE(testing::eventually([&] { return to_refusing.stats().failed == 1; }, 20s));
  to_refusing.close();
  to_refusing.upload(refusing.url("https"), Json{{"n", 2}});
  EXPECT_EQ(to_refusing.stats().dropped, 1u);
  // The server keeps the first body even though its 500 reply made the upload count as failed. The
  // second, made after close(), was dropped and never arrived.
  EXPECT_EQ(refusing.bodies().size(), 1u);
}

}  // namespace
}  // namespace teleop::room::backend_output_test

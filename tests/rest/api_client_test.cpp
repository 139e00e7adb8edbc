/*
 * Runs ApiClient against a ScriptedServer, which plays back prepared answers and records the
 * requests it got, and checks both what the caller sees and what went over the wire. The usual
 * path is to script the answers, build a client from the server's base URL, send a request, and
 * compare the result or error text with the recorded requests. Scripts often hold a spare 200
 * answer, so an unwanted retry shows up as a success or an extra request. Where requests are
 * counted, the server is often stopped first so that the count is final.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "rest/api_client.hpp"
#include "rest/scoped_env.hpp"
#include "rest/scripted_server.hpp"
#include "rest/tls_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace teleop::api_client_test {
namespace {

using testing::answer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScriptedResponse;
using testing::ScriptedServer;
using namespace std::chrono_literals;

constexpr const char* kToken = "zt-test-token-5f1c";

// Every test starts without the two variables, whatever the machine has.
class ApiClientTest : public ::testing::Test {
 protected:
  ApiClient client_for(const ScriptedServer& server, double timeout_s = 10) {
    auto c = ApiClient::create(kToken, server.base_url(), timeout_s);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return std::move(c).value();
  }

  // Both members are built before the test body and destroyed after it, so a ScopedEnv inside a
  // body works on top of the unset state and goes out of scope first.
  ScopedEnv no_token_{"ZENTROVA_TOKEN", std::nullopt};
  ScopedEnv no_base_{"ZENTROVA_API_BASE", std::nullopt};
};

ScriptedResponse hang_up() {
  ScriptedResponse r;
  r.hang_up = true;
  return r;
}

// Headers, then a body cut short of its declared length.
ScriptedResponse truncated_body() {
  ScriptedResponse r;
  // Only 6 of the 100 declared bytes follow before the connection closes, so the client has a
  // status of 200 but no complete body.
  r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"conv";
  return r;
}

ScriptedResponse delayed(ScriptedResponse r, std::chrono::milliseconds delay) {
  r.delay = delay;
  return r;
}

ScriptedResponse redirect(int status, std::optional<std::string> location) {
  ScriptedResponse r = answer(status);
  if (location) r.headers.emplace_back("Location", *location);
  return r;
}

// ---------------------------------------------------------------------------
// Construction

TEST_F(ApiClientTest, TimeoutIsClampedToOneCallBudget) {
  const double inf = std::numeric_limits<double>::infinity();
  // The fallback and the upper limit are separate rules: zero, negative, NaN and both infinities
  // give the default 15 s, while a finite 1000 is cut to 600 s. So an infinite timeout ends up
  // shorter than a very large one. Small values are kept, down to the 1 ms tried here.
  const struct {
    double in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {0, 15s},     {-1, 15s},   {std::nan(""), 15s}, {inf, 15s},       {-inf, 15s},
      {1000, 600s}, {600, 600s}, {0.5, 500ms},        {15.25, 15250ms}, {1e-3, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(api_timeout(c.in), c.want);
    auto client = ApiClient::create(kToken, "https://api.example.com", c.in);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->timeout(), c.want);
  }
}

TEST_F(ApiClientTest, BaseUrlNormalisation) {
  // Blanks are trimmed before trailing slashes, or the slash in the first case would stay. http is
  // kept and lowercased; a missing scheme, or one such as ws or ftp, becomes https. A path
  // survives without its last slash. With no host left the result is nullopt, and a no-break space
  // counts as blank too.
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"HTTP://api.example.com/ ", "http://api.example.com"},
      {"hTtP://host:8080/v", "http://host:8080/v"},
      {"api.example.com//", "https://api.example.com"},
      {"ws://api.example.com", "https://api.example.com"},
      {"ftp://files.example.com/a/", "https://files.example.com/a"},
      {"  https://api.example.com  ", "https://api.example.com"},
      {"//api.example.com", "https://api.example.com"},
      {"/", std::nullopt},
      {"https://", std::nullopt},
      {"http:///", std::nullopt},
      {"", std::nullopt},
      {" \t\u00a0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_base_url(c.in), c.want);
  }
  // The first candidate that normalises wins, so "/" is passed over for the fallback, while
  // "a.example" hides "b.example". When none is usable the result is an empty string, not nullopt.
  EXPECT_EQ(first_base_url("/", "https://fallback.example/"), "https://fallback.example");
  EXPECT_EQ(first_base_url("https://", ""), "");
  EXPECT_EQ(first_base_url("a.example", "b.example"), "https://a.example");
}

TEST_F(ApiClientTest, BaseComesFromArgumentThenVariableThenPlatform) {
  EXPECT_EQ(ApiClient::create(kToken, "", 0)->base_url(), kDefaultApiBase);
  EXPECT_EQ(ApiClient::create(kToken, "/", 0)->base_url(), kDefaultApiBase);
  EXPECT_EQ(ApiClient::create(kToken, "https://", 0)->base_url(), kDefaultApiBase);
  ScopedEnv base("ZENTROVA_API_BASE", "  staging.example.com/ ");
  // The variable is normalised just like an argument, and a blank argument does not count as
  // given.
  EXPECT_EQ(ApiClient::create(kToken, " ", 0)->base_url(), "https://staging.example.com");
  EXPECT_EQ(ApiClient::create(kToken, "https://arg.example", 0)->base_url(), "https://arg.example");
}

TEST_F(ApiClientTest, NoTokenIsAnAuthorizeFailure) {
  const std::string want = "authorize failed: no API token: pass one or set ZENTROVA_TOKEN";
  // Blanks are trimmed before the token is tested, so this equals no token at all. The failure
  // comes before any request is made, hence no status.
  auto blank = ApiClient::create(" \t\n", "https://api.example.com", 0);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), want);
  EXPECT_EQ(blank.error().op, "authorize");
  EXPECT_FALSE(blank.error().status);

  ScopedEnv blank_env("ZENTROVA_TOKEN", "   ");
  auto still = ApiClient::create("", "https://api.example.com", 0);
  ASSERT_FALSE(still.ok());
  EXPECT_EQ(still.error().message(), want);
}

TEST_F(ApiClientTest, TokenArgumentWinsOverTheVariableAndIsSentTrimmed) {
  ScriptedServer server({answer(200, "{}"), answer(200, "{}")});
  ScopedEnv env("ZENTROVA_TOKEN", " env-token-abc \n");
  {
    auto client = ApiClient::create("  arg-token-xyz ", server.base_url(), 10);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client->request(HttpMethod::Post, "/p", Json::object(), "probe").ok());
  }
  {
    // A blank argument falls back to the variable, whose spaces and line end are trimmed too.
    auto client = ApiClient::create(" ", server.base_url(), 10);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client->request(HttpMethod::Post, "/p", Json::object(), "probe").ok());
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The header value is the bare token, with no scheme such as Bearer in front.
  EXPECT_EQ(reqs[0].header("Authorization"), "arg-token-xyz");
  EXPECT_EQ(reqs[1].header("Authorization"), "env-token-abc");
}

TEST_F(ApiClientTest, PlainHttpOnlyToALoopbackHost) {
  const struct {
    const char* base;
    bool allowed;
  } cases[] = {
      {"http://api.example.com", false},
      {"HTTP://api.example.com:80/v2", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost@evil.example", false},
      {"http://10.0.0.1:8080", false},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080/", true},
      {"http://LocalHost", true},
      {"http://[::1]:9000", true},
      {"https://api.example.com", true},
      {"api.example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = ApiClient::create(kToken, c.base, 1);
    ASSERT_EQ(client.ok(), c.allowed);
    if (c.allowed) continue;
    EXPECT_EQ(client.error().kind, ApiErrorKind::Config);
    EXPECT_EQ(client.error().op, "authorize");
    EXPECT_TRUE(client.error().message().starts_with(
        "authorize failed: refusing to send the API token over plain http to http://"))
        << client.error().message();
    EXPECT_EQ(client.error().message().find(kToken), std::string::npos);
  }
}

TEST_F(ApiClientTest, AnUnreadableCaFileFailsTheClientBuild) {
  ApiClientOptions options;
  options.token = kToken;
  options.base = "https://api.example.com";
  // The CA file is read while the client is built, so a wrong path shows at once under its own
  // operation name and not as a TLS failure on the first request.
  options.ca_file = "/nonexistent/teleop-ca.pem";
  auto client = ApiClient::create(options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "build the HTTP client failed: cannot read the CA file /nonexistent/teleop-ca.pem");
}

// ---------------------------------------------------------------------------
// The request on the wire

TEST_F(ApiClientTest, RequestCarriesTheTokenAndACompactJsonBodyOnlyWhenGiven) {
  ScriptedServer server({answer(200, "{}"), answer(200, "{}"), answer(200, "{}")});
  auto client = client_for(server);
  // Object keys are sent sorted and without spaces, so the order written here, zeta before alpha,
  // is not the order on the wire.
  Json body = {{"zeta", 1}, {"alpha", {1.5, "x"}}};
  ASSERT_TRUE(client.request(HttpMethod::Post, "/v2/things", body, "probe").ok());
  ASSERT_TRUE(client.request(HttpMethod::Get, "/v2/things?x=1", std::nullopt, "probe").ok());
  ASSERT_TRUE(client.request(HttpMethod::Post, "/v2/empty", std::nullopt, "probe").ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v2/things");
  EXPECT_EQ(reqs[0].body, R"({"alpha":[1.5,"x"],"zeta":1})");
  EXPECT_EQ(reqs[0].header("Authorization"), kToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].header("Expect"));

  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/v2/things?x=1");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("Authorization"), kToken);
  EXPECT_FALSE(reqs[1].header("Content-Type"));

  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_FALSE(reqs[2].header("Content-Type"));
}

TEST_F(ApiClientTest, SuccessfulAnswers) {
  // An empty or blank body is a success with a null value, for 200 as well as 204. Other bodies
  // are parsed as JSON, and a bare string or array is as good as an object. 299 is the top of the
  // success range.
  const struct {
    int status;
    const char* body;
    Json want;
  } cases[] = {
      {200, "", nullptr},
      {200, " \r\n\t ", nullptr},
      {204, "", nullptr},
      {201, R"({"roomId":"r-1","n":[1,2]})", Json{{"n", {1, 2}}, {"roomId", "r-1"}}},
      {200, " [true] ", Json::array({true})},
      {299, "\"text\"", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server({answer(c.status, c.body)});
    auto client = client_for(server);
    auto r = client.request(HttpMethod::Post, "/p", Json::object(), "probe");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// ---------------------------------------------------------------------------
// Retries

TEST_F(ApiClientTest, OnlyAGetIsRetriedOnceOnNoStatus408429Or5xx) {
  const std::string busy = R"({"message":"busy"})";
  const std::string ok = R"({"ok":true})";
  // A GET gets one more attempt when no complete answer came or the status is 408, 429 or 5xx; 500
  // and 599 are the ends of that range. The last attempt decides the result: 503 then 502 reports
  // the 502, although a 200 would be next. A 200 with malformed JSON or bad UTF-8 is a complete
  // answer, so it is not retried. A POST is sent once, since repeating it could carry out the
  // action twice.
  const struct {
    const char* name;
    HttpMethod method;
    std::vector<ScriptedResponse> script;
    std::size_t requests;
    const char* error_prefix;  // nullptr: success
  } cases[] = {
      {"get 503 then 200", HttpMethod::Get, {answer(503, busy), answer(200, ok)}, 2, nullptr},
      {"get 408 then 200", HttpMethod::Get, {answer(408), answer(200, ok)}, 2, nullptr},
      {"get 429 then 200", HttpMethod::Get, {answer(429), answer(200, ok)}, 2, nullptr},
      {"get 500 then 200", HttpMethod::Get, {answer(500), answer(200, ok)}, 2, nullptr},
      {"get 599 then 200", HttpMethod::Get, {answer(599), answer(200, ok)}, 2, nullptr},
      {"get hang-up then 200", HttpMethod::Get, {hang_up(), answer(200, ok)}, 2, nullptr},
      {"get cut body then 200", HttpMethod::Get, {truncated_body(), answer(200, ok)}, 2, nullptr},
      {"get 503 twice",
       HttpMethod::Get,
       {answer(503, busy), answer(502, R"({"message":"second"})"), answer(200, ok)},
       2,
       "probe failed: HTTP 502 second"},
      {"get 503 then 404",
       HttpMethod::Get,
       {answer(503, busy), answer(404, R"({"message":"gone"})"), answer(200, ok)},
       2,
       "probe failed: HTTP 404 gone"},
      {"get hang-up twice",
       HttpMethod::Get,
       {hang_up(), hang_up(), answer(200, ok)},
       2,
       "probe failed: "},
      {"get 404", HttpMethod::Get, {answer(404), answer(200, ok)}, 1, "probe failed: HTTP 404"},
      {"get 400", HttpMethod::Get, {answer(400), answer(200, ok)}, 1, "probe failed: HTTP 400"},
      {"get 409", HttpMethod::Get, {answer(409), answer(200, ok)}, 1, "probe failed: HTTP 409"},
      {"get 302",
       HttpMethod::Get,
       {redirect(302, "/elsewhere"), answer(200, ok)},
       1,
       "probe failed: HTTP 302 redirect to /elsewhere not followed"},
      {"get 200 malformed",
       HttpMethod::Get,
       {answer(200, "{nope"), answer(200, ok)},
       1,
       "probe failed: HTTP 200 malformed JSON: "},
      {"get 200 not utf-8",
       HttpMethod::Get,
       {answer(200, "\"\xff\""), answer(200, ok)},
       1,
       "probe failed: HTTP 200 body was not UTF-8"},
      {"post 503",
       HttpMethod::Post,
       {answer(503, busy), answer(200, ok)},
       1,
       "probe failed: HTTP 503 busy"},
      {"post 429", HttpMethod::Post, {answer(429), answer(200, ok)}, 1, "probe failed: HTTP 429"},
      {"post hang-up", HttpMethod::Post, {hang_up(), answer(200, ok)}, 1, "probe failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto client = client_for(server);
    std::optional<Json> body;
    if (c.method == HttpMethod::Post) body = Json::object();
    auto r = client.request(c.method, "/p", body, "probe");
    // Stopped before the count is read, so a late second attempt cannot be missed.
    server.stop();
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.error_prefix == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, Json({{"ok", true}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
    }
  }
}

TEST_F(ApiClientTest, TransportFailuresHaveNoStatusAndNameTheirCause) {
  ScriptedServer server({hang_up(), truncated_body()});
  auto client = client_for(server);
  auto dropped = client.request(HttpMethod::Post, "/p", Json::object(), "probe");
  ASSERT_FALSE(dropped.ok());
  EXPECT_FALSE(dropped.error().status);
  EXPECT_GT(dropped.error().detail.size(), 0u);
  EXPECT_NE(dropped.error().detail, "timed out");

  auto cut = client.request(HttpMethod::Post, "/p", Json::object(), "probe");
  ASSERT_FALSE(cut.ok());
  // The 200 had already arrived, yet the error carries no status: a cut body counts as a transport
  // failure, which is also why a GET is retried after one.
  EXPECT_FALSE(cut.error().status);
  EXPECT_TRUE(cut.error().message().starts_with("probe failed: unreadable body: "))
      << cut.error().message();

  // Nothing listens on a port once its server is gone.
  const std::string gone = server.base_url();
  server.stop();
  auto refused = ApiClient::create(kToken, gone, 5);
  // Building the client succeeds with no server there; the failure shows only once a request is
  // made.
  ASSERT_TRUE(refused.ok());
  auto r = refused->request(HttpMethod::Post, "/p", Json::object(), "probe");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().status);
  EXPECT_TRUE(r.error().message().starts_with("probe failed: ")) << r.error().message();
}

// ---------------------------------------------------------------------------
// The deadline

TEST_F(ApiClientTest, AnAttemptPastTheDeadlineTimesOutAndIsNotRetried) {
  // A failure without a status would normally earn a GET a second attempt, but here the deadline
  // is already spent, so the 200 that stands next in the script must stay unused.
  ScriptedServer server({delayed(answer(200, "{}"), 30s), answer(200, "{}")});
  auto client = client_for(server, 0.3);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.request(HttpMethod::Get, "/slow", std::nullopt, "start conversion");
  // Taken before stop(), so that shutting the server down is not timed. The lower bound leaves 50
  // ms for timer slack; the upper one is far below the 30 s delay, so the client must have given
  // up by itself.
  const auto took = std::chrono::steady_clock::now() - start;
  server.stop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "start conversion failed: timed out");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ApiClientTest, ABodyStalledPastTheDeadlineIsUnreadable) {
  ScriptedResponse stalled;
  // Unlike in truncated_body(), the connection stays open after 15 of the 100 bytes, so the client
  // sees no end and only its deadline stops the read.
  stalled.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"conversions\":";
  stalled.hold_open = true;
  ScriptedServer server({stalled, answer(200, "{}")});
  // The body never comes, so any deadline ends in it; 2 s lets the head arrive first on a
  // loaded machine (0.4 s once ran out before it, and the attempt was taken as unanswered).
  auto client = client_for(server, 2.0);
  auto r = client.request(HttpMethod::Get, "/stall", std::nullopt, "list conversions");
  server.stop();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().status);
  EXPECT_TRUE(r.error().message().starts_with("list conversions failed: unreadable body: "))
      << r.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ApiClientTest, OneDeadlineCoversBothAttempts) {
  // The first answer (retryable) uses most of the budget; the retry gets only the rest.
  ScriptedServer server({delayed(answer(503), 1600ms), delayed(answer(200, "{}"), 30s)});
  auto client = client_for(server, 2.0);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.request(HttpMethod::Get, "/slow", std::nullopt, "probe");
  const auto took = std::chrono::steady_clock::now() - start;
  server.stop();
  ASSERT_FALSE(r.ok());
  // The retry had about 0.4 s left and ran out of it, so the caller sees the timeout and not the
  // 503 of the first attempt.
  EXPECT_EQ(r.error().message(), "probe failed: timed out");
  EXPECT_EQ(server.requests().size(), 2u);
  // A fresh 2 s for the retry would end at 3.6 s or later.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3400ms);
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(ApiClientTest, RedirectsAreNeverFollowed) {
  // A Location is quoted if it is printable ASCII, with a tab allowed. One with bytes above ASCII
  // or a control character such as 0x07 is reported as no Location, the same as a missing header.
  // The error keeps the status either way.
  const struct {
    int status;
    std::optional<std::string> location;
    const char* shown;
  } cases[] = {
      {301, "https://elsewhere.example/next", "https://elsewhere.example/next"},
      {302, "/followed", "/followed"},
      {303, "/see\tother", "/see\tother"},
      {307, std::nullopt, "no Location"},
      {308, "https://\xc3\xa9.example/", "no Location"},
      {302, "/bell\x07", "no Location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer server({redirect(c.status, c.location), answer(200, "{}")});
    auto client = client_for(server);
    auto r = client.request(HttpMethod::Get, "/start", std::nullopt, "list conversions");
    server.stop();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message(), "list conversions failed: HTTP " + std::to_string(c.status) +
                                       " redirect to " + c.shown + " not followed");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/start");
  }
}

// ---------------------------------------------------------------------------
// Error texts

TEST_F(ApiClientTest, ErrorBodiesGiveCodeAndMessage) {
  const std::string html = "<html>" + std::string(400, 'x') + "</html>";
  // Exactly at the limit of 300, so it is kept whole and gets no dots. The blanks that its case
  // puts around it are trimmed before counting.
  const std::string exact = std::string(300, 'y');
  // 301 characters of two bytes each, 602 bytes in all. The limit counts characters, so 300 of
  // them, or 600 bytes, must remain; a limit in bytes would keep only 150.
  std::string accents;
  for (int i = 0; i < 301; ++i) accents += "\xc3\xa9";
  std::string accents_300;
  for (int i = 0; i < 300; ++i) accents_300 += "\xc3\xa9";
  const struct {
    // The token hint depends on status and code together: a 401 gets it even without a code, a 400
    // only with code 4001 or 4002, and a 403 not even with 4001.
    int status;
    // The text comes from message, or from error when message is absent. A message that is present
    // but null or a number blocks that fallback, and the whole body is shown instead. Text from
    // message keeps its blanks, while a body shown whole is trimmed. An empty text adds nothing
    // after the status.
    std::string body;
    // A code counts if it is an integer, or a string of digits with an optional sign, and fits in
    // 64 signed bits. So "+12" gives 12, while 9223372036854775808, one past the maximum, is
    // dropped, as are "12a", " 12", 4001.0 and true. A dropped code leaves the rest of the text as
    // it was.
    std::string want;
  } cases[] = {
      {401, R"({"code":4001,"message":"unauthorized"})",
       "create room failed: HTTP 401 (code 4001) unauthorized -- the API token is invalid or "
       "expired"},
      {400, R"({"code":"4002","message":"token expired"})",
       "create room failed: HTTP 400 (code 4002) token expired -- the API token is invalid or "
       "expired"},
      {400, R"({"code":4001,"error":"bad token"})",
       "create room failed: HTTP 400 (code 4001) bad token -- the API token is invalid or expired"},
      {400, R"({"code":4003,"message":"bad room"})",
       "create room failed: HTTP 400 (code 4003) bad room"},
      {403, R"({"code":4001,"message":"forbidden"})",
       "create room failed: HTTP 403 (code 4001) forbidden"},
      {401, html,
       "create room failed: HTTP 401 " + html.substr(0, 300) +
           "... -- the API token is invalid or expired"},
      {404, "  " + exact + "\n", "create room failed: HTTP 404 " + exact},
      {404, accents, "create room failed: HTTP 404 " + accents_300 + "..."},
      {409, R"({"message":null,"error":"taken"})",
       R"(create room failed: HTTP 409 {"message":null,"error":"taken"})"},
      {409, R"({"error":"taken"})", "create room failed: HTTP 409 taken"},
      {409, R"({"message":5,"code":7})",
       R"(create room failed: HTTP 409 (code 7) {"message":5,"code":7})"},
      {500, R"({"message":"  spaced  "})", "create room failed: HTTP 500   spaced  "},
      {500, R"({"message":""})", "create room failed: HTTP 500"},
      {500, "   ", "create room failed: HTTP 500"},
      {500, "", "create room failed: HTTP 500"},
      {500, "\xc3(", "create room failed: HTTP 500 body was not UTF-8"},
      {418, R"(["message","x"])", R"(create room failed: HTTP 418 ["message","x"])"},
      {400, R"({"code":"+12","message":"m"})", "create room failed: HTTP 400 (code 12) m"},
      {400, R"({"code":"-9223372036854775808","message":"m"})",
       "create room failed: HTTP 400 (code -9223372036854775808) m"},
      {400, R"({"code":"9223372036854775808","message":"m"})", "create room failed: HTTP 400 m"},
      {400, R"({"code":9223372036854775808,"message":"m"})", "create room failed: HTTP 400 m"},
      {400, R"({"code":"12a","message":"m"})", "create room failed: HTTP 400 m"},
      {400, R"({"code":" 12","message":"m"})", "create room failed: HTTP 400 m"},
      {400, R"({"code":"+","message":"m"})", "create room failed: HTTP 400 m"},
      {400, R"({"code":4001.0,"message":"m"})", "create room failed: HTTP 400 m"},
      {400, R"({"code":true,"message":"m"})", "create room failed: HTTP 400 m"},
      {400, R"({"code":-3,"message":"m"})", "create room failed: HTTP 400 (code -3) m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server({answer(c.status, c.body)});
    auto client = client_for(server);
    auto r = client.request(HttpMethod::Post, "/v2/rooms", Json::object(), "create room");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(ApiClientTest, ErrorTextFormWithoutAResponse) {
  EXPECT_EQ((ApiError{"start conversion", {}, {}, "timed out"}).message(),
            "start conversion failed: timed out");
  // Without a status the code is not shown and brings no hint, though 4001 would bring one with a
  // 400.
  EXPECT_EQ((ApiError{"create room", {}, 4001, "m"}).message(), "create room failed: m");
  EXPECT_EQ((ApiError{"create room", 401, {}, ""}).message(),
            "create room failed: HTTP 401 -- the API token is invalid or expired");
  EXPECT_EQ((ApiError{"create room", 400, 4002, ""}).message(),
            "create room failed: HTTP 400 (code 4002) -- the API token is invalid or expired");
}

// ---------------------------------------------------------------------------
// The token stays secret

TEST_F(ApiClientTest, TheTokenNeverAppearsInErrorsOrLogs) {
  // Capturing starts before the client exists and at trace level, so its most detailed messages
  // are checked too.
  testing::LogCapture logs("trace");
  ASSERT_TRUE(logs.installed());
  const std::string echo = std::string(R"({"message":"token )") + kToken + R"( is unknown"})";
  // The three POSTs take one answer each; the GET takes both 503s, the second one for its retry.
  // The token sits where an error text could quote it: a JSON message, a Location, malformed JSON
  // and a plain body.
  ScriptedServer server({
      answer(401, echo),
      redirect(302, std::string("/login?token=") + kToken),
      answer(200, std::string("{") + kToken),
      answer(503, std::string("<p>") + kToken + "</p>"),
      answer(503, echo),
  });
  auto client = client_for(server);
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto r = client.request(HttpMethod::Post, "/p", Json::object(), "probe");
    ASSERT_FALSE(r.ok());
    texts.push_back(r.error().message());
  }
  auto r = client.request(HttpMethod::Get, "/p", std::nullopt, "probe");
  ASSERT_FALSE(r.ok());
  // This text comes from the second 503. The first one is not returned to the caller, so a token
  // quoted from it could show only in the log lines.
  texts.push_back(r.error().message());
  EXPECT_EQ(texts[0],
            "probe failed: HTTP 401 token *** is unknown -- the API token is invalid or "
            "expired");
  EXPECT_EQ(texts[1], "probe failed: HTTP 302 redirect to /login?token=*** not followed");
  for (const auto& t : texts) EXPECT_EQ(t.find(kToken), std::string::npos) << t;
  // With no lines captured, the loop below would pass without checking a thing.
  EXPECT_FALSE(logs.lines().empty());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(ApiClientTest, ATokenWithControlCharactersIsNeverSent) {
  ScriptedServer server({answer(200, "{}"), answer(200, "{}")});
  // A CR LF inside a header value would end that header and start a new one, so such a token is
  // turned down. The other two cases show that a lone line feed and 0x01 are refused as well.
  for (const char* token : {"zt-abc\r\nX-Injected: 1", "zt-abc\ndef", "zt\x01secret"}) {
    SCOPED_TRACE(token);
    auto client = ApiClient::create(token, server.base_url(), 5);
    // The client still builds; the token is checked when a request is made, and the error carries
    // that request's operation name.
    ASSERT_TRUE(client.ok());
    auto r = client->request(HttpMethod::Get, "/p", std::nullopt, "list conversions");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "list conversions failed: the API token is not a valid header value: it holds a "
              "control character");
  }
  server.stop();
  EXPECT_EQ(server.connections(), 0u);
}

// ---------------------------------------------------------------------------
// HTTPS

TEST_F(ApiClientTest, HttpsWithAPrivateCa) {
  testing::TestCertificates certs;
  testing::TempDir dir("teleop-rest-tls");
  const std::string ca_file = (dir.path() / "ca.pem").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before create() reads it.
  std::ofstream(ca_file) << certs.ca_pem();
  ScriptedServer server({answer(201, R"({"roomId":"tls-room"})"), answer(200, "{}")},
                        certs.streams());

  ApiClientOptions options;
  options.token = kToken;
  options.base = server.base_url("https");
  options.timeout_s = 10;
  options.ca_file = ca_file;
  auto trusted = ApiClient::create(options);
  ASSERT_TRUE(trusted.ok());
  auto room = trusted->create_room();
  ASSERT_TRUE(room.ok()) << room.error().message();
  EXPECT_EQ(*room, "tls-room");

  // Without the test CA the server's certificate is not trusted and nothing is sent.
  options.ca_file.clear();
  auto untrusted = ApiClient::create(options);
  ASSERT_TRUE(untrusted.ok());
  auto refused = untrusted->create_room();
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().status);
  EXPECT_TRUE(refused.error().message().starts_with("create room failed: "))
      << refused.error().message();
  EXPECT_NE(refused.error().detail, "timed out");

  server.stop();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), kToken);
  EXPECT_EQ(server.requests()[0].body, "{}");
  // Two connections but one request: the second client connected, gave up in the TLS handshake
  // before the token went out, and did not try again.
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace teleop::api_client_test

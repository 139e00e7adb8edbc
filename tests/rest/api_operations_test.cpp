/*
 * Checks the client's REST operations both ways: the exact request each call puts on the wire, and
 * the value or error text made from the answer. The two PathSegment tests call the id encoder
 * directly and need no server. The fixture tests start a local scripted server, point a client at
 * its base URL and call the operations. Answers are handed out in script order, so the calls in a
 * test must follow the order of its script. Where requests or connections are inspected, the
 * server is stopped first, which joins its threads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rest/api_client.hpp"
#include "rest/scoped_env.hpp"
#include "rest/scripted_server.hpp"

namespace teleop::api_operations_test {
namespace {

using testing::answer;
using testing::ScopedEnv;
using testing::ScriptedServer;

constexpr const char* kToken = "zt-ops-token-91b2";

class ApiOperationsTest : public ::testing::Test {
 protected:
  ApiClient client_for(const ScriptedServer& server) {
    auto c = ApiClient::create(kToken, server.base_url(), 10);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  // Both variables are unset while a test runs and restored afterwards, so values from the
  // surrounding shell cannot influence the result. gtest builds a new fixture object for each
  // test, so this happens per test.
  ScopedEnv no_token_{"ZENTROVA_TOKEN", std::nullopt};
  ScopedEnv no_base_{"ZENTROVA_API_BASE", std::nullopt};
};

TEST(PathSegment, RefusesIdsThatAreNotOneSegment) {
  const struct {
    std::string id;
    const char* shown;
  } cases[] = {
      {"", R"("")"},
      {"   ", R"("")"},
      {".", R"(".")"},
      {"..", R"("..")"},
      {" .. ", R"("..")"},
      {"a/b", R"("a/b")"},
      {"../etc", R"("../etc")"},
      {"a\\b", R"("a\\b")"},
      {"a%2Fb", R"("a%2Fb")"},
      {" 50% ", R"("50%")"},
      {"q\"/", R"("q\"/")"},
      {"x\x01/\n", R"("x\u{1}/")"},
      {"tab\there/", R"("tab\there/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = path_segment("list conversions", c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().op, "list conversions");
    // No request was made, so the error carries no HTTP status.
    EXPECT_FALSE(r.error().status);
    EXPECT_EQ(r.error().message(),
              std::string("list conversions failed: ") + c.shown + " is not a usable id");
  }
}

// Encoding works on the bytes left after trimming, so the two-byte é becomes %C3%A9. The dot is
// encoded too, although RFC 3986 counts it as unreserved: "..." is accepted and becomes %2E%2E%2E,
// while "." and ".." are refused by the test above.
TEST(PathSegment, PercentEncodesEveryByteButUnreservedOnes) {
  const struct {
    const char* id;
    const char* want;
  } cases[] = {
      {"rec-01_A~z", "rec-01_A~z"},
      {"rec 1", "rec%201"},
      {"  rec 1 \t", "rec%201"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"a.b", "a%2Eb"},
      {"...", "%2E%2E%2E"},
      {"a+b?c#d&e=f", "a%2Bb%3Fc%23d%26e%3Df"},
      {"\xe2\x82\xac", "%E2%82%AC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = path_segment("start conversion", c.id);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// Each operation's method, path and body, byte for byte.
TEST_F(ApiOperationsTest, RequestsOnTheWire) {
  // The inner braces build a one-element array, which is why the expected bodies show
  // "format":["lerobot"].
  const Json dataset = {{"format", {"lerobot"}}, {"fps", 30}, {"name", "pick place"}};
  // Room ids travel in the JSON body exactly as given, spaces included, while recording ids go
  // into the path and are trimmed and encoded: " rec 1 " becomes rec%201.
  const struct {
    const char* name;
    // Reduces each operation to its ok() flag, so calls with different result types fit in one
    // table.
    std::function<bool(ApiClient&)> call;
    const char* answer;
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"create room", [](ApiClient& c) { return c.create_room().ok(); }, R"({"roomId":"r"})",
       "POST", "/v2/rooms", "{}"},
      {"start recording without dataset",
       [](ApiClient& c) { return c.start_cloud_recording(" room 1 ", std::nullopt).ok(); }, "{}",
       "POST", "/ai/v1/teleop-recordings/start", R"({"roomId":" room 1 "})"},
      {"start recording with dataset",
       [&](ApiClient& c) { return c.start_cloud_recording("room-1", dataset).ok(); }, "{}", "POST",
       "/ai/v1/teleop-recordings/start",
       R"({"dataset":{"format":["lerobot"],"fps":30,"name":"pick place"},"roomId":"room-1"})"},
      {"start recording with a non-object dataset",
       [](ApiClient& c) { return c.start_cloud_recording("", Json(3)).ok(); }, "{}", "POST",
       "/ai/v1/teleop-recordings/start", R"({"dataset":3,"roomId":""})"},
      {"end recording", [](ApiClient& c) { return c.end_cloud_recording("room \"q\"").ok(); }, "{}",
       "POST", "/ai/v1/teleop-recordings/end", R"({"roomId":"room \"q\""})"},
      {"start conversion",
       [&](ApiClient& c) { return c.start_conversion(" rec 1 ", dataset).ok(); }, "{}", "POST",
       "/ai/v1/teleop-recordings/rec%201/convert",
       R"({"dataset":{"format":["lerobot"],"fps":30,"name":"pick place"}})"},
      {"list conversions", [](ApiClient& c) { return c.list_conversions("caf\xc3\xa9").ok(); },
       R"({"conversions":[]})", "GET", "/ai/v1/teleop-recordings/caf%C3%A9/conversions", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per row keeps the recorded requests of one case apart from the next.
    ScriptedServer server({answer(200, c.answer)});
    auto client = client_for(server);
    EXPECT_TRUE(c.call(client));
    server.stop();
    auto reqs = server.requests();
    // Exactly one request also rules out a retry or an extra call, and the assertion guards the
    // reqs[0] accesses below.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    // The header value is the bare token, with no scheme word before it.
    EXPECT_EQ(reqs[0].header("Authorization"), kToken);
    // An empty expected body also means that no Content-Type may be sent, as in the GET row.
    EXPECT_EQ(reqs[0].header("Content-Type").has_value(), *c.body != '\0');
  }
}

// The script is empty because no answer should be needed; a request that slipped through would get
// the server's 500 and fail the message checks.
TEST_F(ApiOperationsTest, UnusableRecordingIdsSendNothing) {
  ScriptedServer server;
  auto client = client_for(server);
  auto conv = client.start_conversion("a/b", Json{{"format", {"x"}}});
  ASSERT_FALSE(conv.ok());
  EXPECT_EQ(conv.error().message(), R"(start conversion failed: "a/b" is not a usable id)");
  auto list = client.list_conversions(" .. ");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), R"(list conversions failed: ".." is not a usable id)");
  server.stop();
  // Counts accepted sockets rather than parsed requests, so even a connection that sent nothing
  // would show up here.
  EXPECT_EQ(server.connections(), 0u);
}

// A roomId that is blank after trimming falls back to id, and the winner is returned trimmed. When
// neither yields text, the error quotes the answer as re-serialised JSON, not as received: { "z" :
// 1, "a" : [ ] } is shown as {"a":[],"z":1}, and an empty body as null.
TEST_F(ApiOperationsTest, CreateRoomAnswers) {
  const struct {
    const char* body;
    const char* room;   // nullptr: fails
    const char* error;  // the whole text when it fails
  } cases[] = {
      {R"({"roomId":"  r-1 \n"})", "r-1", nullptr},
      {R"({"roomId":"","id":"r-2"})", "r-2", nullptr},
      {R"({"roomId":"  ","id":" r-3"})", "r-3", nullptr},
      {R"({"id":"r-4","other":1})", "r-4", nullptr},
      {R"({"roomId":"r-5","id":"ignored"})", "r-5", nullptr},
      {R"({"roomId":42})", nullptr, R"(create room failed: no roomId in response: {"roomId":42})"},
      {R"({"roomId":"","id":" "})", nullptr,
       R"(create room failed: no roomId in response: {"id":" ","roomId":""})"},
      {R"({ "z" : 1, "a" : [ ] })", nullptr,
       R"(create room failed: no roomId in response: {"a":[],"z":1})"},
      {"", nullptr, "create room failed: no roomId in response: null"},
      {R"(["r-6"])", nullptr, R"(create room failed: no roomId in response: ["r-6"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server({answer(200, c.body)});
    auto client = client_for(server);
    auto r = client.create_room();
    if (c.room != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.room);
    } else {
      ASSERT_FALSE(r.ok());
      // The server did answer 200, yet an unusable body is reported without a status.
      EXPECT_FALSE(r.error().status);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(ApiOperationsTest, RecordingAnswers) {
  ScriptedServer server({
      answer(200, R"({"recordingId":"rec-9","status":"starting"})"),
      answer(200, ""),
      answer(200, R"({"id":"a","recordingId":"b"})"),
      answer(200, R"({"id":7})"),
  });
  auto client = client_for(server);
  auto started = client.start_cloud_recording("room", std::nullopt);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(*started, (Recording{"rec-9", "starting"}));
  auto empty = client.end_cloud_recording("room");
  ASSERT_TRUE(empty.ok());
  // An empty body reads as null, which gives a recording with neither field set.
  EXPECT_EQ(*empty, Recording{});
  // id and recordingId are two spellings of one field, so an answer with both is a duplicate,
  // reported under the name id.
  auto both = client.start_cloud_recording("room", std::nullopt);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(),
            "start cloud recording failed: unreadable response: duplicate field `id`");
  auto typed = client.end_cloud_recording("room");
  ASSERT_FALSE(typed.ok());
  // The operation calls itself "stop" in its errors, although the method and path say "end".
  EXPECT_EQ(typed.error().message(),
            "stop cloud recording failed: unreadable response: invalid type: integer `7`, "
            "expected a string");
}

// Conversion objects are passed through as plain JSON, and 202 counts as success just like 200.
TEST_F(ApiOperationsTest, ConversionAnswers) {
  ScriptedServer server({
      answer(202, R"({"conversionId":"c1","status":"queued"})"),
      answer(200, R"({"conversions":[{"id":"c1"}]})"),
      answer(200, ""),
      answer(200, R"({"items":[]})"),
  });
  auto client = client_for(server);
  auto started = client.start_conversion("rec", Json{{"format", {"lerobot"}}});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(*started, Json({{"conversionId", "c1"}, {"status", "queued"}}));
  auto listed = client.list_conversions("rec");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], Json({{"id", "c1"}}));
  // Unlike a recording, a conversion list cannot be read from an empty body: null is an error
  // here.
  auto null_answer = client.list_conversions("rec");
  ASSERT_FALSE(null_answer.ok());
  EXPECT_EQ(null_answer.error().message(),
            "list conversions failed: unreadable response: invalid type: null, expected struct "
            "Conversions");
  auto missing = client.list_conversions("rec");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "list conversions failed: unreadable response: missing field `conversions`");
}

}  // namespace
}  // namespace teleop::api_operations_test

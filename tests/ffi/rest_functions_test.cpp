/*
 * Runs the REST functions against a scripted local server and compares both the text they return
 * and the requests they sent. Answers are queued in call order, so each expectation depends on the
 * calls before it, and a call refused locally must not use up an answer. The server is stopped
 * before its requests or connections are counted. Together the tests fix how responses become
 * plain text, which checks run before the network, and that the token stays out of errors.
 */
#include "ffi/rest_functions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rest/scoped_env.hpp"
#include "rest/scripted_server.hpp"

namespace teleop::rest_functions_test {
namespace {

using testing::answer;
using testing::ScopedEnv;
using testing::ScriptedServer;

constexpr const char* kToken = "zt-binding-token-3c7d";
constexpr const char* kNeedsDataset = "a conversion needs a dataset, e.g. {\"format\":[…]}";

// Both variables are unset for the whole test, so a token or base address from the developer's
// shell cannot turn an expected failure into a success.
class RestFunctionsTest : public ::testing::Test {
 protected:
  ScopedEnv no_token_{"ZENTROVA_TOKEN", std::nullopt};
  ScopedEnv no_base_{"ZENTROVA_API_BASE", std::nullopt};
};

TEST_F(RestFunctionsTest, ResultsAsText) {
  ScriptedServer server({
      answer(201, R"({"roomId":" room-7 "})"),
      answer(200, R"({"recordingId":"rec-1","status":"starting"})"),
      answer(200, R"({"id":null})"),
      answer(200, ""),
      answer(202, R"({ "status" : "queued", "conversionId" : "c-1", "progress" : 0.50 })"),
      answer(200, R"({"conversions":[{"b":1,"a":{"d":true,"c":null}}],"total":1})"),
  });
  const std::string base = server.base_url();
  // The id arrives with blanks around it and is returned trimmed. The recording calls below then
  // send the trimmed form.
  EXPECT_EQ(rest_create_room(kToken, base, 10), TeleopResult<std::string>("room-7"));
  EXPECT_EQ(rest_start_cloud_recording(kToken, base, "room-7", "", 10),
            TeleopResult<std::string>("rec-1"));
  // A null id in a successful response gives success with empty text, not an error.
  EXPECT_EQ(rest_start_cloud_recording(kToken, base, "room-7", R"({"format":["lerobot"]})", 10),
            TeleopResult<std::string>(""));
  EXPECT_EQ(rest_end_cloud_recording(kToken, base, "room-7", 10), TeleopResult<std::string>(""));
  // The object is written out again with sorted keys, no spaces and normalised numbers, so 0.50
  // becomes 0.5. Callers can compare the text directly.
  EXPECT_EQ(
      rest_start_conversion(kToken, base, "rec-1", R"( {"format":["lerobot"]} )", 10),
      TeleopResult<std::string>(R"({"conversionId":"c-1","progress":0.5,"status":"queued"})"));
  // Just the array is returned and the total is dropped. Keys are sorted at every depth, as the
  // nested "a" object shows.
  EXPECT_EQ(rest_list_conversions(kToken, base, "rec-1", 10),
            TeleopResult<std::string>(R"([{"a":{"c":null,"d":true},"b":1}])"));

  server.stop();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].body, R"({"roomId":"room-7"})");
  // The dataset text is parsed and embedded as an object, not sent as a quoted string. With an
  // empty dataset, in the request before, the field is left out.
  EXPECT_EQ(reqs[2].body, R"({"dataset":{"format":["lerobot"]},"roomId":"room-7"})");
  EXPECT_EQ(reqs[3].target, "/ai/v1/teleop-recordings/end");
  EXPECT_EQ(reqs[4].target, "/ai/v1/teleop-recordings/rec-1/convert");
  EXPECT_EQ(reqs[4].body, R"({"dataset":{"format":["lerobot"]}})");
  EXPECT_EQ(reqs[5].method, "GET");
  // The token is the whole header value, with no scheme word in front of it.
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), kToken);
}

TEST_F(RestFunctionsTest, EveryRestFailureIsAnApiErrorWithTheErrorText) {
  ScriptedServer server({
      answer(401, R"({"code":4001,"message":"unauthorized"})"),
      answer(404, R"({"message":"no such room"})"),
      answer(200, R"({"id":"a","recordingId":"b"})"),
      answer(200, R"({"roomId":5})"),
  });
  const std::string base = server.base_url();
  // The text is built from the operation, the HTTP status, the code if there is one, the server's
  // message and, for this 401, a hint about the token.
  EXPECT_EQ(rest_create_room(kToken, base, 10).error(),
            TeleopError::api("create room failed: HTTP 401 (code 4001) unauthorized -- the API "
                             "token is invalid or expired"));
  EXPECT_EQ(rest_end_cloud_recording(kToken, base, "r", 10).error(),
            TeleopError::api("stop cloud recording failed: HTTP 404 no such room"));
  // "id" and "recordingId" are two spellings of one field, so a response holding both is rejected
  // as a duplicate instead of one being picked.
  EXPECT_EQ(
      rest_start_cloud_recording(kToken, base, "r", "", 10).error(),
      TeleopError::api("start cloud recording failed: unreadable response: duplicate field `id`"));
  EXPECT_EQ(rest_create_room(kToken, base, 10).error(),
            TeleopError::api(R"(create room failed: no roomId in response: {"roomId":5})"));
  // An id becomes part of the request path, where a slash or ".." would change the target. It is
  // refused before anything is sent, and blanks are trimmed before the check.
  EXPECT_EQ(rest_list_conversions(kToken, base, "a/b", 10).error(),
            TeleopError::api(R"(list conversions failed: "a/b" is not a usable id)"));
  EXPECT_EQ(rest_start_conversion(kToken, base, " .. ", R"({"f":1})", 10).error(),
            TeleopError::api(R"(start conversion failed: ".." is not a usable id)"));
  EXPECT_EQ(rest_create_room(kToken, "http://api.example.com", 10).error().kind,
            TeleopErrorKind::Api);
  const auto no_token =
      TeleopError::api("authorize failed: no API token: pass one or set ZENTROVA_TOKEN");
  // A token of blanks counts as missing, the same as an empty one.
  EXPECT_EQ(rest_create_room(" ", base, 10).error(), no_token);
  EXPECT_EQ(rest_end_cloud_recording("", base, "r", 10).error(), no_token);
  EXPECT_EQ(rest_list_conversions("", base, "rec", 10).error(), no_token);
  // An Api error shows its text alone.
  EXPECT_EQ(no_token.message(), no_token.detail);
  server.stop();
  // Four answers, four requests: the refused ids, the plain http address and the missing tokens
  // did not reach the server.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(RestFunctionsTest, CheckOrderOfTokenAndDataset) {
  ScriptedServer server;
  const std::string base = server.base_url();
  const auto no_token =
      TeleopError::api("authorize failed: no API token: pass one or set ZENTROVA_TOKEN");

  // Starting a recording: the token first, then the dataset.
  EXPECT_EQ(rest_start_cloud_recording("", base, "r", "{nope", 10).error(), no_token);
  auto bad = rest_start_cloud_recording(kToken, base, "r", "{nope", 10);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, TeleopErrorKind::Config);
  EXPECT_TRUE(bad.error().detail.starts_with("dataset is not JSON: ")) << bad.error().message();
  EXPECT_TRUE(bad.error().message().starts_with("config: dataset is not JSON: "));

  // Starting a conversion: the dataset first, even without a token.
  for (const char* dataset : {"", "   ", "{}", "[]", "[1]", "3", "\"x\"", "null"}) {
    // Blank text, an empty object and values that are not objects share one message, and it is the
    // same with and without a token.
    SCOPED_TRACE(dataset);
    EXPECT_EQ(rest_start_conversion("", base, "rec", dataset, 10).error(),
              TeleopError::config(kNeedsDataset));
    EXPECT_EQ(rest_start_conversion(kToken, base, "rec", dataset, 10).error(),
              TeleopError::config(kNeedsDataset));
  }
  auto unparsable = rest_start_conversion("", base, "rec", "{\"format\":", 10);
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().kind, TeleopErrorKind::Config);
  EXPECT_TRUE(unparsable.error().detail.starts_with("dataset is not JSON: "));
  // An object with one key passes the dataset check even though its list is empty, so the missing
  // token is what gets reported.
  EXPECT_EQ(rest_start_conversion("", base, "rec", R"({"format":[]})", 10).error(), no_token);

  server.stop();
  // Every check in this test comes before the first connection.
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(RestFunctionsTest, TokenAndBaseFromTheEnvironment) {
  ScriptedServer server({answer(200, R"({"roomId":"env-room"})")});
  ScopedEnv token("ZENTROVA_TOKEN", std::string(" ") + kToken + "\n");
  ScopedEnv base("ZENTROVA_API_BASE", server.base_url() + "/");
  // An empty token and a blank base both fall back to the environment. The token is trimmed there,
  // and the base loses its final slash, so the target is not "//v2/rooms".
  EXPECT_EQ(rest_create_room("", " ", 0), TeleopResult<std::string>("env-room"));
  server.stop();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), kToken);
  EXPECT_EQ(server.requests()[0].target, "/v2/rooms");
}

TEST_F(RestFunctionsTest, TheTokenStaysOutOfErrors) {
  // The server echoes the token in its message, so the error text has to mask it as *** instead of
  // passing the message through.
  ScriptedServer server({answer(403, std::string(R"({"message":"bad )") + kToken + "\"}")});
  auto r = rest_create_room(kToken, server.base_url(), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TeleopError::api("create room failed: HTTP 403 bad ***"));
  // Here the token sits in the host name of a refused address, a second way it could slip into an
  // error.
  auto insecure = rest_create_room(kToken, std::string("http://") + kToken + ".example.com", 10);
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.error().detail.find(kToken), std::string::npos) << insecure.error().message();
}

}  // namespace
}  // namespace teleop::rest_functions_test

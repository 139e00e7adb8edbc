/*
 * Runs redact_message over a table of signaling texts and compares the whole result, so the text
 * around a masked value must come through unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "room/signaling/redact.hpp"

namespace teleop::room::redact_message_test {
namespace {

TEST(RedactMessage, MasksIcePasswordsTurnCredentialsAndTheSecret) {
  // Escapes belong to a quoted value: s\"3 is masked whole and not cut at the inner quote. An
  // empty credential still becomes ***, and a password without its closing quote is masked to the
  // end of the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"iceParameters":{"password":"74416f2b","usernameFragment":"dd12"}})",
       R"({"iceParameters":{"password":"***","usernameFragment":"dd12"}})"},
      {R"([{"urls":"turn:t","username":"u","credential":"s\"3"},{"credential":""}])",
       R"([{"urls":"turn:t","username":"u","credential":"***"},{"credential":"***"}])"},
      {"{\"sdp\":\"v=0\\r\\na=ice-ufrag:ab\\r\\na=ice-pwd:xyz123\\r\\nm=audio\"}",
       "{\"sdp\":\"v=0\\r\\na=ice-ufrag:ab\\r\\na=ice-pwd:***\\r\\nm=audio\"}"},
      {"a=ice-pwd:raw\r\na=setup:actpass", "a=ice-pwd:***\r\na=setup:actpass"},
      {"wss://h/?roomId=r&secret=tok&mode=X", "wss://h/?roomId=r&secret=***&mode=X"},
      {R"({"password":"cut-off)", R"({"password":"***)"},
      {"nothing here", "nothing here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_message(in), want) << in;
}

}  // namespace
}  // namespace teleop::room::redact_message_test

/*
 * Checks that a JSON value becomes an episode start, an episode end or a status only when its op,
 * and for an episode request its action, is recognised. Each table row is read with read_json,
 * passed to parse_rec_message and compared with a whole expected message, or with nullopt for
 * anything else. A second test builds requests with episode_request_json and feeds them to the
 * same parser, so both sides must agree on key names.
 */
#include "core/protocol/rec_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace teleop::rec_message_test {
namespace {

using rec_message::EpisodeEnd;
using rec_message::EpisodeStart;
using rec_message::Status;

// An optional field of the wrong type counts as missing and does not reject the message: task 5
// gives an empty task, success "yes" gives nullopt.
TEST(RecMessage, ParsesWhatPeersActOnAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<RecMessage> parsed;
  };
  const Case cases[] = {
      {R"({"op":"ep_req","action":"start","task":"pick"})", EpisodeStart{"pick"}},
      {R"({"op":"ep_req","action":"start"})", EpisodeStart{""}},
      {R"({"op":"ep_req","action":"start","task":5})", EpisodeStart{""}},
      {R"({"op":"ep_req","action":"end","success":true})", EpisodeEnd{true}},
      {R"({"op":"ep_req","action":"end","success":false})", EpisodeEnd{false}},
      {R"({"op":"ep_req","action":"end","success":"yes"})", EpisodeEnd{std::nullopt}},
      {R"({"op":"ep_req","action":"end","success":null,"task":"x"})", EpisodeEnd{std::nullopt}},
      {R"({"op":"ep_req","action":"pause"})", std::nullopt},
      {R"({"op":"ep_req","action":"START"})", std::nullopt},
      {R"({"op":"ep_req"})", std::nullopt},
      {R"({"op":"ep_req","action":1})", std::nullopt},
      {R"({"op":"status","state":"running","recording_id":"rec-9","detail":"ok"})",
       Status{"running", "rec-9", "ok"}},
      {R"({"op":"status","state":"failed"})", Status{"failed", std::nullopt, std::nullopt}},
      {R"({"op":"status","state":3,"recording_id":null})",
       Status{std::nullopt, std::nullopt, std::nullopt}},
      {R"({"op":"ev","kind":"episode_start","episode_id":"e1"})", std::nullopt},
      {R"({"op":7})", std::nullopt},
      {R"({"action":"start"})", std::nullopt},
      {R"(["op","status"])", std::nullopt},
      {R"("status")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto json = read_json(c.text);
    // Every row is valid JSON, so a nullopt below comes from parse_rec_message and not from the
    // reader.
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(parse_rec_message(*json), c.parsed);
  }
}

TEST(RecMessage, EpisodeRequestIsReadBackByThePeerItGoesTo) {
  EXPECT_EQ(write_json(episode_request_json("start", "pick", std::nullopt)),
            R"({"action":"start","op":"ep_req","success":null,"task":"pick"})");
  EXPECT_EQ(parse_rec_message(episode_request_json("start", "pick", std::nullopt)),
            RecMessage(EpisodeStart{"pick"}));
  EXPECT_EQ(parse_rec_message(episode_request_json("end", "", false)),
            RecMessage(EpisodeEnd{false}));
  // The builder takes any action text; the parser is what turns "rewind" down.
  EXPECT_EQ(parse_rec_message(episode_request_json("rewind", "", true)), std::nullopt);
}

}  // namespace
}  // namespace teleop::rec_message_test

/*
 * Checks how Meeting::make turns a MeetingConfig into a room client setup and a local participant:
 * which members it insists on, what it fills in when one is absent, and how the mode decides the
 * media flags. Most tests go through try_make, whose builder records the setup it is handed and
 * returns a fake link in place of a room client. They then read the client configuration back from
 * the meeting and compare it with what went in. The last two tests call Meeting::make themselves,
 * to see a failing builder and an environment without an executor.
 */
#include <gtest/gtest.h>

#include <string>

#include "room/meeting/meeting.hpp"
#include "room/meeting/meeting_fixture.hpp"

namespace teleop::room::test_meeting::meeting_config_test {
namespace {

// Lower-case hyphenated 8-4-4-4-12 hex, version 4, variant 10xx.
bool is_uuid_v4(const std::string& text) {
  // Must come first: the fixed indexes 14 and 19 read at the end are in range only for a text of
  // this length.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth; a
  // variant of binary 10xx leaves only 8, 9, a and b there.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

class MeetingConfigTest : public MeetingFixture {
 protected:
  // The registry is reached through free functions and belongs to no meeting, so tracks from an
  // earlier test would still be in it.
  void SetUp() override { peer_registry_clear_for_tests(); }

  // Sets `events` before calling make, because the builder reads that member when it runs: the
  // fake link and the meeting's subscription have to share one event source. A second call in the
  // same test replaces `events`, and its builder run overwrites seen_setup.
  Result<std::shared_ptr<Meeting>, SdkError> try_make(MeetingConfig config) {
    events = make_room_events();
    MeetingEnvironment env;
    env.executor = runtime.executor();
    env.room_client_builder = [this](RoomClientSetup setup) -> Result<RoomClientParts, SdkError> {
      // Recorded before anything is built, so an empty seen_setup means that make returned without
      // reaching the builder.
      seen_setup = setup;
      RoomClientParts parts;
      parts.link = std::make_shared<FakeRoomLink>(events);
      parts.events.emplace(events->subscribe(setup.executor));
      return parts;
    };
    return Meeting::make(std::move(config), std::move(env));
  }
};

// With both members empty the error names the token, which shows the order of the checks. Nothing
// resets seen_setup between the cases, so it has to stay empty through all three.
TEST_F(MeetingConfigTest, RequiredMembersAreCheckedTokenFirst) {
  struct Case {
    const char* token;
    const char* meeting_id;
    const char* error;
  };
  for (const auto& c : {Case{"", "", "Invalid meeting configuration: token is required"},
                        Case{"", "room", "Invalid meeting configuration: token is required"},
                        Case{"t", "", "Invalid meeting configuration: meeting_id is required"}}) {
    MeetingConfig config;
    config.token = c.token;
    config.meeting_id = c.meeting_id;
    auto made = try_make(std::move(config));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, SdkError::Kind::InvalidMeetingConfigError);
    EXPECT_EQ(made.error().message(), c.error);
    EXPECT_FALSE(seen_setup.has_value()) << "no room client is built for a bad configuration";
  }
}

TEST_F(MeetingConfigTest, AbsentMembersGetTheirDefaults) {
  MeetingConfig config;
  config.token = "t";
  config.meeting_id = "room";
  auto made = try_make(std::move(config));
  ASSERT_TRUE(made);
  const RoomClientConfig& client = (*made)->room_client_setup().client;
  EXPECT_EQ(client.display_name, "Zentrova User");
  EXPECT_EQ(client.peer_type, "normal");
  EXPECT_EQ(client.signaling_base_url, kDefaultSignalingBaseUrl);
  EXPECT_EQ(client.credentials.room_id, "room");
  // participant_id was left unset, so the id is generated. The next check makes sure that the
  // client and the local participant got the same one, not one each.
  EXPECT_TRUE(is_uuid_v4(client.peer_id)) << client.peer_id;
  EXPECT_EQ((*made)->local_participant()->id(), client.peer_id);
  EXPECT_TRUE((*made)->local_participant()->is_local());
  EXPECT_FALSE((*made)->local_participant()->is_agent());
  EXPECT_TRUE((*made)->participants().empty());

  MeetingConfig empty_id;
  empty_id.token = "t";
  empty_id.meeting_id = "room";
  // Set but empty is not the same as unset: only an unset id is replaced by a generated one.
  empty_id.participant_id = "";
  auto second = try_make(std::move(empty_id));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->local_participant()->id(), "") << "a present id is used unchanged";
}

TEST_F(MeetingConfigTest, ModeDecidesMediaFlagsAndForcesMicAndWebcam) {
  struct Case {
    MeetingMode mode;
    bool sends;
    bool has_media;
  };
  for (const auto& c :
       {Case{MeetingMode::CONFERENCE, true, true}, Case{MeetingMode::VIEWER, false, true},
        Case{MeetingMode::SEND_AND_RECV, true, true}, Case{MeetingMode::RECV_ONLY, false, true},
        Case{MeetingMode::SIGNALLING_ONLY, false, false}}) {
    MeetingConfig config = basic_config();
    config.mode = c.mode;
    // Both are asked for in every case, so a false result below can come only from the mode.
    // VIEWER, for example, gives can_produce false, can_consume true, and microphone and webcam
    // off.
    config.mic_enabled = true;
    config.webcam_enabled = true;
    auto made = try_make(std::move(config));
    ASSERT_TRUE(made);
    const RoomClientConfig& client = (*made)->room_client_setup().client;
    EXPECT_EQ(client.can_produce, c.sends) << meeting_mode_text(c.mode);
    EXPECT_EQ(client.can_consume, c.has_media) << meeting_mode_text(c.mode);
    EXPECT_EQ(client.mic_enabled, c.sends) << meeting_mode_text(c.mode);
    EXPECT_EQ(client.webcam_enabled, c.sends) << meeting_mode_text(c.mode);
    EXPECT_EQ(client.credentials.mode, c.mode) << meeting_mode_text(c.mode);
    EXPECT_EQ((*made)->local_participant()->mode(), meeting_mode_text(c.mode));
  }
}

TEST_F(MeetingConfigTest, OnlyTheExactPeerTypeAgentMarksAnAgent) {
  for (const auto& [type, agent] : {std::pair{"agent", true}, std::pair{"Agent", false},
                                    std::pair{"AGENT", false}, std::pair{"normal", false}}) {
    MeetingConfig config = basic_config();
    config.peer_type = type;
    auto made = try_make(std::move(config));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->local_participant()->is_agent(), agent) << type;
  }
}

TEST_F(MeetingConfigTest, SdkMetadataBuilderReplacesTheValue) {
  MeetingConfig config = basic_config();
  config.sdk_metadata = Json{{"old", 1}};
  config.meta_data = Json{{"robot", "arm-1"}};
  // The builder swaps the whole value instead of merging: "old" is gone afterwards, while
  // meta_data, a separate member, is untouched.
  auto made = try_make(std::move(config).with_sdk_metadata(Json{{"sdk", "teleop"}}));
  ASSERT_TRUE(made);
  const RoomClientConfig& client = (*made)->room_client_setup().client;
  EXPECT_EQ(client.sdk_metadata, (Json{{"sdk", "teleop"}}));
  EXPECT_EQ(client.meta_data, (Json{{"robot", "arm-1"}}));
  EXPECT_EQ((*made)->local_participant()->meta_data(), (Json{{"robot", "arm-1"}}));
  EXPECT_EQ(client.credentials.token, "secret-token");
}

TEST_F(MeetingConfigTest, TwoMeetingsShareNoState) {
  // Both meetings get equal configurations and the same executor, so a difference below can come
  // only from objects made for each meeting.
  auto a = try_make(basic_config());
  auto b = try_make(basic_config());
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->room_client(), (*b)->room_client());
  EXPECT_NE((*a)->pubsub(), (*b)->pubsub());
  EXPECT_NE((*a)->local_participant(), (*b)->local_participant());
}

TEST_F(MeetingConfigTest, ABuilderFailureIsReturned) {
  MeetingEnvironment env;
  env.executor = runtime.executor();
  env.room_client_builder = [](RoomClientSetup) -> Result<RoomClientParts, SdkError> {
    // The text before the colon in the expected message comes from the error kind; "no engine" is
    // the detail, passed through make unchanged.
    return err(SdkError::make(SdkError::Kind::MeetingInitializationError, "no engine"));
  };
  auto made = Meeting::make(basic_config(), std::move(env));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Meeting initialization error: no engine");
}

TEST_F(MeetingConfigTest, AMeetingNeedsAnExecutor) {
  // The configuration is the one the other tests build meetings from, so the refusal is due to the
  // environment and has the initialization kind, not the configuration kind.
  auto made = Meeting::make(basic_config(), MeetingEnvironment{});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, SdkError::Kind::MeetingInitializationError);
}

}  // namespace
}  // namespace teleop::room::test_meeting::meeting_config_test

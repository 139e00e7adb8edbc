#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "room/client/room_client.hpp"
#include "room/client/session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/private_network.hpp"
#include "support/room_standin.hpp"

namespace teleop::room::join_request_test {
namespace {

// Fills in the peer id and display name only when the caller left them empty, so a test sets just
// the members it is about.
std::shared_ptr<RoomClient> make_client(RoomClientConfig config = {}) {
  if (config.peer_id.empty()) config.peer_id = "me";
  if (config.display_name.empty()) config.display_name = "Robot";
  return RoomClient::create(std::move(config), make_room_events());
}

TEST(JoinRequestData, KeysGoOutInByteOrderWithNullsForWhatIsMissing) {
  auto client = make_client();
  // The nullopt stands for receive capabilities that are not known, and goes out as
  // "rtpCapabilities":null instead of being left out.
  const auto text = write_json(join_request_data(*client, std::nullopt, MeetingMode::RECV_ONLY));
  EXPECT_EQ(text,
            R"({"autoConsume":true,"device":"Unknown","deviceInfo":{"platform":"server",)"
            R"("sdkMetadata":null,"sdkType":"cpp","sdkVersion":"0.0.1-beta.5"},)"
            R"("displayName":"Robot","metaData":null,"mode":"RECV_ONLY","rtpCapabilities":null,)"
            R"("sctpCapabilities":{"numStreams":{"MIS":1024,"OS":1024}}})");
}

// The join request as the room receives it: every member from the client's own settings
// and the fixed values, the receive capabilities in the documented shape.
TEST(JoinRequestData, TheRoomReceivesTheDocumentedJoinData) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  teleop::testing::RoomStandIn standin;
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  auto config = test_session::standin_config(standin, "p1", MeetingMode::SIGNALLING_ONLY);
  // The default is true, as the test above shows, so false proves that the setting itself reaches
  // the room.
  config.auto_consume = false;
  config.meta_data = Json{{"role", "follower"}};
  config.sdk_metadata = Json{{"sdk", "teleop"}};
  auto client = RoomClient::create(config, make_room_events());
  ASSERT_TRUE(test_session::run(rt, client->run_join())) << standin.log();
  auto joins = standin.requests("p1", "join");
  ASSERT_EQ(joins.size(), 1u);
  Json data = joins[0]["data"];
  // Copied out before the erase: the capabilities get looser checks below, while the rest must
  // match exactly.
  const Json capabilities = data["rtpCapabilities"];
  data.erase("rtpCapabilities");
  EXPECT_EQ(data, nlohmann::json::parse(
                      R"({"autoConsume":false,"device":"Unknown",)"
                      R"("deviceInfo":{"platform":"server","sdkMetadata":{"sdk":"teleop"},)"
                      R"("sdkType":"cpp","sdkVersion":"0.0.1-beta.5"},)"
                      R"("displayName":"Robot p1","metaData":{"role":"follower"},)"
                      R"("mode":"SIGNALLING_ONLY",)"
                      R"("sctpCapabilities":{"numStreams":{"MIS":1024,"OS":1024}}})"));
  // The device's receive capabilities: every member written, absent ones as null.
  ASSERT_TRUE(capabilities.is_object()) << capabilities.dump();
  ASSERT_TRUE(capabilities["codecs"].is_array());
  // At least one codec is required, while headerExtensions below only has to be an array.
  ASSERT_FALSE(capabilities["codecs"].empty());
  bool vp8 = false;
  for (const auto& codec : capabilities["codecs"]) {
    // Comparing the full key list catches a member that was dropped for having no value as well as
    // an extra one.
    std::vector<std::string> keys;
    for (const auto& [key, value] : codec.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"channels", "clockRate", "mimeType", "parameters",
                                              "preferredPayloadType", "rtcpFeedback"}))
        << codec.dump();
    // VP8 may stand anywhere in the list.
    vp8 = vp8 || codec["mimeType"] == "video/VP8";
  }
  EXPECT_TRUE(vp8) << capabilities.dump();
  ASSERT_TRUE(capabilities["headerExtensions"].is_array());
  for (const auto& extension : capabilities["headerExtensions"]) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : extension.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"direction", "kind", "preferredEncrypt",
                                              "preferredId", "uri"}))
        << extension.dump();
  }
  test_session::run(rt, client->leave());

  // A client's own device information replaces the default object whole.
  config.peer_id = "p2";
  // sdk_metadata is still set in this reused config, yet it must not appear: with its own
  // device_info the client sends only {"os":"linux"}, without platform, sdkType or sdkVersion.
  config.device_info = Json{{"os", "linux"}};
  auto with_device = RoomClient::create(config, make_room_events());
  ASSERT_TRUE(test_session::run(rt, with_device->run_join())) << standin.log();
  // Requests are looked up by peer id, so the earlier join of "p1" does not count here.
  joins = standin.requests("p2", "join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["data"]["deviceInfo"], Json({{"os", "linux"}}));
  test_session::run(rt, with_device->leave());
}

// Only the MIME type, clock rate, URI and preferred id are given values, so the other members in
// the searched text must show as null.
TEST(JoinRequestData, ReceiveCapabilitiesOfALoadedDeviceWriteAbsentMembersAsNull) {
  RtpCapabilities caps;
  RtpCodecCapability vp8;
  vp8.mime_type = "video/VP8";
  vp8.clock_rate = 90000;
  caps.codecs.push_back(vp8);
  RtpHeaderExtension mid;
  mid.uri = "urn:ietf:params:rtp-hdrext:sdes:mid";
  mid.preferred_id = 1;
  caps.header_extensions.push_back(mid);
  const auto text = write_json(write_rtp_capabilities(caps));
  EXPECT_NE(
      text.find(R"("channels":null,"clockRate":90000,"mimeType":"video/VP8","parameters":null)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"direction":null,"kind":null,"preferredEncrypt":null,"preferredId":1,)"),
            std::string::npos)
      << text;
}

TEST(PeersFromJoinResponse, ReadsWhatItCanAndSaysWhatItCannot) {
  teleop::testing::LogCapture capture("zentrova::room_client=warn");
  // Counts lines, not occurrences, and reads the capture anew on each call, so the counts add up
  // over the whole test.
  const auto count_containing = [&capture](std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  };

  // An empty array is a valid answer that means nobody else is in the room, so it must not warn.
  EXPECT_TRUE(peers_from_join_response(Json{{"peers", Json::array()}}).empty());
  EXPECT_TRUE(capture.lines().empty());

  // Three ways to lack the array: no member, a null member, and a response that is not an object.
  // Each gives an empty list and one warning, hence the 3.
  EXPECT_TRUE(peers_from_join_response(Json::object()).empty());
  EXPECT_TRUE(peers_from_join_response(Json{{"peers", nullptr}}).empty());
  EXPECT_TRUE(peers_from_join_response(Json::array()).empty());
  EXPECT_EQ(count_containing("the join response carried no `peers` array"), 3u);

  // The middle entry has no id and is skipped without losing the others, so "c" moves up to index
  // 1. A missing displayName does not cost a peer its place.
  auto peers = peers_from_join_response(
      Json{{"peers",
            {{{"id", "a"}, {"displayName", "A"}}, {{"displayName", "nobody"}}, {{"id", "c"}}}}});
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, "a");
  EXPECT_EQ(peers[0].display_name, "A");
  EXPECT_EQ(peers[1].id, "c");
  EXPECT_EQ(count_containing("join response listed a peer this SDK cannot read: "), 1u);
  EXPECT_EQ(count_containing("missing field `id`"), 1u);
}

}  // namespace
}  // namespace teleop::room::join_request_test

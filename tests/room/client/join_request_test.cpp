#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "room/client/room_client.hpp"
#include "support/log_capture.hpp"

namespace teleop::room {
namespace {

std::shared_ptr<RoomClient> make_client(RoomClientConfig config = {}) {
  if (config.peer_id.empty()) config.peer_id = "me";
  if (config.display_name.empty()) config.display_name = "Robot";
  return RoomClient::create(std::move(config), make_room_events());
}

TEST(JoinRequestData, KeysGoOutInByteOrderWithNullsForWhatIsMissing) {
  auto client = make_client();
  const auto text = write_json(join_request_data(*client, std::nullopt, MeetingMode::RECV_ONLY));
  EXPECT_EQ(text,
            R"({"autoConsume":true,"device":"Unknown","deviceInfo":{"platform":"server",)"
            R"("sdkMetadata":null,"sdkType":"cpp","sdkVersion":"0.0.1-beta.5"},)"
            R"("displayName":"Robot","metaData":null,"mode":"RECV_ONLY","rtpCapabilities":null,)"
            R"("sctpCapabilities":{"numStreams":{"MIS":1024,"OS":1024}}})");
}

TEST(JoinRequestData, CarriesTheClientsOwnValues) {
  RoomClientConfig config;
  config.auto_consume = false;
  config.meta_data = Json{{"role", "follower"}};
  config.sdk_metadata = Json{{"sdk", "teleop"}};
  auto with_sdk = make_client(config);
  auto data = join_request_data(*with_sdk, Json{{"codecs", Json::array()}}, MeetingMode::VIEWER);
  EXPECT_EQ(data["autoConsume"], false);
  EXPECT_EQ(data["metaData"], Json({{"role", "follower"}}));
  EXPECT_EQ(data["deviceInfo"]["sdkMetadata"], Json({{"sdk", "teleop"}}));
  EXPECT_EQ(data["rtpCapabilities"], Json({{"codecs", Json::array()}}));
  EXPECT_EQ(data["mode"], "VIEWER");

  config.device_info = Json{{"os", "linux"}};
  auto with_device = make_client(config);
  EXPECT_EQ(join_request_data(*with_device, std::nullopt, MeetingMode::CONFERENCE)["deviceInfo"],
            Json({{"os", "linux"}}));
}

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
  const auto count_containing = [&capture](std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  };

  EXPECT_TRUE(peers_from_join_response(Json{{"peers", Json::array()}}).empty());
  EXPECT_TRUE(capture.lines().empty());

  EXPECT_TRUE(peers_from_join_response(Json::object()).empty());
  EXPECT_TRUE(peers_from_join_response(Json{{"peers", nullptr}}).empty());
  EXPECT_TRUE(peers_from_join_response(Json::array()).empty());
  EXPECT_EQ(count_containing("the join response carried no `peers` array"), 3u);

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
}  // namespace teleop::room

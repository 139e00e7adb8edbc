// A camera published with three simulcast layers through the room stand-in, on the engine
// adapter end to end: the room client adds the layers to its sender, the produce request
// lists one encoding per layer with its RID and maximum bitrate, the stand-in receives each
// layer as its own SSRC carrying its RID, and a second room client (a webrtcbin receiver)
// decodes the one layer the stand-in forwards, at that layer's size.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/codec_track.hpp"
#include "engine/frames.hpp"
#include "engine/gst/peer_fixture.hpp"
#include "engine/gst/stack_factory.hpp"
#include "engine/gst/stack_tracks.hpp"
#include "engine/remote_video.hpp"
#include "room/client/room_client.hpp"
#include "room/client/session_fixture.hpp"
#include "room/tracer/room_events.hpp"
#include "support/eventually.hpp"
#include "support/room_standin.hpp"

namespace teleop::room::simulcast_standin_checks {
namespace {

using namespace std::chrono_literals;
using engine::MediaKind;
using teleop::testing::eventually;
using test_session::run;

// One layer of the camera: its own encoder at its own size, the track's ids and its RID.
struct Layer {
  Layer(std::uint32_t w, std::uint32_t h, const std::string& rid) : w(w), h(h) {
    auto t = engine::CodecTrack::create_layer(w, h, 15, "cam", "cam-stream", rid);
    EXPECT_TRUE(t.ok());
    codec = *t;
    local = engine::gst::StackLocalTrack::create(codec->track, MediaKind::Video,
                                                 [this] { codec->request_keyframe(); });
  }
  void send(std::uint32_t n) {
    auto bytes = codec->encode_frame(engine::testing::i420_picture(w, h, n), n, n == 0);
    ASSERT_TRUE(bytes.ok());
    if (bytes->empty()) return;
    engine::MediaSample s;
    s.data = *bytes;
    s.duration = codec->frame_duration;
    ASSERT_TRUE(codec->track->write_sample(s).ok());
  }
  std::uint32_t w, h;
  std::shared_ptr<engine::CodecTrack> codec;
  std::shared_ptr<engine::gst::StackLocalTrack> local;
};

std::shared_ptr<RoomClient> client_on_engine(const teleop::testing::RoomStandIn& standin,
                                             const std::string& peer, MeetingMode mode,
                                             std::shared_ptr<RoomEvents> events) {
  auto config = test_session::standin_config(standin, peer, mode);
  config.engine = std::make_shared<engine::gst::StackFactory>(engine::testing::loopback_options());
  config.mic_enabled = false;
  config.webcam_enabled = false;
  config.video_encoder_config = VideoEncoderConfig{5, 0};  // 2.7 Mbit/s at the top
  return RoomClient::create(std::move(config), std::move(events));
}

TEST(SimulcastThroughTheStandIn, ThreeLayersArePublishedAndTheForwardedOneIsDecoded) {
  teleop::testing::RoomStandIn standin({"--media"});
  ASSERT_TRUE(standin.ready()) << standin.log();
  RoomRuntime rt;
  auto viewer_events = make_room_events();
  auto receiver = viewer_events->subscribe(rt.executor());
  auto viewer = client_on_engine(standin, "viewer", MeetingMode::RECV_ONLY, viewer_events);
  auto robot = client_on_engine(standin, "robot", MeetingMode::SEND_AND_RECV, make_room_events());
  ASSERT_TRUE(run(rt, viewer->run_join())) << standin.log();
  ASSERT_TRUE(run(rt, robot->run_join())) << standin.log();

  // The layers from the lowest up: the order of their bitrates in the produce request.
  Layer low(160, 90, "l"), mid(320, 180, "m"), high(480, 270, "h");
  auto produced =
      run(rt, robot->produce_track(Json::object(), low.local, {mid.local, high.local}, "video"));
  ASSERT_TRUE(produced) << produced.error().message() << "\n" << standin.log();
  EXPECT_EQ(run(rt, (*produced)->rtp_sender->encoding_count()), 3U);

  const auto requests = standin.requests("robot", "produce");
  ASSERT_EQ(requests.size(), 1U);
  const auto& encodings = requests[0]["data"]["rtpParameters"]["encodings"];
  ASSERT_EQ(encodings.size(), 3U) << encodings.dump();
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"l", 540000}, {"m", 1080000}, {"h", 2700000}};
  std::set<std::uint32_t> ssrcs;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(encodings[i].value("rid", ""), expected[i].first) << encodings.dump();
    EXPECT_EQ(encodings[i].value("maxBitrate", 0U), expected[i].second) << encodings.dump();
    ssrcs.insert(encodings[i].value("ssrc", 0U));
  }
  EXPECT_EQ(ssrcs.size(), 3U) << encodings.dump();

  // The viewer is offered the camera; its track is the layer the stand-in forwards.
  std::shared_ptr<engine::RemoteTrack> track;
  std::unique_ptr<engine::RemoteVideo> video;
  std::set<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::uint32_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool decoded = eventually(
      [&] {
        while (!track) {
          auto item = receiver.try_recv();
          if (!item) return false;
          if (auto* e = std::get_if<RoomEvent>(&*item)) {
            if (auto* c = std::get_if<room_event::NewConsumer>(e)) track = c->track;
          }
        }
        if (!video) {
          auto* remote = track->as_any().get<engine::gst::StackRemoteTrack>();
          if (remote == nullptr) return false;
          auto rv = engine::RemoteVideo::create(track, false, 0);
          if (!rv.ok()) return false;
          video = std::move(*rv);
        }
        auto* remote = track->as_any().get<engine::gst::StackRemoteTrack>();
        while (auto p = remote->inner()->try_read()) {
          video->push_rtp_bytes(*p);
          while (auto f = video->next_frame()) sizes.insert({f->width, f->height});
        }
        return !sizes.empty();
      },
      [&] {
        if (std::chrono::steady_clock::now() < start + n * 66667us) return;
        low.send(n);
        mid.send(n);
        high.send(n);
        ++n;
      },
      20s, 2ms);
  ASSERT_TRUE(track) << standin.log();
  EXPECT_TRUE(decoded) << standin.log();
  EXPECT_EQ(sizes, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{480, 270}}));

  // The stand-in saw every layer as its own SSRC, each packet naming its layer's RID.
  const auto layers = standin.events_where([](const nlohmann::json& e) {
    return e.value("event", "") == "media" && e.value("what", "") == "first-layer-in";
  });
  std::set<std::string> seen;
  for (const auto& e : layers) {
    EXPECT_EQ(e["rid"], e["ridExtension"]) << e.dump();
    EXPECT_EQ(e["forwarded"].get<bool>(), e["rid"] == "h") << e.dump();
    EXPECT_TRUE(ssrcs.count(e["ssrc"].get<std::uint32_t>())) << e.dump();
    seen.insert(e["rid"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"l", "m", "h"})) << standin.log();
  run(rt, viewer->leave());
  run(rt, robot->leave());
}

}  // namespace
}  // namespace teleop::room::simulcast_standin_checks

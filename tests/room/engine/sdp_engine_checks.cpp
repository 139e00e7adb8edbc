// The SDP we write, applied by the engine adapter itself. Peer a plays this client's send
// transport (cameras and a data channel); peer b stands where the forwarding unit would:
// it gets the receive offer we write from a's producer parameters and a's ICE and DTLS
// values, and a gets the send answer we write from a's offer and b's values. The cameras'
// packets that b sees carry the SSRC, payload type and header-extension ids that the
// producer parameters name.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/codec_track.hpp"
#include "engine/frames.hpp"
#include "engine/gst/peer_fixture.hpp"
#include "engine/gst/stack_tracks.hpp"
#include "engine/rtp/capture_time.hpp"
#include "engine/rtp/rtp_packet.hpp"
#include "room/sdp/producer_params.hpp"
#include "room/sdp/remote_sdp.hpp"
#include "room/sdp/sdp_text.hpp"
#include "room/sdp/send_answer.hpp"

namespace teleop::room {
namespace {

using namespace std::chrono_literals;
using engine::IceCandidate;
using engine::MediaKind;
using engine::PeerConnectionState;
using engine::SessionDescription;
using teleop::testing::eventually;

// A camera on the sending peer: VP8 frames stamped with capture times.
struct Camera {
  Camera() {
    auto t = engine::CodecTrack::create(160, 120, 30);
    EXPECT_TRUE(t.ok());
    codec = *t;
    local = engine::gst::StackLocalTrack::create(codec->track, MediaKind::Video,
                                                 [this] { codec->request_keyframe(); });
  }
  void send(std::uint32_t n) {
    auto bytes = codec->encode_frame(engine::testing::i420_picture(160, 120, n), n, n == 0);
    ASSERT_TRUE(bytes.ok());
    if (bytes->empty()) return;
    engine::MediaSample s;
    s.data = *bytes;
    s.duration = codec->frame_duration;
    s.extensions.push_back(engine::abs_capture_time_extension(
        engine::ntp_from_unix_us(1'700'000'000'000'000ULL + n * 33'333ULL)));
    ASSERT_TRUE(codec->track->write_sample(s).ok());
  }
  std::shared_ptr<engine::CodecTrack> codec;
  std::shared_ptr<engine::gst::StackLocalTrack> local;
};

// The value of the first "a=<name>:" line of a text.
std::string attribute(std::string_view sdp, std::string_view name) {
  const std::string prefix = "a=" + std::string(name) + ":";
  for (const auto line : sdp_lines(sdp)) {
    if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
  }
  return {};
}

// A peer's side of a transport as the forwarding unit would describe it: ICE values and
// candidates, and the DTLS fingerprints of its description with the given role.
Json transport_of(std::string_view description, const std::vector<IceCandidate>& candidates,
                  std::string_view role) {
  Json list = Json::array();
  for (const auto& c : candidates) {
    std::string_view text = c.candidate;
    if (text.substr(0, 10) == "candidate:") text.remove_prefix(10);
    const auto t = split_ws(text);
    if (t.size() < 8 || t[6] != "typ") continue;
    list.push_back(Json{{"foundation", std::string(t[0])},
                        {"protocol", std::string(t[2])},
                        {"priority", parse_unsigned(t[3], 0xFFFFFFFF).value_or(0)},
                        {"ip", std::string(t[4])},
                        {"port", parse_unsigned(t[5], 0xFFFF).value_or(0)},
                        {"type", std::string(t[7])}});
  }
  Json dtls = extract_dtls_parameters(description);
  dtls["role"] = std::string(role);
  return Json{{"iceParameters", Json{{"usernameFragment", attribute(description, "ice-ufrag")},
                                     {"password", attribute(description, "ice-pwd")}}},
              {"iceCandidates", std::move(list)},
              {"dtlsParameters", std::move(dtls)}};
}

std::vector<std::string> mids_of_kind(std::string_view sdp, std::string_view kind) {
  std::vector<std::string> mids;
  bool in_kind = false;
  for (const auto line : sdp_lines(sdp)) {
    if (line.substr(0, 2) == "m=") in_kind = line.substr(2, kind.size()) == kind;
    if (in_kind && line.substr(0, 6) == "a=mid:") mids.emplace_back(line.substr(6));
  }
  return mids;
}

class SdpWithEngine : public engine::testing::PeerPair {
 protected:
  // What b saw of one camera.
  struct Seen {
    std::uint32_t ssrc = 0;
    std::set<std::uint8_t> payload_types;
    std::set<std::uint8_t> extension_ids;
    std::string mid_value;
    int packets = 0;
    int with_capture_time = 0;
  };

  // a offers `count` cameras and a data channel; b answers our offer; a takes our answer.
  // Returns the producer parameters read from a's offer, one per camera.
  std::vector<Json> connect_through_our_sdp(std::vector<Camera>& cameras) {
    std::vector<Json> produced;
    for (auto& camera : cameras) {
      auto sender = io.run(a->add_track(camera.local, {"cameras"}));
      EXPECT_TRUE(sender.ok()) << sender.error().message();
    }
    const engine::DataChannelInit lane{true, std::nullopt, std::nullopt, std::nullopt,
                                       std::uint16_t{0}};
    auto a_lane = io.run(a->create_data_channel("reliable", lane));
    auto b_lane = io.run(b->create_data_channel("reliable", lane));
    EXPECT_TRUE(a_lane.ok() && b_lane.ok());
    if (!a_lane.ok() || !b_lane.ok()) return {};
    lanes[0] = *a_lane;
    lanes[1] = *b_lane;
    lanes[1]->on_message([this](engine::DataChannelMessage m) {
      std::lock_guard lock(mutex);
      received_text.assign(m.data.begin(), m.data.end());
    });

    auto offer = io.run(a->create_offer());
    EXPECT_TRUE(offer.ok()) << offer.error().message();
    if (!offer.ok()) return {};
    EXPECT_TRUE(io.run(a->set_local_description(SessionDescription::offer(*offer))).ok());
    a_offer = *offer;
    EXPECT_TRUE(
        eventually([&] { return a_events.with([&] { return a_events.gathering_done; }); }, 10s));

    // b's offer: one section per producer, as the forwarding unit would relay it.
    RemoteSdp remote;
    const Json a_side =
        transport_of(a_offer, a_events.with([&] { return a_events.candidates; }), "server");
    remote.ice_parameters = a_side["iceParameters"];
    remote.ice_candidates = a_side["iceCandidates"];
    remote.dtls_parameters = a_side["dtlsParameters"];
    const auto mids = mids_of_kind(a_offer, "video");
    EXPECT_EQ(mids.size(), cameras.size()) << a_offer;
    for (std::size_t i = 0; i < mids.size(); ++i) {
      auto params = extract_rtp_params_from_offer(a_offer, "video", mids[i]);
      EXPECT_TRUE(params) << params.error().message();
      if (!params) return {};
      auto mid = remote.add_consumer_section("video", *params, "camera-" + std::to_string(i));
      EXPECT_TRUE(mid) << mid.error().message();
      produced.push_back(*params);
    }
    remote.add_datachannel_section(5000, 262144);
    auto b_offer = remote.build_offer();
    EXPECT_TRUE(b_offer) << b_offer.error().message();
    if (!b_offer) return {};
    auto r = io.run(b->set_remote_description(SessionDescription::offer(*b_offer)));
    EXPECT_TRUE(r.ok()) << r.error().message() << "\n" << *b_offer;
    auto b_answer = io.run(b->create_answer());
    EXPECT_TRUE(b_answer.ok()) << b_answer.error().message();
    if (!b_answer.ok()) return {};
    EXPECT_TRUE(io.run(b->set_local_description(SessionDescription::answer(*b_answer))).ok());
    EXPECT_TRUE(
        eventually([&] { return b_events.with([&] { return b_events.gathering_done; }); }, 10s));

    // a's answer, written in the forwarding unit's name from b's values.
    const Json b_side =
        transport_of(*b_answer, b_events.with([&] { return b_events.candidates; }), "client");
    auto answer = build_send_answer_sdp(a_offer, b_side);
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer) return {};
    a_answer = *answer;
    r = io.run(a->set_remote_description(SessionDescription::answer(a_answer)));
    EXPECT_TRUE(r.ok()) << r.error().message() << "\n" << a_answer;
    return produced;
  }

  // Sends frames from every camera until b has packets of each, then reads them.
  std::map<std::string, Seen> stream(std::vector<Camera>& cameras,
                                     const std::vector<Json>& produced) {
    std::map<std::string, Seen> seen;
    std::uint32_t n = 0;
    // The adapter offers no mid extension today; when it does, its value is checked too.
    const auto mid_id = find_extension_id(produced.front(), kMidExtensionUri);
    const auto capture_id = find_extension_id(produced.front(), kAbsCaptureTimeUri);
    EXPECT_TRUE(capture_id) << produced.front().dump();
    eventually(
        [&] {
          for (const auto& track : b_events.with([&] { return b_events.tracks; })) {
            auto* st = track->as_any().get<engine::gst::StackRemoteTrack>();
            if (st == nullptr) continue;
            while (auto bytes = st->inner()->try_read()) {
              auto packet = engine::parse_rtp(*bytes);
              if (!packet.ok()) continue;
              Seen& s = seen[st->inner()->mid()];
              s.ssrc = packet->header.ssrc;
              s.payload_types.insert(packet->header.payload_type);
              for (const auto& e : packet->header.extensions) s.extension_ids.insert(e.id);
              if (const auto* mid = mid_id ? packet->header.extension(*mid_id) : nullptr) {
                s.mid_value.assign(mid->begin(), mid->end());
              }
              if (capture_id && engine::read_abs_capture_time(*packet, *capture_id)) {
                ++s.with_capture_time;
              }
              ++s.packets;
            }
          }
          if (seen.size() < cameras.size()) return false;
          for (const auto& [mid, s] : seen) {
            if (s.packets < 5) return false;
          }
          return true;
        },
        [&] {
          for (auto& camera : cameras) camera.send(n);
          ++n;
          std::this_thread::sleep_for(25ms);
        },
        15s, 1ms);
    return seen;
  }

  static std::optional<std::uint8_t> find_extension_id(const Json& params, std::string_view uri) {
    for (const auto& e : params.at("headerExtensions")) {
      if (e.at("uri") == uri) return e.at("id").get<std::uint8_t>();
    }
    return std::nullopt;
  }

  std::string a_offer;
  std::string a_answer;
  std::shared_ptr<engine::DataChannel> lanes[2];
  std::mutex mutex;
  std::string received_text;
};

class SdpWithEngineCameras : public SdpWithEngine,
                             public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SdpWithEngineCameras, AdapterTakesOurAnswerAndPacketsMatchProducerParameters) {
  std::vector<Camera> cameras(GetParam());
  const auto produced = connect_through_our_sdp(cameras);
  ASSERT_EQ(produced.size(), cameras.size());
  // Every section of a's offer is accepted: none on port 0 in the answer a took, and each
  // transceiver keeps its mid.
  EXPECT_EQ(a_answer.find(" 0 UDP/"), std::string::npos) << a_answer;
  std::set<std::string> transceiver_mids;
  for (const auto& t : io.run(a->get_transceivers())) {
    if (t.mid) transceiver_mids.insert(*t.mid);
  }
  for (const auto& mid : mids_of_kind(a_offer, "video")) {
    EXPECT_TRUE(transceiver_mids.contains(mid)) << mid;
  }
  ASSERT_TRUE(connected()) << engine::display(a->connection_state()) << " / "
                           << engine::display(b->connection_state()) << " ("
                           << engine::testing::network_note() << ")";

  // The data channel of the application section carries a message.
  ASSERT_TRUE(
      eventually([&] { return lanes[0]->ready_state() == engine::DataChannelState::Open; }, 10s));
  ASSERT_TRUE(io.run(lanes[0]->send_text("through our SDP")).ok());
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return received_text == "through our SDP";
      },
      10s));

  // Every camera's packets, as b sees them, carry what its producer parameters name.
  const auto seen = stream(cameras, produced);
  ASSERT_EQ(seen.size(), cameras.size());
  std::set<std::uint32_t> ssrcs;
  for (const auto& params : produced) {
    const auto mid = params.at("mid").get<std::string>();
    SCOPED_TRACE("camera " + mid);
    ASSERT_TRUE(seen.contains(mid));
    const Seen& s = seen.at(mid);
    EXPECT_GE(s.packets, 5);
    EXPECT_EQ(s.ssrc, params.at("encodings")[0].at("ssrc").get<std::uint32_t>()) << params.dump();
    ssrcs.insert(s.ssrc);
    EXPECT_EQ(s.payload_types,
              std::set<std::uint8_t>{params.at("codecs")[0].at("payloadType").get<std::uint8_t>()});
    EXPECT_EQ(params.at("codecs")[0].at("mimeType"), "video/VP8");
    std::set<std::uint8_t> named;
    for (const auto& e : params.at("headerExtensions"))
      named.insert(e.at("id").get<std::uint8_t>());
    for (const auto id : s.extension_ids) EXPECT_TRUE(named.contains(id)) << int(id);
    if (find_extension_id(params, kMidExtensionUri)) {
      EXPECT_EQ(s.mid_value, mid);
    }
    EXPECT_EQ(s.with_capture_time, s.packets);
  }
  EXPECT_EQ(ssrcs.size(), cameras.size());
}

INSTANTIATE_TEST_SUITE_P(Cameras, SdpWithEngineCameras, ::testing::Values(1u, 3u),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace teleop::room

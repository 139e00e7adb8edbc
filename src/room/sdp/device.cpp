/*
 * Supplies fallback capabilities for the media engine and pairs the engine's capabilities with the
 * router's. Device::load parses the router's JSON, picks the engine's list or the default one, and
 * passes both through get_extended_rtp_capabilities; the receive capabilities are then derived
 * from that result. The members are assigned together at the end, and loaded is set last.
 */
#include "room/sdp/device.hpp"

#include <string>

namespace teleop::room {
namespace {

// Pairing keeps an entry only if the router lists one with the same type and parameter, so ccm
// pairs only with a router entry whose parameter is fir.
std::vector<RtcpFeedback> video_feedback() {
  return {{"goog-remb", std::nullopt},
          {"transport-cc", std::nullopt},
          {"ccm", std::string("fir")},
          {"nack", std::nullopt}};
}

}  // namespace

RtpCapabilities default_native_rtp_capabilities() {
  RtpCapabilities caps;
  caps.codecs.push_back({.mime_type = "audio/opus",
                         .clock_rate = 48000,
                         .channels = 2,
                         .preferred_payload_type = 111,
                         .parameters = JsonMap{{"minptime", Json(std::uint64_t{10})},
                                               {"useinbandfec", Json(std::uint64_t{1})}},
                         .rtcp_feedback = std::vector<RtcpFeedback>{{"transport-cc", {}}}});
  caps.codecs.push_back({.mime_type = "video/VP8",
                         .clock_rate = 90000,
                         .channels = std::nullopt,
                         .preferred_payload_type = 96,
                         .parameters = std::nullopt,
                         .rtcp_feedback = video_feedback()});
  // match_codecs compares packetization-mode in strict mode and reads a missing one as 0, so with
  // 1 here a router H264 entry that leaves it out is not paired.
  caps.codecs.push_back({.mime_type = "video/H264",
                         .clock_rate = 90000,
                         .channels = std::nullopt,
                         .preferred_payload_type = 125,
                         .parameters = JsonMap{{"level-asymmetry-allowed", Json(std::uint64_t{1})},
                                               {"packetization-mode", Json(std::uint64_t{1})},
                                               {"profile-level-id", Json("42e01f")}},
                         .rtcp_feedback = video_feedback()});
  for (const char* kind : {"audio", "video"}) {
    caps.header_extensions.push_back({.kind = std::string(kind),
                                      .uri = "urn:ietf:params:rtp-hdrext:sdes:mid",
                                      .preferred_id = 1,
                                      .preferred_encrypt = false,
                                      .direction = std::string("sendrecv")});
  }
  return caps;
}

Json default_sctp_capabilities() {
  return Json{{"numStreams", Json{{"OS", std::uint64_t{1024}}, {"MIS", std::uint64_t{1024}}}}};
}

Device::Device(std::shared_ptr<engine::PeerConnectionFactory> engine_factory)
    : factory(std::move(engine_factory)) {}

Status<SdkError> Device::load(Json router_capabilities) {
  // Parses a copy, since the JSON as received is moved into router_rtp_capabilities below.
  auto router = read_rtp_capabilities(Json(router_capabilities));
  if (!router) {
    return err(SdkError::rtc("Invalid router capabilities: " + router.error().message()));
  }
  std::optional<RtpCapabilities> native;
  if (factory) native = factory->rtp_capabilities();
  if (!native) native = default_native_rtp_capabilities();
  auto extended = get_extended_rtp_capabilities(*native, router.value());
  auto recv = get_recv_rtp_capabilities(extended);
  // The members change only past the error return, so a rejected reload leaves the earlier pairing
  // in place.
  extended_rtp_capabilities = std::move(extended);
  recv_rtp_capabilities = std::move(recv);
  router_rtp_capabilities = std::move(router_capabilities);
  loaded = true;
  return ok_unit;
}

}  // namespace teleop::room

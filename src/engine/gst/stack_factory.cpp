#include "engine/gst/stack_factory.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <mutex>

#include "engine/api/header_extension.hpp"
#include "engine/gst/stack_peer_connection.hpp"

namespace teleop::engine::gst {

bool ensure_gstreamer(std::string* why) {
  static std::once_flag once;
  static std::string missing;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    for (const char* name : {"webrtcbin", "appsrc", "appsink", "nicesrc", "nicesink", "rtpbin"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (f == nullptr) {
        missing = std::string("the GStreamer element ") + name + " is not installed";
        break;
      }
      gst_object_unref(f);
    }
  });
  if (!missing.empty() && why) *why = missing;
  return missing.empty();
}

Async<Result<std::shared_ptr<PeerConnection>, WebRtcError>> StackFactory::create_peer_connection(
    PeerConnectionConfig config) {
  auto pc = StackPeerConnection::create(config, options_);
  if (!pc.ok()) co_return err(pc.error());
  co_return std::shared_ptr<PeerConnection>(std::move(*pc));
}

std::optional<RtpCapabilities> StackFactory::rtp_capabilities() const {
  return native_rtp_capabilities();
}

CodecPreferences StackFactory::codec_preferences() const { return native_codec_preferences(); }

RtpCapabilities native_rtp_capabilities() {
  RtpCapabilities caps;
  const std::vector<RtcpFeedback> video_fb = {{"goog-remb", std::nullopt},
                                              {"transport-cc", std::nullopt},
                                              {"ccm", "fir"},
                                              {"nack", std::nullopt}};
  RtpCodecCapability opus;
  opus.mime_type = "audio/opus";
  opus.clock_rate = 48000;
  opus.channels = 2;
  opus.preferred_payload_type = 111;
  opus.parameters = Json::object_t{{"minptime", 10U}, {"useinbandfec", 1U}};
  opus.rtcp_feedback = std::vector<RtcpFeedback>{{"transport-cc", std::nullopt}};
  RtpCodecCapability vp8;
  vp8.mime_type = "video/VP8";
  vp8.clock_rate = 90000;
  vp8.preferred_payload_type = 96;
  vp8.rtcp_feedback = video_fb;
  RtpCodecCapability h264;
  h264.mime_type = "video/H264";
  h264.clock_rate = 90000;
  h264.preferred_payload_type = 125;
  h264.parameters = Json::object_t{
      {"level-asymmetry-allowed", 1U}, {"packetization-mode", 1U}, {"profile-level-id", "42e01f"}};
  h264.rtcp_feedback = video_fb;
  caps.codecs = {opus, vp8, h264};
  caps.header_extensions = {
      {std::string("audio"), kMidUri, std::uint16_t{1}, false, std::string("sendrecv")},
      {std::string("video"), kMidUri, std::uint16_t{1}, false, std::string("sendrecv")},
      {std::string("video"), kAbsCaptureTimeUri, std::uint16_t{7}, false, std::string("sendrecv")},
  };
  return caps;
}

CodecPreferences native_codec_preferences() {
  CodecPreferences p;
  p.video_codecs = {"VP8", "H264"};
  p.audio_codecs = {"opus"};
  const bool flags[8] = {true, true, true, true, true, false, true, true};
  for (int i = 0; i < 8; ++i) p.flags[i] = flags[i];
  return p;
}

}  // namespace teleop::engine::gst

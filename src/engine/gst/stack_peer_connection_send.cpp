// The peer connection's senders: a sent track's path into the engine (an appsrc on a send
// pad of its own), and the task that follows each sender until it stops.
#include "engine/gst/stack_peer_connection_internal.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"
#include "engine/api/header_extension.hpp"
#include "engine/gst/gst_async.hpp"
#include "engine/gst/handoff.hpp"
#include "engine/gst/twcc_gate.hpp"
#include "engine/rtp/rtp_packet.hpp"

namespace teleop::engine::gst {

// ---- the sender -------------------------------------------------------------------------

namespace {

namespace net = boost::asio;

std::uint32_t random_u32() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

class StackRtpSender final : public RtpSender {
 public:
  explicit StackRtpSender(MediaKind kind) : kind_(kind) {}
  std::optional<AnyRef> transport() const override { return std::nullopt; }
  MediaKind kind() const override { return kind_; }
  Async<Result<Unit, WebRtcError>> add_encoding(std::shared_ptr<LocalTrack> track) override {
    if (!track || !track->as_any().is<StackLocalTrack>())
      co_return err(WebRtcError::type_mismatch("add_encoding: track must be a StackLocalTrack"));
    // webrtcbin 1.22 negotiates one encoding per sender: no simulcast layers.
    co_return err(
        WebRtcError::rtc("add_encoding: simulcast layers are not supported by this engine"));
  }
  Async<std::size_t> encoding_count() override { co_return std::size_t{1}; }

 private:
  MediaKind kind_;
};

// One per added track, on the runtime that added it: follows the sender until it stops
// (the connection closes or is released) and then says so once, with the reason. The
// incoming RTCP itself is read and logged per session by the diagnostics hook, so the
// task has nothing to read: it waits for the stop itself, not on a clock. It holds the
// connection only weakly, so it never keeps the connection alive; the connection holds
// the waiting task until it stops, and a runtime that shuts down first takes it back
// (gst_async.hpp).
Async<void> rtcp_drain_task(std::weak_ptr<PeerCore> weak, std::string label) {
  const HookArm arm = [weak](std::shared_ptr<detail::PendingBase> waiter) {
    if (auto core = weak.lock())
      core->when_stopped(std::move(waiter));
    else
      waiter->complete(GstReply{nullptr, std::string(kStoppedByRelease)});
  };
  GstReply stopped = co_await await_hook(arm, std::chrono::milliseconds(0));
  TLOG_INFO(kTarget, "[rtcp-drain] sender ({}) read loop ended: {}", label,
            stopped.error.value_or(kStoppedByRelease));
}

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure* s = gst_event_get_structure(event);
    if (s && gst_structure_has_name(s, "GstForceKeyUnit"))
      Boxed<std::shared_ptr<StackLocalTrack>>::copy(data)->keyframe_requested();
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

Async<Result<std::shared_ptr<RtpSender>, WebRtcError>> StackPeerConnection::add_track(
    std::shared_ptr<LocalTrack> track, std::vector<std::string> stream_ids) {
  stream_ids.clear();  // the track's own stream id is signalled
  auto core = core_;
  StackLocalTrack* local = track ? track->as_any().get<StackLocalTrack>() : nullptr;
  if (local == nullptr)
    co_return err(WebRtcError::type_mismatch("add_track: track must be a StackLocalTrack"));
  std::shared_ptr<StackLocalTrack> owned(track, local);
  const MediaKind kind = track->kind();
  if (core->closed) co_return err(closed_error());
  if (kind != MediaKind::Video)
    co_return err(WebRtcError::rtc("add_track: only VP8 video tracks are supported"));

  const std::uint32_t ssrc = random_u32() | 1U;
  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "VP8",
      "payload", G_TYPE_INT, kVp8PayloadType, "clock-rate", G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT,
      ssrc, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
      "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
      fmt::format("extmap-{}", kTwccId).c_str(), G_TYPE_STRING, kTransportWideCcUri,
      fmt::format("extmap-{}", kCaptureTimeId).c_str(), G_TYPE_STRING, kAbsCaptureTimeUri, nullptr);
  // msid: the track's own stream and track ids.
  gst_caps_set_simple(caps, "a-msid", G_TYPE_STRING,
                      (owned->stream_id() + " " + owned->id()).c_str(), nullptr);

  // The packets wait here until the engine takes them: before the connection is up, and
  // whenever its send path stalls. Past the bound the oldest go (the receiver asks for a
  // keyframe); without a leaky type the bound would only be a signal, and the queue would
  // hold everything written meanwhile.
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps",
               caps, "max-bytes", static_cast<guint64>(kSendQueueBytes), "leaky-type",
               GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
  gst_bin_add(GST_BIN(core->pipeline), appsrc);
  // Request the pad first and take its transceiver: adding a transceiver first and then
  // requesting a pad would make a second one.
  GstPad* sinkpad = gst_element_request_pad_simple(core->webrtc, "sink_%u");
  if (sinkpad == nullptr) {
    gst_caps_unref(caps);
    gst_element_set_state(appsrc, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(core->pipeline), appsrc);
    co_return err(WebRtcError::rtc("the engine refused a new send pad"));
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sinkpad, "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                 "codec-preferences", caps, nullptr);
    gst_object_unref(trans);
  }
  GstPad* srcpad = gst_element_get_static_pad(appsrc, "src");
  gst_pad_add_probe(srcpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                    Boxed<std::shared_ptr<StackLocalTrack>>::box(owned),
                    Boxed<std::shared_ptr<StackLocalTrack>>::free);
  GstPadLinkReturn linked = gst_pad_link(srcpad, sinkpad);
  gst_object_unref(srcpad);
  gst_object_unref(sinkpad);
  gst_caps_unref(caps);
  if (linked != GST_PAD_LINK_OK) co_return err(WebRtcError::rtc("the send pad did not link"));
  gst_element_sync_state_with_parent(appsrc);

  ElementRef src_ref = ref_element(GST_ELEMENT(gst_object_ref(appsrc)));
  RtpBinding binding;
  binding.ssrc = ssrc;
  binding.payload_type = kVp8PayloadType;
  binding.initial_sequence = static_cast<std::uint16_t>(random_u32());
  binding.initial_timestamp = random_u32();
  binding.max_payload = 1200;
  binding.extension_ids = {{kAbsCaptureTimeUri, kCaptureTimeId}};
  // A packet carries a transport-wide sequence number while the peer reports them back (see
  // TwccGate): the RTP session numbers the packets of all streams of the transport
  // (retransmissions included) in the order it sends them, writing into this two-byte slot
  // of the id the send caps name.
  binding.fixed_extensions = {RtpExtension{kTwccId, {0, 0}}};
  binding.window = core->window;
  binding.send = [src_ref, twcc = core->twcc, window = core->window,
                  id = core->id](const RtpPacket& packet) {
    std::vector<std::uint8_t> bytes;
    const TwccGate::Decision numbered = twcc->next();
    if (numbered == TwccGate::Decision::Number) {
      bytes = serialize_rtp(packet);
    } else {
      if (numbered == TwccGate::Decision::JustClosed) {
        // Nothing sent from here on is counted: the window would only hold frames back
        // on packets that may never be reported.
        window->close();
        TLOG_INFO(kTarget,
                  "[{}] no transport-wide feedback from the peer for {} packets: packets go "
                  "without transport-wide sequence numbers (late feedback reopens them)",
                  id, TwccGate::kDefaultBudget);
      }
      RtpPacket plain = packet;
      std::erase_if(plain.header.extensions, [](const RtpExtension& e) { return e.id == kTwccId; });
      bytes = serialize_rtp(plain);
    }
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    gst_app_src_push_buffer(GST_APP_SRC(src_ref.get()), buffer);
  };
  std::size_t handle = owned->inner()->bind(std::move(binding));
  (void)core->senders.with([&](std::vector<SenderPath>& senders) {
    senders.push_back(SenderPath{src_ref, owned, handle, ssrc, owned->id()});
  });
  net::co_spawn(co_await net::this_coro::executor,
                rtcp_drain_task(core, kind == MediaKind::Audio ? "Audio" : "Video"), net::detached);
  co_return std::shared_ptr<RtpSender>(std::make_shared<StackRtpSender>(kind));
}

}  // namespace teleop::engine::gst

// The peer connection's senders: a sent track's path into the engine (an appsrc on a send
// pad of its own, or, for a track with a RID, on a funnel in front of it that its simulcast
// layers join), the offer's lines for those layers, and the task that follows each sender
// until it stops.
#include "engine/gst/stack_peer_connection_internal.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// The packets of one track (an added track or one of its layers) pushed into `sinkpad`
// through an appsrc of its own; keyframe requests arriving there reach the track. Returns
// the path, or the engine's refusal.
Result<SenderPath, WebRtcError> start_track_path(const std::shared_ptr<PeerCore>& core,
                                                 const std::shared_ptr<StackLocalTrack>& owned,
                                                 GstCaps* caps, std::uint32_t ssrc,
                                                 GstPad* sinkpad);

class StackRtpSender final : public RtpSender {
 public:
  StackRtpSender(MediaKind kind, std::weak_ptr<PeerCore> core, std::shared_ptr<SendSide> side)
      : kind_(kind), core_(std::move(core)), side_(std::move(side)) {}
  std::optional<AnyRef> transport() const override { return std::nullopt; }
  MediaKind kind() const override { return kind_; }
  Async<Result<Unit, WebRtcError>> add_encoding(std::shared_ptr<LocalTrack> track) override {
    StackLocalTrack* local = track ? track->as_any().get<StackLocalTrack>() : nullptr;
    if (local == nullptr)
      co_return err(WebRtcError::type_mismatch("add_encoding: track must be a StackLocalTrack"));
    std::shared_ptr<StackLocalTrack> owned(track, local);
    co_return add_layer(owned);
  }
  Async<std::size_t> encoding_count() override {
    co_return side_->state.with([](const SendSide::State& s) { return s.encodings.size(); })
        .value_or(std::size_t{0});
  }

 private:
  Result<Unit, WebRtcError> add_layer(const std::shared_ptr<StackLocalTrack>& layer) {
    auto core = core_.lock();
    if (!core || core->closed) return err(WebRtcError::rtc("add_encoding: the sender has stopped"));
    const std::string& rid = layer->rid();
    if (rid.empty()) return err(WebRtcError::rtc("add_encoding: the layer's track has no RID"));
    if (!valid_rid(rid))
      return err(WebRtcError::rtc(fmt::format("add_encoding: \"{}\" is not a valid RID", rid)));
    if (layer->id() != side_->track_id || layer->stream_id() != side_->stream_id ||
        layer->kind() != side_->kind)
      return err(WebRtcError::rtc(
          "add_encoding: the layer's track id, stream id or kind differ from the sender's track"));
    // Checked and reserved in one step: two adds of the same RID cannot both pass.
    const std::uint32_t ssrc = random_u32() | 1U;
    GstElement* funnel = nullptr;  // a reference of this call's own
    auto checked = side_->state.with([&](SendSide::State& s) -> std::optional<WebRtcError> {
      if (s.started)
        return WebRtcError::rtc("add_encoding: the sender has already started sending");
      if (s.encodings.empty() || s.encodings.front().rid.empty() || s.funnel == nullptr)
        return WebRtcError::rtc("add_encoding: the sender's first encoding has no RID");
      for (const auto& e : s.encodings) {
        if (e.rid == rid)
          return WebRtcError::rtc(
              fmt::format("add_encoding: the sender already has an encoding with RID \"{}\"", rid));
      }
      s.encodings.push_back(SendSide::Encoding{rid, ssrc});
      funnel = GST_ELEMENT(gst_object_ref(s.funnel));
      return std::nullopt;
    });
    if (!checked) return err(WebRtcError::rtc("add_encoding: the sender's state failed"));
    if (*checked) return err(std::move(**checked));

    GstPad* funnel_pad = gst_element_request_pad_simple(funnel, "sink_%u");
    gst_object_unref(funnel);
    Result<SenderPath, WebRtcError> path =
        funnel_pad ? start_track_path(core, layer, side_->caps, ssrc, funnel_pad)
                   : Result<SenderPath, WebRtcError>(
                         err(WebRtcError::rtc("the engine refused a new layer pad")));
    if (funnel_pad) gst_object_unref(funnel_pad);
    if (!path) {
      (void)side_->state.with([&](SendSide::State& s) {
        std::erase_if(s.encodings, [&](const SendSide::Encoding& e) { return e.rid == rid; });
      });
      return err(path.error());
    }
    (void)core->senders.with(
        [&](std::vector<SenderPath>& senders) { senders.push_back(std::move(path).value()); });
    update_offer_caps();
    return ok_unit;
  }

  // The transceiver's caps name every layer's RID for sending, in order; a sender with
  // layers repairs no losses itself (the layers' repair streams would be numbered by the
  // engine only after the offer was made, so no offer could name them).
  void update_offer_caps() {
    (void)side_->state.with([&](SendSide::State& s) {
      if (s.encodings.size() < 2 || s.transceiver == nullptr) return;
      GstCaps* caps = gst_caps_copy(side_->caps);
      std::string simulcast = "send ";
      for (std::size_t i = 0; i < s.encodings.size(); ++i) {
        const std::string& rid = s.encodings[i].rid;
        gst_caps_set_simple(caps, ("rid-" + rid).c_str(), G_TYPE_STRING, "send", nullptr);
        simulcast += (i ? ";" : "") + rid;
      }
      gst_caps_set_simple(caps, "a-simulcast", G_TYPE_STRING, simulcast.c_str(), nullptr);
      g_object_set(s.transceiver, "do-nack", FALSE, "codec-preferences", caps, nullptr);
      gst_caps_unref(caps);
    });
  }

  MediaKind kind_;
  std::weak_ptr<PeerCore> core_;
  std::shared_ptr<SendSide> side_;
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

  const std::string& rid = owned->rid();
  if (!rid.empty() && !valid_rid(rid))
    co_return err(WebRtcError::rtc(fmt::format("add_track: \"{}\" is not a valid RID", rid)));

  const std::uint32_t ssrc = random_u32() | 1U;
  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "VP8",
      "payload", G_TYPE_INT, kVp8PayloadType, "clock-rate", G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT,
      ssrc, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
      "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
      fmt::format("extmap-{}", kTwccId).c_str(), G_TYPE_STRING, kTransportWideCcUri,
      fmt::format("extmap-{}", kCaptureTimeId).c_str(), G_TYPE_STRING, kAbsCaptureTimeUri, nullptr);
  // A track with a RID names it on every packet: the first of the sender's simulcast layers.
  if (!rid.empty()) {
    gst_caps_set_simple(caps, fmt::format("extmap-{}", kRidId).c_str(), G_TYPE_STRING,
                        kRtpStreamIdUri, nullptr);
  }
  // msid: the track's own stream and track ids.
  gst_caps_set_simple(caps, "a-msid", G_TYPE_STRING,
                      (owned->stream_id() + " " + owned->id()).c_str(), nullptr);

  // Request the pad first and take its transceiver: adding a transceiver first and then
  // requesting a pad would make a second one.
  GstPad* sinkpad = gst_element_request_pad_simple(core->webrtc, "sink_%u");
  if (sinkpad == nullptr) {
    gst_caps_unref(caps);
    co_return err(WebRtcError::rtc("the engine refused a new send pad"));
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sinkpad, "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                 "codec-preferences", caps, nullptr);
  }
  // A track with a RID may get further layers: its packets and theirs meet in a funnel in
  // front of the send pad.
  GstElement* funnel = nullptr;
  GstPad* track_pad = sinkpad;
  if (!rid.empty()) {
    funnel = gst_element_factory_make("rtpfunnel", nullptr);
    if (funnel == nullptr) {
      gst_object_unref(sinkpad);
      if (trans) gst_object_unref(trans);
      gst_caps_unref(caps);
      co_return err(WebRtcError::rtc("the engine has no rtpfunnel element"));
    }
    gst_bin_add(GST_BIN(core->pipeline), funnel);
    GstPad* funnel_src = gst_element_get_static_pad(funnel, "src");
    const GstPadLinkReturn linked = gst_pad_link(funnel_src, sinkpad);
    gst_object_unref(funnel_src);
    gst_element_sync_state_with_parent(funnel);
    track_pad =
        linked == GST_PAD_LINK_OK ? gst_element_request_pad_simple(funnel, "sink_%u") : nullptr;
    gst_object_unref(sinkpad);
    if (track_pad == nullptr) {
      if (trans) gst_object_unref(trans);
      gst_caps_unref(caps);
      co_return err(WebRtcError::rtc("the funnel of the send pad did not link"));
    }
    gst_object_ref(funnel);  // the send side's own reference
  }
  auto path = start_track_path(core, owned, caps, ssrc, track_pad);
  gst_object_unref(track_pad);
  if (!path) {
    if (trans) gst_object_unref(trans);
    if (funnel) gst_object_unref(funnel);
    gst_caps_unref(caps);
    co_return err(path.error());
  }
  (void)core->senders.with(
      [&](std::vector<SenderPath>& senders) { senders.push_back(std::move(path).value()); });
  auto side = std::make_shared<SendSide>(kind, owned->id(), owned->stream_id(), caps);
  (void)side->state.with([&](SendSide::State& s) {
    s.encodings.push_back(SendSide::Encoding{rid, ssrc});
    s.transceiver = trans;
    s.funnel = funnel;
  });
  (void)core->send_sides.with(
      [&](std::vector<std::shared_ptr<SendSide>>& sides) { sides.push_back(side); });
  net::co_spawn(co_await net::this_coro::executor,
                rtcp_drain_task(core, kind == MediaKind::Audio ? "Audio" : "Video"), net::detached);
  co_return std::shared_ptr<RtpSender>(
      std::make_shared<StackRtpSender>(kind, std::weak_ptr<PeerCore>(core), std::move(side)));
}

namespace {

Result<SenderPath, WebRtcError> start_track_path(const std::shared_ptr<PeerCore>& core,
                                                 const std::shared_ptr<StackLocalTrack>& owned,
                                                 GstCaps* base_caps, std::uint32_t ssrc,
                                                 GstPad* sinkpad) {
  GstCaps* caps = gst_caps_copy(base_caps);
  gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  // The packets wait here until the engine takes them: before the connection is up, and
  // whenever its send path stalls. Past the bound the oldest go (the receiver asks for a
  // keyframe); without a leaky type the bound would only be a signal, and the queue would
  // hold everything written meanwhile.
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps",
               caps, "max-bytes", static_cast<guint64>(StackPeerConnection::kSendQueueBytes),
               "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
  gst_caps_unref(caps);
  gst_bin_add(GST_BIN(core->pipeline), appsrc);
  GstPad* srcpad = gst_element_get_static_pad(appsrc, "src");
  gst_pad_add_probe(srcpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                    Boxed<std::shared_ptr<StackLocalTrack>>::box(owned),
                    Boxed<std::shared_ptr<StackLocalTrack>>::free);
  GstPadLinkReturn linked = gst_pad_link(srcpad, sinkpad);
  gst_object_unref(srcpad);
  if (linked != GST_PAD_LINK_OK) {
    gst_element_set_state(appsrc, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(core->pipeline), appsrc);
    return err(WebRtcError::rtc("the send pad did not link"));
  }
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
  if (const std::string& rid = owned->rid(); !rid.empty())
    binding.fixed_extensions.push_back(
        RtpExtension{kRidId, std::vector<std::uint8_t>(rid.begin(), rid.end())});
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
  return SenderPath{src_ref, owned, handle, ssrc, owned->id()};
}

}  // namespace

bool valid_rid(const std::string& rid) {
  if (rid.empty() || rid.size() > 16) return false;
  return std::all_of(rid.begin(), rid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string add_layer_ssrcs(const std::string& offer,
                            const std::vector<SendSide::Encoding>& encodings) {
  if (encodings.size() < 2) return offer;
  const std::string base = fmt::format("a=ssrc:{} ", encodings.front().ssrc);
  // The offer's lines, each with its own line ending.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < offer.size();) {
    const std::size_t eol = offer.find('\n', at);
    const std::size_t end = eol == std::string::npos ? offer.size() : eol + 1;
    lines.push_back(offer.substr(at, end - at));
    at = end;
  }
  std::size_t last = lines.size();
  std::vector<std::string> attributes;  // after "a=ssrc:<base> ", line endings kept
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(base, 0) == 0) {
      attributes.push_back(lines[i].substr(base.size()));
      last = i;
    }
  }
  if (last == lines.size()) return offer;
  const std::string& eol_of_last = lines[last];
  const std::string ending =
      eol_of_last.size() >= 2 && eol_of_last.compare(eol_of_last.size() - 2, 2, "\r\n") == 0
          ? "\r\n"
          : "\n";
  std::string added;
  for (std::size_t e = 1; e < encodings.size(); ++e) {
    for (const auto& attribute : attributes)
      added += fmt::format("a=ssrc:{} {}", encodings[e].ssrc, attribute);
  }
  added += "a=ssrc-group:SIM";
  for (const auto& e : encodings) added += fmt::format(" {}", e.ssrc);
  added += ending;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i == last) out += added;
  }
  return out;
}

}  // namespace teleop::engine::gst

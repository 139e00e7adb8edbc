#include "engine/gst/stack_peer_connection.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/id.hpp"
#include "core/log.hpp"
#include "engine/api/header_extension.hpp"
#include "engine/gst/gst_async.hpp"
#include "engine/gst/handoff.hpp"
#include "engine/gst/sdp_check.hpp"
#include "engine/gst/stack_peer_connection_internal.hpp"

namespace teleop::engine::gst {

namespace detail {

void promise_changed(GstPromise* promise, gpointer data) {
  taken_over(data);
  auto* pending = static_cast<PendingBase*>(data);
  GstReply out;
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    out.error = "the request was interrupted";
  } else if (const GstStructure* s = gst_promise_get_reply(promise)) {
    GError* error = nullptr;
    if (gst_structure_has_field(s, "error") &&
        gst_structure_get(s, "error", G_TYPE_ERROR, &error, nullptr) && error != nullptr) {
      out.error = error->message ? error->message : "unknown error";
      g_error_free(error);
    } else {
      out.reply.reset(gst_structure_copy(s), gst_structure_free);
    }
  }
  pending->complete(std::move(out));
  handed_over(data);
}

void pending_free(gpointer data) {
  taken_over(data);
  delete static_cast<PendingBase*>(data);
}

}  // namespace detail

namespace {

namespace net = boost::asio;

// The text of an SDP attribute of the media section whose mid is `mid` (or index).
std::optional<std::string> media_attribute(const GstSDPMessage* sdp, guint index, const char* key) {
  if (sdp == nullptr || index >= gst_sdp_message_medias_len(sdp)) return std::nullopt;
  const GstSDPMedia* m = gst_sdp_message_get_media(sdp, index);
  const gchar* v = gst_sdp_media_get_attribute_val(m, key);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<guint> media_index_of_mid(const GstSDPMessage* sdp, const std::string& mid) {
  if (sdp == nullptr) return std::nullopt;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto v = media_attribute(sdp, i, "mid");
    if (v && *v == mid) return i;
  }
  return std::nullopt;
}

// The RTP stream id a remote media section sends under: its first "a=rid:<id> send" (the
// remote side's direction); empty when the section names none.
std::string remote_send_rid(const GstSDPMessage* sdp, guint index) {
  if (sdp == nullptr || index >= gst_sdp_message_medias_len(sdp)) return {};
  const GstSDPMedia* m = gst_sdp_message_get_media(sdp, index);
  for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (a == nullptr || g_strcmp0(a->key, "rid") != 0 || a->value == nullptr) continue;
    std::string value = a->value;
    const auto space = value.find(' ');
    if (space == std::string::npos || space == 0) continue;
    const auto dir_end = value.find(' ', space + 1);
    if (value.substr(space + 1, dir_end == std::string::npos ? dir_end : dir_end - space - 1) ==
        "send")
      return value.substr(0, space);
  }
  return {};
}

std::string sdp_text(GstWebRTCSessionDescription* desc) {
  if (desc == nullptr || desc->sdp == nullptr) return {};
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// ---- hooks --------------------------------------------------------------------------

void on_ice_candidate_cb(GstElement* webrtc, guint mline, gchar* candidate, gpointer data) {
  auto core = lock_core(data);
  if (!core) return;
  IceCandidate c;
  c.candidate = candidate ? candidate : "";
  c.sdp_mline_index = static_cast<std::uint16_t>(mline);
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc, "local-description", &local, nullptr);
  if (local) {
    c.sdp_mid = media_attribute(local->sdp, mline, "mid");
    c.username_fragment = media_attribute(local->sdp, mline, "ice-ufrag");
    if (!c.username_fragment) {
      const gchar* u = gst_sdp_message_get_attribute_val(local->sdp, "ice-ufrag");
      if (u) c.username_fragment = u;
    }
    gst_webrtc_session_description_free(local);
  }
  core->ice_candidate_handler.fire(std::optional<IceCandidate>(std::move(c)));
}

void on_gathering_state_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto core = lock_core(data);
  if (!core) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !core->gathering_done.exchange(true))
    core->ice_candidate_handler.fire(std::optional<IceCandidate>());
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) core->gathering_done = false;
}

void on_connection_state_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto core = lock_core(data);
  if (!core) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  core->connection_state_handler.fire(map_connection_state(static_cast<int>(state)));
}

void on_ice_state_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto core = lock_core(data);
  if (!core) return;
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  core->ice_connection_state_handler.fire(map_ice_connection_state(static_cast<int>(state)));
}

// Every transceiver asks for retransmissions: also those made for a remote offer, so that
// the receive side sends NACKs and accepts RTX.
void on_new_transceiver_cb(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer) {
  g_object_set(trans, "do-nack", TRUE, nullptr);
}

GstFlowReturn on_rtp_sample(GstAppSink* sink, gpointer data) {
  const auto source = Boxed<std::shared_ptr<RemoteRtpSource>>::copy(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    source->deliver(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void on_rtp_eos(GstAppSink*, gpointer data) {
  Boxed<std::shared_ptr<RemoteRtpSource>>::copy(data)->end();
}

void on_pad_added_cb(GstElement* webrtc, GstPad* pad, gpointer data) {
  auto core = lock_core(data);
  if (!core || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;

  std::optional<std::string> mid;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  const void* transceiver_key = trans;  // identity only; the transceiver lives in webrtcbin
  if (trans) {
    gchar* m = nullptr;
    g_object_get(trans, "mid", &m, nullptr);
    if (m) mid = std::string(m);
    g_free(m);
    gst_object_unref(trans);
  }
  std::string kind = "Unspecified";
  std::uint32_t ssrc = 0;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  if (caps && gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const gchar* media = gst_structure_get_string(s, "media")) kind = media;
    guint v = 0;
    if (gst_structure_get_uint(s, "ssrc", &v)) ssrc = v;
  }
  if (caps) gst_caps_unref(caps);

  // Track and stream ids from the remote description's msid of this section.
  std::string track_id = mid ? "track-" + *mid : "track";
  std::string stream_id;
  std::string rid;
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtc, "remote-description", &remote, nullptr);
  if (remote) {
    if (auto index = mid ? media_index_of_mid(remote->sdp, *mid) : std::nullopt) {
      if (auto msid = media_attribute(remote->sdp, *index, "msid")) {
        auto space = msid->find(' ');
        stream_id = msid->substr(0, space);
        if (space != std::string::npos) track_id = msid->substr(space + 1);
      }
      rid = remote_send_rid(remote->sdp, *index);
    }
    gst_webrtc_session_description_free(remote);
  }

  if (log::enabled(kTarget, log::Level::Info)) {
    TLOG_INFO(kTarget, "on_track fired: kind={} mid={} ssrc={} rid={}", kind,
              mid ? fmt::format("Some(\"{}\")", *mid) : std::string("None"), ssrc, rid);
  }

  auto source =
      std::make_shared<RemoteRtpSource>(kind, mid.value_or(""), ssrc, track_id, stream_id, rid);

  // The receive path: the pad's RTP goes to an appsink that hands packets to the source.
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.eos = on_rtp_eos;
  callbacks.new_sample = on_rtp_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                             Boxed<std::shared_ptr<RemoteRtpSource>>::box(source),
                             Boxed<std::shared_ptr<RemoteRtpSource>>::free);
  gst_bin_add(GST_BIN(core->pipeline), sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_element_sync_state_with_parent(sink);
  std::shared_ptr<GstPad> keyframe_pad(sinkpad, [](GstPad* p) { gst_object_unref(p); });
  source->set_keyframe_requester([keyframe_pad]() {
    GstEvent* event = gst_event_new_custom(
        GST_EVENT_CUSTOM_UPSTREAM,
        gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr));
    return gst_pad_push_event(keyframe_pad.get(), event) == TRUE;
  });

  (void)core->received.with([&](PeerCore::Received& r) {
    if (mid) r.by_mid[*mid] = source;
    if (transceiver_key) r.by_transceiver[transceiver_key].push_back(source);
    r.all.push_back(source);
  });
  std::shared_ptr<RemoteTrack> track = std::make_shared<StackRemoteTrack>(source);
  std::vector<std::string> stream_ids{track->stream_id()};
  core->track_handler.fire(std::move(track), std::move(stream_ids));
}

void on_element_added_cb(GstBin*, GstElement* element, gpointer data) {
  auto core = lock_core(data);
  if (!core) return;
  GstElementFactory* f = gst_element_get_factory(element);
  if (f && g_strcmp0(GST_OBJECT_NAME(f), "rtpbin") == 0) {
    connect_weak(element, "pad-added", G_CALLBACK(on_rtpbin_pad_added_cb), core);
    connect_weak(element, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer_cb), core);
  }
}

// Every message of the pipeline ends here: none is queued on the bus, since nothing pops
// it. A handler that drops a message owns it and must release it; each message holds its
// source element (the pipeline itself for its state changes), so a dropped message kept
// would keep the whole pipeline alive after the connection went.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    // The SCTP element reports the peer closing the association as an error: that is the
    // data channels closing, which they report themselves.
    TLOG_DEBUG(kTarget, "engine bus error from {}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
               error ? error->message : "");
    if (error) g_error_free(error);
    g_free(debug);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

std::optional<std::string> turn_uri(const std::string& url, const IceServerConfig& server) {
  // turn:host:port[?transport=udp] → turn://user:pass@host:port[?transport=udp]
  std::string scheme;
  std::string rest;
  if (url.rfind("turn:", 0) == 0) {
    scheme = "turn";
    rest = url.substr(5);
  } else if (url.rfind("turns:", 0) == 0) {
    scheme = "turns";
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  gchar* user = g_uri_escape_string(server.username.value_or("").c_str(), nullptr, FALSE);
  gchar* pass = g_uri_escape_string(server.credential.value_or("").c_str(), nullptr, FALSE);
  std::string out = scheme + "://" + user + ":" + pass + "@" + rest;
  g_free(user);
  g_free(pass);
  return out;
}

}  // namespace

// ---- enum maps ------------------------------------------------------------------------

PeerConnectionState map_connection_state(int s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::Closed;
    default:
      return PeerConnectionState::Unspecified;
  }
}

IceConnectionState map_ice_connection_state(int s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnectionState::Closed;
    default:
      return IceConnectionState::Unspecified;
  }
}

TransceiverDirection map_direction(int d) {
  switch (d) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV:
      return TransceiverDirection::Sendrecv;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY:
      return TransceiverDirection::Sendonly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY:
      return TransceiverDirection::Recvonly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE:
      return TransceiverDirection::Inactive;
    default:
      return TransceiverDirection::Unspecified;
  }
}

DataChannelState map_ready_state(int s) {
  switch (s) {
    case 0:  // webrtcbin 1.22: made, not yet connecting (SCTP not up)
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
      return DataChannelState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::Closing;
    default:
      return DataChannelState::Closed;
  }
}

// ---- the peer connection ------------------------------------------------------------------

Result<std::shared_ptr<StackPeerConnection>, WebRtcError> StackPeerConnection::create(
    const PeerConnectionConfig& config, const StackFactoryOptions& options) {
  std::string why;
  if (!ensure_gstreamer(&why)) return err(WebRtcError::rtc(why));
  auto core = std::make_shared<PeerCore>();
  core->id = uuid_v4();
  core->options = options;
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (core->pipeline == nullptr || core->webrtc == nullptr) {
    if (core->webrtc) gst_object_unref(core->webrtc);
    return err(WebRtcError::rtc("webrtcbin is not available"));
  }
  gst_object_ref_sink(core->pipeline);
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               options.latency_ms, nullptr);

  // ICE: UPnP off (it would multicast on the machine's network), TCP only when asked for,
  // consent keepalives on, connectivity checks that ride out loss and short cuts
  // (kIceCheckTransmissions), and optionally only the given local addresses.
  GstWebRTCICE* ice = nullptr;
  g_object_get(core->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, "ice-tcp", options.ice_tcp ? TRUE : FALSE,
                   "keepalive-conncheck", TRUE, "stun-max-retransmissions",
                   static_cast<guint>(kIceCheckTransmissions), nullptr);
      for (const auto& a : options.local_addresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, a.c_str()))
          nice_agent_add_local_address(agent, &addr);
      }
      g_object_unref(agent);
    }
    g_object_set(ice, "ice-tcp", options.ice_tcp ? TRUE : FALSE, nullptr);
    gst_object_unref(ice);
  }
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      if (url.rfind("stun:", 0) == 0) {
        std::string rest = url.substr(5);
        if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
        g_object_set(core->webrtc, "stun-server", ("stun://" + rest).c_str(), nullptr);
      } else if (auto uri = turn_uri(url, server)) {
        gboolean added = FALSE;
        g_signal_emit_by_name(core->webrtc, "add-turn-server", uri->c_str(), &added);
        if (!added) return err(WebRtcError::rtc("the engine refused a TURN server"));
      } else {
        return err(WebRtcError::rtc("unsupported ICE server URL scheme"));
      }
    }
  }

  connect_weak(core->webrtc, "deep-element-added", G_CALLBACK(on_deep_element_added_cb), core);
  connect_weak(core->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate_cb), core);
  connect_weak(core->webrtc, "pad-added", G_CALLBACK(on_pad_added_cb), core);
  connect_weak(core->webrtc, "on-data-channel", G_CALLBACK(on_data_channel_cb), core);
  g_signal_connect(core->webrtc, "on-new-transceiver", G_CALLBACK(on_new_transceiver_cb), nullptr);
  connect_weak(core->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state_cb), core);
  connect_weak(core->webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state_cb), core);
  connect_weak(core->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state_cb),
               core);
  {
    // The RTCP diagnostics hang on the sessions of webrtcbin's rtpbin, made with it.
    WeakCore weak(core);
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(core->webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      on_element_added_cb(nullptr, GST_ELEMENT(g_value_get_object(&item)), &weak);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  GstBus* bus = gst_element_get_bus(core->pipeline);
  gst_bus_set_sync_handler(bus, on_bus_message, nullptr, nullptr);
  gst_object_unref(bus);

  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(core->pipeline, GST_STATE_NULL);
    return err(WebRtcError::rtc("the engine pipeline did not start"));
  }
  return std::make_shared<StackPeerConnection>(std::move(core));
}

StackPeerConnection::StackPeerConnection(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}

StackPeerConnection::~StackPeerConnection() {
  core_->stop_senders(kStoppedByRelease);
  core_->unbind_senders();
  core_->closed = true;
  core_->sctp_backlog->stop_resends();
  gst_element_set_state(core_->pipeline, GST_STATE_NULL);
  g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(on_pad_added_cb), nullptr);
  core_->end_received();
}

std::string StackPeerConnection::id() const { return core_->id; }
GstElement* StackPeerConnection::webrtcbin() const { return core_->webrtc; }

std::string StackPeerConnection::current_local_sdp() const {
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(core_->webrtc, "local-description", &local, nullptr);
  std::string out = sdp_text(local);
  if (local) gst_webrtc_session_description_free(local);
  return out;
}

namespace {

Async<Result<std::string, WebRtcError>> make_description(std::shared_ptr<PeerCore> core,
                                                         const char* signal, const char* field) {
  if (core->closed) co_return err(closed_error());
  GstElement* webrtc = core->webrtc;
  GstReply r = co_await await_promise(webrtc, signal, nullptr);
  if (r.error) co_return err(WebRtcError::rtc(*r.error));
  if (!r.reply) co_return err(WebRtcError::rtc(fmt::format("{} gave no description", signal)));
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(r.reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (desc == nullptr)
    co_return err(WebRtcError::rtc(fmt::format("{} gave no description", signal)));
  std::string text = sdp_text(desc);
  gst_webrtc_session_description_free(desc);
  co_return text;
}

// The engine's description made from a SessionDescription, or the SDP error.
Result<GstWebRTCSessionDescription*, WebRtcError> to_rtc_session_description(
    SessionDescription description) {
  GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
  switch (description.sdp_type) {
    case SdpType::Offer:
      type = GST_WEBRTC_SDP_TYPE_OFFER;
      break;
    case SdpType::Answer:
      type = GST_WEBRTC_SDP_TYPE_ANSWER;
      break;
    case SdpType::Pranswer:
      type = GST_WEBRTC_SDP_TYPE_PRANSWER;
      break;
    case SdpType::Rollback:
      return err(WebRtcError::sdp("rollback SDP type not supported"));
  }
  if (auto why = check_sdp_text(description.sdp)) return err(WebRtcError::sdp(*why));
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &msg) != GST_SDP_OK ||
      msg == nullptr) {
    if (msg) gst_sdp_message_free(msg);
    return err(WebRtcError::sdp("the text does not parse as SDP"));
  }
  return gst_webrtc_session_description_new(type, msg);
}

Async<Result<Unit, WebRtcError>> apply_description(std::shared_ptr<PeerCore> core,
                                                   SessionDescription description,
                                                   const char* signal) {
  auto desc = to_rtc_session_description(std::move(description));
  if (!desc.ok()) co_return err(desc.error());
  GstWebRTCSessionDescription* d = *desc;
  if (core->closed) {
    gst_webrtc_session_description_free(d);
    co_return err(closed_error());
  }
  GstElement* webrtc = core->webrtc;
  GstReply r = co_await await_promise(webrtc, signal, d);
  gst_webrtc_session_description_free(d);
  if (r.error) co_return err(WebRtcError::rtc(*r.error));
  co_return ok_unit;
}

}  // namespace

Async<Result<std::string, WebRtcError>> StackPeerConnection::create_offer() {
  auto core = core_;
  auto offer = co_await make_description(core, "create-offer", "offer");
  if (!offer) co_return offer;
  // The engine writes a=ssrc lines for the first SSRC of a sender only: those of its
  // simulcast layers are added here, so that the offer names every layer's SSRC.
  std::string text = std::move(offer).value();
  auto layered =
      core->send_sides
          .with([](const std::vector<std::shared_ptr<SendSide>>& sides) {
            std::vector<std::vector<SendSide::Encoding>> out;
            for (const auto& side : sides) {
              auto encodings =
                  side->state.with([](const SendSide::State& st) { return st.encodings; })
                      .value_or(std::vector<SendSide::Encoding>{});
              if (encodings.size() > 1) out.push_back(std::move(encodings));
            }
            return out;
          })
          .value_or(std::vector<std::vector<SendSide::Encoding>>{});
  for (const auto& encodings : layered) text = add_layer_ssrcs(text, encodings);
  co_return text;
}

Async<Result<std::string, WebRtcError>> StackPeerConnection::create_answer() {
  return make_description(core_, "create-answer", "answer");
}

Async<Result<Unit, WebRtcError>> StackPeerConnection::set_local_description(
    SessionDescription description) {
  return apply_description(core_, std::move(description), "set-local-description");
}

// The id under which a description's media carry the transport-wide sequence number
// ("a=extmap:<id>[/<direction>] <uri>"); 0 when none does.
std::uint8_t transport_wide_id(const std::string& sdp) {
  std::size_t at = 0;
  while ((at = sdp.find("a=extmap:", at)) != std::string::npos) {
    at += 9;
    const std::size_t eol = sdp.find_first_of("\r\n", at);
    const std::string line =
        sdp.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string rest = line.substr(space + 1);
    if (const std::size_t sp = rest.find(' '); sp != std::string::npos) rest.resize(sp);
    if (rest != kTransportWideCcUri) continue;
    int id = 0;
    for (const char c : line.substr(0, space)) {
      if (c == '/') break;
      if (c < '0' || c > '9' || id > 255) return 0;
      id = id * 10 + (c - '0');
    }
    return id >= 1 && id <= 255 ? static_cast<std::uint8_t>(id) : 0;
  }
  return 0;
}

Async<Result<Unit, WebRtcError>> StackPeerConnection::set_remote_description(
    SessionDescription description) {
  const std::uint8_t twcc = transport_wide_id(description.sdp);
  auto core = core_;
  auto r = co_await apply_description(core, std::move(description), "set-remote-description");
  if (r.ok()) {
    core->recv_twcc_id.store(twcc);
    // The senders negotiated here start sending: their encodings are fixed from now on.
    core->release_send_sides();
  }
  co_return r;
}

Async<Result<Unit, WebRtcError>> StackPeerConnection::add_ice_candidate(IceCandidate candidate) {
  if (core_->closed) co_return err(closed_error());
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(core_->webrtc, "remote-description", &remote, nullptr);
  if (remote == nullptr) co_return err(WebRtcError::rtc("no remote description has been applied"));
  guint mline = candidate.sdp_mline_index.value_or(0);
  if (!candidate.sdp_mline_index && candidate.sdp_mid) {
    if (auto i = media_index_of_mid(remote->sdp, *candidate.sdp_mid)) mline = *i;
  }
  const guint medias = gst_sdp_message_medias_len(remote->sdp);
  gst_webrtc_session_description_free(remote);
  if (auto why = check_candidate_text(candidate.candidate)) co_return err(WebRtcError::rtc(*why));
  if (mline >= medias) co_return err(WebRtcError::rtc("the candidate names no media section"));
  std::string text = candidate.candidate;
  if (text.rfind("a=", 0) == 0) text = text.substr(2);
  if (text.rfind("candidate:", 0) != 0) text = "candidate:" + text;
  if (text == "candidate:") co_return ok_unit;  // end of remote candidates
  g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", mline, text.c_str());
  co_return ok_unit;
}

void StackPeerConnection::on_ice_candidate(IceCandidateCallback c) {
  core_->ice_candidate_handler.set(std::move(c));
}
void StackPeerConnection::on_track(TrackCallback c) { core_->track_handler.set(std::move(c)); }
void StackPeerConnection::on_data_channel(DataChannelCallback c) {
  core_->data_channel_handler.set(std::move(c));
}
void StackPeerConnection::on_connection_state_change(ConnectionStateCallback c) {
  core_->connection_state_handler.set(std::move(c));
}
void StackPeerConnection::on_ice_connection_state_change(IceConnectionStateCallback c) {
  core_->ice_connection_state_handler.set(std::move(c));
}

Async<std::vector<TransceiverInfo>> StackPeerConnection::get_transceivers() {
  std::vector<TransceiverInfo> out;
  GArray* list = nullptr;
  g_signal_emit_by_name(core_->webrtc, "get-transceivers", &list);
  if (list) {
    for (guint i = 0; i < list->len; ++i) {
      auto* t = g_array_index(list, GstWebRTCRTPTransceiver*, i);
      gchar* mid = nullptr;
      GstWebRTCRTPTransceiverDirection dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
      g_object_get(t, "mid", &mid, "direction", &dir, nullptr);
      TransceiverInfo info;
      if (mid) info.mid = std::string(mid);
      g_free(mid);
      info.direction = map_direction(static_cast<int>(dir));
      out.push_back(std::move(info));
    }
    g_array_unref(list);
  }
  co_return out;
}

Async<std::shared_ptr<RemoteTrack>> StackPeerConnection::get_receiver_track_by_mid(
    std::string mid) {
  auto core = core_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto delay = std::chrono::milliseconds(5);
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    // The receiver of the first transceiver with this mid, when it already has a stream.
    std::shared_ptr<RemoteRtpSource> received;
    GArray* list = nullptr;
    if (!core->closed) g_signal_emit_by_name(core->webrtc, "get-transceivers", &list);
    if (list) {
      for (guint i = 0; i < list->len; ++i) {
        auto* t = g_array_index(list, GstWebRTCRTPTransceiver*, i);
        gchar* m = nullptr;
        g_object_get(t, "mid", &m, nullptr);
        const bool match = m != nullptr && mid == m;
        g_free(m);
        if (!match) continue;
        received = core->received
                       .with([&](const PeerCore::Received& r) -> std::shared_ptr<RemoteRtpSource> {
                         auto it = r.by_transceiver.find(t);
                         if (it == r.by_transceiver.end() || it->second.empty()) return nullptr;
                         return it->second.front();
                       })
                       .value_or(nullptr);
        break;
      }
      g_array_unref(list);
    }
    if (received) {
      TLOG_DEBUG(kTarget, "get_receiver_track_by_mid({}): receiver.tracks ready", mid);
      co_return std::shared_ptr<RemoteTrack>(std::make_shared<StackRemoteTrack>(received));
    }
    auto latched = core->received
                       .with([&](const PeerCore::Received& r) -> std::shared_ptr<RemoteRtpSource> {
                         auto it = r.by_mid.find(mid);
                         return it == r.by_mid.end() ? nullptr : it->second;
                       })
                       .value_or(nullptr);
    if (latched) {
      TLOG_DEBUG(kTarget, "get_receiver_track_by_mid({}): on_track latch ready", mid);
      co_return std::shared_ptr<RemoteTrack>(std::make_shared<StackRemoteTrack>(latched));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      TLOG_WARN(kTarget,
                "get_receiver_track_by_mid({}): deadline exceeded — no receiver track allocated",
                mid);
      co_return nullptr;
    }
    timer.expires_after(delay);
    co_await timer.async_wait(net::use_awaitable);
    delay = std::min(delay * 2, std::chrono::milliseconds(200));
  }
}

PeerConnectionState StackPeerConnection::connection_state() const {
  if (core_->closed) return PeerConnectionState::Closed;
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(core_->webrtc, "connection-state", &s, nullptr);
  return map_connection_state(static_cast<int>(s));
}

IceConnectionState StackPeerConnection::ice_connection_state() const {
  if (core_->closed) return IceConnectionState::Closed;
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(core_->webrtc, "ice-connection-state", &s, nullptr);
  return map_ice_connection_state(static_cast<int>(s));
}

Async<void> StackPeerConnection::close() {
  if (core_->closed.exchange(true)) co_return;
  core_->sctp_backlog->stop_resends();
  core_->stop_senders(kStoppedByClose);
  core_->unbind_senders();
  core_->release_send_sides();
  gst_element_set_state(core_->pipeline, GST_STATE_NULL);
  core_->end_received();
  co_return;
}

}  // namespace teleop::engine::gst

#include "engine/gst/stack_peer_connection.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/id.hpp"
#include "core/log.hpp"
#include "engine/api/header_extension.hpp"
#include "engine/gst/gst_async.hpp"
#include "engine/gst/handoff.hpp"
#include "engine/gst/rtcp_diagnostic.hpp"
#include "engine/gst/sctp_backlog.hpp"
#include "engine/gst/sdp_check.hpp"
#include "engine/gst/stats_condense.hpp"
#include "engine/gst/twcc_gate.hpp"
#include "engine/rtp/congestion.hpp"
#include "engine/rtp/rtcp.hpp"
#include "engine/rtp/rtp_packet.hpp"
#include "engine/rtp/send_window.hpp"
#include "engine/rtp/tail_loss.hpp"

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
constexpr const char* kTarget = "zentrova_engine";
constexpr std::uint8_t kVp8PayloadType = 96;
constexpr std::uint8_t kTwccId = 3;
constexpr std::uint8_t kCaptureTimeId = 7;
// The estimate's range for all video of one connection; it starts low and climbs as the
// feedback shows the path carries more.
// The largest transport-wide feedback added to one compound RTCP packet.
constexpr std::size_t kMaxFeedbackBytes = 400;
constexpr EstimatorLimits kCongestionLimits{
    .min_bps = 100'000, .max_bps = 20'000'000, .start_bps = 300'000};

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) gst_object_unref(p);
  }
};
using ElementRef = std::shared_ptr<GstElement>;
ElementRef ref_element(GstElement* e) {
  return ElementRef(e, [](GstElement* p) {
    if (p) gst_object_unref(p);
  });
}

std::uint32_t random_u32() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

template <class Callback>
struct Slot {
  // A plain mutex, held while the callback runs: calls reach the application one at a
  // time and in order, and once set() returns the callback it replaced is never called.
  std::mutex mutex;
  Callback callback;
  void set(Callback c) {
    std::lock_guard lock(mutex);
    callback = nullptr;  // the earlier one is released before the new one is stored
    callback = std::move(c);
  }
  template <class... Args>
  void fire(Args&&... args) {
    std::lock_guard lock(mutex);
    if (callback) callback(std::forward<Args>(args)...);
  }
};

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

struct SenderPath {
  ElementRef appsrc;
  std::shared_ptr<StackLocalTrack> track;
  std::size_t binding = 0;
  std::uint32_t ssrc = 0;
  std::string track_id;
};

}  // namespace

// Everything the engine's hooks need: shared by the peer connection and (weakly) by hooks.
struct PeerCore {
  std::string id;
  StackFactoryOptions options;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::atomic<bool> closed{false};

  Slot<IceCandidateCallback> ice_candidate_handler;
  Slot<TrackCallback> track_handler;
  Slot<DataChannelCallback> data_channel_handler;
  Slot<ConnectionStateCallback> connection_state_handler;
  Slot<IceConnectionStateCallback> ice_connection_state_handler;

  // The received streams, filled in by the engine's pad-added hook.
  struct Received {
    std::map<std::string, std::shared_ptr<RemoteRtpSource>> by_mid;
    // The streams received on each transceiver (its receiver's tracks), in arrival order.
    std::map<const void*, std::vector<std::shared_ptr<RemoteRtpSource>>> by_transceiver;
    std::vector<std::shared_ptr<RemoteRtpSource>> all;
  };
  Guarded<Received> received{"received streams poisoned"};

  Guarded<std::vector<SenderPath>> senders{"sender paths poisoned"};

  // The RTP sessions whose RTCP hooks, and whose send pads' probes, are installed.
  struct Hooked {
    std::set<guint> rtcp_sessions;
    std::set<guint> send_probes;
  };
  Guarded<Hooked> hooked{"session hooks poisoned"};
  // Transport-wide sequence numbers go out only while the peer reports them back.
  std::shared_ptr<TwccGate> twcc = std::make_shared<TwccGate>();

  // What the SCTP association holds unsent, read by the channels' sends (one association per
  // connection).
  std::shared_ptr<SctpBacklog> sctp_backlog = std::make_shared<SctpBacklog>();

  // Send-side congestion control: every packet sent is recorded under its transport-wide
  // sequence number, every feedback matched with them, and the estimate split over the
  // video senders by pixel area (an estimate moves the senders only once it changed by a
  // tenth, or a second after the last offer). The receive side: the arrivals written
  // back to the far end with the RTCP reports.
  struct Congestion {
    TransportCongestion estimate{kCongestionLimits};
    std::uint32_t offered_bps = 0;
    std::int64_t offered_at_us = 0;
    FeedbackRecorder feedback;
  };
  Guarded<Congestion> congestion{"congestion control poisoned"};
  // The congestion window the video senders read before each frame: brought up to date
  // after every numbered packet sent and every feedback, opened by feedback and closed when
  // the gate above leaves packets unnumbered (nothing sent is counted then).
  std::shared_ptr<SendWindow> window = std::make_shared<SendWindow>();
  // The transport-wide extension id the far end stamps (from its description; 0: none),
  // and the media SSRC its feedback is written for.
  std::atomic<std::uint8_t> recv_twcc_id{0};
  std::atomic<std::uint32_t> recv_media_ssrc{0};
  std::atomic<bool> gathering_done{false};
  // Requests made for the lost last packets of received frames (see the tail watch).
  std::shared_ptr<std::atomic<std::uint64_t>> tail_requests =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  MonotonicCounters counters;

  // Why the senders stopped (set once, by close or by the release of the connection), and
  // the drains waiting for it.
  struct Stop {
    std::optional<std::string> why;
    std::vector<std::shared_ptr<detail::PendingBase>> waiters;
  };
  Guarded<Stop> stop{"sender stop poisoned"};

  // Resumes `waiter` with the reason once the senders stop (at once if they have).
  void when_stopped(std::shared_ptr<detail::PendingBase> waiter) {
    auto why = stop.with([&](Stop& s) -> std::optional<std::string> {
      if (!s.why) s.waiters.push_back(waiter);
      return s.why;
    });
    if (!why) {
      waiter->complete(GstReply{nullptr, why.error().message()});
    } else if (*why) {
      waiter->complete(GstReply{nullptr, std::move(**why)});
    }
  }
  void stop_senders(const std::string& why) {
    auto waiters = stop.with([&](Stop& s) {
                         std::vector<std::shared_ptr<detail::PendingBase>> out;
                         if (s.why) return out;
                         s.why = why;
                         out.swap(s.waiters);
                         return out;
                       })
                       .value_or(std::vector<std::shared_ptr<detail::PendingBase>>{});
    for (auto& w : waiters) w->complete(GstReply{nullptr, why});
  }

  // Detaches every sender from its track (close and release).
  void unbind_senders() {
    auto paths = senders.with([](std::vector<SenderPath>& v) { return std::exchange(v, {}); })
                     .value_or(std::vector<SenderPath>{});
    // Outside the lock: an unbind waits for a packet of the track that is being handed to
    // the engine.
    for (auto& s : paths) s.track->inner()->unbind(s.binding);
  }
  // Ends every received stream (close and release).
  void end_received() {
    auto sources = received.with([](const Received& r) { return r.all; })
                       .value_or(std::vector<std::shared_ptr<RemoteRtpSource>>{});
    for (auto& s : sources) s->end();  // outside the lock: an end handler may call back in
  }

  ~PeerCore() {
    if (pipeline) gst_object_unref(pipeline);
  }
};

namespace {

using WeakCore = std::weak_ptr<PeerCore>;

gulong connect_weak(gpointer instance, const char* signal, GCallback cb,
                    const std::shared_ptr<PeerCore>& core) {
  return g_signal_connect_data(instance, signal, cb, Boxed<WeakCore>::box(core),
                               Boxed<WeakCore>::free_closure, static_cast<GConnectFlags>(0));
}

std::shared_ptr<PeerCore> lock_core(gpointer data) { return Boxed<WeakCore>::copy(data).lock(); }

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

void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto core = lock_core(data);
  if (!core) return;
  std::shared_ptr<DataChannel> dc = std::make_shared<StackDataChannel>(channel, core->sctp_backlog);
  core->data_channel_handler.fire(std::move(dc));
}

// ---- the SCTP association's queue -------------------------------------------------------

// What a probe on one of the association's pads counts into.
struct SctpTap {
  std::shared_ptr<SctpBacklog> backlog;
};

enum class SctpSide { Outgoing, Incoming };

// What the channels send is counted by their sends themselves (StackDataChannel); the
// association's packets take it off, and show whether the far end answers.
void count_sctp_buffer(const SctpTap& tap, SctpSide side, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const std::span<const std::uint8_t> packet(map.data, map.size);
  if (side == SctpSide::Outgoing)
    tap.backlog->on_outgoing_packet(packet);
  else
    tap.backlog->on_incoming_packet(packet);
  gst_buffer_unmap(buffer, &map);
}

template <SctpSide side>
GstPadProbeReturn on_sctp_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const SctpTap tap = Boxed<SctpTap>::copy(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    const guint n = list ? gst_buffer_list_length(list) : 0;
    for (guint i = 0; i < n; ++i) count_sctp_buffer(tap, side, gst_buffer_list_get(list, i));
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    count_sctp_buffer(tap, side, buffer);
  }
  return GST_PAD_PROBE_OK;
}

template <SctpSide side>
void probe_sctp_pad(GstPad* pad, SctpTap tap) {
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      on_sctp_buffer<side>, Boxed<SctpTap>::box(std::move(tap)), Boxed<SctpTap>::free);
}

// The SCTP stream of a channel's pad on the encoder ("sink_<stream id>"), if it is one.
std::optional<std::uint16_t> sctp_stream_of(GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return std::nullopt;
  gchar* name = gst_pad_get_name(pad);
  guint stream = 0;
  const bool named = name && sscanf(name, "sink_%u", &stream) == 1 && stream <= 0xFFFF;
  g_free(name);
  if (!named) return std::nullopt;
  return static_cast<std::uint16_t>(stream);
}

// A channel's pad leaves the encoder when the channel closes: its stream's unsent bytes are
// forgotten, so that a channel closed with a backlog does not hold back the others.
void on_sctp_encoder_pad_removed_cb(GstElement*, GstPad* pad, gpointer data) {
  if (const auto stream = sctp_stream_of(pad))
    Boxed<SctpTap>::copy(data).backlog->forget_stream(*stream);
}

// The engine makes its SCTP encoder and decoder inside webrtcbin when a description with a
// data section is applied: their packets are watched from then on.
void on_deep_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  if (name != "sctpenc" && name != "sctpdec") return;
  auto core = lock_core(data);
  if (!core) return;
  const SctpTap tap{core->sctp_backlog};
  if (name == "sctpenc") {
    if (GstPad* src = gst_element_get_static_pad(element, "src")) {
      probe_sctp_pad<SctpSide::Outgoing>(src, tap);
      gst_object_unref(src);
    }
    g_signal_connect_data(element, "pad-removed", G_CALLBACK(on_sctp_encoder_pad_removed_cb),
                          Boxed<SctpTap>::box(tap), Boxed<SctpTap>::free_closure,
                          static_cast<GConnectFlags>(0));
  } else if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
    probe_sctp_pad<SctpSide::Incoming>(sink, tap);
    gst_object_unref(sink);
  }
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

// ---- RTCP diagnostics: every incoming compound RTCP packet of each session ---------------

// Brings the senders' congestion window up to date (under the congestion lock).
void publish_window(PeerCore& core, const PeerCore::Congestion& c) {
  if (!c.estimate.has_feedback()) return;
  core.window->update(c.estimate.in_flight_bytes(), c.estimate.window_bytes(),
                      c.estimate.last_feedback_us(), c.estimate.stale_after_us());
}

// Offers each video sender its share of the estimate when it moved enough.
void offer_estimate(PeerCore& core, std::uint32_t bps, std::int64_t now_us) {
  const bool offer = core.congestion
                         .with([&](PeerCore::Congestion& c) {
                           const auto moved = static_cast<std::uint64_t>(
                               bps > c.offered_bps ? bps - c.offered_bps : c.offered_bps - bps);
                           if (c.offered_bps != 0 && moved * 10 < c.offered_bps &&
                               now_us - c.offered_at_us < 1'000'000)
                             return false;
                           c.offered_bps = bps;
                           c.offered_at_us = now_us;
                           return true;
                         })
                         .value_or(false);
  if (!offer) return;
  std::vector<std::shared_ptr<Vp8SampleTrack>> tracks;
  (void)core.senders.with([&](const std::vector<SenderPath>& senders) {
    for (const auto& s : senders)
      if (s.track) tracks.push_back(s.track->inner());
  });
  if (tracks.empty()) return;
  std::vector<std::uint64_t> areas;
  for (const auto& t : tracks) areas.push_back(t->pixel_area());
  const auto shares = split_bitrate(bps / 1000, areas);
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i]->offer_target_kbps(shares[i]);
}

void on_receiving_rtcp_cb(GObject*, GstBuffer* buffer, gpointer data) {
  auto core = lock_core(data);
  if (!core || buffer == nullptr) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const std::span<const std::uint8_t> bytes(map.data, map.size);
  log_rtcp_batch(core->id, bytes);
  std::optional<std::uint32_t> estimate;
  if (auto batch = parse_rtcp(bytes); batch.ok()) {
    const std::int64_t now = steady_us();
    (void)core->congestion.with([&](PeerCore::Congestion& c) {
      for (const RtcpPacket& p : *batch) {
        if (const auto* fb = std::get_if<TransportCcFeedback>(&p)) {
          core->twcc->feedback();
          if (c.estimate.on_feedback(*fb, now) > 0) estimate = c.estimate.target_bps();
        }
      }
      if (estimate) {
        publish_window(*core, c);
        core->window->open();
      }
    });
  }
  gst_buffer_unmap(buffer, &map);
  if (estimate) offer_estimate(*core, *estimate, steady_us());
}

// Records one outgoing packet's transport-wide sequence number, send time and size.
void record_sent(PeerCore& core, GstBuffer* buffer, std::int64_t now_us) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const auto seq =
      read_transport_sequence(std::span<const std::uint8_t>(map.data, map.size), kTwccId);
  const auto size = static_cast<std::uint32_t>(map.size);
  gst_buffer_unmap(buffer, &map);
  if (!seq) return;
  (void)core.congestion.with([&](PeerCore::Congestion& c) {
    c.estimate.on_sent(*seq, now_us, size);
    if (c.estimate.has_feedback()) core.window->set_in_flight(c.estimate.in_flight_bytes());
  });
}

// Records one incoming packet's arrival under its transport-wide sequence number.
void record_received(PeerCore& core, GstBuffer* buffer, std::uint8_t id, std::int64_t now_us) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const std::span<const std::uint8_t> bytes(map.data, map.size);
  const auto seq = read_transport_sequence(bytes, id);
  if (seq && bytes.size() >= 12 && core.recv_media_ssrc.load() == 0)
    core.recv_media_ssrc.store((std::uint32_t{bytes[8]} << 24) | (std::uint32_t{bytes[9]} << 16) |
                               (std::uint32_t{bytes[10]} << 8) | bytes[11]);
  gst_buffer_unmap(buffer, &map);
  if (!seq) return;
  (void)core.congestion.with(
      [&](PeerCore::Congestion& c) { c.feedback.on_received(*seq, now_us); });
}

GstPadProbeReturn on_rtp_received(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto core = lock_core(data);
  if (!core) return GST_PAD_PROBE_OK;
  const std::uint8_t id = core->recv_twcc_id.load();
  if (id == 0) return GST_PAD_PROBE_OK;
  const std::int64_t now = steady_us();
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) record_received(*core, b, id, now);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
      const guint n = gst_buffer_list_length(list);
      for (guint i = 0; i < n; ++i) record_received(*core, gst_buffer_list_get(list, i), id, now);
    }
  }
  return GST_PAD_PROBE_OK;
}

// Adds the pending transport-wide feedback to each compound RTCP packet the session sends
// (as much as the packet has room for; the rest goes with the next one).
gboolean on_sending_rtcp_cb(GObject* session, GstBuffer* buffer, gboolean, gpointer data) {
  auto core = lock_core(data);
  if (!core || buffer == nullptr) return FALSE;
  const auto pending = [&] {
    return core->congestion.with([](const PeerCore::Congestion& c) { return c.feedback.pending(); })
        .value_or(false);
  };
  if (!pending()) return FALSE;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) return FALSE;
  guint sender_ssrc = 0;
  g_object_get(session, "internal-ssrc", &sender_ssrc, nullptr);
  bool added = false;
  for (int round = 0; round < 4; ++round) {
    GstRTCPPacket packet;
    if (!gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RTPFB, &packet)) break;
    // What the compound packet still has room for, from this packet's header on.
    const std::size_t room =
        rtcp.map.maxsize > packet.offset ? rtcp.map.maxsize - packet.offset : 0;
    const auto fb = core->congestion
                        .with([&](PeerCore::Congestion& c) {
                          return c.feedback.take_feedback(sender_ssrc, core->recv_media_ssrc.load(),
                                                          std::min(room, kMaxFeedbackBytes));
                        })
                        .value_or(std::nullopt);
    if (!fb || fb->size() < 12) {
      gst_rtcp_packet_remove(&packet);
      break;
    }
    gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_RTPFB_TYPE_TWCC);
    gst_rtcp_packet_fb_set_sender_ssrc(&packet, sender_ssrc);
    gst_rtcp_packet_fb_set_media_ssrc(&packet, core->recv_media_ssrc.load());
    const auto fci_words = static_cast<guint16>((fb->size() - 12) / 4);
    if (!gst_rtcp_packet_fb_set_fci_length(&packet, fci_words)) {
      gst_rtcp_packet_remove(&packet);
      break;
    }
    std::memcpy(gst_rtcp_packet_fb_get_fci(&packet), fb->data() + 12, fb->size() - 12);
    added = true;
    if (!pending()) break;
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return added ? TRUE : FALSE;
}

GstPadProbeReturn on_rtp_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto core = lock_core(data);
  if (!core) return GST_PAD_PROBE_OK;
  const std::int64_t now = steady_us();
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) record_sent(*core, b, now);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
      const guint n = gst_buffer_list_length(list);
      for (guint i = 0; i < n; ++i) record_sent(*core, gst_buffer_list_get(list, i), now);
    }
  }
  return GST_PAD_PROBE_OK;
}

void on_rtpbin_pad_added_cb(GstElement* rtpbin, GstPad* pad, gpointer data) {
  auto core = lock_core(data);
  if (!core) return;
  gchar* name = gst_pad_get_name(pad);
  guint session = 0;
  bool rtcp = name && sscanf(name, "recv_rtcp_sink_%u", &session) == 1;
  guint send_session = 0;
  const bool send = name && sscanf(name, "send_rtp_src_%u", &send_session) == 1;
  guint recv_session = 0;
  const bool recv = name && sscanf(name, "recv_rtp_sink_%u", &recv_session) == 1;
  g_free(name);
  if (recv) {
    // Decrypted, before the RTP session: every packet as it arrives.
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_rtp_received, Boxed<WeakCore>::box(core), Boxed<WeakCore>::free);
    return;
  }
  if (send) {
    // Past the RTP session, which has written the transport-wide sequence numbers.
    const bool first =
        core->hooked
            .with([&](PeerCore::Hooked& h) { return h.send_probes.insert(send_session).second; })
            .value_or(false);
    if (!first) return;
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_rtp_sent, Boxed<WeakCore>::box(core), Boxed<WeakCore>::free);
    return;
  }
  if (!rtcp) return;
  const bool first =
      core->hooked.with([&](PeerCore::Hooked& h) { return h.rtcp_sessions.insert(session).second; })
          .value_or(false);
  if (!first) return;
  GObject* internal = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", session, &internal);
  if (internal) {
    // The report interval, and with it how soon a NACK or PLI may leave, follows from the
    // session's RTCP share of its declared bandwidth.
    if (core->options.session_bandwidth_bps > 0)
      g_object_set(internal, "bandwidth", static_cast<gdouble>(core->options.session_bandwidth_bps),
                   nullptr);
    // No probation for new sources: it holds back the first packets of a stream until a
    // second one follows, and a retransmission stream may send its second packet much
    // later, long after its first (the repair) was due. The session is keyed by DTLS and
    // every packet is authenticated, so stray sources cannot reach it anyway.
    g_object_set(internal, "probation", 0U, nullptr);
    connect_weak(internal, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp_cb), core);
    connect_weak(internal, "on-sending-rtcp", G_CALLBACK(on_sending_rtcp_cb), core);
    g_object_unref(internal);
  }
}

// ---- requests for lost last packets -----------------------------------------------------

std::atomic<std::int64_t> g_tail_watches{0};

// One received stream's tail watch (TailLossWatch): it sees every packet entering the
// stream's jitter buffer (repairs included, as the original packets) and asks for a due
// packet with the request the jitter buffer itself makes for a gap, pushed upstream from the
// jitter buffer's sink pad: the retransmission receiver notes it and the RTP session sends it
// as a NACK in its next (early) feedback. The check waits on an asynchronous entry of the
// pipeline's clock, whose own thread calls it back; a newer packet replaces the entry, and
// the watch ends (its entry cancelled) when the probe on the jitter buffer's pad goes with
// the pad.
struct TailWatcher {
  TailWatcher(GstPad* sink, guint media_ssrc, guint deadline,
              std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : clock(gst_system_clock_obtain()),
        ssrc(media_ssrc),
        deadline_ms(deadline),
        requests(std::move(counter)) {
    g_weak_ref_init(&pad, sink);
    ++g_tail_watches;
  }
  ~TailWatcher() {
    stop();
    g_weak_ref_clear(&pad);
    gst_object_unref(clock);
    --g_tail_watches;
  }
  TailWatcher(const TailWatcher&) = delete;
  TailWatcher& operator=(const TailWatcher&) = delete;

  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    disarm();
  }
  // Under mu.
  void disarm() {
    if (pending == nullptr) return;
    gst_clock_id_unschedule(pending);
    gst_clock_id_unref(pending);
    pending = nullptr;
  }
  std::int64_t now_us() const {
    return static_cast<std::int64_t>(gst_clock_get_time(clock) / GST_USECOND);
  }

  // Not Guarded: the clock entry's arming and cancelling belong in the same hold as the
  // watch they serve, and nothing here can throw once the watch is made.
  std::mutex mu;
  TailLossWatch watch;
  GstClock* clock;
  GstClockID pending = nullptr;  // the armed check (one at most), and its time
  std::int64_t pending_due_us = 0;
  bool stopped = false;
  GWeakRef pad;
  guint ssrc;
  guint deadline_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> requests;
};

using TailBox = Boxed<std::shared_ptr<TailWatcher>>;

void arm_tail_check(TailWatcher& w, const std::shared_ptr<TailWatcher>& self, std::int64_t due_us);

gboolean on_tail_due(GstClock*, GstClockTime, GstClockID id, gpointer data) {
  const auto w = TailBox::copy(data);
  std::optional<std::uint16_t> seq;
  std::int64_t wait_us = 0;
  std::int64_t now_us = 0;
  {
    std::lock_guard lock(w->mu);
    if (w->stopped || w->pending != id) return TRUE;
    gst_clock_id_unref(w->pending);
    w->pending = nullptr;
    now_us = w->now_us();
    seq = w->watch.due(now_us);
    wait_us = w->watch.wait_us();
    // Packets that came since the entry was set moved the tail's time on: wait for it.
    if (!seq) {
      if (const auto later = w->watch.due_at(); later && *later > now_us)
        arm_tail_check(*w, w, *later);
    }
  }
  if (!seq) return TRUE;
  GstPad* pad = static_cast<GstPad*>(g_weak_ref_get(&w->pad));
  if (pad == nullptr) return TRUE;
  GstClockTime running = GST_CLOCK_TIME_NONE;
  if (GstElement* parent = gst_pad_get_parent_element(pad)) {
    const GstClockTime base = gst_element_get_base_time(parent);
    const auto now_ns = static_cast<GstClockTime>(now_us) * GST_USECOND;
    if (GST_CLOCK_TIME_IS_VALID(base) && now_ns >= base) running = now_ns - base;
    gst_object_unref(parent);
  }
  GstStructure* s = gst_structure_new(
      "GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, static_cast<guint>(*seq), "ssrc",
      G_TYPE_UINT, w->ssrc, "running-time", G_TYPE_UINT64, running, "delay", G_TYPE_UINT,
      static_cast<guint>(wait_us / 1000), "deadline", G_TYPE_UINT, w->deadline_ms, "packet-spacing",
      G_TYPE_UINT64, static_cast<guint64>(0), "avg-rtt", G_TYPE_UINT, 0U, nullptr);
  if (gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s)))
    w->requests->fetch_add(1);
  gst_object_unref(pad);
  return TRUE;
}

// Under w.mu: checks the stream's tail at `due_us` on the clock (replacing any earlier
// check).
void arm_tail_check(TailWatcher& w, const std::shared_ptr<TailWatcher>& self, std::int64_t due_us) {
  w.disarm();
  if (w.stopped) return;
  GstClockID id =
      gst_clock_new_single_shot_id(w.clock, static_cast<GstClockTime>(due_us) * GST_USECOND);
  if (id == nullptr) return;
  if (gst_clock_id_wait_async(id, on_tail_due, TailBox::box(self), TailBox::free) == GST_CLOCK_OK) {
    w.pending = id;
    w.pending_due_us = due_us;
  } else {
    gst_clock_id_unref(id);
  }
}

// Shows the watch one packet entering the jitter buffer; true when it is a repair the watch
// asked for.
bool watch_tail_packet(const std::shared_ptr<TailWatcher>& w, GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (buffer == nullptr || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return false;
  const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
  const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
  const bool marker = gst_rtp_buffer_get_marker(&rtp) != FALSE;
  gst_rtp_buffer_unmap(&rtp);
  const bool repair = GST_BUFFER_FLAG_IS_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION);
  std::lock_guard lock(w->mu);
  if (w->stopped) return false;
  const bool ours = repair && w->watch.asked(seq);
  const auto due = w->watch.on_packet(seq, ts, marker, w->now_us());
  // One clock entry per open tail: a later time set by a newer packet is taken up when the
  // entry fires (see on_tail_due), so packets of a long frame do not each make an entry.
  if (!due) {
    w->disarm();
  } else if (w->pending == nullptr || *due < w->pending_due_us) {
    arm_tail_check(*w, w, *due);
  }
  return ours;
}

// The jitter buffer takes a retransmitted packet only when it asked for it itself (it
// discards others as unsolicited); a repair the tail watch asked for enters it as the
// packet it stands for.
GstPadProbeReturn on_jitterbuffer_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto w = TailBox::copy(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (watch_tail_packet(w, buffer)) {
      buffer = gst_buffer_make_writable(buffer);
      GST_BUFFER_FLAG_UNSET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION);
      GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    if (list == nullptr) return GST_PAD_PROBE_OK;
    std::vector<guint> ours;
    const guint n = gst_buffer_list_length(list);
    for (guint i = 0; i < n; ++i)
      if (watch_tail_packet(w, gst_buffer_list_get(list, i))) ours.push_back(i);
    if (!ours.empty()) {
      list = gst_buffer_list_make_writable(list);
      for (guint i : ours)
        GST_BUFFER_FLAG_UNSET(gst_buffer_list_get_writable(list, i),
                              GST_RTP_BUFFER_FLAG_RETRANSMISSION);
      GST_PAD_PROBE_INFO_DATA(info) = list;
    }
  }
  return GST_PAD_PROBE_OK;
}

// The probe's data goes with the probe (removed, or its pad finalised): the watch ends.
void end_tail_watch(gpointer data) {
  TailBox::copy(data)->stop();
  TailBox::free(data);
}

// A jitter buffer asks for retransmission only of packets it knows are missing: those a
// later packet has shown to be missing. Its other mode also expects the next packet at the
// stream's recent packet spacing; video comes in bursts a frame period apart and the
// encoder skips frames now and then, so that mode asks for packets not yet sent and, once
// the window has passed, declares the next real packet lost and discards it on arrival.
// What that mode is for, a lost last packet of a frame, the tail watch does instead: it
// waits only on frames left open and asks once for the packet that would close them.
void on_new_jitterbuffer_cb(GstElement*, GstElement* jitterbuffer, guint, guint ssrc,
                            gpointer data) {
  g_object_set(jitterbuffer, "rtx-next-seqnum", FALSE, nullptr);
  auto core = lock_core(data);
  if (!core) return;
  GstPad* sink = gst_element_get_static_pad(jitterbuffer, "sink");
  if (sink == nullptr) return;
  guint latency_ms = 0;
  g_object_get(jitterbuffer, "latency", &latency_ms, nullptr);
  auto watcher = std::make_shared<TailWatcher>(sink, ssrc, latency_ms, core->tail_requests);
  gst_pad_add_probe(
      sink,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      on_jitterbuffer_packet, TailBox::box(std::move(watcher)), end_tail_watch);
  gst_object_unref(sink);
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

WebRtcError closed_error() { return WebRtcError::rtc("the peer connection is closed"); }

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

// ---- the sender -------------------------------------------------------------------------

namespace {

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

// The reasons a sender's drain ends with: the connection was closed, or released without
// being closed.
constexpr const char* kStoppedByClose = "ErrClosedPipe";
constexpr const char* kStoppedByRelease = "ErrConnectionReleased";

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
  // consent keepalives on, and optionally only the given local addresses.
  GstWebRTCICE* ice = nullptr;
  g_object_get(core->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, "ice-tcp", options.ice_tcp ? TRUE : FALSE,
                   "keepalive-conncheck", TRUE, nullptr);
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
  gst_element_set_state(core_->pipeline, GST_STATE_NULL);
  g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(on_pad_added_cb), nullptr);
  core_->end_received();
}

std::string StackPeerConnection::id() const { return core_->id; }
GstElement* StackPeerConnection::webrtcbin() const { return core_->webrtc; }

std::uint64_t StackPeerConnection::tail_requests() const { return core_->tail_requests->load(); }

std::int64_t live_tail_watches() { return g_tail_watches.load(); }

std::chrono::milliseconds StackPeerConnection::data_unanswered_for() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      core_->sctp_backlog->unanswered_for());
}

std::optional<std::uint32_t> StackPeerConnection::bandwidth_estimate() const {
  return core_->congestion
      .with([](const PeerCore::Congestion& c) -> std::optional<std::uint32_t> {
        if (!c.estimate.has_feedback()) return std::nullopt;
        return c.estimate.target_bps();
      })
      .value_or(std::nullopt);
}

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
  return make_description(core_, "create-offer", "offer");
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
  if (r.ok()) core->recv_twcc_id.store(twcc);
  co_return r;
}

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

namespace {
// The highest stream id the engine takes on the connection's SCTP transport (none before
// the transport exists): its "max-channels", which GStreamer 1.22 leaves at 0 once the
// transport is there, so that only the ids negotiated before it (the reserved ones) pass.
std::optional<guint> negotiated_streams(GstElement* webrtc) {
  GObject* transport = nullptr;
  g_object_get(webrtc, "sctp-transport", &transport, nullptr);
  if (transport == nullptr) return std::nullopt;
  guint streams = 0;
  g_object_get(transport, "max-channels", &streams, nullptr);
  g_object_unref(transport);
  return streams;
}
}  // namespace

Async<Result<std::shared_ptr<DataChannel>, WebRtcError>> StackPeerConnection::create_data_channel(
    std::string label, std::optional<DataChannelInit> init) {
  if (core_->closed) co_return err(closed_error());
  DataChannelInit o = init.value_or(DataChannelInit{});
  if (o.max_packet_life_time && o.max_retransmits)
    co_return err(WebRtcError::rtc(
        "create_data_channel: max_packet_life_time and max_retransmits exclude each other"));
  if (label.size() > 65535)
    co_return err(WebRtcError::rtc("create_data_channel: label longer than 65535 bytes"));
  if (o.protocol && o.protocol->size() > 65535)
    co_return err(WebRtcError::rtc("create_data_channel: protocol longer than 65535 bytes"));
  if (o.negotiated) {
    // The engine takes no stream id beyond its transport's bound (it would stop with a
    // critical warning instead of an answer).
    const std::optional<guint> streams = negotiated_streams(core_->webrtc);
    if (streams && *o.negotiated > *streams)
      co_return err(WebRtcError::rtc(
          fmt::format("create_data_channel: stream id {} is beyond the highest id ({}) the "
                      "engine takes on this association",
                      *o.negotiated, *streams)));
  }
  GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN,
                                         o.ordered.value_or(true) ? TRUE : FALSE, nullptr);
  if (o.max_packet_life_time)
    gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT,
                      static_cast<gint>(*o.max_packet_life_time), nullptr);
  if (o.max_retransmits)
    gst_structure_set(opts, "max-retransmits", G_TYPE_INT, static_cast<gint>(*o.max_retransmits),
                      nullptr);
  if (o.protocol) gst_structure_set(opts, "protocol", G_TYPE_STRING, o.protocol->c_str(), nullptr);
  if (o.negotiated)
    gst_structure_set(opts, "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT,
                      static_cast<gint>(*o.negotiated), nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), opts, &channel);
  gst_structure_free(opts);
  if (channel == nullptr) co_return err(WebRtcError::rtc("the engine refused the data channel"));
  auto dc = std::make_shared<StackDataChannel>(channel, core_->sctp_backlog);
  g_object_unref(channel);
  co_return std::shared_ptr<DataChannel>(std::move(dc));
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
  core_->stop_senders(kStoppedByClose);
  core_->unbind_senders();
  gst_element_set_state(core_->pipeline, GST_STATE_NULL);
  core_->end_received();
  co_return;
}

// ---- statistics ------------------------------------------------------------------------

namespace {

std::optional<std::uint64_t> field_u64(const GstStructure* s, const char* name) {
  const GValue* v = gst_structure_get_value(s, name);
  if (v == nullptr) return std::nullopt;
  if (G_VALUE_HOLDS_UINT64(v)) return g_value_get_uint64(v);
  if (G_VALUE_HOLDS_UINT(v)) return g_value_get_uint(v);
  if (G_VALUE_HOLDS_INT64(v))
    return static_cast<std::uint64_t>(std::max<gint64>(0, g_value_get_int64(v)));
  if (G_VALUE_HOLDS_INT(v)) return static_cast<std::uint64_t>(std::max(0, g_value_get_int(v)));
  return std::nullopt;
}

std::optional<std::int64_t> field_i64(const GstStructure* s, const char* name) {
  const GValue* v = gst_structure_get_value(s, name);
  if (v == nullptr) return std::nullopt;
  if (G_VALUE_HOLDS_INT64(v)) return g_value_get_int64(v);
  if (G_VALUE_HOLDS_INT(v)) return g_value_get_int(v);
  if (G_VALUE_HOLDS_UINT(v)) return g_value_get_uint(v);
  if (G_VALUE_HOLDS_UINT64(v)) return static_cast<std::int64_t>(g_value_get_uint64(v));
  return std::nullopt;
}

std::optional<double> field_double(const GstStructure* s, const char* name) {
  double d = 0;
  if (gst_structure_get_double(s, name, &d)) return d;
  return std::nullopt;
}

std::string field_text(const GstStructure* s, const char* name) {
  const gchar* v = gst_structure_get_string(s, name);
  return v ? v : "";
}

struct ReportReader {
  std::vector<StackStat>* out;
  const PeerCore* core;
  std::map<std::uint32_t, std::string> sender_tracks;
  std::map<std::uint32_t, std::pair<std::string, std::string>> receiver_tracks;  // id, kind
};

gboolean read_report(GQuark, const GValue* value, gpointer data) {
  auto* reader = static_cast<ReportReader*>(data);
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* s = gst_value_get_structure(value);
  GstWebRTCStatsType type{};
  if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
  StackStat st;
  st.ssrc = static_cast<std::uint32_t>(field_u64(s, "ssrc").value_or(0));
  st.kind = field_text(s, "kind");
  switch (type) {
    case GST_WEBRTC_STATS_CODEC: {
      st.type = StackStat::Type::Codec;
      st.mime_type = field_text(s, "mime-type");
      if (st.mime_type.empty()) {
        // Older reports give the encoding name and clock rate only.
        std::string enc = field_text(s, "encoding-name");
        if (!enc.empty()) st.mime_type = "video/" + enc;
      }
      break;
    }
    case GST_WEBRTC_STATS_INBOUND_RTP: {
      st.type = StackStat::Type::InboundRtp;
      st.bytes = field_u64(s, "bytes-received").value_or(0);
      st.packets = field_u64(s, "packets-received").value_or(0);
      auto it = reader->receiver_tracks.find(st.ssrc);
      if (it != reader->receiver_tracks.end()) {
        st.track_id = it->second.first;
        if (st.kind.empty()) st.kind = it->second.second;
      }
      break;
    }
    case GST_WEBRTC_STATS_OUTBOUND_RTP: {
      st.type = StackStat::Type::OutboundRtp;
      st.bytes = field_u64(s, "bytes-sent").value_or(0);
      st.packets = field_u64(s, "packets-sent").value_or(0);
      auto it = reader->sender_tracks.find(st.ssrc);
      if (it == reader->sender_tracks.end()) return TRUE;  // retransmission streams
      st.track_id = it->second;
      if (st.kind.empty()) st.kind = "video";
      break;
    }
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      st.type = StackStat::Type::RemoteInboundRtp;
      st.packets_lost = field_i64(s, "packets-lost");
      st.fraction_lost = field_double(s, "fraction-lost");
      st.round_trip_time = field_double(s, "round-trip-time");
      if (st.kind.empty()) st.kind = "video";
      break;
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      st.type = StackStat::Type::RemoteOutboundRtp;
      st.round_trip_time = field_double(s, "round-trip-time");
      if (st.kind.empty()) st.kind = "video";
      break;
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      st.type = StackStat::Type::CandidatePair;
      st.round_trip_time = field_double(s, "current-round-trip-time");
      {
        gboolean nominated = FALSE;
        if (gst_structure_get_boolean(s, "nominated", &nominated)) st.nominated = nominated;
      }
      break;
    default:
      return TRUE;
  }
  if (st.type == StackStat::Type::InboundRtp && st.kind.empty()) st.kind = "video";
  reader->out->push_back(std::move(st));
  return TRUE;
}

Async<std::vector<StackStat>> read_stats(std::shared_ptr<PeerCore> core) {
  std::vector<StackStat> out;
  if (core->closed) co_return out;
  GstElement* webrtc = core->webrtc;
  GstReply r = co_await await_promise(webrtc, "get-stats", nullptr);
  if (!r.reply) co_return out;
  ReportReader reader{&out, core.get(), {}, {}};
  (void)core->senders.with([&](const std::vector<SenderPath>& senders) {
    for (const auto& s : senders) reader.sender_tracks[s.ssrc] = s.track_id;
  });
  (void)core->received.with([&](const PeerCore::Received& r) {
    for (const auto& s : r.all) reader.receiver_tracks[s->ssrc()] = {s->id(), s->kind_text()};
  });
  gst_structure_foreach(r.reply.get(), read_report, &reader);
  core->counters.apply(out);
  co_return out;
}

}  // namespace

Async<Result<StatsSummary, WebRtcError>> StackPeerConnection::get_stats() {
  auto report = co_await read_stats(core_);
  StatsSummary summary = condense_stats(report);
  summary.send_estimate_bps = bandwidth_estimate();
  co_return summary;
}

Async<Result<std::vector<TrackStatsEntry>, WebRtcError>> StackPeerConnection::get_track_stats() {
  auto report = co_await read_stats(core_);
  co_return condense_track_stats(report, machine_wall_ms());
}

}  // namespace teleop::engine::gst

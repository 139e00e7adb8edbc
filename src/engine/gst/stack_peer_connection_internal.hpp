// The peer connection's private parts, shared by its own sources (stack_peer_connection.cpp
// and stack_peer_connection_*.cpp) and by nothing else: the engine-side state the connection
// shares with the engine's hooks, and the hooks one of those sources installs for another.
#pragma once

#include "engine/gst/stack_peer_connection.hpp"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "engine/gst/gst_async.hpp"
#include "engine/gst/handoff.hpp"
#include "engine/gst/sctp_backlog.hpp"
#include "engine/gst/sctp_readers.hpp"
#include "engine/gst/stats_condense.hpp"
#include "engine/gst/twcc_gate.hpp"
#include "engine/rtp/congestion.hpp"
#include "engine/rtp/report_estimate.hpp"
#include "engine/rtp/send_window.hpp"

namespace teleop::engine::gst {

inline constexpr const char* kTarget = "zentrova_engine";
inline constexpr std::uint8_t kVp8PayloadType = 96;
// Transmissions of one ICE connectivity check before its pair fails. The agent waits 500 ms
// before its first retransmission and twice as long before each later one, so 7 go out over
// 31.5 s; its default, 3, gives up after 2.5 s. A forwarding unit in ICE-lite mode never
// checks back and offers no ICE restart, so a pair that failed is never tried again: with
// 3, a transport set up under 30 % loss both ways (a check and its answer each pass 7 times
// in 10) failed about once in four, and one set up during a cut failed for good. With 7, a
// check gets through such loss all but about once in a hundred, and one begun during a cut
// of up to half a minute gets through within 16 s of the heal. The consent keepalives take
// the same count; a path that dies later is judged above the engine, by what it carries.
inline constexpr unsigned kIceCheckTransmissions = 7;
inline constexpr std::uint8_t kTwccId = 3;
inline constexpr std::uint8_t kCaptureTimeId = 7;
// The RID of a simulcast layer, on every packet of a sender whose track has one.
inline constexpr std::uint8_t kRidId = 4;
// The estimate's range for all video of one connection; it starts low and climbs as the
// feedback shows the path carries more.
// The largest transport-wide feedback added to one compound RTCP packet.
inline constexpr std::size_t kMaxFeedbackBytes = 400;
inline constexpr EstimatorLimits kCongestionLimits{
    .min_bps = 100'000, .max_bps = 20'000'000, .start_bps = 300'000};

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) gst_object_unref(p);
  }
};
using ElementRef = std::shared_ptr<GstElement>;
inline ElementRef ref_element(GstElement* e) {
  return ElementRef(e, [](GstElement* p) {
    if (p) gst_object_unref(p);
  });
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

struct SenderPath {
  ElementRef appsrc;
  std::shared_ptr<StackLocalTrack> track;
  std::size_t binding = 0;
  std::uint32_t ssrc = 0;
  std::string track_id;
};

// What one added track sends: its encodings (the added track first, then each simulcast
// layer in the order added) and the engine objects a layer is added through. Layers can be
// added only until the sender starts sending (a remote description was applied).
struct SendSide {
  struct Encoding {
    std::string rid;  // empty for a track without one (then it is the only encoding)
    std::uint32_t ssrc = 0;
  };
  struct State {
    std::vector<Encoding> encodings;
    bool started = false;
    // What a layer is added through, held until the sender starts or the connection ends
    // (owned references; the funnel is null for a track without a RID).
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    GstElement* funnel = nullptr;
  };
  SendSide(MediaKind kind, std::string track_id, std::string stream_id, GstCaps* caps)
      : kind(kind), track_id(std::move(track_id)), stream_id(std::move(stream_id)), caps(caps) {}
  SendSide(const SendSide&) = delete;
  SendSide& operator=(const SendSide&) = delete;
  ~SendSide() {
    release(false);
    if (caps) gst_caps_unref(caps);
  }
  // Lets go of the engine objects (once the sender starts, or the connection ends); with
  // `started` no layer can be added from then on.
  void release(bool started) {
    (void)state.with([&](State& s) {
      if (started) s.started = true;
      if (s.transceiver) gst_object_unref(std::exchange(s.transceiver, nullptr));
      if (s.funnel) gst_object_unref(std::exchange(s.funnel, nullptr));
    });
  }

  const MediaKind kind;
  const std::string track_id;
  const std::string stream_id;
  GstCaps* const caps;  // the added track's send caps (owned)
  Guarded<State> state{"sender encodings poisoned"};
};

// A RID as the layers may carry it: 1 to 16 letters, digits, '-' or '_' (it goes into the
// description and into one-byte header extensions).
bool valid_rid(const std::string& rid);

// The offer with the a=ssrc lines of each layer of `side` written beside those the engine
// wrote for the first encoding's SSRC (same attributes, the layer's SSRC), and an
// a=ssrc-group:SIM line listing the encodings' SSRCs in order. Unchanged when `side` has
// one encoding or its first SSRC is not in the offer.
std::string add_layer_ssrcs(const std::string& offer,
                            const std::vector<SendSide::Encoding>& encodings);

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
  // One per added track, with its simulcast layers.
  Guarded<std::vector<std::shared_ptr<SendSide>>> send_sides{"send sides poisoned"};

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
  // The channels that read at the SCTP decoder's output, by stream.
  std::shared_ptr<SctpReaders> sctp_readers = std::make_shared<SctpReaders>();

  // Send-side congestion control: every packet sent is recorded under its transport-wide
  // sequence number, every feedback matched with them, and the estimate split over the
  // video senders by pixel area (an estimate moves the senders only once it changed by a
  // tenth, or a second after the last offer). The receive side: the arrivals written
  // back to the far end with the RTCP reports.
  struct Congestion {
    TransportCongestion estimate{kCongestionLimits};
    // What the far end's receiver reports and REMB say, for a far end that sends no
    // transport-wide feedback: the estimate offered to the video senders until some comes.
    ReportEstimate reports{kCongestionLimits};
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

  // Lets the senders' engine objects go (close and release).
  void release_send_sides() {
    auto sides = send_sides.with([](const std::vector<std::shared_ptr<SendSide>>& v) { return v; })
                     .value_or(std::vector<std::shared_ptr<SendSide>>{});
    for (auto& side : sides) side->release(true);
  }

  ~PeerCore() {
    release_send_sides();  // before the pipeline that holds what they refer to
    if (pipeline) gst_object_unref(pipeline);
  }
};

using WeakCore = std::weak_ptr<PeerCore>;

inline gulong connect_weak(gpointer instance, const char* signal, GCallback cb,
                           const std::shared_ptr<PeerCore>& core) {
  return g_signal_connect_data(instance, signal, cb, Boxed<WeakCore>::box(core),
                               Boxed<WeakCore>::free_closure, static_cast<GConnectFlags>(0));
}

inline std::shared_ptr<PeerCore> lock_core(gpointer data) {
  return Boxed<WeakCore>::copy(data).lock();
}

inline WebRtcError closed_error() { return WebRtcError::rtc("the peer connection is closed"); }

// The reasons a sender's drain ends with: the connection was closed, or released without
// being closed.
inline constexpr const char* kStoppedByClose = "ErrClosedPipe";
inline constexpr const char* kStoppedByRelease = "ErrConnectionReleased";

// The hooks the connection installs as it builds its pipeline, each defined beside the
// logic it feeds.
// The data channels: a channel the far end opened (stack_peer_connection_sctp.cpp)...
void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* channel, gpointer data);
// ...and the SCTP association's encoder and decoder, once made (same file).
void on_deep_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer data);
// The RTP sessions' pads: RTCP and congestion control (stack_peer_connection_rtcp.cpp).
void on_rtpbin_pad_added_cb(GstElement* rtpbin, GstPad* pad, gpointer data);
// Each received stream's jitter buffer: its tail watch (stack_peer_connection_tail.cpp).
void on_new_jitterbuffer_cb(GstElement*, GstElement* jitterbuffer, guint, guint ssrc,
                            gpointer data);

}  // namespace teleop::engine::gst

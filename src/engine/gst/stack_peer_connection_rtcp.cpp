// The peer connection's RTP sessions: the RTCP they receive (logged, and its transport-wide
// feedback fed to the send-side congestion control), the feedback they add to the RTCP they
// send, and the packets sent and received that both are made from.
#include "engine/gst/stack_peer_connection_internal.hpp"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <variant>

#include "core/clock.hpp"
#include "engine/gst/handoff.hpp"
#include "engine/gst/rtcp_diagnostic.hpp"
#include "engine/rtp/congestion.hpp"
#include "engine/rtp/rtcp.hpp"

namespace teleop::engine::gst {

// ---- RTCP diagnostics: every incoming compound RTCP packet of each session ---------------

namespace {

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

// A receiver report's reception reports (or a sender report's) and a REMB go to the
// report-based estimate: the largest share lost of a report's blocks is that report's loss
// (the far end reports only the streams we send). True when the packet was one of those.
bool take_report(ReportEstimate& reports, const RtcpPacket& p, std::int64_t now_us) {
  const auto largest_loss = [](const std::vector<ReceptionReport>& blocks) {
    std::uint8_t lost = 0;
    for (const auto& b : blocks) lost = std::max(lost, b.fraction_lost);
    return lost;
  };
  if (const auto* rr = std::get_if<ReceiverReport>(&p); rr && !rr->reports.empty()) {
    reports.on_report(largest_loss(rr->reports), now_us);
    return true;
  }
  if (const auto* sr = std::get_if<SenderReport>(&p); sr && !sr->reports.empty()) {
    reports.on_report(largest_loss(sr->reports), now_us);
    return true;
  }
  if (const auto* remb = std::get_if<Remb>(&p)) {
    reports.on_remb(remb->bitrate, now_us);
    return true;
  }
  return false;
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
      bool reported = false;
      for (const RtcpPacket& p : *batch) {
        if (const auto* fb = std::get_if<TransportCcFeedback>(&p)) {
          core->twcc->feedback();
          if (c.estimate.on_feedback(*fb, now) > 0) estimate = c.estimate.target_bps();
        } else {
          reported = take_report(c.reports, p, now) || reported;
        }
      }
      if (estimate) {
        publish_window(*core, c);
        core->window->open();
      } else if (reported && !c.estimate.has_feedback()) {
        // No transport-wide feedback (yet): the far end's reports are all there is.
        estimate = c.reports.target_bps(now);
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
  (void)core.congestion.with([&](PeerCore::Congestion& c) {
    c.reports.on_sent(size, now_us);
    if (!seq) return;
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

}  // namespace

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

std::optional<std::uint32_t> StackPeerConnection::bandwidth_estimate() const {
  return core_->congestion
      .with([](const PeerCore::Congestion& c) -> std::optional<std::uint32_t> {
        if (!c.estimate.has_feedback()) return std::nullopt;
        return c.estimate.target_bps();
      })
      .value_or(std::nullopt);
}

}  // namespace teleop::engine::gst

// The tail watches of the peer connection's received streams: requests for the lost last
// packets of their frames (TailLossWatch), made on the stream's jitter buffer.
#include "engine/gst/stack_peer_connection_internal.hpp"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/gst/handoff.hpp"
#include "engine/rtp/tail_loss.hpp"

namespace teleop::engine::gst {

// ---- requests for lost last packets -----------------------------------------------------

namespace {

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

}  // namespace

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

std::uint64_t StackPeerConnection::tail_requests() const { return core_->tail_requests->load(); }

std::int64_t live_tail_watches() { return g_tail_watches.load(); }

}  // namespace teleop::engine::gst

// The peer connection's data channels, and the watch on its SCTP association's queue
// (SctpBacklog) that bounds what they send.
#include "engine/gst/stack_peer_connection_internal.hpp"

#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "engine/gst/handoff.hpp"
#include "engine/gst/sctp_backlog.hpp"

namespace teleop::engine::gst {

void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto core = lock_core(data);
  if (!core) return;
  // A channel the far end announced reads its messages at the message signal: those sent
  // right behind the announcement are already on their way through the engine's chain when
  // the channel is made here, and the ones read at the decoder would overtake them.
  // A channel that had its stream before is gone: its reader, if it is still registered,
  // would take the new channel's messages.
  gint id = -1;
  g_object_get(channel, "id", &id, nullptr);
  if (id >= 0 && id <= 0xFFFF && core->sctp_readers)
    core->sctp_readers->clear(static_cast<std::uint16_t>(id));
  std::shared_ptr<DataChannel> dc =
      std::make_shared<StackDataChannel>(channel, core->sctp_backlog, nullptr, core->webrtc);
  core->data_channel_handler.fire(std::move(dc));
}

// ---- the SCTP association's queue -------------------------------------------------------

namespace {

// Puts the association's latest packet carrying data on the wire again while what it sent
// goes unanswered (SctpBacklog::resend_due), at most once a kResendGap: a periodic entry on
// the system clock checks four times a second, on the clock's thread, and pushes the copy
// from the encoder's source pad, where the association's own packets leave (the pad's peer
// takes one push at a time). It lasts as long as the probe on that pad (see `stop`).
class SctpResender {
 public:
  static constexpr GstClockTime kCheckEvery = 250 * GST_MSECOND;

  SctpResender(GstPad* pad, std::shared_ptr<SctpBacklog> backlog)
      : backlog_(std::move(backlog)), clock_(gst_system_clock_obtain()) {
    g_weak_ref_init(&pad_, pad);
  }
  ~SctpResender() {
    stop();
    g_weak_ref_clear(&pad_);
    gst_object_unref(clock_);
  }
  SctpResender(const SctpResender&) = delete;
  SctpResender& operator=(const SctpResender&) = delete;

  static void start(const std::shared_ptr<SctpResender>& self) {
    std::lock_guard lock(self->mu_);
    if (self->stopped_ || self->entry_ != nullptr) return;
    GstClockID id = gst_clock_new_periodic_id(
        self->clock_, gst_clock_get_time(self->clock_) + kCheckEvery, kCheckEvery);
    if (id == nullptr) return;
    if (gst_clock_id_wait_async(id, on_check, Box::box(self), Box::free) != GST_CLOCK_OK) {
      gst_clock_id_unref(id);
      return;
    }
    self->entry_ = id;
  }
  // The probe on the pad went (the pad is finalised, or the probe removed): no more checks.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (entry_ == nullptr) return;
    gst_clock_id_unschedule(entry_);
    gst_clock_id_unref(entry_);
    entry_ = nullptr;
  }

 private:
  using Box = Boxed<std::shared_ptr<SctpResender>>;

  static gboolean on_check(GstClock*, GstClockTime, GstClockID, gpointer data) {
    const auto self = Box::copy(data);
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return TRUE;
    }
    auto packet = self->backlog_->resend_due();
    if (!packet) return TRUE;
    GstPad* pad = static_cast<GstPad*>(g_weak_ref_get(&self->pad_));
    if (pad == nullptr) return TRUE;
    // Refused while the pad flushes or the path is torn down: nothing to do then.
    (void)gst_pad_push(pad, gst_buffer_new_memdup(packet->data(), packet->size()));
    gst_object_unref(pad);
    return TRUE;
  }

  std::shared_ptr<SctpBacklog> backlog_;
  GstClock* clock_;
  GWeakRef pad_;
  std::mutex mu_;
  GstClockID entry_ = nullptr;
  bool stopped_ = false;
};

// What a probe on one of the association's pads counts into (and, on the encoder's source
// pad, what resends the association's packets).
struct SctpTap {
  std::shared_ptr<SctpBacklog> backlog;
  std::shared_ptr<SctpResender> resender;
};

// The probe's data goes with the probe: the resends end.
void end_sctp_tap(gpointer data) {
  if (const auto resender = Boxed<SctpTap>::copy(data).resender) resender->stop();
  Boxed<SctpTap>::free(data);
}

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
      on_sctp_buffer<side>, Boxed<SctpTap>::box(std::move(tap)), end_sctp_tap);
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

// ---- reading at the decoder's output ----------------------------------------------------

// What a probe on one of the decoder's stream pads reads into.
struct ReadTap {
  std::shared_ptr<SctpReaders> readers;
  std::uint16_t stream = 0;
};

// On the decoder's thread of the stream: a message a registered channel takes goes no
// further; anything else goes on to the engine's channel.
GstPadProbeReturn on_sctp_stream_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const ReadTap tap = Boxed<ReadTap>::copy(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const auto reader = tap.readers->find(tap.stream);
  if (!reader) return GST_PAD_PROBE_OK;
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (meta == nullptr) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const bool taken = (*reader)(meta->ppid, std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  return taken ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The decoder adds a pad ("src_<stream id>") for each stream it receives on.
void on_sctp_decoder_pad_added_cb(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  gchar* name = gst_pad_get_name(pad);
  guint stream = 0;
  const bool named = name && sscanf(name, "src_%u", &stream) == 1 && stream <= 0xFFFF;
  g_free(name);
  if (!named) return;
  ReadTap tap{Boxed<std::shared_ptr<SctpReaders>>::copy(data), static_cast<std::uint16_t>(stream)};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sctp_stream_buffer,
                    Boxed<ReadTap>::box(std::move(tap)), Boxed<ReadTap>::free);
}

}  // namespace

// The engine makes its SCTP encoder and decoder inside webrtcbin when a description with a
// data section is applied: their packets are watched from then on.
void on_deep_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  if (name != "sctpenc" && name != "sctpdec") return;
  auto core = lock_core(data);
  if (!core) return;
  const SctpTap tap{core->sctp_backlog, nullptr};
  if (name == "sctpenc") {
    if (GstPad* src = gst_element_get_static_pad(element, "src")) {
      auto resender = std::make_shared<SctpResender>(src, core->sctp_backlog);
      SctpResender::start(resender);
      probe_sctp_pad<SctpSide::Outgoing>(src, SctpTap{core->sctp_backlog, std::move(resender)});
      gst_object_unref(src);
    }
    g_signal_connect_data(element, "pad-removed", G_CALLBACK(on_sctp_encoder_pad_removed_cb),
                          Boxed<SctpTap>::box(tap), Boxed<SctpTap>::free_closure,
                          static_cast<GConnectFlags>(0));
  } else {
    if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
      probe_sctp_pad<SctpSide::Incoming>(sink, tap);
      gst_object_unref(sink);
    }
    // Connected when the decoder is added, before it has a stream pad.
    g_signal_connect_data(element, "pad-added", G_CALLBACK(on_sctp_decoder_pad_added_cb),
                          Boxed<std::shared_ptr<SctpReaders>>::box(core->sctp_readers),
                          Boxed<std::shared_ptr<SctpReaders>>::free_closure,
                          static_cast<GConnectFlags>(0));
  }
}

std::uint64_t StackPeerConnection::sctp_abandoned_messages() const {
  return core_->sctp_backlog->abandoned_messages();
}

std::uint64_t StackPeerConnection::sctp_resends() const {
  return core_->sctp_backlog->resent_total();
}

std::chrono::milliseconds StackPeerConnection::data_unanswered_for() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      core_->sctp_backlog->unanswered_for());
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
  auto dc = std::make_shared<StackDataChannel>(channel, core_->sctp_backlog, core_->sctp_readers,
                                               core_->webrtc);
  g_object_unref(channel);
  co_return std::shared_ptr<DataChannel>(std::move(dc));
}

}  // namespace teleop::engine::gst

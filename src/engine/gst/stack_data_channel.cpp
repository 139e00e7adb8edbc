#include <gst/gst.h>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/guarded.hpp"
#include "engine/gst/gst_async.hpp"
#include "engine/gst/handoff.hpp"
#include "engine/gst/sctp_backlog.hpp"
#include "engine/gst/sctp_readers.hpp"
#include "engine/gst/stack_peer_connection.hpp"

namespace teleop::engine::gst {

// The hooks of one channel. The engine calls them on its own threads; each callback is
// copied out under the lock and called outside it.
struct StackDataChannel::Hooks {
  struct Installed {
    // Shared, so that a message takes a reference rather than a copy of the hook.
    std::shared_ptr<const DataChannelMessageCallback> message;
    DataChannelEventCallback open;
    DataChannelEventCallback close;
    bool open_fired = false;
    // Resumed when the engine reports the channel closed.
    std::vector<std::shared_ptr<detail::PendingBase>> close_waiters;
  };
  Guarded<Installed> installed{"data channel hooks poisoned"};
  // Where the channel reads its messages at the decoder (set before any hook can run): its
  // entry goes when the channel closes, so that a channel the far end announces later on the
  // freed stream gets its own messages.
  std::weak_ptr<SctpReaders> readers;  // weak: its entry holds these hooks
  std::optional<std::uint16_t> read_stream;
  const void* owner = nullptr;
};

namespace {

using HooksRef = std::shared_ptr<StackDataChannel::Hooks>;
using Installed = StackDataChannel::Hooks::Installed;

std::shared_ptr<const DataChannelMessageCallback> message_hook(StackDataChannel::Hooks& hooks) {
  return hooks.installed.with([](const Installed& h) { return h.message; }).value_or(nullptr);
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  const HooksRef hooks = Boxed<HooksRef>::copy(data);
  const auto cb = message_hook(*hooks);
  if (!cb) return;
  DataChannelMessage m;
  if (bytes) {
    gsize size = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    if (p) m.data.assign(p, p + size);
  }
  (*cb)(std::move(m));
}

// One message read at the SCTP decoder's output. The empty messages travel as one byte
// under their own identifiers; what is not a message (the establishment protocol) or is
// a deprecated partial one is left to the engine.
bool read_message(StackDataChannel::Hooks& hooks, std::uint32_t ppid,
                  std::span<const std::uint8_t> bytes) {
  DataChannelMessage m;
  switch (ppid) {
    case kPpidBinary:
      m.data.assign(bytes.begin(), bytes.end());
      break;
    case kPpidString:
      m.is_text = true;
      m.data.assign(bytes.begin(), bytes.end());
      break;
    case kPpidBinaryEmpty:
      break;
    case kPpidStringEmpty:
      m.is_text = true;
      break;
    default:
      return false;
  }
  if (const auto cb = message_hook(hooks)) (*cb)(std::move(m));
  return true;
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  const HooksRef hooks = Boxed<HooksRef>::copy(data);
  const auto cb = message_hook(*hooks);
  if (!cb) return;
  DataChannelMessage m;
  m.is_text = true;
  if (text) m.data.assign(text, text + std::strlen(text));
  (*cb)(std::move(m));
}

void on_open_cb(GstWebRTCDataChannel*, gpointer data) {
  const HooksRef hooks = Boxed<HooksRef>::copy(data);
  const auto cb = hooks->installed
                      .with([](Installed& h) -> DataChannelEventCallback {
                        if (h.open_fired) return nullptr;  // one call per installation
                        if (h.open) h.open_fired = true;
                        return h.open;
                      })
                      .value_or(nullptr);
  if (cb) cb();
}

void on_close_cb(GstWebRTCDataChannel*, gpointer data) {
  const HooksRef hooks = Boxed<HooksRef>::copy(data);
  const auto cb =
      hooks->installed.with([](const Installed& h) { return h.close; }).value_or(nullptr);
  if (cb) cb();
}

void on_ready_state_cb(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
  const HooksRef hooks = Boxed<HooksRef>::copy(data);
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (map_ready_state(static_cast<int>(state)) != DataChannelState::Closed) return;
  if (auto readers = hooks->readers.lock(); readers && hooks->read_stream)
    readers->remove(*hooks->read_stream, hooks->owner);
  auto waiters =
      hooks->installed.with([](Installed& h) { return std::exchange(h.close_waiters, {}); })
          .value_or(std::vector<std::shared_ptr<detail::PendingBase>>{});
  for (auto& w : waiters) w->complete(GstReply{});
}

gulong connect_hooks(GstWebRTCDataChannel* channel, const char* signal, GCallback cb,
                     const HooksRef& hooks) {
  return g_signal_connect_data(channel, signal, cb, Boxed<HooksRef>::box(hooks),
                               Boxed<HooksRef>::free_closure, static_cast<GConnectFlags>(0));
}

}  // namespace

StackDataChannel::StackDataChannel(GstWebRTCDataChannel* channel,
                                   std::shared_ptr<SctpBacklog> backlog,
                                   std::shared_ptr<SctpReaders> readers, GstElement* webrtc)
    : webrtc_(webrtc ? GST_ELEMENT(gst_object_ref(webrtc)) : nullptr),
      channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))),
      backlog_(std::move(backlog)),
      readers_(std::move(readers)),
      hooks_(std::make_shared<Hooks>()) {
  gint max_retransmits = -1;
  gint max_lifetime = -1;
  g_object_get(channel_, "max-retransmits", &max_retransmits, "max-packet-lifetime", &max_lifetime,
               nullptr);
  partly_reliable_ = max_retransmits >= 0 || max_lifetime >= 0;
  // A channel whose stream is not known yet (one announced in band, before negotiation)
  // keeps reading at the message signal.
  if (readers_) read_stream_ = stream();
  if (read_stream_) {
    hooks_->readers = readers_;
    hooks_->read_stream = read_stream_;
    hooks_->owner = this;
  }
  handler_ids_[0] = connect_hooks(channel_, "on-message-data", G_CALLBACK(on_message_data), hooks_);
  handler_ids_[1] =
      connect_hooks(channel_, "on-message-string", G_CALLBACK(on_message_string), hooks_);
  handler_ids_[2] = connect_hooks(channel_, "on-open", G_CALLBACK(on_open_cb), hooks_);
  handler_ids_[3] = connect_hooks(channel_, "on-close", G_CALLBACK(on_close_cb), hooks_);
  handler_ids_[4] =
      connect_hooks(channel_, "notify::ready-state", G_CALLBACK(on_ready_state_cb), hooks_);
  if (read_stream_) {
    readers_->set(*read_stream_, this,
                  std::make_shared<const SctpReaders::Reader>(
                      [hooks = hooks_](std::uint32_t ppid, std::span<const std::uint8_t> bytes) {
                        return read_message(*hooks, ppid, bytes);
                      }));
    // Closed meanwhile: the hook that removes the entry may have run before it was made.
    if (ready_state() == DataChannelState::Closed) readers_->remove(*read_stream_, this);
  }
}

StackDataChannel::~StackDataChannel() {
  if (read_stream_) readers_->remove(*read_stream_, this);
  for (auto id : handler_ids_)
    if (id) g_signal_handler_disconnect(channel_, id);
  g_object_unref(channel_);
  if (webrtc_) gst_object_unref(webrtc_);
}

std::string StackDataChannel::label() const {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

DataChannelState StackDataChannel::ready_state() const {
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &s, nullptr);
  return map_ready_state(static_cast<int>(s));
}

std::uint64_t StackDataChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

namespace {
constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// A message larger than the limit still goes when nothing waits. A queue of unknown size
// (kUnknown) is over every limit.
bool over(std::uint64_t waiting, std::size_t size, std::uint64_t limit) {
  return waiting > 0 && (waiting > limit || size > limit - waiting);
}

WebRtcError send_buffer_full() {
  return WebRtcError::data_channel("the channel's send buffer is full");
}

// The engine takes an empty message (binary or text) into a send that fails inside its SCTP
// encoder and leaves the channel closing for good: refused before it gets there.
WebRtcError empty_message() { return WebRtcError::data_channel("an empty message cannot be sent"); }
}  // namespace

std::optional<std::uint16_t> StackDataChannel::stream() const {
  gint id = -1;
  g_object_get(channel_, "id", &id, nullptr);
  if (id < 0 || id > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(id);
}

std::uint64_t StackDataChannel::limit() const {
  return partly_reliable_ ? kMaxQueuedPartlyReliable : kMaxBufferedBytes;
}

std::uint64_t StackDataChannel::queued_bytes() const {
  const auto id = stream();
  if (!backlog_ || !id) return buffered_amount();
  const auto unsent = backlog_->unsent_on(*id);
  return unsent.ok() ? *unsent : kUnknown;
}

template <class Send>
std::optional<WebRtcError> StackDataChannel::gated_send(std::size_t size, Send&& send) {
  const auto id = stream();
  if (backlog_ && id) {
    // The check and the count are one step in the backlog: one number, read once.
    if (!backlog_->try_queue(*id, size, limit())) return send_buffer_full();
    auto failed = send();
    if (failed) backlog_->unqueue(*id, size);
    return failed;
  }
  // Without the association's count only the engine's own queue in front of SCTP is
  // bounded; the engine adds a message to it inside its send, so the check and that add
  // are kept together under the channel's own lock.
  const std::lock_guard lock(send_mutex_);
  if (over(buffered_amount(), size, limit())) return send_buffer_full();
  return send();
}

Async<Result<Unit, WebRtcError>> StackDataChannel::send(std::vector<std::uint8_t> data) {
  co_return *send_now(data);
}

// The engine's send copies the bytes into its own queue and returns: it never waits for
// the network, so any thread may call it.
std::optional<Result<Unit, WebRtcError>> StackDataChannel::send_now(
    std::span<const std::uint8_t> data) {
  if (ready_state() != DataChannelState::Open)
    return err(WebRtcError::data_channel("the channel is not open"));
  if (data.empty()) return err(empty_message());
  auto failed = gated_send(data.size(), [&]() -> std::optional<WebRtcError> {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
    if (ok) return std::nullopt;
    std::string text = error && error->message ? error->message : "send failed";
    if (error) g_error_free(error);
    return WebRtcError::data_channel(text);
  });
  if (failed) return err(std::move(*failed));
  return ok_unit;
}

Async<Result<Unit, WebRtcError>> StackDataChannel::send_text(std::string text) {
  if (ready_state() != DataChannelState::Open)
    co_return err(WebRtcError::data_channel("the channel is not open"));
  if (text.find('\0') != std::string::npos)
    co_return err(WebRtcError::data_channel("a text message cannot hold a NUL byte"));
  if (text.empty()) co_return err(empty_message());
  auto failed = gated_send(text.size(), [&]() -> std::optional<WebRtcError> {
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
    if (ok) return std::nullopt;
    std::string t = error && error->message ? error->message : "send failed";
    if (error) g_error_free(error);
    return WebRtcError::data_channel(t);
  });
  if (failed) co_return err(std::move(*failed));
  co_return ok_unit;
}

Async<void> StackDataChannel::close() { return close_within(kCloseWait); }

Async<void> StackDataChannel::close_within(std::chrono::milliseconds wait) {
  const DataChannelState state = ready_state();
  if (state != DataChannelState::Open && state != DataChannelState::Closing) co_return;
  GstWebRTCDataChannel* channel = channel_;
  std::shared_ptr<Hooks> hooks = hooks_;
  // The waiter is registered before the close is asked for, so that a report arriving at
  // once still finds it.
  const HookArm arm = [channel, hooks](std::shared_ptr<detail::PendingBase> waiter) {
    (void)hooks->installed.with([&](Installed& h) { h.close_waiters.push_back(waiter); });
    gst_webrtc_data_channel_close(channel);
    GstWebRTCDataChannelState now = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &now, nullptr);
    if (map_ready_state(static_cast<int>(now)) == DataChannelState::Closed)
      waiter->complete(GstReply{});
  };
  if (wait.count() <= 0) {
    // Asked for, not waited for: no waiter to register.
    gst_webrtc_data_channel_close(channel);
    co_return;
  }
  GstReply reply = co_await await_hook(arm, wait);
  if (reply.error) {
    // The timed-out waiter is done.
    (void)hooks->installed.with([](Installed& h) { h.close_waiters.clear(); });
  }
}

void StackDataChannel::on_message(DataChannelMessageCallback callback) {
  auto shared =
      callback ? std::make_shared<const DataChannelMessageCallback>(std::move(callback)) : nullptr;
  // The hook replaced is let go outside the lock.
  (void)hooks_->installed.with([&](Installed& h) { std::swap(h.message, shared); });
}

void StackDataChannel::on_open(DataChannelEventCallback callback) {
  (void)hooks_->installed.with([&](Installed& h) {
    h.open = std::move(callback);
    h.open_fired = false;
  });
}

void StackDataChannel::on_close(DataChannelEventCallback callback) {
  (void)hooks_->installed.with([&](Installed& h) { h.close = std::move(callback); });
}

}  // namespace teleop::engine::gst

/*
 * Moves the RTP packets of one received stream from the engine to whoever reads it, and describes
 * the track around it. A packet given to deliver goes to the handler if one is set and otherwise
 * into a bounded queue, which try_read polls or a later set_handler replays. The delivery lock
 * keeps packets in order across a change of handler, while the state lock covers only short reads
 * and updates. Callbacks are therefore copied or moved out of the state first and run after it is
 * released. If the guarded state is poisoned, each accessor falls back to a fixed value.
 */
#include "engine/gst/stack_tracks.hpp"

#include <fmt/format.h>

namespace teleop::engine::gst {

std::shared_ptr<StackLocalTrack> StackLocalTrack::create(std::shared_ptr<Vp8SampleTrack> inner,
                                                         MediaKind kind,
                                                         KeyframeRequestCallback on_keyframe) {
  return std::make_shared<StackLocalTrack>(std::move(inner), kind, std::move(on_keyframe));
}

// Holds the delivery lock throughout, so deliver on another thread waits until the backlog is out
// and the handler is stored. With packets 7 and 8 queued, a packet 9 arriving during the replay is
// handed over after 8. An empty handler leaves the queue alone, and later packets collect there
// again.
void RemoteRtpSource::set_handler(PacketHandler handler) {
  std::lock_guard delivery(delivery_mutex_);
  std::deque<std::vector<std::uint8_t>> backlog;
  if (handler) {
    (void)state_.with([&](State& s) {
      // Swapping empties the queue in one step, so the replay below can run without the state lock
      // and the handler may call the source's accessors.
      backlog.swap(s.queue);
      s.queued_bytes = 0;
    });
  }
  for (const auto& packet : backlog) handler(packet);
  (void)state_.with([&](State& s) { s.handler = std::move(handler); });
}

// Nullopt means nothing is queued now, not that the stream is over: end() leaves the queue in
// place, so packets can remain to be read after ended() turns true.
std::optional<std::vector<std::uint8_t>> RemoteRtpSource::try_read() {
  return state_
      .with([](State& s) -> std::optional<std::vector<std::uint8_t>> {
        if (s.queue.empty()) return std::nullopt;
        auto out = std::move(s.queue.front());
        s.queue.pop_front();
        s.queued_bytes -= out.size();
        return out;
      })
      .value_or(std::nullopt);
}

bool RemoteRtpSource::ended() const {
  // A poisoned source delivers nothing more: it reads as ended.
  return state_.with([](const State& s) { return s.ended; }).value_or(true);
}

std::uint64_t RemoteRtpSource::dropped() const {
  return state_.with([](const State& s) { return s.dropped; }).value_or(0);
}

std::uint64_t RemoteRtpSource::received() const {
  return state_.with([](const State& s) { return s.received; }).value_or(0);
}

std::size_t RemoteRtpSource::queued_bytes() const {
  return state_.with([](const State& s) { return s.queued_bytes; }).value_or(0);
}

// Also false when no requester is set or the requester itself reports failure. The requester is
// copied out so that it runs without the state lock.
bool RemoteRtpSource::request_keyframe() {
  auto requester = state_
                       .with([](const State& s) -> std::function<bool()> {
                         if (s.ended) return nullptr;
                         return s.keyframe_requester;
                       })
                       .value_or(nullptr);
  return requester && requester();
}

void RemoteRtpSource::deliver(std::span<const std::uint8_t> packet) {
  std::lock_guard delivery(delivery_mutex_);
  auto handler = state_
                     .with([&](State& s) -> PacketHandler {
                       // Counts every packet that arrives, including those dropped later, so it
                       // can exceed what a reader gets.
                       ++s.received;
                       if (s.handler) return s.handler;
                       // The newest packet always has a place, even one larger than the
                       // byte bound.
                       while (!s.queue.empty() && (s.queue.size() >= kQueueLimit ||
                                                   s.queued_bytes + packet.size() > kQueueBytes)) {
                         // With 4,194,000 bytes queued, a 1,000-byte packet would pass the
                         // 4,194,304 limit. Dropping an oldest packet of 1,200 bytes leaves
                         // 4,192,800, the new one fits, and the loop stops with one drop counted.
                         s.queued_bytes -= s.queue.front().size();
                         s.queue.pop_front();
                         ++s.dropped;
                       }
                       // The span is only a view of the caller's memory, so a packet that waits
                       // needs its own copy.
                       s.queue.emplace_back(packet.begin(), packet.end());
                       s.queued_bytes += packet.size();
                       return nullptr;
                     })
                     .value_or(nullptr);
  if (handler) handler(packet);  // outside the state lock
}

void RemoteRtpSource::end() {
  auto on_end = state_
                    .with([](State& s) -> std::function<void()> {
                      if (s.ended) return nullptr;
                      s.ended = true;
                      s.keyframe_requester = nullptr;
                      // Taking the handler out in the same hold that sets `ended` makes it run
                      // once, even if end() is called twice or from two threads.
                      return std::exchange(s.end_handler, nullptr);
                    })
                    .value_or(nullptr);
  if (on_end) on_end();  // outside the state lock
}

// The check and the store share one hold of the state, so a concurrent end() either finds this
// handler or has already set `ended`, and the handler is not lost. A poisoned state also runs it
// at once, in line with ended() reading true.
void RemoteRtpSource::set_end_handler(std::function<void()> handler) {
  const bool kept = state_
                        .with([&](State& s) {
                          if (s.ended) return false;
                          s.end_handler = std::move(handler);
                          return true;
                        })
                        .value_or(false);
  if (!kept && handler) handler();
}

void RemoteRtpSource::set_keyframe_requester(std::function<bool()> requester) {
  (void)state_.with([&](State& s) { s.keyframe_requester = std::move(requester); });
}

std::string StackRemoteTrack::debug_format() const {
  return fmt::format(
      "StackRemoteTrack {{ inner: RemoteRtpSource {{ kind: \"{}\", mid: \"{}\", ssrc: {}, rid: "
      "\"{}\" }}, cached_id: \"{}\", cached_stream_id: \"{}\" }}",
      inner_->kind_text(), inner_->mid(), inner_->ssrc(), inner_->rid(), cached_id_,
      cached_stream_id_);
}

MediaKind StackRemoteTrack::kind() const {
  return inner_->kind_text() == "audio" ? MediaKind::Audio : MediaKind::Video;
}

}  // namespace teleop::engine::gst

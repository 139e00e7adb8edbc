#include "engine/gst/stack_tracks.hpp"

#include <fmt/format.h>

namespace teleop::engine::gst {

std::shared_ptr<StackLocalTrack> StackLocalTrack::create(std::shared_ptr<Vp8SampleTrack> inner,
                                                         MediaKind kind,
                                                         KeyframeRequestCallback on_keyframe) {
  return std::make_shared<StackLocalTrack>(std::move(inner), kind, std::move(on_keyframe));
}

void RemoteRtpSource::set_handler(PacketHandler handler) {
  std::lock_guard delivery(delivery_mutex_);
  std::deque<std::vector<std::uint8_t>> backlog;
  {
    std::lock_guard lock(mutex_);
    if (handler) {
      backlog.swap(queue_);
      queued_bytes_ = 0;
    }
  }
  for (const auto& packet : backlog) handler(packet);
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::optional<std::vector<std::uint8_t>> RemoteRtpSource::try_read() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto out = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= out.size();
  return out;
}

bool RemoteRtpSource::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::uint64_t RemoteRtpSource::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t RemoteRtpSource::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t RemoteRtpSource::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

bool RemoteRtpSource::request_keyframe() {
  std::function<bool()> requester;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    requester = keyframe_requester_;
  }
  return requester && requester();
}

void RemoteRtpSource::deliver(std::span<const std::uint8_t> packet) {
  std::lock_guard delivery(delivery_mutex_);
  PacketHandler handler;
  {
    std::lock_guard lock(mutex_);
    ++received_;
    if (!handler_) {
      // The newest packet always has a place, even one larger than the byte bound.
      while (!queue_.empty() &&
             (queue_.size() >= kQueueLimit || queued_bytes_ + packet.size() > kQueueBytes)) {
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
        ++dropped_;
      }
      queue_.emplace_back(packet.begin(), packet.end());
      queued_bytes_ += packet.size();
      return;
    }
    handler = handler_;
  }
  handler(packet);  // outside the state lock
}

void RemoteRtpSource::end() {
  std::function<void()> on_end;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    keyframe_requester_ = nullptr;
    on_end = std::move(end_handler_);
    end_handler_ = nullptr;
  }
  if (on_end) on_end();  // outside the state lock
}

void RemoteRtpSource::set_end_handler(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      end_handler_ = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

void RemoteRtpSource::set_keyframe_requester(std::function<bool()> requester) {
  std::lock_guard lock(mutex_);
  keyframe_requester_ = std::move(requester);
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

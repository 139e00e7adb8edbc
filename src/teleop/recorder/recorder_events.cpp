// The recorder's transport-event handler: sender filter, copy, bounded queues. Nothing
// here decodes a frame (the one exception: while no robot is adopted and a robot id is
// configured, an announce is read to see whose robot it is).
#include <utility>

#include "core/protocol/announce.hpp"
#include "core/protocol/wire.hpp"
#include "teleop/recorder/recorder_runtime.hpp"

namespace teleop {

RecorderEvents::RecorderEvents(bool shadow_commands, std::optional<std::string> robot_id)
    : shadow_commands_(shadow_commands), robot_id_(std::move(robot_id)) {}

std::optional<std::string> RecorderEvents::robot_peer() const {
  std::lock_guard lock(peer_mu_);
  return robot_peer_;
}

bool RecorderEvents::is_robot(const std::string& peer) const {
  std::lock_guard lock(peer_mu_);
  return robot_peer_ && *robot_peer_ == peer;
}

IgnoredCounts RecorderEvents::ignored() const {
  return {ignored_frames_.load(std::memory_order_relaxed),
          ignored_messages_.load(std::memory_order_relaxed),
          ignored_video_.load(std::memory_order_relaxed)};
}

void RecorderEvents::on_data(const std::string& from, std::string_view payload, Lane /*lane*/) {
  const auto first = payload.empty() ? -1 : static_cast<int>(static_cast<std::uint8_t>(payload[0]));
  bool take = false;
  {
    std::unique_lock lock(peer_mu_);
    if (!robot_peer_) {
      if (first == static_cast<int>(FrameKind::Descriptor)) {
        if (robot_id_) {
          // Reading the announce happens without the lock: only the first announce of
          // the configured robot adopts.
          lock.unlock();
          const auto announce = read_announce_frame(payload);
          const bool ours = announce && announce->robot_id && *announce->robot_id == *robot_id_;
          lock.lock();
          if (ours && !robot_peer_) {
            robot_peer_ = from;
            take = true;
          } else if (ours) {
            take = *robot_peer_ == from;
          }
        } else {
          robot_peer_ = from;
          take = true;
        }
      }
    } else if (*robot_peer_ == from) {
      take = true;
    } else {
      take = shadow_commands_ && first == static_cast<int>(FrameKind::Command);
    }
  }
  if (!take) {
    ignored_frames_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(inbox_mu);
  inbox.frames.push(InboxFrame{from, std::string(payload)});
}

void RecorderEvents::on_ctl(const std::string& /*from*/, const Json& /*msg*/) {}

void RecorderEvents::on_rec(const std::string& from, const Json& msg) {
  if (!from.empty()) {
    std::lock_guard lock(peer_mu_);
    if (robot_peer_ && *robot_peer_ != from) {
      ignored_messages_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  std::lock_guard lock(inbox_mu);
  inbox.messages.push(InboxMessage{from, msg});
}

void RecorderEvents::on_stats(const std::string& /*from*/, const Json& /*msg*/) {}

void RecorderEvents::on_link(bool up, const std::string& detail) {
  std::lock_guard lock(inbox_mu);
  inbox.links.push(InboxLink{up, detail});
}

bool RecorderEvents::wants_video(const RemoteVideoTrack& /*track*/) { return true; }

std::optional<std::string> RecorderEvents::resolve_label(const RemoteVideoTrack& track) {
  if (track.label) return track.label;
  if (!track.producer_id) return std::nullopt;
  std::lock_guard lock(labels_mu);
  auto it = labels.find(*track.producer_id);
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

void RecorderEvents::on_video_track(RemoteVideoTrack track) {
  auto label = resolve_label(track);
  {
    std::lock_guard lock(tracks_mu);
    tracks.insert_or_assign(track.track_id, TrackEntry{track, std::move(label)});
  }
  std::lock_guard lock(inbox_mu);
  inbox.tracks.push(std::move(track));
}

void RecorderEvents::on_video_frame(RemoteVideoFrame frame) {
  std::optional<std::string> label;
  std::string peer;
  {
    std::lock_guard lock(tracks_mu);
    auto it = tracks.find(frame.track_id);
    if (it == tracks.end()) return;
    label = it->second.label;
    peer = it->second.track.peer_id;
  }
  if (!label) return;
  {
    std::lock_guard lock(peer_mu_);
    if (robot_peer_ && *robot_peer_ != peer) {
      ignored_video_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  std::lock_guard lock(inbox_mu);
  inbox.video.push(InboxVideo{std::move(*label), std::move(peer), std::move(frame)});
}

void RecorderEvents::on_video_ended(const std::string& track_id) {
  std::lock_guard lock(tracks_mu);
  tracks.erase(track_id);
}

RecorderInbox RecorderEvents::take(std::uint64_t& dropped) {
  RecorderInbox out;
  std::lock_guard lock(inbox_mu);
  dropped += inbox.frames.dropped + inbox.messages.dropped + inbox.video.dropped +
             inbox.tracks.dropped + inbox.links.dropped;
  std::swap(out, inbox);
  return out;
}

}  // namespace teleop

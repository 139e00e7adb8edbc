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
  return robot_peer_.with([](const std::optional<std::string>& p) { return p; })
      .value_or(std::nullopt);
}

bool RecorderEvents::is_robot(const std::string& peer) const {
  return robot_peer_.with([&](const std::optional<std::string>& p) { return p && *p == peer; })
      .value_or(false);
}

std::optional<RuntimeFault> RecorderEvents::fault() const {
  if (inbox.poisoned()) return inbox.fault();
  if (tracks.poisoned()) return tracks.fault();
  if (robot_peer_.poisoned()) return robot_peer_.fault();
  return std::nullopt;
}

IgnoredCounts RecorderEvents::ignored() const {
  return {ignored_frames_.load(std::memory_order_relaxed),
          ignored_messages_.load(std::memory_order_relaxed),
          ignored_video_.load(std::memory_order_relaxed),
          unlabelled_video_.load(std::memory_order_relaxed)};
}

void RecorderEvents::on_data(const std::string& from, std::string_view payload, Lane /*lane*/) {
  const auto first = payload.empty() ? -1 : static_cast<int>(static_cast<std::uint8_t>(payload[0]));
  // Before adoption with a robot id configured, the announce is read without the lock
  // and only the first announce of the configured robot adopts.
  // Frames dropped before any robot is adopted are not counted: only what comes from peers
  // other than the adopted robot is.
  enum class Verdict : std::uint8_t { Take, Drop, DropUncounted, ReadAnnounce };
  auto verdict = robot_peer_.with([&](std::optional<std::string>& peer) {
    if (!peer) {
      if (first != static_cast<int>(FrameKind::Descriptor)) return Verdict::DropUncounted;
      if (robot_id_) return Verdict::ReadAnnounce;
      peer = from;
      return Verdict::Take;
    }
    if (*peer == from) return Verdict::Take;
    return shadow_commands_ && first == static_cast<int>(FrameKind::Command) ? Verdict::Take
                                                                             : Verdict::Drop;
  });
  if (!verdict.ok() || *verdict == Verdict::DropUncounted) return;
  bool take = *verdict == Verdict::Take;
  if (*verdict == Verdict::ReadAnnounce) {
    const auto announce = read_announce_frame(payload);
    const bool ours = announce && announce->robot_id && *announce->robot_id == *robot_id_;
    // Take, drop from another peer than the adopted robot, or drop before any adoption.
    auto adopted = robot_peer_.with([&](std::optional<std::string>& peer) {
      if (!ours) return peer ? Verdict::Drop : Verdict::DropUncounted;
      if (!peer) {
        peer = from;
        return Verdict::Take;
      }
      return *peer == from ? Verdict::Take : Verdict::Drop;
    });
    if (!adopted.ok() || *adopted == Verdict::DropUncounted) return;
    take = *adopted == Verdict::Take;
  }
  if (!take) {
    ignored_frames_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  (void)inbox.with([&](RecorderInbox& q) {
    q.frames.push(InboxFrame{from, std::string(payload)});
  });
}

void RecorderEvents::on_ctl(const std::string& /*from*/, const Json& /*msg*/) {}

void RecorderEvents::on_rec(const std::string& from, const Json& msg) {
  if (!from.empty()) {
    auto other = robot_peer_.with(
        [&](const std::optional<std::string>& peer) { return peer && *peer != from; });
    if (!other.ok()) return;
    if (*other) {
      ignored_messages_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  (void)inbox.with([&](RecorderInbox& q) { q.messages.push(InboxMessage{from, msg}); });
}

void RecorderEvents::on_stats(const std::string& /*from*/, const Json& /*msg*/) {}

void RecorderEvents::on_link(bool up, const std::string& detail) {
  (void)inbox.with([&](RecorderInbox& q) { q.links.push(InboxLink{up, detail}); });
}

bool RecorderEvents::wants_video(const RemoteVideoTrack& /*track*/) { return true; }

void RecorderEvents::on_video_track(RemoteVideoTrack track) {
  auto known = tracks.with([&](RecorderTracks& t) {
    std::optional<std::string> label = track.label;
    if (!label && track.producer_id) {
      auto it = t.labels.find(*track.producer_id);
      if (it != t.labels.end()) label = it->second;
    }
    t.tracks.insert_or_assign(track.track_id, RecorderTracks::Entry{track, std::move(label)});
  });
  if (!known.ok()) return;
  (void)inbox.with([&](RecorderInbox& q) { q.tracks.push(std::move(track)); });
}

void RecorderEvents::on_video_frame(RemoteVideoFrame frame) {
  std::optional<std::string> label;
  std::string peer;
  auto found = tracks.with([&](RecorderTracks& t) {
    auto it = t.tracks.find(frame.track_id);
    if (it == t.tracks.end()) return false;
    label = it->second.label;
    peer = it->second.track.peer_id;
    return true;
  });
  if (!found.ok() || !*found) return;
  if (!label) {
    unlabelled_video_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto other = robot_peer_.with(
      [&](const std::optional<std::string>& robot) { return robot && *robot != peer; });
  if (!other.ok()) return;
  if (*other) {
    ignored_video_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  (void)inbox.with([&](RecorderInbox& q) {
    q.video.push(InboxVideo{std::move(*label), std::move(peer), std::move(frame)});
  });
}

void RecorderEvents::on_video_ended(const std::string& track_id) {
  (void)tracks.with([&](RecorderTracks& t) { t.tracks.erase(track_id); });
}

RecorderInbox RecorderEvents::take(std::uint64_t& dropped) {
  RecorderInbox out;
  (void)inbox.with([&](RecorderInbox& q) {
    dropped += q.frames.dropped + q.messages.dropped + q.video.dropped + q.tracks.dropped +
               q.links.dropped;
    std::swap(out, q);
  });
  return out;
}

}  // namespace teleop

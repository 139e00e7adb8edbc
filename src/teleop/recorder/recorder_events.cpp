// The recorder's transport-event handler: sender filter, copy, bounded queues, and the
// choice of the robot to record. Nothing here decodes a frame but the announces, which
// say whose robot a participant is.
#include <algorithm>
#include <iterator>
#include <utility>

#include "core/log.hpp"
#include "core/protocol/announce.hpp"
#include "core/protocol/wire.hpp"
#include "teleop/recorder/recorder_runtime.hpp"

namespace teleop {

namespace {
// Turns transport callbacks into queue entries that the pump later collects through take, and
// settles which participant counts as the robot. An acceptable announce sets robot_peer_; data,
// recording messages and video are then filtered against it, while weigh_rival can hand the role
// to another participant. choice_ has no lock of its own, so it is touched here only while
// robot_peer_ is held. The guards of robot_peer_, tracks and inbox are taken one after another,
// not nested. When a guard fails, the callback gives up quietly, and the pump learns of it through
// fault() and closes the recording.
constexpr std::string_view kRecorderEventsLogTarget = "zentrova_teleop::recorder";
}  // namespace

RecorderEvents::RecorderEvents(bool shadow_commands, std::optional<std::string> robot_id)
    : shadow_commands_(shadow_commands), robot_id_(std::move(robot_id)) {}

// A failed guard reads the same as no robot adopted: both give nullopt.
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

// Each counter is read on its own with relaxed order, so the four values need not belong to one
// instant.
IgnoredCounts RecorderEvents::ignored() const {
  return {ignored_frames_.load(std::memory_order_relaxed),
          ignored_messages_.load(std::memory_order_relaxed),
          ignored_video_.load(std::memory_order_relaxed),
          unlabelled_video_.load(std::memory_order_relaxed)};
}

// The count lives in choice_, which changes under the robot_peer_ guard, so it is read under that
// guard although the peer itself is not needed.
std::uint64_t RecorderEvents::robot_switches() const {
  return robot_peer_.with([&](const std::optional<std::string>&) { return choice_.switches; })
      .value_or(0);
}

void RecorderEvents::on_data(const std::string& from, std::string_view payload, Lane /*lane*/) {
  // The step through uint8_t keeps a first byte of 0xFF at 255; as a signed char it could become
  // -1, the mark for an empty payload.
  const auto first = payload.empty() ? -1 : static_cast<int>(static_cast<std::uint8_t>(payload[0]));
  const bool announce_kind = first == static_cast<int>(FrameKind::Descriptor);
  const bool state_kind = first == static_cast<int>(FrameKind::State);
  // Announces (about one a second from each robot) are read here, outside the lock, to
  // choose the robot to record; nothing else is decoded. Frames dropped before any robot
  // is adopted are not counted: only what comes from peers other than the adopted robot is.
  std::optional<Announce> announce;
  if (announce_kind) announce = read_announce_frame(payload);
  enum class Verdict : std::uint8_t { Take, Drop, DropUncounted };
  auto verdict = robot_peer_.with([&](std::optional<std::string>& peer) {
    if (!peer) {
      // Without a configured robot id, any frame of the announce kind adopts its sender, even one
      // whose body could not be read; the adopted id is then empty.
      if (!announce_kind) return Verdict::DropUncounted;
      // With a robot id configured only the first announce of that robot adopts.
      if (robot_id_ && !(announce && announce->robot_id == *robot_id_))
        return Verdict::DropUncounted;
      peer = from;
      choice_.adopted_robot_id = announce ? announce->robot_id : std::nullopt;
      choice_.adopted_controlled = announce && announce->lease_holder.has_value();
      return Verdict::Take;
    }
    if (*peer == from) {
      // This count protects the adopted robot: a single state from it rules out the same-id
      // takeover in weigh_rival.
      if (state_kind) ++choice_.adopted_states;
      if (announce) choice_.adopted_controlled = announce->lease_holder.has_value();
      return Verdict::Take;
    }
    if (announce_kind || state_kind) weigh_rival(peer, from, announce, state_kind);
    // The frame that made a rival the robot is its first.
    return *peer == from ? Verdict::Take : Verdict::Drop;
  });
  if (!verdict.ok() || *verdict == Verdict::DropUncounted) return;
  // Other peers' commands pass here once a robot is adopted; the pump tells them apart with
  // is_robot and sends them to take_shadow.
  const bool take = *verdict == Verdict::Take ||
                    (shadow_commands_ && first == static_cast<int>(FrameKind::Command));
  if (!take) {
    ignored_frames_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  (void)inbox.with([&](RecorderInbox& q) {
    q.frames.push(InboxFrame{from, std::string(payload)});
  });
}

// Runs inside the robot_peer_ guard with a peer already set. It reports a switch by overwriting
// peer, which on_data then compares with the sender.
void RecorderEvents::weigh_rival(std::optional<std::string>& peer, const std::string& from,
                                 const std::optional<Announce>& announce, bool state) {
  RobotChoice& c = choice_;
  auto it = std::find_if(c.rivals.begin(), c.rivals.end(),
                         [&](const RobotChoice::Rival& r) { return r.peer == from; });
  if (it == c.rivals.end()) {
    if (!announce || !announce->robot_id) return;  // only participants that announce a robot
    // When the list is full the oldest rival is forgotten along with its state count, and starts
    // from zero if it announces again.
    if (c.rivals.size() >= RobotChoice::kMaxRivals) c.rivals.pop_front();
    c.rivals.push_back(RobotChoice::Rival{from, std::nullopt, false, 0});
    it = std::prev(c.rivals.end());
  }
  RobotChoice::Rival& r = *it;
  if (announce) {
    if (announce->robot_id) r.robot_id = announce->robot_id;
    r.controlled = announce->lease_holder.has_value();
  }
  if (state) ++r.states;
  // Two missing ids do not count as the same robot.
  const bool same_id = r.robot_id && c.adopted_robot_id && *r.robot_id == *c.adopted_robot_id;
  // Two cases move the recording. With the same id, the rival must have sent kRivalStates states
  // and the adopted peer none. With different ids, no robot id may be configured, and the rival's
  // own announce must show a lease holder while the adopted robot has none.
  std::string reason;
  if (same_id && c.adopted_states == 0 && r.states >= RobotChoice::kRivalStates) {
    reason = "participants " + *peer + " and " + from + " both announce robot id " + *r.robot_id +
             "; the robot states of " + from + " flow and " + *peer + " sent none";
  } else if (!robot_id_ && !same_id && r.robot_id && r.controlled && !c.adopted_controlled &&
             announce) {
    reason = "robot " + *r.robot_id + " is controlled by a leader and robot " +
             c.adopted_robot_id.value_or("(unnamed)") + " is not";
  }
  if (!reason.empty()) {
    TLOG_WARN(kRecorderEventsLogTarget, "recording participant {} instead of {}: {}", from, *peer,
              reason);
    // The old robot is saved before its fields are overwritten, and r is read before erase
    // invalidates it. As a rival, the old robot can win the role back: if A loses it to B, B's
    // lease ends and A then announces a leader, A takes over again.
    RobotChoice::Rival old{*peer, c.adopted_robot_id, c.adopted_controlled, c.adopted_states};
    peer = from;
    c.adopted_robot_id = r.robot_id;
    c.adopted_controlled = r.controlled;
    c.adopted_states = r.states;
    c.rivals.erase(it);
    c.rivals.push_back(std::move(old));
    ++c.switches;
    return;
  }
  // State frames arrive far more often than announces, so they stop here and do not add to the
  // held-back count.
  if (!same_id || !announce) return;
  // Two participants announce one robot id: said, at most once per kRivalWarnEveryS.
  const auto now = std::chrono::steady_clock::now();
  if (c.last_warning &&
      now - *c.last_warning < std::chrono::duration<double>(RobotChoice::kRivalWarnEveryS)) {
    ++c.warnings_held_back;
    return;
  }
  c.last_warning = now;
  TLOG_WARN(kRecorderEventsLogTarget,
            "participants {} and {} both announce robot id {}: recording {} ({} robot states "
            "so far, {} from {}){}",
            *peer, from, *r.robot_id, *peer, c.adopted_states, r.states, from,
            c.warnings_held_back > 0
                ? " (" + std::to_string(c.warnings_held_back) + " such notices held back)"
                : std::string());
  c.warnings_held_back = 0;
}

void RecorderEvents::on_ctl(const std::string& /*from*/, const Json& /*msg*/) {}

void RecorderEvents::on_rec(const std::string& from, const Json& msg) {
  if (!from.empty()) {
    // Before adoption there is no peer to compare with, so the message is queued; the pump checks
    // its sender again once a robot may be known. An empty sender skips both checks.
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

// A loss is only queued; the pump handles it after the frames and messages taken in the same
// round, then decides whether it closes the recording.
void RecorderEvents::on_link(bool up, const std::string& detail) {
  (void)inbox.with([&](RecorderInbox& q) { q.links.push(InboxLink{up, detail}); });
}

// Every track is accepted because its label or the robot may become known later; on_video_frame
// filters frame by frame.
bool RecorderEvents::wants_video(const RemoteVideoTrack& /*track*/) { return true; }

void RecorderEvents::on_video_track(RemoteVideoTrack track) {
  // The track's own label wins over one announced for its producer. With neither, the entry stays
  // unlabelled until take_announce fills it in, so track and announce may come in either order.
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
  // Label and peer are copied out so that the tracks guard is released before the next one is
  // taken.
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
  // This comes before the peer check, so unlabelled frames are counted whoever sent them. Frames
  // of unknown tracks are not counted at all.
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

// The producer's label stays in labels, so a later track of the same producer is labelled at once.
void RecorderEvents::on_video_ended(const std::string& track_id) {
  (void)tracks.with([&](RecorderTracks& t) { t.tracks.erase(track_id); });
}

std::deque<InboxVideo> RecorderEvents::take_video(std::uint64_t& dropped) {
  std::deque<InboxVideo> out;
  (void)inbox.with([&](RecorderInbox& q) {
    dropped += q.video.dropped;
    // Cleared once added to the caller's total, or the next take would count the same drops again.
    q.video.dropped = 0;
    out.swap(q.video.items);
  });
  return out;
}

RecorderInbox RecorderEvents::take(std::uint64_t& dropped) {
  RecorderInbox out;
  (void)inbox.with([&](RecorderInbox& q) {
    dropped += q.frames.dropped + q.messages.dropped + q.video.dropped + q.tracks.dropped +
               q.links.dropped;
    // The swap leaves fresh queues with zero drop counts. With 5 in the caller's total and 3 in
    // the queues, the sum is 8 before and after. The returned inbox still carries the 3, which
    // must not be added again.
    std::swap(out, q);
  });
  return out;
}

}  // namespace teleop

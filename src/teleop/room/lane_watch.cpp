#include "teleop/room/lane_watch.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace teleop {

namespace {

using engine::DataChannelState;
using engine::IceConnectionState;
using engine::PeerConnectionState;

// The engine may never move its aggregate ICE state past "new" (webrtcbin 1.22 does not):
// "new" and "unspecified" say nothing, and the connection state decides.
bool states_whole(const room::LanePathSample::Transport& t) {
  return t.connection == PeerConnectionState::Connected &&
         (t.ice == IceConnectionState::Connected || t.ice == IceConnectionState::Completed ||
          t.ice == IceConnectionState::New || t.ice == IceConnectionState::Unspecified);
}

// Connected by every state, yet what it sent has waited for an answer for a while: the path
// carries nothing back (the engine's states stay connected through a cut).
bool unanswered(const room::LanePathSample::Transport& t) {
  return t.unanswered >= kLaneUnansweredAfter;
}

bool transport_whole(const room::LanePathSample::Transport& t) {
  return states_whole(t) && !unanswered(t);
}

bool whole(const room::LanePathSample& sample) {
  if (sample.transports.empty() || sample.lanes.empty()) return false;
  for (const auto& t : sample.transports)
    if (!transport_whole(t)) return false;
  for (const auto& lane : sample.lanes)
    if (lane.state != DataChannelState::Open) return false;
  // A channel from a peer that closes is that peer leaving; one still opening is not through.
  for (const auto& channel : sample.incoming)
    if (channel.state == DataChannelState::Connecting) return false;
  return true;
}

// Whether a transport has begun to connect. The receive transport begins only once there is
// a peer's lane to consume: a peer alone in the room sets up its send transport only.
bool began(const room::LanePathSample::Transport& t) {
  return t.connection != PeerConnectionState::New ||
         (t.ice != IceConnectionState::New && t.ice != IceConnectionState::Unspecified);
}

// Whether what has begun to connect is not whole yet: a transport that began, the lanes'
// own channels (once a transport began) or a channel from a peer still opening. A transport
// with channels to carry has begun whatever its states say: the engine leaves a transport
// whose connectivity checks never got through at "new".
bool setting_up(const room::LanePathSample& sample) {
  bool any = false;
  for (const auto& t : sample.transports) {
    const bool carries = t.direction == "send" ? !sample.lanes.empty() : !sample.incoming.empty();
    if (!began(t) && !carries) continue;
    any = true;
    if (!transport_whole(t)) return true;
  }
  if (!any) return false;
  for (const auto& lane : sample.lanes)
    if (lane.state != DataChannelState::Open) return true;
  for (const auto& channel : sample.incoming)
    if (channel.state == DataChannelState::Connecting) return true;
  return false;
}

// Why the path is broken for good, if it is.
std::optional<std::string> broken(const room::LanePathSample& sample) {
  for (const auto& t : sample.transports) {
    if (t.connection == PeerConnectionState::Failed || t.connection == PeerConnectionState::Closed)
      return fmt::format("the {} transport's connection is {}", t.direction,
                         engine::display(t.connection));
    if (t.ice == IceConnectionState::Failed || t.ice == IceConnectionState::Closed)
      return fmt::format("the {} transport's ICE is {}", t.direction, engine::display(t.ice));
  }
  for (const auto& lane : sample.lanes) {
    if (lane.state == DataChannelState::Closing || lane.state == DataChannelState::Closed)
      return fmt::format("the channel of lane {} closed", lane.label);
  }
  return std::nullopt;
}

// Whether this peer's own sends may still arrive on a path that is not whole: its send
// transport is connected by every state and its lanes are open, and the fault is data left
// unanswered (a cut, or heavy loss) or the receive side (a receive transport checking again,
// or one set up for a peer who joined during an outage): neither stops what is sent.
bool sends_may_arrive(const room::LanePathSample& sample) {
  bool send_transport = false;
  for (const auto& t : sample.transports) {
    if (t.direction != "send") continue;
    send_transport = true;
    if (!states_whole(t)) return false;
  }
  for (const auto& lane : sample.lanes)
    if (lane.state != DataChannelState::Open) return false;
  return send_transport;
}

std::string unsteady(const room::LanePathSample& sample) {
  for (const auto& t : sample.transports) {
    // Only before the path was whole: nothing to carry, nothing set up yet.
    if (!began(t) && (t.direction == "send" ? sample.lanes.empty() : sample.incoming.empty()))
      continue;
    if (states_whole(t) && unanswered(t))
      return fmt::format("the {} transport heard nothing back", t.direction);
    if (!transport_whole(t))
      return fmt::format("the {} transport stayed {} (ICE {})", t.direction,
                         engine::display(t.connection), engine::display(t.ice));
  }
  if (sample.transports.empty()) return "no transport";
  for (const auto& channel : sample.incoming) {
    if (channel.state == DataChannelState::Connecting)
      return fmt::format("the channel of lane {} from {} did not open", channel.label,
                         channel.peer);
  }
  return "a lane's channel did not open";
}

}  // namespace

std::optional<std::string> lane_path_broken(const room::LanePathSample& sample) {
  return broken(sample);
}

std::optional<LaneWatch::Change> LaneWatch::State::observe(const room::LanePathSample& sample,
                                                           Clock::time_point now) {
  if (whole(sample)) {
    armed = true;
    unsteady_since.reset();
    setting_up_since.reset();
    if (auto why = silence(now)) {
      // Silent lanes on a whole path: down, with sends left allowed.
      if (lost && !path_gone) return std::nullopt;
      lost = true;
      path_gone = false;
      return Change{false, std::move(*why), false};
    }
    if (!lost) return std::nullopt;
    lost = false;
    path_gone = false;
    return Change{true, "the data lanes are back", false};
  }
  if (!armed) return set_up(sample, now);
  if (auto why = broken(sample)) {
    if (lost && path_gone) return std::nullopt;
    lost = true;
    path_gone = true;
    return Change{false, std::move(*why), true};
  }
  // The unsteady spell began when the far end was last heard, for a transport whose sends
  // go unanswered; now for any other.
  auto spell_began = now;
  for (const auto& t : sample.transports) {
    if (states_whole(t) && unanswered(t)) spell_began = std::min(spell_began, now - t.unanswered);
  }
  if (!unsteady_since || spell_began < *unsteady_since) unsteady_since = spell_began;
  // Data left unanswered on connected transports leaves sends allowed: an SCTP association
  // that is given nothing new to send learns that the path is back only when its own
  // retransmission timer, doubled at every unanswered try, fires again (tens of seconds
  // after heavy loss); a fresh message is acknowledged as soon as the path carries it, and
  // its acknowledgement brings the association back at once. So does a receive side that is
  // not whole while the send side is. Lanes already down (for silence, or for this) still go
  // down for a gone path (sends then fail).
  const bool gone = !sends_may_arrive(sample);
  if (lost && (path_gone || !gone)) return std::nullopt;
  if (now - *unsteady_since < kLaneRecoveryWait) return std::nullopt;
  lost = true;
  path_gone = gone;
  return Change{false,
                fmt::format("{} for {:.0f} s", unsteady(sample),
                            std::chrono::duration<double>(kLaneRecoveryWait).count()),
                gone};
}

// A path that has not been whole yet: the states a set-up passes through count for nothing
// while it lasts up to kLaneRecoveryWait, counted from the sample that found something begun
// and not whole (a transport not yet begun, such as the receive transport of a peer alone in
// the room, is not part of it). A set-up that fails or outlasts the wait takes the lanes
// down: they were never up, yet their owner would otherwise sit deaf. A set-up that
// completes, or a path whole at last, brings them back.
std::optional<LaneWatch::Change> LaneWatch::State::set_up(const room::LanePathSample& sample,
                                                          Clock::time_point now) {
  if (auto why = broken(sample)) {
    if (lost && path_gone) return std::nullopt;
    lost = true;
    path_gone = true;
    return Change{false, fmt::format("{} before the data lanes were ever up", *why), true};
  }
  if (!setting_up(sample)) {
    setting_up_since.reset();
    if (!lost) return std::nullopt;
    lost = false;
    path_gone = false;
    return Change{true, "the data lanes are back", false};
  }
  if (!setting_up_since) setting_up_since = now;
  if (lost || now - *setting_up_since < kLaneRecoveryWait) return std::nullopt;
  lost = true;
  // Sends stay allowed: the part that did connect may carry them.
  path_gone = false;
  return Change{
      false,
      fmt::format("{} for {:.0f} s after it began to connect, and the data lanes were "
                  "never up",
                  unsteady(sample), std::chrono::duration<double>(kLaneRecoveryWait).count()),
      false};
}

void LaneWatch::State::note_message(std::string_view sender, Clock::time_point now, bool paced) {
  unproven = false;
  auto it = senders.find(sender);
  if (it == senders.end()) {
    if (senders.size() >= kMaxWatchedSenders) return;
    it = senders.emplace(std::string(sender), Sender{}).first;
  }
  Sender& s = it->second;
  s.last = now;
  if (!paced) return;
  if (!s.run_start || now - s.last_paced > kSteadyGap) s.run_start = now;
  s.last_paced = now;
  if (now - *s.run_start >= kSteadyFor) s.expected = true;
}

void LaneWatch::State::forget(std::string_view sender) {
  auto it = senders.find(sender);
  if (it == senders.end()) return;
  if (lost && !path_gone && it->second.expected) unproven = true;
  senders.erase(it);
}

std::optional<std::string> LaneWatch::State::silence(Clock::time_point now) const {
  // One receive path carries every peer's messages: while any of them still arrives, the
  // path works, and a silent peer is that peer's own matter (a stalled host, another
  // robot), not this peer's lanes.
  for (const auto& [id, s] : senders) {
    if (now - s.last < kLaneSilence) return std::nullopt;
  }
  for (const auto& [id, s] : senders) {
    if (s.expected && now - s.last >= kLaneSilence)
      return fmt::format(
          "nothing arrived from {} on the data lanes for {:.1f} s, where it had "
          "been sending steadily",
          id, std::chrono::duration<double>(now - s.last).count());
  }
  if (unproven)
    return std::string(
        "a peer that had gone silent on the data lanes left, and nothing has "
        "arrived since");
  return std::nullopt;
}

// A watch whose state a failed call left poisoned judges nothing more: it reports no change
// and no lost lanes.
std::optional<LaneWatch::Change> LaneWatch::observe(const room::LanePathSample& sample,
                                                    Clock::time_point now) {
  return state_.with([&](State& s) { return s.observe(sample, now); }).value_or(std::nullopt);
}

void LaneWatch::note_message(std::string_view sender, Clock::time_point now, bool paced) {
  (void)state_.with([&](State& s) { s.note_message(sender, now, paced); });
}

void LaneWatch::forget(std::string_view sender) {
  (void)state_.with([&](State& s) { s.forget(sender); });
}

bool LaneWatch::lost() const {
  return state_.with([](const State& s) { return s.lost; }).value_or(false);
}

std::optional<std::string> LaneRefusalWatch::observe(std::string_view lane, std::uint64_t taken,
                                                     std::uint64_t refused, Clock::time_point now) {
  auto found = lanes_.find(lane);
  if (found == lanes_.end()) {
    // The first sample sets the base.
    lanes_.emplace(std::string(lane), Lane{taken, refused, std::nullopt, 0, false});
    return std::nullopt;
  }
  Lane& l = found->second;
  const bool took = taken > l.taken;
  const bool refused_more = refused > l.refused;
  const std::uint64_t refused_before = l.refused;
  l.taken = taken;
  l.refused = refused;
  if (took) {
    const bool was_reported = l.reported;
    const auto since = l.refusing_since;
    const std::uint64_t count = refused - l.refused_before;
    l.refusing_since.reset();
    l.reported = false;
    if (!was_reported || !since) return std::nullopt;
    return fmt::format(
        "data lane sending again: the {} lane takes sends again after refusing {} in {:.1f} s",
        lane, count, std::chrono::duration<double>(now - *since).count());
  }
  if (!refused_more) return std::nullopt;
  if (!l.refusing_since) {
    l.refusing_since = now;
    l.refused_before = refused_before;
  }
  if (l.reported || now - *l.refusing_since < kLaneRefusingFor) return std::nullopt;
  l.reported = true;
  return fmt::format(
      "data lane refusing sends: the {} lane refused every send for {:.1f} s ({} refused, none "
      "taken); what is sent on it is lost",
      lane, std::chrono::duration<double>(now - *l.refusing_since).count(),
      refused - l.refused_before);
}

bool LaneRefusalWatch::refusing(std::string_view lane) const {
  const auto found = lanes_.find(lane);
  return found != lanes_.end() && found->second.reported;
}

}  // namespace teleop

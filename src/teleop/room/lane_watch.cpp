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
  return true;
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

// The path's only fault is lane data left unanswered on transports every state of the
// engine still calls connected (a cut, or heavy loss): sends may still arrive.
bool only_unanswered(const room::LanePathSample& sample) {
  for (const auto& t : sample.transports)
    if (!states_whole(t)) return false;
  for (const auto& lane : sample.lanes)
    if (lane.state != DataChannelState::Open) return false;
  return !sample.transports.empty();
}

std::string unsteady(const room::LanePathSample& sample) {
  for (const auto& t : sample.transports) {
    if (states_whole(t) && unanswered(t))
      return fmt::format("the {} transport heard nothing back", t.direction);
    if (!transport_whole(t))
      return fmt::format("the {} transport stayed {} (ICE {})", t.direction,
                         engine::display(t.connection), engine::display(t.ice));
  }
  if (sample.transports.empty()) return "no transport";
  return "a lane's channel did not open";
}

}  // namespace

std::optional<LaneWatch::Change> LaneWatch::State::observe(const room::LanePathSample& sample,
                                                           Clock::time_point now) {
  if (whole(sample)) {
    armed = true;
    unsteady_since.reset();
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
  if (!armed) return std::nullopt;
  if (auto why = broken(sample)) {
    if (lost && path_gone) return std::nullopt;
    lost = true;
    path_gone = true;
    return Change{false, std::move(*why), true};
  }
  // The unsteady spell began when the far end was last heard, for a transport whose sends
  // go unanswered; now for any other.
  auto began = now;
  for (const auto& t : sample.transports) {
    if (states_whole(t) && unanswered(t)) began = std::min(began, now - t.unanswered);
  }
  if (!unsteady_since || began < *unsteady_since) unsteady_since = began;
  // Data left unanswered on connected transports leaves sends allowed: an SCTP association
  // that is given nothing new to send learns that the path is back only when its own
  // retransmission timer, doubled at every unanswered try, fires again (tens of seconds
  // after heavy loss); a fresh message is acknowledged as soon as the path carries it, and
  // its acknowledgement brings the association back at once. Lanes already down (for
  // silence, or for this) still go down for a gone path (sends then fail).
  const bool gone = !only_unanswered(sample);
  if (lost && (path_gone || !gone)) return std::nullopt;
  if (now - *unsteady_since < kLaneRecoveryWait) return std::nullopt;
  lost = true;
  path_gone = gone;
  return Change{false,
                fmt::format("{} for {:.0f} s", unsteady(sample),
                            std::chrono::duration<double>(kLaneRecoveryWait).count()),
                gone};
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

}  // namespace teleop

#include "teleop/room/lane_watch.hpp"

#include <fmt/format.h>

namespace teleop {

namespace {

using engine::DataChannelState;
using engine::IceConnectionState;
using engine::PeerConnectionState;

// The engine may never move its aggregate ICE state past "new" (webrtcbin 1.22 does not):
// "new" and "unspecified" say nothing, and the connection state decides.
bool transport_whole(const room::LanePathSample::Transport& t) {
  return t.connection == PeerConnectionState::Connected &&
         (t.ice == IceConnectionState::Connected || t.ice == IceConnectionState::Completed ||
          t.ice == IceConnectionState::New || t.ice == IceConnectionState::Unspecified);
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

std::string unsteady(const room::LanePathSample& sample) {
  for (const auto& t : sample.transports) {
    if (!transport_whole(t))
      return fmt::format("the {} transport stayed {} (ICE {})", t.direction,
                         engine::display(t.connection), engine::display(t.ice));
  }
  if (sample.transports.empty()) return "no transport";
  return "a lane's channel did not open";
}

}  // namespace

std::optional<LaneWatch::Change> LaneWatch::observe(const room::LanePathSample& sample,
                                                    Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (whole(sample)) {
    armed_ = true;
    unsteady_since_.reset();
    if (auto why = silence(now)) {
      // Silent lanes on a whole path: down, with sends left allowed.
      if (lost_ && !path_gone_) return std::nullopt;
      lost_ = true;
      path_gone_ = false;
      return Change{false, std::move(*why), false};
    }
    if (!lost_) return std::nullopt;
    lost_ = false;
    path_gone_ = false;
    return Change{true, "the data lanes are back", false};
  }
  if (!armed_) return std::nullopt;
  if (auto why = broken(sample)) {
    if (lost_ && path_gone_) return std::nullopt;
    lost_ = true;
    path_gone_ = true;
    return Change{false, std::move(*why), true};
  }
  if (lost_) return std::nullopt;
  if (!unsteady_since_) unsteady_since_ = now;
  if (now - *unsteady_since_ < kLaneRecoveryWait) return std::nullopt;
  lost_ = true;
  path_gone_ = true;
  return Change{false,
                fmt::format("{} for {:.0f} s", unsteady(sample),
                            std::chrono::duration<double>(kLaneRecoveryWait).count()),
                true};
}

void LaneWatch::note_message(std::string_view sender, Clock::time_point now, bool paced) {
  std::lock_guard lock(mu_);
  unproven_ = false;
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= kMaxWatchedSenders) return;
    it = senders_.emplace(std::string(sender), Sender{}).first;
  }
  Sender& s = it->second;
  s.last = now;
  if (!paced) return;
  if (!s.run_start || now - s.last_paced > kSteadyGap) s.run_start = now;
  s.last_paced = now;
  if (now - *s.run_start >= kSteadyFor) s.expected = true;
}

void LaneWatch::forget(std::string_view sender) {
  std::lock_guard lock(mu_);
  auto it = senders_.find(sender);
  if (it == senders_.end()) return;
  if (lost_ && !path_gone_ && it->second.expected) unproven_ = true;
  senders_.erase(it);
}

bool LaneWatch::lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

std::optional<std::string> LaneWatch::silence(Clock::time_point now) const {
  // One receive path carries every peer's messages: while any of them still arrives, the
  // path works, and a silent peer is that peer's own matter (a stalled host, another
  // robot), not this peer's lanes.
  for (const auto& [id, s] : senders_) {
    if (now - s.last < kLaneSilence) return std::nullopt;
  }
  for (const auto& [id, s] : senders_) {
    if (s.expected && now - s.last >= kLaneSilence)
      return fmt::format(
          "nothing arrived from {} on the data lanes for {:.1f} s, where it had "
          "been sending steadily",
          id, std::chrono::duration<double>(now - s.last).count());
  }
  if (unproven_)
    return std::string(
        "a peer that had gone silent on the data lanes left, and nothing has "
        "arrived since");
  return std::nullopt;
}

}  // namespace teleop

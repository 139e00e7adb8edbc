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
  if (whole(sample)) {
    armed_ = true;
    unsteady_since_.reset();
    if (!lost_) return std::nullopt;
    lost_ = false;
    return Change{true, "the data lanes are back"};
  }
  if (!armed_ || lost_) return std::nullopt;
  if (auto why = broken(sample)) {
    lost_ = true;
    return Change{false, std::move(*why)};
  }
  if (!unsteady_since_) unsteady_since_ = now;
  if (now - *unsteady_since_ < kLaneRecoveryWait) return std::nullopt;
  lost_ = true;
  return Change{false, fmt::format("{} for {:.0f} s", unsteady(sample),
                                   std::chrono::duration<double>(kLaneRecoveryWait).count())};
}

}  // namespace teleop

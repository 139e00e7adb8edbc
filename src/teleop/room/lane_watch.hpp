// Judging the data lanes' path from the room client's samples: whether the lanes are gone
// (and why), or back after they were gone.
//
// The path is judged only once it has been whole (both transports connected, every lane's
// channel open; an ICE state the engine leaves at "new" counts for nothing), so the states a join
// passes through count for nothing. After that:
// - a transport whose connection or ICE state is failed or closed, or a lane channel that
//   is closing or closed, takes the lanes down at once: nothing of the engine brings them
//   back (the forwarding unit offers no ICE restart);
// - a transport that is neither whole nor broken (disconnected, checking again) takes them
//   down when it stays so for kLaneRecoveryWait;
// - a path whole again after the lanes went down brings them back.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "room/client/lane_path.hpp"

namespace teleop {

inline constexpr std::chrono::milliseconds kLaneRecoveryWait{10000};

class LaneWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Change {
    bool up = false;
    std::string why;
    friend bool operator==(const Change&, const Change&) = default;
  };

  // The change this sample makes, if any.
  std::optional<Change> observe(const room::LanePathSample& sample, Clock::time_point now);
  bool lost() const noexcept { return lost_; }

 private:
  bool armed_ = false;
  bool lost_ = false;
  std::optional<Clock::time_point> unsteady_since_;
};

}  // namespace teleop

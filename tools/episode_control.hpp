// The robot's own account of its open episode, for the verdict it closes the episode with
// when its run ends first.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ffi/records.hpp"

namespace teleop::tools {

// The robot's episode as its tick's events tell it, and whether control held through it:
// open from its "start" to its "end"; broken by an e-stop, a hold of the arm for want of
// commands after it had taken them (as the leader counts the robot's holds), a loss of the
// link or a release of control. Written by the ticking thread, read by the main thread.
class EpisodeControl {
 public:
  void seen(const std::vector<TeleopEvent>& events);
  bool open() const;
  // What broke control first in the open episode; empty while it held.
  std::string broken() const;

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  bool active_ = false;       // the arm's newest safe state is "active"
  bool active_seen_ = false;  // active at the episode's start or since
  std::string broken_;
};

}  // namespace teleop::tools

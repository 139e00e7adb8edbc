// A loopback meeting of its own for one test or benchmark run. Needs the runtime library.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "teleop/transport/loopback.hpp"

namespace teleop::testing {

// A meeting id that no other meeting of this process has: "<tag>-<n>".
inline std::string unique_meeting_id(std::string_view tag) {
  static std::atomic<unsigned> made{0};
  return std::string(tag) + "-" + std::to_string(made.fetch_add(1) + 1);
}

// The meeting's net starts empty and undamaged, and is forgotten (members, damage) when
// this goes; members that still hold it keep talking among themselves.
class LoopbackMeeting {
 public:
  explicit LoopbackMeeting(std::string_view tag) : id_(unique_meeting_id(tag)) {
    reset_loopback(id_);
  }
  ~LoopbackMeeting() { reset_loopback(id_); }
  LoopbackMeeting(const LoopbackMeeting&) = delete;
  LoopbackMeeting& operator=(const LoopbackMeeting&) = delete;

  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

}  // namespace teleop::testing

// The cloud-recording gate of the follower.
//
// When cloud recording is on, a platform-side recorder records the session from the
// room as well. The gate tracks that recorder and keeps episodes from opening while
// it has been asked for but is not yet consuming. It never blocks teleoperation: a
// recorder that cannot be had (hook error, failure report, no report in time) fails
// the gate and the session goes on recorded on this machine only.
//
// The gate does not talk to the platform itself: starting and releasing the recorder
// are host hooks, and the recorder's progress arrives as status reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace teleop {

enum class CloudRecordingState : std::uint8_t {
  Idle = 0,       // never requested (a disabled gate stays here)
  Requested = 1,  // start was called
  Starting = 2,   // the recorder exists but is not consuming yet: episodes wait
  Ready = 3,      // the recorder runs: episodes may open
  Failed = 4,     // local-only recording; teleoperation goes on
  Stopping = 5,   // the recorder is being released
};

// "idle", "requested", "starting", "ready", "failed", "stopping".
std::string_view cloud_state_name(CloudRecordingState state);

// A host hook that failed, with its message.
struct CloudHookError {
  std::string detail;

  const std::string& message() const noexcept { return detail; }
  friend bool operator==(const CloudHookError&, const CloudHookError&) = default;
};

// A host hook: no arguments; success or an error message.
using CloudHook = std::function<Status<CloudHookError>()>;
// Receives every state change with its optional detail text.
using CloudSink = std::function<void(CloudRecordingState, const std::optional<std::string>&)>;

class CloudGate {
 public:
  // A timeout that is negative or not a number counts as 0 (the first poll after a
  // start fails the gate); infinity waits for ever, as asked.
  CloudGate(bool enabled, double timeout_s);

  // Installs both hooks at once, replacing earlier ones (either may be empty).
  void set_hooks(CloudHook start_hook, CloudHook stop_hook);

  // Asks for a recorder (from idle or failed, or from starting when only a status
  // report put the gate there). now_s is wall seconds.
  void start(double now_s, const CloudSink& sink);
  // Releases the recorder (not from idle or stopping).
  void release(const CloudSink& sink);
  // One status report of the recorder. now_s (wall seconds) arms the deadline when
  // a report closes the gate while none is running, so that the gate always reaches
  // ready or failed within its timeout.
  void report(std::optional<std::string_view> status, std::optional<std::string> recording_id,
              std::optional<std::string> detail, double now_s, const CloudSink& sink);
  // Fails a requested or starting gate whose deadline lies strictly behind now_s.
  void poll(double now_s, const CloudSink& sink);

  bool enabled() const { return enabled_; }
  double timeout_s() const { return timeout_s_; }
  CloudRecordingState state() const { return state_; }
  std::optional<double> deadline() const { return deadline_; }
  const std::optional<std::string>& recording_id() const { return recording_id_; }
  // The gate holds episodes back (requested or starting).
  bool closed() const {
    return enabled_ &&
           (state_ == CloudRecordingState::Requested || state_ == CloudRecordingState::Starting);
  }

 private:
  void transition(CloudRecordingState target, std::optional<std::string> detail,
                  const CloudSink& sink);
  static std::optional<std::string> call_hook(const CloudHook& hook);

  bool enabled_;
  double timeout_s_;
  CloudRecordingState state_ = CloudRecordingState::Idle;
  std::optional<double> deadline_;
  std::optional<std::string> recording_id_;
  bool asked_ = false;  // start() has asked for a recorder
  CloudHook start_hook_;
  CloudHook stop_hook_;
};

}  // namespace teleop

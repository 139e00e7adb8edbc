// RecorderHandle: a room recorder as the host sees it.
//
//   teleop::RecorderHandle rec(config, {.root = "sessions"});
//   if (auto s = rec.connect(); !s.ok()) { ... }
//   while (recording) rec.run(20, 20);       // or rec.pump() from the host's own loop
//   rec.close("left");
//   for (auto& ep : rec.take_closed_episodes()) upload(ep.dir, ep.meta_json);
//
// Construction touches no network and starts no thread. connect() joins the room (or
// loopback net) as "recorder" and asks the robot to announce itself; run() and pump()
// do all the work on the calling thread under the handle lock; close() writes what is
// due, closes the open episode and the session and leaves the room. The first robot that
// announces itself is adopted, or only the one a RecorderAdoption names.
//
// take_closed_episodes() takes only the closed-episode queue's lock, so an uploader
// thread drains finished episodes while another thread pumps. Destroying the handle
// without close() still closes the recording: the writer drains and its thread is
// joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "ffi/guard.hpp"
#include "ffi/records.hpp"
#include "ffi/session.hpp"
#include "ffi/teleop_error.hpp"
#include "teleop/recorder/recorder_runtime.hpp"

namespace teleop {

inline constexpr std::string_view kRecorderNotConnectedRun = "call connect() before run()";
inline constexpr std::string_view kRecorderNotConnectedPump = "call connect() before pump()";
inline constexpr std::size_t kClosedEpisodeQueue = 4096;

struct RecorderSettings {
  std::string root = "./cloud-sessions";
  std::optional<std::string> recording_id;
  double tol_ms = 50.0;
  double max_wait_ms = 400.0;
  double obs_hold_s = 1.0;
  double status_period_s = 1.0;
};

// What a C++ host (the run program) may narrow beyond the exported settings; it never
// crosses the binding. robot_id: adopt only this robot; none or empty: the first robot
// that announces itself. The session's robot_id (the robot the peer belongs to) plays no
// part.
struct RecorderAdoption {
  std::optional<std::string> robot_id;
};

// One finished episode: its folder and its summary as compact JSON.
struct ClosedEpisode {
  std::string dir;
  std::string meta_json;
  friend bool operator==(const ClosedEpisode&, const ClosedEpisode&) = default;
};

enum class RecorderStateFfi : std::uint8_t { Idle = 0, Running = 1, Completed = 2, Failed = 3 };

// The queue finished episodes wait in until an uploader takes them; beyond its bound
// the oldest goes.
class ClosedEpisodeQueue {
 public:
  void push(ClosedEpisode episode);
  std::vector<ClosedEpisode> take();

 private:
  Guarded<std::deque<ClosedEpisode>> items_{"closed episode queue poisoned"};
};

// The runtime configuration the handle builds from its settings and adoption rule.
RecorderConfig recorder_runtime_config(const RecorderSettings& settings,
                                       const RecorderAdoption& adoption = {});

class RecorderHandle {
 public:
  RecorderHandle(SessionConfig config, RecorderSettings settings, RecorderAdoption adoption = {});
  ~RecorderHandle();
  RecorderHandle(const RecorderHandle&) = delete;
  RecorderHandle& operator=(const RecorderHandle&) = delete;

  TeleopStatus connect();
  // Caps the deadline of the room join and of each timed room step (TELEOP_JOIN_TIMEOUT_S,
  // 20 s unless set) at `most` from the next connect() on; zero or less lifts the cap.
  void cap_join_deadline(std::chrono::duration<double> most) noexcept { join_cap_.set(most); }
  TeleopStatus run(std::uint32_t hz, std::uint64_t n);
  TeleopStatus pump();
  void close(std::string_view reason);

  RecorderStateFfi state();
  // Whether the session's link to the room is up (false without a session). A link lost for
  // good closes the recording (state Completed for "meeting_left", else Failed); data lanes
  // lost while the signalling lives ("data_lanes_lost") keep it open, and recording goes on
  // once they are back. Why it was lost last.
  bool link_up();
  std::string link_lost_reason();
  std::string stats();
  std::optional<std::string> session_id();
  std::optional<std::string> session_dir();
  // The first failure that cost the recording data (a full disk, a folder removed or made
  // read-only): the episode, the file and the system's reason; none while nothing was lost.
  std::optional<std::string> recording_failure();
  // Whether the recording has an episode open now (the robot started one and has not ended
  // it yet).
  bool episode_open();
  std::optional<std::string> descriptor_json();
  std::optional<std::string> safety_json();
  double idle_seconds();
  // Any thread, without the handle lock.
  std::vector<ClosedEpisode> take_closed_episodes();

  const SessionConfig& config() const noexcept { return config_; }
  const RecorderSettings& settings() const noexcept { return settings_; }

 private:
  const SessionConfig config_;
  const RecorderSettings settings_;
  const RecorderAdoption adoption_;
  std::shared_ptr<ClosedEpisodeQueue> closed_;
  PiMutex mu_;  // the handle lock, over runtime_
  std::unique_ptr<RecorderRuntime> runtime_;
  std::atomic<std::uint64_t> owner_{0};
  JoinDeadlineCap join_cap_;
};

}  // namespace teleop

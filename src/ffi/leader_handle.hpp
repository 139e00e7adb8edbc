// LeaderHandle: the operator side of a session as the host sees it.
//
//   teleop::LeaderHandle op(config, settings, std::make_shared<MyLeaderArm>());
//   op.connect();
//   op.claim_control(2.0);
//   op.hold_deadman(true);
//   for (;;) { auto events = op.tick(now_us); auto obs = op.observation(); ... }
//
// Same frame as FollowerHandle: no network until connect(), errors as TeleopError
// values, State "call connect() before tick()" without a session where a method has
// an error result, its empty value otherwise; a call from inside this handle's own
// operator callback is refused by tick() and sees no session elsewhere, and estop()
// from there is held and sent as soon as the callback returns.
//
// estop() never waits for the handle lock: from another thread while a tick, a claim or an
// RPC wait holds the handle, the e-stop is published at once from the calling thread and
// sent once more by the running tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/callbacks.hpp"
#include "ffi/frames.hpp"
#include "ffi/guard.hpp"
#include "ffi/handle_recording.hpp"
#include "ffi/host_clock.hpp"
#include "ffi/records.hpp"
#include "ffi/session.hpp"
#include "ffi/teleop_error.hpp"
#include "teleop/leader/leader_runtime.hpp"

namespace teleop {

LeaderRuntimeConfig leader_runtime_config(const LeaderSettings& settings);

// The safety block the leader writes into its own recordings (it does not know the robot's).
SafetyConfig leader_recording_safety();

class LeaderHandle {
 public:
  LeaderHandle(SessionConfig config, LeaderSettings settings,
               std::shared_ptr<OperatorCallbacks> source);
  // Disconnects a session still open (lease released, recording closed, room left).
  ~LeaderHandle();
  LeaderHandle(const LeaderHandle&) = delete;
  LeaderHandle& operator=(const LeaderHandle&) = delete;

  TeleopStatus connect();
  // Caps the deadline of the room join and of each timed room step (TELEOP_JOIN_TIMEOUT_S,
  // 20 s unless set) at `most` from the next connect() on; zero or less lifts the cap.
  void cap_join_deadline(std::chrono::duration<double> most) noexcept { join_cap_.set(most); }
  // Asks for a real-time priority (SCHED_FIFO 1..99; 0 none) for the thread running
  // ticks(hz, n), and for locked memory, from the next connect() on: the settings record's
  // `realtime_priority` and `lock_memory`, for hosts whose settings cannot carry them.
  // Refused while connected (State) and for a priority above 99 (Config).
  TeleopStatus set_realtime(std::uint32_t priority, bool lock_memory);
  // How many threads the recordings started from the next connect() on encode camera pictures
  // with, the recorder's writer included (1 to 8; 3 unless asked): 1 for a small machine,
  // more where cores are to spare. Refused while connected and from inside this handle's host
  // callbacks (State), and outside 1..8 (Config).
  TeleopStatus set_image_encoders(std::uint32_t encoders);
  // The image encoders the next recording is started with.
  std::uint32_t image_encoders() const noexcept {
    return image_encoders_.load(std::memory_order_relaxed);
  }

  void disconnect();
  bool connected();

  TeleopResult<std::vector<TeleopEvent>> tick(std::uint64_t now_us);
  // n periods paced at hz (0 runs at 1); the handle lock is held for each period, not
  // between them, as FollowerHandle::ticks.
  TeleopResult<std::vector<TeleopEvent>> ticks(std::uint32_t hz, std::uint64_t n);
  std::vector<TeleopEvent> poll_events();

  TeleopResult<SyncedObservation> observation();  // arms the echo
  TeleopResult<SyncedObservation> peek();         // does not

  TeleopStatus hold_deadman(bool held);
  void claim();
  bool claim_control(double timeout_s);
  void release_control();
  bool has_control();
  EstopOutcome estop();
  void set_active_operator(std::string_view identity);
  std::optional<std::string> active_operator();
  TeleopStatus send_action_chunk(const std::vector<JointMap>& rows, double row_dt_s,
                                 std::optional<std::uint64_t> in_reply_to);
  void cancel_chunk();
  TeleopResult<std::string> perform_rpc(const std::string& peer, const std::string& method,
                                        const std::string& payload, double timeout_s);

  void request_episode(std::string_view action, std::string_view task, std::optional<bool> success);
  TeleopStatus start_episode(const std::string& task, std::optional<std::string> id);
  void end_episode(std::optional<bool> success);
  TeleopStatus start_recording(const std::string& root);
  void stop_recording();
  // The first failure that cost a recording of this handle data (a full disk, a folder
  // removed or made read-only): the episode, the file and the system's reason. None while
  // every recording reached the disk whole so far.
  std::optional<std::string> recording_failure();
  // The open recording's session directory (empty when not recording).
  std::string recording_dir();
  // Tests: runs on the thread of start_recording() / stop_recording() while the recorder
  // starts or stops, with the handle lock let go.
  void set_recorder_io_hook(std::function<void()> hook);

  StatsReport stats();
  SyncQuality quality();
  std::map<std::string, std::uint64_t> counters();
  std::string remote_stats();
  // The follower's safe state as it reported it; "disconnected" while the link is lost.
  std::string robot_safe_state();
  // Whether the session's link to the room is up (false without a session). A lost link
  // stops commanding, drops the lease and deadman and closes the open episode as not
  // successful; the tick's events say so ("disconnected", and "reconnected" when it comes
  // back, after which control must be claimed again).
  bool link_up();
  // Why the link was lost last ("" while it never was, or without a session).
  std::string link_lost_reason();
  std::int32_t applied_seq();
  std::string schema();
  std::optional<JointMap> alignment();
  std::string robot_peer();
  // The adopted robot's open episode id as the robot announced it (none between its
  // episodes): the id to record the leader's side of that episode under.
  std::optional<std::string> robot_episode();
  // The verdict the adopted robot closed episode `id` with, when its newest close was of
  // that episode: the robot closes an episode still open at its own run's end itself.
  // None when it did not (yet), or closed it without a verdict.
  std::optional<bool> robot_episode_verdict(const std::string& id);
  std::string peer_id();
  std::vector<std::string> cameras();
  std::map<std::string, std::vector<std::uint32_t>> camera_sizes();  // label -> [height, width]

  std::uint64_t frame_handle() const noexcept { return frame_handle_; }
  const std::shared_ptr<FrameSlot>& frame_slot() const noexcept { return frame_slot_; }
  const std::shared_ptr<HostClock>& clock() const noexcept { return clock_; }

 private:
  friend class HandleEntry<LeaderHandle, LeaderRuntime>;
  using Entry = HandleEntry<LeaderHandle, LeaderRuntime>;
  friend class HandleRecording<LeaderHandle, LeaderRuntime>;
  using Recording = HandleRecording<LeaderHandle, LeaderRuntime>;
  void apply_latched_estop();
  TeleopResult<SyncedObservation> observe(bool arm_echo);
  template <class F>
  auto with_core(F&& f) -> std::optional<decltype(f(std::declval<LeaderCore&>()))>;

  const SessionConfig config_;
  LeaderSettings settings_;                    // set_realtime() changes it while not connected
  std::atomic<std::uint32_t> image_encoders_;  // set_image_encoders() sets it likewise
  std::shared_ptr<OperatorCallbacks> source_;
  std::shared_ptr<FrameSlot> frame_slot_;
  std::shared_ptr<HostClock> clock_;
  std::uint64_t frame_handle_ = 0;
  PiMutex mu_;
  std::unique_ptr<LeaderRuntime> runtime_;
  // Under mu_: numbers the sessions (each connect() a new one, from 1), so a recorder built
  // with the lock let go goes only to the session it was read from.
  std::uint64_t connection_ = 0;
  std::uint64_t recording_starting_ = 0;          // under mu_: the session a recorder is built for
  std::optional<std::string> recording_failure_;  // under mu_
  std::function<void()> recorder_io_hook_;        // under mu_
  std::atomic<std::uint64_t> owner_{0};
  // An e-stop asked for from inside the handle before its session's shared state existed.
  std::atomic<bool> latched_estop_{false};
  // The connected session's shared state, for estop() without the handle lock.
  std::atomic<std::shared_ptr<LeaderShared>> estop_target_;
  JoinDeadlineCap join_cap_;
};

}  // namespace teleop

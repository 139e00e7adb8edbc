// FollowerHandle: the robot side of a session as the host sees it.
//
//   teleop::FollowerHandle robot(config, settings, std::make_shared<MyArm>());
//   if (auto s = robot.connect(); !s.ok()) { ... s.error().message() ... }
//   for (;;) { auto plan = robot.tick(now_us); ... }
//   robot.disconnect();  // or let the handle go: the destructor disconnects too
//
// Construction touches no network, bus or thread and cannot fail. connect() joins the
// room (or loopback net), reads the arm's descriptor and limits, opens the bus and
// starts the stall watchdog and camera threads; disconnect() releases the lease,
// closes the recording, joins every thread, leaves and closes the bus.
//
// Errors are TeleopError values; no method throws. Methods that need a session and
// have an error result answer State "call connect() before tick()" without one;
// the others return their empty value. A call from inside one of this handle's own
// host callbacks takes no lock: tick() refuses with the re-entrant State error, every
// other method behaves as if no session were connected, and estop() is held and
// applied as soon as the callback returns, before the next arm write (it answers
// EstopOutcome::Latched).
//
// estop() never waits for the handle lock: from any thread, even while the host thread
// is inside ticks() or stuck in an arm callback, it latches at once and no arm write
// starts after it returns. The e-stop stays latched until clear_estop(), across
// disconnect() and connect().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/pi_mutex.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/frames.hpp"
#include "ffi/guard.hpp"
#include "ffi/handle_recording.hpp"
#include "ffi/host_clock.hpp"
#include "ffi/records.hpp"
#include "ffi/session.hpp"
#include "ffi/teleop_error.hpp"
#include "teleop/follower/cloud_gate.hpp"
#include "teleop/follower/follower_runtime.hpp"

namespace teleop {

// The runtime configuration a FollowerSettings record asks for.
// With the arm's descriptor, a per-joint slew map is completed: every joint it does not
// name keeps `slew`.
FollowerRuntimeConfig follower_runtime_config(const FollowerSettings& settings,
                                              const RobotDescriptor* descriptor = nullptr);

class FollowerHandle {
 public:
  FollowerHandle(SessionConfig config, FollowerSettings settings,
                 std::shared_ptr<ArmCallbacks> driver);
  // Disconnects a session still open, then leaves both registries.
  ~FollowerHandle();
  FollowerHandle(const FollowerHandle&) = delete;
  FollowerHandle& operator=(const FollowerHandle&) = delete;

  TeleopStatus connect();
  // Caps the deadline of the room join and of each timed room step (TELEOP_JOIN_TIMEOUT_S,
  // 20 s unless set) at `most` from the next connect() on; zero or less lifts the cap.
  void cap_join_deadline(std::chrono::duration<double> most) noexcept { join_cap_.set(most); }
  void disconnect();
  // Asks for a real-time priority (SCHED_FIFO 1..99; 0 none) for the thread running
  // ticks(hz, n) and for the stall watchdog, and for locked memory, from the next connect() on: the
  // settings record's `realtime_priority` and `lock_memory`, for hosts whose settings cannot carry
  // them. Refused while connected (State) and for a priority above 99 (Config).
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

  bool connected();

  // One control period. A driven clock takes now_us first, even when the call is refused.
  TeleopResult<TickPlan> tick(std::uint64_t now_us);
  // The same period written into `plan`, which the caller keeps from period to period: its
  // event list and target are refilled in place, so a steady commanding period allocates
  // nothing for them. On failure `plan` holds nothing of this period (no target, no events).
  TeleopStatus tick_into(std::uint64_t now_us, TickPlan& plan);
  // n periods paced at hz (0 runs at 1) inside the library; the events of all of them.
  // The handle lock is held for each period, not between them: other threads' calls
  // (an e-stop) run between periods, and a disconnect ends the batch.
  TeleopResult<std::vector<TeleopEvent>> ticks(std::uint32_t hz, std::uint64_t n);
  std::vector<TeleopEvent> poll_events();

  EstopOutcome estop(std::string_view source);
  void clear_estop();
  void arm();
  SafeStateFfi state();
  std::optional<SafeStateReasonFfi> reason();
  std::optional<std::uint32_t> lease();
  std::optional<std::string> lease_holder();
  // Whether the session's link to the room is up (false without a session); a loss also
  // comes as the "disconnected" event and holds the arm. Why it was lost last ("" if never).
  bool link_up();
  std::string link_lost_reason();
  std::optional<std::string> active_operator();
  void set_active_operator(std::string_view identity);  // empty clears

  std::optional<Observation> observation();
  std::optional<std::string> last_rows();
  StatsReport stats();
  std::string metrics();

  TeleopResult<std::string> perform_rpc(const std::string& peer, const std::string& method,
                                        const std::string& payload, double timeout_s);
  // Handlers and hooks belong to the connected session: registered without one they
  // are discarded, and a reconnect needs them again.
  void register_rpc(const std::string& method, std::shared_ptr<RpcCallback> handler);
  // The same with a handler already in the runtime's shape (the C interface's road).
  void register_rpc_handler(const std::string& method, RpcHandler handler);
  void set_cloud_hooks(std::shared_ptr<CloudHooks> hooks);

  TeleopStatus start_recording(const std::string& root);
  void stop_recording();
  // The first failure that cost a recording of this handle data (a full disk, a folder
  // removed or made read-only): the episode, the file and the system's reason. None while
  // every recording reached the disk whole so far.
  std::optional<std::string> recording_failure();
  std::optional<std::string> start_episode(const std::string& task);
  void end_episode(std::optional<bool> success);
  std::optional<std::string> session_id();
  CloudRecordingState cloud_state();
  std::optional<std::string> cloud_recording_id();
  // Tests: runs on the thread of start_recording() / stop_recording() while the recorder
  // starts or stops, with the handle lock let go.
  void set_recorder_io_hook(std::function<void()> hook);

  // No lock taken: any thread, any time.
  std::uint64_t now_capture_us() const;
  std::uint64_t frame_handle() const noexcept { return frame_handle_; }
  void push_frame(const PushedFrame& frame);
  const std::shared_ptr<FrameSlot>& frame_slot() const noexcept { return frame_slot_; }
  const std::shared_ptr<HostClock>& clock() const noexcept { return clock_; }
  const SessionConfig& config() const noexcept { return config_; }
  const FollowerSettings& settings() const noexcept { return settings_; }

 private:
  friend class HandleEntry<FollowerHandle, FollowerRuntime>;
  using Entry = HandleEntry<FollowerHandle, FollowerRuntime>;
  friend class HandleRecording<FollowerHandle, FollowerRuntime>;
  using Recording = HandleRecording<FollowerHandle, FollowerRuntime>;
  void apply_latched_estop();  // with the handle lock held
  void set_line(std::shared_ptr<FollowerEstopLine> line);
  void drain_into(std::vector<TeleopEvent>& out, bool* observed, TickPlan* plan);

  const SessionConfig config_;
  FollowerSettings settings_;                  // set_realtime() changes it while not connected
  std::atomic<std::uint32_t> image_encoders_;  // set_image_encoders() sets it likewise
  std::shared_ptr<FrameSlot> frame_slot_;
  std::shared_ptr<HostClock> clock_;
  std::uint64_t frame_handle_ = 0;
  std::shared_ptr<HostArmState> arm_state_;
  PiMutex mu_;  // the handle lock, over runtime_
  std::unique_ptr<FollowerRuntime> runtime_;
  // Under mu_: numbers the sessions (each connect() a new one, from 1), so a recorder built
  // with the lock let go goes only to the session it was read from.
  std::uint64_t connection_ = 0;
  std::uint64_t recording_starting_ = 0;          // under mu_: the session a recorder is built for
  std::optional<std::string> recording_failure_;  // under mu_
  std::function<void()> recorder_io_hook_;        // under mu_
  std::atomic<std::uint64_t> owner_{0};
  // The e-stop latch every session of this handle obeys.
  const std::shared_ptr<EstopLatch> latch_ = std::make_shared<EstopLatch>();
  // The connected session's e-stop path; its lock is only held to copy the pointer.
  Guarded<std::shared_ptr<FollowerEstopLine>> line_{"e-stop line poisoned"};
  std::atomic<bool> connecting_{false};
  JoinDeadlineCap join_cap_;
};

}  // namespace teleop

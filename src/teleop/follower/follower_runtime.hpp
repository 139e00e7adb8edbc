// The follower runtime: the robot-side engine between the follower's safety core, the
// host's arm, the cameras and the transport.
//
// Threads: the host thread runs construction, connect, every tick and every operation
// and every ArmDriver call except one; the "teleop-stall" thread watches for a host
// that stopped ticking and may cut torque; camera threads capture and publish frames;
// transport threads deliver peers' frames and messages through FollowerEvents.
// Locks: the core lock, the inbox lock and the driver lock are never held together. The
// core, the inbox and the door are Guarded: a holder that failed leaves them poisoned,
// and every later user gets "follower core poisoned", "follower queue poisoned" or
// "follower door poisoned" as a result (a poisoned door admits nobody). Lock order: the
// door is the only lock taken while another is held, inside the core lock (the lease
// holder's copy); nothing is locked while the door is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "core/bounded_list.hpp"
#include "core/clock.hpp"
#include "core/control/follower_core.hpp"
#include "core/control/follower_defaults.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/pi_mutex.hpp"
#include "core/protocol/safety.hpp"
#include "core/record/recorder.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "teleop/follower/cloud_gate.hpp"
#include "teleop/follower/estop_latch.hpp"
#include "teleop/follower/follower_runtime_arm.hpp"
#include "teleop/follower/follower_runtime_camera.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/support/rpc.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// Configuration and errors

struct FollowerRuntimeConfig {
  SafetyConfig safety{};
  std::vector<CameraSpec> cameras;
  std::optional<std::uint32_t> video_bitrate;  // bits per second; 0 counts as absent
  double observation_hz = follower_defaults::kObservationHz;
  double telemetry_hz = follower_defaults::kTelemetryHz;
  double announce_hz = follower_defaults::kAnnounceHz;
  double stats_hz = follower_defaults::kStatsHz;
  double ping_hz = follower_defaults::kPingHz;
  // The tick rate the core's cadences are derived from, at least 1: the host's setting
  // (FollowerSettings, default 200 like the run program's --hz), which the handle raises
  // from 0 to 1.
  std::uint32_t control_hz = follower_defaults::kControlHz;
  bool torque_control = false;
  double keyframe_interval_s = follower_defaults::kKeyframeIntervalS;
  double cloud_recording_timeout_s = follower_defaults::kCloudRecordingTimeoutS;
  double stall_period_s = follower_defaults::kStallPeriodS;
  bool cloud_recording = false;
  bool auto_episode = true;
  std::uint8_t jpeg_quality = follower_defaults::kJpegQuality;
  // How run_ticks waits between ticks: an optional real-time priority (which the stall
  // watchdog shares), an optional memory lock (taken at connect), an optional spin before
  // each deadline (all off by default).
  PacedOptions paced{};
};

// The core's block of the runtime configuration, field for field.
FollowerCfg follower_cfg(const FollowerRuntimeConfig& config);

// The error of FollowerRuntime::connect.
struct FollowerError {
  enum class Kind : std::uint8_t { Driver = 0, JointRead = 1, Transport = 2, Watchdog = 3 };
  Kind kind = Kind::Driver;
  std::string detail;        // the driver's text, the validation text or the watchdog's reason
  TransportError transport;  // Transport only

  // "arm driver: {}", "joint read: {}", "transport: {}",
  // "stall watchdog: the thread could not be started ({})".
  std::string message() const;
};

inline constexpr std::string_view kFollowerCorePoisoned = "follower core poisoned";
inline constexpr std::string_view kFollowerQueuePoisoned = "follower queue poisoned";
inline constexpr std::string_view kFollowerDoorPoisoned = "follower door poisoned";

// ---------------------------------------------------------------------------
// Events the runtime adds to the core's effects

namespace runtime_effect {
// An episode's boundary ("start", "end") or how its close went: "closed" once the
// recorder's writer has it on disk, "closing" when the host's end_episode returned with
// the close still under way, "close_failed" with the reason in `detail`.
struct Episode {
  std::string action;
  std::string episode_id;
  std::string task;  // empty but for "start"
  std::optional<bool> success;
  std::optional<std::string> detail;
  friend bool operator==(const Episode&, const Episode&) = default;
};
struct EpisodeRefused {
  CloudRecordingState state = CloudRecordingState::Requested;
  friend bool operator==(const EpisodeRefused&, const EpisodeRefused&) = default;
};
struct CloudRecording {
  CloudRecordingState state = CloudRecordingState::Idle;
  std::optional<std::string> detail;
  friend bool operator==(const CloudRecording&, const CloudRecording&) = default;
};
struct Rejoined {
  friend bool operator==(const Rejoined&, const Rejoined&) = default;
};
struct JointReadFault {
  std::string why;
  friend bool operator==(const JointReadFault&, const JointReadFault&) = default;
};
}  // namespace runtime_effect

// One event of the follower: the core's sixteen (tags 0..15) and the runtime's five
// (16 Episode, 17 EpisodeRefused, 18 CloudRecording, 19 Rejoined, 20 JointReadFault);
// the variant index is the tag.
using FollowerRuntimeEvent = std::variant<
    follower_effect::Connected, follower_effect::SafeStateChanged, follower_effect::Limited,
    follower_effect::Applied, follower_effect::StatePublished, follower_effect::Rejected,
    follower_effect::LeaseGranted, follower_effect::LeaseReleased, follower_effect::RpcRequest,
    follower_effect::RpcReply, follower_effect::ActiveOperatorChanged,
    follower_effect::DeadmanChanged, follower_effect::TransportLost,
    follower_effect::TorqueCutFailed, follower_effect::TorqueRestoreFailed,
    follower_effect::RemoteStats, runtime_effect::Episode, runtime_effect::EpisodeRefused,
    runtime_effect::CloudRecording, runtime_effect::Rejoined, runtime_effect::JointReadFault>;

FollowerRuntimeEvent to_runtime_event(FollowerEffect effect);

// ---------------------------------------------------------------------------
// Transport events and the inbox

struct LinkEvent {
  bool up = false;
  std::string detail;
};

// A core event produced off the host thread, with the wire form the stall watchdog
// built at the moment of the stall (absent for the others).
struct QueuedEffect {
  FollowerEffect effect;
  std::optional<Json> wire;
};

// What transport threads and the stall watchdog leave for the next tick; each list
// keeps its newest entries and counts the ones it sheds.
struct FollowerInbox {
  static constexpr std::size_t kEventBound = 4096;
  static constexpr std::size_t kFrameBound = 4096;
  static constexpr std::size_t kRecBound = 4096;
  static constexpr std::size_t kLinkBound = 64;

  BoundedList<QueuedEffect> events{kEventBound};
  BoundedList<OutMessage> frames{kFrameBound};
  BoundedList<Json> rec_messages{kRecBound};
  BoundedList<LinkEvent> link_events{kLinkBound};

  // Appends every event, then every frame, of an outbox.
  void push_effects(FollowerOutbox&& outbox);
  std::uint64_t held() const {
    return events.size() + frames.size() + rec_messages.size() + link_events.size();
  }
  std::uint64_t dropped() const {
    return events.dropped() + frames.dropped() + rec_messages.dropped() + link_events.dropped();
  }
};

// The handler the runtime installs on its transport; shared with the stall watchdog.
class FollowerEvents final : public TransportEvents {
 public:
  FollowerEvents(std::shared_ptr<Clock> clock, FollowerCore core);

  void on_data(const std::string& from, std::string_view payload, Lane lane) override;
  void on_ctl(const std::string& from, const Json& msg) override;
  void on_rec(const std::string& from, const Json& msg) override;
  void on_link(bool up, const std::string& detail) override;
  bool wants_video(const RemoteVideoTrack&) override { return false; }

  // Runs f(core) under the core lock. A failure inside f (an exception) poisons the
  // lock; a poisoned lock runs nothing and gives "follower core poisoned". Before the lock
  // is let go, a change of the lease holder is copied to the door (see admit_member).
  template <class F>
  auto with_core(F&& f) {
    return core_.with([&](FollowerCore& core) -> decltype(auto) {
      const HolderSync sync{*this, core};
      return f(core);
    });
  }
  // The same for the inbox ("follower queue poisoned").
  template <class F>
  auto with_inbox(F&& f) {
    return inbox_.with(std::forward<F>(f));
  }

  // Frames refused because their sender does not hold the lease.
  std::uint64_t rejected_senders() const {
    return rejected_senders_.load(std::memory_order_relaxed);
  }
  // Messages from members without the lease left unread because the member had spent its
  // allowance (kStrangerMessages).
  std::uint64_t stranger_messages_dropped() const;
  // A call of ours went to `peer` under `id`: its reply passes the door whatever the
  // peer's allowance (the newest kRpcMaxPending calls are remembered).
  void expect_reply(std::string_view peer, std::uint64_t id);

  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // The last tick as the core saw it (session seconds) and the machine's monotonic
  // time it happened at; written under the core lock with every core step that
  // refreshes the core's last-tick time.
  struct TickMark {
    double session_s = 0.0;
    double machine_s = 0.0;
  };
  TickMark tick_mark;  // guarded by the core lock

 private:
  struct HolderSync {
    FollowerEvents& events;
    const FollowerCore& core;
    ~HolderSync() { events.note_holder(core); }
  };
  // Copies the core's lease holder to the door when it changed; under the core lock.
  void note_holder(const FollowerCore& core) noexcept;
  // The door, taken before the core lock: whether `member` holds the lease.
  bool holder_is(std::string_view member) const;
  // The door: the lease holder always passes, anyone else within its allowance of
  // messages. A member that floods the follower is turned away here, without touching
  // the core lock that the tick takes.
  bool admit_member(std::string_view member);

  std::shared_ptr<Clock> clock_;
  Guarded<FollowerCore> core_;
  Guarded<FollowerInbox> inbox_{kFollowerQueuePoisoned};
  std::atomic<std::uint64_t> rejected_senders_{0};
  std::uint64_t seen_lease_changes_ = 0;  // guarded by the core lock
  struct Door {
    std::optional<std::string> holder;
    MemberAllowance allowance{kStrangerMessages};
    std::deque<std::pair<std::string, std::uint64_t>> expected;  // (peer, call id)
  };
  mutable Guarded<Door> door_{kFollowerDoorPoisoned};  // taken inside the core lock
};

// ---------------------------------------------------------------------------
// The e-stop from any thread

// What an e-stop needs of a session, all of it shared: it trips the latch, moves the core
// to ESTOPPED under the core lock, sends the core's frames on the calling thread and
// leaves its events in the inbox for the next tick. It never takes the driver lock or
// calls the arm, so it works while the host thread is inside the runtime (even stuck in
// an arm callback) and after the session closed.
class FollowerEstopLine {
 public:
  FollowerEstopLine(std::shared_ptr<EstopLatch> latch, std::shared_ptr<FollowerEvents> events,
                    std::shared_ptr<Transport> transport, std::shared_ptr<Clock> clock,
                    double origin_mono_s)
      : latch_(std::move(latch)),
        events_(std::move(events)),
        transport_(std::move(transport)),
        clock_(std::move(clock)),
        origin_mono_s_(origin_mono_s) {}

  RuntimeStatus trip(std::string_view source);

 private:
  std::shared_ptr<EstopLatch> latch_;
  std::shared_ptr<FollowerEvents> events_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Clock> clock_;
  double origin_mono_s_ = 0.0;
};

// ---------------------------------------------------------------------------
// The runtime

class FollowerRuntime {
 public:
  // Starts a named thread (start_named_thread); tests replace it to show how connect
  // behaves when the stall watchdog cannot be started.
  using ThreadStarter = std::function<Result<std::thread, std::error_code>(
      std::string name, std::function<void()> body)>;

  // Builds the runtime (its follower core, inbox and camera bank) without touching the
  // network or the arm; connect() does that.
  static Result<std::unique_ptr<FollowerRuntime>, FollowerCfgError> build_core(
      FollowerRuntimeConfig config, std::shared_ptr<Transport> transport,
      std::shared_ptr<ArmDriver> driver, std::shared_ptr<Clock> clock);

  ~FollowerRuntime();  // disconnects: threads joined, lease released, room left
  FollowerRuntime(const FollowerRuntime&) = delete;
  FollowerRuntime& operator=(const FollowerRuntime&) = delete;

  Status<FollowerError> connect();
  // Opens the capture source of every configured camera the runtime reads itself
  // (see open_capture_sources) and starts the camera threads.
  void start_cameras(const std::vector<CameraCapture>& captures);
  // Starts a capture thread for each source and a publish thread for every camera.
  void spawn_camera_threads(std::vector<std::unique_ptr<CaptureSource>> sources);
  RuntimeStatus tick();
  // n ticks paced at hz (0 read as 1) on the machine's clock (run_paced).
  void run_ticks(std::uint32_t hz, std::uint64_t n);
  void disconnect();

  // ---- operations
  // Latches the e-stop and applies it to the core (host thread).
  RuntimeStatus estop(std::string_view source);
  // The latch this runtime obeys; the handle gives it its own before connect() so that
  // an e-stop outlives the session. A fresh runtime has one of its own.
  void set_estop_latch(std::shared_ptr<EstopLatch> latch);
  const std::shared_ptr<EstopLatch>& estop_latch() const { return latch_; }
  // Moves the core to ESTOPPED when the latch holds an e-stop it is not in yet (host
  // thread; the tick does it itself before its core step and around its arm write).
  RuntimeStatus apply_latch();
  // The e-stop for threads other than the host thread.
  std::shared_ptr<FollowerEstopLine> estop_line() const;
  RuntimeStatus clear_estop();
  RuntimeStatus arm();
  Result<SafeState, RuntimeFault> state();
  Result<std::optional<std::string>, RuntimeFault> lease_holder();
  Result<std::optional<std::string>, RuntimeFault> active_operator();
  RuntimeStatus set_active_operator(std::string_view identity);
  // Success, or a JointRead error: "missing joints: {}" / "non-finite joint {}: {}".
  Status<FollowerError> validate_joints(const JointMap& reading);

  // ---- episodes and recording
  // Installs a started episode writer; the cloud gate is asked for a recorder when
  // cloud recording is on.
  void start_recording(EpisodeRecorder recorder);
  // Stops the recording at once: take_recording(), the taken recorder stopped, then
  // finish_stop(). The calling thread waits for the writer to drain (up to about 10 s).
  void stop_recording();
  // The part of a stop that never waits for the disk: ends the open episode (queued),
  // lets the cloud gate go and detaches the recorder, for the caller to stop (it waits
  // for the writer) and hand to finish_stop(). None without a recording.
  std::optional<TakenRecording> take_recording();
  // After a taken recorder has stopped: counts its image faults and reports the closes,
  // now all settled.
  void finish_stop(const EpisodeRecorder& stopped);
  std::optional<std::string> start_episode(const std::string& task);
  // Closes the open episode without waiting for the disk: the recorder's writer finishes
  // it, and a later tick reports it "closed" (or "close_failed"). Returns the close, for
  // a host thread that may wait for it outside the handle.
  std::optional<EpisodeClose> end_episode(std::optional<bool> success);
  // Reports every close that has finished since (an "episode" event each, in order);
  // with `host_waited`, a close still under way is reported "closing", once.
  void report_episode_closes(bool host_waited = false);
  bool recording() const { return recorder_.has_value(); }
  const std::optional<EpisodeRecorder>& recorder() const { return recorder_; }
  void set_cloud_hooks(CloudHook start_hook, CloudHook stop_hook) {
    gate_.set_hooks(std::move(start_hook), std::move(stop_hook));
  }
  const CloudGate& cloud_gate() const { return gate_; }

  // ---- RPC
  void register_rpc(const std::string& method, RpcHandler handler) {
    rpc_handlers_[method] = std::move(handler);
  }
  Result<Json, RpcError> perform_rpc(const std::string& peer, const std::string& method,
                                     double timeout_s, Json payload);

  // ---- statistics
  // The core's own records (teleop-transport, teleop-control, ...), under the core lock.
  Result<std::vector<Json>, RuntimeFault> core_report(double now_s, double wall_ms);
  Result<Json, RuntimeFault> runtime_record();
  std::vector<Json> camera_label_stat(double wall_ms);
  Result<Json, RuntimeFault> link_record(double wall_ms);
  Json rtc_stats_records(double wall_ms);
  std::optional<Json> recorder_record(double wall_ms) const;
  // `core` is the core's report of this tick, built here when absent.
  RuntimeStatus publish_stats(double mono_s, double wall_ms,
                              std::optional<std::vector<Json>>& core);
  // Statistics whose parts are still to be built on the coming ticks.
  bool stats_pending() const { return stats_work_.has_value(); }
  void apply_bitrate_split();
  const std::map<std::string, std::uint32_t, std::less<>>& pinned_kbps() const {
    return pinned_kbps_;
  }

  // ---- events for the host
  std::vector<FollowerRuntimeEvent> take_events();
  // More than 4096 pending events without a drain shed the oldest 2048.
  const BoundedList<FollowerRuntimeEvent>& pending_events() const { return pending_events_; }
  void push_event(FollowerRuntimeEvent event);

  // ---- read access
  const FollowerRuntimeConfig& config() const { return config_; }
  bool connected() const { return connected_; }
  // Whether the link to the room is up as the tick last saw it (the core holds the arm
  // while it is not); the detail of the newest loss ("" before any).
  bool link_up() const { return !link_was_lost_; }
  const std::string& link_lost_reason() const { return link_lost_reason_; }
  double origin_mono_s() const { return origin_mono_s_; }
  double origin_wall_ms() const { return origin_wall_ms_; }
  std::uint64_t joint_read_faults() const { return joint_read_faults_; }
  // JPEG failures, those of the running recording's writer included.
  std::uint64_t image_faults() const {
    return image_faults_ + (recorder_ ? recorder_->counters().image_faults : 0);
  }
  std::uint64_t announces() const { return announces_; }
  // Torque cuts of the stall watchdog that gave up because the driver lock stayed
  // taken (a host callback stuck on the bus).
  std::uint64_t torque_cut_lock_timeouts() const {
    return cut_lock_timeouts_->load(std::memory_order_relaxed);
  }
  // Replies to calls nobody waits for any more, dropped to keep the reply table bounded.
  std::uint64_t rpc_replies_dropped() const { return rpc_replies_dropped_; }
  static constexpr std::size_t kRpcReplyBound = 256;
  const std::shared_ptr<FollowerEvents>& events() const { return events_; }
  // Runs f(core) under the core lock; see FollowerEvents::with_core.
  template <class F>
  auto with_core(F&& f) {
    return events_->with_core(std::forward<F>(f));
  }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  FollowerCameras& cameras() { return *cameras_; }
  std::size_t thread_count() const { return threads_.size(); }
  void set_thread_starter(ThreadStarter starter) { thread_starter_ = std::move(starter); }

  // Carries out one core outbox on the host thread.
  RuntimeStatus handle_effects(FollowerOutbox outbox);
  void announce_vtracks();

 private:
  FollowerRuntime() = default;

  // Sends every message, then carries out every event (broadcast and recorded, automatic
  // episodes, RPC requests and replies) and keeps it for the host.
  RuntimeStatus rpc_dispatch(std::vector<OutMessage> messages, std::vector<QueuedEffect> events);
  // handle_effects for buffers the caller keeps: they are left empty, their storage kept.
  RuntimeStatus handle_effects(std::vector<FollowerEffect>& effects,
                               std::vector<OutMessage>& messages);
  RuntimeStatus dispatch_queued(std::vector<OutMessage>& messages,
                                std::vector<QueuedEffect>& events);
  RuntimeStatus apply_torque_request(bool on);
  void stall_watchdog_loop(double period_s);
  void rejoin();
  void handle_rec_message(const Json& msg, double wall_ms);
  void broadcast_event(const Json& json);
  RuntimeStatus flush_labels();
  void record_labels(const std::vector<Label>& labels);
  CloudSink cloud_event_sink();
  double session_s() const;
  RuntimeStatus periodic_report(double now_s, double wall_ms,
                                std::optional<std::vector<Json>>& core);
  // The one-per-second summary is due: the time since the last one and the tick
  // intervals measured since. Nothing on the first call, which starts the clock.
  struct SummaryDue {
    double dt = 0.0;
    std::vector<double> intervals;
  };
  std::optional<SummaryDue> summary_due(double mono_s);
  RuntimeStatus publish_summary(double wall_ms, const std::vector<Json>& records, SummaryDue due);
  // Statistics fall due on one tick, where the core's records are taken; the stats
  // frame and the summary are built from them on the following ticks, one per tick,
  // so that no single tick carries all of it.
  RuntimeStatus schedule_stats(bool periodic_due, double now_s, double wall_ms);
  RuntimeStatus advance_stats(bool finish);
  // Fills `core` with the core's report unless this tick has built it already.
  RuntimeStatus core_records(double now_s, double wall_ms, std::optional<std::vector<Json>>& core);
  std::optional<std::uint64_t> newest_observation_id();

  FollowerRuntimeConfig config_;
  CloudGate gate_{false, 90.0};
  std::optional<EpisodeRecorder> recorder_;
  // Closes queued and not yet reported finished, oldest first (kMaxPendingCloses).
  struct PendingClose {
    EpisodeClose close;
    std::optional<bool> success;
    bool closing_reported = false;
  };
  std::deque<PendingClose> pending_closes_;
  std::vector<std::thread> threads_;
  BoundedList<FollowerRuntimeEvent> pending_events_{4096, 2048};
  std::uint64_t salt_ = 0;
  BoundedList<double> tick_intervals_ms_{4096};
  std::optional<double> last_tick_s_;
  std::shared_ptr<FollowerEvents> events_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<ArmDriver> driver_;
  // A plain lock, not Guarded: it is held across the ArmDriver's host calls by design.
  // The stall watchdog's torque cut does not take it: a host call that hangs (a write on
  // a bus that stopped answering) must not keep the arm powered.
  std::shared_ptr<PiMutex> driver_mu_;
  // How a torque cut of the stall watchdog and the host thread's arm calls meet. The cut
  // runs beside a write that is under way, never beside another torque switch.
  struct CutLine {
    // Held around every torque_enable call, on either thread; the cut waits for it at
    // most 250 ms.
    PiMutex mu;
    // Cuts the watchdog has begun, counted before each calls the arm: a write decided
    // before a cut began is not started any more, and one under way while a cut
    // began is followed by another cut on the host thread.
    std::atomic<std::uint64_t> started{0};
    // The number of the newest cut that succeeded; under `mu`.
    std::uint64_t succeeded = 0;
  };
  std::shared_ptr<CutLine> cut_line_ = std::make_shared<CutLine>();
  // `cut_line_->started` as the last core step saw it (under the core lock).
  std::uint64_t step_cut_epoch_ = 0;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<FollowerCameras> cameras_;
  StopFlag stop_;
  // Wakes the stall watchdog early when stop_ is set.
  struct Wake {
    std::mutex mu;  // a plain mutex: it pairs with the condition variable, and guards nothing else
    std::condition_variable cv;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::shared_ptr<EstopLatch> latch_ = std::make_shared<EstopLatch>();
  std::shared_ptr<std::atomic<std::uint64_t>> cut_lock_timeouts_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  double origin_mono_s_ = 0.0;
  double origin_wall_ms_ = 0.0;
  std::map<std::string, RpcHandler, std::less<>> rpc_handlers_;
  std::map<std::uint64_t, RpcOutcome> rpc_replies_;  // at most kRpcReplyBound, oldest out
  std::uint64_t rpc_replies_dropped_ = 0;
  std::uint64_t episode_counter_ = 0;
  std::map<std::string, std::uint32_t, std::less<>> pinned_kbps_;
  std::optional<double> last_summary_s_;
  struct StatsWork {
    double now_s = 0.0;
    double wall_ms = 0.0;
    std::optional<std::vector<Json>> core;
    bool periodic = false;
    std::optional<SummaryDue> summary;
  };
  std::optional<StatsWork> stats_work_;
  // The parts of the newest periodic report not sent yet: one goes after each state frame,
  // so that a report in parts never queues in front of the state frames, and only while the
  // lanes refuse nothing (`lane_refusals_seen_`, their refused and dropped sends when a part
  // was last due): a full lane keeps its room for the state frames.
  std::deque<std::string> stats_parts_;
  std::uint64_t lane_refusals_seen_ = 0;
  void send_stats_part();
  // Buffers of the tick, reused from one tick to the next. A tick entered again
  // from a host callback inside a tick (an RPC handler that calls perform_rpc)
  // takes fresh ones.
  struct TickBuffers {
    TickOutput step;
    FollowerOutbox applied;
    PublishOutput published;
    std::vector<CameraSnapshot> snapshots;
    AppliedRow applied_row;  // the recorder's row of the write
  };
  TickBuffers tick_buffers_;
  bool tick_busy_ = false;
  std::vector<QueuedEffect> queued_;
  bool queued_busy_ = false;
  RuntimeStatus tick_with(TickBuffers& buffers);

  // The steps of tick_with, called in this order.
  struct TickClock {
    double now_s = 0.0;    // the session clock's monotonic reading
    double wall_ms = 0.0;  // wall-clock milliseconds at the start of the period
  };
  struct TickInbox {
    std::vector<QueuedEffect> events;
    std::vector<OutMessage> frames;
    std::vector<Json> rec_messages;
    std::vector<LinkEvent> links;
  };
  struct ArmReading {
    Result<JointMap, DeviceError> joints = JointMap{};
    std::optional<ArmTelemetry> telemetry;
    bool telemetry_failed = false;     // the telemetry read asked for failed
    std::optional<std::string> fault;  // why the reading cannot be published
  };
  TickClock read_clock();
  RuntimeStatus drain_inbox(TickInbox& inbox);
  RuntimeStatus apply_link_events(const std::vector<LinkEvent>& links);
  RuntimeStatus step_core(double now_s, TickOutput& step);
  // Writes the clamped target unless an e-stop or a torque cut came first: the write's
  // success, or nullopt when nothing was written.
  std::optional<bool> write_arm(const TickOutput& step);
  RuntimeStatus apply_write(bool write_ok, double wall_ms, TickBuffers& buffers);
  void record_step(const TickOutput& step);
  ArmReading read_arm(bool with_telemetry);
  RuntimeStatus observe(TickBuffers& buffers, double wall_ms);
  RuntimeStatus finish_tick(TickOutput& step, const TickClock& clock);

  std::uint64_t last_summary_observations_ = 0;
  std::uint64_t last_summary_frames_received_ = 0;
  std::uint64_t joint_read_faults_ = 0;
  std::uint64_t image_faults_ = 0;
  std::uint64_t announces_ = 0;
  bool connected_ = false;
  bool disconnected_ = false;
  bool link_was_lost_ = false;
  std::string link_lost_reason_;
  ThreadStarter thread_starter_;
};

}  // namespace teleop

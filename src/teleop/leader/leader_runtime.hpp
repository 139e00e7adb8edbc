// The leader runtime: the operator side of a session.
//
// `LeaderRuntime` reads the operator's device through an `OperatorSource`, lets the
// leader core pack commands, action chunks, heartbeats and control messages and sends
// them over the shared `Transport`; it adopts the robot from its descriptor
// announcement, receives the robot's video and joins every frame with the robot's
// joint state at that frame's capture instant.
//
// Threads: the host thread runs every `LeaderRuntime` operation; transport threads run
// the `TransportEvents` operations of `LeaderShared`, the state both sides share. Any
// thread may latch or publish an e-stop through `LeaderShared`. The runtime starts no
// thread of its own.
//
// Locks: `LeaderShared` keeps three Guarded records, the core ("leader core poisoned"),
// the queue for the next tick ("leader queue poisoned") and what is known of the
// adopted robot and its cameras ("leader robot poisoned"). A thread holds at most one
// of them at a time and none while it reads the operator or sends. Counters are
// atomics. A lock whose holder failed stays poisoned: every later user gets the lock's
// message, as a `LeaderError` of kind Poisoned on the host thread or as a logged,
// dropped call on a transport thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bounded_list.hpp"
#include "core/clock.hpp"
#include "core/control/leader_core.hpp"
#include "core/control/video_join.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/record/recorder.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "media/keyframe.hpp"
#include "teleop/support/device_error.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/support/rpc.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// The operator's device

// A read of the operator's device failed.
using OperatorError = DeviceError;

class OperatorSource {
 public:
  virtual ~OperatorSource() = default;
  // The joint schema commands are packed against until the robot announces its own.
  // Asked once, when the runtime is built.
  virtual RobotDescriptor descriptor() = 0;
  // One reading of the operator's joints. Called on the host thread with no lock held.
  virtual Result<JointMap, OperatorError> read_joints() = 0;
};

// ---------------------------------------------------------------------------
// Configuration, errors, events

struct LeaderRuntimeConfig {
  std::optional<double> max_misalignment;
  double stats_hz = 0.0;
  double ping_hz = 1.0;
  std::uint32_t publish_hz = 1;    // 0 is read as 1
  std::uint32_t heartbeat_hz = 1;  // 0 is read as 1
  std::optional<std::string> robot_peer;
  std::optional<std::string> robot_id;  // "" is read as none
  double tol_ms = 0.0;
  double tolerance_factor = 1.0;
  double max_wait_ms = 0.0;
  double hold_ms = 0.0;
  bool sync_video = false;
  std::uint8_t jpeg_quality = 85;
  // How run_ticks waits between ticks: an optional real-time priority and memory lock
  // for the ticking thread (off by default).
  PacedOptions paced{};
};

inline constexpr std::string_view kLeaderCorePoisoned = "leader core poisoned";
inline constexpr std::string_view kLeaderQueuePoisoned = "leader queue poisoned";
inline constexpr std::string_view kLeaderRobotPoisoned = "leader robot poisoned";

// The error of a leader operation.
struct LeaderError {
  enum class Kind : std::uint8_t {
    Poisoned = 0,         // a lock left behind by a failed holder; message is the lock's text
    NotAligned = 1,       // the deadman refusal (AlignmentError text)
    Command = 2,          // an action chunk refused (LeaderCommandError text)
    Recorder = 3,         // the episode writer's error text
    Rpc = 4,              // perform_rpc: timed out or failed (`rpc` holds the detail)
    InvalidArgument = 5,  // a timeout that is not a finite, non-negative number
    LinkLost = 6,         // refused while the link to the room is lost; detail names why
  };
  Kind kind = Kind::Poisoned;
  std::string detail;  // the display text
  std::optional<RpcError> rpc;

  static LeaderError poisoned(const RuntimeFault& fault) {
    return {Kind::Poisoned, fault.message(), {}};
  }

  const std::string& message() const noexcept { return detail; }
};

template <class T>
using LeaderResult = Result<T, LeaderError>;
using LeaderStatus = Status<LeaderError>;

namespace leader_runtime_event {
struct TrackNamed {
  std::string label;
  std::string how;  // "meta_data" or "producer_id"
  friend bool operator==(const TrackNamed&, const TrackNamed&) = default;
};
struct TrackUnnamed {
  std::string track;
  friend bool operator==(const TrackUnnamed&, const TrackUnnamed&) = default;
};
struct FrameUnsynced {
  std::string label;
  friend bool operator==(const FrameUnsynced&, const FrameUnsynced&) = default;
};
struct Keyframe {
  std::optional<std::string> label;
  std::string why;  // "subscribe" or "recovery"
  friend bool operator==(const Keyframe&, const Keyframe&) = default;
};
// The link to the room is gone: commanding stopped, lease and deadman dropped, the open
// episode closed as not successful.
struct LinkLost {
  std::string why;  // the transport's detail, e.g. "meeting_left" or "signalling_lost"
  friend bool operator==(const LinkLost&, const LinkLost&) = default;
};
// The link came back after a loss; commanding needs a fresh claim and deadman press.
struct LinkRestored {
  std::string why;
  friend bool operator==(const LinkRestored&, const LinkRestored&) = default;
};
// How a recorded episode's close went: "closed" once the recorder's writer has it on
// disk, "closing" when the host's end_episode returned with the close still under way,
// "close_failed" with the reason in `detail`.
struct EpisodeCloseReport {
  std::string action;
  std::string episode_id;
  std::optional<std::string> detail;
  friend bool operator==(const EpisodeCloseReport&, const EpisodeCloseReport&) = default;
};
// The robot stopped taking this operator's commands, or its state stopped arriving, and
// the runtime said so on its log: `why` is "estopped" (`detail`: the e-stop's source),
// "starvation" or "stalled" (the robot held for that reason, `detail` how long), "not_applying"
// (its applied sequence stood still while commanded) or "stale" (no state for the robot's
// watchdog timeout); "resumed" once it applies commands (or its state arrives) again.
struct RobotHeld {
  std::string why;
  std::string detail;
  friend bool operator==(const RobotHeld&, const RobotHeld&) = default;
};
}  // namespace leader_runtime_event

// A core event (wrapped unchanged) or one of the runtime's own.
using LeaderRuntimeEvent =
    std::variant<LeaderCoreEvent, leader_runtime_event::TrackNamed,
                 leader_runtime_event::TrackUnnamed, leader_runtime_event::FrameUnsynced,
                 leader_runtime_event::Keyframe, leader_runtime_event::LinkLost,
                 leader_runtime_event::LinkRestored, leader_runtime_event::EpisodeCloseReport,
                 leader_runtime_event::RobotHeld>;

// ---------------------------------------------------------------------------
// Shared state records

// What transport threads leave for the next tick; each list keeps its newest entries
// and counts the ones it sheds.
struct LeaderQueue {
  static constexpr std::size_t kCoreEventCap = 4096;
  static constexpr std::size_t kOutgoingCap = 4096;
  static constexpr std::size_t kEventCap = 4096;
  static constexpr std::size_t kRecCap = 4096;
  static constexpr std::size_t kLinkCap = 64;
  static constexpr std::size_t kRowCap = 4096;

  BoundedList<LeaderCoreEvent> core_events{kCoreEventCap};
  BoundedList<OutMessage> outgoing{kOutgoingCap};
  BoundedList<LeaderRuntimeEvent> events{kEventCap};
  BoundedList<Json> rec_messages{kRecCap};
  BoundedList<std::pair<bool, std::string>> link_events{kLinkCap};
  BoundedList<SyncedRow> synced_rows{kRowCap};

  void push_outbox(LeaderOutbox&& outbox);
  // Entries shed by all six lists.
  std::uint64_t dropped() const;
};

// One remote camera track of the robot.
struct RemoteTrackState {
  KeyframePacer pacer;
  std::optional<RemoteVideoFrame> held_frame;
  std::optional<RemoteVideoTrack> track;
  std::optional<std::string> label;
  std::uint64_t frames = 0;
  std::uint64_t frames_before_identity = 0;
};

// Reception figures of one camera label.
struct ReceivedVideoStats {
  std::optional<double> last_arrival_s;
  std::optional<double> interval_ms;
  std::uint64_t frames = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // width, height
};

// One kept frame of a camera: its per-camera sequence number and its pixels (shared).
struct PixelEntry {
  std::uint32_t seq = 0;
  FramePixels image;
};

inline constexpr std::size_t kPixelsPerCamera = 32;
inline constexpr std::size_t kParkedPerCamera = 32;

struct CameraPeriod {
  std::uint64_t last_us = 0;
  double interval_ms = 0.0;
};
struct PeriodState {
  std::map<std::string, CameraPeriod, std::less<>> periods;
  double tolerance_ms = 0.0;  // the tolerance in force
};

struct LabelState {
  std::map<std::string, std::string, std::less<>> pid_labels;
  std::optional<std::uint32_t> announced_fps;
};

// An episode end as the adopted robot announced it: the episode and the verdict it carried
// (none when the robot closed it without one).
struct RobotEpisodeEnd {
  std::string episode_id;
  std::optional<bool> success;
};

struct PeerState {
  std::optional<std::string> robot_peer;
  std::optional<std::string> robot_announced_id;
  double robot_heard_s = 0.0;
  // The adopted robot's open episode as it announced it on the recording topic, so that
  // the leader can record its side under the same id.
  std::optional<std::string> robot_episode;
  // The adopted robot's newest episode end.
  std::optional<RobotEpisodeEnd> robot_episode_end;
  // The adopted robot's newest safe-state event on the recording topic ("safe_state":
  // state, reason, source), counted so that the tick sees each one; and its lease
  // releases, counted.
  std::string robot_state;
  std::string robot_state_reason;
  std::string robot_state_source;
  std::uint64_t robot_state_events = 0;
  std::uint64_t robot_lease_releases = 0;
};

using PixelStore = std::map<std::string, std::deque<PixelEntry>, std::less<>>;
// A frame held back until the robot's clock is known, with the participant that published it.
struct ParkedFrame {
  std::string publisher;
  RemoteVideoFrame frame;
};
using ParkedFrames = std::map<std::string, std::deque<ParkedFrame>, std::less<>>;

// What the leader knows of the adopted robot and its cameras, under one lock.
struct LeaderRobot {
  PeerState peer;
  std::map<std::string, RemoteTrackState, std::less<>> tracks;  // by remote track id
  LabelState labels;
  PeriodState periods;
  PixelStore pixels;
  ParkedFrames parked;
  std::map<std::string, ReceivedVideoStats, std::less<>> rxvideo;  // by camera label

  // Forgets every camera of a robot that came back under a new participant id
  // (`previous`): its tracks, names, periods, kept and parked frames and figures.
  void forget_cameras_of(const std::string& previous);
  // Forgets the tracks and parked frames of every publisher but `publisher`.
  void forget_cameras_not_of(const std::string& publisher);
  // Whether cameras of `publisher` are taken: any before a robot is adopted, afterwards
  // only the adopted robot's.
  bool takes_cameras_of(const std::string& publisher) const;
  // The longest smoothed frame interval of any camera, ms (0 with none).
  double longest_interval_ms() const;
};

// ---------------------------------------------------------------------------
// The shared state and the leader's transport handler

class LeaderShared final : public TransportEvents,
                           public std::enable_shared_from_this<LeaderShared> {
 public:
  LeaderShared(const LeaderRuntimeConfig& config, std::shared_ptr<Clock> clock, LeaderCore core,
               std::shared_ptr<Transport> transport);

  // ---- TransportEvents (transport threads)
  void on_data(const std::string& from, std::string_view payload, Lane lane) override;
  void on_ctl(const std::string& from, const Json& msg) override;
  void on_rec(const std::string& from, const Json& msg) override;
  void on_link(bool up, const std::string& detail) override;
  bool wants_video(const RemoteVideoTrack& track) override;
  void on_video_track(RemoteVideoTrack track) override;
  void on_video_frame(RemoteVideoFrame frame) override;
  void on_video_ended(const std::string& track_id) override;

  // ---- the video path (transport threads and the tick)
  // `publisher` is the participant whose track carried the frame.
  RuntimeStatus handle_frame(const std::string& label, const RemoteVideoFrame& frame,
                             const std::string& publisher);
  RuntimeStatus drain_parked();
  RuntimeStatus push_event(LeaderRuntimeEvent event);
  RuntimeStatus request_keyframe(const std::string& track_id, std::optional<std::string> label,
                                 std::string why);
  RuntimeStatus frame_unsynced(const std::string& label);
  Result<double, RuntimeFault> join_tolerance_ms();
  // Asks the room for the robot's descriptor unless its video epoch is already known.
  RuntimeStatus send_ctl();
  // The transport while the runtime is attached; null once it let go of it.
  std::shared_ptr<Transport> live_transport() const;
  // Lets go of the transport for good (disconnect).
  void detach_transport() { transport_detached_.store(true, std::memory_order_relaxed); }

  // ---- the link, from any thread
  // Set by a link-down notice on the transport thread itself, so that no frame that drives
  // the arm leaves on the data lanes from that moment on; cleared only by the host thread
  // once it has dropped the lease and deadman and seen the link come back (LeaderRuntime's
  // tick). `link_lost_for_good`: the loss was final (nothing comes back), and nothing at all
  // leaves on the data lanes.
  bool link_lost() const noexcept { return link_lost_.load(std::memory_order_acquire); }
  bool link_lost_for_good() const noexcept {
    return link_lost_for_good_.load(std::memory_order_acquire);
  }
  void clear_link_lost() noexcept { link_lost_.store(false, std::memory_order_release); }

  // ---- the e-stop, from any thread
  // Marks an e-stop for the host thread without taking any lock. The runtime carries it
  // out (LeaderRuntime::apply_latched_estop) at the start of every tick and right after
  // every operator read, so one asked for inside an operator callback leaves as soon as
  // the callback returns.
  void latch_estop() noexcept { estop_latched_.store(true, std::memory_order_release); }
  bool take_latched_estop() noexcept {
    return estop_latched_.exchange(false, std::memory_order_acq_rel);
  }
  bool estop_latched() const noexcept { return estop_latched_.load(std::memory_order_acquire); }
  // Publishes {"op":"estop"} to the whole room now, on the calling thread (a transport may
  // be used from any thread). False without a transport or when the publish failed.
  bool publish_estop();

  // Messages, cameras and frames from participants other than the adopted robot, dropped.
  std::uint64_t ignored() const { return ignored_.load(std::memory_order_relaxed); }
  // Video frames that could not be placed on the robot's clock.
  std::uint64_t frames_unsynced() const { return frames_unsynced_.load(std::memory_order_relaxed); }

  // ---- members
  const std::optional<std::string> robot_id_filter;
  const std::shared_ptr<Clock> clock;
  const double tolerance_floor_ms;
  const double tolerance_factor;
  const bool sync_video;
  Guarded<LeaderCore> core;
  Guarded<LeaderQueue> queue{kLeaderQueuePoisoned};
  Guarded<LeaderRobot> robot{kLeaderRobotPoisoned};
  std::atomic<bool> wants_control{false};
  // Lease notices between their core update and the queueing of their events: while one
  // is, the core may hold a lease whose "granted" event no tick can hand out yet.
  std::atomic<std::uint32_t> notices_in_flight{0};

 private:
  RuntimeStatus on_data_inner(const std::string& from, std::string_view payload);
  RuntimeStatus on_ctl_inner(const std::string& from, const Json& msg);
  RuntimeStatus on_video_track_inner(RemoteVideoTrack track);
  RuntimeStatus on_video_frame_inner(RemoteVideoFrame frame);
  void count_ignored() { ignored_.fetch_add(1, std::memory_order_relaxed); }

  // The runtime's transport, set once. Held weakly: the transport keeps this handler,
  // so a strong reference would keep both alive.
  const std::weak_ptr<Transport> transport_;
  std::atomic<bool> transport_detached_{false};
  std::atomic<bool> estop_latched_{false};
  std::atomic<bool> link_lost_{false};
  std::atomic<bool> link_lost_for_good_{false};
  std::atomic<std::uint64_t> ignored_{0};
  std::atomic<std::uint64_t> frames_unsynced_{0};
};

// The join's quality figures.
struct SyncQuality {
  std::uint64_t rows = 0;
  double rows_per_s = 0.0;
  double skew_p50_ms = 0.0;
  double skew_max_ms = 0.0;
  double interp_mean_ms = 0.0;
  double interp_max_ms = 0.0;
  double coverage = 0.0;
  std::uint64_t frames_unsynced = 0;
};

// The newest observation handed to the host, with the pixels of its camera frames.
struct LeaderObservation {
  NewestObservation view;
  std::map<std::string, FramePixels, std::less<>> images;
};

// ---------------------------------------------------------------------------
// The runtime

class LeaderRuntime {
 public:
  // Builds the core from the operator's descriptor; touches no network, starts no thread.
  static Result<std::unique_ptr<LeaderRuntime>, DescriptorError> create(
      LeaderRuntimeConfig config, std::shared_ptr<Transport> transport,
      std::unique_ptr<OperatorSource> op, std::shared_ptr<Clock> clock);
  ~LeaderRuntime();  // disconnects
  LeaderRuntime(const LeaderRuntime&) = delete;
  LeaderRuntime& operator=(const LeaderRuntime&) = delete;

  // Installs the shared state as the transport's handler and asks for the robot's
  // descriptor; a second call does nothing.
  LeaderStatus attach();

  // ---- the tick
  LeaderStatus tick();
  // n ticks paced at hz (0 read as 1) on the machine's clock; an overrun shifts the schedule.
  LeaderStatus run_ticks(std::uint32_t hz, std::uint64_t n);

  // ---- control operations
  LeaderStatus claim();
  // Claims and ticks until the lease is held or timeout_s passed (NaN or negative
  // is read as 0, more than a day as a day).
  LeaderResult<bool> claim_control(double timeout_s);
  LeaderStatus release_control();
  LeaderStatus estop();
  // Carries out an e-stop latched on the shared state (LeaderShared::latch_estop); nothing
  // without one.
  LeaderStatus apply_latched_estop();
  LeaderStatus hold_deadman(bool held);
  LeaderStatus set_active_operator(std::string_view identity);
  LeaderResult<std::optional<std::string>> active_operator();
  LeaderResult<bool> has_control();
  LeaderStatus send_action_chunk(const std::vector<JointMap>& rows,
                                 std::optional<std::uint64_t> in_reply_to, double row_dt_s);
  LeaderStatus cancel_chunk();
  void request_episode(std::string_view action, std::string_view task, std::optional<bool> success);
  // Installs a started episode writer for the leader's own recording (replacing and
  // stopping an older one).
  void start_recording(EpisodeRecorder recorder);
  LeaderStatus start_episode(std::string task, std::optional<std::string> id);
  // Closes the open episode without waiting for the disk; a later tick reports it
  // "closed" (or "close_failed"). Returns the close, for a host thread that may wait for
  // it outside the handle.
  std::optional<EpisodeClose> end_episode(std::optional<bool> success);
  // Reports every close that has finished since (an EpisodeCloseReport each, in order);
  // with `host_waited`, a close still under way is reported "closing", once.
  void report_episode_closes(bool host_waited = false);
  // Stops the recording at once: take_recording(), the taken recorder stopped, then
  // finish_stop(). The calling thread waits for the writer to drain (up to about 10 s).
  void stop_recording();
  // The part of a stop that never waits for the disk: ends the open episode (queued) and
  // detaches the recorder, for the caller to stop (it waits for the writer) before
  // finish_stop(). None without a recording.
  std::optional<TakenRecording> take_recording();
  // After a taken recorder has stopped: reports the closes, now all settled.
  void finish_stop();
  void disconnect();
  LeaderResult<std::vector<std::string>> cameras();
  // label -> [height, width] of the newest kept frame.
  LeaderResult<std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>>>
  camera_sizes();

  // ---- observations and RPC
  LeaderResult<LeaderObservation> observation();
  LeaderResult<LeaderObservation> peek();
  LeaderResult<Json> perform_rpc(const std::string& peer, const std::string& method, Json payload,
                                 double timeout_s);

  // ---- statistics
  LeaderResult<SyncQuality> quality();
  Json rtc_stats_records(double wall_ms);
  std::optional<Json> recorder_record(double wall_ms) const;
  LeaderResult<std::vector<Json>> vtrack_stats();
  LeaderResult<std::vector<Json>> rxvideo_stats(double timestamp);
  // The leader core's report list followed by the runtime's records (the order a
  // host's stats call returns them in).
  LeaderResult<std::vector<Json>> stats(double wall_ms);

  // ---- small queries
  std::string peer_id() const;
  LeaderResult<std::string> robot_peer();
  // The adopted robot's open episode id as it announced it; none between episodes.
  LeaderResult<std::optional<std::string>> robot_episode();
  // The adopted robot's newest episode end, with its verdict; none before the first.
  LeaderResult<std::optional<RobotEpisodeEnd>> robot_episode_end();
  std::vector<LeaderRuntimeEvent> take_events() { return pending_events_.take(); }
  // 4096 pending events without a take shed the oldest 2048 at the next one.
  const BoundedList<LeaderRuntimeEvent>& pending_events() const { return pending_events_; }
  void emit(LeaderRuntimeEvent event) { pending_events_.push_back(std::move(event)); }
  bool attached() const { return attached_; }
  bool sync_configured() const { return sync_configured_; }
  bool recording() const { return recorder_.has_value(); }
  const std::optional<EpisodeRecorder>& recorder() const { return recorder_; }
  const LeaderRuntimeConfig& config() const { return config_; }
  const std::shared_ptr<LeaderShared>& shared() const { return shared_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::optional<std::uint16_t> last_send_us() const { return last_send_us_; }
  // Whether the link to the room is up as the tick last saw it; false from the tick that
  // handled a link-down notice until one that handled a later link-up.
  bool link_up() const { return link_up_; }
  // The detail of the newest link loss ("" before any).
  const std::string& link_lost_reason() const { return link_lost_reason_; }
  // Data-lane frames not sent because the link was lost (all of them after a final loss;
  // those that drive the arm after one that may heal).
  std::uint64_t link_lost_drops() const { return link_lost_drops_; }
  std::uint32_t recorded_rows() const { return recorded_rows_; }
  std::size_t skew_sample_count() const { return skew_samples_ms_.size(); }
  // Replies kept for perform_rpc, at most kRpcReplyCap: a reply nobody waits for any more
  // (its call timed out) would otherwise stay for the life of the session.
  static constexpr std::size_t kRpcReplyCap = 64;
  std::size_t rpc_replies_kept() const { return rpc_replies_.size(); }
  // Kept replies pushed out, oldest first, by newer ones.
  std::uint64_t rpc_replies_dropped() const { return rpc_replies_dropped_; }

  // Accounts released rows for the quality figures and records them while an episode
  // is open. Exposed for tests.
  LeaderStatus sync_and_record(std::vector<SyncedRow> rows);

 private:
  LeaderRuntime() = default;

  RuntimeStatus tick_inner();
  RuntimeStatus configure_sync();
  RuntimeStatus ask_subscribe_keyframes(double now_s);
  // Sends one outgoing frame; data-lane frames are dropped while the link is lost.
  void send_out(const OutMessage& frame);
  RuntimeStatus on_link_lost(const std::string& detail);
  void on_link_restored(const std::string& detail);
  void flush_outbox(LeaderOutbox&& outbox);
  void flush_outbox(std::vector<LeaderCoreEvent> events, const std::vector<OutMessage>& frames);
  void take_core_events(std::vector<LeaderCoreEvent> events);
  RuntimeStatus sync_and_record_inner(const std::vector<SyncedRow>& rows);
  RuntimeStatus record_row(const SyncedRow& row);
  RuntimeStatus publish_stats_line(double now_s, double wall_ms);
  SyncQuality quality_inner();
  Result<std::vector<std::string>, RuntimeFault> camera_list();
  Result<std::vector<Json>, RuntimeFault> rxvideo_records(double timestamp);
  Result<LeaderObservation, RuntimeFault> synced_observation(NewestObservation view);
  RuntimeStatus release_inner();
  RuntimeStatus estop_inner();
  RuntimeStatus latched_estop_inner();
  // Watches the adopted robot on the tick: reports an e-stop, a hold while commanded and
  // a stale state (log and RobotHeld event), marks the open episode as not a success, and
  // claims again while control is wanted and the robot has no holder.
  RuntimeStatus watch_robot(double now_s);
  // The robot's hold in words, for the log; notes it against the open episode.
  void robot_held(std::string why, std::string detail, bool spoils_episode);
  void keep_rpc_reply(std::uint64_t id, RpcOutcome outcome);
  std::optional<RpcOutcome> take_rpc_reply(std::uint64_t id);

  LeaderRuntimeConfig config_;
  std::optional<double> last_stats_s_;
  std::uint64_t last_commands_sent_ = 0;
  std::optional<EpisodeRecorder> recorder_;
  // Closes queued and not yet reported finished, oldest first (at most 64).
  struct PendingClose {
    EpisodeClose close;
    bool closing_reported = false;
  };
  std::deque<PendingClose> pending_closes_;
  // Follows the close the recorder queued last.
  void track_close();
  BoundedList<LeaderRuntimeEvent> pending_events_{4096, 2048};
  std::uint64_t rows_ = 0;
  std::uint64_t full_rows_ = 0;
  double interp_sum_ms_ = 0.0;
  double interp_max_ms_ = 0.0;
  BoundedList<double> skew_samples_ms_{4096, 2048};
  // Where quality sorts the skew samples: room for all of them taken once, so that the
  // statistics line (every second, on the tick thread) takes no block of a size that changes
  // with every row (the samples run between 2048 and 4096), which left the tick thread's heap
  // holding more and more free memory between the blocks others keep.
  std::vector<double> skew_sorted_ = std::vector<double>(skew_samples_ms_.bound());
  std::shared_ptr<LeaderShared> shared_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<OperatorSource> operator_;
  std::shared_ptr<Clock> clock_;
  double started_s_ = 0.0;
  std::map<std::uint64_t, RpcOutcome> rpc_replies_;
  std::deque<std::uint64_t> rpc_reply_order_;  // ids of rpc_replies_, oldest first
  std::uint64_t rpc_replies_dropped_ = 0;
  std::optional<std::uint16_t> last_send_us_;
  std::uint32_t recorded_rows_ = 0;
  std::map<std::string, std::uint32_t, std::less<>> recorded_frames_;
  bool attached_ = false;
  bool sync_configured_ = false;
  bool link_up_ = true;
  std::string link_lost_reason_;
  std::uint64_t link_lost_drops_ = 0;
  // What watch_robot keeps between ticks (the host thread's only).
  struct RobotWatch {
    std::optional<double> last_state_s;  // the tick that last saw a state accepted
    bool stale = false;
    std::int32_t applied_seq = -1;
    double applied_moved_s = 0.0;
    std::uint64_t commands_at_move = 0;
    bool not_applying = false;
    bool was_commanding = false;
    std::uint64_t state_events = 0;
    std::uint64_t lease_releases = 0;
    bool estopped = false;
    bool estop_in_state = false;  // a state frame said e-stopped since
    bool active_seen = false;     // the robot was active under this operator's lease
    double next_claim_s = 0.0;
    std::optional<std::string> episode_spoiled;  // why the open episode is not a success
    std::string held;                            // the hold in force, "" when none
  };
  RobotWatch watch_;
  // While control is wanted and not held, the claim is sent again at most this often.
  static constexpr double kReclaimPeriodS = 1.0;

 public:
  // The robot's hold in force ("estopped", "starvation", "stalled", "not_applying",
  // "stale"), or "" when it takes commands; and why the open episode cannot be a success.
  const std::string& robot_hold() const { return watch_.held; }
  const std::optional<std::string>& episode_spoiled() const { return watch_.episode_spoiled; }
};

// Microseconds since the Unix epoch of a 64-bit NTP time (seconds in the high 32 bits),
// in wrapping arithmetic.
std::int64_t ntp_to_unix_us(std::uint64_t ntp) noexcept;

// The statistics line's "op":"stats" message, built from its inputs (exposed for tests).
struct StatsLineInputs {
  std::vector<Json> leader_report;
  std::string safe_state;
  std::optional<std::string> lease_holder;
  bool deadman = false;
  SyncQuality quality;
  Json link_record;
  Json link_summary;
  std::vector<Json> rx_video;
  std::string peer;
  double wall_ms = 0.0;
  double sent_hz = 0.0;
};
OrderedJson stats_line(const StatsLineInputs& in);

namespace detail {

// Runs a host-thread operation of the leader, `f` returning a Result with a
// RuntimeFault: a poisoned lock becomes a LeaderError of kind Poisoned with the lock's
// text, and so does anything else that fails inside (nothing escapes to the host).
template <class F>
auto run_leader_op(F&& f) -> LeaderResult<typename decltype(f())::value_type> {
  try {
    auto r = f();
    if (!r.ok()) return err(LeaderError::poisoned(r.error()));
    return std::move(r).value();
  } catch (const std::exception& e) {
    return err(LeaderError{LeaderError::Kind::Poisoned, e.what(), {}});
  } catch (...) {
    return err(LeaderError{LeaderError::Kind::Poisoned, "leader operation failed", {}});
  }
}

}  // namespace detail

}  // namespace teleop

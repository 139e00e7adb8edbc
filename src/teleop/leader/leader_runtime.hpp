// The leader runtime: the operator side of a session.
//
// `LeaderRuntime` reads the operator's device through an `OperatorSource`, lets the
// leader core pack commands, action chunks, heartbeats and control messages and sends
// them over the shared `Transport`; it adopts the robot from its descriptor
// announcement, receives the robot's video and joins every frame with the robot's
// joint state at that frame's capture instant.
//
// Threads: the host thread runs every `LeaderRuntime` operation; transport threads run
// the `TransportEvents` operations of `LeaderShared`, the state both sides share. The
// runtime starts no thread of its own.
//
// Locks (each `LeaderShared` member below with a message is a mutex of its own): an
// operation holds one at a time, except pixels before core, peer before queue and
// labels before tracks. A lock whose holder failed (an exception unwound through it)
// stays poisoned: every later user fails with the lock's message as a `LeaderError`
// of kind Poisoned (host thread) or a logged, dropped call (transport threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/control/leader_core.hpp"
#include "core/control/video_join.hpp"
#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/record/recorder.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "media/keyframe.hpp"
#include "teleop/support/rpc.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// The operator's device

// A read of the operator's device failed: its own message, or an operation the device
// does not support (shown as "unsupported: {operation}").
struct OperatorError {
  enum class Kind : std::uint8_t { Failure = 0, Unsupported = 1 };
  Kind kind = Kind::Failure;
  std::string detail;  // the message, or the operation's name

  static OperatorError failure(std::string message) { return {Kind::Failure, std::move(message)}; }
  static OperatorError unsupported(std::string operation) {
    return {Kind::Unsupported, std::move(operation)};
  }
  std::string message() const {
    return kind == Kind::Unsupported ? "unsupported: " + detail : detail;
  }
  friend bool operator==(const OperatorError&, const OperatorError&) = default;
};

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
};

inline constexpr std::string_view kLeaderCorePoisoned = "leader core poisoned";
inline constexpr std::string_view kLeaderQueuePoisoned = "leader queue poisoned";
inline constexpr std::string_view kLeaderTracksPoisoned = "leader tracks poisoned";
inline constexpr std::string_view kLeaderLabelsPoisoned = "leader labels poisoned";
inline constexpr std::string_view kLeaderPeriodsPoisoned = "leader periods poisoned";
inline constexpr std::string_view kLeaderPixelsPoisoned = "leader pixels poisoned";
inline constexpr std::string_view kLeaderParkPoisoned = "leader park poisoned";
inline constexpr std::string_view kLeaderRxvideoPoisoned = "leader rxvideo poisoned";
inline constexpr std::string_view kLeaderPeerPoisoned = "leader peer poisoned";
inline constexpr std::string_view kLeaderTransportPoisoned = "leader transport poisoned";
inline constexpr std::string_view kLeaderCountersPoisoned = "leader counters poisoned";

// The error of a leader operation.
struct LeaderError {
  enum class Kind : std::uint8_t {
    Poisoned = 0,         // a lock left behind by a failed holder; message is the lock's text
    NotAligned = 1,       // the deadman refusal (AlignmentError text)
    Command = 2,          // an action chunk refused (LeaderCommandError text)
    Recorder = 3,         // the episode writer's error text
    Rpc = 4,              // perform_rpc: timed out or failed (`rpc` holds the detail)
    InvalidArgument = 5,  // a timeout that is not a finite, non-negative number
  };
  Kind kind = Kind::Poisoned;
  std::string detail;  // the display text
  std::optional<RpcError> rpc;

  static LeaderError poisoned(std::string_view lock) {
    return {Kind::Poisoned, std::string(lock), {}};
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
}  // namespace leader_runtime_event

// A core event (wrapped unchanged) or one of the runtime's own.
using LeaderRuntimeEvent =
    std::variant<LeaderCoreEvent, leader_runtime_event::TrackNamed,
                 leader_runtime_event::TrackUnnamed, leader_runtime_event::FrameUnsynced,
                 leader_runtime_event::Keyframe>;

// ---------------------------------------------------------------------------
// Shared state records

// A value behind a mutex that remembers a holder that failed.
struct LockPoisoned {
  std::string_view message;
};

template <class T>
class Guarded {
 public:
  explicit Guarded(std::string_view poisoned_message, T value = T{})
      : message_(poisoned_message), value_(std::move(value)) {}

  // Runs f(value) under the lock. An exception from f poisons the lock and goes on;
  // a poisoned lock runs nothing and throws LockPoisoned.
  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<T&>())) {
    std::lock_guard lock(mu_);
    if (poisoned_) throw LockPoisoned{message_};
    try {
      return f(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  void poison_for_tests() {
    std::lock_guard lock(mu_);
    poisoned_ = true;
  }

 private:
  std::string_view message_;
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

// What transport threads leave for the next tick.
struct LeaderQueue {
  static constexpr std::size_t kCoreEventCap = 4096;
  static constexpr std::size_t kOutgoingCap = 4096;
  static constexpr std::size_t kEventCap = 4096;
  static constexpr std::size_t kRecCap = 4096;
  static constexpr std::size_t kLinkCap = 64;
  static constexpr std::size_t kRowCap = 4096;

  std::deque<LeaderCoreEvent> core_events;
  std::deque<OutMessage> outgoing;
  std::deque<LeaderRuntimeEvent> events;
  std::deque<Json> rec_messages;
  std::deque<std::pair<bool, std::string>> link_events;
  std::deque<SyncedRow> synced_rows;
  std::uint64_t ignored = 0;
  std::uint64_t dropped = 0;

  // Appends one entry, first removing the oldest entries beyond cap - 1 (counted in dropped).
  template <class D, class V>
  void push(D& list, std::size_t cap, V&& value) {
    while (!list.empty() && list.size() >= cap) {
      list.pop_front();
      ++dropped;
    }
    list.push_back(std::forward<V>(value));
  }
  void push_outbox(LeaderOutbox&& outbox);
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

struct PeerState {
  std::optional<std::string> robot_peer;
  std::optional<std::string> robot_announced_id;
  double robot_heard_s = 0.0;
};

using PixelStore = std::map<std::string, std::deque<PixelEntry>, std::less<>>;
// A frame held back until the robot's clock is known, with the participant that published it.
struct ParkedFrame {
  std::string publisher;
  RemoteVideoFrame frame;
};
using ParkedFrames = std::map<std::string, std::deque<ParkedFrame>, std::less<>>;

// ---------------------------------------------------------------------------
// The shared state and the leader's transport handler

class LeaderShared final : public TransportEvents {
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

  // ---- the video path (transport threads and the tick); these throw LockPoisoned
  // `publisher` is the participant whose track carried the frame.
  void handle_frame(const std::string& label, const RemoteVideoFrame& frame,
                    const std::string& publisher);
  void drain_parked();
  void push_event(LeaderRuntimeEvent event);
  void request_keyframe(const std::string& track_id, std::optional<std::string> label,
                        std::string why);
  void frame_unsynced(const std::string& label);
  double join_tolerance_ms();
  // Asks the room for the robot's descriptor unless its video epoch is already known.
  void send_ctl();

  // ---- members (see the file comment for the lock order)
  const std::optional<std::string> robot_id_filter;
  const std::shared_ptr<Clock> clock;
  Guarded<LeaderCore> core;
  Guarded<LeaderQueue> queue{kLeaderQueuePoisoned};
  Guarded<std::map<std::string, RemoteTrackState, std::less<>>> tracks{kLeaderTracksPoisoned};
  Guarded<LabelState> labels{kLeaderLabelsPoisoned};
  Guarded<PeriodState> periods{kLeaderPeriodsPoisoned};
  const double tolerance_floor_ms;
  const double tolerance_factor;
  Guarded<PixelStore> pixels{kLeaderPixelsPoisoned};
  Guarded<ParkedFrames> parked{kLeaderParkPoisoned};
  Guarded<std::map<std::string, ReceivedVideoStats, std::less<>>> rxvideo{kLeaderRxvideoPoisoned};
  Guarded<PeerState> peer{kLeaderPeerPoisoned};
  Guarded<std::shared_ptr<Transport>> transport{kLeaderTransportPoisoned};
  Guarded<std::uint64_t> frames_unsynced{kLeaderCountersPoisoned};
  const bool sync_video;
  std::atomic<bool> wants_control{false};

 private:
  void on_data_inner(const std::string& from, std::string_view payload);
  void on_ctl_inner(const std::string& from, const Json& msg);
  void on_video_frame_inner(RemoteVideoFrame frame);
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
  void end_episode(std::optional<bool> success);
  void stop_recording();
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
  std::vector<LeaderRuntimeEvent> take_events() { return std::exchange(pending_events_, {}); }
  const std::vector<LeaderRuntimeEvent>& pending_events() const { return pending_events_; }
  void emit(LeaderRuntimeEvent event);
  bool attached() const { return attached_; }
  bool sync_configured() const { return sync_configured_; }
  bool recording() const { return recorder_.has_value(); }
  const std::optional<EpisodeRecorder>& recorder() const { return recorder_; }
  const LeaderRuntimeConfig& config() const { return config_; }
  const std::shared_ptr<LeaderShared>& shared() const { return shared_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::optional<std::uint16_t> last_send_us() const { return last_send_us_; }
  std::uint32_t recorded_rows() const { return recorded_rows_; }
  std::size_t skew_sample_count() const { return skew_samples_ms_.size(); }

  // Accounts released rows for the quality figures and records them while an episode
  // is open. Exposed for tests.
  LeaderStatus sync_and_record(std::vector<SyncedRow> rows);

 private:
  LeaderRuntime() = default;

  void tick_inner();
  void flush_outbox(LeaderOutbox&& outbox);
  void flush_outbox(std::vector<LeaderCoreEvent> events, const std::vector<OutMessage>& frames);
  void take_core_events(std::vector<LeaderCoreEvent> events);
  void sync_and_record_inner(std::vector<SyncedRow>& rows);
  void record_row(const SyncedRow& row);
  void publish_stats_line(double now_s, double wall_ms);
  SyncQuality quality_inner();
  LeaderObservation synced_observation(NewestObservation view);
  void release_inner();

  LeaderRuntimeConfig config_;
  std::optional<double> last_stats_s_;
  std::uint64_t last_commands_sent_ = 0;
  std::optional<EpisodeRecorder> recorder_;
  std::vector<LeaderRuntimeEvent> pending_events_;
  std::uint64_t rows_ = 0;
  std::uint64_t full_rows_ = 0;
  double interp_sum_ms_ = 0.0;
  double interp_max_ms_ = 0.0;
  std::vector<double> skew_samples_ms_;
  std::shared_ptr<LeaderShared> shared_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<OperatorSource> operator_;
  std::shared_ptr<Clock> clock_;
  double started_s_ = 0.0;
  std::map<std::uint64_t, RpcOutcome> rpc_replies_;
  std::optional<std::uint16_t> last_send_us_;
  std::uint32_t recorded_rows_ = 0;
  std::map<std::string, std::uint32_t, std::less<>> recorded_frames_;
  bool attached_ = false;
  bool sync_configured_ = false;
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

// Runs a host-thread operation of the leader; a poisoned lock or any other failure
// becomes a LeaderError instead of escaping.
template <class F>
auto run_leader_op(F&& f) -> LeaderResult<decltype(f())> {
  try {
    return f();
  } catch (const LockPoisoned& p) {
    return err(LeaderError::poisoned(p.message));
  } catch (const std::exception& e) {
    return err(LeaderError{LeaderError::Kind::Poisoned, e.what(), {}});
  } catch (...) {
    return err(LeaderError{LeaderError::Kind::Poisoned, "leader operation failed", {}});
  }
}

}  // namespace detail

}  // namespace teleop

// The operator side's command core.
//
// `LeaderCore` turns operator joint readings into command frames packed against
// the robot's joint schema, sends action chunks, keeps the lease and the
// deadman, sends heartbeats, statistics frames and round-trip pings, writes the
// control messages (claim, release, e-stop, active operator, RPC), reads every
// frame and notice the robot sends, and joins the robot's video with its state.
//
// It performs no I/O and holds no lock: every operation appends frames and
// events to an outbox that the operations returning a `LeaderOutbox` hand back
// whole. Events raised by the other operations stay queued until then. The
// runtime keeps one core behind a mutex for the life of a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/control/video_join.hpp"
#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/report.hpp"
#include "core/protocol/rpc.hpp"
#include "core/protocol/rtt.hpp"
#include "core/protocol/stats_parts.hpp"
#include "core/protocol/wire.hpp"
#include "core/result.hpp"
#include "core/ring.hpp"
#include "core/types.hpp"

namespace teleop {

struct LeaderCoreConfig {
  // Largest per-joint difference at which the deadman may be pressed; none disables the check.
  std::optional<double> max_misalignment;
  // Statistics frames per second; 0, negative or NaN disables them.
  double stats_hz = 0.0;
  // Round-trip pings per second; not greater than 0 never pings.
  double ping_hz = 1.0;
  // The host's command tick rate (statistics cadence and report only).
  std::uint32_t publish_hz = 1;
  // Heartbeats per second; 0 is read as 1.
  std::uint32_t heartbeat_hz = 1;
};

// ---- events ------------------------------------------------------------------

inline constexpr std::string_view kRefusalEstopped = "estopped";

namespace leader_event {
struct RpcReply {
  std::uint64_t id = 0;
  RpcOutcome outcome;
  friend bool operator==(const RpcReply&, const RpcReply&) = default;
};
struct LeaseGranted {
  std::uint32_t lease = 0;
  friend bool operator==(const LeaseGranted&, const LeaseGranted&) = default;
};
// The lease was refused or taken away: a deny's reason, a schema mismatch, "reassigned",
// or kRefusalEstopped when the robot reported itself e-stopped while this operator held
// its lease.
struct ControlRefused {
  std::string reason;
  friend bool operator==(const ControlRefused&, const ControlRefused&) = default;
};
struct ActiveOperatorChanged {
  std::optional<std::string> op;
  friend bool operator==(const ActiveOperatorChanged&, const ActiveOperatorChanged&) = default;
};
struct MissingJoints {
  std::vector<std::string> joints;
  friend bool operator==(const MissingJoints&, const MissingJoints&) = default;
};
struct CommandRefused {
  friend bool operator==(const CommandRefused&, const CommandRefused&) = default;
};
struct DescriptorAdopted {
  std::string schema_hash;
  friend bool operator==(const DescriptorAdopted&, const DescriptorAdopted&) = default;
};
struct FrameRejected {
  std::string reason;  // "unknown" or "schema"
  friend bool operator==(const FrameRejected&, const FrameRejected&) = default;
};
struct StateStale {
  friend bool operator==(const StateStale&, const StateStale&) = default;
};
struct RowSynced {
  std::uint64_t observation_id = 0;
  friend bool operator==(const RowSynced&, const RowSynced&) = default;
};
struct StateAccepted {
  std::uint64_t observation_id = 0;
  std::optional<double> age_ms;  // known once the follower's clock epoch is
  friend bool operator==(const StateAccepted&, const StateAccepted&) = default;
};
struct RemoteStats {
  friend bool operator==(const RemoteStats&, const RemoteStats&) = default;
};
}  // namespace leader_event

using LeaderCoreEvent =
    std::variant<leader_event::RpcReply, leader_event::LeaseGranted, leader_event::ControlRefused,
                 leader_event::ActiveOperatorChanged, leader_event::MissingJoints,
                 leader_event::CommandRefused, leader_event::DescriptorAdopted,
                 leader_event::FrameRejected, leader_event::StateStale, leader_event::RowSynced,
                 leader_event::StateAccepted, leader_event::RemoteStats>;

// What one operation hands back: events in the order raised, outgoing messages in the
// order queued.
struct LeaderOutbox {
  std::vector<LeaderCoreEvent> effects;
  std::vector<OutMessage> messages;
};

// ---- errors ------------------------------------------------------------------

struct LeaderCommandError {
  enum class Kind : std::uint8_t {
    NoLease = 0,
    EmptyChunk = 1,
    MissingJoints = 2,  // joints
    NonFinite = 3,      // joints[0]
    OutOfRange = 4,     // joints[0]: finite but beyond what a 32-bit float holds
  };
  Kind kind = Kind::NoLease;
  std::vector<std::string> joints;

  // "no lease: claim control first", "an action chunk needs at least one row",
  // "row is missing joints: [\"a\", \"b\"]", "row has a non-finite value for joint {}",
  // "row value for joint {} does not fit in a 32-bit float".
  std::string message() const;
  friend bool operator==(const LeaderCommandError&, const LeaderCommandError&) = default;
};

struct AlignmentError {
  enum class Kind : std::uint8_t { NoFollowerState = 0, Misaligned = 1 };
  Kind kind = Kind::NoFollowerState;
  std::string joint;
  double difference = 0.0;  // leader minus follower
  double limit = 0.0;

  // "cannot arm: no follower state received yet, so the pose difference is unknown";
  // "cannot arm: {} differs by {:+.1} (limit {}). Move the leader to match the follower first."
  std::string message() const;
};

// ---- follower view -----------------------------------------------------------

// Sequence window over the follower's state frames (no wrap-around).
struct SeqWindow {
  std::uint64_t missing_bits[4] = {0, 0, 0, 0};
  std::int64_t highest = -1;
  std::uint64_t missing = 0;
  std::uint64_t advanced = 0;

  // True when s raised the highest sequence seen.
  bool observe(std::uint32_t s);
  bool bit(std::uint64_t s) const noexcept {
    return (missing_bits[(s % 256) / 64] >> (s % 64)) & 1u;
  }
};

// The three timing values of the follower's newest state frame, in ms.
struct RemoteTiming {
  std::optional<double> control_g2g_ms;
  std::optional<double> teleop_latency_ms;
  std::optional<double> wire_ms;
};

// What `parse_lease_notice` makes of a control message.
namespace lease_notice {
struct Grant {
  std::uint32_t lease = 0;
  std::optional<std::string> schema;
};
struct Deny {
  std::string reason;
};
struct ActiveOperator {
  std::optional<std::string> op;
  bool names_self = false;
};
struct Rpc {
  RpcEnvelope envelope;
};
}  // namespace lease_notice
using LeaseNotice = std::variant<lease_notice::Grant, lease_notice::Deny,
                                 lease_notice::ActiveOperator, lease_notice::Rpc>;

// Reads a control message addressed to this participant; none for anything else.
std::optional<LeaseNotice> parse_lease_notice(const Json& message, std::string_view own_id);

// The robot's newest observation as the host sees it (the runtime adds the pixels).
struct NewestObservation {
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> t_capture_us;
  std::optional<double> capture_ts_ms;
  std::vector<std::string> missing;
  double interpolated_ms = 0.0;
  double skew_ms = 0.0;
  bool bracketed = false;
  bool exact = false;
  JointMap joints;
  std::map<std::string, std::uint32_t, std::less<>> frames;
};

// ---- join statistics -----------------------------------------------------------

inline constexpr std::size_t kGlassWindow = 512;

// Synced-row figures of the video/state join.
struct SyncStats {
  std::uint64_t frames_synced = 0;  // the leader's own count of synced rows
  std::uint64_t synced = 0;
  std::uint64_t bracketed = 0;
  std::uint64_t exact = 0;
  double gap_sum_ms = 0.0;
  double gap_max_ms = 0.0;
};

// Glass-to-glass times of remote video rows.
struct GlassStats {
  std::optional<double> last_glass_ms;
  std::vector<double> glass_totals;  // at most 512, written round-robin once full
  std::size_t glass_cursor = 0;
  double glass_max_ms = 0.0;
  std::uint64_t glass_measured = 0;
  std::uint64_t glass_unstamped = 0;
  double last_interpolated_ms = 0.0;

  void record(double glass_ms, double gap_ms);
};

// Operator-read durations.
inline constexpr std::size_t kLeadWindow = 512;
struct LeadStats {
  std::optional<double> last_lead_ms;
  Ring<double> lead_window_ms{kLeadWindow};
  double lead_max_ms = 0.0;
  std::uint64_t lead_samples = 0;
};

// Counters of the core (all only grow).
struct LeaderCounters {
  std::uint64_t commands_sent = 0;
  std::uint64_t commands_refused = 0;
  std::uint64_t ticks_missing_joints = 0;
  std::uint64_t chunks_sent = 0;
  std::uint64_t state_frames = 0;
  std::uint64_t state_frames_stale = 0;
  std::uint64_t epoch_resets = 0;
  // Lease notices (grant, deny, active operator) from a participant other than the
  // adopted robot, or before any robot was adopted: ignored.
  std::uint64_t notices_ignored = 0;
};

// ---- the core --------------------------------------------------------------------

// What a leader core lets its owner read (statistics reports, the runtime, the bindings,
// tests): one record of references into the core, valid while the core lives; every member
// reads the core's current value, not a copy taken when the view was made. The core has no
// lock of its own, so a view is read under the runtime's leader core lock, as every other
// call, and it is not kept past that lock.
struct LeaderCoreView {
  // Configuration and the robot's schema.
  const LeaderCoreConfig& config;
  const RobotDescriptor& descriptor;
  const std::uint32_t& schema_id;
  const std::size_t& joint_count;
  const std::string& schema_hash;

  // Lease and operator.
  const std::optional<std::uint32_t>& lease;
  const bool& deadman;
  const std::optional<std::string>& active_operator;
  const std::optional<std::string>& lease_holder;
  const std::optional<std::string>& last_refusal;
  const std::optional<std::string>& robot_participant;

  // Command stream.
  const std::uint32_t& seq;
  const std::uint64_t& next_command_id;
  const std::optional<std::uint64_t>& echo_observation_id;
  const std::optional<std::uint64_t>& latest_observation_id;
  const std::optional<double>& chunk_deadline;
  const std::uint64_t& last_command_us;
  const std::optional<std::uint16_t>& lead_us;
  const std::optional<std::uint16_t>& send_us;
  const LeadStats& lead_stats;

  // Counters, round trips, remote procedure calls.
  const LeaderCounters& counters;
  const TransportCounters& transport;
  const RttTracker& rtt;
  const RpcRecord& rpc;

  // The follower as its frames and announces tell it.
  const JointMap& follower_joints;
  const std::optional<std::uint64_t>& latest_state_t_us;
  const std::string& follower_safe_state;
  // The robot's watchdog timeout from its announce (its safety block), when it sent one.
  const std::optional<double>& robot_watchdog_s;
  // The robot id of the adopted robot's last valid announce.
  const std::optional<std::string>& announced_robot_id;
  const std::int32_t& applied_seq;
  const RemoteTiming& remote_timing;
  const std::optional<double>& vepoch_wall_ms;
  const std::vector<Json>& remote_stats;
  const std::optional<double>& remote_stats_at_ms;
  const std::vector<std::string>& camera_labels;
  const SeqWindow& state_window;

  // The video/state join.
  const std::optional<VideoJoin>& join;
  const std::optional<SyncedRow>& newest_row;
  const SyncStats& sync_stats;
  const GlassStats& glass_stats;
  // The join's hold time in ms (0 before the first configuration).
  const double& sync_hold_ms;
};

class LeaderCore {
 public:
  static Result<LeaderCore, DescriptorError> create(RobotDescriptor descriptor,
                                                    LeaderCoreConfig config);

  // --- commands (tick, chunks, control messages) ---
  LeaderOutbox tick(const std::optional<JointMap>& reading, double now);
  void record_lead(std::optional<double> read_ms);
  void set_send_us(std::optional<std::uint16_t> send_us) noexcept { send_us_ = send_us; }
  Result<LeaderOutbox, LeaderCommandError> send_chunk(const std::vector<JointMap>& rows,
                                                      double row_dt,
                                                      std::optional<std::uint64_t> in_reply_to,
                                                      double now);
  void cancel_chunk() noexcept { chunk_deadline_.reset(); }
  // A claim names the robot it is meant for when `robot_id` is given, so that in a room
  // of several robots only that one grants it.
  LeaderOutbox request_claim(std::optional<std::string_view> robot_id = std::nullopt);
  // The claim message, as request_claim queues it.
  static Json claim_message(std::optional<std::string_view> robot_id);
  LeaderOutbox request_estop();
  LeaderOutbox request_release();
  LeaderOutbox request_active_operator(std::string_view identity);
  std::pair<std::uint64_t, LeaderOutbox> call_rpc(std::string_view peer, std::string_view method,
                                                  Json payload);
  // The kind-6 statistics frame for report time ts_ms.
  std::string stats_frame(double ts_ms) const;
  // The same report as it is sent: one frame, or parts within kStatsPartBytes each.
  std::vector<std::string> stats_frames(double ts_ms) const;

  // --- the robot's frames and notices ---
  LeaderOutbox on_frame(std::string_view from, std::string_view frame, double now,
                        double now_wall_ms);
  LeaderOutbox on_control(std::string_view from, const LeaseNotice& notice);
  void note_active_operator(std::optional<std::string> op);
  // The robot took the lease away (an e-stop it reported): the lease and the deadman are
  // dropped, a chunk in flight ends, and ControlRefused carries `reason`. Nothing when no
  // lease is held.
  void lose_lease(std::string_view reason);
  // The participant whose notices count. Set by the runtime when it adopts a
  // robot, and by every announce handed to `on_frame`.
  void adopt_robot(std::string participant) { robot_participant_ = std::move(participant); }

  // --- observations, alignment, deadman ---
  NewestObservation newest_observation() const;
  NewestObservation peek_observation() const { return newest_observation(); }
  NewestObservation take_observation(std::uint64_t now_us, double now_wall_ms);
  std::optional<JointMap> alignment(const JointMap& leader) const;
  Status<AlignmentError> arm_deadman(bool pressed, const std::optional<JointMap>& leader);

  // --- video/state join ---
  void configure_sync(std::vector<std::string> cameras, std::optional<std::string> anchor_camera,
                      std::uint64_t tol_us, std::uint64_t max_wait_us, std::uint64_t state_hold_us);
  void note_camera(std::string_view label);
  void on_video_frame(std::string_view label, std::uint64_t capture_us, std::uint32_t frame_id,
                      std::uint64_t arrival_us);
  void bump_camera_counter(std::string_view label);
  std::vector<SyncedRow> sync_step(std::uint64_t now_us, double now_wall_ms);

  // --- read-only state ---
  // Everything the core keeps that its owner may read, in one record of references: see
  // LeaderCoreView for when it may be read.
  LeaderCoreView view() const noexcept;

  // The runtime stores its link snapshot before each tick.
  void store_link(const LinkSnapshot& link) { transport_.link = link; }
  // Changes the join's frame tolerance; nothing happens while no join is configured.
  void set_sync_tolerance_us(std::uint64_t tol_us) noexcept {
    if (join_) join_->set_tol_us(tol_us);
  }

 private:
  LeaderCore(RobotDescriptor descriptor, LeaderCoreConfig config);

  LeaderOutbox take_outbox();
  void queue_control(Json message);
  void queue_frame(std::string bytes, Lane lane);
  void raise(LeaderCoreEvent event) { out_.effects.push_back(std::move(event)); }
  void on_state(const StateFrame& state, double now, double now_wall_ms);
  void on_announce(std::string_view from, const Json& body);
  void reset_epoch();

  LeaderCoreConfig config_;

  // Schema and identity.
  RobotDescriptor descriptor_;
  std::uint32_t schema_id_ = 0;
  std::size_t joint_count_ = 0;
  std::string schema_hash_;
  std::optional<std::string> robot_participant_;

  // Lease and operator.
  std::optional<std::uint32_t> lease_;
  bool deadman_ = false;
  std::optional<std::string> active_operator_;
  std::optional<std::string> lease_holder_;
  std::optional<std::string> last_refusal_;

  // Command stream.
  std::uint32_t seq_ = 0;
  std::uint64_t next_command_id_ = 1;
  std::optional<std::uint64_t> echo_observation_id_;
  std::optional<std::uint64_t> latest_observation_id_;
  std::optional<double> chunk_deadline_;
  std::uint64_t last_command_us_ = 0;
  bool missing_reported_ = false;
  std::optional<std::uint16_t> lead_us_;
  std::optional<std::uint16_t> send_us_;
  LeadStats lead_;

  // Schedules and counters.
  std::optional<double> next_heartbeat_s_;
  std::uint64_t stats_ticks_ = 0;
  LeaderCounters counters_;
  TransportCounters transport_;
  RttTracker rtt_;
  RpcRecord rpc_;

  // Follower view.
  JointMap follower_joints_;
  std::optional<std::uint64_t> latest_state_t_us_;
  std::string follower_safe_state_;
  std::optional<double> robot_watchdog_s_;
  std::optional<std::string> announced_robot_id_;
  std::int32_t applied_seq_ = -1;
  RemoteTiming remote_timing_;
  std::optional<double> vepoch_wall_ms_;
  std::vector<Json> remote_stats_;
  std::optional<double> remote_stats_at_ms_;
  StatsParts remote_stats_parts_;  // a robot's report sent in parts, put back together
  std::vector<std::string> camera_labels_;
  SeqWindow state_window_;

  // Video/state join.
  std::optional<VideoJoin> join_;
  std::optional<SyncedRow> newest_row_;
  SyncStats sync_stats_;
  GlassStats glass_;
  double sync_hold_ms_ = 0.0;

  LeaderOutbox out_;
};

inline LeaderCoreView LeaderCore::view() const noexcept {
  return LeaderCoreView{.config = config_,
                        .descriptor = descriptor_,
                        .schema_id = schema_id_,
                        .joint_count = joint_count_,
                        .schema_hash = schema_hash_,
                        .lease = lease_,
                        .deadman = deadman_,
                        .active_operator = active_operator_,
                        .lease_holder = lease_holder_,
                        .last_refusal = last_refusal_,
                        .robot_participant = robot_participant_,
                        .seq = seq_,
                        .next_command_id = next_command_id_,
                        .echo_observation_id = echo_observation_id_,
                        .latest_observation_id = latest_observation_id_,
                        .chunk_deadline = chunk_deadline_,
                        .last_command_us = last_command_us_,
                        .lead_us = lead_us_,
                        .send_us = send_us_,
                        .lead_stats = lead_,
                        .counters = counters_,
                        .transport = transport_,
                        .rtt = rtt_,
                        .rpc = rpc_,
                        .follower_joints = follower_joints_,
                        .latest_state_t_us = latest_state_t_us_,
                        .follower_safe_state = follower_safe_state_,
                        .robot_watchdog_s = robot_watchdog_s_,
                        .announced_robot_id = announced_robot_id_,
                        .applied_seq = applied_seq_,
                        .remote_timing = remote_timing_,
                        .vepoch_wall_ms = vepoch_wall_ms_,
                        .remote_stats = remote_stats_,
                        .remote_stats_at_ms = remote_stats_at_ms_,
                        .camera_labels = camera_labels_,
                        .state_window = state_window_,
                        .join = join_,
                        .newest_row = newest_row_,
                        .sync_stats = sync_stats_,
                        .glass_stats = glass_,
                        .sync_hold_ms = sync_hold_ms_};
}

// A finite double that rounds to a 32-bit float infinity does not fit on the wire.
bool fits_f32(double value) noexcept;

}  // namespace teleop

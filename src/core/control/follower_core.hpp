// The follower's safety core.
//
// FollowerCore alone decides whether and how far the arm moves. It holds the
// robot descriptor and the follower's configuration, the safe state and its
// reason, the lease and the active-operator pointer, the command watchdog and the
// stall check, the latched e-stop, the torque cut/restore handshake with the host,
// the frame intake with its sequence window, the clamp, the observation log, the
// label window and every counter the statistics reports read.
//
// It performs no I/O, holds no lock, thread or timer, and takes time only as
// arguments. Every state-changing operation appends effects and outgoing messages
// to an outbox inside the core; the operations the runtime calls hand the whole
// outbox back and leave it empty. The runtime keeps the core behind one mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/control/member_allowance.hpp"
#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/report.hpp"
#include "core/protocol/rpc.hpp"
#include "core/protocol/rtt.hpp"
#include "core/protocol/safety.hpp"
#include "core/protocol/stats_parts.hpp"
#include "core/protocol/wire.hpp"
#include "core/record/recorder_rows.hpp"
#include "core/result.hpp"
#include "core/ring.hpp"
#include "core/types.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// Configuration

// The follower's rates and torque capability.
struct FollowerCfg {
  double observation_hz = 30.0;  // 0 or less: telemetry_hz serves as the observation rate
  double telemetry_hz = 10.0;
  double announce_hz = 1.0;
  double stats_hz = 1.0;  // 0 or less: never publish
  double ping_hz = 1.0;   // 0 or less: never ping
  // A core built on its own (the core's tests, fuzzing, benchmarks) ticks at 100 Hz, the rate
  // its recorded report texts were taken at; the runtime always passes its configured rate
  // (FollowerRuntimeConfig::control_hz, 200 by default).
  std::uint32_t control_hz = 100;
  bool torque_control = false;  // the host really can cut servo torque
};

// Why a core could not be built.
struct FollowerCfgError {
  enum class Kind : std::uint8_t { TorqueOffWithoutTorqueControl = 0, Descriptor = 1 };
  Kind kind = Kind::TorqueOffWithoutTorqueControl;
  DescriptorError descriptor;  // only for Kind::Descriptor

  static FollowerCfgError torque_off_without_torque_control() { return {}; }
  static FollowerCfgError from_descriptor(DescriptorError e) {
    return {Kind::Descriptor, std::move(e)};
  }

  std::string message() const;
};

inline constexpr std::string_view kTorqueOffWithoutTorqueControlText =
    "on_starvation is torque_off but FollowerCfg::torque_control is false -- the failsafe would "
    "report "
    "TORQUE_OFF while the servos stayed powered. Implement the torque cut and set torque_control, "
    "or use "
    "FailsafeAction::Hold.";

// Every number of the record that is negative, infinite or NaN becomes 0; the
// flags pass unchanged. Nothing is refused.
SafetyConfig sanitize_safety_config(SafetyConfig config);

// ---------------------------------------------------------------------------
// Control-step records

enum class LimitRule : std::uint8_t { Position = 0, Slew = 1 };
std::string_view limit_rule_text(LimitRule rule) noexcept;  // "position", "slew"

// One correction made by the clamp.
struct LimitEvent {
  std::string joint;
  double requested = 0.0;  // before this correction
  double applied = 0.0;    // after it
  LimitRule rule = LimitRule::Position;
  friend bool operator==(const LimitEvent&, const LimitEvent&) = default;
};

// What one write to the arm applied.
struct AppliedRecord {
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> observation_id_local;
  std::optional<double> obs_to_applied_ms;
  std::vector<LimitEvent> limits;
  std::optional<std::uint32_t> chunk_row;
  double applied_mono = 0.0;
  double applied_ts = 0.0;
  JointMap applied;    // the clamped target that was written
  JointMap requested;  // the unclamped target of the tick
  double staleness_ms = 0.0;
  std::int32_t applied_seq = -1;
  bool write_ok = false;

  // The recorder's applied row: times and maps rounded.
  AppliedRow to_row() const;
  // The same into `row`, whose maps and limit entries are reused.
  void fill_row(AppliedRow& row) const;
  friend bool operator==(const AppliedRecord&, const AppliedRecord&) = default;
};

// Makes `to` equal to `from`, keeping the nodes and names of its joint maps. A field added
// to AppliedRecord is copied here too (the steady-step test compares every field).
void recycle_assign(AppliedRecord& to, const AppliedRecord& from);

// Per-joint statistics.
inline constexpr std::size_t kJointErrorWindow = 256;
struct JointStats {
  std::optional<double> last_read;
  Ring<double> errors{kJointErrorWindow};
  std::uint64_t error_count = 0;
  double error_sum = 0.0;
  double error_max = 0.0;
  std::uint64_t position_clamps = 0;
  std::uint64_t slew_clamps = 0;
  double correction_max = 0.0;
  double correction_sum = 0.0;
  double read_min = 0.0;  // +infinity until the first reading
  double read_max = 0.0;  // -infinity until the first reading
  double travel = 0.0;
  double load_max = 0.0;
  double temp_max = 0.0;
};

struct JointStatsTable {
  std::vector<std::string> names;  // wire order
  std::map<std::string, JointStats, std::less<>> by_joint;
  std::uint64_t ticks = 0;

  static JointStatsTable build(const RobotDescriptor& descriptor);
};

// The newest minted observations, so commands can refer back to them.
inline constexpr std::size_t kObservationLogCapacity = 256;
class ObservationLog {
 public:
  void insert(const ObservationRecord& record);
  const ObservationRecord* find(std::uint64_t id) const;
  const std::optional<ObservationRecord>& latest() const noexcept { return latest_; }
  std::size_t size() const noexcept { return order_.size(); }

 private:
  std::optional<ObservationRecord> latest_;
  Ring<std::uint64_t> order_{kObservationLogCapacity};
  std::map<std::uint64_t, ObservationRecord> by_id_;
};

// ---------------------------------------------------------------------------
// Labels

enum class LabelKind : std::uint8_t { None = 0, Interpolated = 1, Held = 2 };

// The action in force at one observation.
struct Label {
  std::optional<JointMap> action;
  std::uint64_t observation_id = 0;
  double dt_ms = 0.0;
  std::uint8_t label_kind = 0;
  friend bool operator==(const Label&, const Label&) = default;
};

inline constexpr std::size_t kLabelWindowCommands = 64;
inline constexpr std::size_t kLabelWindowPending = 64;

// Pairs observations with the action in force at their capture instant.
class LabelWindow {
 public:
  explicit LabelWindow(double fps);

  void push_command(JointMap action, double at);
  // The same for a wire row (`values[i]` is joint `names[i]`): once the window is
  // full, the map of the entry that drops out is reused, so a steady stream of
  // commands allocates nothing.
  void push_command(const std::vector<std::string>& names, std::span<const float> values,
                    double at);
  void push_pending(std::uint64_t observation_id, double at);
  double horizon() const;
  Label label_for(std::uint64_t observation_id, double at, double horizon) const;
  std::vector<Label> ready(double now_s);
  std::vector<Label> flush();
  void clear_commands() noexcept { commands_.clear(); }

  const std::vector<std::pair<double, JointMap>>& commands() const noexcept { return commands_; }
  const std::deque<std::pair<std::uint64_t, double>>& pending() const noexcept { return pending_; }
  double default_horizon_s() const noexcept { return default_horizon_s_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  // Sorted by instant; capacity for one more than the window, so it never grows.
  std::vector<std::pair<double, JointMap>> commands_;
  std::deque<std::pair<std::uint64_t, double>> pending_;
  double default_horizon_s_;
  std::uint64_t dropped_ = 0;
};

// ---------------------------------------------------------------------------
// Frame intake

inline constexpr std::size_t kOneWayRing = 400;
// A one-way sample this far below the current base (a command stamped in the
// future, or the sender's clock stepping forward) does not move the base on its
// own: it takes kOneWayStepConfirm consecutive such samples, agreeing with each
// other within the same bound, before the base follows. Until then each one is
// reported as infinitely stale.
inline constexpr double kOneWayStepMs = 500.0;
inline constexpr std::uint32_t kOneWayStepConfirm = 8;
// A sample more than kOneWayRiseMs above the base stays out of the ring, so that a
// backlog arriving at once (after this process or its network stood still) cannot push
// the older, smaller samples out and become its own baseline: each frame of such a
// burst reads older than the last, and would otherwise read as fresh. Only a rise that
// lasts kOneWayRiseConfirmUs of arrival time (a lasting change of the path or of the
// sender's clock) restarts the estimate from the new level.
inline constexpr double kOneWayRiseMs = 50.0;
inline constexpr std::uint64_t kOneWayRiseConfirmUs = 2'000'000;
// A run of high samples counts only the time it was seen: a pause of more than
// kOneWayRiseGapUs between two of its samples (this process or the sender stood still)
// starts it again, as does a sample more than kOneWayStepMs above the run's first.
inline constexpr std::uint64_t kOneWayRiseGapUs = 500'000;

struct FrameIntake {
  std::optional<double> one_way_base_ms;
  Ring<double> one_way_ring{kOneWayRing};
  TransportCounters transport;
  std::optional<std::uint32_t> lease;
  // The newest sequence, unwrapped: the wire's u32 sequence is compared in serial
  // arithmetic (RFC 1982), so 0 follows 0xFFFFFFFF and the stream keeps flowing.
  std::int64_t last_seq = -1;
  std::array<std::uint64_t, 4> missing{};   // bit (seq mod 256) while seq is missing
  std::optional<double> step_candidate_ms;  // raw delay of an unconfirmed clock step
  std::uint32_t step_confirmations = 0;
  std::uint64_t clock_steps_refused = 0;       // samples refused as unconfirmed clock steps
  std::optional<std::uint64_t> rise_since_us;  // arrival of the first of a run of high samples
  double rise_start_ms = 0.0;                  // that sample's delay
  std::uint64_t rise_last_us = 0;              // arrival of the run's latest sample
  std::uint64_t rises_held_out = 0;            // samples kept out of the ring as a rise
  // The sender whose samples the ring holds. The estimate belongs to that sender's
  // clock and path, not to a lease: a new lease of the same sender keeps it (a
  // backlog read after a reset must not become the baseline); another sender
  // starts it afresh.
  std::string one_way_peer;

  // (now - sent) in ms above the smallest such delay over the last 400 samples;
  // +infinity for a sample refused as an unconfirmed clock step (see kOneWayStepMs).
  double one_way_sample(std::uint64_t sent_us, std::uint64_t now_us);
  // Selects the sender of the next samples; another sender than the last clears the
  // estimate.
  void sample_from(std::string_view peer);
  // The unwrapped value of a wire sequence relative to last_seq.
  std::int64_t unwrap_seq(std::uint32_t seq) const noexcept;
  void reset_stream();
};

struct PendingCommand {
  CommandFrame frame;
  double one_way_ms = 0.0;
  std::uint64_t recv_us = 0;
};

struct PendingChunk {
  ChunkFrame frame;
  double one_way_ms = 0.0;
  std::uint64_t recv_us = 0;
};

enum class RejectReason : std::uint8_t { Schema, Kind, Lease, Duplicate, Reorder, Stale };
// "schema", "unknown", "lease", "duplicate", "reorder", "stale".
std::string_view reject_reason_text(RejectReason reason) noexcept;

struct IntakeOther {
  Frame frame;
  // A heartbeat's one-way delay above the sender's base, as a command's is measured.
  double one_way_ms = 0.0;
};
using IntakeOutcome = std::variant<PendingCommand, PendingChunk, IntakeOther, RejectReason>;

// ---------------------------------------------------------------------------
// Effects and the outbox

namespace follower_effect {
struct Connected {
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct SafeStateChanged {
  std::optional<std::string> source;
  SafeState state = SafeState::Disconnected;
  SafeStateReason reason = SafeStateReason::None;
  friend bool operator==(const SafeStateChanged&, const SafeStateChanged&) = default;
};
struct Limited {
  LimitEvent event;
  friend bool operator==(const Limited&, const Limited&) = default;
};
struct Applied {
  // Shared with the host's copy of the event; never null when the core makes it. The core
  // copies its record into storage that earlier events gave back (RecycledCopies), so a
  // steady stream of writes does not allocate for them.
  std::shared_ptr<const AppliedRecord> record;
  friend bool operator==(const Applied& a, const Applied& b) {
    return a.record == b.record || (a.record && b.record && *a.record == *b.record);
  }
};
struct StatePublished {
  std::uint64_t observation_id = 0;
  friend bool operator==(const StatePublished&, const StatePublished&) = default;
};
struct Rejected {
  std::optional<std::uint32_t> seq;
  RejectReason reason = RejectReason::Schema;
  std::string_view text() const noexcept { return reject_reason_text(reason); }
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct LeaseGranted {
  std::string holder;
  friend bool operator==(const LeaseGranted&, const LeaseGranted&) = default;
};
struct LeaseReleased {
  std::string why;
  friend bool operator==(const LeaseReleased&, const LeaseReleased&) = default;
};
struct RpcRequest {
  std::string peer;
  std::string method;
  Json payload;
  std::uint64_t id = 0;
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};
struct RpcReply {
  std::uint64_t id = 0;
  RpcOutcome outcome;
  friend bool operator==(const RpcReply&, const RpcReply&) = default;
};
struct ActiveOperatorChanged {
  std::optional<std::string> identity;
  friend bool operator==(const ActiveOperatorChanged&, const ActiveOperatorChanged&) = default;
};
struct DeadmanChanged {
  bool held = false;
  friend bool operator==(const DeadmanChanged&, const DeadmanChanged&) = default;
};
struct TransportLost {
  std::string why;
  friend bool operator==(const TransportLost&, const TransportLost&) = default;
};
struct TorqueCutFailed {
  SafeStateReason reason = SafeStateReason::Starvation;  // 0..6
  friend bool operator==(const TorqueCutFailed&, const TorqueCutFailed&) = default;
};
struct TorqueRestoreFailed {
  friend bool operator==(const TorqueRestoreFailed&, const TorqueRestoreFailed&) = default;
};
struct RemoteStats {
  friend bool operator==(const RemoteStats&, const RemoteStats&) = default;
};
}  // namespace follower_effect

// One event of the core; the variant index is the effect's tag.
using FollowerEffect =
    std::variant<follower_effect::Connected, follower_effect::SafeStateChanged,
                 follower_effect::Limited, follower_effect::Applied,
                 follower_effect::StatePublished, follower_effect::Rejected,
                 follower_effect::LeaseGranted, follower_effect::LeaseReleased,
                 follower_effect::RpcRequest, follower_effect::RpcReply,
                 follower_effect::ActiveOperatorChanged, follower_effect::DeadmanChanged,
                 follower_effect::TransportLost, follower_effect::TorqueCutFailed,
                 follower_effect::TorqueRestoreFailed, follower_effect::RemoteStats>;

struct FollowerOutbox {
  std::vector<FollowerEffect> effects;
  std::vector<OutMessage> messages;
  bool empty() const noexcept { return effects.empty() && messages.empty(); }
};

// The host event of an effect ("safe_state", "lease_granted", "lease_released",
// "disconnected"); nullopt for the variants without one. With `with_time` the
// object also carries "s": the session time rounded to 6 decimals.
std::optional<Json> effect_event_json(const FollowerEffect& effect, bool with_time, double now_s);

// ---------------------------------------------------------------------------
// Control messages

namespace follower_control {
// A claim may name the robot it is meant for (its "robot_id"): in a room of several
// robots only that one answers. A claim that names none is for any robot.
struct Claim {
  std::optional<std::string> robot_id;
};
struct Release {
  std::uint32_t lease = 0;
};
struct Left {};
struct Estop {};
struct DescReq {};
struct SetActiveOperator {
  std::string identity;  // empty clears
};
struct Rpc {
  RpcEnvelope envelope;
};
}  // namespace follower_control

using ControlMessage =
    std::variant<follower_control::Claim, follower_control::Release, follower_control::Left,
                 follower_control::Estop, follower_control::DescReq,
                 follower_control::SetActiveOperator, follower_control::Rpc>;

// Reads a parsed control message; nullopt for anything the follower does not act on.
std::optional<ControlMessage> parse_control(const Json& message);
// Reads control text from a peer through the depth-limited reader.
std::optional<ControlMessage> parse_control_text(std::string_view text);

// Who hands a control message to the core. The follower's own host may always
// hand control over; remote participants only within the lease rules.
enum class ControlOrigin : std::uint8_t { Remote, Host };

// At most this many RPC requests reach the host per tick; up to
// kRpcQueueCapacity more wait for later ticks, and the rest are refused with
// kRpcQueueFull and counted. Members without the lease get at most half of a tick's
// budget as their requests come in, and wait behind the lease holder's; each of their
// requests also spends a token of their reply allowance (kStrangerReplies).
inline constexpr std::size_t kRpcBudgetPerTick = 4;
inline constexpr std::size_t kRpcQueueCapacity = 64;
inline constexpr std::string_view kRpcQueueFull = "rpc queue full, try again later";

// Texts of refusals that the core writes for hand-over attempts.
inline constexpr std::string_view kDenyNotEntitled = "not_entitled";
// A claim while the arm is e-stopped is refused: the e-stop released the lease, and only
// a claim made after the e-stop is cleared takes control again.
inline constexpr std::string_view kDenyEstopped = "estopped";
inline constexpr std::string_view kSetActiveOperatorRefused =
    "set_active_operator requires the lease or the active operator";

// ---------------------------------------------------------------------------
// Descriptor announce

struct VideoTrackInfo {
  std::string label;
  std::optional<std::string> pid;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t fps = 0;
};

struct AnnounceInput {
  std::vector<VideoTrackInfo> tracks;
  std::optional<std::string> sid;
  std::optional<std::string> eid;
};

// ---------------------------------------------------------------------------
// Tick and state frame

enum class TorqueRequest : std::uint8_t { Cut = 0, Restore = 1, None = 2 };

struct TickOutput {
  std::optional<JointMap> target;      // the clamped target, only when ACTIVE
  std::optional<CommandRow> accepted;  // a command or chunk accepted this tick
  std::vector<FollowerEffect> effects;
  std::vector<OutMessage> messages;
  std::vector<Label> labels;
  bool observe = false;
  bool telemetry = false;
  bool announce = false;
  bool stats = false;
  TorqueRequest torque_request = TorqueRequest::None;
};

// One camera frame of a snapshot.
struct CameraSnapshot {
  std::string label;
  double capture_mono = 0.0;  // session seconds
  double capture_ts = 0.0;    // wall-clock milliseconds
  std::uint32_t frame_id = 0;
};

struct PublishOutput {
  StateRecord state;
  std::string frame;  // the encoded kind-2 frame
  FollowerOutbox outbox;
  ObservationRecord observation;
};

// The follower's counters, cumulative since the core was built. The first six are the
// session counters of the statistics reports; the rest count what the core refused,
// replaced or held back, and its ticks.
struct FollowerCounters {
  std::uint64_t watchdog_trips = 0;
  std::uint64_t estops = 0;
  std::uint64_t lease_changes = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t episodes = 0;
  std::uint64_t telemetry_errors = 0;
  // Ticks, ticks that came later than a period after the previous one, and ticks in
  // control (ACTIVE).
  std::uint64_t ticks = 0;
  std::uint64_t tick_overruns = 0;
  std::uint64_t control_ticks = 0;
  // Commands refused as stale, and writes that reached the arm.
  std::uint64_t stale_commands = 0;
  std::uint64_t applied_writes = 0;
  // Commands naming an observation the core no longer knows.
  std::uint64_t stale_observation_refs = 0;
  // Observations published; telemetry values that were not finite; obs-to-applied
  // samples beyond the window's range.
  std::uint64_t states_published = 0;
  std::uint64_t telemetry_nonfinite = 0;
  std::uint64_t obs_to_applied_saturated = 0;
  // Joint targets held because a value was not a finite number.
  std::uint64_t nonfinite_targets = 0;
  // Joint targets left out because the joint had no slew reference.
  std::uint64_t unreferenced_targets = 0;
  // Connect and restore poses refused by pose_fault.
  std::uint64_t poses_refused = 0;
  // Joint readings that were not finite (or not representable as f32) and were
  // published at the joint's last finite reading instead.
  std::uint64_t nonfinite_readings = 0;
  // State frames not published because a joint had no finite reading at all.
  std::uint64_t states_refused = 0;
  // Values of the state frame's applied section (action, target) replaced because
  // they were not finite.
  std::uint64_t nonfinite_applied = 0;
  // RPC requests queued past the per-tick budget, and refused with the queue full.
  std::uint64_t rpc_deferred = 0;
  std::uint64_t rpc_refused = 0;
  // Episode requests refused because the sender held neither the lease nor the
  // active-operator role.
  std::uint64_t episode_requests_refused = 0;
  // Claims that named another robot id than this robot's, left unanswered.
  std::uint64_t claims_for_other_robots = 0;
};

struct FollowerSession {
  std::string session_id;
  std::string robot_id;
  double started_at = 0.0;  // wall-clock milliseconds
};

// What the core enforces: the sanitised safety block and the arm's position envelope.
struct SafetyEnvelope {
  SafetyConfig safety;
  JointLimits limits;
};

// The result of one clamp.
struct ClampResult {
  JointMap target;
  std::vector<LimitEvent> limits;
  // Joints whose target or last applied value was not a finite number: each holds
  // its last applied value (or is left out when that is unknown) instead of moving.
  std::uint64_t nonfinite_held = 0;
  // Joints left out because they had no usable slew reference: absent from
  // `last_applied`, or their last applied value lies outside the position envelope.
  std::uint64_t unreferenced = 0;
};

// Position envelope then slew limit against the last applied target, joint by
// joint in name order. A joint absent from the envelope skips the position step.
// No joint passes without a slew reference: a joint absent from `last_applied`
// (or whose last applied value is outside the envelope) is left out of the
// target and counted in `unreferenced`. Pure.
ClampResult clamp_targets(const Slew& slew, const JointLimits& position_limits,
                          const JointMap& target, const JointMap& last_applied);
// The same into `out`, whose buffers are reused: when `out.target` already holds
// exactly the joints that pass, their values are assigned in place and nothing is
// allocated (joint names of up to 15 characters).
void clamp_targets_into(ClampResult& out, const Slew& slew, const JointLimits& position_limits,
                        const JointMap& target, const JointMap& last_applied);

// What a follower core lets its owner read (statistics reports, the bindings, tests): one
// record of references into the core, valid while the core lives; every member reads the
// core's current value, not a copy taken when the view was made. The core has no lock of its
// own, so a view is read where the core's calls are made: under the runtime's core lock, as
// every other call, and it is not kept past that lock (the references then still point at
// the core, whose next call may change what they read).
struct FollowerCoreView {
  // Safe state and its flags.
  const SafeState& state;
  const SafeStateReason& reason;
  const bool& connected;
  const bool& torque_off;
  const bool& rearm_required;
  const TorqueRequest& torque_request;
  const SafeStateReason& torque_request_reason;
  const std::string& estop_source;
  const bool& announce_requested;

  // Configuration and schema.
  const SafetyConfig& safety;
  const FollowerCfg& cfg;
  const RobotDescriptor& descriptor;
  const std::uint32_t& schema_id;
  const std::string& schema_hash;
  const std::size_t& joint_count;
  const std::vector<std::string>& video_tracks;
  const FollowerSession& session;

  // Lease and operator.
  const std::optional<std::uint32_t>& lease;
  const std::optional<std::string>& lease_holder;
  const std::optional<std::string>& active_operator;

  // Watchdog and tick timing: last_feed is on the watch clock.
  const std::optional<double>& last_feed;
  const double& last_tick;
  const double& tick_jitter_ms;

  // Intake, round trips, remote procedure calls, the peers' statistics.
  const TransportCounters& transport;
  const std::optional<PendingCommand>& pending_command;
  const RttTracker& rtt;
  const RpcRecord& rpc;
  // Requests beyond the per-tick budget, waiting.
  const std::deque<follower_effect::RpcRequest>& rpc_queue;
  // Replies to members without the lease (refusals, pongs) and their requests for the host's
  // handlers: `refused()` counts those dropped because the member's allowance was spent.
  const MemberAllowance& stranger_replies;
  const std::vector<Json>& remote_stats;
  const std::optional<double>& remote_stats_at_ms;

  // Targets and the chunk being played (its rows each in wire order).
  const JointMap& last_applied;
  const JointMap& target;
  const std::optional<std::vector<std::vector<float>>>& active_chunk;
  const std::uint64_t& chunk_row;
  const std::int32_t& applied_seq;

  // Observations, state, labels and statistics.
  const LabelWindow& labels;
  const std::optional<ObservationRecord>& latest_observation;
  const std::optional<StateRecord>& latest_state;
  const JointStatsTable& joint_stats;
  const WindowStats& window_stats;
  const LatencyStats& latency_stats;
  const FollowerCounters& counters;

  // The derived schedule.
  const double& obs_period_s;
  const std::uint64_t& telemetry_every;
  const std::uint64_t& announce_every;
  const std::uint64_t& stats_every;
};

// ---------------------------------------------------------------------------
// The core

class FollowerCore {
 public:
  using Outbox = FollowerOutbox;

  static Result<FollowerCore, FollowerCfgError> create(RobotDescriptor descriptor,
                                                       JointLimits limits, SafetyConfig safety,
                                                       FollowerCfg cfg);

  // ---- safe-state transitions ----------------------------------------------
  Outbox on_connected(const JointMap& pose, double now_s, double wall_ms);
  Outbox check_stall(double now_s);
  Outbox resolve_torque_cut(bool ok, const std::optional<JointMap>& pose);
  void estop(std::string_view source);
  Outbox estop_drain(std::string_view source);
  Outbox clear_estop();
  Outbox arm();
  Outbox on_transport(bool up, std::string_view why);

  // ---- lease and control messages ------------------------------------------
  Outbox on_control(std::string_view sender, const ControlMessage& message,
                    ControlOrigin origin = ControlOrigin::Remote);
  Outbox reply_rpc(std::uint64_t id, std::string_view peer, const RpcOutcome& outcome);
  std::pair<std::uint64_t, Outbox> call_rpc(std::string_view peer, std::string_view method,
                                            Json payload);

  // ---- descriptor announce -------------------------------------------------
  std::string announce(const AnnounceInput& input, double now_ms);
  void set_video_tracks(std::vector<std::string> labels) { video_tracks_ = std::move(labels); }

  // ---- frames, tick, clamp, state ------------------------------------------
  //
  // `now_s` is the session clock (stamps, staleness, schedule); `mono_s` is the
  // machine's monotonic clock. The command watchdog runs on a watch clock that
  // advances by the larger of the two clocks' steps, so it keeps running while a
  // host-driven session clock stands still.
  Outbox on_frame(std::string_view peer, std::string_view bytes, double now_s, double mono_s);

  // One control period into `out`, whose buffers (the target map, the effect, message and
  // label vectors) are cleared and reused: a steady commanding tick allocates nothing.
  void tick(double now_s, double mono_s, TickOutput& out);

  // Why a pose read back from the arm (at connect or after a torque restore) cannot
  // become the clamp's reference: a joint of the schema missing, a value that is
  // not finite, or a value outside the position envelope. nullopt when usable.
  std::optional<std::string> pose_fault(const JointMap& pose) const;

  // Whether an episode request ("ep_req") from `sender` may act: only the lease
  // holder and the active operator may. A refusal is counted.
  bool admit_episode_request(std::string_view sender);

  std::pair<std::optional<AppliedRecord>, Outbox> apply_targets(bool write_ok, double applied_mono,
                                                                double applied_ts);
  // The same with the outbox appended to `out` (its buffers reused); returns the
  // record, kept by the core until the next write, or null when nothing was pending.
  // The host's "Applied" event carries its own copy of the record: that copy is the
  // one allocation of a steady commanding write.
  const AppliedRecord* apply_targets(bool write_ok, double applied_mono, double applied_ts,
                                     Outbox& out);

  PublishOutput publish_state(const JointMap& joints, const std::optional<ArmTelemetry>& telemetry,
                              std::span<const CameraSnapshot> frames, double now_s, double wall_ms);
  // The same into `out`, whose buffers are reused (its outbox is cleared first).
  void publish_state(const JointMap& joints, const std::optional<ArmTelemetry>& telemetry,
                     std::span<const CameraSnapshot> frames, double now_s, double wall_ms,
                     PublishOutput& out);
  std::pair<std::vector<Label>, Outbox> flush_labels();

  // ---- runtime bookkeeping -------------------------------------------------
  void store_link(const LinkSnapshot& link) { intake_.transport.link = link; }
  void count_episode() noexcept { ++counters_.episodes; }
  void count_telemetry_error() noexcept { ++counters_.telemetry_errors; }

  // ---- read access (statistics reports, bindings, tests) -------------------
  // Everything the core keeps that its owner may read, in one record of references: see
  // FollowerCoreView for when it may be read.
  FollowerCoreView view() const noexcept;

 private:
  FollowerCore(RobotDescriptor descriptor, JointLimits limits, SafetyConfig safety,
               FollowerCfg cfg);

  // Steps used only inside the core.
  IntakeOutcome intake_frame(std::string_view peer, std::span<const std::uint8_t> bytes,
                             std::uint64_t now_us);
  std::vector<Label> emit_labels(std::vector<Label> labels);

  struct PendingApplied {
    std::optional<std::uint64_t> observation_id;
    std::optional<double> observation_capture_s;
    std::optional<std::uint64_t> observation_id_local;
    std::optional<std::uint64_t> command_id;
    std::vector<LimitEvent> limits;
    std::optional<std::uint32_t> chunk_row;
    JointMap applied;
  };

  // Provenance of the newest accepted command or chunk.
  struct Provenance {
    bool fresh = false;
    double one_way_ms = 0.0;
    double recv_s = 0.0;
    std::optional<std::uint64_t> command_id;
    std::optional<std::uint64_t> observation_id;
    std::optional<double> lead_ms;
    std::optional<double> send_ms;
  };

  Outbox drain();
  void push(FollowerEffect effect) { outbox_.effects.push_back(std::move(effect)); }
  bool starvation_cut() const noexcept {
    return envelope_.safety.on_starvation == FailsafeAction::TorqueOff;
  }

  void set_safe_state(SafeState state, SafeStateReason reason);
  void enter_safe(bool cut, SafeStateReason reason);
  void enter_holding(SafeStateReason reason);  // direct HOLDING entry, refused while torque is off
  void promote_if_ready();

  void grant_lease(std::string_view participant);
  std::uint32_t mint_lease(std::string_view participant) const;
  void send_grant(std::uint32_t lease, std::string_view holder);
  void queue_control_reply(Json value);
  // Queues a reply to `member`: always for the lease holder, otherwise only within the
  // member's allowance (stranger_replies_); false when it was dropped.
  bool reply_to(std::string_view member, Json value);
  // Whether `member` may cost the follower a reply or a handler call now: the lease holder
  // always may, anyone else within its allowance.
  bool within_allowance(std::string_view member);
  bool holds_lease(std::string_view member) const noexcept {
    return lease_holder_ && *lease_holder_ == member;
  }
  void release_lease(std::string_view why);
  void release_holder_left(std::string_view why);
  void reset_command_stream();
  void set_active_operator(std::string_view identity);
  bool may_hand_over(std::string_view sender, ControlOrigin origin) const;
  void handle_rpc(std::string_view sender, const RpcEnvelope& envelope);

  std::optional<CommandRow> run_command(PendingCommand command, double now_s);
  std::optional<CommandRow> start_chunk(PendingChunk chunk, double now_s);
  void play_chunk(double now_s);
  void accept_provenance(std::uint32_t seq, double one_way_ms, std::uint64_t recv_us,
                         std::optional<std::uint64_t> command_id,
                         std::optional<std::uint64_t> observation_id, std::optional<double> lead_ms,
                         std::optional<double> send_ms, double now_s);
  void build_pending_applied(const JointMap& clamped, const std::vector<LimitEvent>& limits);
  const AppliedRecord* record_applied(bool write_ok, double applied_mono, double applied_ts);
  // Moves the outbox to the end of the given buffers; the core keeps the emptied
  // buffers of the caller in exchange when those were empty.
  void drain_into(std::vector<FollowerEffect>& effects, std::vector<OutMessage>& messages);
  void pack_into(std::vector<float>& out, const JointMap& joints) const;
  void install_pose(const JointMap& pose);
  double advance_watch(double now_s, double mono_s);

  // The steps of tick, called in this order.
  static void clear_tick_output(TickOutput& out);
  void time_tick(double now_s);
  void check_watchdog(double watch);
  void take_input(double now_s, TickOutput& out);
  void clamp(TickOutput& out);
  void schedule(double now_s, TickOutput& out);
  void queue_round_trip(double now_s);

  // The steps of publish_state, called in this order.
  bool publish_joints(const JointMap& joints);
  const ObservationRecord& mint_observation(std::span<const CameraSnapshot> frames, double now_s,
                                            double wall_ms, std::uint64_t state_us,
                                            std::uint32_t state_seq);
  void track_joints(const JointMap& joints, const JointMap& load, const JointMap& temp_c);
  const StateRecord& fill_state(double wall_ms, double now_s, std::uint64_t state_us,
                                std::uint32_t state_seq, const JointMap& load,
                                const JointMap& temp_c);
  void fill_state_frame(const ObservationRecord& observation, const StateRecord& state,
                        const JointMap& load, const JointMap& temp_c);
  void fill_frame_telemetry(const JointMap& load, const JointMap& temp_c);
  void fill_frame_timing();
  void fill_frame_applied();
  void admit_rpc(follower_effect::RpcRequest request);
  void release_rpcs();
  double half_rtt_s();
  void set_target_from_wire(const std::vector<float>& a, const std::vector<float>* b, double f);

  // Configuration and schema.
  SafetyEnvelope envelope_;
  FollowerCfg cfg_;
  RobotDescriptor descriptor_;
  WireSchema schema_;
  std::string schema_hash_;
  std::vector<std::string> joint_names_;                         // wire order
  std::map<std::string, std::size_t, std::less<>> joint_index_;  // name -> wire index

  // Watchdog and timing. last_feed_ is on the watch clock.
  std::optional<double> last_feed_;
  double watch_s_ = 0.0;
  std::optional<double> watch_last_now_;
  std::optional<double> watch_last_mono_;
  std::optional<double> last_tick_ms_;
  double period_ms_ = 10.0;
  double tick_jitter_ms_ = 0.0;
  double last_tick_ = 0.0;

  // Intake and pending inputs.
  FrameIntake intake_;
  RttTracker rtt_;
  std::optional<PendingCommand> pending_command_;
  std::optional<PendingChunk> pending_chunk_;
  std::vector<Json> remote_stats_;
  std::optional<double> remote_stats_at_ms_;
  StatsParts remote_stats_parts_;                       // a report in parts under way
  std::string remote_stats_sender_;                     // whose parts those are
  std::uint64_t half_rtt_version_ = ~std::uint64_t{0};  // pongs matched when half_rtt_s_ was taken
  double half_rtt_s_ = 0.0;

  // Command provenance and statistics.
  Provenance provenance_;
  std::int32_t applied_seq_ = -1;
  // The newest accepted command or chunk whose target has not reached the arm yet:
  // it becomes applied_seq_ when a tick clamps a target for writing.
  std::optional<std::uint32_t> unapplied_seq_;
  WindowStats window_stats_;
  LatencyStats latency_stats_;
  JointStatsTable joint_stats_;

  // Targets and records.
  JointMap last_applied_;
  JointMap target_;
  // The write the tick clamped for, until apply_targets; its buffers are reused.
  PendingApplied pending_applied_;
  bool has_pending_applied_ = false;
  ClampResult clamp_;  // the tick's clamp, buffers reused
  std::optional<AppliedRecord> last_applied_record_;
  std::optional<std::vector<std::vector<float>>> active_chunk_;
  double chunk_row_interval_s_ = 0.0;
  double chunk_started_s_ = 0.0;
  std::uint64_t chunk_row_ = 0;

  // Observations, state and labels.
  ObservationLog observations_;
  LabelWindow labels_{30.0};
  std::optional<ObservationRecord> latest_observation_;
  std::optional<StateRecord> latest_state_;
  std::optional<ArmTelemetry> telemetry_;
  std::uint64_t next_observation_id_ = 1;
  std::uint64_t next_state_seq_ = 1;
  std::vector<std::string> video_tracks_;

  // Lease, operator, RPC.
  std::optional<std::uint32_t> lease_;
  std::optional<std::string> lease_holder_;
  std::optional<std::string> active_operator_;
  std::uint64_t grant_counter_ = 0;
  std::uint64_t lease_salt_ = 0;
  RpcRecord rpc_;
  std::string estop_source_ = "manual";

  // Session and schedule.
  FollowerSession session_;
  double vepoch_ = 0.0;
  double vepoch_wall_ = 0.0;
  double obs_period_s_ = 1.0;
  std::uint64_t telemetry_every_ = 1;
  double next_obs_at_ = 0.0;
  std::uint64_t tick_count_ = 0;
  std::uint64_t obs_count_ = 0;
  std::uint64_t announce_every_ = 1;
  double last_forced_announce_ = 0.0;  // set to -infinity at construction
  std::uint64_t stats_every_ = 0;

  // Counters.
  FollowerCounters counters_;

  // What answering members without the lease may cost.
  MemberAllowance stranger_replies_{kStrangerReplies};

  // RPC requests beyond the per-tick budget wait here: the lease holder's first, each
  // group oldest first.
  std::deque<follower_effect::RpcRequest> rpc_queue_;
  std::size_t rpc_admitted_this_tick_ = 0;

  // The newest finite reading of each joint, for state frames.
  JointMap last_reading_;
  // Buffers of the state frame, reused from one observation to the next.
  std::vector<double> published_values_;
  std::vector<char> published_present_;
  StateFrame state_frame_;

  // Safe state and flags.
  Outbox outbox_;
  TorqueRequest torque_request_ = TorqueRequest::None;
  SafeStateReason torque_request_reason_ = SafeStateReason::Starvation;
  bool rearm_required_ = false;
  bool torque_off_ = false;
  bool compensating_cut_ = false;  // a Cut requested because a restore did not complete
  bool reference_lost_ = false;    // the pose is unknown: no promotion until a restore
  bool connected_ = false;
  bool deadman_held_ = false;
  bool announce_requested_ = false;
  SafeState state_ = SafeState::Disconnected;
  SafeStateReason reason_ = SafeStateReason::None;
};

inline FollowerCoreView FollowerCore::view() const noexcept {
  return FollowerCoreView{.state = state_,
                          .reason = reason_,
                          .connected = connected_,
                          .torque_off = torque_off_,
                          .rearm_required = rearm_required_,
                          .torque_request = torque_request_,
                          .torque_request_reason = torque_request_reason_,
                          .estop_source = estop_source_,
                          .announce_requested = announce_requested_,
                          .safety = envelope_.safety,
                          .cfg = cfg_,
                          .descriptor = descriptor_,
                          .schema_id = schema_.schema_id,
                          .schema_hash = schema_hash_,
                          .joint_count = schema_.joint_count,
                          .video_tracks = video_tracks_,
                          .session = session_,
                          .lease = lease_,
                          .lease_holder = lease_holder_,
                          .active_operator = active_operator_,
                          .last_feed = last_feed_,
                          .last_tick = last_tick_,
                          .tick_jitter_ms = tick_jitter_ms_,
                          .transport = intake_.transport,
                          .pending_command = pending_command_,
                          .rtt = rtt_,
                          .rpc = rpc_,
                          .rpc_queue = rpc_queue_,
                          .stranger_replies = stranger_replies_,
                          .remote_stats = remote_stats_,
                          .remote_stats_at_ms = remote_stats_at_ms_,
                          .last_applied = last_applied_,
                          .target = target_,
                          .active_chunk = active_chunk_,
                          .chunk_row = chunk_row_,
                          .applied_seq = applied_seq_,
                          .labels = labels_,
                          .latest_observation = latest_observation_,
                          .latest_state = latest_state_,
                          .joint_stats = joint_stats_,
                          .window_stats = window_stats_,
                          .latency_stats = latency_stats_,
                          .counters = counters_,
                          .obs_period_s = obs_period_s_,
                          .telemetry_every = telemetry_every_,
                          .announce_every = announce_every_,
                          .stats_every = stats_every_};
}

}  // namespace teleop

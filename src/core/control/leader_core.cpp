// Leader core: construction, the per-tick command step, action chunks and the
// control messages the operator writes.
#include "core/control/leader_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/control/stats_reports.hpp"
#include "core/numeric.hpp"

namespace teleop {

namespace {

// Read and send durations travel as u16 microseconds; 65535 means absent.
std::uint16_t clamp_u16_us(double us) noexcept {
  // NaN has to be tested by name: it fails both comparisons, so it would otherwise reach the
  // integer cast, where converting it is undefined.
  if (std::isnan(us) || us <= 0.0) return 0;
  // Stops one below the absent marker, so a long but real duration is not read as missing: 70 ms
  // is 70000 us and becomes 65534.
  if (us >= 65534.0) return 65534;
  return static_cast<std::uint16_t>(us);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

// Looks at every entry of the map, also joints the descriptor does not name, whereas
// first_out_of_range passes over those.
bool any_non_finite(const JointMap& joints) {
  return std::any_of(joints.begin(), joints.end(),
                     [](const auto& kv) { return !std::isfinite(kv.second); });
}

// The first descriptor joint (key order) whose value would become a 32-bit infinity.
std::optional<std::string> first_out_of_range(const RobotDescriptor& descriptor,
                                              const JointMap& joints) {
  for (const auto& [name, value] : joints) {
    // This is false for NaN and infinity too, so callers test for non-finite values first to tell
    // the two cases apart.
    if (fits_f32(value)) continue;
    for (const auto& group : descriptor.groups) {
      if (std::find(group.names.begin(), group.names.end(), name) != group.names.end()) return name;
    }
  }
  return std::nullopt;
}

}  // namespace

bool fits_f32(double value) noexcept {
  if (!std::isfinite(value)) return false;
  // Doubles at or beyond FLT_MAX plus half its last step round to infinity.
  constexpr double kLimit = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  // The comparison is strict because a value exactly halfway between FLT_MAX and 2^128 rounds to
  // even, which is infinity. Doubles slightly above FLT_MAX still pass, as they round back down to
  // it.
  return std::fabs(value) < kLimit;
}

std::string LeaderCommandError::message() const {
  switch (kind) {
    case Kind::NoLease:
      return "no lease: claim control first";
    case Kind::EmptyChunk:
      return "an action chunk needs at least one row";
    case Kind::MissingJoints:
      return "row is missing joints: " + quoted_list(joints);
    case Kind::NonFinite:
      return "row has a non-finite value for joint " +
             (joints.empty() ? std::string() : joints.front());
    case Kind::OutOfRange:
      return "row value for joint " + (joints.empty() ? std::string() : joints.front()) +
             " does not fit in a 32-bit float";
  }
  // Reached only by a kind outside the enumerators, since every case above returns.
  return {};
}

LeaderCore::LeaderCore(RobotDescriptor descriptor, LeaderCoreConfig config)
    : config_(config),
      descriptor_(std::move(descriptor)),
      rtt_(config.ping_hz > 0.0 ? config.ping_hz : 0.0) {
  // Reads the member, not the parameter, which the initializer list has already moved from.
  schema_hash_ = compute_schema_hash(descriptor_);
  schema_id_ = compute_schema_id(descriptor_);
  joint_count_ = teleop::joint_count(descriptor_);
}

Result<LeaderCore, DescriptorError> LeaderCore::create(RobotDescriptor descriptor,
                                                       LeaderCoreConfig config) {
  // Joint names are checked before the private constructor runs, so the schema hash, id and joint
  // count are derived only from a descriptor that passed.
  if (auto valid = validate_joint_names(descriptor); !valid) return err(valid.error());
  return LeaderCore(std::move(descriptor), config);
}

// Leaves an empty outbox behind, so each event and message is handed back once.
LeaderOutbox LeaderCore::take_outbox() { return std::exchange(out_, LeaderOutbox{}); }

void LeaderCore::queue_frame(std::string bytes, Lane lane) {
  out_.messages.push_back({lane, std::move(bytes)});
}

void LeaderCore::queue_control(Json message) {
  out_.messages.push_back(OutMessage::json(Lane::Control, std::move(message)));
}

// Queues at most one command, then a heartbeat, statistics and pings as each falls due, and
// returns them with whatever earlier operations left in the outbox. `now` is in seconds and must
// share a clock with send_chunk, whose deadline is compared with it here.
LeaderOutbox LeaderCore::tick(const std::optional<JointMap>& reading, double now) {
  const std::uint64_t now_us = secs_to_us(now);

  // Commands need a lease and a pressed deadman, and they wait while a chunk plays out. Five rows
  // 0.1 s apart sent at 10.0 set the deadline to 10.4, so ticks before that send no command,
  // though heartbeats go on.
  const bool gate =
      lease_.has_value() && deadman_ && (!chunk_deadline_ || !(now < *chunk_deadline_));
  if (gate) {
    chunk_deadline_.reset();
    // A bad reading is refused whole, before the sequence number or command id is touched, so a
    // refusal leaves no gap in either. The event is raised on every refused tick.
    if (!reading || any_non_finite(*reading) || first_out_of_range(descriptor_, *reading)) {
      counters_.commands_refused += 1;
      raise(leader_event::CommandRefused{});
    } else if (auto missing = missing_joints(descriptor_, *reading); !missing.empty()) {
      counters_.ticks_missing_joints += 1;
      // The counter grows on every such tick, but the event is raised only while this flag is
      // clear, so a joint that stays absent does not flood the outbox.
      if (!missing_reported_) {
        missing_reported_ = true;
        raise(leader_event::MissingJoints{std::move(missing)});
      }
    } else {
      // Chunks advance the same counter in send_chunk, so commands and chunks form one sequence.
      seq_ += 1;  // unsigned: wraps at 2^32
      last_command_us_ = now_us;
      CommandFrame command;
      command.seq = seq_;
      command.sent_us = now_us;
      // The echoed observation wins; the latest one is used only when no echo is set, and the
      // field stays empty when neither is known.
      command.observation_id = echo_observation_id_ ? echo_observation_id_ : latest_observation_id_;
      command.command_id = next_command_id_++;
      command.lease = lease_;
      command.lead_us = lead_us_;
      command.send_us = send_us_;
      command.values = pack_joints(descriptor_, *reading);
      queue_frame(encode_command(WireSchema{schema_id_, joint_count_}, command), Lane::Unreliable);
      counters_.commands_sent += 1;
    }
  }

  // Heartbeat: a late one (by less than a period) keeps the cadence, a later one restarts it.
  if (!next_heartbeat_s_ || !(now < *next_heartbeat_s_)) {
    const double period =
        1.0 / static_cast<double>(std::max<std::uint32_t>(config_.heartbeat_hz, 1));
    // At 10 Hz with a heartbeat due at 5.00, a tick at 5.03 sets the next to 5.10, so small delays
    // do not add up. A tick at 5.25 sets it to 5.35 rather than sending a burst to catch up.
    if (next_heartbeat_s_ && now < *next_heartbeat_s_ + period) {
      next_heartbeat_s_ = *next_heartbeat_s_ + period;
    } else {
      next_heartbeat_s_ = now + period;
    }
    HeartbeatFrame heartbeat;
    heartbeat.lease = lease_;
    heartbeat.deadman = deadman_;
    heartbeat.sent_us = now_us;
    queue_frame(encode_heartbeat(heartbeat), Lane::Unreliable);
  }

  if (config_.stats_hz > 0.0) {
    stats_ticks_ += 1;
    // The cadence counts ticks, not time: 60 ticks and 2 reports per second give a report every 30
    // ticks. A statistics rate above the tick rate can round to 0, and the floor of 1 then means
    // every tick.
    const double ratio = round_dp(static_cast<double>(config_.publish_hz) / config_.stats_hz, 0);
    const std::uint64_t every = std::max<std::uint64_t>(saturating_cast<std::uint64_t>(ratio), 1);
    if (stats_ticks_ >= every) {
      stats_ticks_ = 0;
      // In parts of one packet each, as the robot's: a lost packet loses one part, and no
      // message of several packets waits to be whole in front of the commands.
      for (auto& part : stats_frames(now * 1000.0)) queue_frame(std::move(part), Lane::Unreliable);
    }
  }

  for (auto& frame : rtt_.tick(now)) queue_frame(std::move(frame), Lane::Unreliable);
  return take_outbox();
}

std::string LeaderCore::stats_frame(double ts_ms) const {
  const std::vector<Json> reports = leader_report(*this, ts_ms);
  return encode_json_frame(FrameKind::Stats, stats_frame_body(reports, ts_ms));
}

std::vector<std::string> LeaderCore::stats_frames(double ts_ms) const {
  return stats_report_frames(leader_report(*this, ts_ms), ts_ms);
}

void LeaderCore::record_lead(std::optional<double> read_ms) {
  if (!read_ms) {
    // Clears only the value the next commands carry; the maximum, window and sample count keep
    // their history.
    lead_us_.reset();
    return;
  }
  const double x = *read_ms;
  lead_us_ = clamp_u16_us(x * 1000.0);
  lead_.last_lead_ms = x;
  lead_.lead_samples += 1;
  if (x > lead_.lead_max_ms) lead_.lead_max_ms = x;
  lead_.lead_window_ms.push_back(x);
}

// Every row is checked before any state changes, so an error leaves the sequence, command id,
// deadline and outbox as they were.
Result<LeaderOutbox, LeaderCommandError> LeaderCore::send_chunk(
    const std::vector<JointMap>& rows, double row_dt, std::optional<std::uint64_t> in_reply_to,
    double now) {
  using Kind = LeaderCommandError::Kind;
  if (!lease_) return err(LeaderCommandError{Kind::NoLease, {}});
  if (rows.empty()) return err(LeaderCommandError{Kind::EmptyChunk, {}});
  for (const auto& row : rows) {
    // Missing joints are reported before bad values within a row, and an earlier row's error hides
    // those of later rows.
    if (auto missing = missing_joints(descriptor_, row); !missing.empty()) {
      return err(LeaderCommandError{Kind::MissingJoints, std::move(missing)});
    }
    for (const auto& [name, value] : row) {
      if (!std::isfinite(value)) return err(LeaderCommandError{Kind::NonFinite, {name}});
    }
    if (auto name = first_out_of_range(descriptor_, row)) {
      return err(LeaderCommandError{Kind::OutOfRange, {std::move(*name)}});
    }
  }

  const std::uint64_t now_us = secs_to_us(now);
  seq_ += 1;
  last_command_us_ = now_us;
  ChunkFrame chunk;
  chunk.seq = seq_;
  chunk.sent_us = now_us;
  // An explicit reply id takes precedence over the ids tick uses.
  chunk.observation_id = in_reply_to            ? in_reply_to
                         : echo_observation_id_ ? echo_observation_id_
                                                : latest_observation_id_;
  chunk.command_id = next_command_id_++;
  chunk.lease = lease_;
  // At least one microsecond; a NaN interval gives 1.
  const double dt_floor = std::isnan(row_dt) ? 0.000001 : std::max(row_dt, 0.000001);
  // An interval of 0.02 s becomes 20000; one too long for 32 bits saturates instead of wrapping.
  chunk.row_interval_us = saturating_cast<std::uint32_t>(dt_floor * 1'000'000.0);
  const std::size_t sent_rows = std::min<std::size_t>(rows.size(), 65535);
  chunk.rows.reserve(sent_rows);
  for (std::size_t i = 0; i < sent_rows; ++i)
    chunk.rows.push_back(pack_joints(descriptor_, rows[i]));
  queue_frame(encode_chunk(WireSchema{schema_id_, joint_count_}, chunk), Lane::Reliable);
  counters_.chunks_sent += 1;

  const double dt = std::isnan(row_dt) ? 0.0 : std::max(row_dt, 0.0);
  // The hold ends when the last row is due, not one interval after it, so a single-row chunk gives
  // `now` and does not delay the next tick's command. The subtraction cannot wrap, because empty
  // chunks were refused above.
  chunk_deadline_ = now + dt * static_cast<double>(rows.size() - 1);
  return take_outbox();
}

Json LeaderCore::claim_message(std::optional<std::string_view> robot_id) {
  Json claim{{"op", "claim"}};
  // An empty id counts as none, so the claim then names no robot.
  if (robot_id && !robot_id->empty()) claim["robot_id"] = std::string(*robot_id);
  return claim;
}

LeaderOutbox LeaderCore::request_claim(std::optional<std::string_view> robot_id) {
  queue_control(claim_message(robot_id));
  return take_outbox();
}

LeaderOutbox LeaderCore::request_estop() {
  queue_control(Json{{"op", "estop"}});
  return take_outbox();
}

LeaderOutbox LeaderCore::request_release() {
  // The lease is cleared as it is read, so a second release queues no message and tick stops
  // sending commands at once. Pending events are still returned.
  if (auto held = std::exchange(lease_, std::nullopt)) {
    queue_control(Json{{"lease", format_lease(*held)}, {"op", "release"}});
  }
  return take_outbox();
}

LeaderOutbox LeaderCore::request_active_operator(std::string_view identity) {
  queue_control(Json{{"op", "set_active_operator"}, {"operator", std::string(identity)}});
  return take_outbox();
}

std::pair<std::uint64_t, LeaderOutbox> LeaderCore::call_rpc(std::string_view peer,
                                                            std::string_view method, Json payload) {
  RpcCall call = rpc_.client.call(peer, method, std::move(payload));
  queue_control(std::move(call.request));
  // Only the request was moved out of the call, so its id is still valid here.
  return {call.id, take_outbox()};
}

}  // namespace teleop

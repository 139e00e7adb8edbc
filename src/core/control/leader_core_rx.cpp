// Leader core: the robot's frames and notices, the follower view, alignment and
// the deadman, and the video/state join entry points.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/control/leader_core.hpp"
#include "core/numeric.hpp"
#include "core/protocol/announce.hpp"

namespace teleop {

namespace {

// The window covers the newest number and the 255 before it. A number's place is its value modulo
// 256, so each place is reused once the window has moved on by 256.
constexpr std::size_t kSeqWindowBits = 256;

// Shortest decimal form without an exponent ("5", "0.25").
std::string shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Room for the longest fixed forms: the largest doubles take 309 digits, and 5e-324 takes 326
  // characters ("0.", 323 zeros and the 5).
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) return format_f64(value);
  return std::string(buf, res.ptr);
}

}  // namespace

// ---- sequence window ---------------------------------------------------------

bool SeqWindow::observe(std::uint32_t s32) {
  // Signed and wider than the wire's number, so the differences below cannot wrap and a negative
  // highest can mean that nothing was seen yet. Numbers are compared plainly: a sender that starts
  // again from 0 looks old until reset_epoch puts in a new window.
  const auto s = static_cast<std::int64_t>(s32);
  auto set_bit = [this](std::uint64_t v, bool on) {
    const std::uint64_t mask = std::uint64_t{1} << (v % 64);
    // Number 300 has 300 % 256 = 44, so it lives in word 0 at bit 44.
    auto& word = missing_bits[(v % kSeqWindowBits) / 64];
    word = on ? (word | mask) : (word & ~mask);
  };
  if (highest >= 0 && s <= highest) {
    const std::int64_t d = highest - s;
    // A repeat of the highest changes nothing. A number 256 or more behind has lost its place to a
    // newer one, so touching the bit would spoil that one's mark; it stays counted as missing.
    if (d == 0 || d >= static_cast<std::int64_t>(kSeqWindowBits)) return false;
    const auto u = static_cast<std::uint64_t>(s);
    // A set bit means the number was skipped and counted as missing. Its late arrival takes it off
    // the count, and clearing the bit keeps a second copy from doing so again.
    if (bit(u)) {
      set_bit(u, false);
      if (missing > 0) missing -= 1;
    }
    return false;
  }
  advanced += 1;
  if (highest >= 0 && s > highest + 1) {
    // With highest at 10 and s at 14, the numbers 11, 12 and 13 are added. The first number seen
    // opens no gap, whatever its value.
    missing += static_cast<std::uint64_t>(s - highest - 1);
    // After a long jump only the 255 numbers below s can be marked. From 10 to 1000, missing grows
    // by 989 but the marks start at 745; the older ones can no longer be taken off the count.
    const std::int64_t from =
        std::max(highest + 1, s - static_cast<std::int64_t>(kSeqWindowBits - 1));
    for (std::int64_t v = from; v < s; ++v) set_bit(static_cast<std::uint64_t>(v), true);
  }
  // The place may still carry the mark of the number 256 below s, so it is cleared before s
  // becomes the highest.
  set_bit(static_cast<std::uint64_t>(s), false);
  highest = s;
  return true;
}

// ---- errors ------------------------------------------------------------------

std::string AlignmentError::message() const {
  if (kind == Kind::NoFollowerState) {
    return "cannot arm: no follower state received yet, so the pose difference is unknown";
  }
  char diff[64];
  // The sign is printed for positive values too, as it tells which way the leader is off: a
  // difference of 12.34 with limit 5 reads "+12.3 (limit 5)".
  std::snprintf(diff, sizeof diff, "%+.1f", difference);
  return "cannot arm: " + joint + " differs by " + diff + " (limit " + shortest(limit) +
         "). Move the leader to match the follower first.";
}

// ---- frames ------------------------------------------------------------------

LeaderOutbox LeaderCore::on_frame(std::string_view from, std::string_view frame, double now,
                                  double now_wall_ms) {
  // Decoding uses the schema id and joint count that on_announce set last, so a frame laid out for
  // another descriptor is turned away here and reaches no handler.
  auto decoded = decode_frame(WireSchema{schema_id_, joint_count_}, frame);
  if (!decoded) {
    // A frame of unknown kind still counts as received, in frames and octets. Every other decoding
    // error counts only as a schema rejection and stays out of the received totals.
    if (decoded.error().kind == WireError::Kind::UnknownKind) {
      transport_.frames_received += 1;
      transport_.octets_received += frame.size();
      transport_.frames_unrecognised_kind += 1;
      raise(leader_event::FrameRejected{"unknown"});
    } else {
      transport_.frames_rejected_schema += 1;
      raise(leader_event::FrameRejected{"schema"});
    }
    return take_outbox();
  }
  transport_.frames_received += 1;
  transport_.octets_received += frame.size();

  Frame& f = *decoded;
  if (auto* state = std::get_if<Boxed<StateFrame>>(&f)) {
    on_state(**state, now, now_wall_ms);
  } else if (auto* announce = std::get_if<DescriptorFrame>(&f)) {
    on_announce(from, announce->value);
  } else if (auto* stats = std::get_if<StatsFrame>(&f)) {
    // A report in parts is taken once its last part comes and every part is held.
    if (auto reports = remote_stats_parts_.add(stats->value, frame.size())) {
      // The new reports replace the earlier ones as a whole, stamped with the wall time at which
      // the last part came.
      remote_stats_ = std::move(*reports);
      remote_stats_at_ms_ = now_wall_ms;
      raise(leader_event::RemoteStats{});
    }
  } else if (auto* ping = std::get_if<PingFrame>(&f)) {
    rtt_.on_ping(ping->t_us, now);
  } else if (auto* pong = std::get_if<PongFrame>(&f)) {
    rtt_.on_pong(from, pong->echo_us, pong->hold_us, now);
  }
  // Commands, heartbeats, events, chunks and labels are not for the operator side.
  return take_outbox();
}

// Passes a state through three gates before any of its values are kept: sequence number, joints
// that unpack, and a newer observation id. The window sees every state frame first, so one that is
// dropped later is not also counted as lost.
void LeaderCore::on_state(const StateFrame& state, double now, double now_wall_ms) {
  const bool advanced = state_window_.observe(state.state_seq);
  if (!state.observation_id) return;
  auto joints = unpack_joints(descriptor_, state.joints);
  if (!joints) return;
  counters_.state_frames += 1;
  const std::uint64_t oid = *state.observation_id;
  // Both the sequence number and the observation id must move on. A late frame may fill its gap in
  // the window but must not turn the follower view back: observation 7 after 8 is stale even under
  // a newer sequence number.
  if (!advanced || (latest_observation_id_ && oid <= *latest_observation_id_)) {
    counters_.state_frames_stale += 1;
    raise(leader_event::StateStale{});
    return;
  }
  latest_observation_id_ = oid;
  follower_joints_ = std::move(*joints);
  latest_state_t_us_ = state.t_us;
  std::optional<double> age;
  // Capture stamps are microseconds since the announced epoch, which is in wall-clock
  // milliseconds. With an epoch of 1000 and t_us 2500000 the capture was at 3500 ms, so at 3540
  // the age is 40 ms. Without an epoch the age stays empty.
  if (vepoch_wall_ms_)
    age = now_wall_ms - (static_cast<double>(state.t_us) / 1000.0 + *vepoch_wall_ms_);
  raise(leader_event::StateAccepted{oid, age});
  applied_seq_ = static_cast<std::int32_t>(state.applied_seq);  // all ones reads as -1
  follower_safe_state_ = std::string(safe_state_text(state.safe_state).value_or(""));
  // An e-stop (from any station) released this operator's lease on the robot: commanding
  // stops at once, and control is claimed anew once the e-stop is cleared.
  if (state.safe_state == static_cast<std::uint8_t>(SafeState::Estopped))
    lose_lease(kRefusalEstopped);
  // A frame without timing leaves the previous figures standing.
  if (state.timing) {
    remote_timing_.control_g2g_ms = state.timing->glass_to_glass_ms;
    remote_timing_.teleop_latency_ms = state.timing->teleop_latency_ms;
    remote_timing_.wire_ms = state.timing->wire_ms;
  }
  // Only accepted states get this far, so within an epoch the join receives them in rising order
  // of observation id.
  if (join_) join_->add_state(state.t_us, oid, follower_joints_, secs_to_us(now));
}

void LeaderCore::on_announce(std::string_view from, const Json& body) {
  // Only the adopted robot's frames reach the core, so the announcer is the robot.
  robot_participant_ = std::string(from);
  Announce announce = read_announce(body);

  if (announce.safety) robot_watchdog_s_ = announce.safety->watchdog_timeout_s;
  // Descriptor, schema id and joint count must change together: on_frame decodes with the last two
  // and on_state unpacks with the first. A descriptor whose names do not pass leaves all three as
  // they were.
  if (announce.descriptor && validate_joint_names(*announce.descriptor)) {
    announced_robot_id_ = announce.descriptor->robot_id;
    descriptor_ = std::move(*announce.descriptor);
    schema_id_ = compute_schema_id(descriptor_);
    joint_count_ = teleop::joint_count(descriptor_);
    raise(leader_event::DescriptorAdopted{compute_schema_hash(descriptor_)});
  }

  if (announce.vtracks) {
    camera_labels_ = announce.camera_labels();
    if (join_) {
      for (const auto& label : camera_labels_) join_->note_camera(label);
    }
  }

  if (announce.vepoch_wall) {
    const double v = *announce.vepoch_wall;
    // The reset comes before the new epoch is stored and only when the value differs, so repeated
    // announcements of the same epoch cost nothing. The first one has no predecessor and resets
    // nothing.
    if (vepoch_wall_ms_ && !(*vepoch_wall_ms_ == v)) reset_epoch();
    vepoch_wall_ms_ = v;
  }

  // A body that is not an object (a descriptor in array form) names neither.
  lease_holder_ = std::move(announce.lease_holder);
  note_active_operator(std::move(announce.active_operator));
}

// Lease and deadman go together, so a later grant does not resume motion until arm_deadman is
// called with a press again. Without a lease nothing happens: a robot that reports its e-stop in
// every state raises one refusal, not one per frame.
void LeaderCore::lose_lease(std::string_view reason) {
  if (!lease_) return;
  lease_.reset();
  deadman_ = false;
  chunk_deadline_.reset();
  last_refusal_ = std::string(reason);
  raise(leader_event::ControlRefused{std::string(reason)});
}

// Drops all that is tied to the old epoch. If the old observation id or window were kept, on_state
// would take the restarted, lower numbers for stale ones. Descriptor, camera labels and follower
// joints stay.
void LeaderCore::reset_epoch() {
  counters_.epoch_resets += 1;
  latest_observation_id_.reset();
  echo_observation_id_.reset();
  latest_state_t_us_.reset();
  newest_row_.reset();
  applied_seq_ = -1;
  state_window_ = SeqWindow{};
  if (join_) join_->reset_epoch();
  lease_.reset();
  deadman_ = false;
}

// ---- notices -----------------------------------------------------------------

std::optional<LeaseNotice> parse_lease_notice(const Json& message, std::string_view own_id) {
  // A message that names another participant is not for this operator; one that names nobody is
  // taken. Unknown operations and malformed fields give no notice at all.
  if (!message.is_object()) return std::nullopt;
  if (auto participant = json_string(message, "participant");
      participant && *participant != own_id) {
    return std::nullopt;
  }
  const auto op = json_string(message, "op");
  if (!op) return std::nullopt;
  if (*op == "grant") {
    const Json* lease_value = json_member(message, "lease");
    if (lease_value == nullptr) return std::nullopt;
    auto lease = read_u32_field(*lease_value);
    if (!lease) return std::nullopt;
    return lease_notice::Grant{*lease, json_string(message, "schema")};
  }
  if (*op == "deny") {
    return lease_notice::Deny{json_string(message, "reason").value_or("denied")};
  }
  if (*op == "active_operator") {
    auto who = json_string(message, "operator");
    // An empty name means that nobody is in control and is kept as no name, so names_self is false
    // for it even if own_id were empty.
    if (who && who->empty()) who.reset();
    const bool self = who && *who == own_id;
    return lease_notice::ActiveOperator{std::move(who), self};
  }
  if (*op == "rpc" || *op == "rpc_reply") {
    auto envelope = parse_rpc_envelope(message);
    if (!envelope) return std::nullopt;
    return lease_notice::Rpc{std::move(*envelope)};
  }
  return std::nullopt;
}

LeaderOutbox LeaderCore::on_control(std::string_view from, const LeaseNotice& notice) {
  if (const auto* rpc = std::get_if<lease_notice::Rpc>(&notice)) {
    // Replies are handled ahead of the robot check below because the client matches them by call
    // id and sender itself. Any other envelope ends here without effect.
    if (const auto* reply = std::get_if<RpcReply>(&rpc->envelope)) {
      if (rpc_.client.match_reply(reply->id, from)) {
        raise(leader_event::RpcReply{reply->id, reply->outcome});
      }
    }
    return take_outbox();
  }

  // Lease notices count only from the robot this operator has adopted.
  if (!robot_participant_ || *robot_participant_ != from) {
    counters_.notices_ignored += 1;
    return take_outbox();
  }

  if (const auto* grant = std::get_if<lease_notice::Grant>(&notice)) {
    // Commands built for one joint layout must not reach a robot that uses another. The granted
    // lease is handed back at once, so the robot need not keep it for an operator who will not use
    // it.
    if (grant->schema && *grant->schema != schema_hash_) {
      std::string text =
          "schema mismatch: follower " + *grant->schema + ", we derived " + schema_hash_;
      last_refusal_ = text;
      queue_control(Json{{"lease", format_lease(grant->lease)}, {"op", "release"}});
      raise(leader_event::ControlRefused{std::move(text)});
    } else {
      // A new lease starts its numbering from 0 with no old chunk deadline. A repeated grant of
      // the lease already held leaves seq_ alone, so numbers are not used twice under one lease.
      if (lease_ != grant->lease) {
        chunk_deadline_.reset();
        seq_ = 0;
      }
      lease_ = grant->lease;
      last_refusal_.reset();
      raise(leader_event::LeaseGranted{grant->lease});
    }
  } else if (const auto* deny = std::get_if<lease_notice::Deny>(&notice)) {
    last_refusal_ = deny->reason;
    raise(leader_event::ControlRefused{deny->reason});
  } else if (const auto* active = std::get_if<lease_notice::ActiveOperator>(&notice)) {
    // Only another operator's name ends the lease here; a notice that names nobody or this
    // operator leaves it in place.
    if (active->op && !active->names_self && lease_) {
      lease_.reset();
      deadman_ = false;
      last_refusal_ = "reassigned";
      raise(leader_event::ControlRefused{"reassigned"});
    }
    note_active_operator(active->op);
  }
  return take_outbox();
}

void LeaderCore::note_active_operator(std::optional<std::string> op) {
  // Announcements and notices repeat the same name, so the event is raised only on a change.
  if (op == active_operator_) return;
  active_operator_ = op;
  raise(leader_event::ActiveOperatorChanged{std::move(op)});
}

// ---- observations ------------------------------------------------------------

NewestObservation LeaderCore::newest_observation() const {
  NewestObservation obs;
  // The newest synced row is preferred, as its stamp, joints and frames belong together. Without
  // one, the latest accepted state is used and the fields about syncing keep their defaults.
  if (newest_row_) {
    const SyncedRow& row = *newest_row_;
    obs.observation_id = row.observation_id;
    obs.t_capture_us = row.t_capture_us;
    if (vepoch_wall_ms_)
      obs.capture_ts_ms = static_cast<double>(row.t_capture_us) / 1000.0 + *vepoch_wall_ms_;
    obs.missing = row.missing;
    obs.interpolated_ms = static_cast<double>(row.gap_us) / 1000.0;
    obs.skew_ms = static_cast<double>(row.skew_us) / 1000.0;
    obs.bracketed = row.bracketed;
    obs.exact = row.exact;
    obs.joints = row.joints.empty() ? follower_joints_ : row.joints;
    for (const auto& [label, frame] : row.images) obs.frames.emplace(label, frame.frame_id);
    return obs;
  }
  obs.observation_id = latest_observation_id_;
  obs.t_capture_us = latest_state_t_us_;
  if (latest_state_t_us_ && vepoch_wall_ms_) {
    obs.capture_ts_ms = static_cast<double>(*latest_state_t_us_) / 1000.0 + *vepoch_wall_ms_;
  }
  obs.joints = follower_joints_;
  return obs;
}

// Keeps the id of the observation it hands out as the one to echo. newest_observation alone
// changes nothing, so looking does not count as taking.
NewestObservation LeaderCore::take_observation(std::uint64_t now_us, double now_wall_ms) {
  (void)sync_step(now_us, now_wall_ms);
  NewestObservation obs = newest_observation();
  echo_observation_id_ = obs.observation_id;
  return obs;
}

// The result is leader minus follower: 30 against 20 gives +10. Joints the leader lacks are
// skipped, so the map can be empty; arm_deadman treats that like no follower state.
std::optional<JointMap> LeaderCore::alignment(const JointMap& leader) const {
  if (follower_joints_.empty()) return std::nullopt;
  JointMap diff;
  for (const auto& [name, follower] : follower_joints_) {
    auto it = leader.find(name);
    if (it != leader.end()) diff.emplace(name, it->second - follower);
  }
  return diff;
}

Status<AlignmentError> LeaderCore::arm_deadman(bool pressed,
                                               const std::optional<JointMap>& leader) {
  // Letting go is accepted without any check, so nothing can stand in the way of stopping.
  if (!pressed) {
    deadman_ = false;
    return ok_unit;
  }
  if (config_.max_misalignment) {
    std::optional<JointMap> diff;
    if (leader) diff = alignment(*leader);
    if (!diff || diff->empty())
      return err(AlignmentError{AlignmentError::Kind::NoFollowerState, {}, 0.0, 0.0});
    // Largest absolute difference in name order, the later joint winning a tie; a
    // NaN difference is never the largest and so never refuses.
    const JointMap::value_type* worst = nullptr;
    for (const auto& entry : *diff) {
      if (std::isnan(entry.second)) continue;
      if (worst == nullptr || std::fabs(entry.second) >= std::fabs(worst->second)) worst = &entry;
    }
    const double limit = *config_.max_misalignment;
    // A difference equal to the limit still arms: with limit 5, 5.0 passes and -5.1 is refused.
    if (worst != nullptr && limit < std::fabs(worst->second)) {
      return err(
          AlignmentError{AlignmentError::Kind::Misaligned, worst->first, worst->second, limit});
    }
  }
  // A fresh press must not inherit the deadline of an earlier hold, while a repeated press keeps
  // the running one.
  if (!deadman_) chunk_deadline_.reset();
  deadman_ = true;
  return ok_unit;
}

}  // namespace teleop

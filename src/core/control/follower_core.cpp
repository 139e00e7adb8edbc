// Follower core: construction, safe-state primitives, effects and the
// safe-state transitions driven by the handle, the tick and the stall thread.
#include "core/control/follower_core.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include <openssl/rand.h>

#include "core/numeric.hpp"

namespace teleop {

namespace {

// Negative numbers, NaN and both infinities become 0. An infinite watchdog timeout therefore turns
// into the strictest one, where check_stall trips on any elapsed time, and does not switch the
// watchdog off.
double sanitize_number(double v) { return (std::isfinite(v) && v >= 0.0) || v == 0.0 ? v : 0.0; }

// RAND_bytes reports success only with 1. Otherwise two random_device draws fill the high and low
// halves, and since that device may throw, the catch keeps a missing entropy source from failing
// the construction of a core.
std::uint64_t draw_lease_salt() {
  std::uint64_t salt = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt), sizeof salt) == 1) return salt;
  try {
    std::random_device rd;
    salt = (static_cast<std::uint64_t>(rd()) << 32) ^ static_cast<std::uint64_t>(rd());
  } catch (...) {
    // Leave the salt as drawn so far; the grant counter still varies the values.
  }
  return salt;
}

}  // namespace

std::string FollowerCfgError::message() const {
  if (kind == Kind::Descriptor) return descriptor.message();
  return std::string(kTorqueOffWithoutTorqueControlText);
}

// create() runs this before the core stores the config, because a NaN timeout would make the
// comparison in check_stall false for every elapsed time.
SafetyConfig sanitize_safety_config(SafetyConfig config) {
  config.watchdog_timeout_s = sanitize_number(config.watchdog_timeout_s);
  config.max_staleness_ms = sanitize_number(config.max_staleness_ms);
  if (config.slew.is_uniform()) {
    config.slew = Slew::uniform(sanitize_number(config.slew.uniform_value()));
  } else {
    Slew::PerJointMap rebuilt;
    for (const auto& [joint, limit] : config.slew.per_joint_map())
      rebuilt.emplace(joint, sanitize_number(limit));
    config.slew = Slew::per_joint(std::move(rebuilt));
  }
  return config;
}

std::string_view limit_rule_text(LimitRule rule) noexcept {
  return rule == LimitRule::Slew ? "slew" : "position";
}

std::string_view reject_reason_text(RejectReason reason) noexcept {
  switch (reason) {
    case RejectReason::Schema:
      return "schema";
    case RejectReason::Kind:
      return "unknown";
    case RejectReason::Lease:
      return "lease";
    case RejectReason::Duplicate:
      return "duplicate";
    case RejectReason::Reorder:
      return "reorder";
    case RejectReason::Stale:
      return "stale";
  }
  // Reached by a value that matches no case above, so that the function still returns a valid
  // text.
  return "schema";
}

// ---------------------------------------------------------------------------
// Construction

Result<FollowerCore, FollowerCfgError> FollowerCore::create(RobotDescriptor descriptor,
                                                            JointLimits limits, SafetyConfig safety,
                                                            FollowerCfg cfg) {
  if (auto valid = validate_joint_names(descriptor); !valid) {
    return err(FollowerCfgError::from_descriptor(valid.error()));
  }
  safety = sanitize_safety_config(std::move(safety));
  // enter_safe requests a cut only when torque_control is set, so this combination would quietly
  // hold the pose where the config asked for torque off. It is refused here instead.
  if (safety.on_starvation == FailsafeAction::TorqueOff && !cfg.torque_control) {
    return err(FollowerCfgError::torque_off_without_torque_control());
  }
  return FollowerCore(std::move(descriptor), std::move(limits), std::move(safety), cfg);
}

FollowerCore::FollowerCore(RobotDescriptor descriptor, JointLimits limits, SafetyConfig safety,
                           FollowerCfg cfg)
    : envelope_{std::move(safety), std::move(limits)},
      cfg_(cfg),
      descriptor_(std::move(descriptor)),
      rtt_(cfg.ping_hz) {
  schema_ = schema_id_and_joint_count(descriptor_);
  schema_hash_ = compute_schema_hash(descriptor_);
  joint_stats_ = JointStatsTable::build(descriptor_);
  for (std::string_view name : joint_names(descriptor_)) {
    // The size before the push is the index the name is about to take, which keeps joint_index_
    // and joint_names_ in step.
    joint_index_.emplace(std::string(name), joint_names_.size());
    joint_names_.emplace_back(name);
  }

  // Derived schedule; std::fmax/std::fmin take the other operand when one is NaN.
  const double control_hz = static_cast<double>(cfg_.control_hz);
  // An observation rate that is zero, negative or NaN falls back to the telemetry rate; the 1e-9
  // floor keeps the division below finite.
  const double obs_rate =
      std::fmax(cfg_.observation_hz > 0.0 ? cfg_.observation_hz : cfg_.telemetry_hz, 1e-9);
  obs_period_s_ = 1.0 / obs_rate;
  // Observations are counted at no more than the control rate. With observations at 50 Hz, control
  // at 30 Hz and telemetry at 10 Hz the ratio is min(50, 30) / 10 = 3.
  const double tel_ratio = round_dp(
      std::fmin(obs_rate, std::fmax(control_hz, 1.0)) / std::fmax(cfg_.telemetry_hz, 1.0), 0);
  telemetry_every_ =
      std::max<std::uint64_t>(1, saturating_cast<std::uint64_t>(std::fmax(1.0, tel_ratio)));
  // Whole control ticks per announcement, rounded down but at least 1: 100 Hz control and 3 Hz
  // announcements give 33. An announce rate of 0 gives a huge period, not a division by zero.
  announce_every_ = std::max<std::uint64_t>(
      1,
      saturating_cast<std::uint64_t>(std::trunc(control_hz / std::fmax(cfg_.announce_hz, 1e-9))));
  // A computed period is at least 1, so 0 can only mean that stats_hz is not positive.
  stats_every_ =
      cfg_.stats_hz > 0.0
          ? std::max<std::uint64_t>(
                1, saturating_cast<std::uint64_t>(std::trunc(control_hz / cfg_.stats_hz)))
          : 0;
  period_ms_ = 1000.0 / std::max(control_hz, 1.0);

  session_.session_id = descriptor_.robot_id;
  session_.robot_id = descriptor_.robot_id;

  lease_salt_ = draw_lease_salt();
  intake_.transport.sequenced = true;
  // Measured from minus infinity, the time since the last forced announcement is infinite, so no
  // real interval can hold back the first one.
  last_forced_announce_ = -std::numeric_limits<double>::infinity();
}

void FollowerCore::drain_into(std::vector<FollowerEffect>& effects,
                              std::vector<OutMessage>& messages) {
  // Appends after what the caller already holds, keeping the order. When the caller's vector is
  // empty the two are swapped, so the outbox gets that vector's buffer back and capacity is reused
  // between drains.
  const auto move_into = [](auto& from, auto& to) {
    if (to.empty()) {
      std::swap(from, to);
    } else {
      for (auto& x : from) to.push_back(std::move(x));
    }
    from.clear();
  };
  move_into(outbox_.effects, effects);
  move_into(outbox_.messages, messages);
}

FollowerCore::Outbox FollowerCore::drain() {
  // An empty outbox keeps its buffers for the next effects.
  if (outbox_.empty()) return Outbox{};
  Outbox out;
  out.effects = std::move(outbox_.effects);
  out.messages = std::move(outbox_.messages);
  // A moved-from vector is valid but its contents are unspecified; clearing makes sure that no
  // effect is delivered twice.
  outbox_.effects.clear();
  outbox_.messages.clear();
  return out;
}

// ---------------------------------------------------------------------------
// Safe-state primitives
//
// While the servos are released (`torque_off_`), the core never reports a
// torque-on state: HOLDING and ACTIVE are entered only after a successful restore.

void FollowerCore::set_safe_state(SafeState state, SafeStateReason reason) {
  // A repeat of the current state is dropped even when the reason differs, so the first reason
  // stands and the counters below count transitions, not calls. Estopped cannot be left through
  // here; enter_holding is the way out.
  if (state == state_ || state_ == SafeState::Estopped) return;
  if (torque_off_ && (state == SafeState::Holding || state == SafeState::Active)) return;
  state_ = state;
  reason_ = reason;
  std::optional<std::string> source;
  if (reason == SafeStateReason::Starvation) ++counters_.watchdog_trips;
  if (reason == SafeStateReason::Estop) {
    ++counters_.estops;
    source = estop_source_;
  }
  push(follower_effect::SafeStateChanged{std::move(source), state, reason});
}

// Freezes the arm at its last applied pose and, if asked, records a torque cut. The cut itself is
// not made here: the request waits until resolve_torque_cut is told how it went.
void FollowerCore::enter_safe(bool cut, SafeStateReason reason) {
  if (state_ == SafeState::Estopped) return;
  if (envelope_.safety.resume_requires_reclaim) rearm_required_ = true;
  target_ = last_applied_;
  unapplied_seq_.reset();
  set_safe_state(SafeState::Holding, reason);
  // This runs even when set_safe_state changed nothing, so a core that is already Holding can
  // still be cut. It also replaces a pending restore.
  if (cut && cfg_.torque_control) {
    torque_request_ = TorqueRequest::Cut;
    torque_request_reason_ = reason;
  }
}

// Writes the state directly because set_safe_state refuses to leave Estopped, which clear_estop
// depends on. It announces Holding even if that is already the state and touches no counter.
// Callers coming from a restore must clear torque_off_ first, or it does nothing.
void FollowerCore::enter_holding(SafeStateReason reason) {
  if (torque_off_) return;
  state_ = SafeState::Holding;
  reason_ = reason;
  push(follower_effect::SafeStateChanged{std::nullopt, SafeState::Holding, reason});
}

// A pending torque cut blocks promotion: the cut runs outside the core lock (on
// the stall thread or in the tick), and no write may reach the arm before it is done.
void FollowerCore::promote_if_ready() {
  // A lease alone is not enough: rearm_required_ is lifted by arm() and reference_lost_ by
  // install_pose(), so a new holder cannot move an arm that still waits for either.
  if (state_ == SafeState::Holding && lease_.has_value() && !rearm_required_ && !torque_off_ &&
      torque_request_ != TorqueRequest::Cut && !reference_lost_) {
    state_ = SafeState::Active;
    reason_ = SafeStateReason::None;
    push(follower_effect::SafeStateChanged{std::nullopt, SafeState::Active, SafeStateReason::None});
  }
}

// Sets target and last applied pose to the same value, so no motion is pending afterwards. Nothing
// is checked here; callers run pose_fault first.
void FollowerCore::install_pose(const JointMap& pose) {
  last_applied_ = pose;
  target_ = pose;
  reference_lost_ = false;
}

// Returns the first reason the pose cannot serve as a reference, or nullopt if it can. Joints in
// the pose that the descriptor does not name are not looked at.
std::optional<std::string> FollowerCore::pose_fault(const JointMap& pose) const {
  std::string missing;
  for (const auto& name : joint_names_) {
    if (pose.find(name) == pose.end()) missing += (missing.empty() ? "" : ", ") + name;
  }
  // Returning here is what lets the next loop dereference find() without a check.
  if (!missing.empty()) return "missing joints: " + missing;
  for (const auto& name : joint_names_) {
    const double v = pose.find(name)->second;
    // The wire carries f32: a value beyond its range is not finite there.
    if (!std::isfinite(v) || std::abs(v) > static_cast<double>(FLT_MAX)) {
      return "non-finite joint " + name + ": " + std::to_string(v);
    }
    if (auto lim = envelope_.limits.find(name); lim != envelope_.limits.end()) {
      const auto [lo, hi] = lim->second;
      // Bounds are inclusive, and a NaN bound leaves that side open: with limits [NaN, 1.0], -50
      // and 1.0 pass while 1.2 is a fault. A joint with no entry is only checked for being finite.
      if ((!std::isnan(lo) && v < lo) || (!std::isnan(hi) && v > hi)) {
        return "joint " + name + " at " + std::to_string(v) + " is outside its limits [" +
               std::to_string(lo) + ", " + std::to_string(hi) + "]";
      }
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Host events

std::optional<Json> effect_event_json(const FollowerEffect& effect, bool with_time, double now_s) {
  Json obj;
  if (const auto* e = std::get_if<follower_effect::SafeStateChanged>(&effect)) {
    obj = Json::object();
    obj["op"] = "ev";
    obj["kind"] = "safe_state";
    obj["state"] = std::string(safe_state_text(e->state).value_or("disconnected"));
    if (auto text = safe_state_reason_text(e->reason)) {
      obj["reason"] = std::string(*text);
    } else {
      obj["reason"] = nullptr;
    }
    if (e->source) obj["source"] = *e->source;
  } else if (const auto* g = std::get_if<follower_effect::LeaseGranted>(&effect)) {
    obj = Json{{"op", "ev"}, {"kind", "lease_granted"}, {"holder", g->holder}};
  } else if (const auto* r = std::get_if<follower_effect::LeaseReleased>(&effect)) {
    obj = Json{{"op", "ev"}, {"kind", "lease_released"}, {"why", r->why}};
  } else if (const auto* t = std::get_if<follower_effect::TransportLost>(&effect)) {
    obj = Json{{"op", "ev"}, {"kind", "disconnected"}, {"why", t->why}};
  } else {
    // Other effects, such as Connected or TorqueCutFailed, have no host event, so callers must
    // expect nullopt.
    return std::nullopt;
  }
  if (with_time) obj["s"] = json_f64(round_dp(now_s, 6));
  return obj;
}

// ---------------------------------------------------------------------------
// Safe-state transitions

FollowerCore::Outbox FollowerCore::on_connected(const JointMap& pose, double now_s,
                                                double wall_ms) {
  // The pose becomes the clamp's slew reference: a pose that cannot be one is
  // refused and the core stays disconnected (the runtime fails connect first).
  if (pose_fault(pose)) {
    ++counters_.poses_refused;
    return drain();
  }
  install_pose(pose);
  // The same instant on the monotonic and the wall time line, stored as a pair.
  vepoch_ = now_s;
  vepoch_wall_ = wall_ms;
  // Counts as a tick, so check_stall measures from the connect and does not trip on the time
  // before it.
  last_tick_ = now_s;
  session_.started_at = wall_ms;
  next_obs_at_ = 0.0;
  tick_count_ = 0;
  obs_count_ = 0;
  connected_ = true;
  // An emergency stop or released servos outlast a reconnect. Otherwise the core starts in
  // Holding, and the trip is counted here because enter_holding does not count.
  if (state_ != SafeState::Holding && state_ != SafeState::Estopped && !torque_off_) {
    ++counters_.watchdog_trips;
    enter_holding(SafeStateReason::Starvation);
  }
  push(follower_effect::Connected{});
  return drain();
}

FollowerCore::Outbox FollowerCore::check_stall(double now_s) {
  if (state_ != SafeState::Holding && state_ != SafeState::Active) return {};
  // The comparison is strict: with a 0.5 s timeout and the last tick at 10.0, 10.5 passes and 10.6
  // trips. While the stall lasts, each call asks for the cut again, until a successful one moves
  // the state to TorqueOff and the test above returns early.
  if (now_s - last_tick_ > envelope_.safety.watchdog_timeout_s)
    enter_safe(starvation_cut(), SafeStateReason::Stalled);
  return drain();
}

// Settles the request that enter_safe, arm or clear_estop recorded. `ok` is the outcome of the
// torque switch, and `pose` is the read-back that a restore needs; a cut ignores it.
FollowerCore::Outbox FollowerCore::resolve_torque_cut(bool ok,
                                                      const std::optional<JointMap>& pose) {
  if (torque_request_ == TorqueRequest::None) return {};
  const TorqueRequest request = torque_request_;
  const SafeStateReason reason = torque_request_reason_;
  // Cleared before the outcome is handled, since a failed restore records a new request below that
  // must survive this call.
  torque_request_ = TorqueRequest::None;

  if (request == TorqueRequest::Restore) {
    // The read-back pose becomes the slew reference: every joint present, finite
    // and inside the envelope, or the restore fails.
    const bool usable = ok && pose && !pose_fault(*pose);
    if (ok && pose && !usable) ++counters_.poses_refused;
    if (usable) {
      install_pose(*pose);
      // Must come before the transitions below: both set_safe_state and enter_holding refuse
      // Holding while torque_off_ is set.
      torque_off_ = false;
      if (reason == SafeStateReason::ResumeAfterRestore) {
        // A disconnect or emergency stop that arrived during the restore keeps its state; only the
        // torque flag and the pose are updated.
        if (state_ != SafeState::Disconnected && state_ != SafeState::Estopped) {
          set_safe_state(SafeState::Holding, SafeStateReason::None);
        }
      } else if (reason == SafeStateReason::ClearEstopAfterRestore) {
        if (state_ == SafeState::Estopped) {
          last_feed_.reset();
          enter_holding(SafeStateReason::Manual);
        }
      }
    } else {
      push(follower_effect::TorqueRestoreFailed{});
      // torque_enable(true) may have powered the servos: cut again before anything
      // else touches the arm. The core keeps reporting torque off meanwhile.
      torque_request_ = TorqueRequest::Cut;
      torque_request_reason_ = SafeStateReason::RobotFault;
      // Only a switch-on that went through can leave the servos powered if this cut fails.
      compensating_cut_ = ok;
    }
  } else {
    if (ok) {
      compensating_cut_ = false;
      // Recorded even while Estopped, where set_safe_state changes nothing. That is how
      // clear_estop later knows it has to restore torque first.
      torque_off_ = true;
      set_safe_state(SafeState::TorqueOff, reason);
    } else {
      const auto raw = static_cast<std::uint8_t>(reason);
      push(follower_effect::TorqueCutFailed{raw <= 6 ? reason : SafeStateReason::Starvation});
      if (compensating_cut_) {
        // The servos may be powered after a failed restore and the cut did not go
        // through: stop reporting torque off. The pose is unknown, so the clamp has
        // no reference and nothing is written until arm() restores one.
        compensating_cut_ = false;
        torque_off_ = false;
        last_applied_.clear();
        target_.clear();
        reference_lost_ = true;
        // An Estopped core stays so. Once cleared it goes to Holding, where reference_lost_ still
        // blocks promotion.
        if (state_ == SafeState::TorqueOff) {
          state_ = SafeState::Holding;
          reason_ = SafeStateReason::RobotFault;
          push(follower_effect::SafeStateChanged{std::nullopt, SafeState::Holding,
                                                 SafeStateReason::RobotFault});
        }
      }
    }
  }
  return drain();
}

// Stops motion by pulling the target back to the last applied pose and giving up the lease. It
// records no torque cut and leaves a pending request in place. A repeated stop updates the source
// but is neither counted nor announced again.
void FollowerCore::estop(std::string_view source) {
  estop_source_ = std::string(source);
  target_ = last_applied_;
  unapplied_seq_.reset();
  if (state_ != SafeState::Estopped) {
    state_ = SafeState::Estopped;
    reason_ = SafeStateReason::Estop;
    ++counters_.estops;
    push(follower_effect::SafeStateChanged{estop_source_, SafeState::Estopped,
                                           SafeStateReason::Estop});
  }
  release_lease("estop");
}

FollowerCore::Outbox FollowerCore::estop_drain(std::string_view source) {
  estop(source);
  return drain();
}

FollowerCore::Outbox FollowerCore::clear_estop() {
  if (state_ != SafeState::Estopped) return {};
  // With the servos off the core stays Estopped for now; it reaches Holding only when
  // resolve_torque_cut receives a usable pose.
  if (torque_off_) {
    torque_request_ = TorqueRequest::Restore;
    torque_request_reason_ = SafeStateReason::ClearEstopAfterRestore;
  } else {
    last_feed_.reset();
    enter_holding(SafeStateReason::Manual);
  }
  return drain();
}

// Lifts the re-arm requirement and brings the core to Holding, or starts the restore that leads
// there. It does not enter Active itself; promote_if_ready decides that.
FollowerCore::Outbox FollowerCore::arm() {
  if (state_ == SafeState::Estopped || state_ == SafeState::Disconnected) return {};
  rearm_required_ = false;
  // The re-arm flag is already cleared, but no restore is queued behind the cut. Once the cut has
  // gone through, another arm() is needed to switch torque on.
  if (torque_request_ == TorqueRequest::Cut) return drain();  // the cut comes first
  // Torque off, or on with no complete reference (a failed restore whose
  // compensating cut failed): restore, which reads the pose back.
  if (torque_off_ || reference_lost_) {
    torque_request_ = TorqueRequest::Restore;
    torque_request_reason_ = SafeStateReason::ResumeAfterRestore;
  } else if (state_ != SafeState::Holding) {
    enter_holding(SafeStateReason::None);
  }
  return drain();
}

FollowerCore::Outbox FollowerCore::on_transport(bool up, std::string_view why) {
  if (up) return drain();
  ++intake_.transport.disconnects;
  ++counters_.disconnects;
  push(follower_effect::TransportLost{std::string(why)});
  enter_safe(starvation_cut(), SafeStateReason::TransportLost);
  release_lease("transport:" + std::string(why));
  // If the state is already Holding this announces nothing new, but a requested cut now carries
  // LeaseLost as its reason, which TorqueOff will later report.
  enter_safe(starvation_cut(), SafeStateReason::LeaseLost);
  return drain();
}

}  // namespace teleop

// Follower core: the per-tick command path, the clamp, applied targets, the
// state frame and the label frames.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "core/control/follower_core.hpp"
#include "core/numeric.hpp"
#include "core/recycled.hpp"

namespace teleop {

namespace {

// A double narrowed to f32 without an out-of-range conversion: values beyond the
// f32 range become infinities, NaN stays NaN.
float narrow_f32(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
  if (v < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Like narrow_f32, but always finite: used for fields every receiver requires to
// be finite (label offsets). NaN becomes 0, out-of-range values saturate.
float finite_f32(double v) {
  if (std::isnan(v)) return 0.0f;
  return static_cast<float>(
      std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

std::optional<double> optional_ms(std::optional<std::uint16_t> us) {
  if (!us) return std::nullopt;
  return static_cast<double>(*us) / 1000.0;
}

double slew_limit(const Slew& slew, std::string_view joint) {
  if (slew.is_uniform()) return slew.uniform_value();
  const auto& map = slew.per_joint_map();
  auto it = map.find(joint);
  return it == map.end() ? 5.0 : it->second;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clamp

namespace {

// Whether a joint of the target has a slew reference: a last applied value, finite
// and inside the envelope.
bool has_reference(const JointLimits& position_limits, const JointMap& last_applied,
                   const std::string& joint) {
  const auto last = last_applied.find(joint);
  if (last == last_applied.end() || !std::isfinite(last->second)) return false;
  const auto lim = position_limits.find(joint);
  if (lim == position_limits.end()) return true;
  const double p = last->second;
  return !((!std::isnan(lim->second.first) && p < lim->second.first) ||
           (!std::isnan(lim->second.second) && p > lim->second.second));
}

}  // namespace

ClampResult clamp_targets(const Slew& slew, const JointLimits& position_limits,
                          const JointMap& target, const JointMap& last_applied) {
  ClampResult out;
  clamp_targets_into(out, slew, position_limits, target, last_applied);
  return out;
}

void clamp_targets_into(ClampResult& out, const Slew& slew, const JointLimits& position_limits,
                        const JointMap& target, const JointMap& last_applied) {
  out.limits.clear();
  out.nonfinite_held = 0;
  out.unreferenced = 0;
  // The joints that pass are those with a reference. When the kept map holds
  // exactly those, their nodes are reused.
  bool same_keys = true;
  {
    auto kept = out.target.begin();
    for (const auto& entry : target) {
      if (!has_reference(position_limits, last_applied, entry.first)) continue;
      if (kept == out.target.end() || kept->first != entry.first) {
        same_keys = false;
        break;
      }
      ++kept;
    }
    if (kept != out.target.end()) same_keys = false;
  }
  if (!same_keys) out.target.clear();
  auto slot = out.target.begin();
  const auto put = [&](const std::string& joint, double v) {
    if (same_keys) {
      (slot++)->second = v;
    } else {
      out.target.emplace_hint(out.target.end(), joint, v);
    }
  };
  for (const auto& [joint, requested] : target) {
    const auto last = last_applied.find(joint);
    const bool have_last = last != last_applied.end();
    const auto lim = position_limits.find(joint);
    const bool have_lim = lim != position_limits.end();
    // No joint moves without a reference: it is left out of the target.
    if (!has_reference(position_limits, last_applied, joint)) {
      if (!std::isfinite(requested) || (have_last && !std::isfinite(last->second))) {
        ++out.nonfinite_held;
      } else {
        ++out.unreferenced;
      }
      continue;
    }
    // A value that is not a finite number never becomes motion: the joint holds
    // its last applied value.
    if (!std::isfinite(requested)) {
      ++out.nonfinite_held;
      put(joint, last->second);
      continue;
    }
    double v = requested;
    if (have_lim) {
      double c = v;
      if (!std::isnan(lim->second.first)) c = std::max(c, lim->second.first);
      if (!std::isnan(lim->second.second)) c = std::min(c, lim->second.second);
      if (c != v) {
        out.limits.push_back(LimitEvent{joint, v, c, LimitRule::Position});
        v = c;
      }
    }
    {
      const double p = last->second;
      const double s = slew_limit(slew, joint);
      if (std::abs(v - p) > s) {
        const double a = p < v ? p + s : p - s;
        out.limits.push_back(LimitEvent{joint, v, a, LimitRule::Slew});
        v = a;
      }
    }
    put(joint, v);
  }
}

// ---------------------------------------------------------------------------
// Tick

double FollowerCore::half_rtt_s() {
  // The round-trip window changes only when a pong is accepted.
  if (half_rtt_version_ != rtt_.pongs_matched()) {
    half_rtt_version_ = rtt_.pongs_matched();
    const auto& window = rtt_.window();
    std::array<std::uint64_t, kRttWindow> samples{};
    const std::size_t n = std::min(window.size(), samples.size());
    for (std::size_t i = 0; i < n; ++i) samples[i] = window[i];
    auto median = percentile(std::span<const std::uint64_t>(samples.data(), n), 0.5);
    half_rtt_s_ = median ? static_cast<double>(*median) / 2'000'000.0 : 0.0;
  }
  return half_rtt_s_;
}

void FollowerCore::accept_provenance(std::uint32_t seq, double one_way_ms, std::uint64_t recv_us,
                                     std::optional<std::uint64_t> command_id,
                                     std::optional<std::uint64_t> observation_id,
                                     std::optional<double> lead_ms, std::optional<double> send_ms,
                                     double now_s) {
  unapplied_seq_ = seq;
  provenance_.fresh = true;
  provenance_.one_way_ms = one_way_ms;
  provenance_.recv_s = static_cast<double>(recv_us) / 1'000'000.0;
  provenance_.command_id = command_id;
  provenance_.observation_id = observation_id;
  provenance_.lead_ms = lead_ms;
  provenance_.send_ms = send_ms;
  (void)now_s;
  // With require_deadman the operator must hold the deadman for commands to feed
  // the watchdog: a released deadman lets it expire however many commands arrive.
  if (deadman_held_ || !envelope_.safety.require_deadman) {
    last_feed_ = watch_s_;
    promote_if_ready();
  }
}

namespace {

CommandRow command_row(std::optional<std::uint64_t> command_id, std::uint32_t seq,
                       std::optional<std::uint64_t> observation_id, std::uint64_t sent_us,
                       double recv_s, double staleness_ms, double one_way_ms,
                       std::optional<std::uint32_t> lease) {
  CommandRow row;
  row.command_id = command_id;
  row.seq = seq;
  row.observation_id = observation_id;
  row.sent_ts = round_dp(static_cast<double>(sent_us) / 1000.0, 1);
  row.recv_mono = round_dp(recv_s, 6);
  row.staleness_ms = round_dp(staleness_ms, 3);
  row.one_way_ms = round_dp(one_way_ms, 3);
  if (lease) row.lease = std::to_string(*lease);
  return row;
}

}  // namespace

std::optional<CommandRow> FollowerCore::run_command(PendingCommand command, double now_s) {
  active_chunk_.reset();
  const CommandFrame& frame = command.frame;
  if (command.one_way_ms > envelope_.safety.max_staleness_ms) {
    ++counters_.stale_commands;
    push(follower_effect::Rejected{frame.seq, RejectReason::Stale});
    return std::nullopt;
  }
  if (frame.values.size() != joint_names_.size()) {
    push(follower_effect::Rejected{frame.seq, RejectReason::Schema});
    return std::nullopt;
  }
  const double half_rtt = half_rtt_s();
  const double recv_s = static_cast<double>(command.recv_us) / 1'000'000.0;
  labels_.push_command(joint_names_, frame.values, recv_s - command.one_way_ms / 1000.0 - half_rtt);
  set_target_from_wire(frame.values, nullptr, 0.0);
  accept_provenance(frame.seq, command.one_way_ms, command.recv_us, frame.command_id,
                    frame.observation_id, optional_ms(frame.lead_us), optional_ms(frame.send_us),
                    now_s);
  return command_row(frame.command_id, frame.seq, frame.observation_id, frame.sent_us, recv_s,
                     command.one_way_ms, half_rtt * 1000.0, frame.lease);
}

std::optional<CommandRow> FollowerCore::start_chunk(PendingChunk chunk, double now_s) {
  ChunkFrame& frame = chunk.frame;
  if (chunk.one_way_ms > envelope_.safety.max_staleness_ms) {
    ++counters_.stale_commands;
    push(follower_effect::Rejected{frame.seq, RejectReason::Stale});
    return std::nullopt;
  }
  const bool rows_fit =
      std::all_of(frame.rows.begin(), frame.rows.end(),
                  [&](const std::vector<float>& row) { return row.size() == schema_.joint_count; });
  if (frame.rows.empty() || !rows_fit) {
    push(follower_effect::Rejected{frame.seq, RejectReason::Schema});
    return std::nullopt;
  }
  const double interval_s =
      static_cast<double>(std::max<std::uint32_t>(frame.row_interval_us, 1)) / 1'000'000.0;
  // The label window keeps the 64 latest instants; earlier rows of a long chunk
  // would be pushed out by its own later rows, so only those are offered.
  const std::size_t n = frame.rows.size();
  for (std::size_t k = n > kLabelWindowCommands ? n - kLabelWindowCommands : 0; k < n; ++k)
    labels_.push_command(joint_names_, frame.rows[k], now_s + static_cast<double>(k) * interval_s);
  const std::optional<std::uint64_t> command_id = frame.command_id;
  const std::optional<std::uint64_t> observation_id = frame.observation_id;
  const std::uint32_t seq = frame.seq;
  const std::uint64_t sent_us = frame.sent_us;
  const std::optional<std::uint32_t> lease = frame.lease;
  active_chunk_ = std::move(frame.rows);
  chunk_row_interval_s_ = interval_s;
  chunk_started_s_ = now_s;
  chunk_row_ = 0;
  accept_provenance(seq, chunk.one_way_ms, chunk.recv_us, command_id, observation_id, std::nullopt,
                    std::nullopt, now_s);
  const double recv_s = static_cast<double>(chunk.recv_us) / 1'000'000.0;
  return command_row(command_id, seq, observation_id, sent_us, recv_s, chunk.one_way_ms, 0.0,
                     lease);
}

// Sets `target_` to row a, or to a + (b - a) x f joint by joint, reusing the map's
// nodes when it already holds exactly the schema's joints.
void FollowerCore::set_target_from_wire(const std::vector<float>& a, const std::vector<float>* b,
                                        double f) {
  const std::size_t n = std::min(a.size(), joint_names_.size());
  auto value_at = [&](std::size_t i) {
    const double v = static_cast<double>(a[i]);
    if (!b || i >= b->size()) return v;
    const double w = static_cast<double>((*b)[i]);
    return v + (w - v) * f;
  };
  if (target_.size() == n) {
    bool same_keys = true;
    for (std::size_t i = 0; i < n && same_keys; ++i)
      same_keys = target_.find(joint_names_[i]) != target_.end();
    if (same_keys) {
      for (std::size_t i = 0; i < n; ++i) target_.find(joint_names_[i])->second = value_at(i);
      return;
    }
  }
  JointMap next;
  for (std::size_t i = 0; i < n; ++i) next.insert_or_assign(joint_names_[i], value_at(i));
  target_ = std::move(next);
}

void FollowerCore::play_chunk(double now_s) {
  const auto& rows = *active_chunk_;
  const std::uint64_t last = rows.size() - 1;
  const std::uint64_t elapsed_us =
      saturating_cast<std::uint64_t>(std::round((now_s - chunk_started_s_) * 1e6));
  const std::uint64_t interval_us = std::max<std::uint64_t>(
      1, saturating_cast<std::uint64_t>(std::round(chunk_row_interval_s_ * 1e6)));
  const std::uint64_t q = elapsed_us / interval_us;
  const std::uint64_t rem = elapsed_us % interval_us;
  chunk_row_ = std::min(q, last);
  if (q < last) {
    const double f = static_cast<double>(rem) / static_cast<double>(interval_us);
    set_target_from_wire(rows[q], &rows[q + 1], f);
  } else {
    set_target_from_wire(rows[last], nullptr, 0.0);
  }
}

void FollowerCore::build_pending_applied(const JointMap& clamped,
                                         const std::vector<LimitEvent>& limits) {
  PendingApplied& p = pending_applied_;
  p.observation_id = provenance_.observation_id;
  p.observation_capture_s.reset();
  if (p.observation_id) {
    if (const ObservationRecord* obs = observations_.find(*p.observation_id)) {
      p.observation_capture_s = obs->capture_mono;
    } else {
      ++counters_.stale_observation_refs;
    }
  }
  p.observation_id_local.reset();
  if (const auto& latest = observations_.latest()) p.observation_id_local = latest->observation_id;
  p.command_id = provenance_.command_id;
  p.limits = limits;
  p.chunk_row.reset();
  if (active_chunk_)
    p.chunk_row = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_row_, UINT32_MAX));
  assign_joint_values(p.applied, clamped);  // the kept map's nodes stay
  has_pending_applied_ = true;
}

double FollowerCore::advance_watch(double now_s, double mono_s) {
  // The watch clock moves by the larger step of the session clock and the
  // machine's monotonic clock, never backwards.
  if (!watch_last_now_ || !watch_last_mono_) {
    watch_s_ = std::isfinite(now_s) ? now_s : 0.0;
  } else {
    double step = 0.0;
    if (std::isfinite(now_s) && now_s > *watch_last_now_) step = now_s - *watch_last_now_;
    if (std::isfinite(mono_s) && mono_s > *watch_last_mono_)
      step = std::max(step, mono_s - *watch_last_mono_);
    watch_s_ += step;
  }
  if (std::isfinite(now_s) && (!watch_last_now_ || now_s > *watch_last_now_))
    watch_last_now_ = now_s;
  if (std::isfinite(mono_s) && (!watch_last_mono_ || mono_s > *watch_last_mono_))
    watch_last_mono_ = mono_s;
  if (!watch_last_now_) watch_last_now_ = 0.0;
  if (!watch_last_mono_) watch_last_mono_ = 0.0;
  return watch_s_;
}

// One control period, in its safety order: the watchdog decides the safe state before
// any input is taken, the newest command or chunk sets the target, and only an active
// core without a pending torque cut clamps a target for writing; the schedule, the
// round trip and the labels follow.
void FollowerCore::tick(double now_s, double mono_s, TickOutput& out) {
  clear_tick_output(out);
  if (!connected_) {
    out.target.reset();
    return;
  }
  ++counters_.control_ticks;
  const double watch = advance_watch(now_s, mono_s);
  stranger_replies_.next_step();
  release_rpcs();
  time_tick(now_s);
  check_watchdog(watch);
  take_input(now_s, out);
  clamp(out);
  schedule(now_s, out);
  queue_round_trip(now_s);
  out.labels = emit_labels(labels_.ready(now_s));
  drain_into(out.effects, out.messages);
}

void FollowerCore::clear_tick_output(TickOutput& out) {
  out.accepted.reset();
  out.effects.clear();
  out.messages.clear();
  out.labels.clear();
  out.observe = false;
  out.telemetry = false;
  out.announce = false;
  out.stats = false;
  out.torque_request = TorqueRequest::None;
}

void FollowerCore::time_tick(double now_s) {
  const double now_ms = now_s * 1000.0;
  if (last_tick_ms_) {
    const double d = std::abs(now_ms - *last_tick_ms_ - period_ms_);
    tick_jitter_ms_ = 0.1 * d + 0.9 * tick_jitter_ms_;
    if (d > period_ms_) ++counters_.tick_overruns;
  }
  last_tick_ms_ = now_ms;
  ++counters_.ticks;
  ++joint_stats_.ticks;
  last_tick_ = now_s;
}

void FollowerCore::check_watchdog(double watch) {
  if (state_ == SafeState::Estopped) return;
  const bool expired = !last_feed_ || watch - *last_feed_ > envelope_.safety.watchdog_timeout_s;
  if (expired && state_ == SafeState::Active) {
    enter_safe(starvation_cut(), SafeStateReason::Starvation);
  } else if (!expired) {
    promote_if_ready();
  }
}

void FollowerCore::take_input(double now_s, TickOutput& out) {
  std::optional<PendingCommand> command;
  std::optional<PendingChunk> chunk;
  command.swap(pending_command_);
  chunk.swap(pending_chunk_);
  // Sequences compare in serial arithmetic: 0 follows 0xFFFFFFFF.
  if (chunk && (!command || static_cast<std::int32_t>(chunk->frame.seq - command->frame.seq) > 0)) {
    out.accepted = start_chunk(std::move(*chunk), now_s);
  } else if (command) {
    out.accepted = run_command(std::move(*command), now_s);
  }
  if (active_chunk_) play_chunk(now_s);
}

void FollowerCore::clamp(TickOutput& out) {
  // Nothing is written while a torque cut is pending.
  if (state_ != SafeState::Active || torque_request_ == TorqueRequest::Cut) {
    out.target.reset();
    return;
  }
  clamp_targets_into(clamp_, envelope_.safety.slew, envelope_.limits, target_, last_applied_);
  counters_.nonfinite_targets += clamp_.nonfinite_held;
  counters_.unreferenced_targets += clamp_.unreferenced;
  // Only a command whose target goes to the arm counts as applied.
  if (unapplied_seq_) {
    applied_seq_ = static_cast<std::int32_t>(*unapplied_seq_);
    unapplied_seq_.reset();
  }
  build_pending_applied(clamp_.target, clamp_.limits);
  if (out.target) {
    *out.target = clamp_.target;  // reuses the caller's nodes
  } else {
    out.target = clamp_.target;
  }
}

void FollowerCore::schedule(double now_s, TickOutput& out) {
  const std::uint64_t t = ++tick_count_;
  if (now_s >= next_obs_at_) {
    out.observe = true;
    out.telemetry = obs_count_ % telemetry_every_ == 0;
    ++obs_count_;
    next_obs_at_ = std::fmax(now_s, next_obs_at_ + obs_period_s_);
  }
  out.stats = stats_every_ != 0 && t % stats_every_ == 0;
  out.announce = announce_every_ != 0 && t % announce_every_ == 0;
  if (announce_requested_ && (out.announce || now_s - last_forced_announce_ >= 0.25)) {
    announce_requested_ = false;
    last_forced_announce_ = now_s;
    out.announce = true;
  }
  out.torque_request = torque_request_;
}

void FollowerCore::queue_round_trip(double now_s) {
  // The round-trip tracker has frames to send only when a ping is owed or due.
  if (rtt_.to_answer_count() != 0 ||
      (std::isfinite(rtt_.interval()) && now_s >= rtt_.next_ping())) {
    for (auto& frame : rtt_.tick(now_s))
      outbox_.messages.push_back(OutMessage{Lane::Unreliable, std::move(frame)});
  }
}

// ---------------------------------------------------------------------------
// Applied targets

std::pair<std::optional<AppliedRecord>, FollowerCore::Outbox> FollowerCore::apply_targets(
    bool write_ok, double applied_mono, double applied_ts) {
  const AppliedRecord* record = record_applied(write_ok, applied_mono, applied_ts);
  if (!record) return {std::nullopt, Outbox{}};
  return {*record, drain()};
}

const AppliedRecord* FollowerCore::apply_targets(bool write_ok, double applied_mono,
                                                 double applied_ts, Outbox& out) {
  const AppliedRecord* record = record_applied(write_ok, applied_mono, applied_ts);
  if (record) drain_into(out.effects, out.messages);
  return record;
}

const AppliedRecord* FollowerCore::record_applied(bool write_ok, double applied_mono,
                                                  double applied_ts) {
  if (!has_pending_applied_) return nullptr;
  has_pending_applied_ = false;
  const PendingApplied& p = pending_applied_;

  if (write_ok) {
    // Joints the target left out (held for a non-finite value) keep their entry.
    for (const auto& [joint, value] : p.applied) {
      auto it = last_applied_.find(joint);
      if (it != last_applied_.end()) {
        it->second = value;
      } else {
        last_applied_.emplace(joint, value);
      }
    }
    ++counters_.applied_writes;
  }

  // The kept record is overwritten in place: its maps and vector keep their storage.
  if (!last_applied_record_) last_applied_record_.emplace();
  AppliedRecord& record = *last_applied_record_;
  record.command_id = p.command_id;
  record.observation_id = p.observation_id;
  record.observation_id_local = p.observation_id_local;
  record.obs_to_applied_ms.reset();
  if (p.observation_capture_s)
    record.obs_to_applied_ms = (applied_mono - *p.observation_capture_s) * 1000.0;
  record.limits = p.limits;
  record.chunk_row = p.chunk_row;
  record.applied_mono = applied_mono;
  record.applied_ts = applied_ts;
  assign_joint_values(record.applied, p.applied);
  assign_joint_values(record.requested, target_);
  record.staleness_ms = provenance_.one_way_ms;
  record.applied_seq = applied_seq_;
  record.write_ok = write_ok;

  for (const auto& e : record.limits) {
    if (auto it = joint_stats_.by_joint.find(e.joint); it != joint_stats_.by_joint.end()) {
      JointStats& js = it->second;
      if (e.rule == LimitRule::Position) {
        ++js.position_clamps;
      } else {
        ++js.slew_clamps;
      }
      const double size = std::abs(e.requested - e.applied);
      js.correction_max = std::max(js.correction_max, size);
      js.correction_sum += size;
    }
    push(follower_effect::Limited{e});
  }

  if (provenance_.fresh) {
    provenance_.fresh = false;
    const double receive_to_apply = (applied_mono - provenance_.recv_s) * 1000.0;
    window_stats_.update(record.obs_to_applied_ms.has_value(),
                         record.obs_to_applied_ms.value_or(0.0), provenance_.one_way_ms,
                         receive_to_apply);
    std::optional<double> wire;
    if (lease_holder_) {
      for (const auto& peer : rtt_.peers()) {
        if (peer.peer == *lease_holder_) {
          wire = static_cast<double>(peer.last_rtt_us) / 2000.0;
          break;
        }
      }
    }
    latency_stats_.record(provenance_.lead_ms, provenance_.send_ms, wire, receive_to_apply);
  }

  push(follower_effect::Applied{RecycledCopies<AppliedRecord>::copy_of(record)});
  if (!write_ok) enter_safe(false, SafeStateReason::RobotFault);
  return &record;
}

// ---------------------------------------------------------------------------
// State frame and labels

PublishOutput FollowerCore::publish_state(const JointMap& joints,
                                          const std::optional<ArmTelemetry>& telemetry,
                                          std::span<const CameraSnapshot> frames, double now_s,
                                          double wall_ms) {
  PublishOutput out;
  publish_state(joints, telemetry, frames, now_s, wall_ms, out);
  return out;
}

namespace {

// Sets `stamps` to the frames of a snapshot (a later frame of a label wins),
// reusing the map's nodes when it holds exactly the snapshot's labels already.
void assign_stamps(FrameStamps& stamps, std::span<const CameraSnapshot> frames) {
  // Equal sizes and every label found: the labels are the map's keys, unless one
  // repeats, which leaves a key of the map uncovered.
  bool same_keys = stamps.size() == frames.size();
  for (std::size_t i = 0; i < frames.size() && same_keys; ++i)
    same_keys = stamps.find(frames[i].label) != stamps.end();
  for (auto it = stamps.begin(); it != stamps.end() && same_keys; ++it) {
    same_keys = std::any_of(frames.begin(), frames.end(),
                            [&](const CameraSnapshot& f) { return f.label == it->first; });
  }
  if (!same_keys) stamps.clear();
  for (const auto& f : frames) {
    const FrameStamp stamp{f.frame_id, f.capture_mono, f.capture_ts};
    if (same_keys) {
      stamps.find(f.label)->second = stamp;
    } else {
      stamps.insert_or_assign(f.label, stamp);
    }
  }
}

}  // namespace

// The joints in wire order as f32, 0 for a joint the map lacks (as pack_joints).
void FollowerCore::pack_into(std::vector<float>& out, const JointMap& joints) const {
  out.clear();
  for (const auto& name : joint_names_) {
    auto it = joints.find(name);
    out.push_back(it == joints.end() ? 0.0f : nearest_f32(it->second));
  }
}

// One observation: the joints as published (held or refused where a reading is unusable),
// the observation minted with its camera frames, the tracking statistics, the state
// record, and the state frame, which is sent only when every joint has a reading.
void FollowerCore::publish_state(const JointMap& joints,
                                 const std::optional<ArmTelemetry>& telemetry,
                                 std::span<const CameraSnapshot> frames, double now_s,
                                 double wall_ms, PublishOutput& out) {
  out.outbox.effects.clear();
  out.outbox.messages.clear();
  if (telemetry) telemetry_ = *telemetry;
  static const JointMap kEmpty;
  const JointMap& load = telemetry_ ? telemetry_->load : kEmpty;
  const JointMap& temp_c = telemetry_ ? telemetry_->temp_c : kEmpty;

  const auto state_seq = static_cast<std::uint32_t>(next_state_seq_++);
  const bool refuse_frame = !publish_joints(joints);
  const std::uint64_t state_us = secs_to_us(now_s - vepoch_);
  ++counters_.states_published;
  const ObservationRecord& observation =
      mint_observation(frames, now_s, wall_ms, state_us, state_seq);
  track_joints(joints, load, temp_c);
  const StateRecord& state = fill_state(wall_ms, now_s, state_us, state_seq, load, temp_c);
  fill_state_frame(observation, state, load, temp_c);

  if (refuse_frame) {
    ++counters_.states_refused;
    out.frame.clear();  // nothing to send
  } else {
    out.frame = encode_state(schema_, state_frame_);
  }
  push(follower_effect::StatePublished{observation.observation_id});
  out.state = state;  // copy-assignments reuse the caller's storage
  out.observation = observation;
  drain_into(out.outbox.effects, out.outbox.messages);
}

// Joints as published: a reading that is missing, not finite or beyond the f32 range is
// held at the joint's last finite reading (counted); when a joint has none, the state
// frame is not sent at all (counted by the caller). False when a joint has no reading.
bool FollowerCore::publish_joints(const JointMap& joints) {
  bool complete = true;
  published_values_.assign(joint_names_.size(), 0.0);
  published_present_.assign(joint_names_.size(), 0);
  for (std::size_t i = 0; i < joint_names_.size(); ++i) {
    const std::string& name = joint_names_[i];
    auto it = joints.find(name);
    if (it != joints.end() && std::isfinite(narrow_f32(it->second))) {
      published_values_[i] = it->second;
      published_present_[i] = 1;
      last_reading_.insert_or_assign(name, it->second);
      continue;
    }
    ++counters_.nonfinite_readings;
    if (auto held = last_reading_.find(name); held != last_reading_.end()) {
      published_values_[i] = held->second;
      published_present_[i] = 1;
    } else {
      complete = false;
    }
  }
  return complete;
}

// The observation, written over the kept one in place: captured at its earliest camera
// frame (the reading's instants without one), logged and waiting for its labels.
const ObservationRecord& FollowerCore::mint_observation(std::span<const CameraSnapshot> frames,
                                                        double now_s, double wall_ms,
                                                        std::uint64_t state_us,
                                                        std::uint32_t state_seq) {
  double capture_mono = std::numeric_limits<double>::infinity();
  double capture_ts = std::numeric_limits<double>::infinity();
  for (const auto& f : frames) {
    if (!std::isnan(f.capture_mono)) capture_mono = std::min(capture_mono, f.capture_mono);
    if (!std::isnan(f.capture_ts)) capture_ts = std::min(capture_ts, f.capture_ts);
  }
  if (!std::isfinite(capture_mono)) capture_mono = now_s;
  if (!std::isfinite(capture_ts)) capture_ts = wall_ms;

  const std::uint64_t observation_id = next_observation_id_++;
  if (!latest_observation_) latest_observation_.emplace();
  ObservationRecord& observation = *latest_observation_;
  observation.observation_id = observation_id;
  observation.capture_mono = capture_mono;
  observation.capture_ts = capture_ts;
  assign_stamps(observation.frames, frames);
  observation.state_us = state_us;
  observation.state_seq = state_seq;
  observations_.insert(observation);
  labels_.push_pending(observation_id, capture_mono);
  return observation;
}

// Tracking statistics against the last applied target, and the telemetry's peaks.
void FollowerCore::track_joints(const JointMap& joints, const JointMap& load,
                                const JointMap& temp_c) {
  for (const auto& [joint, applied] : last_applied_) {
    auto read = joints.find(joint);
    if (read == joints.end() || !std::isfinite(read->second) || !std::isfinite(applied)) continue;
    auto it = joint_stats_.by_joint.find(joint);
    if (it == joint_stats_.by_joint.end()) continue;
    JointStats& js = it->second;
    const double r = read->second;
    const double e = std::abs(r - applied);
    js.errors.push_back(e);
    ++js.error_count;
    js.error_sum += e;
    if (e > js.error_max) js.error_max = e;
    js.read_min = std::min(js.read_min, r);
    js.read_max = std::max(js.read_max, r);
    if (js.last_read) js.travel += std::abs(r - *js.last_read);
    js.last_read = r;
  }
  for (auto& [joint, js] : joint_stats_.by_joint) {
    if (auto it = load.find(joint); it != load.end())
      js.load_max = std::max(js.load_max, it->second);
    if (auto it = temp_c.find(joint); it != temp_c.end())
      js.temp_max = std::max(js.temp_max, it->second);
  }
}

// The state record, written over the kept one in place.
const StateRecord& FollowerCore::fill_state(double wall_ms, double now_s, std::uint64_t state_us,
                                            std::uint32_t state_seq, const JointMap& load,
                                            const JointMap& temp_c) {
  if (!latest_state_) latest_state_.emplace();
  std::optional<std::uint64_t> command_id;
  if (last_applied_record_) command_id = last_applied_record_->command_id;
  std::optional<StateLatency> latency;
  if (latency_stats_.last_total) {
    latency =
        StateLatency{*latency_stats_.last_total,
                     latency_stats_.last_lead + latency_stats_.last_send + latency_stats_.last_wire,
                     latency_stats_.last_wire};
  }
  fill_state_record(*latest_state_,
                    {.command_id = command_id,
                     .latency = latency,
                     .lease_holder = lease_holder_,
                     .ts = wall_ms,
                     .mono = now_s,
                     .state_us = state_us,
                     .joints = JointColumns{joint_names_, published_values_, published_present_},
                     .load = load,
                     .temp_c = temp_c,
                     .state_seq = state_seq,
                     .applied_seq = applied_seq_,
                     .safe_state = state_,
                     .reason = reason_});
  return *latest_state_;
}

// The state frame (kept, its buffers reused) of the observation and the state.
void FollowerCore::fill_state_frame(const ObservationRecord& observation, const StateRecord& state,
                                    const JointMap& load, const JointMap& temp_c) {
  StateFrame& frame = state_frame_;
  frame.observation_id = observation.observation_id;
  frame.command_id.reset();
  if (last_applied_record_) frame.command_id = last_applied_record_->command_id;
  pack_into(frame.joints, state.joints);
  frame.t_us = state.state_us;
  frame.state_seq = state.state_seq;
  frame.applied_seq = static_cast<std::uint32_t>(applied_seq_);
  frame.safe_state = static_cast<std::uint8_t>(state_);
  if (!frame.frames) frame.frames.emplace();
  std::vector<CameraFrameStamp>& stamps = *frame.frames;
  stamps.clear();
  for (const auto& [label, stamp] : observation.frames) {
    std::size_t index = 0;
    if (auto it = std::find(video_tracks_.begin(), video_tracks_.end(), label);
        it != video_tracks_.end()) {
      index = static_cast<std::size_t>(it - video_tracks_.begin());
    }
    stamps.push_back(CameraFrameStamp{secs_to_us(stamp.capture_mono - vepoch_), stamp.frame_id,
                                      static_cast<std::uint8_t>(index < 256 ? index : 0)});
  }
  fill_frame_telemetry(load, temp_c);
  fill_frame_timing();
  fill_frame_applied();
}

void FollowerCore::fill_frame_telemetry(const JointMap& load, const JointMap& temp_c) {
  StateFrame& frame = state_frame_;
  if (load.empty() && temp_c.empty()) {
    frame.telemetry.reset();
    return;
  }
  if (!frame.telemetry) frame.telemetry.emplace();
  TelemetrySection& section = *frame.telemetry;
  pack_into(section.load, load);
  pack_into(section.temperature, temp_c);
  if (!all_finite(section.load) || !all_finite(section.temperature)) {
    frame.telemetry.reset();
    ++counters_.telemetry_nonfinite;
  }
}

void FollowerCore::fill_frame_timing() {
  StateFrame& frame = state_frame_;
  frame.timing.reset();
  if (!latency_stats_.last_total) return;
  TimingSection timing{
      narrow_f32(*latency_stats_.last_total),
      narrow_f32(latency_stats_.last_lead + latency_stats_.last_send + latency_stats_.last_wire),
      narrow_f32(latency_stats_.last_wire)};
  // Receivers refuse a frame with a non-finite timing value; leave the section out instead.
  if (std::isfinite(timing.glass_to_glass_ms) && std::isfinite(timing.teleop_latency_ms) &&
      std::isfinite(timing.wire_ms)) {
    frame.timing = timing;
  }
}

void FollowerCore::fill_frame_applied() {
  StateFrame& frame = state_frame_;
  if (!last_applied_record_) {
    frame.applied.reset();
    return;
  }
  const AppliedRecord& rec = *last_applied_record_;
  if (!frame.applied) frame.applied.emplace();
  AppliedSection& applied = *frame.applied;
  applied.command_id = rec.command_id;
  applied.observation_id = rec.observation_id;
  applied.obs_to_applied.reset();
  applied.action.clear();
  applied.target.clear();
  applied.limits.clear();
  if (rec.obs_to_applied_ms && !std::isnan(*rec.obs_to_applied_ms)) {
    const double tenths = *rec.obs_to_applied_ms * 10.0;
    if (tenths >= 65535.0) {
      ++counters_.obs_to_applied_saturated;
    } else {
      applied.obs_to_applied = saturating_cast<std::uint16_t>(tenths);
    }
  }
  // Every value finite: the action falls back to the last applied value of a joint the
  // write left out, the target to the action; a joint with neither leaves the whole
  // section out.
  for (const auto& name : joint_names_) {
    std::optional<float> action;
    if (auto it = rec.applied.find(name); it != rec.applied.end()) {
      const float v = narrow_f32(it->second);
      if (std::isfinite(v)) action = v;
    }
    if (!action) {
      if (auto it = last_applied_.find(name); it != last_applied_.end()) {
        const float v = narrow_f32(it->second);
        if (std::isfinite(v)) action = v;
      }
      ++counters_.nonfinite_applied;
    }
    if (!action) {
      frame.applied.reset();
      return;
    }
    float target = *action;
    if (auto it = rec.requested.find(name); it != rec.requested.end()) {
      const float v = narrow_f32(it->second);
      if (std::isfinite(v)) {
        target = v;
      } else {
        ++counters_.nonfinite_applied;
      }
    } else {
      ++counters_.nonfinite_applied;
    }
    applied.action.push_back(*action);
    applied.target.push_back(target);
  }
  for (const auto& e : rec.limits) {
    auto idx = joint_index_.find(e.joint);
    if (idx == joint_index_.end() || idx->second >= 256) continue;
    const float size = narrow_f32(std::abs(e.requested - e.applied));
    if (!std::isfinite(size)) continue;
    applied.limits.push_back(LimitEntry{size, static_cast<std::uint8_t>(idx->second),
                                        static_cast<std::uint8_t>(e.rule)});
  }
}

std::vector<Label> FollowerCore::emit_labels(std::vector<Label> labels) {
  for (Label& label : labels) {
    LabelFrame frame;
    frame.observation_id = label.observation_id;
    frame.label_kind = label.label_kind;
    if (label.action) {
      std::vector<float> values = pack_joints(descriptor_, *label.action);
      // The action as sent, each value at f32 precision: in place when the map holds
      // exactly the schema's joints, as it does for every action a command made.
      JointMap& action = *label.action;
      bool same_keys = action.size() == joint_names_.size();
      for (std::size_t i = 0; i < joint_names_.size() && same_keys; ++i)
        same_keys = action.count(joint_names_[i]) != 0;
      if (same_keys) {
        for (std::size_t i = 0; i < joint_names_.size(); ++i)
          action.find(joint_names_[i])->second = static_cast<double>(values[i]);
      } else if (auto exact = unpack_joints(descriptor_, values)) {
        label.action = std::move(exact).value();
      }
      if (label.label_kind != 0) frame.values = std::move(values);
    }
    frame.dt_ms = finite_f32(label.dt_ms);
    label.dt_ms = static_cast<double>(frame.dt_ms);
    outbox_.messages.push_back(OutMessage{Lane::Reliable, encode_label(schema_, frame)});
  }
  return labels;
}

std::pair<std::vector<Label>, FollowerCore::Outbox> FollowerCore::flush_labels() {
  std::vector<Label> labels = emit_labels(labels_.flush());
  return {std::move(labels), drain()};
}

}  // namespace teleop

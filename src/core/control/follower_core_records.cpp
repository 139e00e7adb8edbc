// Follower core: control-step records, the observation log and the label window.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/control/follower_core.hpp"

namespace teleop {

// Copies and rounds applied-step records, keeps a bounded history of observations by id, and turns
// timed commands into an action label for each observation. In the label window, commands stay
// sorted by instant while observations wait in a pending queue. ready labels those whose outcome
// is settled and flush labels whatever is left, both through label_for with the horizon worked out
// from the command spacing. Existing map nodes and vector elements are overwritten where possible,
// so code that reuses them must replace or reset old values.
void recycle_assign(AppliedRecord& to, const AppliedRecord& from) {
  to.command_id = from.command_id;
  to.observation_id = from.observation_id;
  to.observation_id_local = from.observation_id_local;
  to.obs_to_applied_ms = from.obs_to_applied_ms;
  to.limits = from.limits;  // element-wise: the joint names keep their room
  to.chunk_row = from.chunk_row;
  to.applied_mono = from.applied_mono;
  to.applied_ts = from.applied_ts;
  assign_joint_values(to.applied, from.applied);
  assign_joint_values(to.requested, from.requested);
  to.staleness_ms = from.staleness_ms;
  to.applied_seq = from.applied_seq;
  to.write_ok = from.write_ok;
}

AppliedRow AppliedRecord::to_row() const {
  AppliedRow row;
  fill_row(row);
  return row;
}

namespace {
// `to` as round_map(from, decimals) would make it, in its own nodes when the joints match.
void assign_rounded(JointMap& to, const JointMap& from, std::uint32_t decimals) {
  assign_joint_values(to, from);
  for (auto& [name, v] : to) v = round_dp(v, decimals);
}
}  // namespace

void AppliedRecord::fill_row(AppliedRow& row) const {
  row.applied_seq = applied_seq;
  row.applied_mono = round_dp(applied_mono, 6);
  row.applied_ts = round_dp(applied_ts, 1);
  row.command_id = command_id;
  row.observation_id = observation_id;
  row.observation_id_local = observation_id_local;
  // A reused row may still hold the previous record's latency, so it is emptied before the
  // optional value is copied.
  row.obs_to_applied_ms.reset();
  if (obs_to_applied_ms) row.obs_to_applied_ms = round_dp(*obs_to_applied_ms, 3);
  row.staleness_ms = round_dp(staleness_ms, 3);
  row.write_ok = write_ok;
  row.chunk_row = chunk_row;
  assign_rounded(row.action, applied, 4);
  assign_rounded(row.target, requested, 4);
  // Resizing rather than clearing keeps the existing elements; the loop then overwrites what an
  // earlier record left in them.
  row.limits.resize(limits.size());
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const LimitEvent& e = limits[i];
    LimitHit& hit = row.limits[i];
    hit.joint = e.joint;
    hit.requested = round_dp(e.requested, 4);
    hit.applied = round_dp(e.applied, 4);
    hit.rule = limit_rule_text(e.rule);
  }
}

JointStatsTable JointStatsTable::build(const RobotDescriptor& descriptor) {
  JointStatsTable table;
  for (std::string_view name : joint_names(descriptor)) {
    table.names.emplace_back(name);
    JointStats stats;
    // Starting from opposite infinities lets the first finite reading become both minimum and
    // maximum. A joint that is never read keeps its minimum above its maximum.
    stats.read_min = std::numeric_limits<double>::infinity();
    stats.read_max = -std::numeric_limits<double>::infinity();
    table.by_joint.emplace(std::string(name), std::move(stats));
  }
  return table;
}

void ObservationLog::insert(const ObservationRecord& record) {
  latest_ = record;
  const std::uint64_t id = record.observation_id;
  // A node is given the new key only when that id is absent: the map would refuse a node with a
  // key it already holds, and the new record would be lost.
  if (order_.full() && order_.front() != id && by_id_.count(id) == 0) {
    // The oldest entry drops out: its node, with its map of frame stamps, is reused.
    auto node = by_id_.extract(order_.front());
    // The handle is empty when the oldest id has already left the map, as can happen after the
    // same id was queued twice.
    if (node) {
      node.key() = id;
      node.mapped() = record;
      by_id_.insert(std::move(node));
    } else {
      by_id_.emplace(id, record);
    }
    order_.push_back(id);
    return;
  }
  by_id_.insert_or_assign(id, record);
  if (order_.full()) by_id_.erase(order_.front());
  order_.push_back(id);
}

// The pointer refers into the map, so a later insert may remove its entry or overwrite it with
// another observation.
const ObservationRecord* ObservationLog::find(std::uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------

LabelWindow::LabelWindow(double fps) : default_horizon_s_(fps > 0.0 ? 3.0 / fps : 0.1) {
  // The map overload inserts before it trims, so the window briefly holds one entry more than its
  // limit.
  commands_.reserve(kLabelWindowCommands + 1);
}

namespace {

bool before(double t, const std::pair<double, JointMap>& e) { return t < e.first; }

}  // namespace

void LabelWindow::push_command(JointMap action, double at) {
  // A NaN instant would break the sorted order that the binary searches rely on, and an infinite
  // one would spoil the intervals in horizon.
  if (!std::isfinite(at)) return;
  // An equal instant goes after those already held, so label_for takes the latest arrival as the
  // command in force.
  auto pos = std::upper_bound(commands_.begin(), commands_.end(), at, before);
  commands_.emplace(pos, at, std::move(action));
  while (commands_.size() > kLabelWindowCommands) commands_.erase(commands_.begin());
}

void LabelWindow::push_command(const std::vector<std::string>& names, std::span<const float> values,
                               double at) {
  if (!std::isfinite(at)) return;
  auto pos = std::upper_bound(commands_.begin(), commands_.end(), at, before);
  JointMap action;
  if (commands_.size() >= kLabelWindowCommands) {
    // Inserted before every entry of a full window, it would be the one to drop out.
    if (pos == commands_.begin()) return;
    // The oldest map is moved out before its entry is erased, so its nodes can carry the new
    // values.
    action = std::move(commands_.front().second);
    commands_.erase(commands_.begin());
    --pos;
  }
  const std::size_t n = std::min(names.size(), values.size());
  // Equal size and every name found mean the same joints, provided names has no repeats; a repeat
  // could leave another joint with its old value.
  bool same_keys = action.size() == n;
  for (std::size_t i = 0; i < n && same_keys; ++i) same_keys = action.count(names[i]) != 0;
  if (same_keys) {
    for (std::size_t i = 0; i < n; ++i)
      action.find(names[i])->second = static_cast<double>(values[i]);
  } else {
    action.clear();
    for (std::size_t i = 0; i < n; ++i)
      action.insert_or_assign(names[i], static_cast<double>(values[i]));
  }
  commands_.emplace(pos, at, std::move(action));
}

// When the queue is full the oldest observation is dropped without a label and counted.
void LabelWindow::push_pending(std::uint64_t observation_id, double at) {
  if (pending_.size() >= kLabelWindowPending) {
    pending_.pop_front();
    ++dropped_;
  }
  pending_.emplace_back(observation_id, at);
}

double LabelWindow::horizon() const {
  if (commands_.size() < 4) return default_horizon_s_;
  std::array<double, kLabelWindowCommands> intervals{};
  const std::size_t n = commands_.size() - 1;
  for (std::size_t i = 0; i < n; ++i) intervals[i] = commands_[i + 1].first - commands_[i].first;
  // Instants are finite and sorted, so the intervals are finite and non-negative.
  std::nth_element(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(n / 2),
                   intervals.begin() + static_cast<std::ptrdiff_t>(n));
  return 3.0 * intervals[n / 2];
}

Label LabelWindow::label_for(std::uint64_t observation_id, double at, double horizon) const {
  Label label;
  label.observation_id = observation_id;
  if (commands_.empty()) return label;
  auto upper = std::upper_bound(commands_.begin(), commands_.end(), at, before);
  const auto k = static_cast<std::size_t>(upper - commands_.begin());
  // Every command is later than the observation, so there is no action to report and dt_ms is
  // negative.
  if (k == 0) {
    label.dt_ms = (at - commands_.front().first) * 1000.0;
    return label;
  }
  if (k == commands_.size()) {
    label.label_kind = static_cast<std::uint8_t>(LabelKind::Held);
    label.action = commands_.back().second;
    label.dt_ms = (at - commands_.back().first) * 1000.0;
    return label;
  }
  const auto& p = commands_[k - 1];
  const auto& q = commands_[k];
  label.dt_ms = (at - q.first) * 1000.0;
  // Across a long silence the earlier command is held instead of blended. With a horizon of 0.06
  // s, commands at 1.00 and 1.50 and an observation at 1.10, the first action is used, yet dt_ms
  // is still measured to the second: -400.
  if (at - p.first > horizon) {
    label.label_kind = static_cast<std::uint8_t>(LabelKind::Held);
    label.action = p.second;
    return label;
  }
  label.label_kind = static_cast<std::uint8_t>(LabelKind::Interpolated);
  double f = 0.0;
  // With commands at 1.00 and 1.04 s, an observation at 1.01 gives f = 0.25, so a joint going from
  // 10 to 20 is labelled 12.5.
  if (q.first != p.first) f = std::clamp((at - p.first) / (q.first - p.first), 0.0, 1.0);
  JointMap action;
  for (const auto& [joint, v] : p.second) {
    auto it = q.second.find(joint);
    // A joint missing from the later command keeps its earlier value; one found only in the later
    // command is left out.
    action.emplace_hint(action.end(), joint, it == q.second.end() ? v : v + (it->second - v) * f);
  }
  label.action = std::move(action);
  return label;
}

std::vector<Label> LabelWindow::ready(double now_s) {
  std::vector<Label> out;
  if (pending_.empty()) return out;
  const double h = horizon();
  const bool have_commands = !commands_.empty();
  const double newest = have_commands ? commands_.back().first : 0.0;
  auto is_final = [&](const std::pair<std::uint64_t, double>& e) {
    // Settled once a command strictly later than the observation exists, or once more than the
    // horizon has passed without one. An equal instant does not settle it, since label_for needs a
    // later command to interpolate towards.
    return (have_commands && newest > e.second) || now_s - e.second > h;
  };
  if (std::none_of(pending_.begin(), pending_.end(), is_final)) return out;
  for (const auto& e : pending_) {
    if (is_final(e)) out.push_back(label_for(e.first, e.second, h));
  }
  // The test depends only on values fixed before the loop, so exactly the labelled entries are
  // removed and the others keep their order.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), is_final), pending_.end());
  return out;
}

// Does not wait for a later command: observations past the newest one get its action held, and
// with no commands at all they get no action. The commands themselves stay in the window.
std::vector<Label> LabelWindow::flush() {
  std::vector<Label> out;
  const double h = horizon();
  out.reserve(pending_.size());
  for (const auto& [id, t] : pending_) out.push_back(label_for(id, t, h));
  pending_.clear();
  return out;
}

}  // namespace teleop

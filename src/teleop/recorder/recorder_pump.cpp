// The recorder's pump: the robot's announcements, states, labels and events, other
// peers' commands, camera frames, link changes and the status heartbeat.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/protocol/announce.hpp"
#include "core/protocol/report.hpp"
#include "core/protocol/wire.hpp"
#include "teleop/recorder/recorder_runtime.hpp"

namespace teleop {

namespace {

constexpr std::string_view kRecorderPumpLogTarget = "zentrova_teleop::recorder";

JointMap limits_json(const JointMap& values) { return round_map(values, 4); }

// The clamp rows of an applied section, as the follower recorded them. The section carries
// what the command asked for (target, before clamping), what was written (action, after
// clamping) and, per clamp, only its joint, its rule and the size of its correction. A
// joint's clamps ran one after another (a position clamp, then a slew limit): the first
// started from the target, each started where the one before ended, and the last ended at
// the action. Where a clamp ended short of the last, the direction of its correction is the
// one that lets the remaining corrections still reach the action.
std::vector<LimitHit> clamp_rows(const std::vector<LimitEntry>& limits,
                                 const std::vector<std::string_view>& names, const JointMap& target,
                                 const JointMap& action) {
  // Per joint, how many clamps follow each entry (the same joint's, later in the list).
  std::vector<std::size_t> after(limits.size(), 0);
  for (std::size_t i = 0; i < limits.size(); ++i)
    for (std::size_t k = i + 1; k < limits.size(); ++k)
      if (limits[k].joint == limits[i].joint) ++after[i];
  std::map<std::uint8_t, double> reached;  // joint index -> where its last clamp ended
  std::vector<LimitHit> rows;
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const LimitEntry& entry = limits[i];
    if (entry.joint >= names.size()) continue;
    const std::string name(names[entry.joint]);
    const auto t = target.find(name);
    const auto a = action.find(name);
    if (t == target.end() || a == action.end()) continue;
    const double from = reached.count(entry.joint) ? reached[entry.joint] : t->second;
    double to = a->second;
    if (after[i] > 0) {
      const double size = static_cast<double>(entry.correction);
      // The next clamp's size, when there is exactly one more: the sign whose sum lands
      // nearer the action wins; otherwise the correction points at the action.
      double next = 0.0;
      if (after[i] == 1) {
        for (std::size_t k = i + 1; k < limits.size(); ++k) {
          if (limits[k].joint == entry.joint) {
            next = static_cast<double>(limits[k].correction);
            break;
          }
        }
      }
      const double toward = a->second >= from ? 1.0 : -1.0;
      auto miss = [&](double sign) {
        const double end = from + sign * size;
        return std::min(std::abs(end + next - a->second), std::abs(end - next - a->second));
      };
      const double sign = miss(-toward) < miss(toward) ? -toward : toward;
      to = from + sign * size;
    }
    reached[entry.joint] = to;
    LimitHit hit;
    hit.joint = name;
    hit.requested = round_dp(from, 4);
    hit.applied = round_dp(to, 4);
    hit.rule = entry.rule != 0 ? "slew" : "position";
    rows.push_back(std::move(hit));
  }
  return rows;
}

}  // namespace

ObservationIdWindow::ObservationIdWindow(std::size_t limit) : order_(limit == 0 ? 1 : limit) {
  sorted_.reserve(order_.size());
}

bool ObservationIdWindow::contains(std::uint64_t oid) const noexcept {
  return std::binary_search(sorted_.begin(), sorted_.end(), oid);
}

std::optional<std::uint64_t> ObservationIdWindow::add(std::uint64_t oid) noexcept {
  const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), oid);
  if (at != sorted_.end() && *at == oid) return std::nullopt;
  auto pos = at - sorted_.begin();
  std::optional<std::uint64_t> gone;
  const std::size_t limit = order_.size();
  if (sorted_.size() == limit) {
    gone = order_[oldest_];
    const auto old = std::lower_bound(sorted_.begin(), sorted_.end(), *gone);
    if (old - sorted_.begin() < pos) --pos;  // the ids behind it move one place down
    sorted_.erase(old);
    order_[oldest_] = oid;
    oldest_ = oldest_ + 1 == limit ? 0 : oldest_ + 1;
    ++evicted_;
  } else {
    order_[(oldest_ + sorted_.size()) % limit] = oid;
  }
  sorted_.insert(sorted_.begin() + pos, oid);  // within the room reserved: no allocation
  return gone;
}

void ObservationIdWindow::clear() noexcept {
  sorted_.clear();
  oldest_ = 0;
}

std::string_view recorder_state_text(RecorderState state) noexcept {
  switch (state) {
    case RecorderState::Idle:
      return "idle";
    case RecorderState::Running:
      return "running";
    case RecorderState::Completed:
      return "completed";
    case RecorderState::Failed:
      return "failed";
  }
  return "idle";
}

RecorderRuntime::RecorderRuntime(RecorderConfig config, std::shared_ptr<Transport> transport)
    : RecorderRuntime(std::move(config), std::move(transport), std::make_shared<SystemClock>()) {}

RecorderRuntime::RecorderRuntime(RecorderConfig config, std::shared_ptr<Transport> transport,
                                 std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      events_(std::make_shared<RecorderEvents>(config_.shadow_commands, config_.robot_id)),
      transport_(std::move(transport)),
      clock_(std::move(clock)) {
  last_activity_ = clock_->mono_s();
}

RecorderRuntime::~RecorderRuntime() {
  if (!closed_) close("closed");
}

void RecorderRuntime::attach() {
  transport_->set_event_handler(events_);
  request_descriptor();
}

void RecorderRuntime::request_descriptor() {
  if (vepoch_wall_) return;
  (void)transport_->publish_ctl(Json{{"op", "desc_req"}}, std::nullopt);
}

void RecorderRuntime::forget_robot() {
  schema_.reset();
  descriptor_.reset();
  vepoch_wall_.reset();
  lease_holder_.reset();
  cameras_.clear();
  newest_capture_s_.reset();
  observations_.clear();
  observation_ids_.clear();
  pending_labels_.clear();
  sync_.reset();
  request_descriptor();
}

void RecorderRuntime::send_status() {
  Json status = Json::object();
  status["op"] = "status";
  status["state"] = std::string(recorder_state_text(state_));
  status["recording_id"] = config_.recording_id ? Json(*config_.recording_id) : Json(nullptr);
  (void)transport_->publish_rec(status);
}

void RecorderRuntime::pump() {
  if (closed_) return;
  if (auto fault = events_->fault()) {
    TLOG_ERROR(kRecorderPumpLogTarget, "{}: closing the recording", fault->message());
    close(fault->message());
    return;
  }
  auto inbox = events_->take(dropped_);
  // Handled after the messages, or while a close among them waits for the disk.
  for (auto& video : inbox.video.items) video_backlog_.push_back(std::move(video));
  inbox.video.items.clear();
  if (auto robot = events_->robot_peer(); robot != recorded_peer_) {
    if (recorded_peer_) forget_robot();
    recorded_peer_ = std::move(robot);
  }

  for (auto& frame : inbox.frames.items) take_frame(frame);
  for (auto& m : inbox.messages.items) {
    // A message queued before the robot was adopted may come from another robot.
    if (!m.from.empty()) {
      const auto robot = events_->robot_peer();
      if (robot && *robot != m.from) {
        events_->count_ignored_message();
        continue;
      }
    }
    on_rec_message(m.message);
  }
  take_video_backlog(false);
  if (!inbox.tracks.items.empty()) {
    request_descriptor();
    setup_cameras();
  }
  for (const auto& link : inbox.links.items) {
    if (link.up) {
      // The data path is whole again: what the robot sends is recorded from here on.
      if (link_lost_) TLOG_INFO(kRecorderPumpLogTarget, "link to the room back ({})", link.detail);
      link_lost_ = false;
      continue;
    }
    link_lost_reason_ = link.detail;
    link_lost_ = true;
    if (link_loss_is_final(link.detail)) {
      TLOG_WARN(kRecorderPumpLogTarget, "link to the room lost ({}): closing the recording",
                link.detail);
      close(link.detail);
      return;
    }
    // Lanes lost while the signalling lives may come back: the recording stays open and
    // the open episode waits for the robot's rows (or its end, which comes as a message).
    TLOG_WARN(kRecorderPumpLogTarget, "link to the room lost ({}): waiting for it to come back",
              link.detail);
  }
  flush_rows();

  const double now = clock_->mono_s();
  if (!status_sent_ || !(config_.status_period_s > now - last_status_)) {
    status_sent_ = true;
    last_status_ = now;
    send_status();
  }
}

void RecorderRuntime::take_frame(InboxFrame& frame) {
  if (!events_->is_robot(frame.from)) {
    take_shadow(frame);
    return;
  }
  last_activity_ = clock_->mono_s();
  if (frame.payload.empty()) return;
  switch (static_cast<std::uint8_t>(frame.payload[0])) {
    case static_cast<std::uint8_t>(FrameKind::State):
      take_state(frame.payload);
      break;
    case static_cast<std::uint8_t>(FrameKind::Descriptor):
      take_announce(frame.payload);
      break;
    case static_cast<std::uint8_t>(FrameKind::Event): {
      auto body = read_json(std::string_view(frame.payload).substr(1));
      if (body.ok()) on_rec_message(*body);
      break;
    }
    case static_cast<std::uint8_t>(FrameKind::Label):
      take_label(frame.payload);
      break;
    default:
      break;
  }
}

void RecorderRuntime::take_state(const std::string& payload) {
  if (!schema_ || !descriptor_) return;
  auto decoded = decode_frame(*schema_, payload);
  if (!decoded.ok() || frame_kind(*decoded) != FrameKind::State) {
    ++state_undecodable_;
    return;
  }
  const StateFrame& state = *std::get<Boxed<StateFrame>>(*decoded);
  last_activity_ = clock_->mono_s();
  auto reported = reported_state(*descriptor_, state);
  if (!reported.ok()) {
    ++state_undecodable_;
    return;
  }
  if (!state.observation_id) {
    ++obs_dropped_no_time_;
    return;
  }
  const std::uint64_t oid = *state.observation_id;
  const double capture_s = static_cast<double>(state.t_us) / 1e6;
  if (!newest_capture_s_ || capture_s > *newest_capture_s_) newest_capture_s_ = capture_s;
  if (state_ == RecorderState::Idle) {
    state_ = RecorderState::Running;
    send_status();
  }
  if (observation_ids_.contains(oid)) return;

  Observation obs;
  obs.oid = oid;
  obs.capture_s = capture_s;
  obs.capture_wall_ms =
      vepoch_wall_ ? static_cast<double>(state.t_us) / 1000.0 + *vepoch_wall_ : 0.0;
  obs.earliest_capture_us = state.t_us;
  if (state.frames && !state.frames->empty()) {
    obs.earliest_capture_us = std::numeric_limits<std::uint64_t>::max();
    for (const auto& f : *state.frames)
      obs.earliest_capture_us = std::min(obs.earliest_capture_us, f.capture_us);
  }
  obs.lease_holder = lease_holder_;
  obs.state = std::move(*reported);
  if (state.applied) {
    const auto& a = *state.applied;
    AppliedRow row;
    row.applied_seq = obs.state.applied_seq;
    row.applied_mono = round_dp(capture_s, 6);
    row.applied_ts = round_dp(obs.capture_wall_ms, 1);
    row.command_id = a.command_id;
    row.observation_id = a.observation_id;
    row.observation_id_local = oid;
    if (a.obs_to_applied) row.obs_to_applied_ms = static_cast<double>(*a.obs_to_applied) / 10.0;
    row.write_ok = true;
    auto action = unpack_joints(*descriptor_, a.action);
    auto target = unpack_joints(*descriptor_, a.target);
    if (action.ok()) row.action = limits_json(*action);
    if (target.ok()) row.target = limits_json(*target);
    if (action.ok() && target.ok())
      row.limits = clamp_rows(a.limits, joint_names(*descriptor_), *target, *action);
    obs.applied = std::move(row);
  }
  JointMap joints = obs.state.joints;
  if (const auto gone = observation_ids_.add(oid)) observations_.erase(*gone);
  observations_.emplace(oid, std::move(obs));

  if (!sync_) setup_cameras();
  const std::uint64_t arrival = secs_to_us(clock_->mono_s());
  sync_->pending.push_back(RowSyncPending{state.t_us, oid, arrival});
  sync_->states.insert(StateSample{state.t_us, oid, std::move(joints)});
  resolve_boundaries(ReleaseMode::at_time(*newest_capture_s_ - config_.obs_hold_s));
}

void RecorderRuntime::take_announce(const std::string& payload) {
  auto body = read_json(std::string_view(payload).substr(1));
  if (!body.ok()) return;
  const Announce a = read_announce(*body);
  if (!descriptor_ && a.descriptor && validate_joint_names(*a.descriptor).ok()) {
    descriptor_ = *a.descriptor;
    schema_ = schema_id_and_joint_count(*descriptor_);
  }
  if (a.vepoch_wall) vepoch_wall_ = *a.vepoch_wall;
  if (a.safety) safety_ = *a.safety;
  if (a.lease_holder) lease_holder_ = *a.lease_holder;
  if (a.obs_hz) {
    const double hz = std::max(*a.obs_hz, 1.0);
    obs_hz_ = saturating_cast<std::uint32_t>(hz);
  }
  if (a.vtracks) {
    std::vector<std::string> list;
    // The announced labels, then the tracks that had none yet, in one hold.
    (void)events_->tracks.with([&](RecorderTracks& known) {
      for (const auto& t : *a.vtracks) {
        if (!t.label) continue;
        // A label names the camera's image folder: one that could not is left out.
        if (!check_path_component(*t.label, "camera label").ok()) {
          TLOG_WARN(kRecorderPumpLogTarget, "camera label \"{}\" ignored: not a plain name",
                    *t.label);
          continue;
        }
        list.push_back(*t.label);
        if (t.pid) known.labels.insert_or_assign(*t.pid, *t.label);
      }
      for (auto& [id, entry] : known.tracks) {
        if (entry.label) continue;
        if (entry.track.label) {
          entry.label = entry.track.label;
        } else if (entry.track.producer_id) {
          auto it = known.labels.find(*entry.track.producer_id);
          if (it != known.labels.end()) entry.label = it->second;
        }
      }
    });
    if (list != cameras_) {
      cameras_ = std::move(list);
      setup_cameras();
    }
  }
  if (a.sid && !session_id_) {
    if (check_path_component(*a.sid, "session id").ok()) {
      session_id_ = *a.sid;
    } else {
      TLOG_WARN(kRecorderPumpLogTarget, "session id \"{}\" ignored: not a plain name", *a.sid);
    }
  }
  open_session();
  if (a.eid) {
    for (const auto& e : held_) {
      if (json_string(e, "kind") == std::optional<std::string>("episode_start")) return;
    }
    if (!writer_) return;
    if (writer_->episode_id() && *writer_->episode_id() == *a.eid) return;
    // An episode this session has recorded already (an announcement sent before its end,
    // or one recorded under a new id because its own was taken) is not adopted again:
    // that would close the open episode and open yet another under a new id, at every
    // announcement.
    if (writer_->episode_id_used(*a.eid)) return;
    const double t = now_wall_s();
    // The adopted episode starts with clean bounds: an end id left from an earlier
    // episode would otherwise drop every row of this one.
    start_writer_episode("", *a.eid, std::nullopt, t);
    start_oid_.reset();
    end_oid_.reset();
    Json payload = Json::object();
    payload["episode_id"] = writer_->episode_id() ? Json(*writer_->episode_id()) : Json(*a.eid);
    writer_->record_event("episode_adopted_late", std::move(payload), t);
  }
}

void RecorderRuntime::take_label(const std::string& payload) {
  if (!schema_) return;
  auto decoded = decode_frame(*schema_, payload);
  if (!decoded.ok() || frame_kind(*decoded) != FrameKind::Label || !descriptor_) {
    ++state_undecodable_;
    return;
  }
  const auto& label = std::get<LabelFrame>(*decoded);
  ActionRow row;
  row.oid = label.observation_id;
  row.kind = label.label_kind == kLabelNone           ? "none"
             : label.label_kind == kLabelInterpolated ? "interp"
                                                      : "hold";
  row.dt_ms = round_dp(static_cast<double>(label.dt_ms), 3);
  if (label.label_kind != kLabelNone) {
    auto joints = unpack_joints(*descriptor_, label.values);
    if (!joints.ok()) {
      ++state_undecodable_;
      return;
    }
    row.action = limits_json(*joints);
  }
  if (writer_ && writer_->awaits_label(row.oid)) {
    writer_->record_action(row);
    return;
  }
  pending_labels_.insert_or_assign(row.oid, std::move(row));
  while (pending_labels_.size() > kRecPendingLabels) pending_labels_.erase(pending_labels_.begin());
}

void RecorderRuntime::take_shadow(const InboxFrame& frame) {
  if (frame.payload.empty() ||
      static_cast<std::uint8_t>(frame.payload[0]) != static_cast<std::uint8_t>(FrameKind::Command))
    return;
  if (!lease_holder_) {
    ++shadow_unlabelled_;
    return;
  }
  if (frame.from == *lease_holder_) return;
  if (!schema_) return;
  auto decoded = decode_frame(*schema_, frame.payload);
  if (!decoded.ok() || frame_kind(*decoded) != FrameKind::Command) {
    ++shadow_undecodable_;
    return;
  }
  if (!writer_) return;
  const auto& cmd = std::get<CommandFrame>(*decoded);
  ++shadow_rows_;
  ShadowCommandRow row;
  row.sender = frame.from;
  row.command_id = cmd.command_id;
  row.observation_id = cmd.observation_id;
  row.seq = cmd.seq;
  row.sent_ts = round_dp(static_cast<double>(cmd.sent_us) / 1000.0, 1);
  row.recv_mono = round_dp(clock_->mono_s(), 6);
  row.target.reserve(cmd.values.size());
  for (float v : cmd.values) row.target.push_back(static_cast<double>(v));
  writer_->record_shadow_command(row);
}

}  // namespace teleop

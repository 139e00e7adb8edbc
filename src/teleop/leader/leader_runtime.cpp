// The leader runtime: construction, attach, the tick and the control operations.
#include "teleop/leader/leader_runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/protocol/rec_message.hpp"
#include "core/protocol/wire.hpp"
#include "media/image.hpp"
#include "teleop/support/loops.hpp"

namespace teleop {

namespace {

constexpr std::string_view kLeaderRuntimeLogTarget = "zentrova_teleop::leader";

using detail::run_leader_op;

}  // namespace

Result<std::unique_ptr<LeaderRuntime>, DescriptorError> LeaderRuntime::create(
    LeaderRuntimeConfig config, std::shared_ptr<Transport> transport,
    std::unique_ptr<OperatorSource> op, std::shared_ptr<Clock> clock) {
  RobotDescriptor descriptor = op->descriptor();
  (void)clock->mono_s();
  if (config.publish_hz == 0) config.publish_hz = 1;
  if (config.heartbeat_hz == 0) config.heartbeat_hz = 1;
  if (config.robot_id && config.robot_id->empty()) config.robot_id.reset();
  LeaderCoreConfig core_config;
  core_config.max_misalignment = config.max_misalignment;
  core_config.stats_hz = config.stats_hz;
  core_config.ping_hz = config.ping_hz;
  core_config.publish_hz = config.publish_hz;
  core_config.heartbeat_hz = config.heartbeat_hz;
  auto core = LeaderCore::create(std::move(descriptor), core_config);
  if (!core.ok()) return err(core.error());

  std::unique_ptr<LeaderRuntime> rt(new LeaderRuntime());
  rt->shared_ = std::make_shared<LeaderShared>(config, clock, std::move(core).value(), transport);
  rt->config_ = std::move(config);
  rt->transport_ = std::move(transport);
  rt->operator_ = std::move(op);
  rt->clock_ = std::move(clock);
  rt->started_s_ = rt->clock_->mono_s();
  return rt;
}

LeaderRuntime::~LeaderRuntime() { disconnect(); }

LeaderStatus LeaderRuntime::attach() {
  if (attached_) return ok_unit;
  // Locked before the first tick, so that the ticks find their pages in place.
  if (config_.paced.lock_memory) (void)lock_process_memory("the leader's tick");
  transport_->set_event_handler(shared_);
  started_s_ = clock_->mono_s();
  attached_ = true;
  return run_leader_op([&] { return shared_->send_ctl(); });
}

std::string LeaderRuntime::peer_id() const {
  return transport_ ? transport_->local_id() : std::string();
}

LeaderResult<std::optional<std::string>> LeaderRuntime::robot_episode() {
  return run_leader_op(
      [&] { return shared_->robot.with([](LeaderRobot& r) { return r.peer.robot_episode; }); });
}

LeaderResult<std::optional<RobotEpisodeEnd>> LeaderRuntime::robot_episode_end() {
  return run_leader_op(
      [&] { return shared_->robot.with([](LeaderRobot& r) { return r.peer.robot_episode_end; }); });
}

LeaderResult<std::string> LeaderRuntime::robot_peer() {
  return run_leader_op([&] {
    return shared_->robot.with([](LeaderRobot& r) { return r.peer.robot_peer.value_or(""); });
  });
}

// ---------------------------------------------------------------------------
// The tick

LeaderStatus LeaderRuntime::tick() {
  if (!attached_) return ok_unit;
  auto r = run_leader_op([&]() -> RuntimeStatus {
    if (auto r = latched_estop_inner(); !r.ok()) return r;
    return tick_inner();
  });
  if (!pending_closes_.empty()) report_episode_closes();
  return r;
}

RuntimeStatus LeaderRuntime::tick_inner() {
  LeaderShared& sh = *shared_;
  const double now_s = clock_->mono_s();
  const double wall_ms = clock_->wall_ms();

  // Everything the transport threads queued, taken in one short critical section.
  std::vector<LeaderCoreEvent> core_events;
  std::vector<OutMessage> outgoing;
  std::vector<LeaderRuntimeEvent> events;
  std::vector<std::pair<bool, std::string>> link_events;
  std::vector<SyncedRow> synced_rows;
  auto taken = sh.queue.with([&](LeaderQueue& q) {
    core_events = q.core_events.take();
    outgoing = q.outgoing.take();
    events = q.events.take();
    q.rec_messages.clear();  // recording-topic messages carry nothing the leader keeps
    link_events = q.link_events.take();
    synced_rows = q.synced_rows.take();
  });
  if (!taken.ok()) return taken;

  // Link notices first, so that a lost link drops the lease and deadman before the core
  // could pack another command.
  for (const auto& [up, detail] : link_events) {
    if (!up) {
      if (auto r = on_link_lost(detail); !r.ok()) return r;
    } else if (!link_up_) {
      on_link_restored(detail);
    }
  }
  for (auto& e : events) emit(std::move(e));
  flush_outbox(std::move(core_events), outgoing);
  if (auto r = sync_and_record_inner(synced_rows); !r.ok()) return r;
  if (auto r = watch_robot(now_s); !r.ok()) return r;

  if (auto r = configure_sync(); !r.ok()) return r;
  if (auto r = sh.drain_parked(); !r.ok()) return r;
  if (auto r = ask_subscribe_keyframes(now_s); !r.ok()) return r;

  // The operator's device, read with no lock held.
  const double t0 = clock_->mono_s();
  std::optional<JointMap> joints;
  {
    auto read = operator_->read_joints();
    if (read.ok()) {
      joints = std::move(read).value();
    } else {
      TLOG_DEBUG(kLeaderRuntimeLogTarget, "operator read failed: {}", read.error().message());
    }
  }
  const double read_s = clock_->mono_s() - t0;
  // An e-stop asked for during the read (from the operator callback, or from another
  // thread meanwhile) leaves before anything else of this tick.
  if (auto r = latched_estop_inner(); !r.ok()) return r;
  const LinkStats link = transport_->link_stats();

  auto out = sh.core.with([&](LeaderCore& c) {
    c.store_link(LinkSnapshot{link.sent_unreliable + link.sent_reliable, link.bytes_sent,
                              link.dropped_local, link.send_errors});
    const bool valid = std::isfinite(read_s) && read_s >= 0.0;
    c.record_lead(valid ? std::optional<double>(read_s * 1000.0) : std::nullopt);
    c.set_send_us(last_send_us_);
    return c.tick(joints, now_s);
  });
  if (!out.ok()) return err(out.error());

  const double t1 = clock_->mono_s();
  for (const auto& frame : out->messages) send_out(frame);
  const double send_s = clock_->mono_s() - t1;
  if (std::isfinite(send_s) && send_s >= 0.0) {
    last_send_us_ = static_cast<std::uint16_t>(std::min(send_s * 1'000'000.0, 65534.0));
  } else {
    last_send_us_.reset();
  }
  take_core_events(std::move(out->effects));

  const std::uint64_t now_us = secs_to_us(clock_->mono_s());
  auto rows = sh.core.with([&](LeaderCore& c) { return c.sync_step(now_us, wall_ms); });
  if (!rows.ok()) return err(rows.error());
  if (auto r = sync_and_record_inner(*rows); !r.ok()) return r;

  if (!last_stats_s_) {
    last_stats_s_ = now_s;
  } else if (now_s - *last_stats_s_ >= 1.0) {
    return publish_stats_line(now_s, wall_ms);
  }
  return ok_unit;
}

RuntimeStatus LeaderRuntime::configure_sync() {
  // The join is configured once, as soon as the core knows a camera.
  if (sync_configured_ || !shared_->sync_video) return ok_unit;
  auto known = camera_list();
  if (!known.ok()) return err(known.error());
  if (known->empty()) return ok_unit;
  auto tol = shared_->join_tolerance_ms();
  if (!tol.ok()) return err(tol.error());
  auto set = shared_->robot.with([&](LeaderRobot& r) { r.periods.tolerance_ms = *tol; });
  if (!set.ok()) return set;
  const std::uint64_t tol_us = saturating_cast<std::uint64_t>(*tol * 1000.0);
  const std::uint64_t wait_us = saturating_cast<std::uint64_t>(config_.max_wait_ms * 1000.0);
  const std::uint64_t hold_us = saturating_cast<std::uint64_t>(config_.hold_ms * 1000.0);
  std::vector<std::string> list = std::move(known).value();
  std::string anchor = list.front();
  auto configured = shared_->core.with(
      [&](LeaderCore& c) { c.configure_sync(std::move(list), anchor, tol_us, wait_us, hold_us); });
  if (!configured.ok()) return configured;
  sync_configured_ = true;
  return ok_unit;
}

RuntimeStatus LeaderRuntime::ask_subscribe_keyframes(double now_s) {
  // Keyframes at subscribe: at 0, 0.25, 0.75, 1.5 and 3.0 s after a track was set up.
  static constexpr double kSubscribeDelays[5] = {0.0, 0.25, 0.75, 1.5, 3.0};
  std::vector<std::pair<std::string, std::optional<std::string>>> due;
  auto paced = shared_->robot.with([&](LeaderRobot& r) {
    for (auto& [id, st] : r.tracks) {
      KeyframePacer& p = st.pacer;
      if (!p.asking || p.attempts > 4) continue;
      if (st.track && !r.takes_cameras_of(st.track->peer_id)) continue;  // never ask a stranger
      if (now_s - p.setup_s >= kSubscribeDelays[p.attempts]) {
        p.attempts += 1;
        if (p.attempts >= 5) p.asking = false;
        p.keyframes_requested += 1;
        p.last_request_s = now_s;
        due.emplace_back(id, st.label);
      }
    }
  });
  if (!paced.ok()) return paced;
  for (auto& [id, label] : due) {
    if (auto r = shared_->request_keyframe(id, std::move(label), "subscribe"); !r.ok()) return r;
  }
  return ok_unit;
}

namespace {
// Frames that measure and drive nothing on the robot: round-trip pings, their answers and
// statistics.
bool probes_only(const OutMessage& frame) {
  const auto kind = peek_frame_kind(frame.bytes);
  return kind == FrameKind::Ping || kind == FrameKind::Pong || kind == FrameKind::Stats;
}
}  // namespace

void LeaderRuntime::send_out(const OutMessage& frame) {
  // Commands never go where an e-stop cannot: with the control path gone, nothing that
  // drives the arm leaves on the data lanes and the robot's watchdog holds it. Control
  // messages (an e-stop above all) are still tried. While the lanes are lost for now (the
  // room's data path, its signalling alive), pings and statistics still go: an SCTP
  // association that sends nothing after a lossy spell waits for its own retransmission
  // timer, backed off to tens of seconds, before it tries again; a fresh message lets it
  // learn at once that the path is back (the far end's acknowledgement of it).
  if (is_data_lane(frame.lane) && shared_->link_lost() &&
      (shared_->link_lost_for_good() || !probes_only(frame))) {
    link_lost_drops_ += 1;
    return;
  }
  dispatch_outgoing(*transport_, frame);
}

RuntimeStatus LeaderRuntime::on_link_lost(const std::string& detail) {
  if (!link_up_) {
    TLOG_DEBUG(kLeaderRuntimeLogTarget, "transport down again: {}", detail);
    // A final loss after one that could heal is the reason now: nothing comes back.
    if (!link_loss_is_final(link_lost_reason_) && link_loss_is_final(detail))
      link_lost_reason_ = detail;
    return ok_unit;
  }
  link_up_ = false;
  link_lost_reason_ = detail;
  TLOG_WARN(kLeaderRuntimeLogTarget, "link to the room lost ({}): commanding stopped", detail);
  // As if the operator let go: no claim is repeated on a later adoption, and the lease
  // and deadman are dropped here. The release is still tried on the control topic: lanes
  // lost while signalling lives (nothing from the robot for a while) leave that path up,
  // and a robot that kept this leader as its holder would refuse every other operator's
  // claim while this one believes it holds nothing. Nothing that drives the arm leaves on
  // the data lanes.
  shared_->wants_control.store(false, std::memory_order_relaxed);
  auto dropped = shared_->core.with([](LeaderCore& c) {
    c.cancel_chunk();
    (void)c.arm_deadman(false, std::nullopt);
    return c.request_release();
  });
  if (!dropped.ok()) return err(dropped.error());
  flush_outbox(std::move(*dropped));
  if (recorder_ && recorder_->episode_open()) {
    TLOG_WARN(kLeaderRuntimeLogTarget, "episode closed as not successful: link lost ({})", detail);
    // Queued, not waited for: a later tick reports it closed.
    recorder_->end_episode(false, clock_->wall_ms() / 1000.0);
    track_close();
  }
  emit(leader_runtime_event::LinkLost{detail});
  return ok_unit;
}

void LeaderRuntime::on_link_restored(const std::string& detail) {
  link_up_ = true;
  shared_->clear_link_lost();
  TLOG_INFO(kLeaderRuntimeLogTarget, "link to the room back ({}): claim control again to command",
            detail);
  emit(leader_runtime_event::LinkRestored{detail});
}

void LeaderRuntime::flush_outbox(LeaderOutbox&& outbox) {
  flush_outbox(std::move(outbox.effects), outbox.messages);
}

void LeaderRuntime::flush_outbox(std::vector<LeaderCoreEvent> events,
                                 const std::vector<OutMessage>& frames) {
  for (const auto& frame : frames) send_out(frame);
  take_core_events(std::move(events));
}

void LeaderRuntime::take_core_events(std::vector<LeaderCoreEvent> events) {
  for (auto& e : events) {
    if (const auto* reply = std::get_if<leader_event::RpcReply>(&e))
      keep_rpc_reply(reply->id, reply->outcome);
    if (std::holds_alternative<leader_event::StateAccepted>(e))
      watch_.last_state_s = clock_->mono_s();
    if (const auto* refused = std::get_if<leader_event::ControlRefused>(&e);
        refused && refused->reason == kRefusalEstopped && !watch_.estopped) {
      watch_.estopped = true;
      shared_->wants_control.store(false, std::memory_order_relaxed);
      robot_held("estopped", "", true);
    }
    emit(LeaderRuntimeEvent(std::in_place_index<0>, std::move(e)));
  }
}

void LeaderRuntime::keep_rpc_reply(std::uint64_t id, RpcOutcome outcome) {
  auto [it, fresh] = rpc_replies_.insert_or_assign(id, std::move(outcome));
  (void)it;
  if (!fresh) return;  // a newer reply to the same call replaces the value in its place
  rpc_reply_order_.push_back(id);
  while (rpc_replies_.size() > kRpcReplyCap) {
    rpc_replies_.erase(rpc_reply_order_.front());
    rpc_reply_order_.pop_front();
    rpc_replies_dropped_ += 1;
    TLOG_DEBUG(kLeaderRuntimeLogTarget, "rpc reply table full: dropped the oldest unclaimed reply");
  }
}

std::optional<RpcOutcome> LeaderRuntime::take_rpc_reply(std::uint64_t id) {
  auto it = rpc_replies_.find(id);
  if (it == rpc_replies_.end()) return std::nullopt;
  RpcOutcome outcome = std::move(it->second);
  rpc_replies_.erase(it);
  std::erase(rpc_reply_order_, id);
  return outcome;
}

LeaderStatus LeaderRuntime::run_ticks(std::uint32_t hz, std::uint64_t n) {
  LeaderStatus out = ok_unit;
  run_paced(
      hz, n,
      [&] {
        out = tick();
        return out.ok();
      },
      config_.paced);
  return out;
}

// ---------------------------------------------------------------------------
// Control operations

LeaderStatus LeaderRuntime::claim() {
  shared_->wants_control.store(true, std::memory_order_relaxed);
  return run_leader_op([&]() -> RuntimeStatus {
    // Once a robot is adopted the claim names it: in a room of several robots only that
    // one grants it.
    std::optional<std::string> robot_id;
    auto out = shared_->core.with([&](LeaderCore& c) {
      if (c.view().robot_participant) robot_id = c.view().announced_robot_id;
      return c.request_claim(robot_id);
    });
    if (!out.ok()) return err(out.error());
    flush_outbox(std::move(*out));
    (void)transport_->publish_ctl(LeaderCore::claim_message(robot_id), std::nullopt);
    watch_.next_claim_s = clock_->mono_s() + kReclaimPeriodS;
    return ok_unit;
  });
}

LeaderResult<bool> LeaderRuntime::claim_control(double timeout_s) {
  if (auto r = claim(); !r.ok()) return err(r.error());
  // The grant lands in the core on a transport thread and its "granted" event in the
  // queue right after; a tick hands that event out. The wait ends after a tick that began
  // with the lease held and no notice half-way, so the host finds the event in its next
  // poll rather than after its next tick.
  bool held_before_tick = false;
  auto waited = tick_until(
      timeout_s, std::chrono::milliseconds(5), [&] { return held_before_tick; },
      [&] {
        auto held = has_control();
        held_before_tick = !held.ok() || (*held && shared_->notices_in_flight.load() == 0);
        return tick();
      });
  if (!waited.ok()) return err(waited.error());
  return has_control();
}

LeaderStatus LeaderRuntime::release_control() {
  shared_->wants_control.store(false, std::memory_order_relaxed);
  return run_leader_op([&] { return release_inner(); });
}

// The core queues the release once, when a lease is held; the control topic keeps its
// publishes in order and the leave lets them out before the room is told, so one copy is
// all the robot needs.
RuntimeStatus LeaderRuntime::release_inner() {
  auto out = shared_->core.with([](LeaderCore& c) { return c.request_release(); });
  if (!out.ok()) return err(out.error());
  flush_outbox(std::move(*out));
  return ok_unit;
}

LeaderStatus LeaderRuntime::estop() {
  return run_leader_op([&] { return estop_inner(); });
}

RuntimeStatus LeaderRuntime::estop_inner() {
  auto out = shared_->core.with([](LeaderCore& c) { return c.request_estop(); });
  if (!out.ok()) return err(out.error());
  flush_outbox(std::move(*out));
  (void)transport_->publish_ctl(Json{{"op", "estop"}}, std::nullopt);
  return ok_unit;
}

LeaderStatus LeaderRuntime::apply_latched_estop() {
  return run_leader_op([&] { return latched_estop_inner(); });
}

RuntimeStatus LeaderRuntime::latched_estop_inner() {
  if (!shared_->take_latched_estop()) return ok_unit;
  TLOG_INFO(kLeaderRuntimeLogTarget, "sending a latched e-stop");
  return estop_inner();
}

LeaderStatus LeaderRuntime::hold_deadman(bool held) {
  std::optional<JointMap> pose;
  if (auto read = operator_->read_joints(); read.ok()) pose = std::move(read).value();
  if (auto sent = apply_latched_estop(); !sent.ok()) return sent;
  auto r = run_leader_op(
      [&] { return shared_->core.with([&](LeaderCore& c) { return c.arm_deadman(held, pose); }); });
  if (!r.ok()) return err(r.error());
  if (!r->ok()) return err(LeaderError{LeaderError::Kind::NotAligned, r->error().message(), {}});
  return ok_unit;
}

LeaderStatus LeaderRuntime::set_active_operator(std::string_view identity) {
  return run_leader_op([&]() -> RuntimeStatus {
    auto out =
        shared_->core.with([&](LeaderCore& c) { return c.request_active_operator(identity); });
    if (!out.ok()) return err(out.error());
    flush_outbox(std::move(*out));
    return ok_unit;
  });
}

LeaderResult<std::optional<std::string>> LeaderRuntime::active_operator() {
  return run_leader_op(
      [&] { return shared_->core.with([](LeaderCore& c) { return c.view().active_operator; }); });
}

LeaderResult<bool> LeaderRuntime::has_control() {
  return run_leader_op(
      [&] { return shared_->core.with([](LeaderCore& c) { return c.view().lease.has_value(); }); });
}

LeaderStatus LeaderRuntime::send_action_chunk(const std::vector<JointMap>& rows,
                                              std::optional<std::uint64_t> in_reply_to,
                                              double row_dt_s) {
  const double now = clock_->mono_s();
  auto r = run_leader_op([&] {
    return shared_->core.with(
        [&](LeaderCore& c) { return c.send_chunk(rows, row_dt_s, in_reply_to, now); });
  });
  if (!r.ok()) return err(r.error());
  if (!r->ok()) return err(LeaderError{LeaderError::Kind::Command, r->error().message(), {}});
  return run_leader_op([&]() -> RuntimeStatus {
    flush_outbox(std::move(*r).value());
    return ok_unit;
  });
}

LeaderStatus LeaderRuntime::cancel_chunk() {
  return run_leader_op([&] { return shared_->core.with([](LeaderCore& c) { c.cancel_chunk(); }); });
}

void LeaderRuntime::request_episode(std::string_view action, std::string_view task,
                                    std::optional<bool> success) {
  // The robot records the same verdict: an episode the robot held in is no success.
  if (action == "end" && success == true && watch_.episode_spoiled) success = false;
  if (action == "start" && !(recorder_ && recorder_->episode_open())) {
    watch_.episode_spoiled.reset();
    if (!watch_.held.empty() && watch_.held != "stale")
      watch_.episode_spoiled = "the robot was held (" + watch_.held + ")";
  }
  (void)transport_->publish_rec(episode_request_json(action, task, success));
}

void LeaderRuntime::start_recording(EpisodeRecorder recorder) {
  stop_recording();
  recorder_.emplace(std::move(recorder));
}

LeaderStatus LeaderRuntime::start_episode(std::string task, std::optional<std::string> id) {
  const double wall = clock_->wall_ms();
  if (!recorder_) return ok_unit;
  // Nothing can be commanded without the link: such an episode would hold no demonstration.
  if (!link_up_)
    return err(LeaderError{LeaderError::Kind::LinkLost, "link lost: " + link_lost_reason_, {}});
  if (recorder_->episode_open()) (void)end_episode(std::nullopt);
  auto r = recorder_->start_episode(std::move(task), std::move(id), std::nullopt, wall / 1000.0);
  if (!r.ok()) return err(LeaderError{LeaderError::Kind::Recorder, r.error().message(), {}});
  // A hold still in force when the episode begins spans it.
  watch_.episode_spoiled.reset();
  if (!watch_.held.empty() && watch_.held != "stale")
    watch_.episode_spoiled = "the robot was held (" + watch_.held + ")";
  return ok_unit;
}

std::optional<EpisodeClose> LeaderRuntime::end_episode(std::optional<bool> success) {
  const double wall = clock_->wall_ms();
  if (!recorder_ || !recorder_->episode_open()) return std::nullopt;
  if (success == true && watch_.episode_spoiled) {
    TLOG_WARN(kLeaderRuntimeLogTarget, "episode closed as not successful: {} during it",
              *watch_.episode_spoiled);
    success = false;
  }
  // Queued, not waited for: a later tick reports it closed.
  recorder_->end_episode(success, wall / 1000.0);
  track_close();
  return recorder_->last_close();
}

void LeaderRuntime::track_close() {
  constexpr std::size_t kMaxPendingCloses = 64;
  if (!recorder_ || !recorder_->last_close()) return;
  // A later close covers an earlier one (the writer syncs in order): past the bound the
  // oldest goes unreported rather than the list growing.
  if (pending_closes_.size() >= kMaxPendingCloses) pending_closes_.pop_front();
  pending_closes_.push_back(PendingClose{*recorder_->last_close(), false});
}

void LeaderRuntime::report_episode_closes(bool host_waited) {
  namespace lr = leader_runtime_event;
  while (!pending_closes_.empty()) {
    PendingClose& p = pending_closes_.front();
    // No wait: whether the writer has finished is read under the recorder's queue lock.
    auto closed = p.close.wait_for(0.0);
    if (!closed.ok() && closed.error().os_error == ETIMEDOUT) {
      if (host_waited && !p.closing_reported) {
        p.closing_reported = true;
        emit(lr::EpisodeCloseReport{"closing", p.close.episode_id(), std::nullopt});
      }
      return;  // the later closes finish after this one
    }
    if (closed.ok()) {
      emit(lr::EpisodeCloseReport{"closed", p.close.episode_id(), std::nullopt});
    } else {
      TLOG_WARN(kLeaderRuntimeLogTarget, "{}", closed.error().message());
      emit(lr::EpisodeCloseReport{"close_failed", p.close.episode_id(), closed.error().message()});
    }
    pending_closes_.pop_front();
  }
}

std::optional<TakenRecording> LeaderRuntime::take_recording() {
  const double wall = clock_ ? clock_->wall_ms() : 0.0;
  if (!recorder_) return std::nullopt;
  std::optional<TakenRecording> taken(std::in_place, std::move(*recorder_), wall / 1000.0);
  recorder_.reset();
  EpisodeRecorder& rec = taken->recorder;
  if (rec.episode_open()) {
    // Queued, not waited for: the writer finishes it before it ends.
    rec.end_episode(std::nullopt, wall / 1000.0);
    if (rec.last_close()) pending_closes_.push_back(PendingClose{*rec.last_close(), false});
  }
  return taken;
}

void LeaderRuntime::finish_stop() {
  report_episode_closes();  // the writer has ended: every close is settled
}

void LeaderRuntime::stop_recording() {
  auto taken = take_recording();
  if (!taken) return;
  taken->stop();
  finish_stop();
}

void LeaderRuntime::disconnect() {
  if (!attached_) {
    stop_recording();
    return;
  }
  attached_ = false;
  if (auto r = release_control(); !r.ok())
    TLOG_WARN(kLeaderRuntimeLogTarget, "release on disconnect failed: {}", r.error().message());
  stop_recording();
  transport_->leave();
  // The transport may keep its handler (the shared state) after leaving; the shared
  // state stops using the transport from here on.
  shared_->detach_transport();
}

Result<std::vector<std::string>, RuntimeFault> LeaderRuntime::camera_list() {
  return shared_->core.with([](LeaderCore& c) {
    std::vector<std::string> out = c.view().camera_labels;
    if (c.view().join) {
      for (const auto& [label, track] : c.view().join->tracks()) {
        if (std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
      }
    }
    return out;
  });
}

LeaderResult<std::vector<std::string>> LeaderRuntime::cameras() {
  return run_leader_op([&] { return camera_list(); });
}

LeaderResult<std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>>>
LeaderRuntime::camera_sizes() {
  // The newest frame of every camera, read under the lock; sizes read after it.
  auto newest = run_leader_op([&] {
    return shared_->robot.with([](LeaderRobot& r) {
      std::map<std::string, FramePixels, std::less<>> out;
      for (const auto& [label, list] : r.pixels) {
        if (!list.empty()) out.emplace(label, list.back().image);
      }
      return out;
    });
  });
  if (!newest.ok()) return err(newest.error());
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>> out;
  for (const auto& [label, image] : *newest) {
    auto size = jpeg_info(image);
    if (size.ok()) out.emplace(label, std::make_pair(size->second, size->first));
  }
  return out;
}

}  // namespace teleop

// The leader runtime: construction, attach, the tick and the control operations.
#include "teleop/leader/leader_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/protocol/rec_message.hpp"
#include "media/image.hpp"

namespace teleop {

namespace {

constexpr std::string_view kTarget = "zentrova_teleop::leader";
constexpr std::size_t kPendingEventCap = 4096;
constexpr double kLongestWaitS = 86'400.0;

using detail::run_leader_op;

template <class F>
LeaderStatus run_void(F&& f) {
  return run_leader_op([&] {
    f();
    return ok_unit;
  });
}

// A wait in seconds made safe for the machine clock: NaN and negative give 0, more
// than a day (or infinity) gives a day.
double sane_wait(double s) {
  if (std::isnan(s) || s < 0.0) return 0.0;
  return std::min(s, kLongestWaitS);
}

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
  transport_->set_event_handler(shared_);
  started_s_ = clock_->mono_s();
  attached_ = true;
  return run_void([&] { shared_->send_ctl(); });
}

void LeaderRuntime::emit(LeaderRuntimeEvent event) {
  if (pending_events_.size() >= kPendingEventCap) {
    pending_events_.erase(pending_events_.begin(), pending_events_.begin() + 2048);
  }
  pending_events_.push_back(std::move(event));
}

std::string LeaderRuntime::peer_id() const {
  return transport_ ? transport_->local_id() : std::string();
}

LeaderResult<std::string> LeaderRuntime::robot_peer() {
  return run_leader_op(
      [&] { return shared_->peer.with([](PeerState& p) { return p.robot_peer.value_or(""); }); });
}

// ---------------------------------------------------------------------------
// The tick

LeaderStatus LeaderRuntime::tick() {
  if (!attached_) return ok_unit;
  return run_void([&] { tick_inner(); });
}

void LeaderRuntime::tick_inner() {
  LeaderShared& sh = *shared_;
  const double now_s = clock_->mono_s();
  const double wall_ms = clock_->wall_ms();

  // Everything the transport threads queued, taken in one short critical section.
  LeaderQueue taken = sh.queue.with([](LeaderQueue& q) {
    LeaderQueue out;
    out.core_events = std::exchange(q.core_events, {});
    out.outgoing = std::exchange(q.outgoing, {});
    out.events = std::exchange(q.events, {});
    out.rec_messages = std::exchange(q.rec_messages, {});
    out.link_events = std::exchange(q.link_events, {});
    out.synced_rows = std::exchange(q.synced_rows, {});
    return out;
  });

  for (const auto& [up, detail] : taken.link_events) {
    if (!up) TLOG_INFO(kTarget, "transport down: {}", detail);
  }
  // Recording-topic messages carry nothing the leader keeps.
  for (auto& e : taken.events) emit(std::move(e));
  flush_outbox(std::vector<LeaderCoreEvent>(std::make_move_iterator(taken.core_events.begin()),
                                            std::make_move_iterator(taken.core_events.end())),
               std::vector<OutMessage>(taken.outgoing.begin(), taken.outgoing.end()));
  {
    std::vector<SyncedRow> rows(std::make_move_iterator(taken.synced_rows.begin()),
                                std::make_move_iterator(taken.synced_rows.end()));
    sync_and_record_inner(rows);
  }

  // The join is configured once, as soon as the core knows a camera.
  if (!sync_configured_ && sh.sync_video) {
    auto known = cameras();
    if (!known.ok()) throw LockPoisoned{kLeaderCorePoisoned};
    if (!known->empty()) {
      const double tol = sh.join_tolerance_ms();
      sh.periods.with([&](PeriodState& p) { p.tolerance_ms = tol; });
      const std::uint64_t tol_us = saturating_cast<std::uint64_t>(tol * 1000.0);
      const std::uint64_t wait_us = saturating_cast<std::uint64_t>(config_.max_wait_ms * 1000.0);
      const std::uint64_t hold_us = saturating_cast<std::uint64_t>(config_.hold_ms * 1000.0);
      std::vector<std::string> list = std::move(known).value();
      std::string anchor = list.front();
      sh.core.with([&](LeaderCore& c) {
        c.configure_sync(std::move(list), anchor, tol_us, wait_us, hold_us);
      });
      sync_configured_ = true;
    }
  }

  sh.drain_parked();

  // Keyframes at subscribe: at 0, 0.25, 0.75, 1.5 and 3.0 s after a track was set up.
  static constexpr double kSubscribeDelays[5] = {0.0, 0.25, 0.75, 1.5, 3.0};
  std::vector<std::pair<std::string, std::optional<std::string>>> due;
  sh.tracks.with([&](auto& map) {
    for (auto& [id, st] : map) {
      KeyframePacer& p = st.pacer;
      if (!p.asking || p.attempts > 4) continue;
      if (now_s - p.setup_s >= kSubscribeDelays[p.attempts]) {
        p.attempts += 1;
        if (p.attempts >= 5) p.asking = false;
        due.emplace_back(id, st.label);
      }
    }
  });
  for (const auto& entry : due) {
    const std::string& id = entry.first;
    const auto& label = entry.second;
    sh.tracks.with([&](auto& map) {
      auto it = map.find(id);
      if (it == map.end()) return;
      it->second.pacer.keyframes_requested += 1;
      it->second.pacer.last_request_s = now_s;
    });
    sh.request_keyframe(id, label, "subscribe");
  }

  // The operator's device, read with no lock held.
  const double t0 = clock_->mono_s();
  std::optional<JointMap> joints;
  {
    auto read = operator_->read_joints();
    if (read.ok()) {
      joints = std::move(read).value();
    } else {
      TLOG_DEBUG(kTarget, "operator read failed: {}", read.error().message());
    }
  }
  const double read_s = clock_->mono_s() - t0;
  const LinkStats link = transport_->link_stats();

  LeaderOutbox out = sh.core.with([&](LeaderCore& c) {
    c.store_link(LinkSnapshot{link.sent_unreliable + link.sent_reliable, link.bytes_sent,
                              link.dropped_local, link.send_errors});
    const bool valid = std::isfinite(read_s) && read_s >= 0.0;
    c.record_lead(valid ? std::optional<double>(read_s * 1000.0) : std::nullopt);
    c.set_send_us(last_send_us_);
    return c.tick(joints, now_s);
  });

  const double t1 = clock_->mono_s();
  for (const auto& frame : out.messages) dispatch_outgoing(*transport_, frame);
  const double send_s = clock_->mono_s() - t1;
  if (std::isfinite(send_s) && send_s >= 0.0) {
    last_send_us_ = static_cast<std::uint16_t>(std::min(send_s * 1'000'000.0, 65534.0));
  } else {
    last_send_us_.reset();
  }
  take_core_events(std::move(out.effects));

  const std::uint64_t now_us = secs_to_us(clock_->mono_s());
  std::vector<SyncedRow> rows =
      sh.core.with([&](LeaderCore& c) { return c.sync_step(now_us, wall_ms); });
  sync_and_record_inner(rows);

  if (!last_stats_s_) {
    last_stats_s_ = now_s;
  } else if (now_s - *last_stats_s_ >= 1.0) {
    publish_stats_line(now_s, wall_ms);
  }
}

void LeaderRuntime::flush_outbox(LeaderOutbox&& outbox) {
  flush_outbox(std::move(outbox.effects), outbox.messages);
}

void LeaderRuntime::flush_outbox(std::vector<LeaderCoreEvent> events,
                                 const std::vector<OutMessage>& frames) {
  for (const auto& frame : frames) dispatch_outgoing(*transport_, frame);
  take_core_events(std::move(events));
}

void LeaderRuntime::take_core_events(std::vector<LeaderCoreEvent> events) {
  for (auto& e : events) {
    if (const auto* reply = std::get_if<leader_event::RpcReply>(&e))
      rpc_replies_.insert_or_assign(reply->id, reply->outcome);
    emit(LeaderRuntimeEvent(std::in_place_index<0>, std::move(e)));
  }
}

LeaderStatus LeaderRuntime::run_ticks(std::uint32_t hz, std::uint64_t n) {
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(1.0 / static_cast<double>(std::max<std::uint32_t>(hz, 1))));
  auto deadline = clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (auto r = tick(); !r.ok()) return r;
    deadline += period;
    const auto now = clock::now();
    if (deadline > now) {
      std::this_thread::sleep_until(deadline);
    } else {
      deadline = now;
    }
  }
  return ok_unit;
}

// ---------------------------------------------------------------------------
// Control operations

LeaderStatus LeaderRuntime::claim() {
  shared_->wants_control.store(true, std::memory_order_relaxed);
  return run_void([&] {
    flush_outbox(shared_->core.with([](LeaderCore& c) { return c.request_claim(); }));
    (void)transport_->publish_ctl(Json{{"op", "claim"}}, std::nullopt);
  });
}

LeaderResult<bool> LeaderRuntime::claim_control(double timeout_s) {
  if (auto r = claim(); !r.ok()) return err(r.error());
  const double deadline = machine_mono_s() + sane_wait(timeout_s);
  for (;;) {
    if (machine_mono_s() >= deadline) return has_control();
    if (auto r = tick(); !r.ok()) return err(r.error());
    auto held = has_control();
    if (!held.ok() || *held) return held;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

LeaderStatus LeaderRuntime::release_control() {
  shared_->wants_control.store(false, std::memory_order_relaxed);
  return run_void([&] { release_inner(); });
}

void LeaderRuntime::release_inner() {
  const std::optional<std::uint32_t> lease =
      shared_->core.with([](LeaderCore& c) { return c.lease(); });
  flush_outbox(shared_->core.with([](LeaderCore& c) { return c.request_release(); }));
  if (lease)
    (void)transport_->publish_ctl(Json{{"lease", format_lease(*lease)}, {"op", "release"}},
                                  std::nullopt);
}

LeaderStatus LeaderRuntime::estop() {
  return run_void([&] {
    flush_outbox(shared_->core.with([](LeaderCore& c) { return c.request_estop(); }));
    (void)transport_->publish_ctl(Json{{"op", "estop"}}, std::nullopt);
  });
}

LeaderStatus LeaderRuntime::hold_deadman(bool held) {
  std::optional<JointMap> pose;
  if (auto read = operator_->read_joints(); read.ok()) pose = std::move(read).value();
  auto r = run_leader_op(
      [&] { return shared_->core.with([&](LeaderCore& c) { return c.arm_deadman(held, pose); }); });
  if (!r.ok()) return err(r.error());
  if (!r->ok()) return err(LeaderError{LeaderError::Kind::NotAligned, r->error().message(), {}});
  return ok_unit;
}

LeaderStatus LeaderRuntime::set_active_operator(std::string_view identity) {
  return run_void([&] {
    flush_outbox(
        shared_->core.with([&](LeaderCore& c) { return c.request_active_operator(identity); }));
  });
}

LeaderResult<std::optional<std::string>> LeaderRuntime::active_operator() {
  return run_leader_op(
      [&] { return shared_->core.with([](LeaderCore& c) { return c.active_operator(); }); });
}

LeaderResult<bool> LeaderRuntime::has_control() {
  return run_leader_op(
      [&] { return shared_->core.with([](LeaderCore& c) { return c.lease().has_value(); }); });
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
  return run_void([&] { flush_outbox(std::move(*r).value()); });
}

LeaderStatus LeaderRuntime::cancel_chunk() {
  return run_void([&] { shared_->core.with([](LeaderCore& c) { c.cancel_chunk(); }); });
}

void LeaderRuntime::request_episode(std::string_view action, std::string_view task,
                                    std::optional<bool> success) {
  (void)transport_->publish_rec(episode_request_json(action, task, success));
}

void LeaderRuntime::start_recording(EpisodeRecorder recorder) {
  stop_recording();
  recorder_.emplace(std::move(recorder));
}

LeaderStatus LeaderRuntime::start_episode(std::string task, std::optional<std::string> id) {
  const double wall = clock_->wall_ms();
  if (!recorder_) return ok_unit;
  auto r = recorder_->start_episode(std::move(task), std::move(id), std::nullopt, wall / 1000.0);
  if (!r.ok()) return err(LeaderError{LeaderError::Kind::Recorder, r.error().message(), {}});
  return ok_unit;
}

void LeaderRuntime::end_episode(std::optional<bool> success) {
  const double wall = clock_->wall_ms();
  if (!recorder_) return;
  recorder_->end_episode(success, wall / 1000.0);
}

void LeaderRuntime::stop_recording() {
  const double wall = clock_ ? clock_->wall_ms() : 0.0;
  if (!recorder_) return;
  std::optional<EpisodeRecorder> taken;
  taken.emplace(std::move(*recorder_));
  recorder_.reset();
  if (taken->episode_open()) taken->end_episode(std::nullopt, wall / 1000.0);
  taken->stop(wall / 1000.0);
}

void LeaderRuntime::disconnect() {
  if (!attached_) {
    stop_recording();
    return;
  }
  attached_ = false;
  if (auto r = release_control(); !r.ok())
    TLOG_WARN(kTarget, "release on disconnect failed: {}", r.error().message());
  stop_recording();
  transport_->leave();
  // The transport may keep its handler (the shared state) after leaving; the shared
  // state lets go of the transport so the two never keep each other alive.
  (void)run_void(
      [&] { shared_->transport.with([](std::shared_ptr<Transport>& t) { t.reset(); }); });
}

LeaderResult<std::vector<std::string>> LeaderRuntime::cameras() {
  return run_leader_op([&] {
    return shared_->core.with([](LeaderCore& c) {
      std::vector<std::string> out = c.camera_labels();
      if (c.join()) {
        for (const auto& [label, track] : c.join()->tracks()) {
          if (std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
        }
      }
      return out;
    });
  });
}

LeaderResult<std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>>>
LeaderRuntime::camera_sizes() {
  return run_leader_op([&] {
    return shared_->pixels.with([](PixelStore& store) {
      std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>> out;
      for (const auto& [label, list] : store) {
        if (list.empty()) continue;
        auto size = jpeg_info(list.back().image);
        if (size.ok()) out.emplace(label, std::make_pair(size->second, size->first));
      }
      return out;
    });
  });
}

}  // namespace teleop

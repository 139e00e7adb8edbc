#include "teleop/follower/follower_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/rec_message.hpp"
#include "core/protocol/report.hpp"
#include "core/protocol/wire.hpp"
#include "core/thread.hpp"
#include "media/image.hpp"
#include "teleop/support/frame_record.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/transport/link_stats.hpp"

namespace teleop {
namespace {

constexpr std::string_view kFollowerRuntimeLogTarget = "zentrova_teleop::follower";

std::uint64_t random_salt() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ static_cast<std::uint64_t>(rd());
}

// Passes on an outbox produced off the host thread: its frames go out on this thread,
// each event is published on the recording topic at once, and every event waits in the
// inbox for the next tick with the wire form built here. False when the inbox is poisoned.
bool pass_on_off_host(FollowerEvents& events, Transport& transport, FollowerOutbox& out,
                      double sess) {
  for (const auto& m : out.messages) dispatch_outgoing(transport, m);
  if (out.effects.empty()) return true;
  std::vector<QueuedEffect> queued;
  queued.reserve(out.effects.size());
  for (auto& e : out.effects) {
    auto wire = effect_event_json(e, true, sess);
    if (wire) (void)transport.publish_rec(*wire);
    queued.push_back(QueuedEffect{std::move(e), std::move(wire)});
  }
  return events
      .with_inbox([&](FollowerInbox& in) {
        for (auto& q : queued) in.events.push_back(std::move(q));
      })
      .ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and events

std::string FollowerError::message() const {
  switch (kind) {
    case Kind::Driver:
      return fmt::format("arm driver: {}", detail);
    case Kind::JointRead:
      return fmt::format("joint read: {}", detail);
    case Kind::Transport:
      return fmt::format("transport: {}", transport.message());
    case Kind::Watchdog:
      return fmt::format("stall watchdog: the thread could not be started ({})", detail);
  }
  return detail;
}

FollowerRuntimeEvent to_runtime_event(FollowerEffect effect) {
  return std::visit(
      [](auto&& e) -> FollowerRuntimeEvent { return FollowerRuntimeEvent(std::move(e)); },
      std::move(effect));
}

// ---------------------------------------------------------------------------
// Inbox

void FollowerInbox::push_effects(FollowerOutbox&& outbox) {
  for (auto& e : outbox.effects) events.push_back(QueuedEffect{std::move(e), std::nullopt});
  for (auto& m : outbox.messages) frames.push_back(std::move(m));
}

// ---------------------------------------------------------------------------
// Transport events

FollowerEvents::FollowerEvents(std::shared_ptr<Clock> clock, FollowerCore core)
    : clock_(std::move(clock)),
      core_(kFollowerCorePoisoned, std::move(core)),
      seen_lease_changes_(~std::uint64_t{0}) {
  (void)with_core([](FollowerCore&) {});
}

void FollowerEvents::note_holder(const FollowerCore& core) noexcept {
  // Every change of the holder counts one lease change.
  if (core.view().counters.lease_changes == seen_lease_changes_) return;
  (void)door_.with([&](Door& door) {
    try {
      door.holder = core.view().lease_holder;
      seen_lease_changes_ = core.view().counters.lease_changes;
    } catch (...) {
      // No memory for the copy: the next core step tries again.
    }
  });
}

bool FollowerEvents::holder_is(std::string_view member) const {
  return door_.with([&](const Door& door) { return door.holder && *door.holder == member; })
      .value_or(false);
}

bool FollowerEvents::admit_member(std::string_view member) {
  return door_
      .with([&](Door& door) {
        if (door.holder && *door.holder == member) return true;
        return door.allowance.admit(member, machine_mono_s());
      })
      .value_or(false);
}

void FollowerEvents::expect_reply(std::string_view peer, std::uint64_t id) {
  (void)door_.with([&](Door& door) {
    if (door.expected.size() >= kRpcMaxPending) door.expected.pop_front();
    door.expected.emplace_back(std::string(peer), id);
  });
}

std::uint64_t FollowerEvents::stranger_messages_dropped() const {
  return door_.with([](const Door& door) { return door.allowance.refused(); }).value_or(0);
}

void FollowerEvents::on_data(const std::string& from, std::string_view payload, Lane /*lane*/) {
  if (const auto kind = peek_frame_kind(payload); kind && needs_lease(*kind)) {
    if (!holder_is(from)) {
      rejected_senders_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } else if (!admit_member(from)) {
    return;
  }
  const double now = clock_->mono_s();
  auto out = with_core(
      [&](FollowerCore& core) { return core.on_frame(from, payload, now, machine_mono_s()); });
  if (!out.ok()) return;  // poisoned: nothing can be done on a transport thread
  if (out->empty()) return;
  (void)with_inbox([&](FollowerInbox& in) { in.push_effects(std::move(*out)); });
}

void FollowerEvents::on_ctl(const std::string& from, const Json& msg) {
  auto parsed = parse_control(msg);
  if (!parsed) return;
  // An e-stop, and the room's word that a member left, are never turned away.
  bool always = std::holds_alternative<follower_control::Estop>(*parsed) ||
                std::holds_alternative<follower_control::Left>(*parsed);
  // Nor is the reply to a call of ours, once.
  if (const auto* rpc = std::get_if<follower_control::Rpc>(&*parsed)) {
    if (const auto* reply = std::get_if<teleop::RpcReply>(&rpc->envelope)) {
      const bool expected =
          door_
              .with([&](Door& door) {
                const auto it = std::find_if(
                    door.expected.begin(), door.expected.end(),
                    [&](const auto& e) { return e.second == reply->id && e.first == from; });
                if (it == door.expected.end()) return false;
                door.expected.erase(it);
                return true;
              })
              .value_or(false);
      if (expected) always = true;
    }
  }
  if (!always && !admit_member(from)) return;
  auto out = with_core([&](FollowerCore& core) { return core.on_control(from, *parsed); });
  if (!out.ok() || out->empty()) return;
  (void)with_inbox([&](FollowerInbox& in) { in.push_effects(std::move(*out)); });
}

void FollowerEvents::on_rec(const std::string& from, const Json& msg) {
  if (!admit_member(from)) return;
  // Episode requests act only from the lease holder or the active operator.
  if (json_string(msg, "op").value_or("") == "ep_req") {
    auto admitted = with_core([&](FollowerCore& core) { return core.admit_episode_request(from); });
    if (!admitted.ok() || !*admitted) return;
  }
  (void)with_inbox([&](FollowerInbox& in) { in.rec_messages.push_back(msg); });
}

void FollowerEvents::on_link(bool up, const std::string& detail) {
  (void)with_inbox([&](FollowerInbox& in) { in.link_events.push_back(LinkEvent{up, detail}); });
}

// ---------------------------------------------------------------------------
// The e-stop from any thread

RuntimeStatus FollowerEstopLine::trip(std::string_view source) {
  latch_->trip(source);
  auto out = events_->with_core([&](FollowerCore& core) {
    if (core.view().state == SafeState::Estopped) return FollowerOutbox{};
    return core.estop_drain(source);
  });
  if (!out.ok()) return err(out.error());
  const double sess = session_seconds(clock_->mono_s(), origin_mono_s_);
  if (!pass_on_off_host(*events_, *transport_, *out, sess))
    return err(RuntimeFault{std::string(kFollowerQueuePoisoned)});
  return ok_unit;
}

// ---------------------------------------------------------------------------
// Build and connect

FollowerCfg follower_cfg(const FollowerRuntimeConfig& config) {
  return FollowerCfg{
      .observation_hz = config.observation_hz,
      .telemetry_hz = config.telemetry_hz,
      .announce_hz = config.announce_hz,
      .stats_hz = config.stats_hz,
      .ping_hz = config.ping_hz,
      .control_hz = config.control_hz,
      .torque_control = config.torque_control,
  };
}

Result<std::unique_ptr<FollowerRuntime>, FollowerCfgError> FollowerRuntime::build_core(
    FollowerRuntimeConfig config, std::shared_ptr<Transport> transport,
    std::shared_ptr<ArmDriver> driver, std::shared_ptr<Clock> clock) {
  config.safety = sanitize_safety_config(config.safety);
  if (!(config.keyframe_interval_s > 0.0))
    config.keyframe_interval_s = follower_defaults::kKeyframeIntervalS;
  if (config.video_bitrate && *config.video_bitrate == 0) config.video_bitrate.reset();

  RobotDescriptor descriptor = driver->descriptor();
  JointLimits limits = driver->limits();
  auto core = FollowerCore::create(std::move(descriptor), std::move(limits), config.safety,
                                   follower_cfg(config));
  if (!core.ok()) return err(core.error());

  std::unique_ptr<FollowerRuntime> rt(new FollowerRuntime());
  rt->origin_mono_s_ = clock->mono_s();
  rt->origin_wall_ms_ = clock->wall_ms();
  rt->cameras_ = std::make_unique<FollowerCameras>(config.cameras, rt->origin_mono_s_,
                                                   rt->origin_wall_ms_, config.keyframe_interval_s);
  rt->events_ = std::make_shared<FollowerEvents>(clock, std::move(core).value());
  rt->driver_mu_ = std::make_shared<PiMutex>();
  rt->stop_ = std::make_shared<std::atomic<bool>>(false);
  rt->salt_ = random_salt();
  rt->gate_ = CloudGate(config.cloud_recording, config.cloud_recording_timeout_s);
  rt->config_ = std::move(config);
  rt->transport_ = std::move(transport);
  rt->driver_ = std::move(driver);
  rt->clock_ = std::move(clock);
  rt->thread_starter_ = start_named_thread;
  return rt;
}

FollowerRuntime::~FollowerRuntime() { disconnect(); }

Status<FollowerError> FollowerRuntime::connect() {
  if (connected_) return ok_unit;
  // Locked before the first tick, so that the ticks find their pages in place.
  if (config_.paced.lock_memory) (void)lock_process_memory("the follower's tick");
  transport_->set_event_handler(events_);

  Result<JointMap, DeviceError> reading = JointMap{};
  {
    std::lock_guard lock(*driver_mu_);
    auto c = driver_->connect();
    if (!c.ok()) return err(FollowerError{FollowerError::Kind::Driver, c.error().message(), {}});
  }
  {
    std::lock_guard lock(*driver_mu_);
    reading = driver_->read();
  }
  if (!reading.ok())
    return err(FollowerError{FollowerError::Kind::Driver, reading.error().message(), {}});
  if (auto v = validate_joints(*reading); !v.ok()) {
    return err(std::move(v).error());
  }
  // The pose becomes the clamp's slew reference: it must also lie inside the limits.
  if (auto fault =
          events_->with_core([&](FollowerCore& core) { return core.pose_fault(*reading); });
      fault.ok() && *fault) {
    return err(FollowerError{FollowerError::Kind::JointRead, **fault, {}});
  }

  for (const auto& spec : config_.cameras) {
    auto p = cameras_->publish(*transport_, spec);
    if (!p.ok()) return err(FollowerError{FollowerError::Kind::Transport, {}, p.error()});
  }
  apply_bitrate_split();

  std::vector<std::string> labels;
  for (const auto& spec : config_.cameras) labels.push_back(spec.label);
  const double now = clock_->mono_s();
  auto out = events_->with_core([&](FollowerCore& core) {
    core.set_video_tracks(labels);
    const double wall = clock_->wall_ms();
    events_->tick_mark = {now, machine_mono_s()};
    // An e-stop latched before (an earlier session's, or one made while this one was
    // being set up) holds the new core in ESTOPPED: it stays there until the host clears it.
    if (latch_->latched()) core.estop(latch_->source());
    return core.on_connected(*reading, now, wall);
  });
  if (!out.ok()) return err(FollowerError{FollowerError::Kind::Driver, out.error().message(), {}});
  (void)handle_effects(std::move(*out));
  announce_vtracks();

  // The stall watchdog: without it a host that stops ticking would leave the arm
  // unwatched, so connect fails when the thread cannot be started.
  const double period = std::max(config_.stall_period_s, 0.005);
  // The watchdog runs at the tick's real-time priority, when the host asked for one: a
  // tick that may preempt it would otherwise also keep it from cutting a stalled arm.
  const int priority = config_.paced.realtime_priority;
  auto stall = thread_starter_("teleop-stall", [this, period, priority] {
    const ScopedRealtime realtime(priority, "the stall watchdog");
    stall_watchdog_loop(period);
  });
  if (!stall.ok())
    return err(FollowerError{FollowerError::Kind::Watchdog, stall.error().message(), {}});
  threads_.push_back(std::move(stall).value());
  connected_ = true;
  return ok_unit;
}

void FollowerRuntime::start_cameras(const std::vector<CameraCapture>& captures) {
  spawn_camera_threads(open_capture_sources(config_.cameras, captures, clock_, stop_));
}

void FollowerRuntime::spawn_camera_threads(std::vector<std::unique_ptr<CaptureSource>> sources) {
  auto started = cameras_->spawn_threads(std::move(sources), stop_, clock_);
  for (auto& t : started) threads_.push_back(std::move(t));
}

Status<FollowerError> FollowerRuntime::validate_joints(const JointMap& reading) {
  auto r = events_->with_core([&](FollowerCore& core) -> std::optional<std::string> {
    auto missing = missing_joints(core.view().descriptor, reading);
    if (!missing.empty()) return fmt::format("missing joints: {}", fmt::join(missing, ", "));
    for (const auto& [name, v] : reading) {
      if (!std::isfinite(v)) return fmt::format("non-finite joint {}: {}", name, v);
    }
    return std::nullopt;
  });
  if (!r.ok()) return err(FollowerError{FollowerError::Kind::JointRead, r.error().message(), {}});
  if (*r) return err(FollowerError{FollowerError::Kind::JointRead, std::move(**r), {}});
  return ok_unit;
}

// ---------------------------------------------------------------------------
// Effects, events and RPC dispatch

double FollowerRuntime::session_s() const {
  return session_seconds(clock_->mono_s(), origin_mono_s_);
}

void FollowerRuntime::push_event(FollowerRuntimeEvent event) {
  pending_events_.push_back(std::move(event));
}

std::vector<FollowerRuntimeEvent> FollowerRuntime::take_events() { return pending_events_.take(); }

RuntimeStatus FollowerRuntime::handle_effects(FollowerOutbox outbox) {
  std::vector<QueuedEffect> events;
  events.reserve(outbox.effects.size());
  for (auto& e : outbox.effects) events.push_back(QueuedEffect{std::move(e), std::nullopt});
  return rpc_dispatch(std::move(outbox.messages), std::move(events));
}

void FollowerRuntime::broadcast_event(const Json& json) {
  (void)transport_->publish_rec(json);
  (void)transport_->send(Lane::Reliable, encode_json_frame(FrameKind::Event, json));
}

RuntimeStatus FollowerRuntime::handle_effects(std::vector<FollowerEffect>& effects,
                                              std::vector<OutMessage>& messages) {
  // A host callback reached from the dispatch below may come back here: the kept
  // buffer serves the outermost call only.
  std::vector<QueuedEffect> local;
  std::vector<QueuedEffect>& events = queued_busy_ ? local : queued_;
  struct Release {
    bool& busy;
    bool owner;
    std::vector<QueuedEffect>& events;
    std::vector<OutMessage>& messages;
    ~Release() {
      events.clear();
      messages.clear();
      if (owner) busy = false;
    }
  } release{queued_busy_, !queued_busy_, events, messages};
  queued_busy_ = true;
  events.clear();
  for (auto& e : effects) events.push_back(QueuedEffect{std::move(e), std::nullopt});
  effects.clear();
  return dispatch_queued(messages, events);
}

RuntimeStatus FollowerRuntime::rpc_dispatch(std::vector<OutMessage> messages,
                                            std::vector<QueuedEffect> events) {
  return dispatch_queued(messages, events);
}

RuntimeStatus FollowerRuntime::dispatch_queued(std::vector<OutMessage>& messages,
                                               std::vector<QueuedEffect>& events) {
  for (const auto& m : messages) dispatch_outgoing(*transport_, m);
  if (events.empty()) return ok_unit;
  const double sess = session_s();
  const double wall = clock_->wall_ms();
  for (auto& ev : events) {
    std::optional<Json> wire =
        ev.wire ? std::move(ev.wire) : effect_event_json(ev.effect, true, sess);
    if (wire) {
      broadcast_event(*wire);
      if (recorder_) {
        const std::string kind = json_string(*wire, "kind").value_or("event");
        Json payload = *wire;
        if (payload.is_object()) {
          payload.erase("op");
          payload.erase("kind");
        }
        recorder_->record_event(kind, std::move(payload), wall / 1000.0);
      }
    }
    if (const auto* dm = std::get_if<follower_effect::DeadmanChanged>(&ev.effect)) {
      if (config_.auto_episode && recorder_) {
        if (dm->held) {
          if (!recorder_->episode_open()) (void)start_episode("");
        } else {
          end_episode(std::nullopt);
        }
      }
    }
    if (const auto* req = std::get_if<follower_effect::RpcRequest>(&ev.effect)) {
      auto it = rpc_handlers_.find(req->method);
      const RpcOutcome outcome =
          it == rpc_handlers_.end()
              ? RpcOutcome(
                    err(RpcFailure{fmt::format("no handler for rpc method {}", req->method)}))
              : call_rpc_handler(it->second, req->method, req->payload);
      auto reply = events_->with_core(
          [&](FollowerCore& core) { return core.reply_rpc(req->id, req->peer, outcome); });
      if (!reply.ok()) return err(reply.error());
      for (const auto& m : reply->messages) dispatch_outgoing(*transport_, m);
      for (auto& e : reply->effects) push_event(to_runtime_event(std::move(e)));
    }
    if (const auto* rep = std::get_if<follower_effect::RpcReply>(&ev.effect)) {
      rpc_replies_.insert_or_assign(rep->id, rep->outcome);
      // Replies to calls that timed out are never taken: the oldest go first.
      while (rpc_replies_.size() > kRpcReplyBound) {
        rpc_replies_.erase(rpc_replies_.begin());
        ++rpc_replies_dropped_;
      }
    }
    push_event(to_runtime_event(std::move(ev.effect)));
  }
  return ok_unit;
}

Result<Json, RpcError> FollowerRuntime::perform_rpc(const std::string& peer,
                                                    const std::string& method, double timeout_s,
                                                    Json payload) {
  if (!std::isfinite(timeout_s) || timeout_s < 0.0) {
    return err(
        RpcError::failed(method, "the timeout must be a finite number of seconds, not negative"));
  }
  auto call = events_->with_core(
      [&](FollowerCore& core) { return core.call_rpc(peer, method, std::move(payload)); });
  if (!call.ok()) return err(RpcError::failed(method, call.error().message()));
  const std::uint64_t id = call->first;
  events_->expect_reply(peer, id);
  (void)handle_effects(std::move(call->second));
  auto waited = wait_ticking(
      timeout_s, std::chrono::milliseconds(2), [&] { return rpc_replies_.count(id) != 0; },
      [&] { return tick(); });
  if (!waited.ok()) return err(RpcError::failed(method, waited.error().message()));
  if (*waited == WaitEnd::TimedOut) return err(RpcError::timeout(peer, method, timeout_s));
  auto it = rpc_replies_.find(id);
  auto outcome = std::move(it->second);
  rpc_replies_.erase(it);
  if (outcome.ok()) return std::move(outcome).value();
  return err(RpcError::failed(method, outcome.error().message()));
}

// ---------------------------------------------------------------------------
// Operations

RuntimeStatus FollowerRuntime::estop(std::string_view source) {
  latch_->trip(source);
  auto out = events_->with_core([&](FollowerCore& core) { return core.estop_drain(source); });
  if (!out.ok()) return err(out.error());
  return handle_effects(std::move(*out));
}

void FollowerRuntime::set_estop_latch(std::shared_ptr<EstopLatch> latch) {
  if (latch) latch_ = std::move(latch);
}

std::shared_ptr<FollowerEstopLine> FollowerRuntime::estop_line() const {
  return std::make_shared<FollowerEstopLine>(latch_, events_, transport_, clock_, origin_mono_s_);
}

RuntimeStatus FollowerRuntime::apply_latch() {
  if (!latch_->latched()) return ok_unit;
  auto out = events_->with_core([&](FollowerCore& core) {
    if (core.view().state == SafeState::Estopped) return FollowerOutbox{};
    return core.estop_drain(latch_->source());
  });
  if (!out.ok()) return err(out.error());
  if (out->empty()) return ok_unit;
  return handle_effects(std::move(*out));
}

RuntimeStatus FollowerRuntime::clear_estop() {
  latch_->clear();
  auto out = events_->with_core([&](FollowerCore& core) { return core.clear_estop(); });
  if (!out.ok()) return err(out.error());
  return handle_effects(std::move(*out));
}

RuntimeStatus FollowerRuntime::arm() {
  auto out = events_->with_core([&](FollowerCore& core) { return core.arm(); });
  if (!out.ok()) return err(out.error());
  return handle_effects(std::move(*out));
}

Result<SafeState, RuntimeFault> FollowerRuntime::state() {
  return events_->with_core([](FollowerCore& core) { return core.view().state; });
}

Result<std::optional<std::string>, RuntimeFault> FollowerRuntime::lease_holder() {
  return events_->with_core([](FollowerCore& core) { return core.view().lease_holder; });
}

Result<std::optional<std::string>, RuntimeFault> FollowerRuntime::active_operator() {
  return events_->with_core([](FollowerCore& core) { return core.view().active_operator; });
}

RuntimeStatus FollowerRuntime::set_active_operator(std::string_view identity) {
  auto out = events_->with_core([&](FollowerCore& core) {
    const std::string own = transport_->local_id();
    return core.on_control(
        own, ControlMessage(follower_control::SetActiveOperator{std::string(identity)}),
        ControlOrigin::Host);
  });
  if (!out.ok()) return err(out.error());
  auto r = handle_effects(std::move(*out));
  announce_vtracks();
  return r;
}

void FollowerRuntime::announce_vtracks() {
  ++announces_;
  AnnounceInput input;
  for (const auto& spec : config_.cameras) {
    input.tracks.push_back(VideoTrackInfo{spec.label, transport_->producer_id(spec.label),
                                          spec.width, spec.height, spec.fps});
  }
  if (recorder_) {
    input.sid = recorder_->session_id();
    if (recorder_->episode_open()) input.eid = recorder_->episode_id();
  }
  auto frame = events_->with_core(
      [&](FollowerCore& core) { return core.announce(input, clock_->wall_ms()); });
  if (frame.ok()) (void)transport_->send(Lane::Reliable, *frame);
}

void FollowerRuntime::run_ticks(std::uint32_t hz, std::uint64_t n) {
  run_paced(
      hz, n,
      [&] {
        (void)tick();
        return true;
      },
      config_.paced);
}

void FollowerRuntime::disconnect() {
  if (disconnected_) return;
  const bool was_connected = connected_;
  connected_ = false;
  disconnected_ = true;
  if (stop_) {
    {
      std::lock_guard lock(wake_->mu);
      stop_->store(true);
    }
    wake_->cv.notify_all();
  }
  auto threads = std::move(threads_);
  threads_.clear();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  if (!events_) return;  // never built
  if (was_connected) {
    // An e-stop of this session (the host's or a peer's) stays latched for the next one.
    // A lease still held is given back before the room is left, so peers learn of it and
    // a later session does not resume an old operator's control. This is an orderly
    // release, not a link loss: no disconnect is counted.
    auto out = events_->with_core([&](FollowerCore& core) {
      if (core.view().state == SafeState::Estopped) latch_->trip(core.view().estop_source);
      const auto holder = core.view().lease_holder;
      const auto lease = core.view().lease;
      if (!holder || !lease) return FollowerOutbox{};
      return core.on_control(*holder, ControlMessage(follower_control::Release{*lease}));
    });
    if (out.ok()) (void)handle_effects(std::move(*out));
    // Statistics that fell due but were not built yet still go out.
    (void)advance_stats(true);
  }
  stop_recording();
  transport_->leave();
  std::lock_guard lock(*driver_mu_);
  driver_->disconnect();
}

// ---------------------------------------------------------------------------
// Stall watchdog and torque

void FollowerRuntime::stall_watchdog_loop(double period_s) {
  // Touches only what is shared with other threads: the events object (core and
  // inbox locks), the clock, the transport, the driver lock and the stop flag.
  const auto events = events_;
  const auto transport = transport_;
  const auto clock = clock_;
  const auto driver = driver_;
  const auto cut_line = cut_line_;
  const auto stop = stop_;
  const auto wake = wake_;
  const auto cut_lock_timeouts = cut_lock_timeouts_;
  const double origin = origin_mono_s_;
  const auto pass_on = [&](FollowerOutbox& out, double sess) -> bool {
    return pass_on_off_host(*events, *transport, out, sess);
  };
  // Just past the moment a silent host's stall trips (the check trips strictly after the
  // timeout), or one period on when the core is not watching for a stall or the moment
  // has passed already (a failsafe that holds trips again every period).
  const auto next_wake = [&]() -> double {
    const double now = machine_mono_s();
    auto due = events->with_core([&](FollowerCore& core) -> std::optional<double> {
      if (core.view().state != SafeState::Holding && core.view().state != SafeState::Active)
        return std::nullopt;
      return events->tick_mark.machine_s + core.view().safety.watchdog_timeout_s + 0.0005;
    });
    if (due.ok() && *due && **due > now && **due < now + period_s) return **due;
    return now + period_s;
  };

  while (!stop->load()) {
    {
      const double wake_at = next_wake();
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(wake_at - machine_mono_s()));
      std::unique_lock lock(wake->mu);
      wake->cv.wait_until(lock, until, [&] { return stop->load(); });
    }
    if (stop->load()) break;
    // Time since the last tick on the machine's monotonic clock: a host-driven
    // session clock stands still while the host does not tick.
    // The check and the torque request are read under one hold of the core lock; what
    // the check says goes to the peers only after the cut, so that nothing the transport
    // does (a send that waits on a peer's lock, held by a preempted thread of normal
    // priority) stands between a stall and the cut.
    auto checked = events->with_core([&](FollowerCore& core) {
      const auto mark = events->tick_mark;
      const double now = mark.session_s + (machine_mono_s() - mark.machine_s);
      FollowerOutbox out = core.check_stall(now);
      return std::make_pair(std::move(out), core.view().torque_request);
    });
    if (!checked.ok()) return;
    FollowerOutbox& out = checked->first;
    const double sess = session_seconds(clock->mono_s(), origin);
    if (checked->second != TorqueRequest::Cut) {  // switching on is the tick's job
      if (!pass_on(out, sess)) return;
      continue;
    }

    bool success = false;
    {
      // The cut does not wait for the arm lock: a write that hangs on the bus holds it,
      // and the arm must lose torque all the same. It is counted as begun first, so that
      // a write decided before it is not started and one under way is cut again after.
      const std::uint64_t number = cut_line->started.fetch_add(1, std::memory_order_seq_cst) + 1;
      // It waits at most 250 ms for another torque switch under way (a restore on the
      // host thread); meanwhile that holder runs at this thread's priority.
      std::unique_lock lock(cut_line->mu, std::defer_lock);
      if (cut_line->mu.try_lock_until(std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(250))) {
        lock = std::unique_lock(cut_line->mu, std::adopt_lock);
      }
      if (lock.owns_lock()) {
        success = driver->torque_enable(false).ok();
        if (success) cut_line->succeeded = number;
      } else {
        cut_lock_timeouts->fetch_add(1, std::memory_order_relaxed);
        TLOG_ERROR(kFollowerRuntimeLogTarget,
                   "the robot stopped responding and torque could NOT be switched off \u2014 the "
                   "arm is holding "
                   "its position. Check the arm and the servo bus.");
      }
    }
    auto resolved = events->with_core(
        [&](FollowerCore& core) { return core.resolve_torque_cut(success, std::nullopt); });
    if (!resolved.ok()) return;
    if (!pass_on(out, sess)) return;
    if (!pass_on(*resolved, sess)) return;
  }
}

RuntimeStatus FollowerRuntime::apply_torque_request(bool on) {
  bool success = false;
  std::optional<JointMap> reading;
  {
    std::lock_guard lock(*driver_mu_);
    {
      std::lock_guard torque(cut_line_->mu);
      success = driver_->torque_enable(on).ok();
    }
    if (on && success) {
      auto r = driver_->read();
      if (r.ok()) reading = std::move(r).value();
    }
  }
  auto out = events_->with_core(
      [&](FollowerCore& core) { return core.resolve_torque_cut(success, reading); });
  if (!out.ok()) return err(out.error());
  if (auto r = handle_effects(std::move(*out)); !r.ok()) return r;
  // A restore that did not complete leaves a cut requested: carry it out now.
  if (on) {
    auto request =
        events_->with_core([](FollowerCore& core) { return core.view().torque_request; });
    if (!request.ok()) return err(request.error());
    if (*request == TorqueRequest::Cut) return apply_torque_request(false);
  }
  return ok_unit;
}

// ---------------------------------------------------------------------------
// The tick

RuntimeStatus FollowerRuntime::tick() {
  if (!connected_) return ok_unit;
  if (tick_busy_) {
    TickBuffers fresh;
    return tick_with(fresh);
  }
  tick_busy_ = true;
  struct Release {
    bool& busy;
    ~Release() { busy = false; }
  } release{tick_busy_};
  return tick_with(tick_buffers_);
}

// One control period, in its safety order: what the transport threads and the stall
// watchdog queued is taken in first (link changes put the arm in its safe state before
// anything else acts), a latched e-stop reaches the core before its step, the core step
// decides (lease, watchdog, staleness, clamp), the write honours an e-stop latched since
// that step, and the arm is read back and published only after the write.
RuntimeStatus FollowerRuntime::tick_with(TickBuffers& buffers) {
  const TickClock clock = read_clock();
  TickInbox inbox;
  if (auto r = drain_inbox(inbox); !r.ok()) return r;
  if (auto r = apply_link_events(inbox.links); !r.ok()) return r;
  for (const auto& msg : inbox.rec_messages) handle_rec_message(msg, clock.wall_ms);
  if (auto r = rpc_dispatch(std::move(inbox.frames), std::move(inbox.events)); !r.ok()) return r;
  // A latched e-stop the core has not seen yet (one from inside a host callback).
  if (auto r = apply_latch(); !r.ok()) return r;
  if (auto r = step_core(clock.now_s, buffers.step); !r.ok()) return r;
  if (const std::optional<bool> write_ok = write_arm(buffers.step)) {
    if (auto r = apply_write(*write_ok, clock.wall_ms, buffers); !r.ok()) return r;
  }
  // An e-stop from a callback of this write is in force before the tick goes on.
  if (auto r = apply_latch(); !r.ok()) return r;
  record_step(buffers.step);
  if (buffers.step.observe) {
    if (auto r = observe(buffers, clock.wall_ms); !r.ok()) return r;
  }
  if (!pending_closes_.empty()) report_episode_closes();
  return finish_tick(buffers.step, clock);
}

FollowerRuntime::TickClock FollowerRuntime::read_clock() {
  const TickClock clock{clock_->mono_s(), clock_->wall_ms()};
  if (last_tick_s_) tick_intervals_ms_.push_back((clock.now_s - *last_tick_s_) * 1000.0);
  last_tick_s_ = clock.now_s;
  return clock;
}

RuntimeStatus FollowerRuntime::drain_inbox(TickInbox& inbox) {
  auto d = events_->with_inbox([&](FollowerInbox& in) {
    inbox.events = in.events.take();
    inbox.frames = in.frames.take();
    inbox.rec_messages = in.rec_messages.take();
    inbox.links = in.link_events.take();
  });
  if (!d.ok()) return err(d.error());
  return ok_unit;
}

RuntimeStatus FollowerRuntime::apply_link_events(const std::vector<LinkEvent>& links) {
  for (const auto& link : links) {
    auto out = events_->with_core(
        [&](FollowerCore& core) { return core.on_transport(link.up, link.detail); });
    if (!out.ok()) return err(out.error());
    if (auto r = handle_effects(std::move(*out)); !r.ok()) return r;
    if (!link.up) {
      if (!link_was_lost_)
        TLOG_WARN(kFollowerRuntimeLogTarget,
                  "link to the room lost ({}): the arm is in its safe state", link.detail);
      // A loss that could heal does not hide a final one seen before it.
      if (!link_was_lost_ || !link_loss_is_final(link_lost_reason_))
        link_lost_reason_ = link.detail;
      link_was_lost_ = true;
    } else if (link_was_lost_) {
      link_was_lost_ = false;
      rejoin();
    }
  }
  return ok_unit;
}

RuntimeStatus FollowerRuntime::step_core(double now_s, TickOutput& step) {
  const LinkStats link = transport_->link_stats();
  auto stepped = events_->with_core([&](FollowerCore& core) {
    core.store_link(LinkSnapshot{link.sent_unreliable + link.sent_reliable, link.bytes_sent,
                                 link.dropped_local, link.send_errors});
    core.tick(now_s, machine_mono_s(), step);
    events_->tick_mark = {now_s, machine_mono_s()};
    step_cut_epoch_ = cut_line_->started.load(std::memory_order_seq_cst);
  });
  if (!stepped.ok()) return err(stepped.error());
  return ok_unit;
}

std::optional<bool> FollowerRuntime::write_arm(const TickOutput& step) {
  if (!step.target) return std::nullopt;
  std::lock_guard lock(*driver_mu_);
  // An e-stop latched since the core step (from another thread, or from a host callback
  // earlier in this tick) stops the write: the arm is not written again.
  if (latch_->latched()) return std::nullopt;
  // The stall thread may have asked for a cut, or begun one, since the core step: the
  // target was decided before it and is not written.
  const std::uint64_t cuts = cut_line_->started.load(std::memory_order_seq_cst);
  if (cuts != step_cut_epoch_) return false;
  auto cut = events_->with_core(
      [](FollowerCore& core) { return core.view().torque_request == TorqueRequest::Cut; });
  if (!cut.ok() || *cut) return false;
  const bool written = driver_->write_joints(*step.target).ok();
  // A cut began while the write was under way (the stall thread does not wait for it).
  // When that cut has finished and succeeded, cut again, so that the last thing the bus
  // hears is the cut, not the write; a cut still under way ends after this write anyway.
  if (cut_line_->started.load(std::memory_order_seq_cst) != cuts) {
    std::unique_lock torque(cut_line_->mu, std::try_to_lock);
    if (torque.owns_lock() && cut_line_->succeeded > cuts) (void)driver_->torque_enable(false);
  }
  return written;
}

RuntimeStatus FollowerRuntime::apply_write(bool write_ok, double wall_ms, TickBuffers& buffers) {
  bool row = false;
  auto applied = events_->with_core([&](FollowerCore& core) {
    const AppliedRecord* record =
        core.apply_targets(write_ok, clock_->mono_s(), wall_ms, buffers.applied);
    if (recorder_ && record) {
      record->fill_row(buffers.applied_row);
      row = true;
    }
  });
  if (!applied.ok()) return err(applied.error());
  if (row) recorder_->record_applied(buffers.applied_row);
  return handle_effects(buffers.applied.effects, buffers.applied.messages);
}

void FollowerRuntime::record_step(const TickOutput& step) {
  if (recorder_ && step.accepted) recorder_->record_command(*step.accepted);
  record_labels(step.labels);
}

FollowerRuntime::ArmReading FollowerRuntime::read_arm(bool with_telemetry) {
  ArmReading out;
  {
    std::lock_guard lock(*driver_mu_);
    out.joints = driver_->read();
    if (with_telemetry) {
      auto t = driver_->telemetry();
      if (t.ok()) {
        out.telemetry = std::move(t).value();
      } else {
        out.telemetry_failed = true;
      }
    }
  }
  if (!out.joints.ok()) {
    out.fault = out.joints.error().message();
  } else if (auto v = validate_joints(*out.joints); !v.ok()) {
    out.fault = std::move(v).error().detail;
  }
  return out;
}

RuntimeStatus FollowerRuntime::observe(TickBuffers& buffers, double wall_ms) {
  const ArmReading reading = read_arm(buffers.step.telemetry);
  if (reading.fault) {
    ++joint_read_faults_;
    push_event(runtime_effect::JointReadFault{*reading.fault});
    if (reading.telemetry_failed) {
      auto counted = events_->with_core([](FollowerCore& core) { core.count_telemetry_error(); });
      if (!counted.ok()) return err(counted.error());
    }
    return ok_unit;
  }
  std::vector<CameraFrame> frames = cameras_->observe();
  std::vector<CameraSnapshot>& entries = buffers.snapshots;
  entries.resize(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const CameraFrame& f = frames[i];
    entries[i].label = f.label;  // assigned into the kept string
    entries[i].capture_mono = static_cast<double>(f.capture_us) / 1e6 + origin_mono_s_;
    entries[i].capture_ts = f.capture_wall_ms;
    entries[i].frame_id = f.frame_id;
  }
  PublishOutput& pub = buffers.published;
  auto published = events_->with_core([&](FollowerCore& core) {
    if (reading.telemetry_failed) core.count_telemetry_error();
    core.publish_state(*reading.joints, reading.telemetry, entries, clock_->mono_s(), wall_ms, pub);
  });
  if (!published.ok()) return err(published.error());
  if (recorder_ && recorder_->episode_open()) {
    recorder_->record_observation(observation_row(pub.observation), state_row(pub.state));
    for (const auto& f : frames) {
      record_camera_frame(*recorder_, f.label, f.frame_id, f.pixels, config_.jpeg_quality,
                          kFollowerRuntimeLogTarget);
    }
  }
  if (!pub.frame.empty()) {
    (void)transport_->send(Lane::Unreliable, pub.frame);
    send_stats_part();
  }
  return handle_effects(pub.outbox.effects, pub.outbox.messages);
}

// What the core step asked for besides the write and the observation: the torque
// switch, the announcement, the statistics (taken from the core's records of the tick
// they fall due on, one report serving both, and built on the ticks after), the step's
// outbox, and last the cloud gate's deadline.
RuntimeStatus FollowerRuntime::finish_tick(TickOutput& step, const TickClock& clock) {
  if (step.torque_request != TorqueRequest::None) {
    if (auto r = apply_torque_request(step.torque_request == TorqueRequest::Restore); !r.ok())
      return r;
  }
  if (step.announce) announce_vtracks();
  if (auto r = schedule_stats(step.stats, clock.now_s, clock.wall_ms); !r.ok()) return r;
  if (auto r = handle_effects(step.effects, step.messages); !r.ok()) return r;
  gate_.poll(clock.wall_ms / 1000.0, cloud_event_sink());
  return ok_unit;
}

void FollowerRuntime::rejoin() {
  TLOG_INFO(kFollowerRuntimeLogTarget, "rejoined: re-publishing {} cameras",
            config_.cameras.size());
  for (const auto& spec : config_.cameras) {
    if (!cameras_->has_track(spec.label)) continue;
    auto r = cameras_->republish(*transport_, spec);
    if (!r.ok()) {
      TLOG_ERROR(kFollowerRuntimeLogTarget,
                 "camera \"{}\" did not come back after reconnecting; its video has stopped",
                 spec.label);
      TLOG_DEBUG(kFollowerRuntimeLogTarget, "camera {}: re-publish failed: {}", spec.label,
                 r.error().message());
    }
  }
  apply_bitrate_split();
  if (recorder_ && recorder_->episode_open()) {
    const std::string task = recorder_->task();
    end_episode(std::nullopt);
    (void)start_episode(task);
  }
  announce_vtracks();
  push_event(runtime_effect::Rejoined{});
}

void FollowerRuntime::handle_rec_message(const Json& msg, double wall_ms) {
  const auto parsed = parse_rec_message(msg);
  if (!parsed) return;
  if (const auto* status = std::get_if<rec_message::Status>(&*parsed)) {
    gate_.report(status->state ? std::optional<std::string_view>(*status->state) : std::nullopt,
                 status->recording_id, status->detail, wall_ms / 1000.0, cloud_event_sink());
  } else if (const auto* start = std::get_if<rec_message::EpisodeStart>(&*parsed)) {
    (void)start_episode(start->task);
  } else if (const auto* end = std::get_if<rec_message::EpisodeEnd>(&*parsed)) {
    end_episode(end->success);
  }
}

}  // namespace teleop

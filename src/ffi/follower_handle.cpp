#include "ffi/follower_handle.hpp"

#include <algorithm>
#include <cmath>

#include "core/aggregate.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/record/recorder.hpp"
#include "ffi/adapters.hpp"
#include "ffi/events.hpp"
#include "ffi/logging.hpp"
#include "ffi/paced_ticks.hpp"
#include "ffi/session.hpp"
#include "teleop/support/loops.hpp"

namespace teleop {
namespace {

constexpr std::string_view kFollowerHandleLogTarget = "zentrova_teleop_ffi::follower";

}  // namespace

// The camera records the settings' cameras become; both are filled member by member below.
static_assert(member_count<CameraSpec>() == 4 && member_count<CameraCapture>() == 4,
              "a camera member is carried by follower_runtime_config and connect");

FollowerRuntimeConfig follower_runtime_config(const FollowerSettings& s,
                                              const RobotDescriptor* descriptor) {
  FollowerRuntimeConfig c;
  if (s.safety.slew_per_joint.empty()) {
    c.safety.slew = Slew::uniform(s.safety.slew);
  } else {
    // The map names the joints with a limit of their own; every other joint of the arm
    // keeps the plain `slew`, never a wider default.
    Slew::PerJointMap map(s.safety.slew_per_joint.begin(), s.safety.slew_per_joint.end());
    if (descriptor != nullptr) {
      for (const auto& group : descriptor->groups) {
        for (const auto& joint : group.names) map.try_emplace(joint, s.safety.slew);
      }
    }
    c.safety.slew = Slew::per_joint(std::move(map));
  }
  c.safety.watchdog_timeout_s = s.safety.watchdog_timeout_s;
  c.safety.max_staleness_ms = s.safety.max_staleness_ms;
  c.safety.require_deadman = s.safety.require_deadman;
  c.safety.on_starvation = s.safety.on_starvation == FailsafeActionFfi::TorqueOff
                               ? FailsafeAction::TorqueOff
                               : FailsafeAction::Hold;
  c.safety.resume_requires_reclaim = s.safety.resume_requires_reclaim;
  for (const auto& cam : s.cameras) {
    // Every member named: a member added to CameraSpecFfi does not compile until it is
    // carried here or into the camera's capture below.
    const auto& [label, width, height, fps, pushed, device, fourcc] = cam;
    (void)pushed, (void)device, (void)fourcc;  // the capture's (connect)
    c.cameras.push_back(CameraSpec{label, width, height, fps});
  }
  if (s.video_bitrate && *s.video_bitrate != 0) c.video_bitrate = s.video_bitrate;
  c.observation_hz = s.observation_hz;
  c.telemetry_hz = s.telemetry_hz;
  c.announce_hz = s.announce_hz;
  c.stats_hz = s.stats_hz;
  c.cloud_recording_timeout_s = s.cloud_recording_timeout_s;
  c.torque_control = s.torque_control;
  c.cloud_recording = s.cloud_recording;
  c.auto_episode = s.auto_episode;
  c.control_hz = std::max<std::uint32_t>(s.control_hz, 1);
  c.keyframe_interval_s =
      s.keyframe_interval_s > 0.0 ? s.keyframe_interval_s : follower_defaults::kKeyframeIntervalS;
  // ping_hz, stall_period_s and jpeg_quality keep the runtime's own defaults.
  c.paced.realtime_priority = std::clamp(s.realtime_priority, 0, 99);
  c.paced.lock_memory = s.lock_memory;
  return c;
}

FollowerHandle::FollowerHandle(SessionConfig config, FollowerSettings settings,
                               std::shared_ptr<ArmCallbacks> driver)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      image_encoders_(EpisodeRecorderConfig{}.image_encoders) {
  init_logging();
  frame_slot_ = std::make_shared<FrameSlot>();
  frame_handle_ = register_frame_slot(frame_slot_);
  clock_ = std::make_shared<HostClock>(settings_.host_clock);
  arm_state_ = std::make_shared<HostArmState>(std::move(driver), clock_, settings_.torque_control,
                                              frame_handle_);
  register_push_target(frame_handle_, arm_state_);
}

FollowerHandle::~FollowerHandle() {
  std::unique_ptr<FollowerRuntime> rt;
  {
    std::lock_guard lock(mu_);
    rt = std::move(runtime_);
  }
  set_line(nullptr);
  if (rt) rt->disconnect();  // lease released, threads joined, room left, bus closed
  arm_state_->detach();
  rt.reset();
  unregister_frame_slot(frame_handle_);
  unregister_push_target(frame_handle_);
}

void FollowerHandle::set_line(std::shared_ptr<FollowerEstopLine> line) {
  std::shared_ptr<FollowerEstopLine> old;  // released outside the lock
  (void)line_.with([&](std::shared_ptr<FollowerEstopLine>& held) {
    old = std::exchange(held, std::move(line));
  });
}

void FollowerHandle::apply_latched_estop() {
  // A latched e-stop reaches the core here at the latest; the tick applies it earlier.
  if (!runtime_ || !latch_->latched()) return;
  if (auto r = runtime_->apply_latch(); !r.ok())
    TLOG_ERROR(kFollowerHandleLogTarget, "e-stop failed: {}", r.error().message());
}

bool FollowerHandle::connected() {
  Entry e(*this);
  return e.runtime() != nullptr;
}

TeleopStatus FollowerHandle::set_realtime(std::uint32_t priority, bool lock_memory) {
  return set_realtime_settings<FollowerHandle, FollowerRuntime>(*this, settings_, priority,
                                                                lock_memory);
}

TeleopStatus FollowerHandle::set_image_encoders(std::uint32_t encoders) {
  return set_image_encoders_setting<FollowerHandle, FollowerRuntime>(*this, image_encoders_,
                                                                     encoders);
}

TeleopStatus FollowerHandle::connect() {
  Entry e(*this);
  if (e.reentrant()) return err(TeleopError::state(std::string(kReentrantConnectText)));
  if (runtime_) return ok_unit;
  // An e-stop made while the session is being set up is latched for it.
  connecting_.store(true, std::memory_order_release);
  struct ConnectingReset {
    std::atomic<bool>& flag;
    ~ConnectingReset() { flag.store(false, std::memory_order_release); }
  } connecting_reset{connecting_};

  if (auto v = validate_camera_specs(follower_runtime_config(settings_).cameras); !v.ok())
    return err(TeleopError::config(v.error().message()));

  // A session without a robot id takes the arm's: the host is asked for its descriptor
  // before the room is joined, and only the id is kept. The runtime asks again below.
  (void)arm_state_->take_host_failure();  // what an earlier session left
  SessionConfig cfg = config_;
  if (cfg.robot_id.empty()) {
    auto d = host_arm_descriptor(*arm_state_->driver(), arm_state_->handle_id());
    if (!d.ok()) return err(TeleopError::driver(std::move(d).error()));
    cfg.robot_id = d->robot_id;
  }
  // The runtime's descriptor and limits: a callback that fails ends the connect with the
  // host's own text (an empty limits table would be an unbounded arm). The adapter keeps
  // both for the runtime it builds.
  auto arm = std::make_shared<CallbackArm>(arm_state_);
  auto transport = open_transport(cfg, "follower", join_cap_.environment());
  if (!transport.ok()) return err(transport.error());
  std::shared_ptr<Transport> tr = std::move(transport).value();
  const RobotDescriptor descriptor = arm->descriptor();
  (void)arm->limits();
  if (auto failed = arm_state_->take_host_failure()) {
    tr->leave();
    return err(TeleopError::driver(std::move(*failed)));
  }

  auto built =
      FollowerRuntime::build_core(follower_runtime_config(settings_, &descriptor), tr, arm, clock_);
  if (!built.ok()) {
    tr->leave();
    return err(to_teleop_error(built.error()));
  }
  std::unique_ptr<FollowerRuntime> rt = std::move(built).value();
  rt->set_estop_latch(latch_);

  arm_state_->attach(rt->cameras(), rt->origin_mono_s(), rt->origin_wall_ms());

  if (auto c = rt->connect(); !c.ok()) {
    rt->disconnect();  // leaves the room
    arm_state_->detach();
    return err(to_teleop_error(c.error()));
  }

  std::vector<CameraCapture> captures;
  for (const auto& cam : settings_.cameras) {
    const auto& [label, width, height, fps, pushed, device, fourcc] = cam;
    (void)width, (void)height, (void)fps;  // the runtime's CameraSpec (follower_runtime_config)
    captures.push_back(CameraCapture{label, pushed, device, fourcc});
  }
  rt->start_cameras(captures);
  set_line(rt->estop_line());
  runtime_ = std::move(rt);
  ++connection_;
  return ok_unit;
}

void FollowerHandle::disconnect() {
  Entry e(*this);
  if (e.reentrant()) return;
  std::unique_ptr<FollowerRuntime> rt = std::move(runtime_);
  if (!rt) return;
  // The line stays until the session has closed: an e-stop meanwhile still latches.
  rt->disconnect();
  set_line(nullptr);
  arm_state_->detach();
}

void FollowerHandle::drain_into(std::vector<TeleopEvent>& out, bool* observed, TickPlan* plan) {
  std::vector<FollowerRuntimeEvent> events = runtime_->take_events();
  const follower_effect::Applied* last_applied = nullptr;
  for (const auto& ev : events) {
    if (const auto* a = std::get_if<follower_effect::Applied>(&ev); a && a->record) {
      last_applied = a;
    } else if (std::holds_alternative<follower_effect::StatePublished>(ev)) {
      if (observed) *observed = true;
    }
  }
  if (plan && last_applied) {  // the newest write of the period, into the plan's own map
    if (!plan->target) plan->target.emplace();
    assign_joint_values(*plan->target, last_applied->record->applied);
    plan->write_ok = last_applied->record->write_ok;
  } else if (plan) {
    plan->target.reset();
  }
  defer_follower_events(std::move(events), out);
}

TeleopResult<TickPlan> FollowerHandle::tick(std::uint64_t now_us) {
  TickPlan plan;
  if (auto s = tick_into(now_us, plan); !s.ok()) return err(std::move(s).error());
  return plan;
}

TeleopStatus FollowerHandle::tick_into(std::uint64_t now_us, TickPlan& plan) {
  plan.write_ok = true;
  plan.observed = false;
  plan.events.clear();  // keeps its room for the next period's events
  clock_->advance(now_us);
  Entry e(*this);
  auto refused = [&plan](TeleopError error) -> TeleopStatus {
    plan.target.reset();
    return err(std::move(error));
  };
  if (e.reentrant()) return refused(TeleopError::state(std::string(kReentrantTickText)));
  if (!e.runtime()) return refused(not_connected_error());
  if (auto r = runtime_->tick(); !r.ok()) return refused(to_teleop_error(r.error()));
  // A host callback whose value the tick needed failed (read_images(), telemetry()): the
  // tick's work is done, and the call ends with the host's text; its events wait for the
  // next tick or poll.
  if (auto failed = arm_state_->take_host_failure())
    return refused(TeleopError::driver(std::move(*failed)));
  drain_into(plan.events, &plan.observed, &plan);
  if (plan.observed) update_follower_frame_slot(*frame_slot_, runtime_->cameras());
  return ok_unit;
}

TeleopResult<std::vector<TeleopEvent>> FollowerHandle::ticks(std::uint32_t hz, std::uint64_t n) {
  int priority = 0;
  {
    Entry e(*this);
    if (!e.runtime()) return err(not_connected_error());
    priority = std::clamp(settings_.realtime_priority, 0, 99);
  }
  // A failed tick is reported through the events; the loop goes on. A host callback
  // whose value a tick needed failed ends the loop, and the call with the host's text.
  tick_paced<FollowerHandle, FollowerRuntime>(*this, *clock_, hz, n, priority,
                                              [this](FollowerRuntime& runtime) {
                                                (void)runtime.tick();
                                                return !arm_state_->host_failed();
                                              });
  Entry e(*this);
  if (!e.runtime()) return err(not_connected_error());
  if (auto failed = arm_state_->take_host_failure())
    return err(TeleopError::driver(std::move(*failed)));
  std::vector<TeleopEvent> out;
  drain_into(out, nullptr, nullptr);
  update_follower_frame_slot(*frame_slot_, runtime_->cameras());
  return out;
}

std::vector<TeleopEvent> FollowerHandle::poll_events() {
  Entry e(*this);
  std::vector<TeleopEvent> out;
  if (e.runtime()) drain_into(out, nullptr, nullptr);
  return out;
}

EstopOutcome FollowerHandle::estop(std::string_view source) {
  // No handle lock: the latch is one atomic word that the runtime reads before every
  // arm write, and the line moves the core under the core lock alone.
  if (inside_handle(owner_, frame_handle_)) {
    latch_->trip(source);
    return EstopOutcome::Latched;
  }
  const auto line = line_.with([](const std::shared_ptr<FollowerEstopLine>& held) { return held; })
                        .value_or(nullptr);
  if (!line) {
    if (!connecting_.load(std::memory_order_acquire)) return EstopOutcome::Ignored;
    latch_->trip(source);  // the session being set up starts in ESTOPPED
    return EstopOutcome::Latched;
  }
  if (auto r = line->trip(source); !r.ok())
    TLOG_ERROR(kFollowerHandleLogTarget, "e-stop failed: {}", r.error().message());
  return EstopOutcome::Applied;
}

void FollowerHandle::clear_estop() {
  Entry e(*this);
  if (e.reentrant()) return;
  if (e.runtime()) {
    (void)runtime_->clear_estop();
  } else {
    latch_->clear();  // an e-stop latched by an earlier session
  }
}

void FollowerHandle::arm() {
  Entry e(*this);
  if (e.runtime()) (void)runtime_->arm();
}

SafeStateFfi FollowerHandle::state() {
  Entry e(*this);
  if (!e.runtime()) return SafeState::Disconnected;
  auto s = runtime_->state();
  return s.ok() ? *s : SafeState::Disconnected;
}

std::optional<SafeStateReasonFfi> FollowerHandle::reason() {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  auto r = runtime_->with_core([](FollowerCore& c) { return c.view().reason; });
  if (!r.ok()) {
    TLOG_ERROR(kFollowerHandleLogTarget, "{}", r.error().message());
    return std::nullopt;
  }
  return reason_to_ffi(*r);
}

std::optional<std::uint32_t> FollowerHandle::lease() {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  auto r = runtime_->with_core([](FollowerCore& c) { return c.view().lease; });
  if (!r.ok()) {
    TLOG_ERROR(kFollowerHandleLogTarget, "{}", r.error().message());
    return std::nullopt;
  }
  return *r;
}

std::optional<std::string> FollowerHandle::lease_holder() {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  auto r = runtime_->lease_holder();
  return r.ok() ? *r : std::nullopt;
}

bool FollowerHandle::link_up() {
  Entry e(*this);
  return e.runtime() != nullptr && runtime_->link_up();
}

std::string FollowerHandle::link_lost_reason() {
  Entry e(*this);
  if (!e.runtime()) return {};
  return runtime_->link_lost_reason();
}

std::optional<std::string> FollowerHandle::active_operator() {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  auto r = runtime_->active_operator();
  return r.ok() ? *r : std::nullopt;
}

void FollowerHandle::set_active_operator(std::string_view identity) {
  Entry e(*this);
  if (e.runtime()) (void)runtime_->set_active_operator(identity);
}

std::optional<Observation> FollowerHandle::observation() {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  auto r = runtime_->with_core([](FollowerCore& c) -> std::optional<Observation> {
    const auto& o = c.view().latest_observation;
    if (!o) return std::nullopt;
    Observation out;
    out.observation_id = o->observation_id;
    out.t_capture_us = o->state_us;
    out.capture_ts_ms = o->capture_ts;
    for (const auto& [label, f] : o->frames) out.frames[label] = f.frame_id;
    if (const auto& s = c.view().latest_state) out.joints = s->joints;
    return out;
  });
  if (!r.ok()) {
    TLOG_ERROR(kFollowerHandleLogTarget, "{}", r.error().message());
    return std::nullopt;
  }
  return *r;
}

std::optional<std::string> FollowerHandle::last_rows() {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  auto r = runtime_->with_core([](FollowerCore& c) { return follower_last_rows_json(c); });
  if (!r.ok()) {
    TLOG_ERROR(kFollowerHandleLogTarget, "{}", r.error().message());
    return std::nullopt;
  }
  return *r;
}

StatsReport FollowerHandle::stats() {
  Entry e(*this);
  if (!e.runtime()) return StatsReport{};
  Json records = Json::array();
  auto core = runtime_->core_report(clock_->mono_s(), clock_->wall_ms());
  if (!core.ok()) {
    TLOG_ERROR(kFollowerHandleLogTarget, "{}", core.error().message());
    return StatsReport{};
  }
  for (auto& r : *core) records.push_back(std::move(r));
  for (auto& r : runtime_->camera_label_stat(clock_->wall_ms())) records.push_back(std::move(r));
  records.push_back(runtime_->rtc_stats_records(clock_->wall_ms()));
  if (auto link = runtime_->link_record(clock_->wall_ms()); link.ok())
    records.push_back(std::move(*link));
  if (auto rec = runtime_->recorder_record(clock_->wall_ms())) records.push_back(std::move(*rec));
  if (auto rt = runtime_->runtime_record(); rt.ok()) records.push_back(std::move(*rt));
  return StatsReport{write_json(records)};
}

std::string FollowerHandle::metrics() {
  Entry e(*this);
  if (!e.runtime()) return "{}";
  auto r = runtime_->runtime_record();
  return r.ok() ? write_json(*r) : std::string("{}");
}

TeleopResult<std::string> FollowerHandle::perform_rpc(const std::string& peer,
                                                      const std::string& method,
                                                      const std::string& payload,
                                                      double timeout_s) {
  auto parsed = read_json(payload);
  if (!parsed.ok())
    return err(TeleopError::config("payload is not JSON: " + parsed.error().message()));
  Entry e(*this);
  if (!e.runtime()) return err(not_connected_error());
  auto r = runtime_->perform_rpc(peer, method, timeout_s, std::move(parsed).value());
  if (!r.ok()) return err(to_teleop_error(r.error()));
  return write_json(*r);
}

void FollowerHandle::register_rpc(const std::string& method, std::shared_ptr<RpcCallback> handler) {
  Entry e(*this);
  if (!e.runtime() || !handler) return;
  runtime_->register_rpc(method, rpc_callback_handler(method, std::move(handler), frame_handle_));
}

void FollowerHandle::register_rpc_handler(const std::string& method, RpcHandler handler) {
  Entry e(*this);
  if (!e.runtime() || !handler) return;
  runtime_->register_rpc(method, std::move(handler));
}

void FollowerHandle::set_cloud_hooks(std::shared_ptr<CloudHooks> hooks) {
  Entry e(*this);
  if (!e.runtime() || !hooks) return;
  runtime_->set_cloud_hooks(cloud_hook_start(hooks, frame_handle_),
                            cloud_hook_stop(hooks, frame_handle_));
}

TeleopStatus FollowerHandle::start_recording(const std::string& root) {
  return Recording::start(
      *this, root, [this](FollowerRuntime& runtime) -> TeleopResult<RecordingSource> {
        auto read = runtime.with_core([](FollowerCore& c) { return c.view().descriptor.clone(); });
        if (!read.ok()) return err(to_teleop_error(read.error()));
        RecordingSource source{
            .config = {}, .descriptor = std::move(read).value(), .safety = runtime.config().safety};
        const double fps = settings_.observation_hz >= 1.0 ? settings_.observation_hz : 1.0;
        source.config.dataset_fps = saturating_cast<std::uint32_t>(fps);
        return source;
      });
}

void FollowerHandle::stop_recording() {
  Recording::stop(*this, [](FollowerRuntime& runtime, const TakenRecording& taken) {
    runtime.finish_stop(taken.recorder);
  });
}

std::optional<std::string> FollowerHandle::recording_failure() {
  Entry e(*this);
  if (e.reentrant()) return std::nullopt;
  if (recording_failure_) return recording_failure_;
  // The recording still running says so as soon as its writer has noted a failure.
  if (e.runtime() && runtime_->recorder()) return runtime_->recorder()->write_failure();
  return std::nullopt;
}

void FollowerHandle::set_recorder_io_hook(std::function<void()> hook) {
  Entry e(*this);
  if (!e.reentrant()) recorder_io_hook_ = std::move(hook);
}

std::optional<std::string> FollowerHandle::start_episode(const std::string& task) {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  return runtime_->start_episode(task);
}

void FollowerHandle::end_episode(std::optional<bool> success) {
  std::optional<EpisodeClose> close;
  {
    Entry e(*this);
    if (!e.runtime()) return;
    close = runtime_->end_episode(success);
  }
  if (!close) return;
  // The host's thread waits here, at most kHostEpisodeCloseWaitS, for the episode to be on
  // disk, with the handle let go: ticks from another thread go on meanwhile.
  (void)close->wait_for(kHostEpisodeCloseWaitS);
  Entry e(*this);
  // Whether it is on disk by now, or still being written, is logged (never an event).
  if (e.runtime()) runtime_->report_episode_closes(true);
}

std::optional<std::string> FollowerHandle::session_id() {
  Entry e(*this);
  if (!e.runtime() || !runtime_->recorder()) return std::nullopt;
  return runtime_->recorder()->session_id();
}

CloudRecordingState FollowerHandle::cloud_state() {
  Entry e(*this);
  return e.runtime() ? runtime_->cloud_gate().state() : CloudRecordingState::Idle;
}

std::optional<std::string> FollowerHandle::cloud_recording_id() {
  Entry e(*this);
  return e.runtime() ? runtime_->cloud_gate().recording_id() : std::nullopt;
}

std::uint64_t FollowerHandle::now_capture_us() const { return arm_state_->now_capture_us(); }

void FollowerHandle::push_frame(const PushedFrame& frame) {
  push_frame_path(*arm_state_, frame.label, frame.data.data(), frame.data.size(), frame.width,
                  frame.height, frame.format, frame.captured_us_ago);
}

}  // namespace teleop

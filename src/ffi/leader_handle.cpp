/*
 * Gives a host one object for the operator side of a teleoperation session. connect() builds a
 * transport and a runtime over it; later calls go through an Entry, which takes the handle lock,
 * sends a waiting e-stop and yields the runtime, or none without a session or inside the host's
 * own callback. Ticks drive the runtime, and its events are handed out by tick(), ticks() and
 * poll_events(). Getters copy values out of the runtime or its guarded core and mostly turn
 * failures into empty results. estop() goes around the lock through shared state that connect()
 * publishes and disconnect() withdraws.
 */
#include "ffi/leader_handle.hpp"

#include <algorithm>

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

constexpr std::string_view kLeaderHandleLogTarget = "zentrova_teleop_ffi::leader";

}  // namespace

LeaderRuntimeConfig leader_runtime_config(const LeaderSettings& s) {
  LeaderRuntimeConfig c;
  c.max_misalignment = s.max_misalignment;
  c.stats_hz = s.stats_hz;
  c.ping_hz = 1.0;
  c.publish_hz = s.publish_hz;  // the runtime reads 0 as 1
  c.heartbeat_hz = s.heartbeat_hz;
  c.robot_peer = std::nullopt;
  // An empty id counts as none, so the runtime is not asked to look for a robot with an empty
  // name.
  c.robot_id = s.robot_id && !s.robot_id->empty() ? s.robot_id : std::nullopt;
  c.tol_ms = s.tol_ms;
  c.tolerance_factor = 1.0;
  c.max_wait_ms = s.max_wait_ms;
  c.hold_ms = s.hold_ms;
  c.sync_video = s.sync_video;
  c.jpeg_quality = 85;
  // Out-of-range priorities are pulled in: 120 becomes 99 and -5 becomes 0. ticks() clamps the
  // same setting the same way, so change both together.
  c.paced.realtime_priority = std::clamp(s.realtime_priority, 0, 99);
  c.paced.lock_memory = s.lock_memory;
  return c;
}

// start_recording() hands these values to the recorder beside the descriptor.
// leader_runtime_config() passes none of them on, so they are not the place to tune the live
// session.
SafetyConfig leader_recording_safety() {
  SafetyConfig s;
  s.slew = Slew::uniform(0.75);
  s.watchdog_timeout_s = 0.5;
  s.max_staleness_ms = 100.0;
  s.require_deadman = true;
  s.on_starvation = FailsafeAction::Hold;
  s.resume_requires_reclaim = false;
  return s;
}

// Runs f on the core while its guard is held. A guard that cannot be entered is logged and gives
// nullopt, which the callers turn into their own empty value. It goes straight through runtime_,
// so the caller must hold an Entry and have checked that there is a session. When f itself returns
// an optional, the result is nested and needs unwrapping twice.
template <class F>
auto LeaderHandle::with_core(F&& f) -> std::optional<decltype(f(std::declval<LeaderCore&>()))> {
  auto r = runtime_->shared()->core.with(std::forward<F>(f));
  if (!r.ok()) {
    TLOG_ERROR(kLeaderHandleLogTarget, "{}", r.error().message());
    return std::nullopt;
  }
  return std::move(r).value();
}

// The frame slot and its number belong to the handle and not to a session: connect() gives the
// number to each operator adapter, and estop() uses it to recognise a call made from inside a
// callback.
LeaderHandle::LeaderHandle(SessionConfig config, LeaderSettings settings,
                           std::shared_ptr<OperatorCallbacks> source)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      image_encoders_(EpisodeRecorderConfig{}.image_encoders),
      source_(std::move(source)) {
  init_logging();
  frame_slot_ = std::make_shared<FrameSlot>();
  frame_handle_ = register_frame_slot(frame_slot_);
  // The same clock goes to every runtime that connect() creates, so a driven clock keeps its
  // largest time across a reconnect.
  clock_ = std::make_shared<HostClock>(settings_.host_clock);
}

LeaderHandle::~LeaderHandle() {
  std::unique_ptr<LeaderRuntime> rt;
  {
    // Only the hand-over happens under the lock: the e-stop target is withdrawn and the runtime
    // taken out, then the session is closed with the lock let go.
    std::lock_guard lock(mu_);
    estop_target_.store(nullptr);
    rt = std::move(runtime_);
  }
  if (rt) rt->disconnect();
  rt.reset();
  // Comes after the runtime is destroyed, because the runtime's operator adapter was built with
  // this number.
  unregister_frame_slot(frame_handle_);
}

// An e-stop can wait in two places: in latched_estop_, when it was asked for before the session
// was published, or in the session's shared state. The first is moved into the second, and then
// the runtime sends it. The caller must hold mu_, since runtime_ is read here.
void LeaderHandle::apply_latched_estop() {
  // Runs on the way into and out of every call: plain reads first, the exchanges only when
  // an e-stop is actually waiting.
  const bool held_here =
      latched_estop_.load(std::memory_order_acquire) && latched_estop_.exchange(false);
  // The exchange above has already cleared the flag, so without a session the request is logged
  // and dropped. It does not carry over into a later connect().
  if (!runtime_) {
    if (held_here)
      TLOG_WARN(kLeaderHandleLogTarget, "an e-stop came after the session closed; nothing to stop");
    return;
  }
  if (held_here) runtime_->shared()->latch_estop();
  if (!runtime_->shared()->estop_latched()) return;
  if (auto r = runtime_->apply_latched_estop(); !r.ok())
    TLOG_ERROR(kLeaderHandleLogTarget, "e-stop failed: {}", r.error().message());
}

bool LeaderHandle::connected() {
  Entry e(*this);
  return e.runtime() != nullptr;
}

TeleopStatus LeaderHandle::set_realtime(std::uint32_t priority, bool lock_memory) {
  return set_realtime_settings<LeaderHandle, LeaderRuntime>(*this, settings_, priority,
                                                            lock_memory);
}

TeleopStatus LeaderHandle::set_image_encoders(std::uint32_t encoders) {
  return set_image_encoders_setting<LeaderHandle, LeaderRuntime>(*this, image_encoders_, encoders);
}

// Opens the transport, checks the host's descriptor, creates the runtime and attaches it, in that
// order. The members change only after attach() succeeds, so a failed connect leaves the handle
// unconnected and ready for another try. With a session already open it succeeds without touching
// it, and changed settings are not read again.
TeleopStatus LeaderHandle::connect() {
  Entry e(*this);
  if (e.reentrant()) return err(TeleopError::state(std::string(kReentrantConnectText)));
  if (runtime_) return ok_unit;
  auto transport = open_transport(config_, "leader", join_cap_.environment());
  if (!transport.ok()) return err(transport.error());
  // A copy of this pointer goes to the runtime, so the failure paths below can still leave the
  // room themselves.
  std::shared_ptr<Transport> tr = std::move(transport).value();
  // A descriptor() that fails ends the connect with the host's own text (the runtime would
  // only see a descriptor without joints); the adapter keeps the one it read.
  auto op = std::make_unique<CallbackOperator>(source_, frame_handle_);
  (void)op->descriptor();
  if (auto failed = op->take_failure()) {
    tr->leave();
    return err(TeleopError::driver(std::move(*failed)));
  }
  auto rt = LeaderRuntime::create(leader_runtime_config(settings_), tr, std::move(op), clock_);
  if (!rt.ok()) {
    tr->leave();
    return err(to_teleop_error(rt.error()));
  }
  // The runtime exists but is still a local here, so a failed attach closes it first and then
  // leaves the room; runtime_ stays null.
  if (auto a = (*rt)->attach(); !a.ok()) {
    (*rt)->disconnect();
    tr->leave();
    return err(to_teleop_error(a.error()));
  }
  runtime_ = std::move(rt).value();
  // The first session is number 1, and a disconnect() followed by connect() gives 2, so work begun
  // for session 1 can tell that it has been replaced.
  ++connection_;
  // Published last, once runtime_ is in place. Until then an e-stop from an operator callback goes
  // to latched_estop_ and is sent when this call's Entry ends.
  estop_target_.store(runtime_->shared());
  return ok_unit;
}

void LeaderHandle::disconnect() {
  Entry e(*this);
  // A call from an operator callback is ignored, because the method further up the stack is still
  // using the runtime.
  if (e.reentrant()) return;
  // Withdrawn before the runtime is closed, so that an estop() starting from now on does not pick
  // up a session that is going away.
  estop_target_.store(nullptr);
  std::unique_ptr<LeaderRuntime> rt = std::move(runtime_);
  if (rt) rt->disconnect();
}

TeleopResult<std::vector<TeleopEvent>> LeaderHandle::tick(std::uint64_t now_us) {
  // The clock has its own guard, so the host's time moves on even when this tick has to wait for
  // the handle lock or is refused.
  clock_->advance(now_us);
  Entry e(*this);
  // Tested before the session, because e.runtime() is also null for a call from a callback and the
  // host would otherwise be told that it is not connected.
  if (e.reentrant()) return err(TeleopError::state(std::string(kReentrantTickText)));
  if (!e.runtime()) return err(not_connected_error());
  if (auto r = runtime_->tick(); !r.ok()) return err(to_teleop_error(r.error()));
  return defer_leader_events(runtime_->take_events());
}

TeleopResult<std::vector<TeleopEvent>> LeaderHandle::ticks(std::uint32_t hz, std::uint64_t n) {
  int priority = 0;
  {
    // The priority is copied in a short scope of its own: the handle must be let go before
    // tick_paced(), which enters it anew for each period.
    Entry e(*this);
    if (!e.runtime()) return err(not_connected_error());
    priority = std::clamp(settings_.realtime_priority, 0, 99);
  }
  // The driven clock keeps heartbeats, pings and deadlines firing through a batch of
  // periods. The first failed tick ends the loop and is the call's result.
  std::optional<TeleopError> failed;
  tick_paced<LeaderHandle, LeaderRuntime>(*this, *clock_, hz, n, priority,
                                          [&](LeaderRuntime& runtime) {
                                            if (auto r = runtime.tick(); !r.ok()) {
                                              failed = to_teleop_error(r.error());
                                              return false;
                                            }
                                            return true;
                                          });
  // A failed tick returns before the events are taken; they are left for a later tick() or
  // poll_events().
  if (failed) return err(std::move(*failed));
  // Entered again because another thread may have disconnected between periods. In that case the
  // call reports a missing session, even if ticks have run.
  Entry e(*this);
  if (!e.runtime()) return err(not_connected_error());
  return defer_leader_events(runtime_->take_events());
}

std::vector<TeleopEvent> LeaderHandle::poll_events() {
  Entry e(*this);
  if (!e.runtime()) return {};
  return defer_leader_events(runtime_->take_events());
}

// The frame slot and the returned row are filled from the same view, so pictures and joint values
// belong together. This holds for peek() too: it leaves the echo unarmed but still refreshes the
// slot. On an error the slot keeps what it had.
TeleopResult<SyncedObservation> LeaderHandle::observe(bool arm_echo) {
  Entry e(*this);
  if (!e.runtime()) return err(not_connected_error());
  auto view = arm_echo ? runtime_->observation() : runtime_->peek();
  if (!view.ok()) return err(to_teleop_error(view.error()));
  update_leader_frame_slot(*frame_slot_, *view);
  return synced_observation_from_row(*view);
}

TeleopResult<SyncedObservation> LeaderHandle::observation() { return observe(true); }
TeleopResult<SyncedObservation> LeaderHandle::peek() { return observe(false); }

TeleopStatus LeaderHandle::hold_deadman(bool held) {
  Entry e(*this);
  if (!e.runtime()) return err(not_connected_error());
  if (auto r = runtime_->hold_deadman(held); !r.ok()) return err(to_teleop_error(r.error()));
  return ok_unit;
}

void LeaderHandle::claim() {
  Entry e(*this);
  if (e.runtime()) (void)runtime_->claim();
}

// False covers a missing session, a call from a callback, an error and a lease that was not
// obtained. The handle stays locked for the whole wait, so calls from other threads queue behind
// it, except estop().
bool LeaderHandle::claim_control(double timeout_s) {
  Entry e(*this);
  if (!e.runtime()) return false;
  auto r = runtime_->claim_control(timeout_s);
  return r.ok() && *r;
}

void LeaderHandle::release_control() {
  Entry e(*this);
  if (e.runtime()) (void)runtime_->release_control();
}

bool LeaderHandle::has_control() {
  Entry e(*this);
  if (!e.runtime()) return false;
  auto r = runtime_->has_control();
  return r.ok() && *r;
}

// Takes one of four ways: latched when called from inside the handle, ignored without a session,
// carried out here when the lock is free, or published directly when another thread holds it. The
// local copy of the target keeps the shared state alive if the session closes meanwhile.
EstopOutcome LeaderHandle::estop() {
  // No HandleEntry here: an e-stop must not queue behind a long tick, claim or RPC wait
  // that holds the handle lock.
  const std::shared_ptr<LeaderShared> target = estop_target_.load();
  // Relaxed order is enough: only this thread stores its own token, so a match can only come from
  // its own earlier write, and 0 means that nobody is inside.
  const bool inside = owner_.load(std::memory_order_relaxed) == current_thread_token() ||
                      inside_callback_of(frame_handle_);
  if (inside) {
    // From an operator callback: the running tick sends it as soon as the callback
    // returns (during connect(), before the session exists, connect sends it on leaving).
    if (target) {
      target->latch_estop();
    } else {
      latched_estop_.store(true);
    }
    return EstopOutcome::Latched;
  }
  // Must follow the test for being inside: during connect() there is no target yet, and a
  // callback's e-stop has to be latched, not ignored.
  if (!target) return EstopOutcome::Ignored;

  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) {
    // Nobody inside the handle: carried out here, as any other method would.
    owner_.store(current_thread_token(), std::memory_order_relaxed);
    apply_latched_estop();
    EstopOutcome outcome = EstopOutcome::Ignored;
    // The target was read before the lock was taken, so the session may have closed in between and
    // is looked up again.
    if (runtime_) {
      if (auto r = runtime_->estop(); !r.ok())
        TLOG_ERROR(kLeaderHandleLogTarget, "e-stop failed: {}", r.error().message());
      outcome = EstopOutcome::Applied;
    }
    // Cleared while the lock is still held; done later, it could wipe out the token of the next
    // thread to enter.
    owner_.store(0, std::memory_order_relaxed);
    return outcome;
  }
  // Another thread is inside: out now from this thread (the transport takes calls from
  // any thread), and once more through the leader core by that thread's next tick, or
  // when it leaves the handle.
  target->latch_estop();
  (void)target->publish_estop();
  return EstopOutcome::Applied;
}

void LeaderHandle::set_active_operator(std::string_view identity) {
  Entry e(*this);
  if (e.runtime()) (void)runtime_->set_active_operator(identity);
}

std::optional<std::string> LeaderHandle::active_operator() {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  auto r = runtime_->active_operator();
  return r.ok() ? *r : std::nullopt;
}

TeleopStatus LeaderHandle::send_action_chunk(const std::vector<JointMap>& rows, double row_dt_s,
                                             std::optional<std::uint64_t> in_reply_to) {
  Entry e(*this);
  if (!e.runtime()) return err(not_connected_error());
  // The runtime takes in_reply_to before row_dt_s, the reverse of this method's order.
  if (auto r = runtime_->send_action_chunk(rows, in_reply_to, row_dt_s); !r.ok())
    return err(to_teleop_error(r.error()));
  return ok_unit;
}

void LeaderHandle::cancel_chunk() {
  Entry e(*this);
  if (e.runtime()) (void)runtime_->cancel_chunk();
}

TeleopResult<std::string> LeaderHandle::perform_rpc(const std::string& peer,
                                                    const std::string& method,
                                                    const std::string& payload, double timeout_s) {
  // Parsed before the handle is entered, so malformed text gives a Config error even without a
  // session and does not wait for the lock.
  auto parsed = read_json(payload);
  if (!parsed.ok())
    return err(TeleopError::config("payload is not JSON: " + parsed.error().message()));
  Entry e(*this);
  if (!e.runtime()) return err(not_connected_error());
  auto r = runtime_->perform_rpc(peer, method, std::move(parsed).value(), timeout_s);
  if (!r.ok()) return err(to_teleop_error(r.error()));
  return write_json(*r);
}

void LeaderHandle::request_episode(std::string_view action, std::string_view task,
                                   std::optional<bool> success) {
  Entry e(*this);
  if (e.runtime()) runtime_->request_episode(action, task, success);
}

TeleopStatus LeaderHandle::start_episode(const std::string& task, std::optional<std::string> id) {
  Entry e(*this);
  if (!e.runtime()) return err(not_connected_error());
  if (auto r = runtime_->start_episode(task, std::move(id)); !r.ok())
    return err(to_teleop_error(r.error()));
  return ok_unit;
}

// Ends the episode under the lock, waits without it, then enters again to log the outcome. Another
// thread may disconnect during the wait, so the session is checked a second time.
void LeaderHandle::end_episode(std::optional<bool> success) {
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

TeleopStatus LeaderHandle::start_recording(const std::string& root) {
  return Recording::start(*this, root, [this](LeaderRuntime&) -> TeleopResult<RecordingSource> {
    // The descriptor is cloned because the recorder needs it after the core's guard has been
    // released. with_core() uses runtime_, so this callback must run while the session is held.
    auto descriptor = with_core([](LeaderCore& c) { return c.view().descriptor.clone(); });
    if (!descriptor) return err(TeleopError::state(std::string(kLeaderCorePoisoned)));
    return RecordingSource{
        .config = {}, .descriptor = std::move(*descriptor), .safety = leader_recording_safety()};
  });
}

void LeaderHandle::stop_recording() {
  Recording::stop(*this,
                  [](LeaderRuntime& runtime, const TakenRecording&) { runtime.finish_stop(); });
}

std::optional<std::string> LeaderHandle::recording_failure() {
  Entry e(*this);
  if (e.reentrant()) return std::nullopt;
  // The stored failure is preferred to one from the running recorder, so the host keeps seeing the
  // earlier one, and it can be read after the session has closed.
  if (recording_failure_) return recording_failure_;
  // The recording still running says so as soon as its writer has noted a failure.
  if (e.runtime() && runtime_->recorder()) return runtime_->recorder()->write_failure();
  return std::nullopt;
}

void LeaderHandle::set_recorder_io_hook(std::function<void()> hook) {
  Entry e(*this);
  // A call from inside a callback leaves the present hook in place.
  if (!e.reentrant()) recorder_io_hook_ = std::move(hook);
}

std::string LeaderHandle::recording_dir() {
  Entry e(*this);
  if (!e.runtime() || !runtime_->recorder()) return {};
  return runtime_->recorder()->session_dir().string();
}

StatsReport LeaderHandle::stats() {
  Entry e(*this);
  if (!e.runtime()) return StatsReport{};
  // Stamped with the machine's wall time, also when the session's monotonic time is driven by the
  // host.
  auto r = runtime_->stats(clock_->system().wall_ms());
  if (!r.ok()) {
    TLOG_ERROR(kLeaderHandleLogTarget, "{}", r.error().message());
    return StatsReport{};
  }
  Json arr = Json::array();
  for (auto& j : *r) arr.push_back(std::move(j));
  return StatsReport{write_json(arr)};
}

SyncQuality LeaderHandle::quality() {
  Entry e(*this);
  if (!e.runtime()) return SyncQuality{};
  auto r = runtime_->quality();
  return r.ok() ? *r : SyncQuality{};
}

std::map<std::string, std::uint64_t> LeaderHandle::counters() {
  Entry e(*this);
  if (!e.runtime()) return {};
  // The counters are read in a single visit to the core, so they belong to the same moment. The
  // keys are the host's names and differ from the core's fields: read_errors carries
  // commands_refused, and refused_partial carries ticks_missing_joints. Renaming a key breaks
  // hosts that look it up.
  auto r = with_core([](LeaderCore& c) {
    const auto& k = c.view().counters;
    return std::map<std::string, std::uint64_t>{
        {"commands_sent", k.commands_sent},
        {"read_errors", k.commands_refused},
        {"refused_partial", k.ticks_missing_joints},
        {"observations_seen", k.state_frames},
        {"observations_reordered", k.state_frames_stale},
        {"frames_synced", c.view().sync_stats.frames_synced},
        {"seq", static_cast<std::uint64_t>(c.view().seq)},
    };
  });
  return r ? *r : std::map<std::string, std::uint64_t>{};
}

// Failures give the text of an empty array, so a host can parse the answer without a special case.
std::string LeaderHandle::remote_stats() {
  Entry e(*this);
  if (!e.runtime()) return "[]";
  auto r = with_core([](LeaderCore& c) {
    Json arr = Json::array();
    for (const auto& j : c.view().remote_stats) arr.push_back(j);
    return write_json(arr);
  });
  return r ? *r : std::string("[]");
}

// Empty means no session, a core that could not be read, or a robot state that is itself empty;
// only a lost link gives "disconnected".
std::string LeaderHandle::robot_safe_state() {
  Entry e(*this);
  if (!e.runtime()) return {};
  // The robot's newest report is stale once the link is gone.
  if (!runtime_->link_up()) return "disconnected";
  return with_core([](LeaderCore& c) { return c.view().follower_safe_state; }).value_or("");
}

bool LeaderHandle::link_up() {
  Entry e(*this);
  return e.runtime() != nullptr && runtime_->link_up();
}

std::string LeaderHandle::link_lost_reason() {
  Entry e(*this);
  if (!e.runtime()) return {};
  return runtime_->link_lost_reason();
}

std::int32_t LeaderHandle::applied_seq() {
  Entry e(*this);
  if (!e.runtime()) return -1;
  // An unreadable core gives -1, the same answer as no session.
  return with_core([](LeaderCore& c) { return c.view().applied_seq; }).value_or(-1);
}

std::string LeaderHandle::schema() {
  Entry e(*this);
  if (!e.runtime()) return {};
  return with_core([](LeaderCore& c) { return c.view().schema_hash; }).value_or("");
}

std::optional<JointMap> LeaderHandle::alignment() {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  // The host's callback is asked for fresh joints before the core is entered, so host code does
  // not run while the core's guard is held.
  auto joints = host_operator_read(*source_, frame_handle_);
  if (!joints.ok()) return std::nullopt;
  auto r = with_core([&](LeaderCore& c) { return c.alignment(*joints); });
  // The outer optional tells whether the core could be read, the inner one whether it had an
  // alignment to give; either being empty ends as nullopt.
  return r ? *r : std::nullopt;
}

std::optional<std::string> LeaderHandle::robot_episode() {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  auto r = runtime_->robot_episode();
  return r.ok() ? *r : std::nullopt;
}

std::optional<bool> LeaderHandle::robot_episode_verdict(const std::string& id) {
  Entry e(*this);
  if (!e.runtime()) return std::nullopt;
  auto r = runtime_->robot_episode_end();
  // The tests run from left to right: the read must have worked and a close must exist before its
  // id is compared. If the newest close is of "ep-2", asking for "ep-1" gives none, even if "ep-1"
  // was closed earlier.
  if (!r.ok() || !*r || (*r)->episode_id != id) return std::nullopt;
  return (*r)->success;
}

std::string LeaderHandle::robot_peer() {
  Entry e(*this);
  if (!e.runtime()) return {};
  auto r = runtime_->robot_peer();
  return r.ok() ? *r : std::string();
}

std::string LeaderHandle::peer_id() {
  Entry e(*this);
  if (!e.runtime()) return {};
  return runtime_->peer_id();
}

std::vector<std::string> LeaderHandle::cameras() {
  Entry e(*this);
  if (!e.runtime()) return {};
  auto r = runtime_->cameras();
  return r.ok() ? *r : std::vector<std::string>{};
}

std::map<std::string, std::vector<std::uint32_t>> LeaderHandle::camera_sizes() {
  Entry e(*this);
  std::map<std::string, std::vector<std::uint32_t>> out;
  if (!e.runtime()) return out;
  auto r = runtime_->camera_sizes();
  if (!r.ok()) return out;
  // Height comes first: a picture 640 wide and 480 high is listed as [480, 640].
  for (const auto& [label, hw] : *r) out[label] = {hw.first, hw.second};
  return out;
}

}  // namespace teleop

/*
 * Wraps a RecorderRuntime so that a host can drive a recording from its own threads. connect()
 * opens the transport, builds the runtime and attaches it; run() and pump() then advance it on the
 * calling thread, and the getters read from it. These calls take the handle lock and treat a call
 * from inside a host callback as if there were no runtime. Finished episodes leave by a separate
 * path: the runtime's sink pushes them into a shared queue with its own lock, which
 * take_closed_episodes() empties.
 */
#include "ffi/recorder_handle.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "ffi/logging.hpp"
#include "ffi/session.hpp"

namespace teleop {

// Room is made before the append, so the queue never holds more than kClosedEpisodeQueue items:
// with 4096 waiting, the next push drops the oldest, and that episode's summary is no longer
// handed out.
void ClosedEpisodeQueue::push(ClosedEpisode episode) {
  (void)items_.with([&](std::deque<ClosedEpisode>& items) {
    while (items.size() >= kClosedEpisodeQueue) items.pop_front();
    items.push_back(std::move(episode));
  });
}

std::vector<ClosedEpisode> ClosedEpisodeQueue::take() {
  // Only the swap happens under the queue's lock; building the vector comes after it, so a large
  // backlog does not hold up a push. Each episode is handed out once.
  std::deque<ClosedEpisode> taken;
  (void)items_.with([&](std::deque<ClosedEpisode>& items) { taken.swap(items); });
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

RecorderConfig recorder_runtime_config(const RecorderSettings& settings,
                                       const RecorderAdoption& adoption) {
  RecorderConfig c;
  c.root = settings.root;
  c.recording_id = settings.recording_id;
  c.tol_ms = settings.tol_ms;
  c.max_wait_ms = settings.max_wait_ms;
  c.obs_hold_s = settings.obs_hold_s;
  c.status_period_s = settings.status_period_s;
  // An empty id is treated like none, leaving the config's own default in place.
  if (adoption.robot_id && !adoption.robot_id->empty()) c.robot_id = adoption.robot_id;
  return c;
}

RecorderHandle::RecorderHandle(SessionConfig config, RecorderSettings settings,
                               RecorderAdoption adoption)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      adoption_(std::move(adoption)),
      closed_(std::make_shared<ClosedEpisodeQueue>()) {
  init_logging();
}

RecorderHandle::~RecorderHandle() {
  // Closing here drains the writer, joins its thread and leaves the room; the
  // episode's summary still reaches the queue.
  std::unique_ptr<RecorderRuntime> runtime;
  {
    // The runtime is taken out under the lock but closed after its release, so the slow close does
    // not run with mu_ held. The closed() test skips a second close when the host has already
    // called close().
    std::lock_guard lock(mu_);
    runtime.swap(runtime_);
  }
  if (runtime && !runtime->closed()) runtime->close("closed");
}

TeleopStatus RecorderHandle::connect() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant()) return err(TeleopError::state(std::string(kRecorderNotConnectedRun)));
  // close() leaves runtime_ set, so connect() after it also returns ok here without opening a new
  // session.
  if (runtime_) return ok_unit;
  auto transport = open_transport(config_, "recorder", join_cap_.environment());
  if (!transport.ok()) return err(std::move(transport).error());
  auto runtime = std::make_unique<RecorderRuntime>(recorder_runtime_config(settings_, adoption_),
                                                   std::move(transport).value());
  // Set before attach() so that no episode can close without a sink. The lambda holds its own
  // reference to the queue and not to the handle, so pushing needs neither the handle nor its
  // lock.
  runtime->set_closed_episode_sink(
      [queue = closed_](const std::filesystem::path& dir, const Json& summary) {
        queue->push(ClosedEpisode{dir.string(), write_json(summary)});
      });
  runtime->attach();
  // Stored last: if an earlier step fails or throws, the handle stays unconnected and connect()
  // can be tried again.
  runtime_ = std::move(runtime);
  return ok_unit;
}

TeleopStatus RecorderHandle::run(std::uint32_t hz, std::uint64_t n) {
  // Held for the whole loop, sleeps included, so a close() or state() from another thread waits
  // until run() returns. Short runs keep the handle responsive.
  HandleGuard guard(mu_, owner_);
  RecorderRuntime* rt = guard.reentrant() ? nullptr : runtime_.get();
  if (!rt) return err(TeleopError::state(std::string(kRecorderNotConnectedRun)));
  // The pause comes on top of the time pump() takes, so hz is an upper bound: run(20, 20) sleeps
  // 0.05 s after each of 20 pumps and lasts at least 1 s. An hz of 0 counts as 1, avoiding a
  // division by zero.
  const auto period = std::chrono::duration<double>(1.0 / static_cast<double>(hz == 0 ? 1 : hz));
  for (std::uint64_t i = 0; i < n; ++i) {
    rt->pump();
    std::this_thread::sleep_for(period);
  }
  return ok_unit;
}

TeleopStatus RecorderHandle::pump() {
  HandleGuard guard(mu_, owner_);
  RecorderRuntime* rt = guard.reentrant() ? nullptr : runtime_.get();
  if (!rt) return err(TeleopError::state(std::string(kRecorderNotConnectedPump)));
  rt->pump();
  return ok_unit;
}

void RecorderHandle::close(std::string_view reason) {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_) return;
  // The runtime is kept after closing, so state(), stats() and the other getters can still ask it.
  runtime_->close(reason);
}

RecorderStateFfi RecorderHandle::state() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_) return RecorderStateFfi::Idle;
  // The cast relies on the runtime's states having the same numbers as RecorderStateFfi, 0 for
  // Idle to 3 for Failed; change both together.
  return static_cast<RecorderStateFfi>(runtime_->state());
}

bool RecorderHandle::link_up() {
  HandleGuard guard(mu_, owner_);
  return !guard.reentrant() && runtime_ && runtime_->link_up();
}

std::string RecorderHandle::link_lost_reason() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_) return {};
  return runtime_->link_lost_reason();
}

std::string RecorderHandle::stats() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_) return "{}";
  return write_json(runtime_->stats_json());
}

std::optional<std::string> RecorderHandle::session_id() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_) return std::nullopt;
  return runtime_->session_id();
}

std::optional<std::string> RecorderHandle::session_dir() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_ || !runtime_->session_dir()) return std::nullopt;
  return runtime_->session_dir()->string();
}

std::optional<std::string> RecorderHandle::recording_failure() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_) return std::nullopt;
  return runtime_->write_failure();
}

bool RecorderHandle::episode_open() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_ || !runtime_->writer()) return false;
  return runtime_->writer()->episode_open();
}

std::optional<std::string> RecorderHandle::descriptor_json() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_ || !runtime_->descriptor()) return std::nullopt;
  const auto& d = *runtime_->descriptor();
  Json out = Json::object();
  out["robot_id"] = d.robot_id;
  out["profile"] = d.profile;
  out["groups"] = groups_to_json(d.groups);
  out["control_hz"] = d.control_hz;
  out["caps"] = d.caps;
  return write_json(out);
}

std::optional<std::string> RecorderHandle::safety_json() {
  HandleGuard guard(mu_, owner_);
  if (guard.reentrant() || !runtime_) return std::nullopt;
  auto s = runtime_->safety_json();
  if (!s) return std::nullopt;
  return write_json(*s);
}

double RecorderHandle::idle_seconds() {
  HandleGuard guard(mu_, owner_);
  // 0.0 also stands for no runtime, so on its own it does not show that data is arriving.
  if (guard.reentrant() || !runtime_) return 0.0;
  return runtime_->idle_seconds();
}

std::vector<ClosedEpisode> RecorderHandle::take_closed_episodes() { return closed_->take(); }

}  // namespace teleop

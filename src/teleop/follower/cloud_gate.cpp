/*
 * Tracks a remote recorder as a small state machine driven by start(), release(), status reports
 * and a polled clock. All of them share one state and one optional deadline, and each accepted
 * change sets the state before the sink hears of it. start() arms the deadline, ready, failed and
 * stopping clear it, and poll() turns an expired wait into a failure. Nothing here runs on its
 * own, so a timeout takes effect only when poll() is called.
 */
#include "teleop/follower/cloud_gate.hpp"

#include <cmath>
#include <exception>

#include "core/log.hpp"

namespace teleop {
namespace {

constexpr std::string_view kCloudGateLogTarget = "zentrova_teleop::cloud";

}  // namespace

std::string_view cloud_state_name(CloudRecordingState state) {
  switch (state) {
    case CloudRecordingState::Idle:
      return "idle";
    case CloudRecordingState::Requested:
      return "requested";
    case CloudRecordingState::Starting:
      return "starting";
    case CloudRecordingState::Ready:
      return "ready";
    case CloudRecordingState::Failed:
      return "failed";
    case CloudRecordingState::Stopping:
      return "stopping";
  }
  return "idle";
}

// A NaN deadline would compare false in every poll and never expire, hence the mapping to 0.
CloudGate::CloudGate(bool enabled, double timeout_s)
    : enabled_(enabled), timeout_s_(std::isnan(timeout_s) || timeout_s < 0.0 ? 0.0 : timeout_s) {}

void CloudGate::set_hooks(CloudHook start_hook, CloudHook stop_hook) {
  start_hook_ = std::move(start_hook);
  stop_hook_ = std::move(stop_hook);
}

// Returns nullopt on success and the failure text otherwise, so no exception from a hook reaches
// the callers.
std::optional<std::string> CloudGate::call_hook(const CloudHook& hook) {
  // A host hook that throws is treated as a hook that failed.
  try {
    auto r = hook();
    if (r.ok()) return std::nullopt;
    return std::move(r).error().detail;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("cloud hook failed");
  }
}

void CloudGate::transition(CloudRecordingState target, std::optional<std::string> detail,
                           const CloudSink& sink) {
  // Repeated reports of the same state end here, so the sink is not called twice and a failure is
  // logged once.
  if (target == state_) return;
  state_ = target;
  if (target == CloudRecordingState::Ready || target == CloudRecordingState::Failed ||
      target == CloudRecordingState::Stopping) {
    deadline_.reset();
  }
  if (target == CloudRecordingState::Failed) {
    TLOG_ERROR(kCloudGateLogTarget,
               "cloud recording failed ({}); this session is being recorded on this machine only",
               detail ? *detail : std::string("no reason given"));
  }
  if (sink) sink(target, detail);
}

void CloudGate::start(double now_s, const CloudSink& sink) {
  if (!enabled_) return;
  // A gate that only a status report moved to starting has not asked for a recorder
  // yet: the start goes ahead, so an early heartbeat never keeps the hook from running.
  const bool closed_by_report = state_ == CloudRecordingState::Starting && !asked_;
  if (state_ != CloudRecordingState::Idle && state_ != CloudRecordingState::Failed &&
      !closed_by_report)
    return;
  asked_ = true;
  // With a start at 100 and a timeout of 30 the deadline is 130, and reports that arrive while it
  // runs do not move it.
  deadline_ = now_s + timeout_s_;
  state_ = CloudRecordingState::Requested;
  if (sink) sink(CloudRecordingState::Requested, std::nullopt);
  if (start_hook_) {
    if (auto error = call_hook(start_hook_)) {
      transition(CloudRecordingState::Failed, std::move(error), sink);
    } else {
      state_ = CloudRecordingState::Starting;
      if (sink) sink(CloudRecordingState::Starting, std::nullopt);
    }
  } else {
    // The state stays requested with the deadline running, so a report or a timeout must settle
    // it.
    TLOG_WARN(kCloudGateLogTarget,
              "cloud recording is switched on, but nothing here can start the cloud recorder; "
              "waiting for one to be started elsewhere");
  }
}

void CloudGate::release(const CloudSink& sink) {
  if (!enabled_) return;
  if (state_ == CloudRecordingState::Idle || state_ == CloudRecordingState::Stopping) return;
  state_ = CloudRecordingState::Stopping;
  deadline_.reset();
  if (sink) sink(CloudRecordingState::Stopping, std::nullopt);
  if (stop_hook_) {
    // A failed stop hook is only logged: the state stays stopping, and start() does nothing until
    // a report ends it.
    if (auto error = call_hook(stop_hook_)) {
      TLOG_WARN(kCloudGateLogTarget, "the cloud recorder could not be told to stop ({})", *error);
    }
  }
}

void CloudGate::report(std::optional<std::string_view> status,
                       std::optional<std::string> recording_id, std::optional<std::string> detail,
                       double now_s, const CloudSink& sink) {
  if (!enabled_ || !status) return;
  const std::string_view s = *status;
  const auto failed_detail = [&]() {
    return detail ? std::move(detail) : std::optional<std::string>(std::string(s));
  };

  // While stopping, a late "running" or "starting" must not revive the gate; only the two end
  // words move it, to failed, from where start() works again.
  if (state_ == CloudRecordingState::Stopping) {
    if (s == "released" || s == "failed")
      transition(CloudRecordingState::Failed, failed_detail(), sink);
    return;
  }
  if (s == "idle" || s == "pending" || s == "starting") {
    // A heartbeat after a failure must not close the gate again, though "running" can still move
    // failed to ready.
    if (state_ == CloudRecordingState::Failed || state_ == CloudRecordingState::Starting) return;
    state_ = CloudRecordingState::Starting;
    // A report that closes the gate while no deadline runs (an early heartbeat before
    // any start, or a stale one after "running") arms one, so the gate cannot stay
    // closed for good.
    if (!deadline_) deadline_ = now_s + timeout_s_;
    if (sink) sink(CloudRecordingState::Starting, detail);
    return;
  }
  if (s == "running") {
    if (recording_id) recording_id_ = std::move(recording_id);
    transition(CloudRecordingState::Ready, std::move(detail), sink);
    return;
  }
  // A recorder that completed no longer records, so it counts as failed too; without a detail the
  // status word itself becomes the reason.
  if (s == "failed" || s == "completed" || s == "released") {
    transition(CloudRecordingState::Failed, failed_detail(), sink);
  }
}

void CloudGate::poll(double now_s, const CloudSink& sink) {
  if (!enabled_ || !deadline_) return;
  // Written so that a NaN time never expires the gate; at exactly 130 a deadline of 130 still
  // holds.
  if (!(now_s > *deadline_)) return;
  if (state_ != CloudRecordingState::Requested && state_ != CloudRecordingState::Starting) return;
  deadline_.reset();
  transition(CloudRecordingState::Failed, std::string("timeout"), sink);
}

}  // namespace teleop

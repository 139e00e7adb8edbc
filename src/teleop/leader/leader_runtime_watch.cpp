// The leader's watch over the adopted robot: an e-stop from any station, a hold while
// this operator commands, a state that stopped arriving, and claims repeated while
// control is wanted and free.
#include <cmath>
#include <cstdio>

#include "core/log.hpp"
#include "teleop/leader/leader_runtime.hpp"

namespace teleop {

namespace {

constexpr std::string_view kLeaderWatchLogTarget = "zentrova_teleop::leader";
// A robot that applies nothing this long while commanded is reported.
constexpr double kNotApplyingS = 2.0;
// The robot's watchdog timeout when its announce gave none.
constexpr double kDefaultWatchdogS = 0.5;

}  // namespace

void LeaderRuntime::robot_held(std::string why, std::string detail, bool spoils_episode) {
  if (why == "resumed") {
    TLOG_INFO(kLeaderWatchLogTarget, "the robot takes commands again ({})", detail);
    watch_.held.clear();
  } else {
    if (why == "estopped") {
      TLOG_WARN(kLeaderWatchLogTarget,
                "the robot was e-stopped{}{}: commanding stopped, control released; claim it "
                "again once the e-stop is cleared",
                detail.empty() ? "" : " by ", detail);
    } else if (why == "stale") {
      TLOG_WARN(kLeaderWatchLogTarget, "the robot's state is stale: {}", detail);
    } else {
      TLOG_WARN(kLeaderWatchLogTarget, "the robot applies no command while commanded ({}): {}", why,
                detail);
    }
    watch_.held = why;
    const bool episode_open = recorder_ && recorder_->episode_open();
    if (spoils_episode && !watch_.episode_spoiled && (episode_open || !recorder_))
      watch_.episode_spoiled = why == "estopped" ? std::string("the robot was e-stopped")
                                                 : "the robot held (" + why + ")";
  }
  emit(leader_runtime_event::RobotHeld{std::move(why), std::move(detail)});
}

RuntimeStatus LeaderRuntime::watch_robot(double now_s) {
  struct View {
    bool lease = false;
    bool deadman = false;
    std::int32_t applied_seq = -1;
    std::string safe_state;
    double watchdog_s = kDefaultWatchdogS;
    std::uint64_t commands_sent = 0;
    bool adopted = false;
    std::optional<std::string> robot_id;
    bool holder = false;
  };
  auto viewed = shared_->core.with([](LeaderCore& c) {
    View v;
    v.lease = c.view().lease.has_value();
    v.deadman = c.view().deadman;
    v.applied_seq = c.view().applied_seq;
    v.safe_state = c.view().follower_safe_state;
    if (auto w = c.view().robot_watchdog_s; w && std::isfinite(*w) && *w > 0.0) v.watchdog_s = *w;
    v.commands_sent = c.view().counters.commands_sent;
    v.adopted = c.view().robot_participant.has_value();
    v.robot_id = c.view().announced_robot_id;
    v.holder = c.view().lease_holder.has_value();
    return v;
  });
  if (!viewed.ok()) return err(viewed.error());
  const View v = *viewed;
  struct Heard {
    std::string state, reason, source;
    std::uint64_t events = 0, releases = 0;
  };
  auto heard = shared_->robot.with([](LeaderRobot& r) {
    return Heard{r.peer.robot_state, r.peer.robot_state_reason, r.peer.robot_state_source,
                 r.peer.robot_state_events, r.peer.robot_lease_releases};
  });
  if (!heard.ok()) return err(heard.error());
  const bool commanding = v.lease && v.deadman;

  // The robot's own word on its state: an e-stop (whoever sent it) ends this operator's
  // control at once; a hold for starvation or a stall while commanded is no success.
  const bool fresh_event = heard->events != watch_.state_events;
  if (fresh_event) {
    watch_.state_events = heard->events;
    if (heard->state == "estopped") {
      if (!watch_.estopped) {
        watch_.estopped = true;
        shared_->wants_control.store(false, std::memory_order_relaxed);
        auto dropped = shared_->core.with([](LeaderCore& c) { c.lose_lease(kRefusalEstopped); });
        if (!dropped.ok()) return dropped;
        robot_held("estopped", heard->source, true);
      }
    } else if (heard->state == "holding" &&
               (heard->reason == "starvation" || heard->reason == "stalled") && commanding &&
               watch_.active_seen) {
      // Held after it took this operator's commands (not the hold before the first one).
      if (watch_.held.empty() || watch_.held == "not_applying" || watch_.held == "stale")
        robot_held(heard->reason, "the robot reports it", true);
    } else if (heard->state == "active") {
      if (commanding) watch_.active_seen = true;
      if (!watch_.held.empty() && watch_.held != "stale" && watch_.held != "estopped")
        robot_held("resumed", "active again", false);
    }
  }
  if (!v.lease) watch_.active_seen = false;
  // A hold of this operator's commands ends with the commanding.
  if (!commanding &&
      (watch_.held == "not_applying" || watch_.held == "starvation" || watch_.held == "stalled"))
    robot_held("resumed", "no longer commanded", false);
  // Cleared once the robot's state says so after it said e-stopped (an older state frame
  // may still be on its way when the event comes), or its next event says another state.
  if (watch_.estopped) {
    if (v.safe_state == "estopped") watch_.estop_in_state = true;
    const bool cleared =
        (watch_.estop_in_state && !v.safe_state.empty() && v.safe_state != "estopped") ||
        (fresh_event && !heard->state.empty() && heard->state != "estopped");
    if (cleared) {
      watch_.estopped = false;  // control is free and is claimed anew
      watch_.estop_in_state = false;
      if (watch_.held == "estopped") robot_held("resumed", "the e-stop was cleared", false);
    }
  }

  // A state that stopped arriving for the robot's watchdog timeout.
  if (watch_.last_state_s) {
    const double silent = now_s - *watch_.last_state_s;
    if (!watch_.stale && silent > v.watchdog_s) {
      watch_.stale = true;
      char text[96];
      std::snprintf(text, sizeof text, "no state from the robot for %.1f s (its watchdog: %.1f s)",
                    silent, v.watchdog_s);
      robot_held("stale", text, false);
    } else if (watch_.stale && silent <= v.watchdog_s) {
      watch_.stale = false;
      if (watch_.held == "stale") robot_held("resumed", "its state arrives again", false);
    }
  }

  // Commands sent, none applied: the applied sequence stands still while commanded.
  const bool began = commanding && !watch_.was_commanding;
  watch_.was_commanding = commanding;
  if (!commanding || began || v.applied_seq != watch_.applied_seq) {
    if (watch_.not_applying && commanding && watch_.held == "not_applying")
      robot_held("resumed", "it applies commands again", false);
    watch_.not_applying = false;
    watch_.applied_seq = v.applied_seq;
    watch_.applied_moved_s = now_s;
    watch_.commands_at_move = v.commands_sent;
  } else if (!watch_.not_applying && now_s - watch_.applied_moved_s >= kNotApplyingS &&
             v.commands_sent > watch_.commands_at_move) {
    watch_.not_applying = true;
    const bool held =
        v.safe_state == "holding" && (heard->reason == "starvation" || heard->reason == "stalled");
    char text[128];
    std::snprintf(text, sizeof text,
                  "applied_seq %d has stood still for %.1f s while %llu commands were sent",
                  static_cast<int>(v.applied_seq), now_s - watch_.applied_moved_s,
                  static_cast<unsigned long long>(v.commands_sent - watch_.commands_at_move));
    if (watch_.held.empty() || watch_.held == "stale")
      robot_held(held ? heard->reason : "not_applying", text, true);
  }

  // Control wanted and not held: claimed again when the robot has no holder (it left,
  // released or lost it), or when the robot said it released one, at most once a period.
  const bool released = heard->releases != watch_.lease_releases;
  watch_.lease_releases = heard->releases;
  if (shared_->wants_control.load(std::memory_order_relaxed) && !v.lease && v.adopted &&
      !watch_.estopped && v.safe_state != "estopped" &&
      (released || (!v.holder && now_s >= watch_.next_claim_s))) {
    watch_.next_claim_s = now_s + kReclaimPeriodS;
    if (released) TLOG_INFO(kLeaderWatchLogTarget, "the robot released its control: claiming it");
    auto out = shared_->core.with([&](LeaderCore& c) { return c.request_claim(v.robot_id); });
    if (!out.ok()) return err(out.error());
    flush_outbox(std::move(*out));
  }
  return ok_unit;
}

}  // namespace teleop

/*
 * Turns the events of the follower and leader runtimes into host events, each a kind string paired
 * with a JSON payload. Kind and payload come from two separate visits of the same variant, so the
 * two functions of a side must be kept in step. The collecting functions render the JSON at once;
 * the deferring ones move a tick's events into a shared batch and give each host event an index
 * into it, so the text is made only when asked for. Events the host does not get are dropped on
 * both paths, and episode close reports among them are logged on the way.
 */
#include "ffi/events.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/protocol/report.hpp"
#include "core/recycled.hpp"
#include "teleop/follower/cloud_gate.hpp"

namespace teleop {
namespace {

// Merges several lambdas into one visitor by inheriting from them and exposing all their call
// operators. No visitor here has a catch-all lambda, so a new event type does not compile until
// both its kind and its payload are written.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its parameters from the lambdas, whose types cannot be written out
// by hand.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A missing value becomes JSON null, so the key stays in the payload and a reader can tell "known
// to be absent" from a key that was never part of that event.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <class I>
Json opt_int(const std::optional<I>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// A reason without a text comes out as null. The text is a view, so it is copied into an owned
// string for the JSON value.
Json reason_json(SafeStateReason r) {
  auto t = safe_state_reason_text(r);
  return t ? Json(std::string(*t)) : Json(nullptr);
}

Json state_json(SafeState s) {
  auto t = safe_state_text(s);
  return t ? Json(std::string(*t)) : Json(nullptr);
}

// Pairs the value that was asked for with the one that was applied after the rule acted, for one
// joint. Used both for a "limited" event and for the entries in an applied record's "limits" list.
Json limit_json(const LimitEvent& l) {
  return Json{{"joint", l.joint},
              {"requested", json_f64(l.requested)},
              {"applied", json_f64(l.applied)},
              {"rule", std::string(limit_rule_text(l.rule))}};
}

// {"id", "ok", "result"} or {"id", "ok", "error"}.
Json rpc_reply_json(std::uint64_t id, const RpcOutcome& outcome) {
  Json p{{"id", id}};
  if (outcome.ok()) {
    p["ok"] = true;
    p["result"] = *outcome;
  } else {
    p["ok"] = false;
    p["error"] = outcome.error().message();
  }
  // Exactly one of "result" and "error" is present, matching "ok", so a reader can branch on "ok"
  // alone. Both the follower's and the leader's "rpc_reply" payloads are built here.
  return p;
}

// The JSON names differ from the fields: "action" is the requested row and "target" is the row
// actually applied. Starting "limits" as an array keeps it [] when no limit acted, instead of
// null.
Json applied_json(const AppliedRecord& r) {
  Json limits = Json::array();
  for (const auto& l : r.limits) limits.push_back(limit_json(l));
  return Json{{"applied_seq", r.applied_seq},
              {"applied_mono", json_f64(r.applied_mono)},
              {"applied_ts", json_f64(r.applied_ts)},
              {"action", follower_state_row_json(r.requested)},
              {"target", follower_state_row_json(r.applied)},
              {"limits", std::move(limits)},
              {"command_id", opt_int(r.command_id)},
              {"observation_id", opt_int(r.observation_id)},
              {"observation_id_local", opt_int(r.observation_id_local)},
              {"obs_to_applied_ms", json_opt_f64(r.obs_to_applied_ms)},
              {"staleness_ms", json_f64(r.staleness_ms)},
              {"write_ok", r.write_ok},
              {"chunk_row", opt_int(r.chunk_row)}};
}

// An event without a record still reaches the host as kind "applied", with {} as its payload, so
// no key may be taken for granted there.
Json applied_json(const follower_effect::Applied& e) {
  return e.record ? applied_json(*e.record) : Json::object();
}

constexpr std::string_view kEventsLogTarget = "zentrova_teleop_ffi::events";

// An episode's events are its boundaries, "start" and "end". How its close went after the
// end is not one of them: the episode is on disk once its episode.json is, and a close that
// failed is counted in the recorder's "writeErrors" and logged where it failed. The
// handles only log the outcome here.
bool is_boundary(std::string_view action) { return action == "start" || action == "end"; }

// Anything other than "closed" or "closing" counts as a failed close and is logged as a warning.
// Without a detail the action itself serves as the reason: action "timeout" for episode "e1" logs
// "episode e1 could not be closed: timeout".
void log_close(std::string_view action, const std::string& episode_id,
               const std::optional<std::string>& detail) {
  if (action == "closed") {
    TLOG_INFO(kEventsLogTarget, "episode {} is on disk", episode_id);
  } else if (action == "closing") {
    TLOG_INFO(kEventsLogTarget, "episode {} is still being written", episode_id);
  } else {
    TLOG_WARN(kEventsLogTarget, "episode {} could not be closed: {}", episode_id,
              detail.value_or(std::string(action)));
  }
}

// A follower event the host never sees is logged when it is a close report.
void note_unseen(const FollowerRuntimeEvent& event) {
  // Rejoined also has no kind and arrives here, but is passed over without a log line.
  if (const auto* e = std::get_if<runtime_effect::Episode>(&event))
    log_close(e->action, e->episode_id, e->detail);
}

}  // namespace

// Decides and logs in one step: a close report is written to the log and answered with false,
// every other event with true. Call it once for each event, since a second call on the same report
// logs it again.
bool leader_event_seen_by_host(const LeaderRuntimeEvent& event) {
  const auto* close = std::get_if<leader_runtime_event::EpisodeCloseReport>(&event);
  if (close == nullptr) return true;
  log_close(close->action, close->episode_id, close->detail);
  return false;
}

// Renders the JSON immediately, so the result does not depend on the object afterwards.
TeleopEvent event_payload_to_string(std::string kind, const Json& object) {
  return TeleopEvent{std::move(kind), write_json(object)};
}

// Starts from an explicit object so that an empty joint map gives {} and not null.
Json follower_state_row_json(const JointMap& joints) {
  Json out = Json::object();
  for (const auto& [name, value] : joints) out[name] = json_f64(value);
  return out;
}

// The kind doubles as the filter: nullopt means the host does not get the event, and the callers
// then pass it to note_unseen. The returned views point at string literals, so they stay valid
// after the event is gone.
std::optional<std::string_view> follower_event_kind(const FollowerRuntimeEvent& event) {
  namespace fe = follower_effect;
  namespace re = runtime_effect;
  using Kind = std::optional<std::string_view>;
  return std::visit(
      Overloaded{
          [](const fe::Connected&) -> Kind { return "ready"; },
          [](const fe::SafeStateChanged&) -> Kind { return "safe_state"; },
          [](const fe::Limited&) -> Kind { return "limited"; },
          [](const fe::Applied&) -> Kind { return "applied"; },
          [](const fe::StatePublished&) -> Kind { return "observed"; },
          [](const fe::Rejected&) -> Kind { return "rejected"; },
          [](const fe::LeaseGranted&) -> Kind { return "granted"; },
          [](const fe::LeaseReleased&) -> Kind { return "released"; },
          [](const fe::RpcRequest&) -> Kind { return "rpc_request"; },
          [](const fe::RpcReply&) -> Kind { return "rpc_reply"; },
          [](const fe::ActiveOperatorChanged&) -> Kind { return "active_operator"; },
          [](const fe::DeadmanChanged&) -> Kind { return "deadman"; },
          [](const fe::TransportLost&) -> Kind { return "disconnected"; },
          [](const fe::TorqueCutFailed&) -> Kind { return "torque_cut_failed"; },
          [](const fe::TorqueRestoreFailed&) -> Kind { return "torque_restore_failed"; },
          [](const fe::RemoteStats&) -> Kind { return "remote_stats"; },
          [](const re::Episode& e) -> Kind {
            // The only kind that depends on the event's contents: actions "start" and "end" give
            // "episode", while "closed" gives nullopt and ends up in the log.
            if (!is_boundary(e.action)) return std::nullopt;
            return "episode";
          },
          [](const re::EpisodeRefused&) -> Kind { return "episode_refused"; },
          [](const re::CloudRecording&) -> Kind { return "cloud_recording"; },
          [](const re::Rejoined&) -> Kind { return std::nullopt; },
          [](const re::JointReadFault&) -> Kind { return "joint_read_fault"; },
      },
      event);
}

// Covers the events without a kind too, because the visit must accept every alternative. The
// functions below check the kind first, so they never render those payloads.
Json follower_event_payload(const FollowerRuntimeEvent& event) {
  namespace fe = follower_effect;
  namespace re = runtime_effect;
  return std::visit(Overloaded{
                        [](const fe::Connected&) { return Json::object(); },
                        [](const fe::SafeStateChanged& e) {
                          return Json{{"state", state_json(e.state)},
                                      {"reason", reason_json(e.reason)},
                                      {"source", opt_text(e.source)}};
                        },
                        [](const fe::Limited& e) { return limit_json(e.event); },
                        [](const fe::Applied& e) { return applied_json(e); },
                        [](const fe::StatePublished& e) {
                          // Carries only the observation's id, which keeps this event small; joint
                          // values are not in it.
                          return Json{{"oid", e.observation_id}};
                        },
                        [](const fe::Rejected& e) {
                          return Json{{"seq", opt_int(e.seq)}, {"why", std::string(e.text())}};
                        },
                        [](const fe::LeaseGranted& e) {
                          return Json{{"holder", e.holder}};
                        },
                        [](const fe::LeaseReleased& e) {
                          return Json{{"why", e.why}};
                        },
                        [](const fe::RpcRequest& e) {
                          return Json{{"id", e.id}, {"from", e.peer}, {"method", e.method}};
                        },
                        [](const fe::RpcReply& e) { return rpc_reply_json(e.id, e.outcome); },
                        [](const fe::ActiveOperatorChanged& e) {
                          return Json{{"identity", opt_text(e.identity)}};
                        },
                        [](const fe::DeadmanChanged& e) {
                          return Json{{"held", e.held}};
                        },
                        [](const fe::TransportLost& e) {
                          return Json{{"why", e.why}};
                        },
                        [](const fe::TorqueCutFailed& e) {
                          return Json{{"reason", reason_json(e.reason)}};
                        },
                        [](const fe::TorqueRestoreFailed&) { return Json::object(); },
                        [](const fe::RemoteStats&) { return Json::object(); },
                        [](const re::Episode& e) {
                          // The action tells a start from an end, since both share the kind
                          // "episode". "success" is null when the event holds no verdict.
                          return Json{{"action", e.action},
                                      {"id", e.episode_id},
                                      {"task", e.task},
                                      {"success", opt_int(e.success)}};
                        },
                        [](const re::EpisodeRefused& e) {
                          return Json{{"state", std::string(cloud_state_name(e.state))}};
                        },
                        [](const re::CloudRecording& e) {
                          return Json{{"state", std::string(cloud_state_name(e.state))},
                                      {"detail", opt_text(e.detail)}};
                        },
                        [](const re::Rejoined&) { return Json::object(); },
                        [](const re::JointReadFault& e) {
                          return Json{{"why", e.why}};
                        },
                    },
                    event);
}

// Looks up the kind first, so no JSON is built for an event the host does not get. It does not log
// such an event; collect_follower_events does that when this returns nullopt.
std::optional<TeleopEvent> follower_event_to_teleop_event(const FollowerRuntimeEvent& event) {
  auto kind = follower_event_kind(event);
  if (!kind) return std::nullopt;
  return TeleopEvent{std::string(*kind), write_json(follower_event_payload(event))};
}

std::vector<TeleopEvent> collect_follower_events(const std::vector<FollowerRuntimeEvent>& events) {
  std::vector<TeleopEvent> out;
  // An upper bound: dropped events only leave some capacity unused.
  out.reserve(events.size());
  for (const auto& e : events) {
    if (auto t = follower_event_to_teleop_event(e)) {
      out.push_back(std::move(*t));
    } else {
      note_unseen(e);
    }
  }
  return out;
}

namespace {

// The runtime events of one tick, shared by the payloads of the host events made from them.
struct FollowerEventBatch final : EventPayload::Source {
  explicit FollowerEventBatch(std::vector<FollowerRuntimeEvent>&& e) : events(std::move(e)) {}
  // Renders the event anew on each call, from the kept runtime event. The index must be a position
  // in this batch; at() throws std::out_of_range for any other.
  std::string text(std::size_t index) const override {
    return write_json(follower_event_payload(events.at(index)));
  }
  // Holds the whole tick, including events the host does not get. Payloads refer to positions in
  // this vector, so removing or reordering entries would make them show another event's JSON.
  std::vector<FollowerRuntimeEvent> events;
};

// The leader's counterpart, with the same rule: an index is a position in the unfiltered vector.
struct LeaderEventBatch final : EventPayload::Source {
  explicit LeaderEventBatch(std::vector<LeaderRuntimeEvent>&& e) : events(std::move(e)) {}
  std::string text(std::size_t index) const override {
    return write_json(leader_event_payload(events.at(index)));
  }
  std::vector<LeaderRuntimeEvent> events;
};

}  // namespace

// Appends to `out` and leaves what is already there. The events are moved into the batch, so the
// caller's vector must not be relied on for its contents afterwards.
void defer_follower_events(std::vector<FollowerRuntimeEvent>&& events,
                           std::vector<TeleopEvent>& out) {
  // A tick without events needs no batch, so nothing is allocated for it.
  if (events.empty()) return;
  // The batch's block comes back for the next ticks instead of going back to the heap.
  std::shared_ptr<const FollowerEventBatch> batch = std::allocate_shared<FollowerEventBatch>(
      KeptBlockAllocator<FollowerEventBatch, 4>(), std::move(events));
  // Counts through the batch, because `events` has been moved from by now.
  out.reserve(out.size() + batch->events.size());
  for (std::size_t i = 0; i < batch->events.size(); ++i) {
    auto kind = follower_event_kind(batch->events[i]);
    if (!kind) {
      note_unseen(batch->events[i]);
      continue;
    }
    // The index is the position in the batch, not in `out`. With three events of which the second
    // is Rejoined, the two host events carry indexes 0 and 2.
    out.push_back(TeleopEvent{std::string(*kind), EventPayload(batch, i)});
  }
}

// Unlike the follower's version this returns a kind for every event, even a close report.
// Filtering is left to leader_event_seen_by_host, which the callers must ask first.
std::string_view leader_event_kind(const LeaderRuntimeEvent& event) {
  namespace le = leader_event;
  namespace lr = leader_runtime_event;
  // The core's events sit as a variant of their own inside the runtime's variant, so this lambda
  // unwraps them with a second visit. Several kinds do not follow the type's name: CommandRefused
  // is "read_error" and StateStale is "reordered".
  const auto core_kind = [](const LeaderCoreEvent& ce) -> std::string_view {
    return std::visit(
        Overloaded{
            [](const le::RpcReply&) -> std::string_view { return "rpc_reply"; },
            [](const le::LeaseGranted&) -> std::string_view { return "granted"; },
            [](const le::ControlRefused&) -> std::string_view { return "denied"; },
            [](const le::ActiveOperatorChanged&) -> std::string_view { return "active_operator"; },
            [](const le::MissingJoints&) -> std::string_view { return "refused_partial"; },
            [](const le::CommandRefused&) -> std::string_view { return "read_error"; },
            [](const le::DescriptorAdopted&) -> std::string_view { return "descriptor"; },
            [](const le::FrameRejected&) -> std::string_view { return "rejected"; },
            [](const le::StateStale&) -> std::string_view { return "reordered"; },
            [](const le::RowSynced&) -> std::string_view { return "synced"; },
            [](const le::StateAccepted&) -> std::string_view { return "observation"; },
            [](const le::RemoteStats&) -> std::string_view { return "stats"; },
        },
        ce);
  };
  return std::visit(
      Overloaded{
          core_kind,
          [](const lr::TrackNamed&) -> std::string_view { return "track_named"; },
          [](const lr::TrackUnnamed&) -> std::string_view { return "track_unnamed"; },
          [](const lr::FrameUnsynced&) -> std::string_view { return "frame_unsynced"; },
          [](const lr::Keyframe&) -> std::string_view { return "keyframe"; },
          // The follower's word for the same loss.
          [](const lr::LinkLost&) -> std::string_view { return "disconnected"; },
          [](const lr::LinkRestored&) -> std::string_view { return "reconnected"; },
          [](const lr::EpisodeCloseReport&) -> std::string_view { return "episode"; },
          [](const lr::RobotHeld&) -> std::string_view { return "robot_held"; },
      },
      event);
}

Json leader_event_payload(const LeaderRuntimeEvent& event) {
  namespace le = leader_event;
  namespace lr = leader_runtime_event;
  // Unwraps the nested core variant in the same way as core_kind does for the kinds, and must
  // handle the same alternatives.
  const auto core_payload = [](const LeaderCoreEvent& ce) -> Json {
    return std::visit(Overloaded{
                          [](const le::RpcReply& e) { return rpc_reply_json(e.id, e.outcome); },
                          [](const le::LeaseGranted& e) {
                            return Json{{"lease", e.lease}};
                          },
                          [](const le::ControlRefused& e) {
                            return Json{{"reason", e.reason}};
                          },
                          [](const le::ActiveOperatorChanged& e) {
                            return Json{{"identity", opt_text(e.op)}};
                          },
                          [](const le::MissingJoints& e) {
                            return Json{{"missing", e.joints}};
                          },
                          [](const le::CommandRefused&) { return Json::object(); },
                          [](const le::DescriptorAdopted& e) {
                            return Json{{"schema_hash", e.schema_hash}};
                          },
                          [](const le::FrameRejected& e) {
                            return Json{{"why", e.reason}};
                          },
                          [](const le::StateStale&) { return Json::object(); },
                          [](const le::RowSynced& e) {
                            return Json{{"oid", e.observation_id}};
                          },
                          [](const le::StateAccepted& e) {
                            Json p{{"oid", e.observation_id}};
                            // The key is left out when the event has no age; it is not set to null
                            // as the optional fields elsewhere are.
                            if (e.age_ms) p["staleness_ms"] = json_f64(round_dp(*e.age_ms, 3));
                            return p;
                          },
                          [](const le::RemoteStats&) { return Json::object(); },
                      },
                      ce);
  };
  return std::visit(Overloaded{
                        core_payload,
                        [](const lr::TrackNamed& e) {
                          return Json{{"label", e.label}, {"how", e.how}};
                        },
                        [](const lr::TrackUnnamed& e) {
                          return Json{{"track", e.track}};
                        },
                        [](const lr::FrameUnsynced& e) {
                          return Json{{"label", e.label}};
                        },
                        [](const lr::Keyframe& e) {
                          return Json{{"label", opt_text(e.label)}, {"why", e.why}};
                        },
                        [](const lr::LinkLost& e) {
                          return Json{{"why", e.why}};
                        },
                        [](const lr::LinkRestored& e) {
                          return Json{{"why", e.why}};
                        },
                        [](const lr::EpisodeCloseReport& e) {
                          Json j{{"action", e.action}, {"id", e.episode_id}};
                          // Also left out when absent, so a reader must test for the key and not
                          // for null.
                          if (e.detail) j["detail"] = *e.detail;
                          return j;
                        },
                        [](const lr::RobotHeld& e) {
                          return Json{{"detail", e.detail}, {"why", e.why}};
                        },
                    },
                    event);
}

// Converts whatever it is given, a close report included, so the caller filters beforehand.
TeleopEvent leader_event_to_teleop_event(const LeaderRuntimeEvent& event) {
  return TeleopEvent{std::string(leader_event_kind(event)),
                     write_json(leader_event_payload(event))};
}

std::vector<TeleopEvent> leader_events_to_teleop_events(
    const std::vector<LeaderRuntimeEvent>& events) {
  std::vector<TeleopEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    // The check runs once per event and does the logging for the close reports it holds back; the
    // order of the remaining events is kept.
    if (leader_event_seen_by_host(e)) out.push_back(leader_event_to_teleop_event(e));
  }
  return out;
}

// Same scheme as defer_follower_events, but returns a fresh vector instead of appending to one.
// Kinds are settled now, while the JSON waits until a payload's text is requested.
std::vector<TeleopEvent> defer_leader_events(std::vector<LeaderRuntimeEvent>&& events) {
  std::vector<TeleopEvent> out;
  if (events.empty()) return out;
  std::shared_ptr<const LeaderEventBatch> batch = std::allocate_shared<LeaderEventBatch>(
      KeptBlockAllocator<LeaderEventBatch, 4>(), std::move(events));
  out.reserve(batch->events.size());
  for (std::size_t i = 0; i < batch->events.size(); ++i) {
    // Skipping leaves a gap in the indexes, which is fine because `i` still names the event's
    // place in the batch.
    if (!leader_event_seen_by_host(batch->events[i])) continue;
    out.push_back(
        TeleopEvent{std::string(leader_event_kind(batch->events[i])), EventPayload(batch, i)});
  }
  return out;
}

// Gives the newest observation and the newest state as one JSON text. Both must exist: until the
// first of each has been recorded the answer is nullopt, never a half-filled object.
std::optional<std::string> follower_last_rows_json(const FollowerCore& core) {
  const auto& obs = core.view().latest_observation;
  const auto& st = core.view().latest_state;
  if (!obs || !st) return std::nullopt;

  Json frames = Json::object();
  for (const auto& [label, f] : obs->frames) {
    frames[label] = Json{{"label", label},
                         {"frame_id", f.frame_id},
                         {"capture_mono", json_f64(f.capture_mono)},
                         {"capture_ts", json_f64(f.capture_ts)}};
  }
  // The spread between the earliest and the latest frame capture, in milliseconds. Captures at
  // 10.000, 10.012 and 10.005 s give lo 10.000 and hi 10.012, hence 12 ms. With no frame or a
  // single one there is nothing to compare and it stays 0.
  double skew_ms = 0.0;
  if (obs->frames.size() >= 2) {
    double lo = 0.0;
    double hi = 0.0;
    bool first = true;
    for (const auto& [label, f] : obs->frames) {
      // Both bounds start from the first frame. Starting from the initial 0.0 would pin the
      // minimum at zero for positive clock values and report the clock reading as skew.
      if (first) {
        lo = hi = f.capture_mono;
        first = false;
      } else {
        lo = std::min(lo, f.capture_mono);
        hi = std::max(hi, f.capture_mono);
      }
    }
    skew_ms = (hi - lo) * 1000.0;
  }
  // state_us is converted from microseconds to seconds for "joint_s": 2,500,000 becomes 2.5. The
  // cast comes before the division so that the fraction is kept.
  Json observation{{"observation_id", obs->observation_id},
                   {"capture_mono", json_f64(obs->capture_mono)},
                   {"capture_ts", json_f64(obs->capture_ts)},
                   {"state_seq", obs->state_seq},
                   {"joint_s", json_f64(static_cast<double>(obs->state_us) / 1'000'000.0)},
                   {"skew_ms", json_f64(skew_ms)},
                   {"frames", std::move(frames)}};

  // The three latency keys come from one optional, so they are either all filled or all null. An
  // empty load or temperature map shows as {}, not null.
  Json state{{"state_seq", st->state_seq},
             {"ts", json_f64(st->ts)},
             {"mono", json_f64(st->mono)},
             {"joints", follower_state_row_json(st->joints)},
             {"safe_state", state_json(st->safe_state)},
             {"reason", reason_json(st->reason)},
             {"lease_holder", opt_text(st->lease_holder)},
             {"applied_seq", st->applied_seq},
             {"command_id", opt_int(st->command_id)},
             {"load", follower_state_row_json(st->load)},
             {"temp_c", follower_state_row_json(st->temp_c)},
             {"control_g2g_ms", st->latency ? json_f64(st->latency->glass_ms) : Json(nullptr)},
             {"teleop_latency_ms", st->latency ? json_f64(st->latency->teleop_ms) : Json(nullptr)},
             {"wire_ms", st->latency ? json_f64(st->latency->wire_ms) : Json(nullptr)}};
  return write_json(Json{{"observation", std::move(observation)}, {"state", std::move(state)}});
}

}  // namespace teleop

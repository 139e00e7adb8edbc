#include "ffi/events.hpp"

#include <algorithm>

#include "core/protocol/report.hpp"
#include "teleop/follower/cloud_gate.hpp"

namespace teleop {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <class I>
Json opt_int(const std::optional<I>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json reason_json(SafeStateReason r) {
  auto t = safe_state_reason_text(r);
  return t ? Json(std::string(*t)) : Json(nullptr);
}

Json state_json(SafeState s) {
  auto t = safe_state_text(s);
  return t ? Json(std::string(*t)) : Json(nullptr);
}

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
    p["error"] = outcome.error();
  }
  return p;
}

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

}  // namespace

TeleopEvent event_payload_to_string(std::string kind, const Json& object) {
  return TeleopEvent{std::move(kind), write_json(object)};
}

Json follower_state_row_json(const JointMap& joints) {
  Json out = Json::object();
  for (const auto& [name, value] : joints) out[name] = json_f64(value);
  return out;
}

std::optional<TeleopEvent> follower_event_to_teleop_event(const FollowerRuntimeEvent& event) {
  namespace fe = follower_effect;
  namespace re = runtime_effect;
  return std::visit(
      Overloaded{
          [](const fe::Connected&) -> std::optional<TeleopEvent> {
            return event_payload_to_string("ready", Json::object());
          },
          [](const fe::SafeStateChanged& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("safe_state", Json{{"state", state_json(e.state)},
                                                              {"reason", reason_json(e.reason)},
                                                              {"source", opt_text(e.source)}});
          },
          [](const fe::Limited& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("limited", limit_json(e.event));
          },
          [](const fe::Applied& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("applied", applied_json(e.record));
          },
          [](const fe::StatePublished& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("observed", Json{{"oid", e.observation_id}});
          },
          [](const fe::Rejected& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string(
                "rejected", Json{{"seq", opt_int(e.seq)}, {"why", std::string(e.text())}});
          },
          [](const fe::LeaseGranted& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("granted", Json{{"holder", e.holder}});
          },
          [](const fe::LeaseReleased& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("released", Json{{"why", e.why}});
          },
          [](const fe::RpcRequest& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string(
                "rpc_request", Json{{"id", e.id}, {"from", e.peer}, {"method", e.method}});
          },
          [](const fe::RpcReply& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("rpc_reply", rpc_reply_json(e.id, e.outcome));
          },
          [](const fe::ActiveOperatorChanged& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("active_operator",
                                           Json{{"identity", opt_text(e.identity)}});
          },
          [](const fe::DeadmanChanged& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("deadman", Json{{"held", e.held}});
          },
          [](const fe::TransportLost& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("disconnected", Json{{"why", e.why}});
          },
          [](const fe::TorqueCutFailed& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("torque_cut_failed",
                                           Json{{"reason", reason_json(e.reason)}});
          },
          [](const fe::TorqueRestoreFailed&) -> std::optional<TeleopEvent> {
            return event_payload_to_string("torque_restore_failed", Json::object());
          },
          [](const fe::RemoteStats&) -> std::optional<TeleopEvent> {
            return event_payload_to_string("remote_stats", Json::object());
          },
          [](const re::Episode& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("episode", Json{{"action", e.action},
                                                           {"id", e.episode_id},
                                                           {"task", e.task},
                                                           {"success", opt_int(e.success)}});
          },
          [](const re::EpisodeRefused& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("episode_refused",
                                           Json{{"state", std::string(cloud_state_name(e.state))}});
          },
          [](const re::CloudRecording& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("cloud_recording",
                                           Json{{"state", std::string(cloud_state_name(e.state))},
                                                {"detail", opt_text(e.detail)}});
          },
          [](const re::Rejoined&) -> std::optional<TeleopEvent> { return std::nullopt; },
          [](const re::JointReadFault& e) -> std::optional<TeleopEvent> {
            return event_payload_to_string("joint_read_fault", Json{{"why", e.why}});
          },
      },
      event);
}

std::vector<TeleopEvent> collect_follower_events(const std::vector<FollowerRuntimeEvent>& events) {
  std::vector<TeleopEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    if (auto t = follower_event_to_teleop_event(e)) out.push_back(std::move(*t));
  }
  return out;
}

TeleopEvent leader_event_to_teleop_event(const LeaderRuntimeEvent& event) {
  namespace le = leader_event;
  namespace lr = leader_runtime_event;
  const auto core_event = [](const LeaderCoreEvent& ce) -> TeleopEvent {
    return std::visit(
        Overloaded{
            [](const le::RpcReply& e) {
              return event_payload_to_string("rpc_reply", rpc_reply_json(e.id, e.outcome));
            },
            [](const le::LeaseGranted& e) {
              return event_payload_to_string("granted", Json{{"lease", e.lease}});
            },
            [](const le::ControlRefused& e) {
              return event_payload_to_string("denied", Json{{"reason", e.reason}});
            },
            [](const le::ActiveOperatorChanged& e) {
              return event_payload_to_string("active_operator", Json{{"identity", opt_text(e.op)}});
            },
            [](const le::MissingJoints& e) {
              return event_payload_to_string("refused_partial", Json{{"missing", e.joints}});
            },
            [](const le::CommandRefused&) {
              return event_payload_to_string("read_error", Json::object());
            },
            [](const le::DescriptorAdopted& e) {
              return event_payload_to_string("descriptor", Json{{"schema_hash", e.schema_hash}});
            },
            [](const le::FrameRejected& e) {
              return event_payload_to_string("rejected", Json{{"why", e.reason}});
            },
            [](const le::StateStale&) {
              return event_payload_to_string("reordered", Json::object());
            },
            [](const le::RowSynced& e) {
              return event_payload_to_string("synced", Json{{"oid", e.observation_id}});
            },
            [](const le::StateAccepted& e) {
              Json p{{"oid", e.observation_id}};
              if (e.age_ms) p["staleness_ms"] = json_f64(round_dp(*e.age_ms, 3));
              return event_payload_to_string("observation", p);
            },
            [](const le::RemoteStats&) { return event_payload_to_string("stats", Json::object()); },
        },
        ce);
  };
  return std::visit(
      Overloaded{
          core_event,
          [](const lr::TrackNamed& e) {
            return event_payload_to_string("track_named", Json{{"label", e.label}, {"how", e.how}});
          },
          [](const lr::TrackUnnamed& e) {
            return event_payload_to_string("track_unnamed", Json{{"track", e.track}});
          },
          [](const lr::FrameUnsynced& e) {
            return event_payload_to_string("frame_unsynced", Json{{"label", e.label}});
          },
          [](const lr::Keyframe& e) {
            return event_payload_to_string("keyframe",
                                           Json{{"label", opt_text(e.label)}, {"why", e.why}});
          },
      },
      event);
}

std::vector<TeleopEvent> leader_events_to_teleop_events(
    const std::vector<LeaderRuntimeEvent>& events) {
  std::vector<TeleopEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(leader_event_to_teleop_event(e));
  return out;
}

std::optional<std::string> follower_last_rows_json(const FollowerCore& core) {
  const auto& obs = core.latest_observation();
  const auto& st = core.latest_state();
  if (!obs || !st) return std::nullopt;

  Json frames = Json::object();
  for (const auto& [label, f] : obs->frames) {
    frames[label] = Json{{"label", label},
                         {"frame_id", f.frame_id},
                         {"capture_mono", json_f64(f.capture_mono)},
                         {"capture_ts", json_f64(f.capture_ts)}};
  }
  double skew_ms = 0.0;
  if (obs->frames.size() >= 2) {
    double lo = 0.0;
    double hi = 0.0;
    bool first = true;
    for (const auto& [label, f] : obs->frames) {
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
  Json observation{{"observation_id", obs->observation_id},
                   {"capture_mono", json_f64(obs->capture_mono)},
                   {"capture_ts", json_f64(obs->capture_ts)},
                   {"state_seq", obs->state_seq},
                   {"joint_s", json_f64(static_cast<double>(obs->state_us) / 1'000'000.0)},
                   {"skew_ms", json_f64(skew_ms)},
                   {"frames", std::move(frames)}};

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

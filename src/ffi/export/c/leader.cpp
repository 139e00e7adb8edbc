// The C interface of the operator side: CabiLeader over LeaderHandle.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ffi/export/c/cabi.hpp"
#include "ffi/export/c/convert.hpp"
#include "ffi/leader_handle.hpp"
#include "teleop/teleop.h"

using teleop::cabi::in_text;
using teleop::cabi::succeeded;
using teleop::cabi::with_record;
using teleop::cabi::with_record_void;

namespace {

// Stored as the last error by teleop_leader_send_action_chunk when it gets no rows.
constexpr std::string_view kEmptyChunkText = "an action chunk needs at least one row";

// The synced row as the C host reads it: compact, keys in byte order (joint names
// included), a number that is not finite written as null.
std::string observation_json(const teleop::SyncedObservation& o) {
  using teleop::Json;
  Json joints = Json::object();
  // An elbow at 0.5 and a wrist at NaN both keep their keys: the elbow gets its number and the
  // wrist gets null.
  for (const auto& [name, value] : o.joints) joints[name] = teleop::json_f64(value);
  Json j = Json::object();
  j["bracketed"] = o.bracketed;
  j["capture_ts_ms"] = teleop::json_opt_f64(o.capture_ts_ms);
  j["exact"] = o.exact;
  j["images"] = o.images;
  j["interpolated_ms"] = teleop::json_f64(o.interpolated_ms);
  j["joints"] = std::move(joints);
  j["missing"] = o.missing;
  // A missing id is written as null instead of being left out, so the host finds the same ten keys
  // in each row. An id of 0 is written as 0 and stays distinct from a missing one.
  j["observation_id"] = o.observation_id ? Json(*o.observation_id) : Json(nullptr);
  j["skew_ms"] = teleop::json_f64(o.skew_ms);
  j["t_capture_us"] = o.t_capture_us ? Json(*o.t_capture_us) : Json(nullptr);
  return teleop::write_json(j);
}

}  // namespace

extern "C" {

// The host owns the result and frees it with teleop_leader_free. NULL covers a missing argument as
// well as a failed construction, and neither leaves an error text to read. The operator table is
// copied, but its user_data and functions must outlast the handle's use of them.
TELEOP_API CabiLeader* teleop_leader_new(const CSessionConfig* config,
                                         const CLeaderSettings* settings,
                                         COperatorCallbacks source) {
  if (!config || !settings) return nullptr;
  return teleop::cabi::contained(static_cast<CabiLeader*>(nullptr), [&] {
    auto settings_ffi = teleop::cabi::leader_settings_from_c(*settings);
    auto config_ffi = teleop::cabi::session_config_from_c(*config);
    auto table = std::make_shared<teleop::cabi::COperatorTable>(source);
    // Owned by the unique_ptr until the handle is in place, so a throwing LeaderHandle constructor
    // does not leak the record.
    auto record = std::make_unique<CabiLeader>();
    record->handle = std::make_shared<teleop::LeaderHandle>(
        std::move(config_ffi), std::move(settings_ffi), std::move(table));
    return record.release();
  });
}

TELEOP_API void teleop_leader_free(CabiLeader* leader) {
  if (!leader) return;
  // Guarded separately from the delete below, so the record is freed even if disconnecting throws.
  teleop::cabi::contained_void([&] { leader->handle->disconnect(); });
  teleop::cabi::contained_void([&] { delete leader; });
}

// Keeps the latest stored failure, and successful calls do not reset it. NULL means there is no
// record or that nothing has failed on it yet.
TELEOP_API const char* teleop_leader_last_error(const CabiLeader* leader) {
  if (!leader || !leader->last_error) return nullptr;
  return leader->last_error->c_str();
}

// A failed status leaves the session as the handle left it and only records the error; an
// exception also e-stops the far arm.
TELEOP_API bool teleop_leader_connect(CabiLeader* leader) {
  return with_record(leader, false,
                     [](CabiLeader& r) { return succeeded(r, r.handle->connect()); });
}

TELEOP_API bool teleop_leader_set_realtime(CabiLeader* leader, uint32_t priority,
                                           bool lock_memory) {
  return with_record(leader, false, [&](CabiLeader& r) {
    return succeeded(r, r.handle->set_realtime(priority, lock_memory));
  });
}

TELEOP_API bool teleop_leader_set_image_encoders(CabiLeader* leader, uint32_t encoders) {
  return with_record(leader, false, [&](CabiLeader& r) {
    return succeeded(r, r.handle->set_image_encoders(encoders));
  });
}

// Returns how many events can now be read by index. Zero is also the failure value, and in that
// case the list still holds the previous tick's events, so do not read by index after a 0.
TELEOP_API uint32_t teleop_leader_tick(CabiLeader* leader, uint64_t now_us) {
  return with_record(leader, uint32_t{0}, [&](CabiLeader& r) -> uint32_t {
    auto events = r.handle->tick(now_us);
    if (!events.ok()) {
      r.fail(events.error());
      return 0;
    }
    // Invalidates kind and payload pointers taken from the previous list.
    r.replace_events(*events);
    return static_cast<uint32_t>(r.events.size());
  });
}

TELEOP_API const char* teleop_leader_event_kind(const CabiLeader* leader, uint32_t index) {
  return leader ? leader->event_field(index, true) : nullptr;
}

// Converts the payload on first read and keeps the text in the event, so repeated reads return the
// same pointer until the list is replaced.
TELEOP_API const char* teleop_leader_event_payload(const CabiLeader* leader, uint32_t index) {
  return leader ? leader->event_field(index, false) : nullptr;
}

// Unlike the follower's version it takes no source text. The handle's status is dropped, so
// nothing tells the caller that the stop was refused.
TELEOP_API void teleop_leader_estop(CabiLeader* leader) {
  with_record_void(leader, [](CabiLeader& r) { (void)r.handle->estop(); });
}

// The handle answers with a plain bool, so a false here does not set the last error; a text found
// there may come from an earlier call.
TELEOP_API bool teleop_leader_claim_control(CabiLeader* leader, double timeout_s) {
  return with_record(leader, false,
                     [&](CabiLeader& r) { return r.handle->claim_control(timeout_s); });
}

// Goes through succeeded, so a refusal can be explained by the last error, unlike one from
// teleop_leader_claim_control.
TELEOP_API bool teleop_leader_hold_deadman(CabiLeader* leader, bool held) {
  return with_record(leader, false,
                     [&](CabiLeader& r) { return succeeded(r, r.handle->hold_deadman(held)); });
}

TELEOP_API void teleop_leader_set_active_operator(CabiLeader* leader, const char* identity) {
  with_record_void(leader,
                   [&](CabiLeader& r) { r.handle->set_active_operator(in_text(identity)); });
}

// Empty text means that no operator is active, while NULL means that the call itself could not be
// answered.
TELEOP_API const char* teleop_leader_active_operator(CabiLeader* leader) {
  return with_record(leader, static_cast<const char*>(nullptr), [](CabiLeader& r) {
    return r.keep(r.handle->active_operator().value_or(""));
  });
}

// A NULL record or an exception gives -1.
TELEOP_API int32_t teleop_leader_applied_seq(CabiLeader* leader) {
  return with_record(leader, int32_t{-1}, [](CabiLeader& r) { return r.handle->applied_seq(); });
}

TELEOP_API bool teleop_leader_link_up(CabiLeader* leader) {
  return with_record(leader, false, [](CabiLeader& r) { return r.handle->link_up(); });
}

TELEOP_API const char* teleop_leader_link_lost_reason(CabiLeader* leader) {
  return with_record(leader, static_cast<const char*>(nullptr),
                     [](CabiLeader& r) { return r.keep(r.handle->link_lost_reason()); });
}

TELEOP_API uint64_t teleop_leader_commands_sent(CabiLeader* leader) {
  return with_record(leader, uint64_t{0}, [](CabiLeader& r) -> uint64_t {
    const auto counters = r.handle->counters();
    const auto it = counters.find("commands_sent");
    // A counter that is not in the map reads as 0, which is also the answer for a NULL record.
    return it == counters.end() ? 0 : it->second;
  });
}

// Has three outcomes: a JSON object, the text "null" when the handle reports an error, and a NULL
// pointer for a NULL record or an exception. The middle one is still valid JSON, so a host can
// parse the result without a special case and look up the reason in the last error.
TELEOP_API const char* teleop_leader_observation_json(CabiLeader* leader) {
  return with_record(leader, static_cast<const char*>(nullptr), [](CabiLeader& r) {
    auto obs = r.handle->observation();
    if (!obs.ok()) {
      r.fail(obs.error());
      return r.keep("null");
    }
    return r.keep(observation_json(*obs));
  });
}

// Shares one string slot with the other text results: copy the peer id before asking for the robot
// peer, or its pointer will no longer be valid.
TELEOP_API const char* teleop_leader_peer_id(CabiLeader* leader) {
  return with_record(leader, static_cast<const char*>(nullptr),
                     [](CabiLeader& r) { return r.keep(r.handle->peer_id()); });
}

TELEOP_API const char* teleop_leader_robot_peer(CabiLeader* leader) {
  return with_record(leader, static_cast<const char*>(nullptr),
                     [](CabiLeader& r) { return r.keep(r.handle->robot_peer()); });
}

TELEOP_API const char* teleop_leader_remote_stats_json(CabiLeader* leader) {
  return with_record(leader, static_cast<const char*>(nullptr),
                     [](CabiLeader& r) { return r.keep(r.handle->remote_stats()); });
}

// The answer goes into the shared string slot. A failed call returns NULL with the reason in the
// last error, so it cannot be confused with a peer that answered JSON null.
TELEOP_API const char* teleop_leader_perform_rpc(CabiLeader* leader, const char* peer,
                                                 const char* method, const char* payload_json,
                                                 double timeout_s) {
  return with_record(leader, static_cast<const char*>(nullptr), [&](CabiLeader& r) -> const char* {
    std::string payload = in_text(payload_json);
    // A NULL or empty payload becomes JSON null, so the handle is not given empty text.
    if (payload.empty()) payload = "null";
    // in_text copies its arguments, so peer may be the pointer teleop_leader_robot_peer returned:
    // the slot behind it is rewritten only by keep below. That pointer must not be used after a
    // successful call.
    auto answer = r.handle->perform_rpc(in_text(peer), in_text(method), payload, timeout_s);
    if (!answer.ok()) {
      r.fail(answer.error());
      return nullptr;
    }
    return r.keep(*answer);
  });
}

// *out is written only once quality() has returned, so it keeps its old contents whenever the
// result is false.
TELEOP_API bool teleop_leader_quality(CabiLeader* leader, CSyncQuality* out) {
  if (!out) return false;
  return with_record(leader, false, [&](CabiLeader& r) {
    *out = teleop::cabi::sync_quality_to_c(r.handle->quality());
    return true;
  });
}

TELEOP_API bool teleop_leader_send_action_chunk(CabiLeader* leader, const CJointArray* rows,
                                                size_t n_rows, uint32_t row_dt_us,
                                                uint64_t in_reply_to) {
  return with_record(leader, false, [&](CabiLeader& r) {
    // Reported as an ordinary error and not thrown, because an exception here would e-stop the far
    // arm over a bad argument.
    if (!rows || n_rows == 0) {
      r.fail_text(kEmptyChunkText);
      return false;
    }
    std::vector<teleop::JointMap> maps;
    maps.reserve(n_rows);
    // A row with NULL names or values becomes an empty map but keeps its place, so the rows after
    // it do not shift in time.
    for (size_t i = 0; i < n_rows; ++i) maps.push_back(teleop::cabi::joint_map_from_c(rows[i]));
    // A spacing of 0 is raised to 1 microsecond, so the handle always gets a positive step: 20000
    // gives 0.02 s and 0 gives 0.000001 s.
    const double row_dt_s = static_cast<double>(row_dt_us == 0 ? 1u : row_dt_us) / 1'000'000.0;
    // Zero stands for "not a reply", so an id of 0 cannot be named through this function.
    const auto reply = in_reply_to == 0 ? std::nullopt : std::optional<std::uint64_t>(in_reply_to);
    return succeeded(r, r.handle->send_action_chunk(maps, row_dt_s, reply));
  });
}

// Gives the number that teleop_frame_acquire takes, or 0 for a NULL record.
TELEOP_API uint64_t teleop_leader_frame_handle(const CabiLeader* leader) {
  return leader ? leader->handle->frame_handle() : 0;
}

}  // extern "C"

// The C interface of the robot side: CabiFollower over FollowerHandle.
#include <memory>
#include <string>

#include "core/types.hpp"
#include "ffi/c_callbacks.hpp"
#include "ffi/export/c/cabi.hpp"
#include "ffi/export/c/convert.hpp"
#include "ffi/follower_handle.hpp"
#include "teleop/teleop.h"

using teleop::cabi::in_text;
using teleop::cabi::succeeded;
using teleop::cabi::with_record;
using teleop::cabi::with_record_void;

extern "C" {

// Needs no record, so a host can compare this number with its own header's before it creates
// anything.
TELEOP_API uint32_t teleop_abi_version(void) { return TELEOP_ABI_VERSION; }

// Returns a record the host owns and must pass to teleop_follower_free. Failure gives NULL without
// an error text, since there is no record to keep one in. The callback table is copied, so the
// struct itself may go away, but its function pointers and user_data must stay usable for as long
// as the handle can call them.
TELEOP_API CabiFollower* teleop_follower_new(const CSessionConfig* config,
                                             const CFollowerSettings* settings, CArmCallbacks arm) {
  if (!config || !settings) return nullptr;
  return teleop::cabi::contained(static_cast<CabiFollower*>(nullptr), [&] {
    auto settings_ffi = teleop::cabi::follower_settings_from_c(*settings);
    auto config_ffi = teleop::cabi::session_config_from_c(*config);
    auto driver = std::make_shared<teleop::cabi::CArmTable>(arm);
    // The unique_ptr holds the record until release(), so a throw from the FollowerHandle
    // constructor frees it.
    auto record = std::make_unique<CabiFollower>();
    record->handle = std::make_shared<teleop::FollowerHandle>(
        std::move(config_ffi), std::move(settings_ffi), std::move(driver));
    return record.release();
  });
}

// Disconnects while the record still exists, then deletes it. The two steps have separate guards
// so that a throw from disconnect cannot skip the delete. Texts obtained from this record are
// invalid afterwards.
TELEOP_API void teleop_follower_free(CabiFollower* follower) {
  if (!follower) return;
  teleop::cabi::contained_void([&] { follower->handle->disconnect(); });
  teleop::cabi::contained_void([&] { delete follower; });
}

// One body for both record types: they keep the last error in the same place.
TELEOP_API const char* teleop_follower_last_error(const CabiFollower* follower) {
  // A later success does not clear the error, so a text here may belong to an earlier call; check
  // a function's own result first. The pointer lasts until the next failure is stored or the
  // record is freed.
  if (!follower || !follower->last_error) return nullptr;
  return follower->last_error->c_str();
}

// A refusal reported through the status only fills the last error. An exception takes the other
// path, through fail_with_panic, and also e-stops the arm.
TELEOP_API bool teleop_follower_connect(CabiFollower* follower) {
  return with_record(follower, false,
                     [](CabiFollower& r) { return succeeded(r, r.handle->connect()); });
}

TELEOP_API bool teleop_follower_set_realtime(CabiFollower* follower, uint32_t priority,
                                             bool lock_memory) {
  return with_record(follower, false, [&](CabiFollower& r) {
    return succeeded(r, r.handle->set_realtime(priority, lock_memory));
  });
}

TELEOP_API bool teleop_follower_set_image_encoders(CabiFollower* follower, uint32_t encoders) {
  return with_record(follower, false, [&](CabiFollower& r) {
    return succeeded(r, r.handle->set_image_encoders(encoders));
  });
}

// Packs the outcome into one integer: bit 0 for a target, bit 8 for a successful write, bit 16 for
// an observation, and the event count from bit 32 up. A good write with an observation and 3
// events gives 0x300010101. Zero is ambiguous: a failed tick returns it, and so does a quiet one.
TELEOP_API CTickSummary teleop_follower_tick(CabiFollower* follower, uint64_t now_us) {
  return with_record(follower, CTickSummary{0}, [&](CabiFollower& r) -> CTickSummary {
    // The plan lives in the record and is passed by reference, so its storage carries over from
    // one tick to the next.
    teleop::TickPlan& plan = r.plan;
    if (auto status = r.handle->tick_into(now_us, plan); !status.ok()) {
      r.fail(status.error());
      return 0;
    }
    // Rewrites the entries in place, so kind and payload pointers read after an earlier tick must
    // not be used past this point. A failed tick returns above and leaves them alone.
    r.replace_events(plan.events);
    const bool wrote = plan.target.has_value();
    CTickSummary s = 0;
    s |= wrote ? 1u : 0u;
    // Requires a target as well, so bit 8 is never set without bit 0, whatever write_ok holds.
    s |= (wrote && plan.write_ok) ? (1u << 8) : 0u;
    s |= plan.observed ? (1u << 16) : 0u;
    // The count is cut to 32 bits and then widened before the shift, which keeps it in the upper
    // half and clear of the flags.
    s |= static_cast<CTickSummary>(static_cast<uint32_t>(r.events.size())) << 32;
    return s;
  });
}

// Returns the number of events, not of ticks. The list is replaced once, after the whole run, so
// events cannot be read between its periods. Zero can mean either no events or a failure.
TELEOP_API size_t teleop_follower_run(CabiFollower* follower, uint32_t hz, uint64_t n) {
  return with_record(follower, size_t{0}, [&](CabiFollower& r) -> size_t {
    auto events = r.handle->ticks(hz, n);
    if (!events.ok()) {
      r.fail(events.error());
      return 0;
    }
    r.replace_events(*events);
    return r.events.size();
  });
}

// An index at or past the end gives NULL, so a host can loop until then instead of using the
// count.
TELEOP_API const char* teleop_follower_event_kind(const CabiFollower* follower, uint32_t index) {
  return follower ? follower->event_field(index, true) : nullptr;
}

// The first read of an event builds its C text and caches it in the record, despite the const
// pointer, so this call too must not overlap others on the same record.
TELEOP_API const char* teleop_follower_event_payload(const CabiFollower* follower, uint32_t index) {
  return follower ? follower->event_field(index, false) : nullptr;
}

// The status is dropped and the function returns nothing, so a refused stop does not reach the
// last error. A NULL source is passed on as empty text.
TELEOP_API void teleop_follower_estop(CabiFollower* follower, const char* source) {
  with_record_void(follower, [&](CabiFollower& r) { (void)r.handle->estop(in_text(source)); });
}

TELEOP_API void teleop_follower_clear_estop(CabiFollower* follower) {
  with_record_void(follower, [](CabiFollower& r) { r.handle->clear_estop(); });
}

// The text sits in the record's single string slot: the next state, link-lost reason, stats or
// active-operator call overwrites it, so copy it first. A state without a text reads as
// "disconnected".
TELEOP_API const char* teleop_follower_state(CabiFollower* follower) {
  return with_record(follower, static_cast<const char*>(nullptr), [](CabiFollower& r) {
    const auto text = teleop::safe_state_text(r.handle->state());
    return r.keep(text ? *text : std::string_view("disconnected"));
  });
}

TELEOP_API bool teleop_follower_link_up(CabiFollower* follower) {
  return with_record(follower, false, [](CabiFollower& r) { return r.handle->link_up(); });
}

TELEOP_API const char* teleop_follower_link_lost_reason(CabiFollower* follower) {
  return with_record(follower, static_cast<const char*>(nullptr),
                     [](CabiFollower& r) { return r.keep(r.handle->link_lost_reason()); });
}

TELEOP_API const char* teleop_follower_stats_json(CabiFollower* follower) {
  return with_record(follower, static_cast<const char*>(nullptr),
                     [](CabiFollower& r) { return r.keep(r.handle->stats().json); });
}

TELEOP_API bool teleop_follower_start_recording(CabiFollower* follower, const char* root) {
  return with_record(follower, false, [&](CabiFollower& r) {
    return succeeded(r, r.handle->start_recording(in_text(root)));
  });
}

TELEOP_API void teleop_follower_stop_recording(CabiFollower* follower) {
  with_record_void(follower, [](CabiFollower& r) { r.handle->stop_recording(); });
}

TELEOP_API void teleop_follower_set_active_operator(CabiFollower* follower, const char* identity) {
  with_record_void(follower,
                   [&](CabiFollower& r) { r.handle->set_active_operator(in_text(identity)); });
}

// No active operator gives an empty string; NULL is left for a NULL record or an exception.
TELEOP_API const char* teleop_follower_active_operator(CabiFollower* follower) {
  return with_record(follower, static_cast<const char*>(nullptr), [](CabiFollower& r) {
    return r.keep(r.handle->active_operator().value_or(""));
  });
}

TELEOP_API void teleop_follower_register_rpc(CabiFollower* follower, const char* method,
                                             void* user_data, CRpcHandlerFn handler) {
  with_record_void(follower, [&](CabiFollower& r) {
    // A NULL handler registers nothing and leaves no error behind.
    if (!handler) return;
    teleop::register_c_rpc(*r.handle, in_text(method), handler, user_data);
  });
}

// The frame functions look up this number instead of taking the record, which lets them run on
// other threads. A NULL record gives 0.
TELEOP_API uint64_t teleop_follower_frame_handle(const CabiFollower* follower) {
  return follower ? follower->handle->frame_handle() : 0;
}

}  // extern "C"

// The C interface's REST functions. Results and errors are kept per thread: each
// thread reads its own, and no handle's last error is touched.
#include <optional>
#include <string>

#include "ffi/adapters.hpp"
#include "ffi/export/c/cabi.hpp"
#include "ffi/rest_functions.hpp"
#include "teleop/teleop.h"

namespace {

// Each entry point converts its text arguments with in_text and hands the REST call as a lambda to
// api_c_result, which runs it and files the outcome in the calling thread's slots. Callers get a
// pointer into those slots, or null on failure, and then ask teleop_api_last_error on the same
// thread for the reason. The slots own the text, so callers must not free it.
struct RestSlots {
  std::optional<std::string> result;
  std::optional<std::string> error;
};

RestSlots& slots() {
  // Built on a thread's first use and destroyed when it exits, which also ends the pointers handed
  // out there.
  thread_local RestSlots s;
  return s;
}

// One REST call: a success empties the error slot and replaces the result; a failure
// replaces the error and keeps the previous result.
template <class F>
const char* api_c_result(F&& call) noexcept {
  return teleop::cabi::contained(static_cast<const char*>(nullptr), [&]() -> const char* {
    teleop::TeleopResult<std::string> r = call();
    RestSlots& s = slots();
    if (!r.ok()) {
      s.error = teleop::to_c_string(r.error().message());
      return nullptr;
    }
    s.error.reset();
    // Overwrites the text behind the pointer from this thread's previous success, whichever
    // function returned it.
    s.result = teleop::to_c_string(*r);
    // Points into the slot, not into `r`, which is gone once the lambda returns.
    return s.result->c_str();
  });
}

using teleop::cabi::in_text;

}  // namespace

extern "C" {

TELEOP_API const char* teleop_api_create_room(const char* token, const char* base,
                                              double timeout_s) {
  // Capturing by reference is enough because the lambda runs before this function returns.
  return api_c_result(
      [&] { return teleop::rest_create_room(in_text(token), in_text(base), timeout_s); });
}

TELEOP_API const char* teleop_api_start_cloud_recording(const char* token, const char* base,
                                                        const char* room_id,
                                                        const char* dataset_json,
                                                        double timeout_s) {
  return api_c_result([&] {
    return teleop::rest_start_cloud_recording(in_text(token), in_text(base), in_text(room_id),
                                              in_text(dataset_json), timeout_s);
  });
}

TELEOP_API const char* teleop_api_end_cloud_recording(const char* token, const char* base,
                                                      const char* room_id, double timeout_s) {
  return api_c_result([&] {
    return teleop::rest_end_cloud_recording(in_text(token), in_text(base), in_text(room_id),
                                            timeout_s);
  });
}

TELEOP_API const char* teleop_api_start_conversion(const char* token, const char* base,
                                                   const char* recording_id,
                                                   const char* dataset_json, double timeout_s) {
  return api_c_result([&] {
    return teleop::rest_start_conversion(in_text(token), in_text(base), in_text(recording_id),
                                         in_text(dataset_json), timeout_s);
  });
}

// Shares the one result slot: a caller still needing the text from teleop_api_start_conversion
// must copy it before calling this.
TELEOP_API const char* teleop_api_list_conversions(const char* token, const char* base,
                                                   const char* recording_id, double timeout_s) {
  return api_c_result([&] {
    return teleop::rest_list_conversions(in_text(token), in_text(base), in_text(recording_id),
                                         timeout_s);
  });
}

TELEOP_API const char* teleop_api_last_error(void) {
  const RestSlots& s = slots();
  // Reading does not clear the error, so repeated calls give the same text until another REST call
  // on this thread changes it.
  return s.error ? s.error->c_str() : nullptr;
}

}  // extern "C"

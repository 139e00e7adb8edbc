// The platform REST operations as host-facing functions: each builds its own client,
// makes one call and drops it; every failure is a TeleopError of kind Api.
//
// An empty token means ZENTROVA_TOKEN, an empty base means ZENTROVA_API_BASE (else the
// platform's endpoint); a timeout that is not a positive finite number means 15 s, one
// above 600 s means 600 s. Blocking; calls share nothing and may run on several threads.
#pragma once

#include <string>
#include <string_view>

#include "ffi/teleop_error.hpp"

namespace teleop {

TeleopResult<std::string> rest_create_room(std::string_view token, std::string_view base,
                                           double timeout_s);
TeleopResult<std::string> rest_start_cloud_recording(std::string_view token, std::string_view base,
                                                     std::string_view room_id,
                                                     std::string_view dataset_json,
                                                     double timeout_s);
TeleopResult<std::string> rest_end_cloud_recording(std::string_view token, std::string_view base,
                                                   std::string_view room_id, double timeout_s);
TeleopResult<std::string> rest_start_conversion(std::string_view token, std::string_view base,
                                                std::string_view recording_id,
                                                std::string_view dataset_json, double timeout_s);
TeleopResult<std::string> rest_list_conversions(std::string_view token, std::string_view base,
                                                std::string_view recording_id, double timeout_s);

}  // namespace teleop

/*
 * Carries out platform REST operations for a host, one per call. Each function builds a client
 * from the token, base and timeout, makes one request through it and reduces the answer to a
 * string, either an id or JSON text. Client and request failures pass through api_failure and so
 * have kind Api, whereas an unusable dataset text ends the call with kind Config before the
 * request is made. The functions keep no state between calls, so they need no particular order.
 */
#include "ffi/rest_functions.hpp"

#include <optional>

#include "core/json.hpp"
#include "core/text.hpp"
#include "rest/api_client.hpp"
#include "rest/rest_text.hpp"

namespace teleop {
namespace {

TeleopError api_failure(const ApiError& e) { return TeleopError::api(e.message()); }

// A blank dataset is none; anything else must be JSON.
TeleopResult<std::optional<Json>> parse_dataset_json(std::string_view dataset_json) {
  // Trimming comes first, so a text of nothing but whitespace counts as blank instead of failing
  // as bad JSON.
  std::string_view text = trim_unicode(dataset_json);
  if (text.empty()) return std::optional<Json>{};
  auto parsed = read_json(text);
  if (!parsed) return err(TeleopError::config("dataset is not JSON: " + parsed.error().message()));
  return std::optional<Json>{std::move(parsed).value()};
}

}  // namespace

TeleopResult<std::string> rest_create_room(std::string_view token, std::string_view base,
                                           double timeout_s) {
  auto client = ApiClient::create(token, base, timeout_s);
  if (!client) return err(api_failure(client.error()));
  auto room = client->create_room();
  if (!room) return err(api_failure(room.error()));
  return std::move(room).value();
}

TeleopResult<std::string> rest_start_cloud_recording(std::string_view token, std::string_view base,
                                                     std::string_view room_id,
                                                     std::string_view dataset_json,
                                                     double timeout_s) {
  // A missing token is reported before a dataset problem.
  auto client = ApiClient::create(token, base, timeout_s);
  if (!client) return err(api_failure(client.error()));
  auto dataset = parse_dataset_json(dataset_json);
  if (!dataset) return err(std::move(dataset).error());
  // Without a dataset the server keeps the raw episodes only.
  auto recording = client->start_cloud_recording(room_id, *dataset);
  if (!recording) return err(api_failure(recording.error()));
  // A recording that comes back without an id is still a success; the host then gets an empty
  // string.
  return recording->id.value_or("");
}

TeleopResult<std::string> rest_end_cloud_recording(std::string_view token, std::string_view base,
                                                   std::string_view room_id, double timeout_s) {
  auto client = ApiClient::create(token, base, timeout_s);
  if (!client) return err(api_failure(client.error()));
  auto recording = client->end_cloud_recording(room_id);
  if (!recording) return err(api_failure(recording.error()));
  return recording->id.value_or("");
}

TeleopResult<std::string> rest_start_conversion(std::string_view token, std::string_view base,
                                                std::string_view recording_id,
                                                std::string_view dataset_json, double timeout_s) {
  // A dataset problem is reported before a missing token.
  auto dataset = parse_dataset_json(dataset_json);
  if (!dataset) return err(std::move(dataset).error());
  // The optional is tested first because the later checks dereference it. A blank text, a
  // non-object such as [1] and an empty object {} all end here.
  if (!*dataset || !(*dataset)->is_object() || (*dataset)->empty()) {
    return err(TeleopError::config("a conversion needs a dataset, e.g. {\"format\":[…]}"));
  }
  auto client = ApiClient::create(token, base, timeout_s);
  if (!client) return err(api_failure(client.error()));
  // The first star opens the result and the second the optional; both were checked above.
  auto answer = client->start_conversion(recording_id, **dataset);
  if (!answer) return err(api_failure(answer.error()));
  return write_json(*answer);
}

TeleopResult<std::string> rest_list_conversions(std::string_view token, std::string_view base,
                                                std::string_view recording_id, double timeout_s) {
  auto client = ApiClient::create(token, base, timeout_s);
  if (!client) return err(api_failure(client.error()));
  auto conversions = client->list_conversions(recording_id);
  if (!conversions) return err(api_failure(conversions.error()));
  // Starting from an explicit array means that having no conversions is written as an empty array,
  // still valid JSON for the host.
  Json array = Json::array();
  for (auto& c : *conversions) array.push_back(std::move(c));
  return write_json(array);
}

}  // namespace teleop

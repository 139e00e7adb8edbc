// The five platform operations over ApiClient::request.
#include <fmt/format.h>

#include "core/text.hpp"
#include "rest/api_client.hpp"
#include "rest/rest_text.hpp"

namespace teleop {
namespace {

constexpr std::string_view kRecordings = "/ai/v1/teleop-recordings/";

// The dot is not in the set, so "a.b" is sent as "a%2Eb".
bool unreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '_' || b == '~';
}

}  // namespace

// Trims and checks the id, then writes each byte either as it is or as "%" and two hex digits. "a
// b" becomes "a%20b", and a two-byte character such as 0xC3 0xA9 becomes "%C3%A9".
Result<std::string, ApiError> path_segment(std::string_view op, std::string_view id) {
  std::string_view t = trim_unicode(id);
  // A slash or a dot segment could change which path is called, and a "%" suggests an id that is
  // already encoded and would be encoded twice.
  if (t.empty() || t == "." || t == ".." || t.find_first_of("/\\%") != std::string_view::npos) {
    return err(ApiError{std::string(op), {}, {}, debug_quoted(t) + " is not a usable id"});
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, in which every byte grows to three.
  out.reserve(t.size() * 3);
  for (char c : t) {
    // The shift and the mask below index kHex, so the byte must not be negative.
    auto b = static_cast<unsigned char>(c);
    if (unreserved(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// Sends an empty JSON object, not an empty body. An answer without a usable id is an error even
// though the status was 2xx, and its text quotes the whole answer.
Result<std::string, ApiError> ApiClient::create_room() {
  auto answer = request(HttpMethod::Post, "/v2/rooms", Json::object(), kOpCreateRoom);
  if (!answer) return err(std::move(answer).error());
  if (auto id = read_room_id(*answer)) return std::move(*id);
  return err(failure(kOpCreateRoom, {}, {}, "no roomId in response: " + write_json(*answer)));
}

// The room id goes into the JSON body, so it needs no path encoding and is passed on without
// trimming or checks.
Result<Recording, ApiError> ApiClient::start_cloud_recording(std::string_view room_id,
                                                             const std::optional<Json>& dataset) {
  Json body = Json::object();
  body["roomId"] = std::string(room_id);
  // Without a dataset the key is left out and not sent as null.
  if (dataset) body["dataset"] = *dataset;
  auto answer =
      request(HttpMethod::Post, std::string(kRecordings) + "start", body, kOpStartRecording);
  if (!answer) return err(std::move(answer).error());
  auto recording = read_recording(*answer);
  if (!recording) {
    return err(
        failure(kOpStartRecording, {}, {}, "unreadable response: " + recording.error().message()));
  }
  return std::move(recording).value();
}

// Being a POST, this is sent once: after a transport error the caller cannot tell from the error
// alone whether the recording was ended.
Result<Recording, ApiError> ApiClient::end_cloud_recording(std::string_view room_id) {
  Json body = Json::object();
  body["roomId"] = std::string(room_id);
  auto answer = request(HttpMethod::Post, std::string(kRecordings) + "end", body, kOpStopRecording);
  if (!answer) return err(std::move(answer).error());
  auto recording = read_recording(*answer);
  if (!recording) {
    return err(
        failure(kOpStopRecording, {}, {}, "unreadable response: " + recording.error().message()));
  }
  return std::move(recording).value();
}

Result<Json, ApiError> ApiClient::start_conversion(std::string_view recording_id,
                                                   const Json& dataset) {
  auto segment = path_segment(kOpStartConversion, recording_id);
  // path_segment is a free function that does not know the token and quotes the id in its error;
  // failure builds the error again with the token taken out.
  if (!segment) return err(failure(kOpStartConversion, {}, {}, segment.error().detail));
  Json body = Json::object();
  body["dataset"] = dataset;
  return request(HttpMethod::Post, std::string(kRecordings) + *segment + "/convert", body,
                 kOpStartConversion);
}

// The one GET among these operations, so request may try it twice within the call's time.
Result<std::vector<Json>, ApiError> ApiClient::list_conversions(std::string_view recording_id) {
  auto segment = path_segment(kOpListConversions, recording_id);
  if (!segment) return err(failure(kOpListConversions, {}, {}, segment.error().detail));
  auto answer = request(HttpMethod::Get, std::string(kRecordings) + *segment + "/conversions",
                        std::nullopt, kOpListConversions);
  if (!answer) return err(std::move(answer).error());
  auto conversions = read_conversions(*answer);
  if (!conversions) {
    return err(failure(kOpListConversions, {}, {},
                       "unreadable response: " + conversions.error().message()));
  }
  return std::move(conversions->conversions);
}

}  // namespace teleop

// REST answer readers on arbitrary bytes, as a server might send them: no crash, and
// - the error body's excerpt of a UTF-8 body is UTF-8, cut at a character boundary;
// - trimming is idempotent and never grows the text;
// - a recording read back from its written form reads the same;
// - a room id, when found, is non-empty and trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "rest/api_records.hpp"
#include "rest/rest_text.hpp"

using namespace teleop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.size() > text.size() || trim_unicode(trimmed) != trimmed) std::abort();
  const std::size_t chars = count_chars(text);
  if (first_chars(text, chars) != text) std::abort();
  (void)redact(std::string(text), text.substr(0, size / 2));

  const bool utf8 = is_valid_utf8(text);
  if (utf8) {
    const ErrorBody body = read_error_body(text);
    if (!is_valid_utf8(body.message)) std::abort();
  }

  auto parsed = read_json(text);
  if (!parsed) return 0;
  const Json& value = *parsed;
  if (auto id = read_room_id(value)) {
    if (id->empty() || trim_unicode(*id) != *id) std::abort();
  }
  (void)read_conversions(value);
  auto recording = read_recording(value);
  if (recording) {
    Json written = Json::object();
    written["id"] = recording->id ? Json(*recording->id) : Json(nullptr);
    written["status"] = recording->status ? Json(*recording->status) : Json(nullptr);
    auto again = read_recording(written);
    if (!again || *again != *recording) std::abort();
  }
  return 0;
}

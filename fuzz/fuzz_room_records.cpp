// Room payload readers on arbitrary JSON: no crash, and capabilities that read write
// back to a value that reads to the same capabilities.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "room/records/capabilities.hpp"
#include "room/records/enums.hpp"
#include "room/records/payloads.hpp"

using namespace teleop;
using namespace teleop::room;

// Feeds the raw bytes to the ICE server list reader, then parses them as JSON and gives each
// payload reader the same value. Those results are dropped, so only a crash or an escaping
// exception fails there; the capabilities at the end are also checked for content.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_ice_server_list(text);
  auto parsed = read_json(text);
  if (!parsed) return 0;
  const Json& value = *parsed;
  (void)read_pub_sub_message(Json(value));
  (void)read_consumer_data(Json(value));
  (void)read_data_consumer_data(Json(value));
  (void)read_media_state_data(Json(value));
  (void)read_active_speaker_data(Json(value));
  (void)read_transcription_text_data(Json(value));
  (void)read_hls_url(Json(value));
  (void)read_peer_data(Json(value));
  (void)read_ice_server_config(Json(value));
  (void)read_pin_state(Json(value));
  (void)json_truthy(&value);
  (void)leave_reason_from_json(&value);
  (void)get_header_extensions(&value);
  auto caps = read_rtp_capabilities(Json(value));
  if (caps) {
    const Json written = write_rtp_capabilities(*caps);
    // Reads a copy, so that written stays intact for the comparison below.
    auto again = read_rtp_capabilities(Json(written));
    // Compares the two written forms, not the input, which may differ from written; a second pass
    // must change nothing.
    if (!again || write_rtp_capabilities(*again) != written) std::abort();
  }
  return 0;
}

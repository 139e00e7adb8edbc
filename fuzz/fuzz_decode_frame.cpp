// Fuzzes the frame decoder: any payload must decode or give a WireError, never
// read out of bounds; a decoded binary frame must survive encode/decode unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/protocol/wire.hpp"

namespace {

using namespace teleop;

std::string reencode(const WireSchema& schema, const Frame& frame) {
  switch (frame.index()) {
    case 0:
      return encode_command(schema, std::get<0>(frame));
    case 1:
      return encode_state(schema, *std::get<1>(frame));
    case 2:
      return encode_heartbeat(std::get<2>(frame));
    case 6:
      return encode_ping(std::get<6>(frame));
    case 7:
      return encode_pong(std::get<7>(frame));
    case 8:
      return encode_chunk(schema, std::get<8>(frame));
    case 9:
      return encode_label(schema, std::get<9>(frame));
    default:
      return encode_json_frame(static_cast<std::uint8_t>(frame.index() + 1),
                               std::visit(
                                   [](const auto& f) -> Json {
                                     if constexpr (requires { f.value; })
                                       return f.value;
                                     else
                                       return Json();
                                   },
                                   frame));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: joint count (low 5 bits) and whether to adopt the frame's own schema id.
  const std::size_t joints = data[0] & 0x1F;
  const bool adopt_schema = (data[0] & 0x80) != 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);

  WireSchema schema{0x5CE67088u, joints};
  if (adopt_schema && payload.size() >= 5) {
    schema.schema_id = static_cast<std::uint32_t>(payload[1]) |
                       (static_cast<std::uint32_t>(payload[2]) << 8) |
                       (static_cast<std::uint32_t>(payload[3]) << 16) |
                       (static_cast<std::uint32_t>(payload[4]) << 24);
  }

  auto decoded = decode_frame(schema, payload);
  // JSON text never holds a raw NUL: a JSON-bodied frame with one never decodes.
  const bool json_kind = !payload.empty() && payload[0] >= 4 && payload[0] <= 6;
  if (json_kind && decoded.ok() &&
      std::find(payload.begin() + 1, payload.end(), std::uint8_t{0}) != payload.end())
    __builtin_trap();
  if (!decoded.ok()) {
    (void)decoded.error().message();
    return 0;
  }
  const std::string again = reencode(schema, *decoded);
  auto redecoded = decode_frame(schema, again);
  if (!redecoded.ok() || !(*redecoded == *decoded)) __builtin_trap();
  return 0;
}

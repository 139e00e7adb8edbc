// Incoming signalling frames: reading never crashes, and a message read back from the
// texts the client writes is the message it was written from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "room/signaling/protoo_message.hpp"
#include "room/signaling/redact.hpp"

using namespace teleop;
using namespace teleop::room;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)redact_secret(text);
  auto message = parse_protoo_message(text);
  if (!message) return 0;
  if (auto* q = std::get_if<ProtoServerRequest>(&*message)) {
    // Our accept of it is a response the reader takes back with the same id and data.
    auto back = parse_protoo_message(write_accept_text(q->id, q->data));
    if (!back || !std::holds_alternative<ProtoResponse>(*back)) std::abort();
    const auto& r = std::get<ProtoResponse>(*back);
    if (r.id != q->id || !r.ok) std::abort();
    if (!q->data.is_null() && (!r.data || *r.data != q->data)) std::abort();
  }
  return 0;
}

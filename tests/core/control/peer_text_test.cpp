// JSON text from peers through every reader that takes it: frames with JSON bodies,
// control messages, RPC envelopes and announces.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/control/follower_core.hpp"
#include "core/protocol/announce.hpp"
#include "core/protocol/rpc.hpp"
#include "core/protocol/wire.hpp"

namespace teleop::peer_text_test {
namespace {

// Schema id 0 with no joints is enough here, because the frames in these tests have JSON bodies
// and are accepted under it.
bool frame_decodes(std::string_view bytes) { return decode_frame(WireSchema{0, 0}, bytes).ok(); }

// A frame is one kind byte followed directly by its JSON text.
std::string framed(char kind, std::string_view text) {
  return std::string(1, kind) + std::string(text);
}

// Each reader must first accept the untouched text, so a later refusal can only be due to the NUL.
// std::function lets plain functions and lambdas share one table.
TEST(PeerText, NulByteIsRefusedByEveryReader) {
  struct Case {
    const char* name;
    std::string valid;  // accepted as it stands
    std::function<bool(std::string_view)> accepts;
  } cases[] = {
      {"announce frame", framed('\x04', R"({"robot_id":"r1"})"), frame_decodes},
      {"event frame", framed('\x05', R"({"kind":"x"})"), frame_decodes},
      {"stats frame", framed('\x06', R"({"type":"x"})"), frame_decodes},
      {"announce reader", framed('\x04', R"({"robot_id":"r1"})"),
       [](std::string_view t) { return read_announce_frame(t).has_value(); }},
      {"control message", R"({"op":"claim"})",
       [](std::string_view t) { return parse_control_text(t).has_value(); }},
      {"rpc envelope", R"({"id":1,"method":"m","op":"rpc"})",
       [](std::string_view t) { return parse_rpc_text(t).has_value(); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.accepts(c.valid)) << c.name;
    // Garbage behind a NUL, a NUL alone at the end, a NUL inside the value.
    const std::string behind = c.valid + std::string("\0garbage", 8);
    // Both strings are built with an explicit length; a plain C string would end at the NUL and
    // lose it.
    const std::string at_end = c.valid + std::string(1, '\0');
    std::string inside = c.valid;
    // Inserts just before the closing brace. In {"op":"claim"}, 14 characters long, the NUL lands
    // at index 13, against 14 for the two appended variants.
    inside.insert(inside.size() - 1, std::string(1, '\0'));
    for (const std::string& text : {behind, at_end, inside}) {
      EXPECT_FALSE(c.accepts(text)) << c.name << " accepted a NUL at " << text.find('\0');
    }
  }
}

// Each body repeats a key at a different place: top level, a group, safety, and the slew table
// inside it. The announce reader and the general frame decoder must both refuse.
TEST(PeerText, AnnounceWithARepeatedKeyIsRefused) {
  const char* bodies[] = {
      R"({"robot_id":"a","robot_id":"b","groups":[]})",
      R"({"robot_id":"r","groups":[{"name":"arm","names":["j1"],"name":"arm2"}]})",
      R"({"robot_id":"r","groups":[],"safety":{"require_deadman":true,"require_deadman":false}})",
      R"({"robot_id":"r","groups":[],"safety":{"slew":{"j1":0.1,"j1":0.2}}})",
  };
  for (const char* body : bodies) {
    const std::string frame = framed('\x04', body);
    EXPECT_FALSE(read_announce_frame(frame).has_value()) << body;
    EXPECT_FALSE(frame_decodes(frame)) << body;
  }
  // The same key in sibling objects is no repetition.
  const auto ok = read_announce_frame(framed(
      '\x04',
      R"({"robot_id":"r","groups":[{"name":"a","names":["j1"]},{"name":"b","names":["j2"]}]})"));
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->descriptor.has_value());
  EXPECT_EQ(ok->descriptor->robot_id, "r");
}

}  // namespace
}  // namespace teleop::peer_text_test

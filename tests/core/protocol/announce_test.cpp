/*
 * Checks how a robot's announce is read, both from a JSON body and from the framed payload that
 * carries it. A complete body and its complete reading form a matched pair, and each case edits
 * both, so a case states just what its damage costs. Damage to one member empties that member, and
 * the descriptor too when it needs the same value, while the rest still read. The remaining tests
 * cover the list of camera labels and the payloads that yield no announce at all.
 */
#include "core/protocol/announce.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/protocol/wire.hpp"

namespace teleop::announce_test {
namespace {

RobotDescriptor robot() {
  return RobotDescriptor{"r1",
                         "so100",
                         {Group{"arm", {"j1", "j2"}, Space::Position, Units::Rad}},
                         kDefaultControlHz,
                         {}};
}

SafetyConfig safety() {
  SafetyConfig s;
  s.watchdog_timeout_s = 0.3;
  return s;
}

// An announce as the follower writes it.
Json full_body() {
  // The descriptor's keys and the announce's own keys share one object, so `robot_id` serves both
  // readings.
  Json body = descriptor_to_json(robot());
  body["eid"] = "ep-1";
  body["lh"] = "pilot";
  body["ao"] = "op-2";
  body["obs_hz"] = 30.0;
  body["safety"] = safety_to_json(safety());
  body["schema_fp"] = compute_schema_id(robot());
  body["schema_hash"] = compute_schema_hash(robot());
  body["sid"] = "sess-1";
  body["t"] = "desc";
  body["ts"] = 1.7e12;
  body["v"] = 2;
  body["vepoch"] = 0.5;
  body["vepoch_wall"] = 1000.25;
  body["vtracks"] = Json::array({
      Json{{"fps", 30}, {"h", 480}, {"label", "wrist"}, {"pid", "p-1"}, {"w", 640}},
      Json{{"fps", 15}, {"h", 240}, {"label", "top"}, {"w", 320}},
  });
  return body;
}

// The reading that full_body() must give, so a change to one needs the matching change here. Body
// keys such as `ts`, `v` and the tracks' `w` and `h` have no counterpart in it.
Announce full_announce() {
  Announce a;
  a.robot_id = "r1";
  a.descriptor = robot();
  a.vtracks = std::vector<AnnouncedTrack>{{"wrist", "p-1", 30u}, {"top", std::nullopt, 15u}};
  a.vepoch_wall = 1000.25;
  a.obs_hz = 30.0;
  a.safety = safety();
  a.lease_holder = "pilot";
  a.active_operator = "op-2";
  a.sid = "sess-1";
  a.eid = "ep-1";
  return a;
}

TEST(AnnounceRead, GoodAndMalformedBodies) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;      // applied to the full body
    std::function<void(Announce&)> expect;  // applied to the full reading
  };
  const Case cases[] = {
      {"complete", [](Json&) {}, [](Announce&) {}},
      {"no optional keys",
       [](Json& b) {
         // Absent and null are tried side by side: two keys are erased, two are set to null, and
         // all four members read as empty.
         b.erase("lh");
         b.erase("ao");
         b["sid"] = nullptr;
         b["eid"] = nullptr;
       },
       [](Announce& a) {
         a.lease_holder.reset();
         a.active_operator.reset();
         a.sid.reset();
         a.eid.reset();
       }},
      {"groups that do not read: no descriptor, the rest still read",
       [](Json& b) { b["groups"] = "arm"; }, [](Announce& a) { a.descriptor.reset(); }},
      {"robot id not text", [](Json& b) { b["robot_id"] = 7; },
       [](Announce& a) {
         // The descriptor cannot be built without a text `robot_id`, so this one bad value empties
         // two members.
         a.robot_id.reset();
         a.descriptor.reset();
       }},
      {"vtracks not an array", [](Json& b) { b["vtracks"] = Json::object(); },
       [](Announce& a) { a.vtracks.reset(); }},
      {"empty vtracks", [](Json& b) { b["vtracks"] = Json::array(); },
       [](Announce& a) { a.vtracks = std::vector<AnnouncedTrack>{}; }},
      {"track members of the wrong types",
       [](Json& b) {
         b["vtracks"] = Json::array({5, Json{{"label", 7}, {"pid", "p"}, {"fps", -1}},
                                     Json{{"label", "x"}, {"fps", 2.5}}, Json{{"fps", 0}}});
       },
       [](Announce& a) {
         // Four elements in, four tracks out: even the bare 5 keeps its place as a track with
         // nothing set. An fps of -1 or 2.5 is dropped, while 0 is a valid reading and differs
         // from an empty one.
         a.vtracks = std::vector<AnnouncedTrack>{{std::nullopt, std::nullopt, std::nullopt},
                                                 {std::nullopt, "p", std::nullopt},
                                                 {"x", std::nullopt, std::nullopt},
                                                 {std::nullopt, std::nullopt, 0u}};
       }},
      {"clock origin written as null (not finite)", [](Json& b) { b["vepoch_wall"] = nullptr; },
       [](Announce& a) { a.vepoch_wall.reset(); }},
      {"clock origin as an integer", [](Json& b) { b["vepoch_wall"] = 1000; },
       [](Announce& a) { a.vepoch_wall = 1000.0; }},
      {"clock origin as text", [](Json& b) { b["vepoch_wall"] = "1000"; },
       [](Announce& a) { a.vepoch_wall.reset(); }},
      {"safety block that does not read",
       [](Json& b) {
         // One member of the wrong type costs the whole block; no partly filled configuration is
         // returned.
         b["safety"] = Json{{"slew", "fast"}};
       },
       [](Announce& a) { a.safety.reset(); }},
      {"lease holder and operator not text",
       [](Json& b) {
         b["lh"] = nullptr;
         b["ao"] = 3;
       },
       [](Announce& a) {
         a.lease_holder.reset();
         a.active_operator.reset();
       }},
      {"descriptor in array form: nothing but the descriptor",
       [](Json& b) {
         // An array has no keys to look members up by, so "r1" reaches the descriptor but not the
         // announce's own `robot_id`. The array ends after the groups, and the control rate and
         // caps take the defaults that robot() also uses.
         b = Json::array({"r1", "so100", groups_to_json(robot().groups)});
       },
       [](Announce& a) {
         a = Announce{};
         a.descriptor = robot();
       }},
      {"empty object", [](Json& b) { b = Json::object(); }, [](Announce& a) { a = Announce{}; }},
      {"not an object", [](Json& b) { b = "desc"; }, [](Announce& a) { a = Announce{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are built anew for each case, so no edit carries over into the next.
    Json body = full_body();
    c.change(body);
    Announce expected = full_announce();
    c.expect(expected);
    const Announce got = read_announce(body);
    // These three comparisons narrow down a failure; the whole-struct one after them covers the
    // remaining members.
    EXPECT_EQ(got.robot_id, expected.robot_id);
    EXPECT_EQ(got.descriptor, expected.descriptor);
    EXPECT_EQ(got.vtracks, expected.vtracks);
    EXPECT_EQ(got, expected);
    // The frame form reads the same.
    EXPECT_EQ(read_announce_frame(encode_json_frame(FrameKind::Descriptor, body)), expected);
  }
}

TEST(AnnounceRead, CameraLabelsSkipTracksWithoutOne) {
  Announce a;
  EXPECT_TRUE(a.camera_labels().empty());
  // The middle track has a pid but no label, so it is left out and the other two keep their order.
  a.vtracks = std::vector<AnnouncedTrack>{
      {"wrist", "p-1", 30u}, {std::nullopt, "p-2", 30u}, {"top", std::nullopt, std::nullopt}};
  EXPECT_EQ(a.camera_labels(), (std::vector<std::string>{"wrist", "top"}));
}

TEST(AnnounceRead, FramesOfOtherKindsOrWithoutJsonAreNotAnnounces) {
  // The length is given because the text holds zero bytes; without it the string would end after
  // its first byte.
  const std::string state("\x02\x00\x00\x00\x00", 5);
  const std::string cases[] = {
      "",
      "\x04",
      "\x04{not json",
      std::string("\x04{}") + std::string(1, '\0'),  // trailing bytes after the JSON
      encode_json_frame(FrameKind::Event, Json{{"robot_id", "r1"}}),
      encode_json_frame(FrameKind::Stats, Json{{"robot_id", "r1"}}),
      state,
  };
  for (const auto& payload : cases)
    EXPECT_EQ(read_announce_frame(payload), std::nullopt) << payload;
  // The counterpart to the refused payloads: the same leading byte with complete JSON and nothing
  // after it does read.
  EXPECT_EQ(read_announce_frame("\x04{\"robot_id\":\"r1\"}")->robot_id, "r1");
}

}  // namespace
}  // namespace teleop::announce_test

/*
 * Pins three sides of the robot descriptor: the fingerprints taken from its joint groups, the
 * joint order used to pack values into floats and back, and its JSON forms. Groups are walked in
 * order, and the names inside each in order; that sequence shapes the fingerprints and gives each
 * packed value its slot. Expected fingerprints are written as literals, so a change in the hashed
 * bytes shows up here. JSON cases are parsed first and then handed to the descriptor reader, and a
 * written descriptor is read back and compared with its source.
 */
#include "core/protocol/descriptor.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/numeric.hpp"
#include "support/descriptors.hpp"

namespace teleop::descriptor_test {
namespace {

RobotDescriptor arm_descriptor() { return testing::two_joint_arm("r1", "so100"); }

// Joints a to e sit in the first group and f in the second, so a test can see order across a group
// boundary as well as inside a group.
RobotDescriptor six_joint_descriptor() {
  return testing::arm_and_gripper("six", {"a", "b", "c", "d", "e"}, "grip", "f");
}

Json parse(std::string_view text) {
  // Text that is not JSON fails the test here before null is returned. Without that check, a
  // mistyped text among the rejected forms would seem to pass, because null is itself rejected as
  // a descriptor.
  auto r = read_json(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

// ---- fingerprints ------------------------------------------------------------

TEST(DescriptorSchema, WorkedExample) {
  RobotDescriptor d = arm_descriptor();
  EXPECT_EQ(compute_schema_id(d), 0x5CE67088u);
  EXPECT_EQ(schema_hash_text(d),
            R"([{"name":"arm","names":["j1","j2"],"space":"position","units":"rad"}])");
  EXPECT_EQ(compute_schema_hash(d), "ca410c6b");

  // The id is fed joint by joint, so a group without joints adds nothing to it. The hash text
  // lists groups, empty ones included, so the hash changes while the id stays the same.
  d.groups.push_back(Group{"grip", {}, Space::Position, Units::Normalized});
  EXPECT_EQ(compute_schema_id(d), 0x5CE67088u);
  EXPECT_EQ(compute_schema_hash(d), "353d9fc2");

  RobotDescriptor empty;
  // With no joints there are no bytes to hash, and the id is the starting value of 32-bit FNV-1a.
  EXPECT_EQ(compute_schema_id(empty), 0x811C9DC5u);
  EXPECT_EQ(schema_hash_text(empty), "[]");
  EXPECT_EQ(compute_schema_hash(empty), "4f53cda1");

  // The combined call has to agree with the separate ones: the same id, and 2 for j1 and j2.
  const WireSchema ws = schema_id_and_joint_count(arm_descriptor());
  EXPECT_EQ(ws.schema_id, 0x5CE67088u);
  EXPECT_EQ(ws.joint_count, 2u);
}

TEST(DescriptorSchema, SchemaIdFeedsEveryFieldWithZeroSeparators) {
  const RobotDescriptor d = arm_descriptor();
  using namespace std::string_literals;
  // Each joint feeds five fields: its name, f32, then the group's name, space and units. The zero
  // after each field keeps neighbours apart, so "ab","c" and "a","bc" give different bytes. The s
  // suffix matters, since a plain literal converted to a string would stop at the first zero.
  const std::string bytes = "j1\0f32\0arm\0position\0rad\0j2\0f32\0arm\0position\0rad\0"s;
  EXPECT_EQ(compute_schema_id(d), fnv1a32(bytes));
}

TEST(DescriptorSchema, FingerprintsFollowOnlyTheJointSchema) {
  const RobotDescriptor base = six_joint_descriptor();
  const std::uint32_t id0 = compute_schema_id(base);
  const std::string hash0 = compute_schema_hash(base);

  struct Case {
    const char* name;
    std::function<void(RobotDescriptor&)> change;
    bool changes_fingerprints;
  };
  const std::vector<Case> cases = {
      {"robot_id", [](RobotDescriptor& d) { d.robot_id = "other"; }, false},
      {"profile", [](RobotDescriptor& d) { d.profile = "x"; }, false},
      {"control_hz", [](RobotDescriptor& d) { d.control_hz = 30; }, false},
      {"caps", [](RobotDescriptor& d) { d.caps = {"video"}; }, false},
      {"swap joints",
       [](RobotDescriptor& d) { std::swap(d.groups[0].names[0], d.groups[0].names[1]); }, true},
      {"swap groups", [](RobotDescriptor& d) { std::swap(d.groups[0], d.groups[1]); }, true},
      {"space", [](RobotDescriptor& d) { d.groups[0].space = Space::Velocity; }, true},
      {"units", [](RobotDescriptor& d) { d.groups[0].units = Units::Deg; }, true},
      {"group name", [](RobotDescriptor& d) { d.groups[1].name = "gripper"; }, true},
      {"joint name case", [](RobotDescriptor& d) { d.groups[0].names[0] = "A"; }, true},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so the changes do not add up and `base` still matches the
    // fingerprints taken above.
    RobotDescriptor d = base.clone();
    c.change(d);
    // One flag serves both checks: a change here moves both fingerprints or neither. The empty
    // group in the worked example is where they part.
    EXPECT_EQ(compute_schema_id(d) != id0, c.changes_fingerprints) << c.name;
    EXPECT_EQ(compute_schema_hash(d) != hash0, c.changes_fingerprints) << c.name;
  }
}

TEST(DescriptorSchema, NonAsciiNamesRawInIdEscapedInHash) {
  RobotDescriptor d;
  d.groups.push_back(Group{"arm", {"\xC3\xA9paule"}, Space::Position, Units::Rad});
  using namespace std::string_literals;
  // The id takes the bytes C3 A9 as they stand, while the hash text decodes them to U+00E9 and
  // writes the escape.
  EXPECT_EQ(compute_schema_id(d), fnv1a32("\xC3\xA9paule\0f32\0arm\0position\0rad\0"s));
  EXPECT_EQ(schema_hash_text(d),
            R"([{"name":"arm","names":["\u00e9paule"],"space":"position","units":"rad"}])");
}

TEST(DescriptorSchema, HashTextEscapes) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  // The expected texts include the surrounding quotes. A slash and U+007F pass through unescaped.
  // For the surrogate pair, 1F600 less 10000 is F600: its upper ten bits, 3D, added to D800 give
  // d83d, and its lower ten bits, 200, added to DC00 give de00.
  const std::vector<Case> cases = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a/b", R"("a/b")"},
      {std::string("\x7f", 1), "\"\x7f\""},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\xE2\x82\xAC", R"("\u20ac")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // U+1F600 as a surrogate pair
      {"\xFF", R"("\ufffd")"},                    // invalid UTF-8 never escapes raw
      // Each byte outside a well-formed sequence is one U+FFFD of its own.
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // truncated
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"a\xC0\xAFz", R"("a\ufffd\ufffdz")"},        // overlong
      {"\xE2\xE2\x82\xAC", R"("\ufffd\u20ac")"},    // a fresh lead byte starts over
  };
  for (const auto& c : cases) {
    RobotDescriptor d;
    d.groups.push_back(Group{"g", {c.name}, Space::Effort, Units::Meters});
    EXPECT_EQ(schema_hash_text(d),
              R"([{"name":"g","names":[)" + c.escaped + R"(],"space":"effort","units":"m"}])")
        << c.escaped;
  }
}

TEST(DescriptorSchema, HashTextMatchesAsciiEscapingJsonWriterForOrdinaryText) {
  // nlohmann's ASCII-escaping dump agrees with the hand-written text except for U+007F.
  RobotDescriptor d = six_joint_descriptor();
  // The literal is split before "bow" because b is a hex digit and would be read as part of the
  // escape \xAC.
  d.groups[0].names[2] =
      "\xC3\xA9l\xE2\x82\xAC"
      "bow\t\"q\"";
  // The keys are set in the order the hash text has them: name, names, space, units. Another order
  // would give another text and so another hash.
  OrderedJson groups = OrderedJson::array();
  for (const auto& g : d.groups) {
    OrderedJson o;
    o["name"] = g.name;
    o["names"] = g.names;
    o["space"] = std::string(space_text(g.space));
    o["units"] = std::string(units_text(g.units));
    groups.push_back(o);
  }
  // An indent of -1 puts the JSON on one line without spaces, and the last argument turns on
  // escaping of non-ASCII characters; the hash text needs both to match.
  EXPECT_EQ(schema_hash_text(d), groups.dump(-1, ' ', true));
}

// ---- validation and joint order ------------------------------------------------

TEST(DescriptorJoints, Validation) {
  // Joint names must be unique across the whole descriptor, not just within a group, because joint
  // values are looked up by joint name alone. Group names may repeat, names that differ in case
  // are different, and an empty group is accepted as long as another group has a joint.
  struct Case {
    const char* name;
    std::vector<Group> groups;
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no groups", {}, false, "descriptor declares no joints"},
      {"only empty group", {Group{"g", {}}}, false, "descriptor declares no joints"},
      {"duplicate across groups",
       {Group{"g1", {"a", "b"}}, Group{"g2", {"a"}}},
       false,
       "duplicate joint name a"},
      {"duplicate within group", {Group{"g", {"x", "y", "x"}}}, false, "duplicate joint name x"},
      {"case differs", {Group{"g", {"A", "a"}}}, true, ""},
      {"empty group beside joints", {Group{"e", {}}, Group{"g", {"j"}}}, true, ""},
      {"groups share a name", {Group{"g", {"a"}}, Group{"g", {"b"}}}, true, ""},
  };
  for (const auto& c : cases) {
    RobotDescriptor d;
    d.groups = c.groups;
    auto r = validate_joint_names(d);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  RobotDescriptor dup;
  dup.groups = {Group{"g1", {"a"}}, Group{"g2", {"a"}}};
  // The error also compares by value, so a caller can test for the kind and the joint without
  // matching message text.
  EXPECT_EQ(validate_joint_names(dup).error(), DescriptorError::duplicate_joint("a"));
}

TEST(DescriptorJoints, OrderCountAndMissing) {
  const RobotDescriptor d = six_joint_descriptor();
  EXPECT_EQ(joint_count(d), 6u);
  const auto names = joint_names(d);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(missing_joints(d, {}), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // The result keeps descriptor order, and zz, which no group declares, has no effect on it.
  EXPECT_EQ(missing_joints(d, JointMap{{"a", 1}, {"c", 1}, {"zz", 1}}),
            (std::vector<std::string>{"b", "d", "e", "f"}));
  // Presence counts, not the value: a joint commanded to 0 is not missing.
  EXPECT_TRUE(
      missing_joints(d, JointMap{{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", 0}})
          .empty());
  EXPECT_TRUE(joint_names(RobotDescriptor{}).empty());
}

TEST(DescriptorJoints, PackAndUnpack) {
  const RobotDescriptor d = arm_descriptor();
  // j2 missing -> 0.0; j9 unknown -> ignored; values rounded to the nearest f32.
  const auto packed = pack_joints(d, JointMap{{"j1", 0.1}, {"j9", 5.0}});
  // A size of 2 shows that j9 got no slot; it is asserted first because the next lines index into
  // the result.
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[0], 0.1f);
  EXPECT_EQ(packed[1], 0.0f);
  EXPECT_TRUE(pack_joints(RobotDescriptor{}, JointMap{{"a", 1}}).empty());

  auto unpacked = unpack_joints(d, packed);
  ASSERT_TRUE(unpacked.ok());
  // The trip through a float is not exact: 0.1 comes back as about 0.10000000149, so the expected
  // value is narrowed in the same way. j2 returns as 0.0 even though the input map never held it.
  EXPECT_EQ(*unpacked, (JointMap{{"j1", static_cast<double>(0.1f)}, {"j2", 0.0}}));

  const std::vector<float> five(5, 1.0f);
  // Five values for six joints are refused outright, with the expected count first and the
  // received one second in the error; no partial map comes back.
  auto bad = unpack_joints(six_joint_descriptor(), five);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), DescriptorError::length_mismatch(6, 5));
  EXPECT_EQ(bad.error().message(), "expected 6 values for this descriptor, got 5");

  // An unvalidated descriptor with a repeated name: the later value wins.
  RobotDescriptor dup;
  // Both slots write to the key a, first 1.0 and then 2.0, so two values shrink to one entry.
  dup.groups = {Group{"g", {"a", "a"}}};
  const std::vector<float> two = {1.0f, 2.0f};
  EXPECT_EQ(*unpack_joints(dup, two), (JointMap{{"a", 2.0}}));
}

TEST(DescriptorJoints, NearestF32SaturatesLikeIeeeRounding) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    double in;
    float out;
  };
  // The largest float is 0x1.fffffep127 and the next step would be 2^128, so 0x1.ffffffp127 lies
  // exactly between them. Anything below that midpoint rounds down to the largest float; the
  // midpoint and beyond become infinity. C++ leaves a plain cast of a double beyond the float
  // range undefined, which is why these results are pinned. At the other end, 1e-50 is too small
  // for any float and becomes 0.
  const std::vector<Case> cases = {
      {0.1, 0.1f},
      {-2.5, -2.5f},
      {static_cast<double>(kMax), kMax},
      {0x1.fffffefffffffp127, kMax},  // just below the rounding midpoint
      {0x1.ffffffp127, kInf},         // the midpoint rounds to even: infinity
      {1e300, kInf},
      {-1e300, -kInf},
      {std::numeric_limits<double>::infinity(), kInf},
      {1e-50, 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_f32(c.in), c.out) << c.in;
  // NaN is unequal even to itself, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(nearest_f32(std::nan(""))));

  RobotDescriptor d = arm_descriptor();
  // Packing neither refuses nor clamps a value that is too large, so a caller that must not send
  // infinities has to limit the values beforehand.
  const auto packed = pack_joints(d, JointMap{{"j1", 1e300}, {"j2", -1e300}});
  EXPECT_EQ(packed, (std::vector<float>{kInf, -kInf}));
}

TEST(DescriptorJoints, ErrorMessages) {
  EXPECT_EQ(DescriptorError::unknown_joint("q").message(), "q is not a joint in this descriptor");
  EXPECT_EQ(DescriptorError::no_joints().message(), "descriptor declares no joints");
}

// ---- JSON form -----------------------------------------------------------------

TEST(DescriptorJson, MinimalObjectTakesDefaults) {
  // The group is given as an array of just its name and joints. Units that are left out read as
  // degrees, so a descriptor in radians has to say so.
  auto r = descriptor_from_value(parse(R"({"robot_id":"r","groups":[["g",["j"]]]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->robot_id, "r");
  EXPECT_EQ(r->profile, "");
  EXPECT_EQ(r->control_hz, 200u);
  EXPECT_TRUE(r->caps.empty());
  ASSERT_EQ(r->groups.size(), 1u);
  EXPECT_EQ(r->groups[0], (Group{"g", {"j"}, Space::Position, Units::Deg}));
}

TEST(DescriptorJson, AcceptedForms) {
  const RobotDescriptor full = [] {
    RobotDescriptor d;
    d.robot_id = "r";
    d.profile = "p";
    d.groups = {Group{"arm", {"a", "b"}, Space::Velocity, Units::Rad}};
    d.control_hz = 30;
    d.caps = {"video", "chunks"};
    return d;
  }();
  // Three spellings of one descriptor: objects with keys, arrays by position, and an object whose
  // groups are arrays with space and units each written as a single key holding null. The last
  // also carries keys the reader does not use, and their values may have any of the types shown
  // without causing a refusal.
  const char* texts[] = {
      R"({"robot_id":"r","profile":"p","groups":[{"name":"arm","names":["a","b"],"space":"velocity","units":"rad"}],"control_hz":30,"caps":["video","chunks"]})",
      R"(["r","p",[["arm",["a","b"],"velocity","rad"]],30,["video","chunks"]])",
      R"({"robot_id":"r","profile":"p","groups":[["arm",["a","b"],{"velocity":null},{"rad":null}]],"control_hz":30,"caps":["video","chunks"],"schema_hash":"00000000","safety":{"x":1},"labels":[1],"capabilities":7})",
  };
  for (const char* t : texts) {
    auto r = descriptor_from_value(parse(t));
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(*r, full) << t;
  }

  // Array form may stop after groups; a control rate at the top of the u32 range.
  auto short_form = descriptor_from_value(parse(R"(["r","",[]])"));
  // Empty groups are accepted here: reading checks the form, and validate_joint_names is what
  // refuses a descriptor without joints.
  ASSERT_TRUE(short_form.ok());
  EXPECT_EQ(short_form->control_hz, 200u);
  auto max_hz =
      descriptor_from_value(parse(R"({"robot_id":"r","groups":[],"control_hz":4294967295})"));
  ASSERT_TRUE(max_hz.ok());
  // This is 2^32 - 1, the last rate that fits; the rejected forms below include the next number
  // up.
  EXPECT_EQ(max_hz->control_hz, 4294967295u);
}

TEST(DescriptorJson, RejectedForms) {
  // Object texts keep the required keys valid apart from the fault named beside them, so a refusal
  // has one cause. The rate must be written as a plain integer: 1e2 is refused although it equals
  // 100. A null profile is refused too, so null does not stand for a key left out.
  const char* texts[] = {
      R"({"groups":[]})",                                                 // no robot_id
      R"({"robot_id":"r"})",                                              // no groups
      R"({"robot_id":1,"groups":[]})",                                    // robot_id not a string
      R"({"robot_id":"r","profile":null,"groups":[]})",                   // profile not a string
      R"({"robot_id":"r","groups":{}})",                                  // groups not an array
      R"({"robot_id":"r","groups":[],"control_hz":30.5})",                // fraction
      R"({"robot_id":"r","groups":[],"control_hz":1e2})",                 // exponent
      R"({"robot_id":"r","groups":[],"control_hz":-1})",                  // negative
      R"({"robot_id":"r","groups":[],"control_hz":4294967296})",          // above u32
      R"({"robot_id":"r","groups":[],"control_hz":"30"})",                // string
      R"({"robot_id":"r","groups":[],"caps":"video"})",                   // caps not an array
      R"({"robot_id":"r","groups":[],"caps":[1]})",                       // cap not a string
      R"({"robot_id":"r","groups":[["g",["j"],"position","RAD"]]})",      // case differs
      R"({"robot_id":"r","groups":[["g",["j"],"position",{"rad":1}]]})",  // value not null
      R"({"robot_id":"r","groups":[["g",["j"],{"position":null,"effort":null}]]})",  // two keys
      R"({"robot_id":"r","groups":[["g",["j"],"pos"]]})",               // unknown space
      R"({"robot_id":"r","groups":[["g"]]})",                           // group array too short
      R"({"robot_id":"r","groups":[["g",["j"],"position","rad",1]]})",  // group array too long
      R"({"robot_id":"r","groups":[{"names":["j"]}]})",                 // group without name
      R"({"robot_id":"r","groups":[{"name":"g"}]})",                    // group without names
      R"({"robot_id":"r","groups":[{"name":"g","names":"j"}]})",        // names not an array
      R"({"robot_id":"r","groups":[{"name":"g","names":[1]}]})",        // name not a string
      R"({"robot_id":"r","groups":["g"]})",                             // group of another type
      R"(["r","p"])",                                                   // array stops before groups
      R"(["r","p",[],200,[],1])",                                       // array too long
      R"("r")",
      "null",
      "7",
      "true",  // other types
  };
  for (const char* t : texts) {
    EXPECT_FALSE(descriptor_from_value(parse(t)).ok()) << t;
  }
}

TEST(DescriptorJson, WriterRoundTripsAndSortsKeys) {
  RobotDescriptor d = six_joint_descriptor();
  d.profile = "p";
  d.caps = {"c"};
  d.control_hz = 50;
  const Json j = descriptor_to_json(d);
  // Keys come out in sorted order at both levels, which lets the whole text be compared at once.
  // Normalized units are written as "norm".
  EXPECT_EQ(
      write_json(j),
      R"({"caps":["c"],"control_hz":50,"groups":[{"name":"arm","names":["a","b","c","d","e"],)"
      R"("space":"position","units":"rad"},{"name":"grip","names":["f"],"space":"position",)"
      R"("units":"norm"}],"profile":"p","robot_id":"six"})");
  // The round trip goes through text rather than the Json value in memory, so it also covers how
  // the numbers and names read back after parsing.
  auto back = descriptor_from_value(parse(write_json(j)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
  // Despite its singular name, group_from_value takes the whole array of groups and returns the
  // list in the same order.
  auto groups = group_from_value(groups_to_json(d.groups));
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(*groups, d.groups);
}

}  // namespace
}  // namespace teleop::descriptor_test

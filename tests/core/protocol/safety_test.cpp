/*
 * Checks how a SafetyConfig is read from JSON and written back. safety_from_value accepts an
 * object with named fields or an array with the same fields by position, and fields left out keep
 * their defaults. safety_to_json writes the object form, with keys in sorted order. Most tests
 * parse a text, convert it and compare the whole config, so a change to an unrelated field shows
 * up as well.
 */
#include "core/protocol/safety.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace teleop::safety_test {
namespace {

Json parse(std::string_view text) {
  // Text that is not valid JSON fails the test here. Otherwise a typo in a rejected case could
  // pass as a correct refusal.
  auto r = read_json(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

TEST(SafetyConfigJson, DefaultsFromEmptyForms) {
  const SafetyConfig def;
  // The expected configs in the tests below start from these defaults, so they are pinned first.
  EXPECT_EQ(def.watchdog_timeout_s, 0.5);
  EXPECT_EQ(def.max_staleness_ms, 100.0);
  EXPECT_EQ(def.slew, Slew::uniform(0.75));
  EXPECT_TRUE(def.require_deadman);
  EXPECT_EQ(def.on_starvation, FailsafeAction::Hold);
  EXPECT_FALSE(def.resume_requires_reclaim);
  for (const char* t : {"{}", "[]"}) {
    auto r = safety_from_value(parse(t));
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(*r, def) << t;
  }
}

TEST(SafetyConfigJson, AcceptedValues) {
  struct Case {
    const char* text;
    SafetyConfig expected;
  };
  // Starts from the defaults and applies one change, so each comparison also proves that the
  // fields not named in the text were left alone.
  auto with = [](auto change) {
    SafetyConfig c;
    change(c);
    return c;
  };
  // A number for slew means one value for all joints, and an object means per joint, even when
  // empty. Whole numbers are accepted for fractional fields, and a negative slew is read as given.
  // on_starvation may be a name or an object with that name as its key and null as its value.
  // Unknown keys are ignored, and a short array leaves the remaining fields at their defaults.
  const std::vector<Case> cases = {
      {R"({"slew":1})", with([](SafetyConfig& c) { c.slew = Slew::uniform(1.0); })},
      {R"({"slew":-0.25})", with([](SafetyConfig& c) { c.slew = Slew::uniform(-0.25); })},
      {R"({"slew":{}})", with([](SafetyConfig& c) { c.slew = Slew::per_joint({}); })},
      {R"({"slew":{"wrist":0.1,"elbow":2}})", with([](SafetyConfig& c) {
         c.slew = Slew::per_joint({{"wrist", 0.1}, {"elbow", 2.0}});
       })},
      {R"({"watchdog_timeout_s":2})", with([](SafetyConfig& c) { c.watchdog_timeout_s = 2.0; })},
      {R"({"max_staleness_ms":12.5})", with([](SafetyConfig& c) { c.max_staleness_ms = 12.5; })},
      {R"({"require_deadman":false,"resume_requires_reclaim":true})", with([](SafetyConfig& c) {
         c.require_deadman = false;
         c.resume_requires_reclaim = true;
       })},
      {R"({"on_starvation":"torque_off"})",
       with([](SafetyConfig& c) { c.on_starvation = FailsafeAction::TorqueOff; })},
      {R"({"on_starvation":{"torque_off":null}})",
       with([](SafetyConfig& c) { c.on_starvation = FailsafeAction::TorqueOff; })},
      {R"({"on_starvation":{"hold":null}})", SafetyConfig{}},
      {R"({"slew_per_joint":"anything","extra":[null]})", SafetyConfig{}},
      {R"([1.5])", with([](SafetyConfig& c) { c.watchdog_timeout_s = 1.5; })},
      {R"([1,2,{"a":3},false,"torque_off",true])", with([](SafetyConfig& c) {
         // The array order is timeout, staleness, slew, deadman, starvation action, reclaim.
         // Moving a field would change the meaning of every array already written.
         c.watchdog_timeout_s = 1;
         c.max_staleness_ms = 2;
         c.slew = Slew::per_joint({{"a", 3.0}});
         c.require_deadman = false;
         c.on_starvation = FailsafeAction::TorqueOff;
         c.resume_requires_reclaim = true;
       })},
  };
  for (const auto& c : cases) {
    auto r = safety_from_value(parse(c.text));
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(SafetyConfigJson, RejectedValues) {
  // Types are not converted: "0.5" is no number and 1 is no boolean. An explicit null is an error,
  // unlike a missing key. Action names are case-sensitive, and their object form takes exactly one
  // key, with null as its value. An array may not have more than the six known fields.
  const char* texts[] = {
      R"({"slew":"0.5"})",
      R"({"slew":{"a":"1"}})",
      R"({"slew":[1]})",
      R"({"slew":null})",
      R"({"slew":true})",
      R"({"watchdog_timeout_s":null})",
      R"({"watchdog_timeout_s":"1"})",
      R"({"max_staleness_ms":[]})",
      R"({"require_deadman":1})",
      R"({"resume_requires_reclaim":"true"})",
      R"({"on_starvation":"TORQUE_OFF"})",
      R"({"on_starvation":{"torque_off":1}})",
      R"({"on_starvation":{"torque_off":null,"hold":null}})",
      R"({"on_starvation":0})",
      R"([1,2,3,true,"hold",false,7])",
      R"([null])",
      "null",
      "true",
      "1",
      R"("hold")",
  };
  for (const char* t : texts) {
    EXPECT_FALSE(safety_from_value(parse(t)).ok()) << t;
  }
}

TEST(SafetyConfigJson, WriterKeyOrderAndNonFinite) {
  SafetyConfig c;
  Slew::PerJointMap m;
  // Inserted as wrist, then elbow, yet the text below has elbow first: the output does not depend
  // on insertion order.
  m.emplace("wrist", 0.5);
  m.emplace("elbow", 0.25);
  c.slew = Slew::per_joint(std::move(m));
  c.on_starvation = FailsafeAction::TorqueOff;
  EXPECT_EQ(
      write_json(safety_to_json(c)),
      R"({"max_staleness_ms":100.0,"on_starvation":"torque_off","require_deadman":true,)"
      R"("resume_requires_reclaim":false,"slew":{"elbow":0.25,"wrist":0.5},"watchdog_timeout_s":0.5})");

  SafetyConfig nan;
  // JSON has no notation for NaN or infinity, so both are written as null.
  nan.watchdog_timeout_s = std::numeric_limits<double>::quiet_NaN();
  nan.slew = Slew::uniform(std::numeric_limits<double>::infinity());
  const Json j = safety_to_json(nan);
  EXPECT_TRUE(j["watchdog_timeout_s"].is_null());
  EXPECT_TRUE(j["slew"].is_null());
  EXPECT_EQ(write_json(safety_to_json(SafetyConfig{})),
            R"({"max_staleness_ms":100.0,"on_starvation":"hold","require_deadman":true,)"
            R"("resume_requires_reclaim":false,"slew":0.75,"watchdog_timeout_s":0.5})");
  // A block with null cannot be read back.
  EXPECT_FALSE(safety_from_value(j).ok());
}

TEST(SafetyConfigJson, RoundTrip) {
  SafetyConfig c;
  // Every field is set to something other than its default, so one that is lost in writing or
  // reading makes the comparison fail.
  c.watchdog_timeout_s = 0.2;
  c.max_staleness_ms = 33.3;
  c.slew = Slew::per_joint({{"a", 0.1}, {"b", 1e-3}});
  c.require_deadman = false;
  c.on_starvation = FailsafeAction::TorqueOff;
  c.resume_requires_reclaim = true;
  // Goes through text, not just the Json value, so 33.3 and 1e-3 must also survive printing and
  // parsing unchanged.
  auto back = safety_from_value(parse(write_json(safety_to_json(c))));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace teleop::safety_test

/*
 * Checks the accessors that read one member of a JSON body: a table runs the same key through all
 * of them, and a second test covers the bare value check and the pointer json_member returns. A
 * value of another type comes back as an empty optional, an absent member as a null pointer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace teleop::json_member_test {
namespace {

// Every accessor on one member: what each of them makes of the value under "k".
TEST(JsonMember, EachAccessorTakesOnlyItsOwnType) {
  struct Case {
    const char* body;
    bool present;
    std::optional<std::string> text;
    std::optional<std::uint64_t> u64;
    // Integers count as numbers too, so 7 fills both u64 and number, while -3 and 2.0 fill number
    // alone.
    std::optional<double> number;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {R"({"k":"abc"})", true, "abc", {}, {}, {}},
      {R"({"k":""})", true, "", {}, {}, {}},
      {R"({"k":7})", true, {}, 7u, 7.0, {}},
      {R"({"k":0})", true, {}, 0u, 0.0, {}},
      {R"({"k":18446744073709551615})", true, {}, 18446744073709551615u, 1.8446744073709552e19, {}},
      {R"({"k":-3})", true, {}, {}, -3.0, {}},
      {R"({"k":2.0})", true, {}, {}, 2.0, {}},  // an integral float is not an integer
      {R"({"k":true})", true, {}, {}, {}, true},
      {R"({"k":false})", true, {}, {}, {}, false},
      {R"({"k":null})", true, {}, {}, {}, {}},
      {R"({"k":[1]})", true, {}, {}, {}, {}},
      {R"({"k":{"k":1}})", true, {}, {}, {}, {}},
      {R"({"K":1})", false, {}, {}, {}, {}},  // keys match byte for byte
      {R"({})", false, {}, {}, {}, {}},
      {R"([["k",1]])", false, {}, {}, {}, {}},  // not an object
      {R"("k")", false, {}, {}, {}, {}},
      {R"(null)", false, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_json(c.body);
    ASSERT_TRUE(read.ok());
    const Json& body = *read;
    // The pointer is what tells a null value from an absent key: for {"k":null} it is set although
    // the four typed accessors all give nothing.
    EXPECT_EQ(json_member(body, "k") != nullptr, c.present);
    EXPECT_EQ(json_string(body, "k"), c.text);
    EXPECT_EQ(json_u64(body, "k"), c.u64);
    EXPECT_EQ(json_number(body, "k"), c.number);
    EXPECT_EQ(json_bool(body, "k"), c.flag);
  }
}

TEST(JsonMember, ValueTestsAndMemberIdentity) {
  // A signed literal is taken as long as it is not negative.
  EXPECT_EQ(json_as_u64(Json(5)), 5u);
  EXPECT_EQ(json_as_u64(Json(-5)), std::nullopt);
  EXPECT_EQ(json_as_u64(Json(5.0)), std::nullopt);
  EXPECT_EQ(json_as_u64(Json("5")), std::nullopt);

  const Json body = {{"a", {{"b", 1}}}};
  const Json* a = json_member(body, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, &body.at("a")) << "the member itself, not a copy";
  EXPECT_EQ(json_u64(*a, "b"), 1u);
}

}  // namespace
}  // namespace teleop::json_member_test

/*
 * Pins how JSON values become recording and conversion-list records, and the exact wording when
 * they do not fit. Each row's text is parsed first, and the reader under test then works on the
 * resulting value. Both readers accept either an object with named members or an array whose
 * elements stand for the fields by position. The last test covers the part of those messages that
 * names the value found.
 */
#include <gtest/gtest.h>

#include <string>

#include "rest/api_records.hpp"

namespace teleop::api_records_test {
namespace {

// Dereferences the parse result without checking it, so each row must hold valid JSON; the
// failures tested here come from the readers.
Json parse(const char* text) { return *read_json(text); }

// Unknown members are ignored, and null or missing members leave a field unset. A duplicate is
// judged by presence, not value, so {"id":null,"recordingId":"b"} still fails. In the array form
// elements are checked in order before the length: [5] reports the integer, while ["a"] gets past
// its first element and reports length 1.
TEST(ApiRecords, RecordingReader) {
  const struct {
    const char* json;
    // In failing rows both expected fields stay empty and are not compared.
    std::optional<std::string> id;
    std::optional<std::string> status;
    const char* error;  // nullptr: read succeeds
  } cases[] = {
      {"null", {}, {}, nullptr},
      {"{}", {}, {}, nullptr},
      {R"({"id":"r1","status":"recording","other":[1]})", "r1", "recording", nullptr},
      {R"({"recordingId":"r2"})", "r2", {}, nullptr},
      {R"({"id":null,"status":null})", {}, {}, nullptr},
      {R"(["r3","stopped"])", "r3", "stopped", nullptr},
      {R"([null,null])", {}, {}, nullptr},
      {R"({"id":"a","recordingId":"b"})", {}, {}, "duplicate field `id`"},
      {R"({"id":null,"recordingId":"b"})", {}, {}, "duplicate field `id`"},
      {R"({"id":5})", {}, {}, "invalid type: integer `5`, expected a string"},
      {R"({"id":-5})", {}, {}, "invalid type: integer `-5`, expected a string"},
      {R"({"status":1.5})", {}, {}, "invalid type: floating point `1.5`, expected a string"},
      {R"({"status":2.0})", {}, {}, "invalid type: floating point `2.0`, expected a string"},
      {R"({"status":1e20})",
       {},
       {},
       "invalid type: floating point `100000000000000000000.0`, expected a string"},
      {R"({"id":true})", {}, {}, "invalid type: boolean `true`, expected a string"},
      {R"({"id":[]})", {}, {}, "invalid type: sequence, expected a string"},
      {R"({"recordingId":{}})", {}, {}, "invalid type: map, expected a string"},
      // Members are met in byte order of their keys: "id" before "status".
      {R"({"status":7,"id":8})", {}, {}, "invalid type: integer `8`, expected a string"},
      {R"("x\"y")", {}, {}, R"(invalid type: string "x\"y", expected struct Recording)"},
      {"7", {}, {}, "invalid type: integer `7`, expected struct Recording"},
      {"false", {}, {}, "invalid type: boolean `false`, expected struct Recording"},
      {"[]", {}, {}, "invalid length 0, expected struct Recording with 2 elements"},
      {R"(["a"])", {}, {}, "invalid length 1, expected struct Recording with 2 elements"},
      {R"(["a","b","c"])", {}, {}, "invalid length 3, expected fewer elements in array"},
      {R"([5])", {}, {}, "invalid type: integer `5`, expected a string"},
      {R"(["a",5,"c"])", {}, {}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_recording(parse(c.json));
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Compares optionals, so an unset field and an empty string would count as different.
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->status, c.status);
  }
}

// Null is refused here, whereas the recording reader takes it as an empty record. The items
// themselves are not checked, so 3 and null pass through. In the array form the outer array stands
// for the record and its single element is the list: [[1,2]] yields the items 1 and 2.
TEST(ApiRecords, ConversionsReader) {
  const struct {
    const char* json;
    const char* items;  // the conversions as JSON text, or nullptr when the read fails
    const char* error;
  } cases[] = {
      {R"({"conversions":[]})", "[]", nullptr},
      {R"({"conversions":[{"b":1,"a":2},3,null],"next":"x"})", R"([{"a":2,"b":1},3,null])",
       nullptr},
      {R"([[1,2]])", "[1,2]", nullptr},
      {"null", nullptr, "invalid type: null, expected struct Conversions"},
      {R"("c")", nullptr, R"(invalid type: string "c", expected struct Conversions)"},
      {"{}", nullptr, "missing field `conversions`"},
      {R"({"conversion":[]})", nullptr, "missing field `conversions`"},
      {R"({"conversions":null})", nullptr, "invalid type: null, expected a sequence"},
      {R"({"conversions":{}})", nullptr, "invalid type: map, expected a sequence"},
      {"[]", nullptr, "invalid length 0, expected struct Conversions with 1 element"},
      {R"([[],[]])", nullptr, "invalid length 2, expected fewer elements in array"},
      {R"([3,[]])", nullptr, "invalid type: integer `3`, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_conversions(parse(c.json));
    if (c.items == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Compares the list as text, which puts object keys in byte order: {"b":1,"a":2} comes out as
    // {"a":2,"b":1}.
    EXPECT_EQ(write_json(Json(r->conversions)), c.items);
  }
}

// Strings are shown in double quotes with tabs, backslashes and control characters escaped, while
// single quotes stay as they are.
TEST(ApiRecords, FoundValuesAreNamedWithTheirText) {
  EXPECT_EQ(describe_json_kind(Json("tab\there\u0001")), R"(string "tab\there\u{1}")");
  EXPECT_EQ(describe_json_kind(Json("back\\slash 'q'")), R"(string "back\\slash 'q'")");
  EXPECT_EQ(describe_json_kind(Json(0.1)), "floating point `0.1`");
  // The sign of negative zero must survive, although -0.0 compares equal to 0.0.
  EXPECT_EQ(describe_json_kind(Json(-0.0)), "floating point `-0.0`");
  // This is 2^64 - 1, beyond the signed 64-bit range, so it must not turn negative or into a
  // floating point value.
  EXPECT_EQ(describe_json_kind(Json(18446744073709551615ull)), "integer `18446744073709551615`");
}

}  // namespace
}  // namespace teleop::api_records_test

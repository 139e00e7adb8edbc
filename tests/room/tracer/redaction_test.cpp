/*
 * Checks how sensitive data is removed from trace attributes and texts, using tables of inputs and
 * exact outputs. Masking a single value comes first, then cleaning whole attribute sets, where the
 * key decides whether a value is masked, dropped or kept. JSON texts are parsed and cleaned by the
 * same rules at depth, and free text is searched for named values. The default rules drive these
 * steps, so a change to them shows up in several tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "room/tracer/redaction.hpp"

namespace teleop::room::redaction_test {
namespace {

struct MaskCase {
  const char* name;
  std::string text;
  MaskSettings settings;
  std::string expected;
};

// Changes the mode alone, so the other settings stay at the defaults that the by-length rows use.
MaskSettings with_mode(MaskMode mode) {
  MaskSettings s;
  s.mode = mode;
  return s;
}

// By length, nine characters or more keep three at each end and eight or fewer are hidden whole.
// Partial mode lowers the bound to seven, because three plus three would show all of a
// six-character value.
TEST(Redaction, MaskTable) {
  const std::vector<MaskCase> cases = {
      {"12 chars, by length", "abcdefghijkl", {}, "abc***jkl"},
      {"9 chars, by length", "abcdefghi", {}, "abc***ghi"},
      {"8 chars, by length", "abcdefgh", {}, "[REDACTED]"},
      {"empty", "", {}, "[REDACTED]"},
      {"ten digits", "1234567890", {}, "123***890"},
      {"full mode, long", "abcdefghijkl", with_mode(MaskMode::Full), "[REDACTED]"},
      {"partial, 7 chars", "abcdefg", with_mode(MaskMode::Partial), "abc***efg"},
      {"partial, 6 chars", "abcdef", with_mode(MaskMode::Partial), "[REDACTED]"},
      // characters, not bytes: 9 two-byte characters keep three at each end
      {"multi-byte", "ééééééééé", {}, "ééé***ééé"},
      {"multi-byte, 8 chars", "日本語日本語日本", {}, "[REDACTED]"},
      {"mixed widths", "a€b€c€d€e€", {}, "a€b***€e€"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_value(c.text, c.settings), c.expected) << c.name;
}

TEST(Redaction, SanitizeMasksDropsAndKeeps) {
  // Values of other types under a sensitive key are masked through their text and come back as
  // strings: 1234567890 becomes 123***890, and true, only four characters long, becomes
  // [REDACTED]. The excluded keys method and transportId disappear altogether.
  const TraceAttributes in{
      {"Token", std::string("abcdefghijkl")},
      {"password", std::string("12345678")},
      {"secret", std::string("")},
      {"id", std::int64_t{1234567890}},
      {"ID", true},
      {"method", std::string("produce")},
      {"transportId", std::string("t-1")},
      {"peerId", std::string("peer-1")},
      {"apiKey", TraceJson{"{\"a\":\"b-not-parsed\"}"}},
      {"count", std::int64_t{7}},
      {"ratio", 0.5},
  };
  const TraceAttributes out = sanitize_attributes(in, default_redaction_rules());
  // The apiKey JSON is masked as raw text without being parsed: its first three characters {"a and
  // last three d"} remain, and the value stays a TraceJson although it is no longer valid JSON.
  const TraceAttributes expected{
      {"Token", std::string("abc***jkl")},
      {"password", std::string("[REDACTED]")},
      {"secret", std::string("[REDACTED]")},
      {"id", std::string("123***890")},
      {"ID", std::string("[REDACTED]")},
      {"peerId", std::string("peer-1")},
      {"apiKey", TraceJson{"{\"a***d\"}"}},
      {"count", std::int64_t{7}},
      {"ratio", 0.5},
  };
  EXPECT_EQ(out, expected);
}

TEST(Redaction, JsonTextsAreCleanedAtEveryDepth) {
  const auto rules = default_redaction_rules();
  struct Case {
    std::string in;
    std::string expected;
  };
  // Cleaned texts are written out again with sorted members, so pw comes before token. An object
  // under a sensitive key is turned into text and masked as a whole: {"p":"else","u":"someone"}
  // keeps {"p and e"}, and the result is a JSON string.
  const std::vector<Case> cases = {
      {R"({"transportId":"t1","state":"new"})", R"({"state":"new"})"},
      {R"({"list":[{"z":1,"ProducerId":"p"}],"ok":true})", R"({"list":[{"z":1}],"ok":true})"},
      // a sensitive member inside a JSON text is masked too
      {R"({"data":{"token":"abcdefghijkl","pw":{"password":"short"}}})",
       R"({"data":{"pw":{"password":"[REDACTED]"},"token":"abc***jkl"}})"},
      {R"({"credential":{"u":"someone","p":"else"}})", R"({"credential":"{\"p***e\"}"})"},
      {R"({"url":"wss://h/?roomId=r&secret=abc&mode=x"})",
       R"({"url":"wss://h/?roomId=r&secret=***&mode=x"})"},
      {"not json {", "not json {"},
  };
  for (const auto& c : cases) {
    // The key response is not sensitive itself, so its text is parsed and cleaned inside instead
    // of being masked as a whole.
    const auto out = sanitize_attributes({{"response", TraceJson{c.in}}}, rules);
    EXPECT_EQ(std::get<TraceJson>(out.at("response")).text, c.expected) << c.in;
  }
  // The plain stripping keeps sensitive members.
  const Json plain =
      strip_excluded_keys(Json::parse(R"({"token":"x","method":"m"})"), rules.excluded_keys);
  EXPECT_EQ(plain, Json::parse(R"({"token":"x"})"));
}

TEST(Redaction, FreeTextsLoseSensitiveValues) {
  const auto rules = default_redaction_rules();
  struct Case {
    std::string in;
    std::string expected;
  };
  // A value becomes *** whatever its length, and it ends at an ampersand, a space or the closing
  // quote. The name must stand as a whole word, so tokens= and mytoken= are left alone, as is a
  // name with no value after it. For Authorization the word Bearer stays and the part after it is
  // hidden.
  const std::vector<Case> cases = {
      {"wss://h/?roomId=r1&peerId=p1&secret=s3cr3t&mode=X",
       "wss://h/?roomId=r1&peerId=p1&secret=***&mode=X"},
      {"refresh failed: access_token=abc def", "refresh failed: access_token=*** def"},
      {R"(reply {"token": "abc", "state": "ok"})", R"(reply {"token": "***", "state": "ok"})"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: Bearer ***"},
      {"bad jwt: eyJhbGci", "bad jwt: ***"},
      {"Meeting State: CONNECTING", "Meeting State: CONNECTING"},
      {"peerId=p1 tokens=3 mytoken=x", "peerId=p1 tokens=3 mytoken=x"},
      {"token", "token"},
      {"token=", "token="},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in, rules), c.expected) << c.in;
}

// The Unicode lower case of the Kelvin sign is an ASCII k. Lower-casing only ASCII bytes would
// leave such a key unmatched and its value unmasked.
TEST(Redaction, KeysMatchOnTheirLowerCasedForm) {
  EXPECT_EQ(lower_key("SessionID"), "sessionid");
  // The literal is split because e is a hex digit: written in one piece, the \xAA escape would
  // swallow it.
  EXPECT_EQ(lower_key("to\xE2\x84\xAA"
                      "en"),
            "token");  // KELVIN SIGN
  const auto out = sanitize_attributes({{"to\xE2\x84\xAA"
                                         "en",
                                         std::string("abcdefghijkl")}},
                                       default_redaction_rules());
  // There is one entry, so begin() finds it without relying on how the output spells the key.
  EXPECT_EQ(std::get<std::string>(out.begin()->second), "abc***jkl");
}

// Doubles print in a short form: 3.0 loses its fraction and 0.1 shows no binary rounding digits.
// NaN and infinity have no JSON number form, so their texts are pinned here too.
TEST(Redaction, ValueTexts) {
  EXPECT_EQ(trace_value_to_text(std::string("a")), "a");
  EXPECT_EQ(trace_value_to_text(TraceJson{"{}"}), "{}");
  EXPECT_EQ(trace_value_to_text(true), "true");
  EXPECT_EQ(trace_value_to_text(std::int64_t{-42}), "-42");
  EXPECT_EQ(trace_value_to_text(3.0), "3");
  EXPECT_EQ(trace_value_to_text(0.1), "0.1");
  EXPECT_EQ(trace_value_to_text(-2.5), "-2.5");
  EXPECT_EQ(trace_value_to_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(trace_value_to_text(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace teleop::room::redaction_test

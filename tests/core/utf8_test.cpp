/*
 * Checks the UTF-8 decoder by table. A row gives the first step at offset 0, the validity of the
 * whole string and its lossy form, so the three functions are held to one reading of the same
 * bytes.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace teleop::utf8_test {
namespace {

TEST(Utf8, StepsValidityAndLossyText) {
  struct Case {
    const char* name;
    std::string text;
    Utf8Step first;  // the step at offset 0
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A sequence that starts well and breaks off is one step: E2 82 has length 2 and becomes one
  // U+FFFD. In E0 80 80 the second byte is already out of range, so only the lead is consumed and
  // the two continuations are replaced singly, three in total.
  const Case cases[] = {
      {"ascii", "a", {'a', 1, true}, true, "a"},
      {"two bytes", "\xC3\xA9", {0xE9, 2, true}, true, "\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC", {0x20AC, 3, true}, true, "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600, 4, true}, true, "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}, true, "\xF4\x8F\xBF\xBF"},
      {"stray continuation", "\x80z", {0xFFFD, 1, false}, false, r + "z"},
      {"byte never in UTF-8", "\xFF", {0xFFFD, 1, false}, false, r},
      {"overlong two bytes", "\xC0\xAF", {0xFFFD, 1, false}, false, r + r},
      {"overlong three bytes", "\xE0\x80\x80", {0xFFFD, 1, false}, false, r + r + r},
      {"surrogate", "\xED\xA0\x80", {0xFFFD, 1, false}, false, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 1, false}, false, r + r + r + r},
      {"truncated at the end", "\xE2\x82", {0xFFFD, 2, false}, false, r},
      {"cut by a lead byte", "\xF0\x9F\xE2\x82\xAC", {0xFFFD, 2, false}, false, r + "\xE2\x82\xAC"},
      {"cut by ascii", "\xE2z", {0xFFFD, 1, false}, false, r + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Step step = utf8_next(c.text, 0);
    EXPECT_EQ(step.code_point, c.first.code_point);
    EXPECT_EQ(step.length, c.first.length);
    EXPECT_EQ(step.valid, c.first.valid);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(utf8_lossy(c.text), c.lossy);
  }
  // Empty text has no step at offset 0, so it stays outside the table.
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_EQ(utf8_lossy(""), "");
}

}  // namespace
}  // namespace teleop::utf8_test

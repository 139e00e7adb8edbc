#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "core/id.hpp"

namespace teleop::text_test {
namespace {

TEST(Text, TrimTakesAsciiSpaceOrTheGivenSetFromBothEnds) {
  struct Case {
    std::string text;
    std::string_view blanks;
    std::string want;
  };
  const Case cases[] = {
      {"  a b \t", kAsciiSpace, "a b"},
      {"\r\n\v\fword\f\v\n\r", kAsciiSpace, "word"},
      {" \t\n", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0"},  // NBSP is not ASCII space
      {"\v a \v", " \t", "\v a \v"},                            // only the given set
      {"//host/path//", "/", "host/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.blanks), c.want) << c.text;
}

TEST(Text, TrimUnicodeTakesUnicodeSpaceButNeverIllFormedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC2\xA0 a \xE3\x80\x80", "a"},    // NBSP, ideographic space
      {"\xE2\x80\x83x\xE2\x80\xA8", "x"},  // em space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {" \xFF ", "\xFF"},                  // ill-formed byte is text
      {" \xE2\x80", "\xE2\x80"},           // truncated sequence is text
      {"\t\n\xC2\x85", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode(in), want) << in;
}

TEST(Text, AsciiCaseFoldsOnlyAToZ) {
  EXPECT_EQ(ascii_lower("HTTP/Ab-\xC3\x89"), "http/ab-\xC3\x89");
  EXPECT_TRUE(ascii_iequals("Location", "lOCATION"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("http", "https"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));
}

TEST(Text, BaseUrlsAreNormalised) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"HTTP://h:8080/", "http://h:8080"},
      {"h.example", "https://h.example"},
      {"wss://h.example/a/", "https://h.example/a"},
      {"\xC2\xA0 http://h \t", "http://h"},
      {"http:///", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_base_url(in), want) << in;
}

TEST(Text, RedactMasksWholeOccurrencesOfASecretLongEnoughToBeOne) {
  struct Case {
    std::string text;
    std::string secret;
    std::string want;
  };
  const std::string token = "9f86d081884c7d65";
  const Case cases[] = {
      {"a " + token + " b " + token, token, "a *** b ***"},
      {"wss://h/?roomId=r&secret=" + token + "&mode=x", token,
       "wss://h/?roomId=r&secret=***&mode=x"},
      {"Bearer " + token + ".", token, "Bearer ***."},
      {token, token, "***"},
      {"(" + token + ")-" + token, token, "(***)-***"},
      // Inside a longer word it is another word: left as it is.
      {"x" + token, token, "x" + token},
      {token + "0", token, token + "0"},
      {token + "_1", token, token + "_1"},
      {token + token, token, token + token},
      {"\xC3\xA9" + token, token, "\xC3\xA9" + token},
      // Exactly 8 characters is long enough; inside words never.
      {"the token initiali was refused", "initiali", "the token *** was refused"},
      {"Meeting initialization error", "initiali", "Meeting initialization error"},
      // A short secret is no credential: masking it would garble the text and show by the
      // masks' places where it was.
      {"join failed: Meeting initialization error: Couldn't connect to server", "e",
       "join failed: Meeting initialization error: Couldn't connect to server"},
      {"x=1", "1", "x=1"},
      {"a tok b", "tok", "a tok b"},
      {"abcdefg", "abcdefg", "abcdefg"},
      {"a****b", "********", "a****b"},
      {"a********b ********", "********", "a********b ***"},  // the mask does not loop
      {"nothing", "", "nothing"},
      {"nothing", "absent-secret", "nothing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact(c.text, c.secret), c.want) << c.text << " / " << c.secret;
  EXPECT_EQ(kSecretMask, "***");
  EXPECT_EQ(kMinRedactedSecret, 8u);
}

TEST(Id, UuidsAreVersionFourAndFresh) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Clock, WallClockMillisecondsAgreeInBothPrecisions) {
  const double before = machine_wall_ms();
  const std::uint64_t whole = wall_clock_ms();
  const double after = machine_wall_ms();
  EXPECT_GT(before, 1.6e12);  // after 2020
  EXPECT_GE(static_cast<double>(whole), std::floor(before));
  EXPECT_LE(static_cast<double>(whole), after);
  EXPECT_LE(before, after);
}

}  // namespace
}  // namespace teleop::text_test

/*
 * Pins the exact text of JSON numbers, the order of keys, what the reader refuses, and the edges
 * of the numeric helpers. Number text is checked three ways: a table of fixed cases, a dense sweep
 * of six-decimal values, and pseudo-random bit patterns, the last two against std::to_chars with a
 * read back. The inputs are fixed or computed from a fixed seed, so a failure repeats on the next
 * run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/numeric.hpp"

namespace teleop::json_numeric_test {
namespace {

TEST(Json, NumberForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},
      {0.5, "0.5"},
      {1700000000.75, "1700000000.75"},
      {0.1, "0.1"},
      {-2.0, "-2.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-07"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
      // Shortest digits, where a non-shortest formatter gives 5.2641540000000004.
      {5.264154, "5.264154"},
      // Integral values keep ".0" up to sixteen digits; the exponent form starts at 1e16.
      {1e15, "1000000000000000.0"},
      {-1e15, "-1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e16, "1.5e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
  };
  // Comparing text rather than values is what tells -0.0 from 0.0.
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.v;
  // Documents and manifests write the same text.
  EXPECT_EQ(write_json(Json{{"x", 5.264154}}), R"({"x":5.264154})");
  EXPECT_EQ(write_json_pretty(OrderedJson{{"x", 5.264154}, {"y", 1e15}}),
            "{\n  \"x\": 5.264154,\n  \"y\": 1000000000000000.0\n}");
}

// Six-decimal values (what rounding to six places gives) against std::to_chars:
// the shortest fixed text, with ".0" on integral values, and reads back exactly.
// 5.264154 and its kind are where a non-shortest formatter goes wrong.
TEST(Json, SixDecimalValuesMatchToChars) {
  const std::int64_t whole_parts[] = {0, 1, 5, 42, 1234, 86399, 1700000000};
  std::size_t checked = 0;
  // Two million cases: each one's texts are written into fixed buffers, not built from
  // temporary strings (allocations the sanitizer build makes slow).
  char text_buf[32];
  char expected_buf[64];
  for (const std::int64_t whole : whole_parts) {
    // Steps of 7 give 142'858 values per whole part; over 7 whole parts and 2 signs, less the 28
    // skipped below, 1'999'984 are checked.
    for (std::int64_t micro = 0; micro < 1'000'000; micro += 7) {
      // 0.000098 would come out as 9.8e-05, which the fixed text below cannot match; zero itself
      // stays in.
      if (whole == 0 && micro != 0 && micro < 100) continue;  // below 1e-4: exponent form
      for (const int sign : {1, -1}) {
        // "[-]<whole>.<micro, six digits>"
        char* end = text_buf;
        // The sign is written on its own because an integer 0 cannot carry it, and -0.0 has to be
        // covered.
        if (sign < 0) *end++ = '-';
        end = std::to_chars(end, text_buf + sizeof text_buf, whole).ptr;
        *end++ = '.';
        std::int64_t digits = micro;
        // Fills from the right and so keeps leading zeros: micro 42 becomes 000042.
        for (int i = 5; i >= 0; --i, digits /= 10) end[i] = static_cast<char>('0' + digits % 10);
        end += 6;
        const std::string_view text(text_buf, static_cast<std::size_t>(end - text_buf));
        double v = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), v);
        // Without a precision this gives the shortest digits that read back exactly; the 2 bytes
        // held back leave room for the ".0" added to integral values.
        auto r = std::to_chars(expected_buf, expected_buf + sizeof expected_buf - 2, v,
                               std::chars_format::fixed);
        if (std::string_view(expected_buf, r.ptr).find('.') == std::string_view::npos) {
          *r.ptr++ = '.';
          *r.ptr++ = '0';
        }
        const std::string_view expected(expected_buf,
                                        static_cast<std::size_t>(r.ptr - expected_buf));
        const std::string got = format_f64(v);
        ASSERT_EQ(got, expected) << text;
        double back = 0.0;
        std::from_chars(got.data(), got.data() + got.size(), back);
        ASSERT_EQ(back, v) << text;
        ++checked;
      }
    }
  }
  // Keeps the test from passing on a loop that skipped nearly everything.
  EXPECT_GT(checked, 1'000'000u);
}

// Any double: the same significant digits as std::to_chars's shortest form, read
// back exactly.
TEST(Json, AnyDoubleHasToCharsShortestDigits) {
  // Cuts a number down to its significant digits so that different layouts compare equal: 0.00012
  // and 1.2e-04 both give 12, and 100.0 and 1e+02 both give 1.
  auto digits_of = [](std::string_view text) {
    std::string d;
    for (char c : text) {
      if (c == 'e') break;
      if (c >= '0' && c <= '9') d += c;
    }
    const auto first = d.find_first_not_of('0');
    d = first == std::string::npos ? "0" : d.substr(first);
    const auto last = d.find_last_not_of('0');
    // For zero, last is npos and last + 1 wraps to 0, so the result is empty on both sides.
    return d.substr(0, last + 1);
  };
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200'000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double v = std::bit_cast<double>(state);
    // Infinities and NaN are written as null, which has no digits to compare.
    if (!std::isfinite(v)) continue;
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string got = format_f64(v);
    ASSERT_EQ(digits_of(got), digits_of(std::string_view(buf, r.ptr - buf))) << got;
    double back = 0.0;
    std::from_chars(got.data(), got.data() + got.size(), back);
    // The digits say nothing of sign or exponent; reading the text back catches an error in
    // either.
    ASSERT_EQ(back, v) << got;
  }
}

TEST(Json, ObjectKeysInByteOrder) {
  Json j;
  j["type"] = "x";
  j["timestamp"] = 1.0;
  j["id"] = "a";
  j["bytesReceived"] = 3u;
  j["Zed"] = 0;
  EXPECT_EQ(write_json(j), R"({"Zed":0,"bytesReceived":3,"id":"a","timestamp":1.0,"type":"x"})");
}

TEST(Json, WriteNeverThrowsOnInvalidUtf8) {
  // The literal is split because \xffb would be read as one hex escape.
  Json j = std::string(
      "a\xff"
      "b");
  // The stray byte becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(write_json(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, ReadRejectsBadInput) {
  struct Case {
    std::string text;
    JsonReadErrorKind kind;
    // Set for the two repeated-key cases, since by default a repeat is accepted.
    bool dup = false;
  } cases[] = {
      {"", JsonReadErrorKind::Syntax},
      {"{", JsonReadErrorKind::Syntax},
      {"{} x", JsonReadErrorKind::Syntax},
      {std::string("{}\0x", 4), JsonReadErrorKind::Syntax},  // trailing data behind a NUL
      {std::string("1\0", 2), JsonReadErrorKind::Syntax},
      {"\xEF\xBB\xBF{}", JsonReadErrorKind::Syntax},
      {"\"\xff\"", JsonReadErrorKind::Syntax},
      {R"({"a":1,"a":2})", JsonReadErrorKind::DuplicateKey, true},
      {R"({"x":{"a":1,"b":{"a":2},"a":3}})", JsonReadErrorKind::DuplicateKey, true},
      {std::string(129, '[') + std::string(129, ']'), JsonReadErrorKind::TooDeep},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text, {.reject_duplicate_keys = c.dup});
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(Json, ReadAcceptsDepthLimitAndRepeatsWhenAllowed) {
  auto deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(read_json(deep).ok());
  auto r = read_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(r.ok());
  // The last value wins.
  EXPECT_EQ((*r)["a"], 2);
  // The same key in sibling objects is no repeat; each object has its own set of names.
  auto nested = read_json(R"({"a":{"k":1},"b":{"k":2}})", {.reject_duplicate_keys = true});
  EXPECT_TRUE(nested.ok());
  // A huge nesting is refused without recursion trouble.
  EXPECT_FALSE(read_json(std::string(100000, '[')).ok());
}

TEST(Numeric, SaturatingConversions) {
  EXPECT_EQ(secs_to_us(1.5), 1'500'000u);
  EXPECT_EQ(secs_to_us(-1.0), 0u);
  EXPECT_EQ(secs_to_us(std::nan("")), 0u);
  EXPECT_EQ(secs_to_us(1e300), std::numeric_limits<std::uint64_t>::max());
  // This is 2^64 microseconds, one past the largest value.
  EXPECT_EQ(secs_to_us(18446744073709.551616), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e12), std::numeric_limits<std::int32_t>::min());
  // Fractions are cut toward zero on both sides, not rounded or floored.
  EXPECT_EQ(saturating_cast<std::int32_t>(2.9), 2);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
}

TEST(Numeric, HashesAndLease) {
  EXPECT_EQ(fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(fnv1a64("a"), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(format_lease(0xabc), "00000abc");
  EXPECT_EQ(parse_lease(Json("00000abc")), 0xabcu);
  EXPECT_EQ(parse_lease(Json(4294967295u)), 0xFFFFFFFFu);
  // 2^32, one past what a 32-bit lease holds.
  EXPECT_FALSE(parse_lease(Json(4294967296u)));
  EXPECT_FALSE(parse_lease(Json(-1)));
  // Text must have the shape format_lease writes: eight digits, lower case.
  EXPECT_FALSE(parse_lease(Json("00000ABC")));
  EXPECT_FALSE(parse_lease(Json("abc")));
  EXPECT_FALSE(parse_lease(Json(1.0)));
}

}  // namespace
}  // namespace teleop::json_numeric_test

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "core/numeric.hpp"

namespace teleop {
namespace {

TEST(Json, NumberForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},    {0.5, "0.5"},           {1700000000.75, "1700000000.75"},
      {0.1, "0.1"},        {-2.0, "-2.0"},         {1e16, "1e+16"},
      {1.5e-7, "1.5e-07"}, {std::nan(""), "null"}, {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.v;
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
  Json j = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(write_json(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, ReadRejectsBadInput) {
  struct Case {
    std::string text;
    JsonReadErrorKind kind;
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
  EXPECT_EQ((*r)["a"], 2);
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
  EXPECT_EQ(secs_to_us(18446744073709.551616), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e12), std::numeric_limits<std::int32_t>::min());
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
  EXPECT_FALSE(parse_lease(Json(4294967296u)));
  EXPECT_FALSE(parse_lease(Json(-1)));
  EXPECT_FALSE(parse_lease(Json("00000ABC")));
  EXPECT_FALSE(parse_lease(Json("abc")));
  EXPECT_FALSE(parse_lease(Json(1.0)));
}

}  // namespace
}  // namespace teleop

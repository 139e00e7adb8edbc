/*
 * Hashes bytes, prints them as hex and converts 32-bit lease values to and from text. parse_lease
 * takes a JSON value, passing strings to parse_lease_text and range-checking integers itself.
 */
#include "core/numeric.hpp"

#include <openssl/evp.h>

#include <cstdio>

namespace teleop {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0xF]);
  }
  return s;
}

std::string format_lease(std::uint32_t lease) {
  // Eight digits and the terminator; 42 becomes "0000002a".
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", lease);
  return std::string(buf, 8);
}

std::optional<std::uint32_t> parse_lease_text(std::string_view text) {
  // The exact length rules out short forms and prefixes, and eight digits of four bits fill 32
  // bits without overflow.
  if (text.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
    // Each digit shifts the earlier ones up: "0000002a" ends as 2 * 16 + 10 = 42.
    v = (v << 4) | d;
  }
  return v;
}

std::optional<std::uint32_t> parse_lease(const Json& value) {
  if (value.is_string()) return parse_lease_text(value.get_ref<const std::string&>());
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  // Covers integers stored as signed, where negatives give none.
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace teleop

// Numeric helpers: saturating conversions from doubles, hashing and lease texts.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.hpp"

namespace teleop {

// Converts a double to an integer type, truncating toward zero. NaN gives 0,
// values below the type's range give its minimum, values above give its maximum.
// A NaN or out-of-range double never reaches a plain integer cast.
template <class I>
constexpr I saturating_cast(double v) noexcept {
  static_assert(std::is_integral_v<I>);
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // 2^digits is exactly representable and is one past the maximum.
  // (max / 2 + 1) x 2 rather than std::ldexp, which is not constexpr under clang.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Seconds of a clock reading to a wire stamp in microseconds: seconds x 1,000,000
// truncated toward zero; negative values and NaN give 0, 2^64 or more gives 2^64 - 1.
constexpr std::uint64_t secs_to_us(double seconds) noexcept {
  return saturating_cast<std::uint64_t>(seconds * 1'000'000.0);
}

// Milliseconds (f64) to microseconds with the same saturation.
constexpr std::uint64_t ms_to_us(double ms) noexcept {
  return saturating_cast<std::uint64_t>(ms * 1'000.0);
}

// FNV-1a over bytes.
constexpr std::uint32_t fnv1a32(std::string_view bytes) noexcept {
  std::uint32_t h = 0x811C9DC5u;
  for (char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x01000193u;
  }
  return h;
}
constexpr std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x00000100000001B3ull;
  }
  return h;
}

// SHA-256 of bytes (OpenSSL).
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal text of bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Lease values travel as exactly eight lower-case hexadecimal digits ("{:08x}").
std::string format_lease(std::uint32_t lease);
// Accepts the eight-digit lower-case text or a JSON unsigned number below 2^32.
std::optional<std::uint32_t> parse_lease(const Json& value);
std::optional<std::uint32_t> parse_lease_text(std::string_view text);

}  // namespace teleop

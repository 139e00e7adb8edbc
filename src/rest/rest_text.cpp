/*
 * Steps through UTF-8 by decoded length, so counting and cutting agree on what a character is.
 */
#include "rest/rest_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/utf8.hpp"

namespace teleop {

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += utf8_next(text, pos).length;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  // An n past the end returns the whole text.
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) pos += utf8_next(text, pos).length;
  return text.substr(0, pos);
}

}  // namespace teleop

#include "rest/rest_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/utf8.hpp"

namespace teleop {
namespace {

bool is_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

constexpr std::string_view kRedacted = "[redacted]";

}  // namespace

std::string_view trim_space(std::string_view text) noexcept {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = utf8_next(text, pos);
    if (!step.valid || !is_white_space(step.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + step.length;
    }
    pos += step.length;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += utf8_next(text, pos).length;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) pos += utf8_next(text, pos).length;
  return text.substr(0, pos);
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kRedacted);
    pos += kRedacted.size();
  }
  return text;
}

}  // namespace teleop

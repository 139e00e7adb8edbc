// Walking UTF-8 text: the one place that decides what a well-formed sequence is.
//
// Well-formed means the Unicode definition: no overlong forms, no surrogates, nothing
// above U+10FFFF, no stray continuation bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace teleop {

// One step through UTF-8 text.
struct Utf8Step {
  std::uint32_t code_point = 0;  // U+FFFD when the bytes are ill-formed
  std::size_t length = 0;        // the sequence, or its maximal ill-formed prefix (at least 1)
  bool valid = false;
};

// The sequence that starts at text[pos]; pos must be inside the text.
Utf8Step utf8_next(std::string_view text, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;

// The text with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A text in debugging notation: in double quotes, with quotes, backslashes and control
// characters escaped (\n, \0, \u{1b}); invalid UTF-8 shows as \u{fffd}.
std::string debug_quoted(std::string_view text);

}  // namespace teleop

// Text helpers of the REST client: trimming, quoting, numbers and keeping the token out.
#pragma once

#include "core/utf8.hpp"

#include <string>
#include <string_view>

namespace teleop {

// The text without white space (Unicode's White_Space) at either end. Ill-formed UTF-8
// counts as text, never as space.
std::string_view trim_space(std::string_view text) noexcept;

// Unicode characters (scalar values) in the text; an ill-formed byte counts as one.
std::size_t count_chars(std::string_view text) noexcept;
// The first n characters of the text.
std::string_view first_chars(std::string_view text, std::size_t n) noexcept;

// The text with every occurrence of the secret replaced by "[redacted]". Secrets shorter
// than four bytes are left alone (they would cut up ordinary words).
std::string redact(std::string text, std::string_view secret);

}  // namespace teleop

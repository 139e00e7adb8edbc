// Text helpers of the REST client: counting and cutting characters.
#pragma once

#include "core/utf8.hpp"

#include <string>
#include <string_view>

namespace teleop {

// Unicode characters (scalar values) in the text; an ill-formed byte counts as one.
std::size_t count_chars(std::string_view text) noexcept;
// The first n characters of the text.
std::string_view first_chars(std::string_view text, std::size_t n) noexcept;

}  // namespace teleop

// Small text helpers every layer shares: trimming, ASCII letter case, base URLs and
// keeping a secret out of anything shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace teleop {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The text without any of `blanks` at either end (ASCII white space unless told).
std::string_view trim(std::string_view text, std::string_view blanks = kAsciiSpace) noexcept;

// Unicode's White_Space property.
bool is_unicode_space(std::uint32_t code_point) noexcept;

// The text without Unicode white space at either end. Ill-formed UTF-8 counts as text,
// never as space.
std::string_view trim_unicode(std::string_view text) noexcept;

// The text with A-Z as a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);

// Equal but for the letter case of A-Z.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// A base URL as "{scheme}://{rest}": white space trimmed at both ends, the scheme http
// when the text names http in any letter case and https otherwise (also when none is
// given), leading and trailing "/" of the rest removed. Nothing when the rest is empty.
std::optional<std::string> normalize_base_url(std::string_view text);

// What stands where a secret was.
inline constexpr std::string_view kSecretMask = "***";

// The shortest secret `redact` looks for: a shorter text is no credential, and masking it
// wherever it occurs would garble the message and show by the masks' places what it was.
inline constexpr std::size_t kMinRedactedSecret = 8;

// The text with every whole occurrence of the secret replaced by kSecretMask: one not
// inside a word (no ASCII letter, digit, '_' or non-ASCII byte right before or after it).
// A secret shorter than kMinRedactedSecret leaves the text as it is; code that puts a secret
// into a text (a URL, a header) keeps it out of messages itself.
std::string redact(std::string text, std::string_view secret);

}  // namespace teleop

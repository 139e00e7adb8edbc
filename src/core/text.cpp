/*
 * Trims, compares and rewrites short texts as bytes. The trims return views into the caller's
 * buffer, so a result must not outlive the text passed in; the functions that change bytes return
 * strings of their own. Base URL normalising builds on both trims and the case-blind comparison,
 * and Unicode trimming takes its steps from utf8_next.
 */
#include "core/text.hpp"

#include "core/utf8.hpp"

namespace teleop {

std::string_view trim(std::string_view text, std::string_view blanks) noexcept {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool is_unicode_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) noexcept {
  // These starting values make a text of nothing but space end with begin >= end, which gives the
  // empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = utf8_next(text, pos);
    if (!step.valid || !is_unicode_space(step.code_point)) {
      if (begin == text.size()) begin = pos;
      // Moves on with each non-space character, so space between words stays inside the result.
      end = pos + step.length;
    }
    pos += step.length;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> normalize_base_url(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  std::string scheme = "https";
  std::string_view rest = t;
  if (const auto sep = t.find("://"); sep != std::string_view::npos) {
    if (ascii_iequals(t.substr(0, sep), "http")) scheme = "http";
    rest = t.substr(sep + 3);
  }
  rest = trim(rest, "/");
  if (rest.empty()) return std::nullopt;
  return scheme + "://" + std::string(rest);
}

namespace {

// Whether the byte belongs to a word: an ASCII letter or digit, '_', or a byte of a
// multi-byte UTF-8 character (a letter of another script, as far as a mask is concerned).
bool word_byte(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b >= 0x80;
}

}  // namespace

std::string redact(std::string text, std::string_view secret) {
  // The minimum length also rules out an empty secret, which find would match at every position.
  if (secret.size() < kMinRedactedSecret) return text;
  for (std::size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos;) {
    const std::size_t end = pos + secret.size();
    const bool whole =
        (pos == 0 || !word_byte(text[pos - 1])) && (end == text.size() || !word_byte(text[end]));
    if (!whole) {
      // One byte on, not the whole length: a whole occurrence may overlap the one just rejected.
      ++pos;
      continue;
    }
    text.replace(pos, secret.size(), kSecretMask);
    // Continues after the mask, so inserted text is not searched again.
    pos += kSecretMask.size();
  }
  return text;
}

}  // namespace teleop

/*
 * Decodes UTF-8 one sequence at a time and builds validation, repair and quoting on that single
 * step. Each loop advances by the returned length, which is at least 1 even for ill-formed bytes,
 * so it comes to an end. The loops check the position first, because utf8_next reads the lead byte
 * unchecked.
 */
#include "core/utf8.hpp"

#include <charconv>

namespace teleop {

Utf8Step utf8_next(std::string_view text, std::size_t pos) noexcept {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  std::uint32_t cp = 0;
  unsigned char lo = 0x80;  // range of the second byte; later bytes are always 80..BF
  unsigned char hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= text.size()) return {kReplacement, k, false};
    const unsigned char b = byte(k);
    // The offending byte is left out of the length and read again as a possible lead: E2 82 41
    // gives an ill-formed step of 2, then "A".
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {kReplacement, k, false};
    // Six bits per byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_next(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_next(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = utf8_next(text, pos);
    const std::uint32_t cp = step.code_point;
    // Tested first, since the U+FFFD of an ill-formed step would otherwise reach the last branch
    // and copy the raw bytes.
    if (!step.valid) {
      out += "\\u{fffd}";
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      // Values here stay at or below 0x9F, two hex digits at most, so the conversion cannot run
      // out of room.
      char hex[8];
      auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
      out += "\\u{";
      out.append(hex, static_cast<std::size_t>(r.ptr - hex));
      out += "}";
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  out += "\"";
  return out;
}

}  // namespace teleop

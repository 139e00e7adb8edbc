#include "room/signaling/redact.hpp"

#include <algorithm>
#include <cstdint>

namespace teleop::room {
namespace {

// Length of the UTF-8 white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  const std::uint32_t cp = ((c & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
  if ((c & 0xf0) != 0xe0) return 0;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
      cp == 0x202f || cp == 0x205f || cp == 0x3000) {
    return 3;
  }
  return 0;
}

}  // namespace

std::string redact_secret(std::string_view text) {
  static constexpr std::string_view kKey = "secret=";
  std::string out;
  out.reserve(text.size());
  while (true) {
    const auto at = text.find(kKey);
    if (at == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, at + kKey.size());
    out += "***";
    text.remove_prefix(at + kKey.size());
    std::size_t i = 0;
    while (i < text.size() && text[i] != '&' && white_space_at(text.substr(i)) == 0) ++i;
    text.remove_prefix(i);
  }
}

std::string redact_message(std::string_view text) {
  std::string out = redact_secret(text);
  // JSON string values of the credential keys; a value ends at an unescaped quote.
  for (std::string_view key :
       {std::string_view("\"password\":\""), std::string_view("\"credential\":\"")}) {
    std::size_t at = 0;
    while ((at = out.find(key, at)) != std::string::npos) {
      const std::size_t start = at + key.size();
      std::size_t end = start;
      while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
      end = std::min(end, out.size());
      out.replace(start, end - start, "***");
      at = start + 3;
    }
  }
  // SDP: "a=ice-pwd:" up to the end of its line (or of the JSON string holding it).
  static constexpr std::string_view kIcePwd = "a=ice-pwd:";
  std::size_t at = 0;
  while ((at = out.find(kIcePwd, at)) != std::string::npos) {
    const std::size_t start = at + kIcePwd.size();
    std::size_t end = start;
    while (end < out.size() && out[end] != '\r' && out[end] != '\n' && out[end] != '"' &&
           out[end] != '\\') {
      ++end;
    }
    out.replace(start, end - start, "***");
    at = start + 3;
  }
  return out;
}

std::string redact_token(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(token, at)) != std::string_view::npos;
       at = hit + token.size()) {
    out.append(text.substr(at, hit - at));
    out += "***";
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace teleop::room

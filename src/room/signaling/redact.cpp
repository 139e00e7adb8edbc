#include "room/signaling/redact.hpp"

#include <algorithm>
#include <cstdint>

#include "core/utf8.hpp"

namespace teleop::room {
namespace {

// Whether a UTF-8 white-space character starts at text[pos].
bool white_space_at(std::string_view text, std::size_t pos) {
  const Utf8Step step = utf8_next(text, pos);
  return step.valid && is_unicode_space(step.code_point);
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
    out += kSecretMask;
    text.remove_prefix(at + kKey.size());
    std::size_t i = 0;
    while (i < text.size() && text[i] != '&' && !white_space_at(text, i)) ++i;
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
      out.replace(start, end - start, kSecretMask);
      at = start + kSecretMask.size();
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
    out.replace(start, end - start, kSecretMask);
    at = start + kSecretMask.size();
  }
  return out;
}

}  // namespace teleop::room

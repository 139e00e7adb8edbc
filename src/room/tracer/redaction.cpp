/*
 * Masks sensitive values and removes excluded keys from trace attributes, JSON and free text.
 * sanitize_attributes is the widest entry: it decides by the attribute's key first, then passes
 * JSON that parses to a recursive walk and plain strings to a text scanner, which the walk also
 * uses for strings it meets. Keys are brought to lower case before they are looked up in the
 * rules, so the key sets must hold lower-case names. The functions keep no state between calls and
 * return new values, leaving their input unchanged.
 */
#include "room/tracer/redaction.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>

namespace teleop::room {
namespace {

// UTF-8 continuation bytes have the bit form 10xxxxxx; the other bytes each start a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Byte offset of the character with index `index` (text.size() past the end).
std::size_t byte_offset(std::string_view text, std::size_t index) {
  // Cutting at these offsets keeps a multi-byte character whole.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == index) return i;
    ++seen;
  }
  return text.size();
}

// '_' and '-' count as word characters, so "access_token" is read as one key.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool ends_value(char c) {
  // '=' and ':' do not end a value, so "token=ab:c==" is masked as a whole.
  switch (c) {
    case '&':
    case ',':
    case ';':
    case '"':
    case '\'':
    case '}':
    case ']':
    case ')':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v':
      return true;
    default:
      return false;
  }
}

// A free-text key such as "access_token" or "Session-Id" as matched against the key set.
std::string text_key(std::string_view word) {
  std::string out;
  // "Session-Id" and "session_id" both become "sessionid".
  for (const char c : lower_key(word)) {
    if (c != '_' && c != '-') out += c;
  }
  return out;
}

}  // namespace

const TraceKeySet& sensitive_trace_keys() {
  // Entries need to be lower case without '_' or '-', because text_key removes both before the
  // lookup.
  static const TraceKeySet keys{
      "token",     "jwt",          "apikey",           "authtoken",   "secret",
      "sessionid", "password",     "credential",       "accesstoken", "refreshtoken",
      "id",        "signalingurl", "signalingbaseurl", "securekey"};
  return keys;
}

const TraceKeySet& excluded_trace_keys() {
  static const TraceKeySet keys{"consumerid", "producerid", "transportid", "method"};
  return keys;
}

RedactionRules default_redaction_rules() {
  return {sensitive_trace_keys(), excluded_trace_keys(), MaskSettings{}};
}

std::string lower_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN lower-cases to 'k'
      out += 'k';
      // The sign takes three bytes: two are skipped here and the loop's own step skips the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string mask_value(std::string_view text, const MaskSettings& settings) {
  const std::size_t n = char_count(text);
  bool partial = false;
  switch (settings.mode) {
    case MaskMode::Full:
      partial = false;
      break;
    case MaskMode::ByLength:
      partial = n > settings.min_length;
      break;
    default:
      partial = true;
      break;
  }
  // More than twice keep is required so that head and tail cannot overlap or show the whole value.
  // With keep at 4, eight characters give "[REDACTED]", while nine show the first and last four
  // around the replacement.
  if (partial && n > 2 * settings.keep) {
    const std::size_t head_end = byte_offset(text, settings.keep);
    const std::size_t tail_start = byte_offset(text, n - settings.keep);
    std::string out(text.substr(0, head_end));
    out += settings.replacement;
    out += text.substr(tail_start);
    return out;
  }
  return "[REDACTED]";
}

Json strip_excluded_keys(const Json& value, const TraceKeySet& excluded) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(strip_excluded_keys(item, excluded));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      if (excluded.contains(lower_key(key))) continue;
      out[key] = strip_excluded_keys(member, excluded);
    }
    return out;
  }
  return value;
}

Json redact_json(const Json& value, const RedactionRules& rules) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(redact_json(item, rules));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      const std::string lk = lower_key(key);
      // Exclusion is tested before sensitivity, so a key in both sets disappears instead of being
      // masked.
      if (rules.excluded_keys.contains(lk)) continue;
      if (rules.sensitive_keys.contains(lk)) {
        // A member that is not a string is masked as one piece of serialised text, so an object
        // under "token" comes out as a string and its inner keys do not show as structure.
        out[key] = mask_value(
            member.is_string() ? member.get_ref<const std::string&>() : write_json(member),
            rules.mask);
      } else {
        out[key] = redact_json(member, rules);
      }
    }
    return out;
  }
  // A string under an ordinary key can still carry something like "token=abc", so it goes through
  // the text scan.
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>(), rules);
  return value;
}

std::string redact_text(std::string_view text, const RedactionRules& rules) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Keys are compared as whole words: "mytoken=x" is looked up as "mytoken" and does not match
    // "token".
    const bool word_start = is_word_char(text[i]) && (i == 0 || !is_word_char(text[i - 1]));
    if (!word_start) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_word_char(text[j])) ++j;
    out += text.substr(i, j - i);
    if (text_key(text.substr(i, j - i)) == "bearer" && j + 1 < text.size() && text[j] == ' ' &&
        !ends_value(text[j + 1])) {
      // "Bearer <credential>" of an authorisation header
      std::size_t end = j + 1;
      while (end < text.size() && !ends_value(text[end])) ++end;
      // "Bearer abc, x" becomes "Bearer ***, x". The word itself was copied above in its original
      // case.
      out += " ***";
      i = end;
      continue;
    }
    if (!rules.sensitive_keys.contains(text_key(text.substr(i, j - i)))) {
      i = j;
      continue;
    }
    // key, an optional closing quote, spaces, '=' or ':', spaces, an optional opening quote
    std::size_t k = j;
    // The closing quote belongs to keys in JSON-like text such as "token": "abc".
    if (k < text.size() && (text[k] == '"' || text[k] == '\'')) ++k;
    while (k < text.size() && text[k] == ' ') ++k;
    // A key without a separator, as in "token expired", is ordinary text, and the scan goes on
    // right after the word.
    if (k >= text.size() || (text[k] != '=' && text[k] != ':')) {
      i = j;
      continue;
    }
    ++k;
    while (k < text.size() && text[k] == ' ') ++k;
    char quote = 0;
    // A quoted value runs to the same quote character, so spaces and commas inside it are masked
    // too; if that quote never comes, the rest of the text is masked.
    if (k < text.size() && (text[k] == '"' || text[k] == '\'')) quote = text[k++];
    std::size_t end = k;
    if (quote != 0) {
      while (end < text.size() && text[end] != quote) ++end;
    } else {
      while (end < text.size() && !ends_value(text[end])) ++end;
    }
    // Separator, spaces and opening quote are copied as written, so the masked text keeps its
    // layout.
    out += text.substr(j, k - j);
    // An empty value gets no stars, so "token=&x" stays as it is.
    if (end > k) out += "***";
    // The scan resumes at the terminator, which is then copied like other text: "token=abc&id=7"
    // becomes "token=***&id=***".
    i = end;
  }
  return out;
}

std::string trace_value_to_text(const TraceValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, TraceJson>) {
          return v.text;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return std::to_string(v);
        } else {
          if (std::isnan(v)) return "NaN";
          if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
          // Fixed notation has no exponent, so the text can be long: the largest double has 309
          // digits and the smallest needs 324 decimals. 400 bytes hold either with its sign.
          std::array<char, 400> buf{};
          const auto r =
              std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
          return std::string(buf.data(), r.ptr);
        }
      },
      value);
}

TraceAttributes sanitize_attributes(const TraceAttributes& attributes,
                                    const RedactionRules& rules) {
  TraceAttributes out;
  for (const auto& [key, value] : attributes) {
    const std::string lk = lower_key(key);
    if (rules.excluded_keys.contains(lk)) continue;
    if (rules.sensitive_keys.contains(lk)) {
      if (const auto* json = std::get_if<TraceJson>(&value)) {
        // The value stays a TraceJson although "[REDACTED]" is not valid JSON; trace_value_to_json
        // then falls back to a string.
        out.emplace(key, TraceJson{mask_value(json->text, rules.mask)});
      } else {
        // Numbers and booleans under a sensitive key turn into masked strings.
        out.emplace(key, mask_value(trace_value_to_text(value), rules.mask));
      }
      continue;
    }
    if (const auto* json = std::get_if<TraceJson>(&value)) {
      auto parsed = read_json(json->text);
      if (parsed) {
        out.emplace(key, TraceJson{write_json(redact_json(*parsed, rules))});
      } else {
        // JSON that does not parse is scanned as free text, so "key: value" pairs in it are still
        // masked.
        out.emplace(key, TraceJson{redact_text(json->text, rules)});
      }
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      out.emplace(key, redact_text(*text, rules));
    } else {
      // Booleans and numbers under ordinary keys pass through unchanged.
      out.emplace(key, value);
    }
  }
  return out;
}

}  // namespace teleop::room

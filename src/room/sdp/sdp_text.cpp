/*
 * Splits SDP text into lines and words, parses decimal numbers, and writes the session part and
 * the ICE lines of a description. The splitters return views into the text they are given, so that
 * text must outlive their results. The writers pass text values from the JSON through
 * check_sdp_value, which refuses a bad value instead of escaping it, and append a line only after
 * its values have passed. On an error they return at once and leave earlier lines in the caller's
 * string.
 */
#include "room/sdp/sdp_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"

namespace teleop::room {
namespace {

bool is_space(char c) { return kAsciiSpace.find(c) != std::string_view::npos; }

// Besides the listed characters, the run 0x3A to 0x40 (: ; < = > ? @) is left out, so '.' (0x2E)
// fits and '=' (0x3D) does not.
bool is_token_char(unsigned char c) {
  if (c < 0x21 || c > 0x7E) return false;
  switch (c) {
    case '"':
    case '(':
    case ')':
    case ',':
    case '/':
    case '[':
    case '\\':
    case ']':
      return false;
    default:
      return !(c >= 0x3A && c <= 0x40);
  }
}

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Why `value` does not fit `kind`, or empty when it fits.
std::string fault_of(std::string_view value, SdpValue kind) {
  if (value.empty()) return "empty";
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character below; unsigned, it reaches the Text case and fits.
    const auto c = static_cast<unsigned char>(value[i]);
    // Comes before the switch so that it holds for every kind: a CR or LF would end the line and
    // let the rest of the value start a new one.
    if (c < 0x20 || c == 0x7F) return fmt::format("control character 0x{:02x} at {}", c, i);
    bool fits = true;
    switch (kind) {
      case SdpValue::Token:
        fits = is_token_char(c);
        break;
      case SdpValue::IceChars:
        fits = is_alnum(c) || c == '+' || c == '/';
        break;
      case SdpValue::Address:
        fits = is_alnum(c) || c == '.' || c == ':' || c == '-';
        break;
      case SdpValue::Hex:
        // "AB:CD:..." with one colon after every pair but the last
        fits = (i % 3 == 2) ? c == ':' : is_hex(c);
        break;
      case SdpValue::Word:
        fits = c > 0x20 && c < 0x7F;
        break;
      case SdpValue::Text:
        fits = true;
        break;
    }
    if (!fits) return fmt::format("character '{}' not allowed at {}", static_cast<char>(c), i);
  }
  // The loop checks positions only, so a cut-off list is caught by its length: "AB:CD" has 5
  // characters and 5 % 3 is 2, while "AB:" and "AB:C" leave 0 and 1.
  if (kind == SdpValue::Hex && value.size() % 3 != 2) return "not a list of hex pairs";
  return {};
}

}  // namespace

std::vector<std::string_view> sdp_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // After a last LF, start equals the size and the loop ends, so "a\nb\n" gives two lines, while
  // "a\n\nb" gives three, the middle one empty.
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    const auto end = lf == std::string_view::npos ? text.size() : lf;
    lines.push_back(trim(text.substr(start, end - start)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const auto begin = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > begin) out.push_back(text.substr(begin, i - begin));
  }
  return out;
}

// A space at the very end gives an empty second part, not none: "96 " gives {"96", ""}. A tab does
// not split.
std::pair<std::string_view, std::optional<std::string_view>> split_first_space(
    std::string_view text) {
  const auto sp = text.find(' ');
  if (sp == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, sp), text.substr(sp + 1)};
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > max without overflowing. With max 255, "256" reaches v = 25 and d = 6,
    // and 25 > 249 / 10 = 24 refuses it; for "255" the limit is 25 and it passes. max must be at
    // least 9, or max - d could wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // parse_unsigned takes a leading '+' itself, so a second sign as in "-+5" has to be refused
  // here.
  if (text.empty() || text.front() == '+') return std::nullopt;
  constexpr auto kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  const auto v = parse_unsigned(text, negative ? kMaxPos + 1 : kMaxPos);
  if (!v) return std::nullopt;
  // The negative range reaches one further than the positive. That magnitude, 2^63, does not fit
  // in int64_t, so it is returned as INT64_MIN instead of being cast and negated.
  if (negative) return *v == kMaxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(*v);
  return static_cast<std::int64_t>(*v);
}

// Empty text is a fault for every kind, so callers whose value may be absent test for that first.
Status<SdkError> check_sdp_value(std::string_view what, std::string_view value, SdpValue kind) {
  auto fault = fault_of(value, kind);
  if (fault.empty()) return ok_unit;
  return err(SdkError::make(SdkError::Kind::ValidationError,
                            fmt::format("unsafe SDP value for {}: {}", what, fault)));
}

Status<SdkError> write_fingerprint(const Json& dtls_parameters, std::string& out) {
  const Json* list = json_member(dtls_parameters, "fingerprints");
  if (list == nullptr || !list->is_array() || list->empty()) return ok_unit;
  // Starts at the last entry and moves to the first whose algorithm is exactly "sha-256"; only the
  // chosen entry is checked and written.
  const Json* chosen = &list->back();
  for (const auto& entry : *list) {
    if (json_string(entry, "algorithm") == std::optional<std::string>("sha-256")) {
      chosen = &entry;
      break;
    }
  }
  const auto algorithm = json_string(*chosen, "algorithm").value_or("sha-256");
  const auto value = json_string(*chosen, "value").value_or("");
  if (auto r = check_sdp_value("fingerprint algorithm", algorithm, SdpValue::Token); !r) return r;
  // An empty value (a fingerprint entry without one) is written as it stands.
  if (!value.empty()) {
    if (auto r = check_sdp_value("fingerprint", value, SdpValue::Hex); !r) return r;
  }
  out += fmt::format("a=fingerprint:{} {}\r\n", algorithm, value);
  return ok_unit;
}

// The origin user and the mids are written as given, so the caller must pass text that fits;
// add_consumer_section checks its mids as tokens before storing them. This part has to precede the
// first m= line, so that its attributes hold for the whole session.
Status<SdkError> write_session_part(std::string_view origin_user, std::uint64_t version,
                                    const std::vector<std::string_view>& mids,
                                    const Json& ice_parameters, const Json& dtls_parameters,
                                    std::string& out) {
  out += "v=0\r\n";
  out += fmt::format("o={} 10000 {} IN IP4 0.0.0.0\r\n", origin_user, version);
  out += "s=-\r\nt=0 0\r\n";
  out += fmt::format("a=group:BUNDLE {}\r\n", fmt::join(mids, " "));
  out += "a=msid-semantic: WMS *\r\n";
  if (json_bool(ice_parameters, "iceLite") == std::optional<bool>(true)) out += "a=ice-lite\r\n";
  return write_fingerprint(dtls_parameters, out);
}

Status<SdkError> write_ice_lines(const Json& ice_parameters, const Json& ice_candidates,
                                 std::string& out) {
  if (auto ufrag = json_string(ice_parameters, "usernameFragment")) {
    if (auto r = check_sdp_value("ice-ufrag", *ufrag, SdpValue::IceChars); !r) return r;
    out += fmt::format("a=ice-ufrag:{}\r\n", *ufrag);
  }
  if (auto pwd = json_string(ice_parameters, "password")) {
    if (auto r = check_sdp_value("ice-pwd", *pwd, SdpValue::IceChars); !r) return r;
    out += fmt::format("a=ice-pwd:{}\r\n", *pwd);
  }
  // Without a candidate array the list is left open, while an empty array still writes the
  // end-of-candidates line.
  if (!ice_candidates.is_array()) return ok_unit;
  for (const auto& c : ice_candidates) {
    const auto foundation = json_string(c, "foundation").value_or("0");
    const auto protocol = json_string(c, "protocol").value_or("udp");
    const auto priority = json_u64(c, "priority").value_or(0);
    const auto ip = json_string(c, "ip").value_or("127.0.0.1");
    const auto port = json_u64(c, "port").value_or(9);
    const auto type = json_string(c, "type").value_or("host");
    if (auto r = check_sdp_value("candidate foundation", foundation, SdpValue::IceChars); !r) {
      return r;
    }
    if (auto r = check_sdp_value("candidate protocol", protocol, SdpValue::Token); !r) return r;
    if (auto r = check_sdp_value("candidate address", ip, SdpValue::Address); !r) return r;
    if (auto r = check_sdp_value("candidate type", type, SdpValue::Token); !r) return r;
    out += fmt::format("a=candidate:{} 1 {} {} {} {} typ {}\r\n", foundation, protocol, priority,
                       ip, port, type);
  }
  out += "a=end-of-candidates\r\n";
  return ok_unit;
}

}  // namespace teleop::room

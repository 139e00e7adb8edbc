#include "engine/gst/sdp_check.hpp"

#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace teleop::engine::gst {
namespace {

// SDP separates fields by spaces and tabs only.
constexpr std::string_view kFieldSpace = " \t";

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool is_hex_pairs(std::string_view v) {
  // "AB:CD:..." with at least 16 bytes (the shortest digest in use is sha-1's 20).
  std::size_t bytes = 0;
  std::size_t i = 0;
  while (i < v.size()) {
    if (i + 2 > v.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(v[i])) ||
        !std::isxdigit(static_cast<unsigned char>(v[i + 1])))
      return false;
    ++bytes;
    i += 2;
    if (i == v.size()) break;
    if (v[i] != ':') return false;
    ++i;
    if (i == v.size()) return false;
  }
  return bytes >= 16;
}

bool is_number(std::string_view v) {
  if (v.empty()) return false;
  std::uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

}  // namespace

std::optional<std::string> check_sdp_text(std::string_view sdp) {
  if (sdp.substr(0, 2) != "v=") return std::string("the text does not start with \"v=\"");
  std::size_t line_no = 0;
  std::size_t pos = 0;
  bool media = false;
  bool fingerprint = false;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    std::string_view line =
        sdp.substr(pos, end == std::string_view::npos ? sdp.size() - pos : end - pos);
    pos = end == std::string_view::npos ? sdp.size() : end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos)
      return fmt::format("line {} holds a NUL byte", line_no);
    if (line.find('\r') != std::string_view::npos)
      return fmt::format("line {} holds a line break inside its value", line_no);
    if (trim(line, kFieldSpace).empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return fmt::format("line {} is not an SDP line", line_no);
    if (line[0] == 'm') media = true;
    if (line.substr(0, 14) == "a=fingerprint:") {
      auto parts = words(trim(line.substr(14), kFieldSpace));
      if (parts.size() != 2 || !is_hex_pairs(parts[1]))
        return fmt::format("line {} holds an empty or malformed fingerprint", line_no);
      fingerprint = true;
    }
  }
  if (media && !fingerprint) return std::string("no DTLS fingerprint in the description");
  return std::nullopt;
}

std::optional<std::string> check_candidate_text(std::string_view candidate) {
  std::string_view c = candidate;
  if (c.substr(0, 2) == "a=") c.remove_prefix(2);
  if (c.substr(0, 10) == "candidate:") c.remove_prefix(10);
  if (trim(c, kFieldSpace).empty()) return std::nullopt;
  for (char ch : c)
    if (ch == '\r' || ch == '\n' || ch == '\0')
      return std::string("the candidate holds a line break or NUL byte");
  auto w = words(trim(c, kFieldSpace));
  if (w.size() < 8 || !is_number(w[1]) || !is_number(w[3]) || !is_number(w[5]) || w[6] != "typ")
    return std::string(
        "the candidate is not \"<foundation> <component> <transport> <priority> "
        "<address> <port> typ <type>\"");
  return std::nullopt;
}

}  // namespace teleop::engine::gst

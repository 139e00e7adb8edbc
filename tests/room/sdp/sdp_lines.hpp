// SDP texts for the tests, written one line per element.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace teleop::room::test {

// Every line followed by CR LF.
inline std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

// Lines of a text as a list, to compare with line-level messages on a failure.
inline std::string show(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    out += c;
  }
  return out;
}

}  // namespace teleop::room::test

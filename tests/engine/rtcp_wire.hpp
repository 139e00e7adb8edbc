// Writing RTCP by hand for the parser tests: big-endian fields and the common header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace teleop::engine::test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
// The common header for a body of `body` bytes (a multiple of 4); `count` is the report
// count or, for feedback, the format.
inline void header(Bytes& b, std::uint8_t count, std::uint8_t pt, std::size_t body) {
  b.push_back(static_cast<std::uint8_t>(0x80 | count));
  b.push_back(pt);
  put16(b, static_cast<std::uint32_t>(body / 4));
}

}  // namespace teleop::engine::test

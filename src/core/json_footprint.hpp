// What a JSON value costs in memory, roughly: its texts plus a fixed charge per value (the
// value itself and its map node or array slot). Memory bounds on documents a peer sends
// count with this.
#pragma once

#include <cstddef>
#include <vector>

#include "core/json.hpp"

namespace teleop {

inline constexpr std::size_t kJsonValueCharge = sizeof(Json) + 48;

// Walks the value without recursion: the stack holds one entry per open container, so a
// deep value costs no call depth.
inline std::size_t json_footprint(const Json& root) {
  struct Open {
    Json::const_iterator next;
    Json::const_iterator end;
    bool object;
  };
  std::vector<Open> open;
  std::size_t total = 0;
  const auto charge = [&](const Json& value) {
    total += kJsonValueCharge;
    if (value.is_string()) {
      total += value.get_ref<const std::string&>().size();
    } else if (value.is_binary()) {
      total += value.get_binary().size();
    } else if ((value.is_object() || value.is_array()) && !value.empty()) {
      open.push_back(Open{value.cbegin(), value.cend(), value.is_object()});
    }
  };
  charge(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.end) {
      open.pop_back();
      continue;
    }
    const Json& value = *top.next;
    if (top.object) total += top.next.key().size();
    ++top.next;
    charge(value);  // may grow `open`; `top` is not used after this
  }
  return total;
}

}  // namespace teleop

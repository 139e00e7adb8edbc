// The run program's allocator choice: see allocator_setup.hpp.

#include "allocator_setup.hpp"

#include <malloc.h>

#include <array>
#include <string_view>

namespace teleop::tools {

namespace {

// The settings with which glibc stops moving the mmap threshold by itself: each one's
// GLIBC_TUNABLES name and its older environment variable.
struct ThresholdSetting {
  std::string_view tunable;
  const char* variable;
};
constexpr std::array<ThresholdSetting, 4> kThresholdSettings = {{
    {"glibc.malloc.mmap_threshold", "MALLOC_MMAP_THRESHOLD_"},
    {"glibc.malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_"},
    {"glibc.malloc.top_pad", "MALLOC_TOP_PAD_"},
    {"glibc.malloc.mmap_max", "MALLOC_MMAP_MAX_"},
}};

void add(std::string& list, std::string_view name) {
  if (!list.empty()) list += ", ";
  list += name;
}

}  // namespace

std::string threshold_environment(const EnvReader& env) {
  std::string found;
  // GLIBC_TUNABLES is "name=value:name=value..."; each entry's name up to its '='.
  if (const char* tunables = env("GLIBC_TUNABLES")) {
    std::string_view rest(tunables);
    while (!rest.empty()) {
      const auto end = rest.find(':');
      const std::string_view entry = rest.substr(0, end);
      const std::string_view name = entry.substr(0, entry.find('='));
      for (const auto& s : kThresholdSettings)
        if (name == s.tunable && entry.find('=') != std::string_view::npos) add(found, name);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (const auto& s : kThresholdSettings)
    if (env(s.variable) != nullptr) add(found, s.variable);
  return found;
}

AllocatorChoice apply_allocator_choice(bool keep_defaults, const EnvReader& env) {
  AllocatorChoice choice;
  if (keep_defaults) {
    choice.note = "glibc's defaults (--malloc-defaults)";
    return choice;
  }
  if (const std::string set = threshold_environment(env); !set.empty()) {
    choice.note = "as the environment sets it (" + set + ")";
    return choice;
  }
  // A sanitizer's allocator, which stands in for glibc's, refuses it.
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) != 1) {
    choice.note = "as it is (the allocator refused the mmap threshold)";
    return choice;
  }
  choice.applied = true;
  choice.note = "mmap threshold fixed at " + std::to_string(kMmapThreshold / 1024) + " KiB";
  return choice;
}

}  // namespace teleop::tools

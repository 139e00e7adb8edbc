// The run program's allocator choice: see allocator_setup.hpp.

#include "allocator_setup.hpp"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

constexpr std::string_view kTcacheCount = "glibc.malloc.tcache_count";

// Calls f(name) for each "name=value" entry of GLIBC_TUNABLES ("name=value:name=value...").
template <class F>
void for_each_tunable(const EnvReader& env, F f) {
  const char* tunables = env("GLIBC_TUNABLES");
  if (tunables == nullptr) return;
  // The names passed to f are views into the string env returned, so they hold only while that
  // string does; a callback that keeps one must copy it, as add does.
  std::string_view rest(tunables);
  while (!rest.empty()) {
    // For "a=1:b=2" the first pass finds end 3, passes "a" and leaves "b=2"; the second finds no
    // colon, so substr takes the whole rest and the loop stops. An entry without '=', such as the
    // empty one in "a=1::b=2", is skipped.
    const auto end = rest.find(':');
    const std::string_view entry = rest.substr(0, end);
    if (const auto eq = entry.find('='); eq != std::string_view::npos) f(entry.substr(0, eq));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<std::string> tunables_for_restart(bool keep_defaults, const EnvReader& env) {
  // The marker is what stops the restarted process from starting itself again without end.
  if (keep_defaults || env(kRestartedVariable) != nullptr) return std::nullopt;
  bool set = false;
  for_each_tunable(env, [&](std::string_view name) { set = set || name == kTcacheCount; });
  if (set) return std::nullopt;
  const char* given = env("GLIBC_TUNABLES");
  // An empty value counts as unset, so the result never opens with a stray colon.
  // "glibc.malloc.arena_max=2" becomes "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0".
  std::string out = given != nullptr && *given != '\0' ? std::string(given) + ":" : std::string();
  return out + std::string(kTcacheCount) + "=0";
}

Restart restart_for_allocator(bool keep_defaults, char** argv) {
  const EnvReader env = [](const char* name) { return std::getenv(name); };
  Restart out;
  const auto tunables = tunables_for_restart(keep_defaults, env);
  if (!tunables) {
    // The marker must be read before it is removed below.
    out.restarted = !keep_defaults && env(kRestartedVariable) != nullptr;
    ::unsetenv(kRestartedVariable);  // this process's children start afresh
    return out;
  }
  const char* given = env("GLIBC_TUNABLES");
  // Copied because the setenv below may invalidate the pointer from getenv; the optional keeps an
  // unset variable apart from an empty one for the restore.
  const std::optional<std::string> before =
      given != nullptr ? std::optional<std::string>(given) : std::nullopt;
  // execv hands on the current environment, so both variables must be set first. It returns only
  // on failure, so a failed setenv and a failed execv both reach the lines below.
  if (::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) == 0 &&
      ::setenv(kRestartedVariable, "1", 1) == 0)
    ::execv("/proc/self/exe", argv);
  // Taken before the environment is restored, since those calls may overwrite errno.
  out.failure = std::strerror(errno);
  ::unsetenv(kRestartedVariable);
  if (before)
    ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
  return out;
}

std::string threshold_environment(const EnvReader& env) {
  std::string found;
  for_each_tunable(env, [&](std::string_view name) {
    for (const auto& s : kThresholdSettings)
      if (name == s.tunable) add(found, name);
  });
  // Tunables come first, in the order the environment gives them, then the older variables in
  // table order.
  for (const auto& s : kThresholdSettings)
    if (env(s.variable) != nullptr) add(found, s.variable);
  return found;
}

AllocatorChoice apply_allocator_choice(bool keep_defaults, const EnvReader& env,
                                       const Restart& restart) {
  AllocatorChoice choice;
  if (keep_defaults) {
    choice.note = "glibc's defaults (--malloc-defaults)";
    return choice;
  }
  // mallopt is reached only when this list is empty, so a user's threshold setting is never
  // overridden.
  if (const std::string set = threshold_environment(env); !set.empty()) {
    choice.note = "threshold as the environment sets it (" + set + ")";
  } else if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) != 1) {
    // A sanitizer's allocator, which stands in for glibc's, refuses it.
    choice.note = "threshold as it is (the allocator refused the mmap threshold)";
  } else {
    choice.applied = true;
    choice.note = "mmap threshold fixed at " + std::to_string(kMmapThreshold / 1024) + " KiB";
  }
  // Tested first because the restarted process carries a tcache count in its own GLIBC_TUNABLES,
  // which the last branch would report as the user's.
  if (restart.restarted) {
    choice.note += "; per-thread caches off (glibc.malloc.tcache_count=0)";
  } else if (!restart.failure.empty()) {
    choice.note += "; per-thread caches on (starting again failed: " + restart.failure + ")";
  } else {
    bool set = false;
    for_each_tunable(env, [&](std::string_view name) { set = set || name == kTcacheCount; });
    if (set) choice.note += "; per-thread caches as the environment sets them";
  }
  return choice;
}

}  // namespace teleop::tools

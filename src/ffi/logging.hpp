// Logging set-up: the process's log filter, chosen once from ZENTROVA_LOG and
// TELEOP_LOG when the first handle of any kind is built.
//
//   ZENTROVA_LOG unset or empty      only warnings and errors of the teleop targets
//   off (any case)                   nothing is installed (so is TELEOP_LOG=off, exactly)
//   1, on, yes, true                 teleop targets at debug, every other target at warn
//   info, debug, trace               teleop targets at that level, every other at warn
//   all                              everything at trace
//   warn, warning, error             that level everywhere
//   anything containing "="          taken as the filter itself
//   any other word                   the default, with a warning naming the value
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace teleop {

inline constexpr std::string_view kDefaultLogFilter =
    "off,zentrova_teleop=warn,zentrova_teleop_core=warn,zentrova_teleop_ffi=warn";

// What the environment asks for.
struct LogSetup {
  bool install = false;                // false: leave logging alone
  std::string filter;                  // the filter text to install
  std::optional<std::string> warning;  // logged at warn level once the filter is installed

  friend bool operator==(const LogSetup&, const LogSetup&) = default;
};

// The choice for the two variables' values (nullopt: unset).
LogSetup choose_log_setup(const std::optional<std::string>& zentrova_log,
                          const std::optional<std::string>& teleop_log);

// Installs the chosen filter (an existing one stays and the new one is dropped
// silently), notes unparsable directives on standard error and logs the warning.
// Returns whether this call installed the filter.
bool apply_log_setup(const LogSetup& setup);

// The process-wide one-time set-up every handle constructor runs; later calls do
// nothing and never re-read the environment. Never fails.
void init_logging() noexcept;

}  // namespace teleop

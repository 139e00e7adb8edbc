/*
 * Turns the two logging environment variables into one process-wide log filter. Data runs one way:
 * init_logging reads the variables, choose_log_setup maps their values to a LogSetup without
 * touching global state, and apply_log_setup parses and installs the result. A once flag shared by
 * all callers keeps a finished set-up from running again.
 */
#include "ffi/logging.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace teleop {
namespace {

constexpr std::string_view kLoggingLogTarget = "zentrova_teleop_ffi::logging";

}  // namespace

LogSetup choose_log_setup(const std::optional<std::string>& zentrova_log,
                          const std::optional<std::string>& teleop_log) {
  const std::string_view v =
      trim(zentrova_log ? std::string_view(*zentrova_log) : std::string_view{});
  // Words are matched on this lower-cased copy, so " Debug " selects debug, while v keeps its case
  // for a custom filter and for the warning text.
  const std::string word = ascii_lower(v);
  if (word == "off") return {};
  // Compared untrimmed and case-sensitive, so "OFF" does not match; a match wins even over
  // ZENTROVA_LOG=trace.
  if (teleop_log && *teleop_log == "off") return {};

  LogSetup out;
  out.install = true;
  if (v.empty()) {
    out.filter = kDefaultLogFilter;
  } else if (word == "1" || word == "on" || word == "yes" || word == "true") {
    out.filter = "warn,zentrova_teleop=debug,zentrova_teleop_core=debug,zentrova_teleop_ffi=debug";
  } else if (word == "info" || word == "debug" || word == "trace") {
    out.filter = fmt::format(
        "warn,zentrova_teleop={0},zentrova_teleop_core={0},zentrova_teleop_ffi={0}", word);
  } else if (word == "all") {
    out.filter = "trace";
  } else if (word == "warn" || word == "warning") {
    out.filter = "warn";
  } else if (word == "error") {
    out.filter = "error";
  } else if (v.find('=') != std::string_view::npos) {
    out.filter = std::string(v);
  } else {
    out.filter = kDefaultLogFilter;
    out.warning = fmt::format(
        "ZENTROVA_LOG=\"{}\" is not a level (error, warn, info, debug, trace, all, off) or a log "
        "filter; logging "
        "stays quiet",
        v);
  }
  return out;
}

bool apply_log_setup(const LogSetup& setup) {
  if (!setup.install) return false;
  std::vector<std::string> ignored;
  log::Filter filter = log::parse_filter(setup.filter, &ignored);
  // Goes to standard error because the new filter is not installed yet.
  for (const auto& d : ignored) std::fprintf(stderr, "ignoring log directive \"%s\"\n", d.c_str());
  const bool installed = log::install_filter(std::move(filter));
  // Must follow the install, and is logged even when an earlier filter stayed in place.
  if (setup.warning) TLOG_WARN(kLoggingLogTarget, "{}", *setup.warning);
  return installed;
}

void init_logging() noexcept {
  static std::once_flag once;
  try {
    // If the lambda throws, the flag stays unset and the next handle's construction tries again.
    std::call_once(once, [] {
      std::optional<std::string> z = read_env(EnvVar::ZentrovaLog);
      // Invalid UTF-8 counts as unset, which selects the default filter without a warning.
      if (z && !is_valid_utf8(*z)) z.reset();
      std::optional<std::string> t = read_env(EnvVar::TeleopLog);
      (void)apply_log_setup(choose_log_setup(z, t));
    });
  } catch (...) {
    // Logging stays as it is; construction never fails because of it.
  }
}

}  // namespace teleop

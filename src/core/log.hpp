// Logging by component target with per-target levels.
//
// Every component logs under its own target, a module path such as
// "zentrova_teleop::loopback" or "zentrova_teleop_core::follower". Nothing is written
// until a filter is installed (install_filter, normally through the binding layer's
// logging set-up); a record passes when the most specific directive whose target is
// a prefix of the record's target allows its level. Lines go to standard error.
//
//   TLOG_WARN("zentrova_teleop::loopback", "send failed: {}", text);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace teleop::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR", "OFF"

struct Directive {
  std::string target;  // empty: applies to every target no other directive names
  Level level;
};

struct Filter {
  std::vector<Directive> directives;
  // Most verbose level any directive enables (Off when none).
  Level most_verbose() const;
  bool allows(std::string_view target, Level level) const;
};

// Parses "off,zentrova_teleop=warn,zentrova_teleop_core=debug". Unparsable directives
// are skipped and described in `ignored` (when given).
Filter parse_filter(std::string_view text, std::vector<std::string>* ignored = nullptr);

// Installs the process-wide filter. Returns false (and changes nothing) when one is
// installed already.
bool install_filter(Filter filter);
bool installed();

// Where formatted lines go (default: standard error). For tests; pass nullptr to restore.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_sink(Sink sink);

// Tests only: forget the installed filter.
void reset_for_tests();

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(target, level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace teleop::log

#define TLOG_AT(level, target, ...)                                        \
  do {                                                                     \
    if (::teleop::log::enabled((target), (level)))                         \
      ::teleop::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define TLOG_TRACE(target, ...) TLOG_AT(::teleop::log::Level::Trace, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::teleop::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::teleop::log::Level::Info, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::teleop::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_ERROR(target, ...) TLOG_AT(::teleop::log::Level::Error, target, __VA_ARGS__)

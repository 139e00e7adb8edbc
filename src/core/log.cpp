/*
 * Decides whether a log record passes and hands passing records to a sink or to standard error. A
 * filter text is parsed into directives and installed once, which also publishes its most verbose
 * level in an atomic gate. A check first compares against that gate and takes the lock only for
 * levels that might pass, then lets the directives decide. Writing does no filtering itself, so
 * callers ask enabled first, as logf and the macros do. The filter, sink and fallback logger share
 * one mutex.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/pi_mutex.hpp"
#include "core/text.hpp"

namespace teleop::log {
namespace {

// The mutex guards the other three fields; readers copy the pointer or sink out and use the copy
// after unlocking.
struct State {
  PiMutex mu;
  std::shared_ptr<const Filter> filter;  // null: nothing installed
  Sink sink;
  std::shared_ptr<spdlog::logger> stderr_logger;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// Fast path: most verbose level of the installed filter, Off when none.
std::atomic<std::uint8_t> g_gate{static_cast<std::uint8_t>(Level::Off)};

// Ignores ASCII case and leaves `out` untouched when the word is unknown.
bool parse_level(std::string_view word, Level& out) {
  auto w = ascii_lower(word);
  if (w == "trace")
    out = Level::Trace;
  else if (w == "debug")
    out = Level::Debug;
  else if (w == "info")
    out = Level::Info;
  else if (w == "warn" || w == "warning")
    out = Level::Warn;
  else if (w == "error")
    out = Level::Error;
  else if (w == "off")
    out = Level::Off;
  else
    return false;
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      return "OFF";
  }
  return "OFF";
}

Level Filter::most_verbose() const {
  Level best = Level::Off;
  // Levels grow with severity from Trace at 0, so the minimum is the most verbose.
  for (const auto& d : directives) best = std::min(best, d.level);
  return best;
}

// The longest matching prefix wins, and of equal ones the later. With "off,a=warn,a::b=debug",
// target "a::b::c" passes at Debug while "a::x" fails at Info. Prefixes are plain text, so "net"
// also covers "network".
bool Filter::allows(std::string_view target, Level level) const {
  if (level == Level::Off) return false;
  const Directive* match = nullptr;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      // A bare level is only a fallback: its empty target is shorter than a named one, which
      // replaces it wherever it stands in the list.
      if (!match) match = &d;
      continue;
    }
    if (target.substr(0, d.target.size()) == d.target &&
        (!match || match->target.size() <= d.target.size())) {
      match = &d;
    }
  }
  if (!match) return false;
  return level >= match->level;
}

Filter parse_filter(std::string_view text, std::vector<std::string>* ignored) {
  Filter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    // With no comma left, the rest is emptied, which ends the loop after this part.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    Level lvl;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(part, lvl)) {
        // A later bare level replaces an earlier one.
        std::erase_if(f.directives, [](const Directive& d) { return d.target.empty(); });
        f.directives.push_back({"", lvl});
      } else if (!part.empty() && part.find_first_of(" \t[]{}\"") == std::string_view::npos) {
        // A bare target enables every level for it.
        f.directives.push_back({std::string(part), Level::Trace});
      } else if (ignored) {
        ignored->emplace_back(part);
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto word = trim(part.substr(eq + 1));
    // The whole directive is reported, not just the half that failed to parse.
    if (target.empty() || !parse_level(word, lvl)) {
      if (ignored) ignored->emplace_back(part);
      continue;
    }
    f.directives.push_back({std::string(target), lvl});
  }
  return f;
}

bool install_filter(Filter filter) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.filter) return false;
  // Taken before the filter is moved from on the next line.
  auto gate = filter.most_verbose();
  s.filter = std::make_shared<const Filter>(std::move(filter));
  g_gate.store(static_cast<std::uint8_t>(gate), std::memory_order_release);
  return true;
}

bool installed() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.filter != nullptr;
}

void set_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // A write already under way may still call its copy of the old sink after this returns.
  s.sink = std::move(sink);
}

void reset_for_tests() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The sink and the fallback logger are left in place.
  s.filter.reset();
  g_gate.store(static_cast<std::uint8_t>(Level::Off), std::memory_order_release);
}

bool enabled(std::string_view target, Level level) {
  // With no filter the gate stands at Off, so real levels are refused here without touching the
  // mutex.
  if (static_cast<std::uint8_t>(level) < g_gate.load(std::memory_order_acquire)) return false;
  // Off is never below the gate, so it needs its own refusal.
  if (level == Level::Off) return false;
  std::shared_ptr<const Filter> f;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // The copied pointer keeps the filter alive while it is evaluated outside the lock.
    f = s.filter;
  }
  return f && f->allows(target, level);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  Sink sink;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mu);
    // Copied so the sink runs unlocked; one that logs or calls set_sink would otherwise block on
    // the mutex held here.
    sink = s.sink;
    if (!sink) {
      if (!s.stderr_logger) {
        auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s.stderr_logger = std::make_shared<spdlog::logger>("teleop", stderr_sink);
        s.stderr_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
        s.stderr_logger->set_level(spdlog::level::trace);
      }
      logger = s.stderr_logger;
    }
  }
  if (sink) {
    sink(level, target, message);
    return;
  }
  // Sent at info whatever the record's level, which appears in the text instead, right-aligned to
  // five characters.
  logger->info("{:>5} {}: {}", level_name(level), target, message);
}

}  // namespace teleop::log

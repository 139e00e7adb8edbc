// The run program's progress: on a terminal one status line rewritten in place, elsewhere
// (a file, a pipe, a terminal that cannot move its cursor) one plain line per second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace teleop::tools {

// What one status line says. Fields left unset are left out.
struct StatusFields {
  double elapsed_s = 0.0;  // since the run started
  double total_s = 0.0;    // the run's --seconds
  int episode = 0;         // the episode going on, from 1; 0: none
  int episodes = 0;        // the episodes asked for
  // Further "name value" pairs in order, e.g. {"state", "active"}, {"operator", "leader"}.
  std::vector<std::pair<std::string, std::string>> items;
};

// "12.0 s / 30 s  episode 1 of 2  state active  ticks 100/s" (no trailing newline).
std::string status_text(const StatusFields& fields);

// A counter's rate per second between two readings.
class RateMeter {
 public:
  // The rate since the last reading (none on the first), and takes this one as the next base.
  std::optional<double> rate(std::uint64_t count, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> last_;
};

// "100/s", rounded to whole units; "-" without a rate.
std::string rate_text(std::optional<double> per_second);

// A counter's rate and its total, "86/s (5079)", the meter taking this reading.
std::string count_text(RateMeter& meter, std::uint64_t count,
                       std::chrono::steady_clock::time_point now);

// The progress output of one run, written to `out` by one thread.
class StatusLine {
 public:
  enum class Mode { Off, Lines, InPlace };

  // Off when `quiet`; in place when `out` is a terminal whose TERM is not "dumb".
  StatusLine(std::FILE* out, bool quiet);
  StatusLine(std::FILE* out, Mode mode) : out_(out), mode_(mode) {}
  ~StatusLine() { end(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  Mode mode() const noexcept { return mode_; }
  // The time between two lines: 250 ms in place, 1 s as plain lines.
  std::chrono::milliseconds period() const noexcept;
  // True when the next line is due (and counts it as shown from now).
  bool due(std::chrono::steady_clock::time_point now);
  // Shows `text`: in place it replaces the line shown before (cut to the terminal's width,
  // so that it never wraps); otherwise it is written as a line of its own.
  void show(std::string_view text);
  // Any other output follows: the line in place is ended, so that what comes next starts on a
  // line of its own; the next show() starts a new status line.
  void end();

 private:
  std::FILE* out_;
  Mode mode_;
  bool shown_ = false;  // a line in place is on the terminal, not yet ended
  std::optional<std::chrono::steady_clock::time_point> next_;
};

}  // namespace teleop::tools

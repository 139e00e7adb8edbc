// What the library logs while a test runs. Needs only the core library.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace teleop::testing {

// Resets the log facade, installs `filter` and keeps every line that passes it; the
// facade is reset again when this goes. One at a time: the facade is process-wide.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) {
    log::reset_for_tests();
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(target), std::string(message)});
    });
    installed_ = log::install_filter(log::parse_filter(filter));
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::reset_for_tests();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whether the filter went in (false when another was in place).
  bool installed() const { return installed_; }

  // "<target> <message>" of every line so far.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.target + " " + l.message);
    return out;
  }

  // Forgets the lines so far.
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // The messages of the lines at `level` so far.
  std::vector<std::string> messages_at(log::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }

 private:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  bool installed_ = false;
};

}  // namespace teleop::testing

#include "status_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace teleop::tools {

namespace {

using Clock = std::chrono::steady_clock;

// The terminal's width in columns; 80 when it does not say.
std::size_t columns(std::FILE* out) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string number(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

}  // namespace

std::string status_text(const StatusFields& fields) {
  // The total as given (6, 2.5); the elapsed time to a tenth, never past the total by more
  // than the wind-down shows.
  char total[32];
  std::snprintf(total, sizeof total, "%g", fields.total_s);
  std::string text = number(fields.elapsed_s, 1) + " s / " + total + " s";
  if (fields.episode > 0)
    text +=
        "  episode " + std::to_string(fields.episode) + " of " + std::to_string(fields.episodes);
  for (const auto& [name, value] : fields.items) text += "  " + name + " " + value;
  return text;
}

std::optional<double> RateMeter::rate(std::uint64_t count, Clock::time_point now) {
  std::optional<double> out;
  if (last_) {
    const double dt = std::chrono::duration<double>(now - last_->second).count();
    if (dt > 0.0 && count >= last_->first) out = static_cast<double>(count - last_->first) / dt;
  }
  last_ = {count, now};
  return out;
}

std::string rate_text(std::optional<double> per_second) {
  if (!per_second) return "-";
  return number(std::round(*per_second), 0) + "/s";
}

std::string count_text(RateMeter& meter, std::uint64_t count,
                       std::chrono::steady_clock::time_point now) {
  return rate_text(meter.rate(count, now)) + " (" + std::to_string(count) + ")";
}

StatusLine::StatusLine(std::FILE* out, bool quiet) : out_(out), mode_(Mode::Lines) {
  if (quiet) {
    mode_ = Mode::Off;
    return;
  }
  const char* term = std::getenv("TERM");
  const bool dumb = term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
  if (::isatty(::fileno(out)) == 1 && !dumb) mode_ = Mode::InPlace;
}

std::chrono::milliseconds StatusLine::period() const noexcept {
  return mode_ == Mode::InPlace ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000);
}

bool StatusLine::due(Clock::time_point now) {
  if (mode_ == Mode::Off) return false;
  if (next_ && now < *next_) return false;
  next_ = now + period();
  return true;
}

void StatusLine::show(std::string_view text) {
  switch (mode_) {
    case Mode::Off:
      return;
    case Mode::Lines:
      std::fprintf(out_, "  %.*s\n", static_cast<int>(text.size()), text.data());
      break;
    case Mode::InPlace: {
      // One column short of the width: a line that fills the last column wraps on some
      // terminals, and a wrapped line cannot be rewritten with a carriage return.
      const std::size_t width = columns(out_);
      std::string_view shown = text;
      if (shown.size() + 3 > width) shown = shown.substr(0, width > 3 ? width - 3 : 0);
      // Carriage return, the text, then erase what a longer line before left to its right.
      std::fprintf(out_, "\r  %.*s\033[K", static_cast<int>(shown.size()), shown.data());
      shown_ = true;
      break;
    }
  }
  std::fflush(out_);
}

void StatusLine::end() {
  if (!shown_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  shown_ = false;
}

}  // namespace teleop::tools

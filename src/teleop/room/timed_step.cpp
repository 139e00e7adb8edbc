/*
 * Works out how long a join may take, words the messages for slow or timed-out steps, and warns
 * once when a step runs long. A deadline given as text counts only if all of it is a usable
 * number; otherwise the default applies. The slow-step watcher does not finish in any practical
 * time by itself, so it has to run beside the step and be cancelled when that step ends.
 */
#include "teleop/room/timed_step.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace teleop {

namespace {

constexpr const char* kTimedStepLogTarget = "zentrova_teleop::zentrova_transport";

// Longer than any join anyone waits for, and far inside what a steady-clock duration holds.
constexpr double kLongestDeadlineS = 1.0e9;

}  // namespace

std::chrono::duration<double> join_timeout_from_text(const char* text) {
  if (text == nullptr) return kDefaultJoinTimeout;
  const std::string_view view = trim(text);
  if (view.empty()) return kDefaultJoinTimeout;
  // strtod needs a terminated string, and the trimmed view may end before the original text does.
  const std::string trimmed(view);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise reject a good value.
  errno = 0;
  const double seconds = std::strtod(trimmed.c_str(), &end);
  // The whole text must be consumed: "30" gives 30 seconds, while "30s" stops at the "s" and falls
  // back to the default.
  if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE) return kDefaultJoinTimeout;
  // strtod also reads hexadecimal and "inf"/"nan"; only finite positive decimals count.
  if (trimmed.find_first_of("xXpP") != std::string::npos) return kDefaultJoinTimeout;
  // So "0", "-5" and "2e9" all give the default, while "1e9" is still accepted.
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > kLongestDeadlineS)
    return kDefaultJoinTimeout;
  return std::chrono::duration<double>(seconds);
}

namespace {

constexpr std::string_view kTimeoutAdvice =
    "The room may be wedged (try a fresh room id), the token expired, or the network blocked. "
    "Raise TELEOP_JOIN_TIMEOUT_S if this link is just slow.";

}  // namespace

std::string step_timeout_text(std::string_view step, std::chrono::duration<double> deadline) {
  return fmt::format("{} did not complete within {:.1f}s. {}", step, deadline.count(),
                     kTimeoutAdvice);
}

std::string join_timeout_text(const JoinWaitingOn& waiting,
                              std::chrono::duration<double> deadline) {
  if (!waiting.request) return step_timeout_text(waiting.what, deadline);
  return fmt::format("the room did not answer {} within {:.1f}s. {}", waiting.what,
                     deadline.count(), kTimeoutAdvice);
}

std::string step_slow_text(std::string_view step, std::chrono::duration<double> elapsed) {
  return fmt::format(
      "{} is slow ({:.1f}s) \u2014 the room or the network is not keeping up; still trying", step,
      elapsed.count());
}

void log_slow_step(std::string_view step, std::chrono::duration<double> elapsed) {
  TLOG_WARN(kTimedStepLogTarget, "{}", step_slow_text(step, elapsed));
}

namespace detail {

room::Task<void> slow_step_watch(std::string step) {
  namespace net = boost::asio;
  const auto started = std::chrono::steady_clock::now();
  net::steady_timer timer(
      co_await net::this_coro::executor,
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSlowStepAfter));
  // A step that ends sooner cancels the watcher during this wait, and nothing is logged.
  co_await timer.async_wait(net::use_awaitable);
  log_slow_step(step, std::chrono::steady_clock::now() - started);
  // Then wait until the step ends one way or the other (this branch is cancelled then).
  timer.expires_at(std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(net::use_awaitable);
}

}  // namespace detail

}  // namespace teleop

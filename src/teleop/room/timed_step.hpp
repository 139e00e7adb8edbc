// Timed steps of the room transport: the room join, each topic subscription and each camera
// publish run under one deadline (TELEOP_JOIN_TIMEOUT_S, 20 s by default), warn once when
// they are slow and fail with a join error when the deadline passes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "room/runtime/runtime.hpp"
#include "teleop/room/room_session.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// A step still running this long after its start logs the slow warning once.
inline constexpr std::chrono::duration<double> kSlowStepAfter{5.0};

// The deadline read from a TELEOP_JOIN_TIMEOUT_S value: blanks trimmed, decimal seconds,
// fractions allowed; unset, unreadable, not above zero, not finite or too large: 20 s.
std::chrono::duration<double> join_timeout_from_text(const char* text);

// "{step} did not complete within {:.1}s. The room may be wedged ..."
std::string step_timeout_text(std::string_view step, std::chrono::duration<double> deadline);
// The timeout text of a join that waits for `waiting`: "the room did not answer {method}
// within {:.1}s. ..." for a request, else step_timeout_text of the step.
std::string join_timeout_text(const JoinWaitingOn& waiting, std::chrono::duration<double> deadline);
// "{step} is slow ({:.1}s) — the room or the network is not keeping up; still trying"
std::string step_slow_text(std::string_view step, std::chrono::duration<double> elapsed);
void log_slow_step(std::string_view step, std::chrono::duration<double> elapsed);

namespace detail {

template <class T>
room::Task<std::optional<T>> step_as_optional(room::Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// Logs the slow warning at kSlowStepAfter unless cancelled first (it never finishes).
room::Task<void> slow_step_watch(std::string step);

}  // namespace detail

// Runs `operation` as the step `step` under `deadline`. The operation's own result when it
// finishes first; TransportError::Join with the timeout text when the deadline passes (the
// operation is then abandoned where it stands).
template <class T>
room::Task<TransportResult<T>> run_timed_step(std::string step,
                                              std::chrono::duration<double> deadline,
                                              room::Task<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace net = boost::asio;
  net::steady_timer timer(
      co_await net::this_coro::executor,
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
  auto outcome = co_await (detail::step_as_optional(std::move(operation)) ||
                           timer.async_wait(net::use_awaitable) || detail::slow_step_watch(step));
  if (outcome.index() == 0) co_return std::move(*std::get<0>(std::move(outcome)));
  co_return err(TransportError::join(step_timeout_text(step, deadline)));
}

}  // namespace teleop

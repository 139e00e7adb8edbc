// Waiting in tests for something another thread brings about. Needs no library.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace teleop::testing {

// Polls `done` every `poll` until it holds or `limit` has passed, running `step` between
// polls; true when `done` held, checked a last time at the end.
inline bool eventually(const std::function<bool()>& done, const std::function<void()>& step,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (step) step();
    std::this_thread::sleep_for(poll);
  }
  return done();
}

// The same with nothing to do between polls.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  return eventually(done, std::function<void()>{}, limit, poll);
}

}  // namespace teleop::testing

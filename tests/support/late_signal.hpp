// A thread outside a room runtime that keeps signalling coroutines of that runtime while
// the runtime ends: the way engine callbacks (a streaming thread, a camera's publish
// thread) reach the runtime without knowing whether it still exists.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "room/runtime/runtime.hpp"

namespace teleop::testing {

// What one round needs: the object whose waiters run on the runtime, and the outside
// thread's signal, which holds the object only weakly (as an engine callback does).
struct SignalledObject {
  std::shared_ptr<void> object;
  std::function<void()> signal;
};

// Which owner goes first: the runtime (the object outlives it, held by the test), or the
// object (its owner lets go while the runtime runs: its waiters and the outside thread's
// passing holds are all that keep it, and whichever is last lets go of it).
enum class FirstToEnd { Runtime, Object };

// For test names: "runtime_first", "object_first".
inline const char* first_to_end_word(FirstToEnd first) {
  return first == FirstToEnd::Runtime ? "runtime_first" : "object_first";
}

// Rounds of: a runtime, the object with its waiters started on it, an outside thread that
// signals without pause; then the runtime ends (and the object, in the order given) while
// the thread signals, and the thread goes on signalling past the end before it stops.
// A fault shows as a sanitizer report, or as a runtime whose end never comes.
inline void end_while_signalled(const std::function<SignalledObject(room::RoomRuntime&)>& start,
                                FirstToEnd first, int rounds = 20) {
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto rt = std::make_unique<room::RoomRuntime>();
    SignalledObject subject = start(*rt);
    // The main strand runs in order: its waiters wait once this is through.
    rt->run_sync([]() -> room::Task<void> { co_return; }());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> signals{0};
    std::thread outside([&stop, &signals, signal = subject.signal] {
      while (!stop.load()) {
        signal();
        signals.fetch_add(1);
        signals.notify_all();
        // A pace, not a wait: a waiter that found a new signal every time it looked would
        // never suspend, and the runtime's end, which runs what was woken to its next
        // suspension, would never come.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    const auto signalled_past = [&signals](std::uint64_t count) {
      for (auto seen = signals.load(); seen < count; seen = signals.load()) signals.wait(seen);
    };
    signalled_past(50);
    if (first == FirstToEnd::Object) subject.object.reset();
    rt.reset();
    signalled_past(signals.load() + 50);
    stop = true;
    outside.join();
    subject.object.reset();
  }
}

}  // namespace teleop::testing

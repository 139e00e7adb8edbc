#include "room/runtime/runtime_reaper.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

namespace {

constexpr const char* kReaperLogTarget = "zentrova::runtime";

}  // namespace

RuntimeReaper& RuntimeReaper::instance() {
  static RuntimeReaper reaper;
  return reaper;
}

RuntimeReaper::~RuntimeReaper() {
  // The thread that ends the process (or the reaper's owner) waits here, at most the exit
  // wait, for the runtimes still stopping.
  (void)join_within(exit_wait_, true);
}

std::list<RuntimeReaper::Stopper> RuntimeReaper::take_done(State& state) {
  std::list<Stopper> done;
  for (auto it = state.stoppers.begin(); it != state.stoppers.end();) {
    const auto next = std::next(it);
    if (it->done) done.splice(done.end(), state.stoppers, it);
    it = next;
  }
  return done;
}

void RuntimeReaper::stop_elsewhere(std::unique_ptr<RoomRuntime> runtime) {
  if (!runtime) return;
  join_finished();
  std::lock_guard lock(state_->mu);
  Stopper& slot = state_->stoppers.emplace_back();
  RoomRuntime* raw = runtime.release();
  auto started = start_named_thread(kThreadName, [state = state_, raw, done = &slot.done] {
    // This thread waits here for the runtime's drain (at most its drain time) and the join of
    // its workers.
    delete raw;
    std::lock_guard stopped(state->mu);
    *done = true;
    state->stopped.notify_all();
  });
  if (!started) {
    // No thread to stop it on, and the caller cannot wait: the runtime is left running.
    TLOG_ERROR(kReaperLogTarget,
               "could not start a thread to stop a room runtime ({}); it is left running",
               started.error().message());
    state_->stoppers.pop_back();
    return;
  }
  slot.thread = std::move(started).value();
}

void RuntimeReaper::join_finished() {
  std::list<Stopper> done;
  {
    std::lock_guard lock(state_->mu);
    done = take_done(*state_);
  }
  // Each has marked itself done as the last thing it does: these joins are at once.
  for (auto& s : done) {
    if (s.thread.joinable()) s.thread.join();
  }
}

bool RuntimeReaper::join_all(std::chrono::milliseconds timeout) {
  return join_within(timeout, false);
}

bool RuntimeReaper::join_within(std::chrono::milliseconds timeout, bool let_go_rest) {
  std::list<Stopper> done;
  bool all = false;
  {
    std::unique_lock lock(state_->mu);
    const auto self = std::this_thread::get_id();
    const bool inside = std::any_of(state_->stoppers.begin(), state_->stoppers.end(),
                                    [&](const Stopper& s) { return s.thread.get_id() == self; });
    // The calling thread waits here for the stoppers, at most `timeout`.
    if (!inside) {
      all = state_->stopped.wait_for(lock, timeout, [&] {
        return std::all_of(state_->stoppers.begin(), state_->stoppers.end(),
                           [](const Stopper& s) { return s.done; });
      });
    }
    done = take_done(*state_);
    for (auto& s : state_->stoppers) {
      if (!let_go_rest || !s.thread.joinable()) continue;
      TLOG_ERROR(kReaperLogTarget,
                 "a room runtime was still stopping {} ms after the end of the process was "
                 "asked for; it is left to end with the process",
                 timeout.count());
      // The stopper holds the shared state; it touches nothing else of the reaper.
      s.thread.detach();
    }
  }
  for (auto& s : done) {
    if (s.thread.joinable()) s.thread.join();
  }
  return all;
}

std::size_t RuntimeReaper::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->stoppers.size();
}

}  // namespace teleop::room

// RuntimeReaper: stops runtimes whose owner let go of them on a thread that must not wait
// for that, and owns the threads that do it.
//
// A runtime's destructor drains its work (up to its drain time) and joins its workers. An
// owner that goes on one of those workers cannot do that (a thread cannot join itself), nor
// can one that goes on a thread the drain waits for (a data-lane message on the engine's
// thread). Such an owner hands the runtime over with stop_elsewhere(): a thread of the
// reaper's runs the destructor once the owner's thread has left what it is in. The reaper
// keeps each such thread until it is joined: by join_finished() (the next owner that can
// wait, at no cost), by join_all() (a test, a shutdown) or, for what is still running at the
// end of the process, by the process-wide reaper's own destructor, with a bounded wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace teleop::room {

class RoomRuntime;

class RuntimeReaper {
 public:
  // How long the process-wide reaper's destructor (static destruction, on the thread that
  // ends the process) waits for the runtimes still stopping: a runtime stops within its drain
  // time and the join of its workers.
  static constexpr std::chrono::milliseconds kExitWait{10000};
  // The name of a stopper's thread.
  static constexpr const char* kThreadName = "runtime-stop";

  // `exit_wait`: how long the destructor waits for the runtimes still stopping.
  explicit RuntimeReaper(std::chrono::milliseconds exit_wait = kExitWait) : exit_wait_(exit_wait) {}
  // Joins every stopper, waiting at most the exit wait for those still running; one that is
  // still running then is let go with an error line (it ends with the process, or sooner).
  ~RuntimeReaper();
  RuntimeReaper(const RuntimeReaper&) = delete;
  RuntimeReaper& operator=(const RuntimeReaper&) = delete;

  // The process-wide reaper.
  static RuntimeReaper& instance();

  // Stops `runtime` on a thread of the reaper's (at once, without waiting for the calling
  // thread); stoppers already done are joined first. Any thread.
  void stop_elsewhere(std::unique_ptr<RoomRuntime> runtime);
  // Joins the stoppers that are done, without waiting for any still running. Any thread.
  void join_finished();
  // The calling thread waits until every runtime handed over has stopped and its stopper is
  // joined, for at most `timeout`; true when none is left. A stopper's own thread (a runtime's
  // owner that goes while another runtime stops) does not wait for itself: false at once.
  bool join_all(std::chrono::milliseconds timeout);
  // Runtimes handed over whose stopper is not joined yet.
  std::size_t pending() const;

 private:
  struct Stopper {
    std::thread thread;
    bool done = false;  // under State::mu
  };
  // Shared with the stoppers, so that one let go at the end of the process never reaches
  // into a reaper that is gone.
  struct State {
    std::mutex mu;
    std::condition_variable stopped;
    std::list<Stopper> stoppers;  // under mu
  };
  // Under the lock: takes the stoppers that are done out of the list, to be joined outside.
  static std::list<Stopper> take_done(State& state);
  // join_all(); with `let_go_rest`, those still running after the wait are detached in the
  // same hold of the lock, so that none can end unjoined between the two.
  bool join_within(std::chrono::milliseconds timeout, bool let_go_rest);

  const std::chrono::milliseconds exit_wait_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace teleop::room

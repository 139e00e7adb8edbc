// The runtime reaper: a runtime let go on a thread that cannot wait for its end is stopped on
// a thread of the reaper's, and that thread is joined by whoever can wait.
#include "room/runtime/runtime_reaper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "room/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/thread_names.hpp"

namespace teleop::room::runtime_reaper_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::threads_named;

constexpr const char* kWorkers = "reap-test";

std::unique_ptr<RoomRuntime> make_runtime() {
  auto made = RoomRuntime::create(RuntimeOptions{kWorkers, 2, 5000ms});
  EXPECT_TRUE(made.ok());
  return made.ok() ? std::move(made).value() : nullptr;
}

// Holds one of the runtime's workers inside a handler until `release` is set; returns once the
// handler runs.
void hold_a_worker(RoomRuntime& runtime, std::promise<void>& release) {
  std::promise<void> busy;
  auto running = busy.get_future();
  net::post(runtime.pool(), [busy = std::move(busy), held = release.get_future()]() mutable {
    busy.set_value();
    held.wait();
  });
  running.wait();
}

// The owner goes on one of the runtime's own workers, which cannot join itself: the reaper's
// thread stops the runtime, and join_all joins that thread.
TEST(RuntimeReaper, ARuntimeLetGoOnItsOwnWorkerIsStoppedAndItsStopperJoined) {
  RuntimeReaper reaper;
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  RoomRuntime& rt = *runtime;
  std::promise<bool> handed;
  // The handler lets go only once this thread is out of post(), which still touches the
  // runtime's context after the handler may have begun.
  std::promise<void> posted;
  net::post(rt.pool(), [&, owned = std::move(runtime), go = posted.get_future()]() mutable {
    go.wait();
    const bool on_worker = RoomRuntime::on_runtime_thread();
    reaper.stop_elsewhere(std::move(owned));
    handed.set_value(on_worker);
  });
  posted.set_value();
  EXPECT_TRUE(handed.get_future().get());
  EXPECT_TRUE(reaper.join_all(10s));
  EXPECT_EQ(reaper.pending(), 0U);
  EXPECT_EQ(threads_named(kWorkers), 0);
  EXPECT_EQ(threads_named(RuntimeReaper::kThreadName), 0);
}

// A stopper still waiting for its runtime's workers is left alone by join_finished and
// bounds join_all's wait; once the runtime has stopped both join it.
TEST(RuntimeReaper, JoinFinishedWaitsForNothingAndJoinAllWaitsAtMostItsTimeout) {
  RuntimeReaper reaper;
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  // A worker held inside a handler: the runtime's end waits for it.
  std::promise<void> release;
  hold_a_worker(*runtime, release);
  reaper.stop_elsewhere(std::move(runtime));
  reaper.join_finished();
  EXPECT_EQ(reaper.pending(), 1U);
  EXPECT_FALSE(reaper.join_all(20ms));
  EXPECT_EQ(reaper.pending(), 1U);
  release.set_value();
  EXPECT_TRUE(reaper.join_all(10s));
  EXPECT_EQ(reaper.pending(), 0U);
  EXPECT_EQ(threads_named(kWorkers), 0);
  // Nothing handed over: nothing to wait for.
  reaper.stop_elsewhere(nullptr);
  EXPECT_TRUE(reaper.join_all(0ms));
}

// A reaper that goes joins the stoppers it still has.
TEST(RuntimeReaper, AReaperThatGoesJoinsItsStoppers) {
  {
    RuntimeReaper reaper;
    reaper.stop_elsewhere(make_runtime());
    reaper.stop_elsewhere(make_runtime());
  }
  EXPECT_EQ(threads_named(kWorkers), 0);
  EXPECT_EQ(threads_named(RuntimeReaper::kThreadName), 0);
}

// A reaper that goes while a runtime is still stopping waits at most its exit wait, then lets
// that stopper go: it ends on its own once its runtime has stopped, with nothing left behind.
TEST(RuntimeReaper, AReaperThatGoesLetsAStopperStillRunningGoAfterItsExitWait) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  // A worker held inside a handler: the runtime's end waits for it.
  std::promise<void> release;
  hold_a_worker(*runtime, release);
  const auto going = std::chrono::steady_clock::now();
  {
    RuntimeReaper reaper(50ms);
    reaper.stop_elsewhere(std::move(runtime));
  }
  // Well under the runtime's drain time, which a wait without a bound would sit out.
  EXPECT_LT(std::chrono::steady_clock::now() - going, 2500ms);
  EXPECT_EQ(threads_named(RuntimeReaper::kThreadName), 1);
  release.set_value();
  EXPECT_TRUE(eventually([] {
    return threads_named(kWorkers) == 0 && threads_named(RuntimeReaper::kThreadName) == 0;
  }));
}

}  // namespace
}  // namespace teleop::room::runtime_reaper_test

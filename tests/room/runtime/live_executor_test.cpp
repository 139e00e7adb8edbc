#include "room/runtime/live_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "room/runtime/async_queue.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {
namespace {

using namespace std::chrono_literals;

// A handle on a strand runs posts while its context lives; once the context has ended a
// post is dropped, and the handle (the only copy of the strand left) may still be dropped
// on any thread. The same whoever ends the context: a RoomRuntime, or a plain I/O context
// that simply goes.
TEST(LiveExecutor, PostsWhileTheContextLivesAndNothingAfterItsEnd) {
  struct Case {
    const char* name;
    // Makes a context: its strand, a way to run what was posted, and its end.
    std::function<void(std::function<void(net::any_io_executor, std::function<void()> run,
                                          std::function<void()> end)>)>
        with_context;
  };
  const Case cases[] = {
      {"room runtime",
       [](auto body) {
         auto rt = std::make_unique<RoomRuntime>();
         body(
             rt->executor(), [&] { rt->run_sync([]() -> Task<void> { co_return; }()); },
             [&] { rt.reset(); });
       }},
      {"plain context",
       [](auto body) {
         auto io = std::make_unique<net::io_context>();
         body(
             net::make_strand(*io), [&] { io->restart(), io->run(); }, [&] { io.reset(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LiveExecutor> handle;
    auto ran = std::make_shared<int>(0);
    c.with_context(
        [&](net::any_io_executor strand, std::function<void()> run, std::function<void()> end) {
          handle.emplace(std::move(strand));
          const LiveExecutor copy = *handle;
          EXPECT_TRUE(copy.alive());
          EXPECT_TRUE(handle->post([ran] { ++*ran; }));
          EXPECT_TRUE(copy.post([ran] { ++*ran; }));
          run();
          end();
          EXPECT_FALSE(copy.alive());
          EXPECT_FALSE(copy.post([ran] { ++*ran; }));
          EXPECT_FALSE(copy.while_alive([&] { ++*ran; }));
        });
    EXPECT_EQ(*ran, 2);
    EXPECT_FALSE(handle->post([ran] { ++*ran; }));
    handle.reset();                 // after the context: nothing of it is touched
    EXPECT_EQ(ran.use_count(), 1);  // the dropped posts' handlers went
  }
  EXPECT_FALSE(LiveExecutor().post([] {}));
}

// A recv that stopped waiting (its time ran out, or the runtime ended under it) leaves
// nothing of the runtime in the queue: a sender that outlives the runtime still pushes
// and closes, and the queue goes after it.
TEST(AsyncQueue, ASenderMayOutliveTheRuntimeOfAWaitThatEnded) {
  for (const bool suspended_at_the_end : {false, true}) {
    SCOPED_TRACE(suspended_at_the_end ? "wait suspended at the end" : "wait timed out");
    auto queue = std::make_shared<AsyncQueue<int>>();
    auto rt = std::make_unique<RoomRuntime>();
    if (suspended_at_the_end) {
      rt->spawn([](std::shared_ptr<AsyncQueue<int>> q) -> Task<void> {
        (void)co_await q->recv();
      }(queue));
      // The strand runs in order: the recv is waiting once this is through.
      rt->run_sync([]() -> Task<void> { co_return; }());
    } else {
      EXPECT_FALSE(rt->run_sync(with_timeout(queue->recv(), 10ms)).has_value());
    }
    rt.reset();
    EXPECT_TRUE(queue->push(2));
    queue->close();
    EXPECT_FALSE(queue->push(3));
    queue.reset();
  }
}

}  // namespace
}  // namespace teleop::room

// Teardown while the engine still answers: the context whose coroutines await the engine's
// replies is stopped and destroyed while replies are arriving on the engine's threads (as
// a runtime shutting down ahead of its connections would be), and the connection is
// released after it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "peer_fixture.hpp"

namespace teleop::engine::testing {
namespace {

// Two requests of the engine, one after the other; `alive` lives in the coroutine's frame
// for as long as it waits.
Async<void> ask(std::shared_ptr<PeerConnection> pc, std::shared_ptr<int> alive,
                std::atomic<int>* answered) {
  auto offer = co_await pc->create_offer();
  if (offer.ok()) ++*answered;
  auto stats = co_await pc->get_stats();
  if (stats.ok()) ++*answered;
  (void)alive;
}

TEST(EngineTeardown, ContextDestroyedWhileRepliesArriveKeepsNoWaiterAndTakesNoPost) {
  std::string why;
  ASSERT_TRUE(gst::ensure_gstreamer(&why)) << why;
  constexpr int kAsks = 24;
  int rounds_cut_short = 0;
  for (int round = 0; round < 20 && rounds_cut_short < 3; ++round) {
    auto made = gst::StackPeerConnection::create({}, loopback_options());
    ASSERT_TRUE(made.ok());
    std::shared_ptr<PeerConnection> pc = *made;
    std::atomic<int> answered{0};
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = alive;
    {
      auto io = std::make_unique<net::io_context>();
      for (int i = 0; i < kAsks; ++i) net::co_spawn(*io, ask(pc, alive, &answered), net::detached);
      alive.reset();
      std::thread runner([&] { io->run(); });
      // Stop as soon as the first replies are in: the rest are on their way.
      while (answered.load() < 2 && !io->stopped()) std::this_thread::yield();
      io->stop();
      runner.join();
      io.reset();
    }
    if (answered.load() < 2 * kAsks) ++rounds_cut_short;
    // Every coroutine still waiting went with its context.
    EXPECT_TRUE(watch.expired()) << "round " << round;
    // The engine answers the requests still queued into nothing; one more request, on a
    // new context, is answered after them.
    IoThread fresh;
    EXPECT_TRUE(fresh.run(pc->create_offer()).ok());
    fresh.run(pc->close());
    pc.reset();
  }
  // The teardown met waiting requests (else it proved nothing).
  EXPECT_GT(rounds_cut_short, 0);
}

}  // namespace
}  // namespace teleop::engine::testing

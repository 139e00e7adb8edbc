// Teardown while the engine still answers: the context whose coroutines await the engine's
// replies is stopped and destroyed while replies are arriving on the engine's threads (as
// a runtime shutting down ahead of its connections would be), and the connection is
// released after it. And connected peers closed or released while their hooks fire.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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

// b receives a stream of data channel messages, and its state hooks are installed, while it
// is closed (or released without a close, as a dropped transport would be). The hooks share
// their state with nobody else: once the connection and its channel are gone, no engine
// thread holds them, and no message hook runs after close() has returned.
class TeardownWhileFiring : public PeerPair {
 public:
  struct Seen {
    std::atomic<int> messages{0};
    std::atomic<bool> closed{false};
    std::atomic<int> after_close{0};
  };

  void run(bool close_first) {
    auto made = io.run(a->create_data_channel("flood", std::nullopt));
    ASSERT_TRUE(made.ok());
    std::shared_ptr<DataChannel> out = *made;
    negotiate();
    ASSERT_TRUE(connected());
    std::shared_ptr<DataChannel> in;
    ASSERT_TRUE(teleop::testing::eventually(
        [&] {
          return b_events.with([&] {
            if (!b_events.remote_channels.empty()) in = b_events.remote_channels.front();
            return in != nullptr;
          });
        },
        std::chrono::seconds(15)));
    auto seen = std::make_shared<Seen>();
    const std::weak_ptr<Seen> watch = seen;
    in->on_message([seen](DataChannelMessage) {
      ++seen->messages;
      if (seen->closed) ++seen->after_close;
    });
    b->on_connection_state_change([seen](PeerConnectionState) { (void)seen->closed.load(); });
    b->on_ice_connection_state_change([seen](IceConnectionState) { (void)seen->closed.load(); });
    b->on_data_channel([seen](std::shared_ptr<DataChannel>) { (void)seen->closed.load(); });

    std::atomic<bool> sending{true};
    std::thread sender([&] {
      while (sending.load()) (void)io.run(out->send_text("x"));
    });
    const bool flowing = teleop::testing::eventually([&] { return seen->messages.load() >= 50; },
                                                     std::chrono::seconds(15));
    if (close_first) {
      io.run(b->close());
      seen->closed = true;
    }
    // Released while a's messages are still arriving.
    in.reset();
    b_events.with([&] { b_events.remote_channels.clear(); });
    b.reset();
    seen->closed = true;
    sending = false;
    sender.join();
    EXPECT_TRUE(flowing);
    EXPECT_EQ(seen->after_close.load(), 0);
    seen.reset();
    EXPECT_TRUE(
        teleop::testing::eventually([&] { return watch.expired(); }, std::chrono::seconds(10)))
        << "an engine thread still holds b's hooks";
  }
};

TEST_F(TeardownWhileFiring, CloseThenReleaseWhileMessagesArrive) { run(true); }

TEST_F(TeardownWhileFiring, ReleaseWithoutCloseWhileMessagesArrive) { run(false); }

// GLib criticals logged while it lives (an engine call on an object already gone).
struct CriticalCount {
  static inline std::atomic<int> count{0};
  GLogFunc previous = nullptr;
  gpointer previous_data = nullptr;
  CriticalCount() {
    count = 0;
    previous = g_log_set_default_handler(
        [](const gchar*, GLogLevelFlags level, const gchar*, gpointer) {
          if (level & G_LOG_LEVEL_CRITICAL) ++count;
        },
        nullptr);
  }
  ~CriticalCount() { g_log_set_default_handler(previous, previous_data); }
};

// A channel kept after its connection was closed and released (a lane still held by a
// sender while the room client lets go of its transports): its sends are refused and its
// close does nothing, and none of them calls into the engine's element as if it were
// still there (the engine's channel would queue a task on a freed one).
TEST_F(PeerPair, AChannelKeptPastItsConnectionIsRefusedWithoutTouchingAFreedEngine) {
  auto made = io.run(a->create_data_channel("kept", std::nullopt));
  ASSERT_TRUE(made.ok());
  std::shared_ptr<DataChannel> kept = *made;
  negotiate();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(teleop::testing::eventually(
      [&] { return kept->ready_state() == DataChannelState::Open; }, std::chrono::seconds(15)));
  ASSERT_TRUE(io.run(kept->send_text("before")).ok());
  CriticalCount criticals;
  io.run(a->close());
  a.reset();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(io.run(kept->send_text("after")).ok());
    std::vector<std::uint8_t> bytes{1, 2, 3};
    if (auto now = kept->send_now(bytes)) {
      EXPECT_FALSE(now->ok());
    }
  }
  io.run(kept->close());
  kept.reset();
  EXPECT_EQ(CriticalCount::count.load(), 0);
}

}  // namespace
}  // namespace teleop::engine::testing

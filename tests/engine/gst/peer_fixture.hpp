// Two adapter peer connections in one process, connected over loopback: an I/O thread for
// the coroutines, offer/answer and candidate exchange, and waits on state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/api/peer_connection.hpp"
#include "engine/gst/stack_factory.hpp"
#include "engine/gst/stack_peer_connection.hpp"
#include "private_network.hpp"
#include "support/eventually.hpp"

namespace teleop::engine::testing {

namespace net = boost::asio;

// One I/O thread; run() blocks the test thread on a coroutine started there.
class IoThread {
 public:
  // The guard keeps io_.run() from returning while no coroutine is queued. The thread starts at
  // once and uses io_, so thread_ has to stay declared after io_ and work_: members are built in
  // declaration order.
  IoThread() : work_(net::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    // Dropping the guard alone would let run() return only once all pending work had finished;
    // stop() makes it return without waiting for that. The join must come before the members are
    // destroyed, since the thread is still inside io_ until then.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Call this from any thread but the I/O thread: get() blocks the caller until the coroutine has
  // stored its result, and the coroutine needs the I/O thread to make progress.
  template <class T>
  T run(Async<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    net::co_spawn(io_, deliver(std::move(task), p), [](std::exception_ptr) {});
    return f.get();
  }
  void run(Async<void> task) {
    std::promise<void> p;
    auto f = p.get_future();
    net::co_spawn(io_, deliver_void(std::move(task), p), [](std::exception_ptr) {});
    f.get();
  }
  net::io_context& io() { return io_; }

 private:
  template <class T>
  static Async<void> deliver(Async<T> task, std::promise<T>& p) {
    p.set_value(co_await std::move(task));
  }
  // A void task needs its own version because its co_await yields nothing to pass on, and
  // set_value() of a void promise takes no argument.
  static Async<void> deliver_void(Async<void> task, std::promise<void>& p) {
    co_await std::move(task);
    p.set_value();
  }
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

inline gst::StackFactoryOptions loopback_options() {
  gst::StackFactoryOptions o;
  o.local_addresses = {"127.0.0.1"};
  // PeerPair::SetUp overwrites this with the fixture's own latency_ms, so it counts only for
  // direct users of these options.
  o.latency_ms = 50;
  return o;
}

// One side's candidates and states, filled by its hooks.
struct PeerEvents {
  std::mutex mutex;
  std::vector<IceCandidate> candidates;
  bool gathering_done = false;
  PeerConnectionState state = PeerConnectionState::New;
  IceConnectionState ice = IceConnectionState::New;
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
  // Filled in the same locked step as tracks, so the ids at index i belong to the track at index i
  // for as long as a test removes from neither.
  std::vector<std::vector<std::string>> track_streams;
  std::vector<std::shared_ptr<DataChannel>> remote_channels;

  // The hooks keep a raw pointer to this object, so it must stay in place and outlive their last
  // call.
  void attach(PeerConnection& pc) {
    // An empty optional marks the end of gathering; it sets the flag and adds nothing to the list.
    pc.on_ice_candidate([this](std::optional<IceCandidate> c) {
      std::lock_guard lock(mutex);
      if (c)
        candidates.push_back(*c);
      else
        gathering_done = true;
    });
    pc.on_connection_state_change([this](PeerConnectionState s) {
      std::lock_guard lock(mutex);
      state = s;
    });
    pc.on_ice_connection_state_change([this](IceConnectionState s) {
      std::lock_guard lock(mutex);
      ice = s;
    });
    pc.on_track([this](std::shared_ptr<RemoteTrack> t, std::vector<std::string> ids) {
      std::lock_guard lock(mutex);
      tracks.push_back(std::move(t));
      track_streams.push_back(std::move(ids));
    });
    pc.on_data_channel([this](std::shared_ptr<DataChannel> dc) {
      std::lock_guard lock(mutex);
      remote_channels.push_back(std::move(dc));
    });
  }
  // Runs f under the lock and returns its result by value, so a container comes back as a copy
  // that can be read after the lock is released. f must not call with() on the same object, as the
  // mutex is not recursive.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

class PeerPair : public ::testing::Test {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(gst::ensure_gstreamer(&why)) << why;
    auto options = loopback_options();
    // Read once here, so a test that wants another latency must set latency_ms before SetUp runs,
    // for example in a derived fixture's constructor.
    options.latency_ms = latency_ms;
    factory = std::make_shared<gst::StackFactory>(options);
    auto a_pc = io.run(factory->create_peer_connection({}));
    auto b_pc = io.run(factory->create_peer_connection({}));
    ASSERT_TRUE(a_pc.ok() && b_pc.ok());
    a = *a_pc;
    b = *b_pc;
    a_events.attach(*a);
    b_events.attach(*b);
  }
  void TearDown() override {
    // A fatal failure in SetUp still leads to TearDown, with a and b possibly null.
    if (a) io.run(a->close());
    if (b) io.run(b->close());
    // What the engine's threads handed to the hooks (under the events' lock) is taken out
    // under that lock, so that the fixture's end follows the last hand-over whether or not
    // the test looked at the events, and let go outside it.
    for (auto* events : {&a_events, &b_events}) {
      std::vector<std::shared_ptr<DataChannel>> channels;
      std::vector<std::shared_ptr<RemoteTrack>> tracks;
      events->with([&] {
        channels.swap(events->remote_channels);
        tracks.swap(events->tracks);
      });
    }
  }

  // a offers, b answers; then the gathered candidates cross over.
  void negotiate() {
    auto offer = io.run(a->create_offer());
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    // a applies the offer as created; only the copy given to b passes through munge_offer, when
    // one is set.
    ASSERT_TRUE(io.run(a->set_local_description(SessionDescription::offer(*offer))).ok());
    auto r = io.run(b->set_remote_description(
        SessionDescription::offer(munge_offer ? munge_offer(*offer) : *offer)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto answer = io.run(b->create_answer());
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_TRUE(io.run(b->set_local_description(SessionDescription::answer(*answer))).ok());
    r = io.run(a->set_remote_description(SessionDescription::answer(*answer)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Candidates are not trickled: both sides must finish gathering first, so the lists copied
    // below are complete. By then both remote descriptions are set too. A failed ASSERT leaves
    // only negotiate(), so the calling test carries on unless it checks for fatal failures.
    ASSERT_TRUE(teleop::testing::eventually(
        [&] {
          return a_events.with([&] { return a_events.gathering_done; }) &&
                 b_events.with([&] { return b_events.gathering_done; });
        },
        std::chrono::seconds(10)));
    for (auto& c : a_events.with([&] { return a_events.candidates; }))
      ASSERT_TRUE(io.run(b->add_ice_candidate(c)).ok()) << c.candidate;
    for (auto& c : b_events.with([&] { return b_events.candidates; }))
      ASSERT_TRUE(io.run(a->add_ice_candidate(c)).ok()) << c.candidate;
  }

  // Asks the connections directly instead of reading the recorded events, and returns false if
  // both are not Connected at the same check within the limit. negotiate() does not wait for this
  // itself.
  bool connected(std::chrono::seconds limit = std::chrono::seconds(15)) {
    return teleop::testing::eventually(
        [&] {
          return a->connection_state() == PeerConnectionState::Connected &&
                 b->connection_state() == PeerConnectionState::Connected;
        },
        limit);
  }

  std::uint32_t latency_ms = 50;  // receive jitter buffer
  // Changes a's offer on its way to b (a keeps its own).
  std::function<std::string(std::string)> munge_offer;
  // Declared before the factory and the connections so that it is destroyed after them: the I/O
  // thread is still running while they are released.
  IoThread io;
  std::shared_ptr<gst::StackFactory> factory;
  std::shared_ptr<PeerConnection> a;
  std::shared_ptr<PeerConnection> b;
  PeerEvents a_events;
  PeerEvents b_events;
};

}  // namespace teleop::engine::testing

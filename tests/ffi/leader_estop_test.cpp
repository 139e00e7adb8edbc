// The leader's e-stop never waits: not for the end of a long handle call when it is asked
// for inside an operator callback, and not for the handle lock when another thread asks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "handle_fixture.hpp"

namespace teleop::leader_estop_test {
namespace {

using testing::HandleTest;
using testing::SimHostOperator;

// A bystander in the meeting that counts the e-stops it hears on the control topic.
class EstopListener final : public TransportEvents {
 public:
  void on_data(const std::string&, std::string_view, Lane) override {}
  void on_link(bool, const std::string&) override {}
  void on_ctl(const std::string&, const Json& msg) override {
    if (msg.is_object() && msg.contains("op") && msg["op"] == "estop") estops += 1;
  }
  std::atomic<int> estops{0};
};

class LeaderEstop : public HandleTest {
 protected:
  void SetUp() override {
    probe_ = join_loopback(meeting_, "probe");
    probe_->set_event_handler(listener_);
  }
  void TearDown() override { probe_->leave(); }
  int estops() const { return listener_->estops.load(); }

  std::shared_ptr<LoopbackTransport> probe_;
  std::shared_ptr<EstopListener> listener_ = std::make_shared<EstopListener>();
};

TEST_F(LeaderEstop, AskedInsideACallbackLeavesBeforeTheNextRead) {
  // Each of these runs many operator reads inside one handle call.
  struct Case {
    const char* name;
    std::function<void(LeaderHandle&)> run;
  };
  const Case cases[] = {
      {"claim_control", [](LeaderHandle& h) { (void)h.claim_control(0.3); }},
      {"perform_rpc", [](LeaderHandle& h) { (void)h.perform_rpc("nobody", "home", "{}", 0.3); }},
      {"ticks", [](LeaderHandle& h) { (void)h.ticks(200, 20); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = std::make_shared<SimHostOperator>();
    LeaderHandle h(cfg("op-" + std::to_string(n++)), LeaderSettings{}, op);
    ASSERT_TRUE(h.connect().ok());
    const int before = estops();
    int reads = 0;
    int heard_at_next_read = -1;
    EstopOutcome inner = EstopOutcome::Ignored;
    op->on_read = [&] {
      if (reads++ == 0) {
        inner = h.estop();
      } else if (heard_at_next_read < 0) {
        heard_at_next_read = estops() - before;
      }
    };
    c.run(h);
    op->on_read = nullptr;
    EXPECT_EQ(inner, EstopOutcome::Latched);
    ASSERT_GT(reads, 1);
    EXPECT_GE(heard_at_next_read, 1);
    h.disconnect();
  }
}

TEST_F(LeaderEstop, FromAnotherThreadDoesNotWaitForTheHandle) {
  auto op = std::make_shared<SimHostOperator>();
  LeaderHandle h(cfg("op"), LeaderSettings{}, op);
  ASSERT_TRUE(h.connect().ok());

  // The host thread's tick is stuck in the operator read (holding the handle) until the
  // test lets it go, or for at most a few seconds.
  std::atomic<bool> in_read{false};
  std::atomic<bool> release{false};
  std::atomic<bool> read_done{false};
  op->on_read = [&] {
    if (in_read.exchange(true)) return;
    testing::eventually([&] { return release.load(); }, std::chrono::seconds(3));
    read_done = true;
  };
  std::thread host([&] { EXPECT_TRUE(h.ticks(100, 2).ok()); });
  ASSERT_TRUE(HandleTest::wait_for([&] { return in_read.load(); }));

  EXPECT_EQ(h.estop(), EstopOutcome::Applied);
  const bool read_still_held = !read_done.load();
  const int heard = estops();
  release = true;
  host.join();
  op->on_read = nullptr;
  EXPECT_TRUE(read_still_held);
  EXPECT_GE(heard, 1);         // out before the stuck tick went on
  EXPECT_GT(estops(), heard);  // and once more through the leader core by that tick

  // With nobody inside the handle it is carried out at once, and without a session ignored.
  const int idle_before = estops();
  EXPECT_EQ(h.estop(), EstopOutcome::Applied);
  EXPECT_GT(estops(), idle_before);
  h.disconnect();
  EXPECT_EQ(h.estop(), EstopOutcome::Ignored);
}

}  // namespace
}  // namespace teleop::leader_estop_test

// Heap allocations of the follower's tick over the loopback net while a pilot
// commands it every period: the ticks without an observation allocate nothing
// (the host's "Applied" event reuses the storage of events the host let go), and
// the observation ticks a bounded number (the arm's reading, the encoded state
// frame and the recorder-free sends).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/numeric.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/wire.hpp"
#include "support/alloc_counter.hpp"
#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::follower_runtime_alloc_test {
namespace {

using namespace std::chrono_literals;

// An arm whose write keeps nothing but the joint values (assigned in place), so
// that the count is the runtime's own; a reading is a fresh map, as the driver
// interface returns one by value.
class KeptArm final : public ArmDriver {
 public:
  KeptArm() {
    for (const auto& g : descriptor_.groups)
      for (const auto& n : g.names) joints_[n] = 0.0;
  }
  RobotDescriptor descriptor() override { return descriptor_; }
  JointLimits limits() override { return {}; }
  Result<JointMap, DeviceError> read() override {
    reads.fetch_add(1);
    std::lock_guard l(mu_);
    return joints_;
  }
  Status<DeviceError> write_joints(const JointMap& target) override {
    writes.fetch_add(1);
    std::lock_guard l(mu_);
    for (const auto& [name, v] : target) {
      if (auto it = joints_.find(name); it != joints_.end()) it->second = v;
    }
    return ok_unit;
  }
  Result<std::optional<ArmTelemetry>, DeviceError> telemetry() override {
    return std::optional<ArmTelemetry>();
  }
  Status<DeviceError> torque_enable(bool) override { return ok_unit; }
  Status<DeviceError> connect() override { return ok_unit; }
  void disconnect() override {}

  std::atomic<int> reads{0};
  std::atomic<int> writes{0};

 private:
  RobotDescriptor descriptor_ = testing::SimArm::default_descriptor();
  std::mutex mu_;
  JointMap joints_;
};

class Grants final : public TransportEvents {
 public:
  void on_data(const std::string&, std::string_view, Lane) override {}
  void on_ctl(const std::string&, const Json& msg) override {
    auto op = msg.find("op");
    if (op != msg.end() && op->is_string() && *op == "grant" && msg.contains("lease"))
      lease.store(parse_lease(msg["lease"]).value_or(0));
  }
  void on_link(bool, const std::string&) override {}
  std::atomic<std::uint32_t> lease{0};
};

TEST(FollowerRuntimeAllocations, PlainTicksAllocateNothingAndObservingTicksAFew) {
  if (!testing::alloc_counting()) GTEST_SKIP() << "needs a sanitizer runtime to count allocations";
  const testing::LoopbackMeeting meeting("follower-runtime-alloc");
  auto robot = join_loopback(meeting.id(), "arm");
  auto pilot = join_loopback(meeting.id(), "pilot");
  auto grants = std::make_shared<Grants>();
  pilot->set_event_handler(grants);
  FollowerRuntimeConfig cfg;
  cfg.control_hz = 200;
  cfg.observation_hz = 30;
  cfg.safety.require_deadman = false;
  cfg.safety.watchdog_timeout_s = 5.0;
  cfg.safety.max_staleness_ms = 10'000;
  auto arm = std::make_shared<KeptArm>();
  auto built = FollowerRuntime::build_core(cfg, robot, arm, std::make_shared<SystemClock>());
  ASSERT_TRUE(built.ok());
  auto rt = std::move(built).value();
  ASSERT_TRUE(rt->connect().ok());
  (void)pilot->publish_ctl(Json{{"op", "claim"}}, std::nullopt);
  for (int i = 0; i < 200 && grants->lease.load() == 0; ++i) {
    (void)rt->tick();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(grants->lease.load(), 0u);

  const WireSchema schema = schema_id_and_joint_count(testing::SimArm::default_descriptor());
  std::uint32_t seq = 0;
  const auto send = [&] {
    CommandFrame c;
    c.values.assign(6, 0.001f * static_cast<float>(seq % 100));
    c.lease = grants->lease.load();
    c.seq = ++seq;
    c.sent_us = secs_to_us(SystemClock().wall_ms() / 1000.0);
    (void)pilot->send(Lane::Unreliable, encode_command(schema, c));
  };
  std::vector<std::uint64_t> plain;
  std::vector<std::uint64_t> observing;
  std::vector<std::uint64_t> labelling;
  constexpr int kWarmup = 250;  // past the first one-second summary
  constexpr int kCounted = 500;
  for (int i = 0; i < kWarmup + kCounted; ++i) {
    send();
    std::this_thread::sleep_for(5ms);  // the command has arrived by the tick
    const int reads = arm->reads.load();
    const int writes = arm->writes.load();
    // Once-a-second work (statistics, the announcement, a ping) is left out; the
    // ticks that hand out labels of earlier observations are counted apart.
    const auto periodic = [&] {
      return std::make_tuple(
          rt->stats_pending(), rt->announces(),
          rt->with_core([](FollowerCore& c) { return c.view().rtt.pings_sent(); }).value_or(0));
    };
    const auto pending_labels = [&] {
      return rt->with_core([](FollowerCore& c) { return c.view().labels.pending().size(); })
          .value_or(0);
    };
    const auto before = periodic();
    const std::size_t labels_before = pending_labels();
    const std::uint64_t n = testing::allocations_of([&] { ASSERT_TRUE(rt->tick().ok()); });
    const auto after = periodic();
    ASSERT_EQ(arm->writes.load(), writes + 1) << "tick " << i << " did not write the arm";
    (void)rt->take_events();  // the host drains its events every tick
    if (i < kWarmup || std::get<0>(before) || after != before) continue;
    const bool observed = arm->reads.load() != reads;
    const bool labelled = pending_labels() < labels_before;
    if (observed && labelled) continue;  // both kinds of work in one tick: counted in neither
    if (observed) {
      observing.push_back(n);
    } else if (labelled) {
      labelling.push_back(n);
    } else {
      plain.push_back(n);
    }
  }
  rt->disconnect();
  pilot->leave();
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(observing.empty());
  std::sort(plain.begin(), plain.end());
  std::sort(observing.begin(), observing.end());
  std::sort(labelling.begin(), labelling.end());
  const std::uint64_t joints = 6;
  // A plain commanding tick: nothing, but now and then a block of the host's event
  // queue or of the tick-interval list.
  EXPECT_EQ(plain[plain.size() / 2], 0u) << "median";
  EXPECT_LE(plain.back(), 4u) << "worst";
  // An observing tick: the arm's reading (the host returns a fresh map of six joints),
  // the encoded state frame and its send on the loopback net; a labelling tick the
  // label's joint map and its encoded frame. Measured: a median of 9, at most 16.
  EXPECT_LE(observing.back(), joints + 16) << "worst observing";
  EXPECT_LE(labelling.empty() ? 0 : labelling.back(), joints + 16) << "worst labelling";
  const auto median = [](const std::vector<std::uint64_t>& v) {
    return v.empty() ? 0ULL : static_cast<unsigned long long>(v[v.size() / 2]);
  };
  const auto worst = [](const std::vector<std::uint64_t>& v) {
    return v.empty() ? 0ULL : static_cast<unsigned long long>(v.back());
  };
  std::printf(
      "allocations per tick: plain %zu ticks median %llu max %llu; observing %zu median %llu "
      "max %llu; labelling %zu median %llu max %llu\n",
      plain.size(), median(plain), worst(plain), observing.size(), median(observing),
      worst(observing), labelling.size(), median(labelling), worst(labelling));
}

}  // namespace
}  // namespace teleop::follower_runtime_alloc_test

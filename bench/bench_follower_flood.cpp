// The follower's tick while a room member without the lease floods it, beside a quiet run.
// A simulated arm on the loopback net is ticked at 200 Hz on the benchmark's thread for 3 s
// per case, while a leader on its own thread holds the lease and streams commands (every tick
// runs the command path and writes the arm). A third member sends one kind of message in a
// tight loop from a thread of its own, addressed to the follower: "set_task" requests (a
// handler is registered, as a host would), requests for a method that needs the lease,
// lease claims, or pings. Reports the tick's p50, p99 and maximum in microseconds of wall
// time and of the ticking thread's CPU time, the arm writes per tick and the ticks that wrote
// nothing, the messages the flooder sent and the replies it got back per second, the
// follower's counts of the flooder's messages it left unread and of the replies it dropped,
// and the process's CPU time (every thread, the flooder's too) over wall time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/protocol/rpc.hpp"
#include "core/protocol/wire.hpp"
#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/transport/loopback.hpp"

namespace {

using teleop::testing::SimArm;

enum class Flood : int { None = 0, SetTask = 1, LeaseRpc = 2, Claim = 3, Ping = 4 };

// Counts the replies addressed to this member.
class ReplyCounter final : public teleop::TransportEvents {
 public:
  explicit ReplyCounter(std::string own) : own_(std::move(own)) {}
  void on_data(const std::string&, std::string_view payload, teleop::Lane) override {
    if (!payload.empty() && payload[0] == static_cast<char>(teleop::FrameKind::Pong))
      replies.fetch_add(1, std::memory_order_relaxed);
  }
  void on_ctl(const std::string&, const teleop::Json& msg) override {
    if (teleop::json_string(msg, "participant").value_or("") == own_)
      replies.fetch_add(1, std::memory_order_relaxed);
  }
  void on_link(bool, const std::string&) override {}
  std::atomic<std::uint64_t> replies{0};

 private:
  std::string own_;
};

void BM_FollowerFlood(benchmark::State& state) {
  constexpr std::uint32_t kHz = 200;
  const auto flood = static_cast<Flood>(state.range(0));
  const teleop::testing::LoopbackMeeting meeting("bench-flood");
  auto robot = teleop::join_loopback(meeting.id(), "arm");
  teleop::FollowerRuntimeConfig cfg;
  cfg.control_hz = kHz;
  cfg.observation_hz = 30;
  cfg.safety.watchdog_timeout_s = 5.0;
  auto arm = std::make_shared<SimArm>();
  arm->set_log_writes(false);
  auto rt = std::move(teleop::FollowerRuntime::build_core(cfg, robot, arm,
                                                          std::make_shared<teleop::SystemClock>()))
                .value();
  rt->register_rpc("set_task", [](const std::string&, const teleop::Json&) -> teleop::RpcOutcome {
    return teleop::Json{{"ok", true}};
  });
  const auto leader = teleop::bench::connect_under_command(state, *rt, meeting.id(), kHz,
                                                           [&] { return arm->writes(); });
  if (!leader) return;

  auto intruder = teleop::join_loopback(meeting.id(), "intruder");
  auto counter = std::make_shared<ReplyCounter>(intruder->local_id());
  intruder->set_event_handler(counter);
  const std::string target = robot->local_id();
  const std::optional<std::vector<std::string>> to{std::vector<std::string>{target}};
  std::atomic<bool> flooding{flood != Flood::None};
  std::atomic<std::uint64_t> sent{0};
  std::thread flooder([&] {
    teleop::RpcClient client;
    const teleop::Json claim{{"op", "claim"}};
    std::uint64_t t_us = 1;
    while (flooding.load(std::memory_order_relaxed)) {
      switch (flood) {
        case Flood::SetTask:
          (void)intruder->publish_ctl(
              client.call(target, "set_task", teleop::Json{{"task", "flood"}}).request, to);
          break;
        case Flood::LeaseRpc:
          (void)intruder->publish_ctl(client.call(target, "reset", teleop::Json()).request, to);
          break;
        case Flood::Claim:
          (void)intruder->publish_ctl(claim, to);
          break;
        case Flood::Ping:
          (void)intruder->send(teleop::Lane::Unreliable,
                               teleop::encode_ping(teleop::PingFrame{t_us++}));
          break;
        case Flood::None:
          break;
      }
      sent.fetch_add(1, std::memory_order_relaxed);
    }
  });

  const int writes_before = arm->writes();
  const std::uint64_t replies_before = counter->replies.load();
  const std::uint64_t sent_before = sent.load();
  const double proc0 = teleop::bench::process_cpu_s();
  const auto wall0 = std::chrono::steady_clock::now();
  std::vector<double> us, cpu_us;
  us.reserve(state.max_iterations);
  cpu_us.reserve(state.max_iterations);
  std::uint64_t idle_ticks = 0;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kHz);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += period;
    std::this_thread::sleep_until(next);
    const int w0 = arm->writes();
    const double c0 = teleop::bench::thread_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    (void)rt->tick();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = teleop::bench::thread_cpu_s();
    if (arm->writes() == w0) ++idle_ticks;
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
    cpu_us.push_back((c1 - c0) * 1e6);
    benchmark::DoNotOptimize(rt->take_events());
  }
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double proc_s = teleop::bench::process_cpu_s() - proc0;
  flooding = false;
  flooder.join();
  const std::uint64_t messages = sent.load() - sent_before;
  const std::uint64_t replies = counter->replies.load() - replies_before;
  const int writes = arm->writes() - writes_before;
  leader->stop();

  auto record = rt->runtime_record();
  const auto counted = [&](std::string_view key) {
    return record.ok() ? static_cast<double>(teleop::json_u64(*record, key).value_or(0)) : 0.0;
  };
  std::sort(us.begin(), us.end());
  std::sort(cpu_us.begin(), cpu_us.end());
  state.counters["p50_us"] = teleop::bench::percentile(us, 0.50);
  state.counters["p99_us"] = teleop::bench::percentile(us, 0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
  state.counters["cpu_p50_us"] = teleop::bench::percentile(cpu_us, 0.50);
  state.counters["cpu_p99_us"] = teleop::bench::percentile(cpu_us, 0.99);
  state.counters["cpu_max_us"] = cpu_us.empty() ? 0.0 : cpu_us.back();
  const double n = us.empty() ? 1.0 : static_cast<double>(us.size());
  state.counters["writes_per_tick"] = static_cast<double>(writes) / n;
  state.counters["idle_ticks"] = static_cast<double>(idle_ticks);
  state.counters["flood_per_s"] = static_cast<double>(messages) / wall_s;
  state.counters["replies_per_s"] = static_cast<double>(replies) / wall_s;
  state.counters["replies_dropped"] = counted("nonHolderRepliesDropped");
  state.counters["messages_dropped"] = counted("nonHolderMessagesDropped");
  state.counters["proc_cpu_pct"] = 100.0 * proc_s / wall_s;
  rt->disconnect();
  intruder->leave();
}

BENCHMARK(BM_FollowerFlood)
    ->DenseRange(0, 4)
    ->ArgName("flood")  // 0 quiet, 1 set_task, 2 rpc needing the lease, 3 claim, 4 ping
    ->UseManualTime()
    ->Iterations(600)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

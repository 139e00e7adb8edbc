// Loopback net throughput and send-to-handler latency with 1 and 10 receivers.
//
// The loopback hands every payload over on the sender's thread, so one send costs the
// routing of the payload to each receiver plus each receiver's handler call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "teleop/transport/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Counts deliveries and the time from the stamp the sender set to the handler call.
class Sink : public teleop::TransportEvents {
 public:
  explicit Sink(const std::atomic<std::int64_t>* sent_at) : sent_at_(sent_at) {}

  void on_data(const std::string&, std::string_view payload, teleop::Lane) override {
    const auto now = Clock::now().time_since_epoch().count();
    latency_ns_ += now - sent_at_->load(std::memory_order_relaxed);
    ++deliveries_;
    // A receiver reads what it is handed, as a decoder does, so that the payload's size
    // counts: a sum over every byte.
    std::uint32_t sum = 0;
    for (const char c : payload) sum += static_cast<unsigned char>(c);
    checksum_ += sum;
    benchmark::DoNotOptimize(checksum_);
  }
  void on_ctl(const std::string&, const teleop::Json& msg) override {
    ++deliveries_;
    benchmark::DoNotOptimize(&msg);
  }
  void on_link(bool, const std::string&) override {}

  std::int64_t latency_ns_ = 0;
  std::int64_t deliveries_ = 0;
  std::uint64_t checksum_ = 0;

 private:
  const std::atomic<std::int64_t>* sent_at_;
};

struct Room {
  std::shared_ptr<teleop::LoopbackNet> net = teleop::LoopbackNet::create();
  std::shared_ptr<teleop::LoopbackTransport> sender;
  std::vector<std::shared_ptr<teleop::LoopbackTransport>> receivers;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::atomic<std::int64_t> sent_at{0};

  explicit Room(int n) {
    sender = teleop::LoopbackNet::join(net, "bench-tx");
    sender->set_event_handler(std::make_shared<Sink>(&sent_at));
    for (int i = 0; i < n; ++i) {
      receivers.push_back(teleop::LoopbackNet::join(net, "bench-rx"));
      sinks.push_back(std::make_shared<Sink>(&sent_at));
      receivers.back()->set_event_handler(sinks.back());
    }
  }
  ~Room() {
    for (auto& r : receivers) r->leave();
    sender->leave();
  }
  std::int64_t deliveries() const {
    std::int64_t n = 0;
    for (const auto& s : sinks) n += s->deliveries_;
    return n;
  }
  std::int64_t latency_ns() const {
    std::int64_t n = 0;
    for (const auto& s : sinks) n += s->latency_ns_;
    return n;
  }
};

// One command-sized frame per send on the unreliable lane.
void BM_LoopbackSend(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  Room room(receivers);
  const std::string payload(static_cast<std::size_t>(state.range(1)), '\x01');
  for (auto _ : state) {
    room.sent_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    auto r = room.sender->send(teleop::Lane::Unreliable, payload);
    benchmark::DoNotOptimize(r);
  }
  const auto deliveries = room.deliveries();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(deliveries * static_cast<std::int64_t>(payload.size()));
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
  // Mean time from the send call to a receiver's handler (the n-th receiver waits for the n-1
  // before it).
  state.counters["send_to_handler_ns"] =
      deliveries ? static_cast<double>(room.latency_ns()) / static_cast<double>(deliveries) : 0.0;
}
BENCHMARK(BM_LoopbackSend)
    ->ArgNames({"receivers", "bytes"})
    ->Args({1, 64})
    ->Args({10, 64})
    ->Args({1, 15360})
    ->Args({10, 15360});

// The same with duplication and reordering turned on (damage bookkeeping on every payload).
void BM_LoopbackSendDamaged(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  Room room(receivers);
  room.net->set_damage(0, 5, 3);
  const std::string payload(64, '\x01');
  for (auto _ : state) {
    auto r = room.sender->send(teleop::Lane::Reliable, payload);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(room.deliveries()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackSendDamaged)->ArgName("receivers")->Arg(1)->Arg(10);

// A control message published to everyone.
void BM_LoopbackPublishCtl(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  Room room(receivers);
  const teleop::Json msg = {{"op", "claim"}, {"participant", "bench-rx-1"}};
  for (auto _ : state) {
    auto r = room.sender->publish_ctl(msg, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(room.deliveries()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackPublishCtl)->ArgName("receivers")->Arg(1)->Arg(10);

}  // namespace

// The WebRTC engine adapter on loopback (two peer connections in one process, candidates on
// 127.0.0.1 only): a data-channel round trip, and glass-to-glass latency of camera video
// from the capture stamp to the decoded frame (encode, packetise, SRTP, ICE, jitter buffer,
// reassembly, decode). Wall time per unit and the process's CPU time per unit (every
// thread: GStreamer's, libnice's and the coroutine thread's) are reported side by side.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/codec_track.hpp"
#include "engine/frames.hpp"
#include "engine/gst/stack_factory.hpp"
#include "engine/gst/stack_peer_connection.hpp"
#include "engine/remote_video.hpp"
#include "engine/rtp/capture_time.hpp"
#include "engine/rtp/rtp_packet.hpp"

namespace teleop::engine {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t unix_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class Io {
 public:
  Io() : work_(net::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Io() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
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
  static Async<void> deliver_void(Async<void> task, std::promise<void>& p) {
    co_await std::move(task);
    p.set_value();
  }
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// Two connected peers: a offers (with an optional camera track), b answers.
struct Link {
  explicit Link(std::uint32_t latency_ms, std::shared_ptr<gst::StackLocalTrack> track = nullptr) {
    gst::StackFactoryOptions o;
    o.local_addresses = {"127.0.0.1"};
    o.latency_ms = latency_ms;
    gst::StackFactory factory(o);
    a = *io.run(factory.create_peer_connection({}));
    b = *io.run(factory.create_peer_connection({}));
    for (auto* side : {&a_cands, &b_cands}) side->done = false;
    hook(*a, a_cands);
    hook(*b, b_cands);
    b->on_track([this](std::shared_ptr<RemoteTrack> t, std::vector<std::string>) {
      std::lock_guard lock(mutex);
      remote = std::move(t);
    });
    if (track) (void)io.run(a->add_track(track, {}));
    DataChannelInit init{true, std::nullopt, std::nullopt, std::nullopt, std::uint16_t{0}};
    a_dc = *io.run(a->create_data_channel("reliable", init));
    b_dc = *io.run(b->create_data_channel("reliable", init));
    auto offer = *io.run(a->create_offer());
    (void)io.run(a->set_local_description(SessionDescription::offer(offer)));
    (void)io.run(b->set_remote_description(SessionDescription::offer(offer)));
    auto answer = *io.run(b->create_answer());
    (void)io.run(b->set_local_description(SessionDescription::answer(answer)));
    (void)io.run(a->set_remote_description(SessionDescription::answer(answer)));
    wait_for([&] { return gathered(a_cands) && gathered(b_cands); }, 10s);
    for (auto& c : take(a_cands)) (void)io.run(b->add_ice_candidate(c));
    for (auto& c : take(b_cands)) (void)io.run(a->add_ice_candidate(c));
    ok = wait_for(
        [&] {
          return a_dc->ready_state() == DataChannelState::Open &&
                 b_dc->ready_state() == DataChannelState::Open;
        },
        15s);
  }
  ~Link() {
    io.run(a->close());
    io.run(b->close());
  }
  struct Cands {
    std::mutex m;
    std::vector<IceCandidate> list;
    bool done = false;
  };
  void hook(PeerConnection& pc, Cands& c) {
    pc.on_ice_candidate([&c](std::optional<IceCandidate> cand) {
      std::lock_guard lock(c.m);
      if (cand)
        c.list.push_back(*cand);
      else
        c.done = true;
    });
  }
  static bool gathered(Cands& c) {
    std::lock_guard lock(c.m);
    return c.done;
  }
  static std::vector<IceCandidate> take(Cands& c) {
    std::lock_guard lock(c.m);
    return c.list;
  }

  Io io;
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> a_dc, b_dc;
  Cands a_cands, b_cands;
  std::mutex mutex;
  std::shared_ptr<RemoteTrack> remote;
  bool ok = false;
};

Async<void> echo(std::shared_ptr<DataChannel> channel, std::vector<std::uint8_t> data) {
  (void)co_await channel->send(std::move(data));
}

// One message a → b, echoed by b's message hook through its coroutine thread (the way the
// room client sends), back to a.
void BM_DataChannelRoundTrip(benchmark::State& state) {
  std::string why;
  if (!gst::ensure_gstreamer(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  Link link(50);
  if (!link.ok) {
    state.SkipWithError("the data channels did not open");
    return;
  }
  auto b_dc = link.b_dc;
  link.b_dc->on_message([&link, b_dc](DataChannelMessage m) {
    net::co_spawn(link.io.io(), echo(b_dc, std::move(m.data)), net::detached);
  });
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t echoes = 0;
  link.a_dc->on_message([&](DataChannelMessage) {
    std::lock_guard lock(m);
    ++echoes;
    cv.notify_one();
  });
  // What the connected pair costs with nothing to carry.
  const double idle0 = process_cpu_s();
  std::this_thread::sleep_for(500ms);
  state.counters["idle_cpu_pct"] = (process_cpu_s() - idle0) / 0.5 * 100.0;
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::vector<double> rtt_us;
  const double cpu0 = process_cpu_s();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)link.io.run(link.a_dc->send(payload));
    ++sent;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 2s, [&] { return echoes == sent; })) {
      state.SkipWithError("echo lost");
      break;
    }
    rtt_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double cpu = process_cpu_s() - cpu0;
  std::sort(rtt_us.begin(), rtt_us.end());
  if (!rtt_us.empty()) {
    state.counters["p50_us"] = rtt_us[rtt_us.size() / 2];
    state.counters["p99_us"] = rtt_us[rtt_us.size() * 99 / 100];
    state.counters["cpu_us_per_rt"] = cpu * 1e6 / static_cast<double>(rtt_us.size());
  }
}
BENCHMARK(BM_DataChannelRoundTrip)
    ->Arg(64)
    ->Arg(1200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// 320x240 camera frames at 30 fps: capture stamp (wall clock, carried in abs-capture-time)
// to the frame decoded on the receive side. Each iteration is one frame period. Every
// frame is counted: frames_sent (given to the encoder), frames_encoded (not dropped by its
// rate control), frames_received (distinct RTP timestamps that reached the receiver),
// frames_decoded; the latency percentiles are over decoded frames.
// The receiver asks for a keyframe when the decoder lost its reference, as the leader does.
void BM_GlassToGlass(benchmark::State& state) {
  std::string why;
  if (!gst::ensure_gstreamer(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::uint32_t w = 320, h = 240;
  auto codec = *CodecTrack::create(w, h, 30);
  auto local = gst::StackLocalTrack::create(codec->track, MediaKind::Video,
                                            [codec] { codec->request_keyframe(); });
  Link link(static_cast<std::uint32_t>(state.range(0)), local);
  std::uint32_t n = 0;
  std::uint64_t encoded = 0;
  auto send = [&] {
    const std::uint64_t capture_us = unix_us();
    auto bytes = codec->encode_frame(testing::i420_picture(w, h, n), n, n == 0);
    ++n;
    if (!bytes.ok() || bytes->empty()) return;  // the encoder's rate control dropped it
    ++encoded;
    MediaSample s;
    s.data = *bytes;
    s.duration = codec->frame_duration;
    s.timestamp_ms = capture_us / 1000;
    s.extensions.push_back(abs_capture_time_extension(ntp_from_unix_us(capture_us)));
    (void)codec->track->write_sample(s);
  };
  // Frames at the camera's pace until the receiver has the track.
  if (!link.ok || !wait_for(
                      [&] {
                        send();
                        std::this_thread::sleep_for(33ms);
                        std::lock_guard lock(link.mutex);
                        return link.remote != nullptr;
                      },
                      10s)) {
    state.SkipWithError("no remote track");
    return;
  }
  std::shared_ptr<RemoteTrack> remote;
  {
    std::lock_guard lock(link.mutex);
    remote = link.remote;
  }
  auto video = std::move(*RemoteVideo::create(remote, true, 7));
  std::mutex m;
  std::vector<double> latency_ms;
  std::uint64_t decoded = 0;
  std::uint64_t keyframe_requests = 0;
  std::set<std::uint32_t> timestamps;
  auto last_request = std::chrono::steady_clock::time_point{};
  bool counting = false;
  auto* source = remote->as_any().get<gst::StackRemoteTrack>()->inner().get();
  RemoteVideo* rv = video.get();
  // Packets of the set-up frames that queued before this handler was set come first.
  source->set_handler([&, rv](std::span<const std::uint8_t> packet) {
    std::lock_guard lock(m);
    auto parsed = parse_rtp(packet);
    rv->push_rtp_bytes(packet);
    if (counting && parsed.ok()) timestamps.insert(parsed->header.timestamp);
    while (auto f = rv->next_frame()) {
      const double now_ntp = static_cast<double>(ntp_from_unix_us(unix_us()));
      if (!counting) continue;
      ++decoded;
      if (f->capture_time)
        latency_ms.push_back((now_ntp - static_cast<double>(*f->capture_time)) * 1000.0 /
                             4294967296.0);
    }
    const auto now = std::chrono::steady_clock::now();
    if (rv->needs_keyframe() && now - last_request > 200ms) {
      last_request = now;
      ++keyframe_requests;
      source->request_keyframe();
    }
  });
  // Let the set-up frames drain before counting starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0) + 200));
  RemoteVideoCounters before;
  {
    std::lock_guard lock(m);
    before = rv->counters();
    counting = true;
  }
  const double cpu0 = process_cpu_s();
  const std::uint64_t encoded0 = encoded;
  auto next = std::chrono::steady_clock::now();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    send();
    ++frames;
    next += 33333us;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0) + 300));
  const double cpu = process_cpu_s() - cpu0;
  source->set_handler(nullptr);  // the handler has returned for good
  const auto after = rv->counters();
  std::sort(latency_ms.begin(), latency_ms.end());
  if (!latency_ms.empty()) {
    state.counters["g2g_p50_ms"] = latency_ms[latency_ms.size() / 2];
    state.counters["g2g_p99_ms"] = latency_ms[latency_ms.size() * 99 / 100];
  }
  state.counters["frames_sent"] = static_cast<double>(frames);
  state.counters["frames_encoded"] = static_cast<double>(encoded - encoded0);
  state.counters["frames_received"] = static_cast<double>(timestamps.size());
  state.counters["frames_decoded"] = static_cast<double>(decoded);
  state.counters["decoded_of_sent"] =
      frames ? static_cast<double>(decoded) / static_cast<double>(frames) : 0;
  state.counters["lost_packets"] = static_cast<double>(after.lost_packets - before.lost_packets);
  state.counters["frames_dropped"] =
      static_cast<double>(after.frames_dropped - before.frames_dropped);
  state.counters["keyframe_requests"] = static_cast<double>(keyframe_requests);
  state.counters["cpu_ms_per_frame"] = frames ? cpu * 1e3 / static_cast<double>(frames) : 0;
}
BENCHMARK(BM_GlassToGlass)
    ->Arg(20)
    ->Arg(200)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace teleop::engine

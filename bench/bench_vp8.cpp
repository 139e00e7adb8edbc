// VP8 per-frame cost beside raw libvpx (with our settings, with libvpx's defaults and with
// libvpx's own real-time example's settings), and packets per second through the remote
// video receiver.
//
// Encode/Ours vs Encode/Raw and Decode/Ours vs Decode/Raw at 320x240, 640x480 and 1280x720
// (ratio = ours / raw; the raw side copies nothing out). Encode/Raw uses our settings (the
// wrapper's cost alone); Encode/RawDefault and Encode/RawRealtime use libvpx's own (the
// cost of our choice of settings too), each with bytes_per_frame beside its time. The third
// argument of an encode case is the encoder's thread limit: Ours runs with its default (1) and, for
// comparison, with 3 (as many as the size rule finds worth using); Raw runs at 1, 2 and 3 threads,
// so that ours can be held against raw libvpx at its best thread count for the size. Decode/Ours
// decodes into one reused frame (the receiving path), Decode/Fresh into a new frame each time.
// Receiver/Full pushes RTP bytes of a 30-frame 640x480 stream through parsing, reassembly and
// decoding, holding each frame until the next one comes
// ("buffers_per_pass": picture buffers the receiver made for the 30 frames);
// Receiver/Reassembly stops before decoding. Each
// iteration of a receiver benchmark is one pass over the stream with a fresh receiver. Run
// with --benchmark_repetitions=5 and read the medians. "process_cpu_us" is the CPU time of
// every thread of the process per iteration (libvpx's worker threads included: they spin
// while they wait for rows, so under load they cost far more than the calling thread
// shows); "thread_cpu_us" is the calling thread's alone.
#include <benchmark/benchmark.h>
#include <time.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/codec/vp8_codec.hpp"
#include "engine/codec/vpx_shim.hpp"
#include "engine/remote_video.hpp"
#include "engine/rtp/capture_time.hpp"
#include "engine/rtp/rtp_packet.hpp"
#include "engine/rtp/sample_builder.hpp"
#include "engine/rtp/vp8_payload.hpp"

namespace {

using namespace teleop::engine;
constexpr int kFrames = 30;
constexpr std::uint32_t kFps = 30;

double cpu_us(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct CpuStart {
  double thread = cpu_us(CLOCK_THREAD_CPUTIME_ID);
  double process = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
};

// A moving, textured scene: every frame differs, as camera video does.
std::vector<std::vector<std::uint8_t>> scene(std::uint32_t w, std::uint32_t h) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::uint32_t seed = 12345;
  for (int n = 0; n < kFrames; ++n) {
    std::vector<std::uint8_t> f(std::size_t{w} * h * 3 / 2);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>((seed >> 24) % 9) - 4;
        const int v = static_cast<int>(((x + 3 * n) * 255 / w + (y + 2 * n) * 128 / h) % 256);
        f[std::size_t{y} * w + x] = static_cast<std::uint8_t>(std::clamp(v + noise, 0, 255));
      }
    }
    for (std::size_t i = std::size_t{w} * h; i < f.size(); ++i) {
      f[i] = static_cast<std::uint8_t>(128 + ((i + static_cast<std::size_t>(n)) % 16));
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

const std::vector<std::vector<std::uint8_t>>& frames_for(std::uint32_t w, std::uint32_t h) {
  static auto f320 = scene(320, 240);
  static auto f640 = scene(640, 480);
  static auto f1280 = scene(1280, 720);
  return w == 320 ? f320 : (w == 640 ? f640 : f1280);
}

// Raw libvpx, set up three ways. Same: the configuration and controls our encoder uses,
// so that ours against it measures the wrapper alone. Default: libvpx's own default
// configuration (only size, time base and target bitrate set; its default speed), the
// settings a plain user of the library starts from. Realtime: the settings libvpx's own
// real-time example (examples/vpx_temporal_svc_encoder.c) uses for VP8: CBR, no lag,
// speed -6, static threshold 1, no denoiser, its buffer sizes and shoot limits. Against
// those two, ours measures the choice of settings as well. Each reports the bytes it made
// per frame beside its time, since faster settings buy speed with quality or size.
enum class RawSettings { Same, Default, Realtime };

struct RawEncoder {
  RawEncoder(std::uint32_t w, std::uint32_t h, std::uint32_t threads,
             RawSettings settings = RawSettings::Same)
      : w(w), h(h) {
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    if (settings == RawSettings::Same) {
      vpx_shim::vp8_enc_config(&cfg, w, h, kFps, initial_bitrate_kbps(w, h));
      vpx_shim::vp8_temporal_layers(&cfg, 1);
    } else {
      cfg.g_w = w;
      cfg.g_h = h;
      cfg.g_timebase.num = 1;
      cfg.g_timebase.den = 90000;
      cfg.rc_target_bitrate = initial_bitrate_kbps(w, h);
    }
    if (settings == RawSettings::Realtime) {
      cfg.rc_end_usage = VPX_CBR;
      cfg.g_lag_in_frames = 0;
      cfg.rc_dropframe_thresh = 0;
      cfg.rc_min_quantizer = 2;
      cfg.rc_max_quantizer = 56;
      cfg.rc_undershoot_pct = 50;
      cfg.rc_overshoot_pct = 50;
      cfg.rc_buf_initial_sz = 600;
      cfg.rc_buf_optimal_sz = 600;
      cfg.rc_buf_sz = 1000;
      cfg.kf_mode = VPX_KF_AUTO;
      cfg.kf_max_dist = 3000;
    }
    cfg.g_threads = threads;
    vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0);
    if (settings == RawSettings::Same) {
      vpx_codec_control(&ctx, VP8E_SET_CPUUSED, vpx_shim::cpu_used_for(w, h, 1));
      vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1);
      vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 1);
      vpx_codec_control(&ctx, VP8E_SET_TOKEN_PARTITIONS, 0);
      vpx_codec_control(&ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, vpx_shim::kMaxIntraBitratePct);
    } else if (settings == RawSettings::Realtime) {
      vpx_codec_control(&ctx, VP8E_SET_CPUUSED, -6);
      vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 0);
      vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1);
      vpx_codec_control(&ctx, VP8E_SET_GF_CBR_BOOST_PCT, 0);
    }
  }
  ~RawEncoder() { vpx_codec_destroy(&ctx); }
  std::size_t encode(const std::vector<std::uint8_t>& f, bool key) {
    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, w, h, 1, const_cast<std::uint8_t*>(f.data()));
    vpx_codec_encode(&ctx, &img, pts, 1, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    pts += 90000 / kFps;
    int q = 0;
    vpx_codec_control(&ctx, VP8E_GET_LAST_QUANTIZER, &q);
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&ctx, &it)) {
      if (p->kind == VPX_CODEC_CX_FRAME_PKT) return p->data.frame.sz;
    }
    return 0;
  }
  std::uint32_t w, h;
  vpx_codec_ctx_t ctx{};
  std::int64_t pts = 0;
};

// The scene encoded once (keyframe first), for the decode benchmarks.
const std::vector<std::vector<std::uint8_t>>& stream_for(std::uint32_t w, std::uint32_t h) {
  static std::vector<std::vector<std::uint8_t>> s320, s640, s1280;
  auto& s = w == 320 ? s320 : (w == 640 ? s640 : s1280);
  if (s.empty()) {
    auto enc = Vp8Encoder::single_layer(w, h, kFps);
    for (int n = 0; n < kFrames; ++n) {
      s.push_back(std::move(*(*enc)->encode(frames_for(w, h)[n], 0, n == 0)));
    }
  }
  return s;
}

void label(benchmark::State& state, std::uint32_t w, std::uint32_t h, const CpuStart& cpu0) {
  std::string text = std::to_string(w) + "x" + std::to_string(h);
  if (state.range(2) > 0) text += " threads " + std::to_string(state.range(2));
  state.SetLabel(text);
  const auto n = static_cast<double>(state.iterations());
  state.counters["thread_cpu_us"] = (cpu_us(CLOCK_THREAD_CPUTIME_ID) - cpu0.thread) / n;
  state.counters["process_cpu_us"] = (cpu_us(CLOCK_PROCESS_CPUTIME_ID) - cpu0.process) / n;
}

void BM_Encode_Ours(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& frames = frames_for(w, h);
  const auto threads = static_cast<std::uint32_t>(state.range(2));
  auto enc = std::move(*Vp8Encoder::create(w, h, kFps, 1, threads));
  std::size_t n = 0;
  const CpuStart cpu0;
  double bytes = 0.0;
  for (auto _ : state) {
    auto out = enc->encode(frames[n % kFrames], 0, n == 0);
    benchmark::DoNotOptimize(out);
    if (out.ok()) bytes += static_cast<double>(out->size());
    ++n;
  }
  label(state, w, h, cpu0);
  state.counters["bytes_per_frame"] = n == 0 ? 0.0 : bytes / static_cast<double>(n);
}

void encode_raw(benchmark::State& state, RawSettings settings) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& frames = frames_for(w, h);
  RawEncoder enc(w, h, static_cast<std::uint32_t>(state.range(2)), settings);
  std::size_t n = 0;
  double bytes = 0.0;
  const CpuStart cpu0;
  for (auto _ : state) {
    const std::size_t out = enc.encode(frames[n % kFrames], n == 0);
    benchmark::DoNotOptimize(out);
    bytes += static_cast<double>(out);
    ++n;
  }
  label(state, w, h, cpu0);
  state.counters["bytes_per_frame"] = n == 0 ? 0.0 : bytes / static_cast<double>(n);
}

void BM_Encode_Raw(benchmark::State& state) { encode_raw(state, RawSettings::Same); }
void BM_Encode_RawDefault(benchmark::State& state) { encode_raw(state, RawSettings::Default); }
void BM_Encode_RawRealtime(benchmark::State& state) { encode_raw(state, RawSettings::Realtime); }

void BM_Decode_Ours(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& stream = stream_for(w, h);
  auto dec = std::move(*Vp8Decoder::create());
  DecodedFrame frame;
  std::size_t n = 0;
  const CpuStart cpu0;
  for (auto _ : state) {
    auto r = dec->decode_into(stream[n % kFrames], frame);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(frame.data.data());
    ++n;
  }
  label(state, w, h, cpu0);
}

void BM_Decode_Fresh(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& stream = stream_for(w, h);
  auto dec = std::move(*Vp8Decoder::create());
  std::size_t n = 0;
  const CpuStart cpu0;
  for (auto _ : state) {
    auto f = dec->decode(stream[n % kFrames]);
    benchmark::DoNotOptimize(f);
    ++n;
  }
  label(state, w, h, cpu0);
}

void BM_Decode_Raw(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& stream = stream_for(w, h);
  vpx_codec_ctx_t ctx;
  vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), nullptr, 0);
  std::size_t n = 0;
  const CpuStart cpu0;
  for (auto _ : state) {
    const auto& f = stream[n % kFrames];
    vpx_codec_decode(&ctx, f.data(), static_cast<unsigned>(f.size()), nullptr, 0);
    vpx_codec_iter_t it = nullptr;
    benchmark::DoNotOptimize(vpx_codec_get_frame(&ctx, &it));
    ++n;
  }
  vpx_codec_destroy(&ctx);
  label(state, w, h, cpu0);
}

// RTP bytes of the 640x480 stream with a capture time on every packet.
const std::vector<std::vector<std::uint8_t>>& rtp_stream() {
  static std::vector<std::vector<std::uint8_t>> wire;
  if (wire.empty()) {
    std::uint16_t seq = 0;
    const auto& s = stream_for(640, 480);
    for (int n = 0; n < kFrames; ++n) {
      auto payloads = packetize_vp8(s[n], 1200, static_cast<std::uint16_t>(n));
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        RtpPacket p;
        p.header.marker = i + 1 == payloads.size();
        p.header.payload_type = 96;
        p.header.sequence_number = seq++;
        p.header.timestamp = static_cast<std::uint32_t>(n) * 3000;
        p.header.ssrc = 1;
        p.header.extensions.push_back({7, AbsCaptureTime{static_cast<std::uint64_t>(n)}.marshal()});
        p.payload = std::move(payloads[i]);
        wire.push_back(serialize_rtp(p));
      }
    }
  }
  return wire;
}

void BM_Receiver_Full(benchmark::State& state) {
  const auto& wire = rtp_stream();
  std::size_t frames = 0;
  std::uint64_t buffers = 0;
  const CpuStart cpu0;
  for (auto _ : state) {
    auto rv = std::move(*RemoteVideo::create(nullptr, true, 7));
    // The consumer keeps the last frame until the next one arrives, as a viewer does.
    std::optional<RemoteVideoFrame> shown;
    for (const auto& b : wire) {
      rv->push_rtp_bytes(b);
      while (auto f = rv->next_frame()) {
        shown = std::move(f);
        ++frames;
      }
    }
    buffers += rv->buffers_made();
  }
  state.counters["buffers_per_pass"] =
      static_cast<double>(buffers) / static_cast<double>(state.iterations());
  if (frames != static_cast<std::size_t>(state.iterations()) * kFrames)
    state.SkipWithError("frames lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  label(state, 640, 480, cpu0);
  state.counters["packets"] = static_cast<double>(wire.size());
}

void BM_Receiver_Reassembly(benchmark::State& state) {
  const auto& wire = rtp_stream();
  std::size_t frames = 0;
  const CpuStart cpu0;
  for (auto _ : state) {
    SampleBuilder builder;
    for (const auto& b : wire) {
      auto p = parse_rtp(b);
      (void)read_abs_capture_time(*p, 7);
      builder.push(std::move(*p));
      while (auto s = builder.pop()) ++frames;
    }
  }
  if (frames != state.iterations() * kFrames) state.SkipWithError("frames lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  label(state, 640, 480, cpu0);
}

BENCHMARK(BM_Encode_Ours)
    ->Args({320, 240, 1})
    ->Args({320, 240, 3})
    ->Args({640, 480, 1})
    ->Args({640, 480, 3})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 3})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode_Raw)
    ->ArgsProduct({{320}, {240}, {1, 2}})
    ->ArgsProduct({{640}, {480}, {1, 2, 3}})
    ->ArgsProduct({{1280}, {720}, {1, 2, 3}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode_RawDefault)
    ->ArgsProduct({{320}, {240}, {1, 2}})
    ->ArgsProduct({{640}, {480}, {1, 2, 3}})
    ->ArgsProduct({{1280}, {720}, {1, 2, 3}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode_RawRealtime)
    ->ArgsProduct({{320}, {240}, {1, 2}})
    ->ArgsProduct({{640}, {480}, {1, 2, 3}})
    ->ArgsProduct({{1280}, {720}, {1, 2, 3}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode_Ours)
    ->Args({320, 240, 0})
    ->Args({640, 480, 0})
    ->Args({1280, 720, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode_Fresh)
    ->Args({320, 240, 0})
    ->Args({640, 480, 0})
    ->Args({1280, 720, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode_Raw)
    ->Args({320, 240, 0})
    ->Args({640, 480, 0})
    ->Args({1280, 720, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Receiver_Full)->Args({0, 0, 0})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Receiver_Reassembly)->Args({0, 0, 0})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

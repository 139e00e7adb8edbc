// Image conversion speed per frame, beside libjpeg-turbo's own API doing the same work on
// the same frame: RGB to I420, I420 to JPEG (quality 85, 4:2:0), JPEG decode to RGB, and
// JPEG to I420, and the whole RGB to JPEG line. Compare each "Ours" line with its "Turbo"
// line (ratio = ours / turbo). Both sides get a fresh output buffer per frame, neither
// zero-filled: the reference gets no extra work ours does not do.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "media/image.hpp"

namespace {

using teleop::FramePixels;

// A photo-like frame: smooth gradients with fine texture, the same for every benchmark.
std::vector<std::uint8_t> test_rgb(int w, int h) {
  // Widening w first makes the whole product std::size_t arithmetic; 1280x720 needs 2,764,800
  // bytes, three per pixel with no row padding.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A linear congruential step on an unsigned 32-bit value, so overflow wraps by definition.
      // With the fixed start value, each run gets the same pixels.
      seed = seed * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat quickly. It is
      // 0..255, % 17 makes it 0..16, and the noise lands in -8..8.
      const int noise = static_cast<int>((seed >> 24) % 17) - 8;
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      // The clamp comes before the narrowing cast: at x = 0 with noise -8 the sum is -8, which the
      // cast alone would turn into 248, a bright speck in the dark edge.
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / w + noise, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / h + noise, 0, 255));
      // Blue is a diagonal ramp that rises one step every 4 pixels and starts again at x + y =
      // 1024, so both frame sizes contain a hard edge from 255 back to 0.
      p[2] = static_cast<std::uint8_t>(std::clamp(((x + y) / 4) % 256 + noise, 0, 255));
    }
  }
  return rgb;
}

// One picture in the three forms the benchmarks take as input; i420 is converted from rgb, and
// jpeg is encoded from i420.
struct Frame {
  int w, h;
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint8_t> i420;
  std::vector<std::uint8_t> jpeg;
};

// Returns one of two static frames, filled on first use and kept until the program ends, so later
// benchmarks reuse the same bytes. Any width other than 640 selects the 1280x720 frame, so a
// further size in SIZES needs a static of its own here.
const Frame& frame(int w, int h) {
  static Frame f640{640, 480, {}, {}, {}};
  static Frame f1280{1280, 720, {}, {}, {}};
  Frame& f = w == 640 ? f640 : f1280;
  // An empty rgb marks a frame not yet built. The order below matters, as each form is made from
  // the one before it.
  if (f.rgb.empty()) {
    f.rgb = test_rgb(w, h);
    f.i420 = teleop::rgb_to_i420(f.rgb.data(), f.rgb.size(), w, h, false).value().data;
    f.jpeg = teleop::i420_to_jpeg(f.i420.data(), f.i420.size(), w, h, 85).value();
  }
  return f;
}

// An output buffer of n bytes, left uninitialised (as malloc gives it).
std::unique_ptr<std::uint8_t[]> raw_buffer(std::size_t n) {
  // make_unique would zero the array; the for_overwrite form skips that, so the contents are
  // indeterminate until the codec writes them.
  return std::make_unique_for_overwrite<std::uint8_t[]>(n);
}

// Call this after the timing loop: state.iterations() is still 0 before it, and the fps rate is
// that count divided by the measured time.
void set_size(benchmark::State& state, const Frame& f) {
  state.SetLabel(std::to_string(f.w) + "x" + std::to_string(f.h));
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- RGB -> I420 ----

void BM_RgbToI420_Ours(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    // The result is created and destroyed inside the loop, so its allocation and release are part
    // of the time, as raw_buffer's are on the turbo side.
    auto out = teleop::rgb_to_i420(f.rgb.data(), f.rgb.size(), f.w, f.h, false);
    benchmark::DoNotOptimize(out);
  }
  set_size(state, f);
}

void BM_RgbToI420_Turbo(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The handle is made once, outside the loop, so its setup cost is not counted per frame.
  tjhandle h = tjInitCompress();
  for (auto _ : state) {
    // With row alignment 1 the planes are unpadded: 640x480 takes 307,200 luma bytes plus two
    // chroma planes of 76,800, or 460,800.
    auto out = raw_buffer(tjBufSizeYUV2(f.w, 1, f.h, TJSAMP_420));
    tjEncodeYUV3(h, f.rgb.data(), f.w, 0, f.h, TJPF_RGB, out.get(), 1, TJSAMP_420, 0);
    benchmark::DoNotOptimize(out);
  }
  tjDestroy(h);
  set_size(state, f);
}

// ---- I420 -> JPEG ----

void BM_I420ToJpeg_Ours(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = teleop::i420_to_jpeg(f.i420.data(), f.i420.size(), f.w, f.h, 85);
    // Every iteration encodes the same input, so the last size stands for the run; compare
    // jpeg_bytes with the turbo line to see whether both encoders produce similar output.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  set_size(state, f);
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_I420ToJpeg_Turbo(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  tjhandle h = tjInitCompress();
  unsigned long size = 0;
  for (auto _ : state) {
    // Same contract as ours: a fresh output buffer per frame (turbo's own, not zeroed).
    unsigned char* buf = nullptr;
    size = 0;
    // A null buf lets turbo allocate the output itself and hand back its address and length; that
    // memory must go back through tjFree, in every iteration.
    tjCompressFromYUV(h, f.i420.data(), f.w, 1, f.h, TJSAMP_420, &buf, &size, 85, 0);
    benchmark::DoNotOptimize(buf);
    tjFree(buf);
  }
  tjDestroy(h);
  set_size(state, f);
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}

// ---- JPEG -> RGB ----

void BM_JpegDecode_Ours(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto out = teleop::jpeg_decode_rgb(f.jpeg.data(), f.jpeg.size());
    benchmark::DoNotOptimize(out);
  }
  set_size(state, f);
}

void BM_JpegDecode_Turbo(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  tjhandle h = tjInitDecompress();
  for (auto _ : state) {
    int w = 0, hh = 0, sub = 0, cs = 0;
    // The dimensions come from the JPEG header, since the output buffer cannot be sized without
    // them; our decoder too is given only the bytes.
    tjDecompressHeader3(h, f.jpeg.data(), f.jpeg.size(), &w, &hh, &sub, &cs);
    auto out = raw_buffer(static_cast<std::size_t>(w) * hh * 3);
    tjDecompress2(h, f.jpeg.data(), f.jpeg.size(), out.get(), w, 0, hh, TJPF_RGB, 0);
    benchmark::DoNotOptimize(out);
  }
  tjDestroy(h);
  set_size(state, f);
}

// ---- JPEG -> I420 (ours goes through RGB by design; turbo decodes to YUV directly) ----

void BM_JpegToI420_Ours(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // Wrapped once before the loop, so only the conversion is timed.
  const FramePixels px = FramePixels::jpeg(teleop::share_bytes(f.jpeg));
  for (auto _ : state) {
    auto out = teleop::jpeg_to_i420(px);
    benchmark::DoNotOptimize(out);
  }
  set_size(state, f);
}

// Turbo taking the same detour through RGB as ours, which makes this the like-for-like reference.
// It needs two handles, one initialised for decompression and one for compression.
void BM_JpegToI420_TurboViaRgb(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  tjhandle dec = tjInitDecompress();
  tjhandle enc = tjInitCompress();
  for (auto _ : state) {
    auto rgb = raw_buffer(static_cast<std::size_t>(f.w) * f.h * 3);
    tjDecompress2(dec, f.jpeg.data(), f.jpeg.size(), rgb.get(), f.w, 0, f.h, TJPF_RGB, 0);
    auto out = raw_buffer(tjBufSizeYUV2(f.w, 1, f.h, TJSAMP_420));
    tjEncodeYUV3(enc, rgb.get(), f.w, 0, f.h, TJPF_RGB, out.get(), 1, TJSAMP_420, 0);
    benchmark::DoNotOptimize(out);
  }
  tjDestroy(dec);
  tjDestroy(enc);
  set_size(state, f);
}

// Skips the colour conversion to RGB and back. The planes keep the JPEG's own subsampling, so
// sizing the buffer with TJSAMP_420 relies on the frame's JPEG being 4:2:0.
void BM_JpegToI420_TurboDirect(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  tjhandle h = tjInitDecompress();
  for (auto _ : state) {
    auto out = raw_buffer(tjBufSizeYUV2(f.w, 1, f.h, TJSAMP_420));
    tjDecompressToYUV2(h, f.jpeg.data(), f.jpeg.size(), out.get(), f.w, 1, f.h, 0);
    benchmark::DoNotOptimize(out);
  }
  tjDestroy(h);
  set_size(state, f);
}

// ---- RGB -> JPEG, the whole line (ours goes through I420, as the runtime does) ----

void BM_RgbToJpeg_Ours(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The intermediate I420 buffer is allocated per frame and counts towards the time.
    auto i420 = teleop::rgb_to_i420(f.rgb.data(), f.rgb.size(), f.w, f.h, false);
    auto out = teleop::i420_to_jpeg(i420->data.data(), i420->data.size(), f.w, f.h, 85);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  set_size(state, f);
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_RgbToJpeg_Turbo(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  tjhandle h = tjInitCompress();
  unsigned long size = 0;
  for (auto _ : state) {
    unsigned char* buf = nullptr;
    size = 0;
    // Turbo goes from RGB to JPEG in a single call, with no I420 buffer held by the caller.
    tjCompress2(h, f.rgb.data(), f.w, 0, f.h, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0);
    benchmark::DoNotOptimize(buf);
    tjFree(buf);
  }
  tjDestroy(h);
  set_size(state, f);
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}

// Each pair is width then height, read back as range(0) and range(1). The macro continues the
// expression BENCHMARK yields, hence the leading arrow and no semicolon.
#define SIZES ->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_RgbToI420_Ours) SIZES;
BENCHMARK(BM_RgbToI420_Turbo) SIZES;
BENCHMARK(BM_I420ToJpeg_Ours) SIZES;
BENCHMARK(BM_I420ToJpeg_Turbo) SIZES;
BENCHMARK(BM_JpegDecode_Ours) SIZES;
BENCHMARK(BM_JpegDecode_Turbo) SIZES;
BENCHMARK(BM_JpegToI420_Ours) SIZES;
BENCHMARK(BM_JpegToI420_TurboViaRgb) SIZES;
BENCHMARK(BM_JpegToI420_TurboDirect) SIZES;
BENCHMARK(BM_RgbToJpeg_Ours) SIZES;
BENCHMARK(BM_RgbToJpeg_Turbo) SIZES;

}  // namespace

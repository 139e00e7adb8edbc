// Synthetic I420 pictures and helpers shared by the engine tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace teleop::engine::testing {

// A moving diagonal gradient with a bright square, different for every `n`.
inline std::vector<std::uint8_t> i420_picture(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  std::vector<std::uint8_t> f(std::size_t{w} * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t v = static_cast<std::uint8_t>((x + y + 4 * n) & 0xFF);
      if (x / 16 == (n % (w / 16 + 1)) && y < 32) v = 235;
      f[std::size_t{y} * w + x] = v;
    }
  }
  const std::size_t s = std::size_t{w} * h;
  for (std::size_t i = s; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(128 + (i % 7));
  return f;
}

// Peak signal-to-noise ratio of the luma planes, in dB.
inline double luma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                        std::uint32_t w, std::uint32_t h) {
  double se = 0;
  const std::size_t n = std::size_t{w} * h;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace teleop::engine::testing

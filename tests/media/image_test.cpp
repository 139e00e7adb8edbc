/*
 * Checks the conversions between packed RGB or BGR, YUYV, I420 planes and JPEG, including their
 * sizes, rounding and error kinds. Small helpers build the pictures in memory, and the tests feed
 * them through one conversion or through a chain such as RGB to I420 to JPEG and back. Exact
 * results are compared with hand-worked samples, a 64-bit reference formula, a second encoder path
 * or libjpeg's own decoding, while lossy round trips are held to an error bound. The later tests
 * cover which decoder an environment value selects and which pushed frames are accepted for a
 * declared size and format. The tests share no state, so they can run in any order.
 */
#include "media/image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace teleop::image_test {
namespace {

// Writes the three values in the order given, so a caller gets a BGR picture by swapping the first
// and last arguments.
std::vector<std::uint8_t> solid_rgb(std::uint32_t w, std::uint32_t h, std::uint8_t a,
                                    std::uint8_t b, std::uint8_t c) {
  // The braces widen w to size_t before the product, so large sides do not wrap in 32 bits.
  std::vector<std::uint8_t> v(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < v.size(); i += 3) {
    v[i] = a;
    v[i + 1] = b;
    v[i + 2] = c;
  }
  return v;
}

// A smooth test picture in I420 with some structure in every plane.
std::vector<std::uint8_t> test_i420(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> v(i420_size(w, h));
  // Chroma sides round up, so an odd side still has a sample for its last column or row: 17x9 has
  // 9x5 chroma planes.
  const std::uint32_t cw = (w + 1) / 2;
  const std::uint32_t ch = (h + 1) / 2;
  // Luma runs from 40 to 209, and the chroma ramps below stay within 100 to 160, so no sample
  // wraps in the cast to a byte.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      v[std::size_t{y} * w + x] = static_cast<std::uint8_t>(40 + (x * 3 + y * 2) % 170);
  // The planes lie back to back without padding: w * h luma bytes, then cw * ch for U, then as
  // many for V.
  std::uint8_t* u = v.data() + std::size_t{w} * h;
  std::uint8_t* vv = u + std::size_t{cw} * ch;
  for (std::uint32_t y = 0; y < ch; ++y)
    for (std::uint32_t x = 0; x < cw; ++x) {
      u[std::size_t{y} * cw + x] = static_cast<std::uint8_t>(100 + (x % 50));
      vv[std::size_t{y} * cw + x] = static_cast<std::uint8_t>(160 - (y % 60));
    }
  return v;
}

// One solid colour and the I420 samples it must give exactly, without a tolerance.
struct PixelCase {
  const char* name;
  std::uint8_t r, g, b;
  std::uint8_t y, cb, cr;
};

class RgbToI420Pixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(RgbToI420Pixels, SolidBlockGivesExactSamples) {
  const PixelCase& c = GetParam();
  // The same colour goes in with its bytes swapped and the flag set, and both passes expect the
  // same planes. An ignored flag would exchange the roles of red and blue and show up in the red
  // and blue cases.
  for (bool bgr : {false, true}) {
    SCOPED_TRACE(bgr ? "bgr" : "rgb");
    const auto px = bgr ? solid_rgb(4, 2, c.b, c.g, c.r) : solid_rgb(4, 2, c.r, c.g, c.b);
    auto out = rgb_to_i420(px.data(), px.size(), 4, 2, bgr);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->width, 4u);
    ASSERT_EQ(out->height, 2u);
    // 4x2 pixels give 8 luma samples, then 2 Cb and 2 Cr, one of each for every 2x2 block.
    ASSERT_EQ(out->data.size(), 12u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out->data[i], c.y) << i;
    EXPECT_EQ(out->data[8], c.cb);
    EXPECT_EQ(out->data[9], c.cb);
    EXPECT_EQ(out->data[10], c.cr);
    EXPECT_EQ(out->data[11], c.cr);
  }
}

// Red traced through the formulas: luma is (4899*255 + 8192) >> 14 = 76. For chroma L is 1249245,
// so Cb comes to -43 + 128 = 85 and Cr to 127 + 128 = 255. The case names become part of the test
// names, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bt601FullRange, RgbToI420Pixels,
                         ::testing::Values(PixelCase{"white", 255, 255, 255, 255, 128, 128},
                                           PixelCase{"black", 0, 0, 0, 0, 128, 128},
                                           PixelCase{"red", 255, 0, 0, 76, 85, 255},
                                           PixelCase{"green", 0, 255, 0, 150, 44, 21},
                                           PixelCase{"blue", 0, 0, 255, 29, 255, 107},
                                           PixelCase{"brown", 128, 64, 32, 79, 101, 163},
                                           PixelCase{"near_black", 1, 2, 3, 2, 129, 127}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RgbToI420, ChromaAveragesTheBlockAndLumaIsPerPixel) {
  // One 2x2 block: two red and two black pixels. Sums: R=510.
  const std::vector<std::uint8_t> px = {255, 0, 0, 0,   0, 0,  //
                                        0,   0, 0, 255, 0, 0};
  auto out = rgb_to_i420(px.data(), px.size(), 2, 2, false);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->data[0], 76);
  EXPECT_EQ(out->data[1], 0);
  EXPECT_EQ(out->data[2], 0);
  EXPECT_EQ(out->data[3], 76);
  // L = (4899*510) >> 2 = 624622; Cb = ((0 - 624622)*9241 + 2^27) >> 28 = -22 -> 106;
  // Cr = ((4096*510 - 624622)*11682 + 2^27) >> 28 = 64 -> 192.
  EXPECT_EQ(out->data[4], 106);
  EXPECT_EQ(out->data[5], 192);
}

// The formulas exactly as stated, in 64-bit arithmetic, for checking the fast path on
// arbitrary pixels.
std::vector<std::uint8_t> reference_i420(const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                                         std::uint32_t h) {
  // Needs even sides, since the size and the chroma loops halve them without rounding up.
  std::vector<std::uint8_t> out(w * h * 3 / 2);
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) -> std::int64_t {
    return rgb[(std::size_t{y} * w + x) * 3 + c];
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out[y * w + x] = static_cast<std::uint8_t>(
          (4899 * px(x, y, 0) + 9617 * px(x, y, 1) + 1868 * px(x, y, 2) + 8192) >> 14);
  const std::uint32_t cw = w / 2;
  for (std::uint32_t j = 0; j < h / 2; ++j)
    for (std::uint32_t i = 0; i < cw; ++i) {
      std::int64_t s[3] = {0, 0, 0};
      for (int c = 0; c < 3; ++c)
        s[c] = px(2 * i, 2 * j, c) + px(2 * i + 1, 2 * j, c) + px(2 * i, 2 * j + 1, c) +
               px(2 * i + 1, 2 * j + 1, c);
      // The weights add up to 16384, or 2^14, so luma is shifted by 14. Here they multiply a sum
      // of four pixels, and the shift by 2 turns that into an average still scaled by 2^14. In the
      // same way 4096 * s equals 16384 times the average, which lets l be subtracted from it
      // directly.
      const std::int64_t l = (4899 * s[0] + 9617 * s[1] + 1868 * s[2]) >> 2;
      // The clamp to -128 comes before the offset, so the sum cannot be negative when the cap at
      // 255 is applied and the value is cast to a byte.
      auto fin = [](std::int64_t v) {
        return static_cast<std::uint8_t>(
            std::min<std::int64_t>(std::max<std::int64_t>(v, -128) + 128, 255));
      };
      // The factor adds another 14 bits of scale, hence the shift by 28 with half of that, 2^27,
      // added for rounding. The products reach about 34 * 10^9 for a saturated colour, which is
      // why the pixels are read as 64-bit values.
      out[w * h + j * cw + i] = fin(((4096 * s[2] - l) * 9241 + (std::int64_t{1} << 27)) >> 28);
      out[w * h + (h / 2) * cw + j * cw + i] =
          fin(((4096 * s[0] - l) * 11682 + (std::int64_t{1} << 27)) >> 28);
    }
  return out;
}

TEST(RgbToI420, ArbitraryPixelsMatchTheFormulas) {
  // Random bytes, plus blocks at the extremes of each channel.
  const std::uint32_t w = 254, h = 130;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  // A fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
  std::uint32_t seed = 99;
  for (auto& b : rgb) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 23);
  }
  // Overwrites the first 64 pixels of the top row with runs of about 21 pixels each of pure red,
  // green and blue. The row below stays random, so the chroma blocks there mix saturated and
  // arbitrary pixels.
  for (std::size_t i = 0; i < 64 * 3; ++i) rgb[i] = (i % 3 == i / 64 % 3) ? 255 : 0;
  auto out = rgb_to_i420(rgb.data(), rgb.size(), w, h, false);
  ASSERT_TRUE(out.ok());
  // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of both vectors.
  EXPECT_TRUE(out->data == reference_i420(rgb, w, h));
}

// Cropping must shorten the rows without changing the source stride. In the 3x3 picture row 1
// starts at byte 9; stepping by the cropped width would start it at byte 6, on a white pixel, and
// put 255 into the luma.
TEST(RgbToI420, OddSidesAreCroppedAndTheirPixelsIgnored) {
  // 3x3: the last column and row are white, everything else black.
  std::vector<std::uint8_t> px(27, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      if (x == 2 || y == 2) std::memset(&px[(y * 3 + x) * 3], 255, 3);
  auto out = rgb_to_i420(px.data(), px.size(), 3, 3, false);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->width, 2u);
  EXPECT_EQ(out->height, 2u);
  EXPECT_EQ(out->data, (std::vector<std::uint8_t>{0, 0, 0, 0, 128, 128}));

  const auto big = solid_rgb(641, 481, 10, 20, 30);
  auto cropped = rgb_to_i420(big.data(), big.size(), 641, 481, false);
  ASSERT_TRUE(cropped.ok());
  EXPECT_EQ(cropped->width, 640u);
  EXPECT_EQ(cropped->height, 480u);
  EXPECT_EQ(cropped->data.size(), 640u * 480u * 3u / 2u);
}

// The length is passed separately from the 300-byte buffer, so a case can claim less than is
// there. 1x100 needs exactly 300 bytes: with 300 the narrow side is reported, with 299 the missing
// byte is. 65535x65535 needs about 12.9 * 10^9 bytes, more than 32 bits hold, and must still count
// as too short.
TEST(RgbToI420, Errors) {
  struct Case {
    std::uint32_t w, h;
    std::size_t len;
    std::string_view message;
  };
  // A huge declared size never allocates; a short buffer wins over a too-small size.
  const Case cases[] = {
      {1, 100, 300, kRgbTooSmall}, {100, 1, 300, kRgbTooSmall}, {0, 0, 0, kRgbTooSmall},
      {1, 100, 299, kRgbTooShort}, {4, 4, 47, kRgbTooShort},    {65535, 65535, 64, kRgbTooShort},
  };

  std::vector<std::uint8_t> buf(300, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " len " << c.len);
    auto out = rgb_to_i420(buf.data(), c.len, c.w, c.h, false);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, ImageError::Kind::Invalid);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// ---- JPEG -------------------------------------------------------------------------------

struct JfifHeader {
  bool jfif = false;
  // The fields whose expected value is 0 start at -1, so a header that was not read cannot pass
  // for one that was.
  int major = 0, minor = 0, units = -1, xd = 0, yd = 0, tw = -1, th = -1;
  bool baseline = false;
  int y_h = 0, y_v = 0, c_h = 0, c_v = 0;
  int width = 0, height = 0;
};

// Reads the JFIF fields at their fixed offsets right after the start marker, then walks the
// segments from the first one until it meets a frame header. What it does not find keeps its
// default, which makes the caller's checks fail.
JfifHeader parse_header(const std::vector<std::uint8_t>& j) {
  JfifHeader h;
  if (j.size() < 20 || j[0] != 0xFF || j[1] != 0xD8) return h;
  if (j[2] == 0xFF && j[3] == 0xE0 && std::memcmp(&j[6], "JFIF\0", 5) == 0) {
    h.jfif = true;
    h.major = j[11];
    h.minor = j[12];
    h.units = j[13];
    h.xd = j[14] << 8 | j[15];
    h.yd = j[16] << 8 | j[17];
    h.tw = j[18];
    h.th = j[19];
  }
  std::size_t p = 2;
  while (p + 4 <= j.size() && j[p] == 0xFF) {
    const int marker = j[p + 1];
    // Segment lengths are big-endian and count their own two bytes but not the marker, so the next
    // segment starts at p + 2 + len.
    const std::size_t len = std::size_t{j[p + 2]} << 8 | j[p + 3];
    if (marker == 0xC0 || marker == 0xC2 || marker == 0xC1) {
      // 0xC0 marks a baseline frame; 0xC1 and 0xC2 are extended and progressive, which are parsed
      // as well but leave the flag false.
      h.baseline = marker == 0xC0;
      h.height = j[p + 5] << 8 | j[p + 6];
      h.width = j[p + 7] << 8 | j[p + 8];
      // Each component entry takes three bytes: id, sampling, table. That puts the luma sampling
      // at p + 11 and the first chroma component's at p + 14, with the horizontal factor in the
      // high four bits.
      h.y_h = j[p + 11] >> 4;
      h.y_v = j[p + 11] & 15;
      h.c_h = j[p + 14] >> 4;
      h.c_v = j[p + 14] & 15;
      break;
    }
    p += 2 + len;
  }
  return h;
}

TEST(I420ToJpeg, JfifHeaderAndSamplingFollowQuality) {
  const auto img = test_i420(64, 48);
  struct Case {
    std::uint8_t q;
    int y_samp;
  };
  // Sampling changes between 89 and 90: below, luma has factor 2 both ways (4:2:0), and from 90 on
  // it has factor 1 (4:4:4). Quality 1 also tests the baseline flag, because libjpeg's scaled
  // quantisation values then pass 255 unless clamped, and a baseline frame takes only 8-bit
  // tables.
  for (Case c : {Case{1, 2}, Case{85, 2}, Case{89, 2}, Case{90, 1}, Case{100, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.q));
    auto jpg = i420_to_jpeg(img.data(), img.size(), 64, 48, c.q);
    ASSERT_TRUE(jpg.ok()) << jpg.error().message();
    const JfifHeader h = parse_header(*jpg);
    EXPECT_TRUE(h.jfif);
    EXPECT_EQ(h.major, 1);
    EXPECT_EQ(h.minor, 2);
    EXPECT_EQ(h.units, 0);
    EXPECT_EQ(h.xd, 1);
    EXPECT_EQ(h.yd, 1);
    EXPECT_EQ(h.tw, 0);
    EXPECT_EQ(h.th, 0);
    EXPECT_TRUE(h.baseline);
    EXPECT_EQ(h.width, 64);
    EXPECT_EQ(h.height, 48);
    EXPECT_EQ(h.y_h, c.y_samp);
    EXPECT_EQ(h.y_v, c.y_samp);
    EXPECT_EQ(h.c_h, 1);
    EXPECT_EQ(h.c_v, 1);
    EXPECT_EQ(jpg->back(), 0xD9);
  }
}

// Also into one vector used again from picture to picture, large before small, as an
// encoder thread uses it.
TEST(I420ToJpeg, PlanePathWritesTheSameBytesAsTheExpandedPath) {
  struct Size {
    std::uint32_t w, h;
  };
  // Lives across all sizes and qualities, so 17x9 is written into a vector that has just held
  // 641x481. Leftover bytes at the end would break the comparison below.
  std::vector<std::uint8_t> reused;
  for (Size s : {Size{64, 48}, Size{641, 481}, Size{17, 9}, Size{2, 2}, Size{1, 1}, Size{33, 1},
                 Size{1, 40}}) {
    const auto img = test_i420(s.w, s.h);
    // Two qualities on each side of the switch at 90, so both samplings are compared for every
    // size, including odd and one-pixel sides.
    for (std::uint8_t q : {50, 89, 90, 97}) {
      SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " q" << int(q));
      auto fast = i420_to_jpeg(img.data(), img.size(), s.w, s.h, q);
      auto slow = detail::i420_to_jpeg_packed(img.data(), img.size(), s.w, s.h, q);
      ASSERT_TRUE(fast.ok()) << fast.error().message();
      ASSERT_TRUE(slow.ok()) << slow.error().message();
      EXPECT_TRUE(*fast == *slow);
      ASSERT_TRUE(i420_to_jpeg_into(img.data(), img.size(), s.w, s.h, q, reused).ok());
      EXPECT_TRUE(reused == *slow);
    }
  }
}

TEST(I420ToJpeg, Errors) {
  // Chroma sides are rounded up here, 321x241 for 641x481, giving 463043 bytes in all. Unlike the
  // RGB conversion, the encoder keeps odd sides instead of cropping them.
  const std::size_t need = 641u * 481u + 2u * 321u * 241u;
  std::vector<std::uint8_t> buf(need, 128);
  EXPECT_TRUE(i420_to_jpeg(buf.data(), need, 641, 481, 85).ok());
  auto short_buf = i420_to_jpeg(buf.data(), need - 1, 641, 481, 85);
  ASSERT_FALSE(short_buf.ok());
  EXPECT_EQ(short_buf.error().message(), kI420TooShort);
  // A failure leaves nothing of an earlier picture in a reused vector.
  std::vector<std::uint8_t> reused;
  ASSERT_TRUE(i420_to_jpeg_into(buf.data(), need, 641, 481, 85, reused).ok());
  EXPECT_FALSE(i420_to_jpeg_into(buf.data(), need - 1, 641, 481, 85, reused).ok());
  EXPECT_TRUE(reused.empty());

  // The buffer is long enough for the declared size, so this failure has to come from the encoding
  // step and carries the Encode kind.
  auto empty = i420_to_jpeg(buf.data(), buf.size(), 0, 10, 85);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, ImageError::Kind::Encode);
  EXPECT_EQ(empty.error().message().rfind("jpeg encode: ", 0), 0u);

  // The buffer holds the full picture, so the length check passes and the side itself is refused:
  // JPEG stores each side in 16 bits, and 70000 does not fit.
  std::vector<std::uint8_t> tall(i420_size(1, 70000), 0);
  auto too_tall = i420_to_jpeg(tall.data(), tall.size(), 1, 70000, 85);
  ASSERT_FALSE(too_tall.ok());
  EXPECT_EQ(too_tall.error().kind, ImageError::Kind::Encode);
}

// Peak signal-to-noise ratio in decibels over n samples. A mean squared error of 65.025 gives 10 *
// log10(1000) = 30, so the bound of 30 used below allows an error of about 8 levels (root mean
// square).
double luma_psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Identical inputs would divide by zero, so they get a fixed value well above the bound.
  if (se == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

TEST(JpegRoundTrip, I420ThroughJpegComesBackClose) {
  // One quality on each side of 90, so both 4:2:0 and 4:4:4 files are decoded.
  for (std::uint8_t q : {85, 95}) {
    const auto img = test_i420(160, 120);
    auto jpg = i420_to_jpeg(img.data(), img.size(), 160, 120, q);
    ASSERT_TRUE(jpg.ok());
    auto info = jpeg_info(FramePixels::jpeg(share_bytes(*jpg)));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->first, 160u);
    EXPECT_EQ(info->second, 120u);
    auto back = jpeg_to_i420(FramePixels::jpeg(share_bytes(*jpg)));
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_TRUE(back->is_i420());
    EXPECT_EQ(back->width, 160u);
    EXPECT_EQ(back->height, 120u);
    ASSERT_EQ(back->size(), img.size());
    // Luma goes through JPEG, YCbCr->RGB and back: stays close.
    EXPECT_GT(luma_psnr(img.data(), back->data->data(), 160 * 120), 30.0) << int(q);
  }
}

// libjpeg's own colour path, as the oracle: the image decoded to YCbCr pixels with plain
// (replicating) upsampling, so luma is the decoded luma and each 2x2 block carries its
// decoded chroma sample.
std::vector<std::uint8_t> oracle_i420(const std::vector<std::uint8_t>& jpeg, std::uint32_t w,
                                      std::uint32_t h) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  // The standard error handler ends the process on a fatal error, so this helper must be given
  // only valid JPEGs whose sides are w and h.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Both settings must come after jpeg_read_header, which fills in the defaults, and before
  // jpeg_start_decompress, which acts on them.
  cinfo.out_color_space = JCS_YCbCr;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  // jpeg_read_scanlines advances output_scanline, which both moves the row pointer and ends the
  // loop.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = px.data() + std::size_t{cinfo.output_scanline} * w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  const std::size_t cw = w / 2;
  const std::size_t ch = h / 2;
  std::vector<std::uint8_t> out(std::size_t{w} * h + 2 * cw * ch);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) out[i] = px[3 * i];
  for (std::size_t y = 0; y < ch; ++y) {
    for (std::size_t x = 0; x < cw; ++x) {
      // Takes the top left pixel of each 2x2 block; with replicated chroma its Cb and Cr are the
      // decoded sample itself. Halving w and h without rounding means the sides must be even.
      const std::size_t at = (2 * y * w + 2 * x) * 3;
      out[std::size_t{w} * h + y * cw + x] = px[at + 1];
      out[std::size_t{w} * h + cw * ch + y * cw + x] = px[at + 2];
    }
  }
  return out;
}

TEST(JpegRoundTrip, FourTwoZeroJpegDecodesStraightToThePlanes) {
  // Sizes on and off the 16-pixel block grid; quality 85 writes 4:2:0.
  struct Size {
    std::uint32_t w, h;
  };
  // 4:2:0 is coded in 16x16 blocks, so 70x38 is stored as 80x48 and the padding must be left out
  // of the planes. The sides are all even, as the oracle needs.
  for (const Size s : {Size{160, 120}, Size{64, 48}, Size{70, 38}, Size{2, 2}, Size{34, 18}}) {
    SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
    const auto img = test_i420(s.w, s.h);
    auto jpg = i420_to_jpeg(img.data(), img.size(), s.w, s.h, 85);
    ASSERT_TRUE(jpg.ok());
    auto back = jpeg_to_i420(FramePixels::jpeg(share_bytes(*jpg)));
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_TRUE(back->is_i420());
    EXPECT_EQ(back->width, s.w);
    EXPECT_EQ(back->height, s.h);
    const auto want = oracle_i420(*jpg, s.w, s.h);
    ASSERT_EQ(back->size(), want.size());
    EXPECT_EQ(std::memcmp(back->data->data(), want.data(), want.size()), 0);
  }
}

TEST(JpegRoundTrip, RgbThroughI420AndJpeg) {
  const std::uint32_t w = 96, h = 64;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      // For 96x64 the channels peak at 190, 189 and 200, so nothing wraps and the gradients stay
      // smooth. Sharp edges would lose far more when chroma is halved, and the bound below would
      // not hold.
      p[0] = static_cast<std::uint8_t>(x * 2);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>(200 - x);
    }
  auto i420 = rgb_to_i420(rgb.data(), rgb.size(), w, h, false);
  ASSERT_TRUE(i420.ok());
  auto jpg = i420_to_jpeg(i420->data.data(), i420->data.size(), w, h, 95);
  ASSERT_TRUE(jpg.ok());
  auto dec = jpeg_decode_rgb(jpg->data(), jpg->size());
  ASSERT_TRUE(dec.ok());
  ASSERT_EQ(dec->data.size(), rgb.size());
  int worst = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i)
    worst = std::max(worst, std::abs(int(rgb[i]) - int(dec->data[i])));
  EXPECT_LE(worst, 24);  // smooth picture, 4:4:4 at 95
}

TEST(JpegInfo, I420IsNotDecoded) {
  // Three bytes are nowhere near a 640x480 picture, so success here shows that the declared size
  // is returned without examining the data.
  auto garbage = FramePixels::i420(share_bytes({1, 2, 3}), 640, 480);
  auto info = jpeg_info(garbage);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->first, 640u);
  EXPECT_EQ(info->second, 480u);

  auto back = jpeg_to_i420(garbage);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data.get(), garbage.data.get());  // shared, not copied
}

std::vector<std::uint8_t> small_jpeg(std::uint32_t w, std::uint32_t h) {
  const auto img = test_i420(w, h);
  // value() relies on the encoding succeeding. Quality 80 lies below the switch at 90, so the file
  // is 4:2:0.
  return i420_to_jpeg(img.data(), img.size(), w, h, 80).value();
}

TEST(JpegInfo, BadInputs) {
  const std::vector<std::uint8_t> tables_only = {0xFF, 0xD8, 0xFF, 0xD9};
  auto good = small_jpeg(32, 16);
  // The same image with its frame header claiming 20000 x 16 pixels.
  auto huge = good;
  for (std::size_t p = 2; p + 9 < huge.size(); ++p) {
    if (huge[p] == 0xFF && huge[p + 1] == 0xC0) {
      // Width sits 7 bytes after the marker, high byte first: 20000 becomes 0x4E, 0x20. The height
      // stays 16, so only the width is excessive.
      huge[p + 7] = 20000 >> 8;
      huge[p + 8] = 20000 & 0xFF;
      break;
    }
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ImageError::Kind kind;
  };
  const Case cases[] = {
      {"empty", {}, ImageError::Kind::Decode},
      {"garbage", {1, 2, 3, 4, 5, 6, 7, 8}, ImageError::Kind::Decode},
      {"tables only", tables_only, ImageError::Kind::Invalid},
      // Ends before the frame header: tables but no image information.
      {"truncated header", std::vector<std::uint8_t>(good.begin(), good.begin() + 30),
       ImageError::Kind::Invalid},
      {"frame header with 7-bit samples",
       {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x07, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00},
       ImageError::Kind::Decode},
      {"over the size limit", huge, ImageError::Kind::Decode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = jpeg_info(c.bytes.data(), c.bytes.size());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind, c.kind) << info.error().message();
    // A file without image information has one fixed message, while for decode errors only the
    // prefix is compared.
    if (c.kind == ImageError::Kind::Invalid) {
      EXPECT_EQ(info.error().message(), kNoJpegInfo);
    }
    if (c.kind == ImageError::Kind::Decode) {
      EXPECT_EQ(info.error().message().rfind("jpeg decode: ", 0), 0u);
    }
    // The full decode must report the same kind as the header query, so callers can treat both
    // alike.
    auto dec = jpeg_to_i420(FramePixels::jpeg(share_bytes(c.bytes)));
    ASSERT_FALSE(dec.ok());
    EXPECT_EQ(dec.error().kind, c.kind);
  }
}

TEST(JpegDecoderChoice, EnvironmentValues) {
  // warning_plain: a build against a plain libjpeg; warning_turbo: one against libjpeg-turbo,
  // where asking for turbo asks for the decoder already in use.
  struct Case {
    const char* value;
    std::string warning_plain;
    std::string warning_turbo;
  };
  const std::string no_turbo =
      "TELEOP_JPEG=turbo was asked for, but this build has no libjpeg-turbo; using the built-in "
      "JPEG decoder instead";
  const std::string fast =
      "TELEOP_JPEG is set to \"fast\", which is not `turbo` or `libjpeg`; using the built-in JPEG "
      "decoder";
  const std::string zune =
      "TELEOP_JPEG is set to \"zune\", which is not `turbo` or `libjpeg`; using the built-in JPEG "
      "decoder";
  // Values are trimmed and compared without regard to case, and a warning quotes the cleaned form:
  // \" Zune \" is reported as zune. Blank input counts as unset and gives no warning, and
  // turbojpeg is handled like turbo. An unknown name warns on both kinds of build.
  const Case cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {"libjpeg", "", ""},
      {" LibJPEG\t", "", ""},
      {" TURBO ", no_turbo, ""},
      {"turbojpeg", no_turbo, ""},
      {"fast", fast, fast},
      {" Zune ", zune, zune},
  };
  for (const Case& c : cases) {
    for (const bool turbo : {false, true}) {
      SCOPED_TRACE(std::string(c.value) + (turbo ? " (libjpeg-turbo)" : " (libjpeg)"));
      auto [name, warning] = choose_jpeg_decoder(c.value, turbo);
      // The choice falls back to the same decoder whatever was asked for; only the warning
      // differs.
      EXPECT_EQ(name, "libjpeg");
      EXPECT_EQ(warning, turbo ? c.warning_turbo : c.warning_plain);
    }
  }
  // This build links libjpeg-turbo, so the default never claims it is missing.
  EXPECT_TRUE(jpeg_links_libjpeg_turbo());
  EXPECT_EQ(choose_jpeg_decoder("turbo").second, "");
  EXPECT_EQ(jpeg_decoder_from_env(), "libjpeg");
}

// ---- Pushed frames ----------------------------------------------------------------------

TEST(PushedPixels, CheckedAgainstDeclaredSizeAndFormat) {
  const auto i420 = test_i420(8, 6);
  const auto jpg = small_jpeg(32, 16);
  const auto rgb = solid_rgb(641, 481, 255, 0, 0);
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* bytes;
    // Kept apart from the vector so that a case can declare fewer bytes than it holds.
    std::size_t len;
    std::uint32_t w, h;
    PushFormat format;
    bool ok;
  };
  // 8x6 I420 needs 48 + 2 * 12 = 72 bytes, while 16x6 would need 144. A size of 0x0 means
  // undeclared for JPEG, which carries its own size, but is refused for I420 even though it needs
  // no bytes. A declared JPEG size must match the one in its header.
  const Case cases[] = {
      {"i420 exact", &i420, i420.size(), 8, 6, PushFormat::I420, true},
      {"i420 one byte short", &i420, i420.size() - 1, 8, 6, PushFormat::I420, false},
      {"i420 size larger than buffer", &i420, i420.size(), 16, 6, PushFormat::I420, false},
      {"i420 zero size", &i420, i420.size(), 0, 0, PushFormat::I420, false},
      {"i420 huge size", &i420, i420.size(), 100000, 2, PushFormat::I420, false},
      {"jpeg undeclared size", &jpg, jpg.size(), 0, 0, PushFormat::Jpeg, true},
      {"jpeg matching size", &jpg, jpg.size(), 32, 16, PushFormat::Jpeg, true},
      {"jpeg other size", &jpg, jpg.size(), 640, 480, PushFormat::Jpeg, false},
      {"jpeg garbage (i420 bytes)", &i420, i420.size(), 8, 6, PushFormat::Jpeg, false},
      {"rgb odd size", &rgb, rgb.size(), 641, 481, PushFormat::Rgb, true},
      {"rgb short", &rgb, rgb.size() - 1, 641, 481, PushFormat::Bgr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto px = pixels_from_push(c.bytes->data(), c.len, c.w, c.h, c.format);
    EXPECT_EQ(px.ok(), c.ok) << (px.ok() ? "" : px.error().message());
  }
  auto stored = pixels_from_push(rgb.data(), rgb.size(), 641, 481, PushFormat::Rgb);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->is_i420());
  EXPECT_EQ(stored->width, 640u);
  EXPECT_EQ(stored->height, 480u);
  // 76 is the luma of pure red, so the pixels were converted and not merely relabelled.
  EXPECT_EQ((*stored->data)[0], 76);

  // I420 with trailing bytes keeps exactly its planes.
  std::vector<std::uint8_t> longer = i420;
  longer.resize(longer.size() + 10, 7);
  auto trimmed = pixels_from_push(longer.data(), longer.size(), 8, 6, PushFormat::I420);
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(trimmed->size(), i420.size());
}

// Each U and V is the average of two rows, with halves rounded up: (100 + 103) / 2 = 101.5 becomes
// 102, and (10 + 11) / 2 becomes 11. Luma is copied unchanged.
TEST(YuyvToI420, PlanesAndChromaAverage) {
  // 4x2 YUYV: row 0 has U=100,V=200 / U=10,V=20; row 1 has U=103,V=201 / U=11,V=21.
  const std::vector<std::uint8_t> yuyv = {1, 100, 2, 200, 3, 10, 4, 20,  //
                                          5, 103, 6, 201, 7, 11, 8, 21};
  auto out = yuyv_to_i420(yuyv.data(), yuyv.size(), 4, 2);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 102, 11, 201, 21}));
  EXPECT_FALSE(yuyv_to_i420(yuyv.data(), yuyv.size() - 1, 4, 2).ok());
  // An odd width is refused even though the buffer is long enough, because two pixels share one U
  // and V pair; the RGB conversion crops instead.
  EXPECT_FALSE(yuyv_to_i420(yuyv.data(), yuyv.size(), 3, 2).ok());
}

}  // namespace
}  // namespace teleop::image_test

/*
 * Checks the VP8 encoder and decoder wrappers against libvpx itself. Encoder settings are read
 * back from the live codec context, and decoded pictures are compared with a raw libvpx decode of
 * the same bytes. Synthetic pictures pass through encode, and the resulting bytes feed the
 * decoders, so the decoder tests also need a working encoder. Refusals are matched by kind or
 * text, and several tests then push a good frame through the same object to show it still works.
 * Encoders are not fully independent of each other: the bitrate test relies on a limit shared by
 * those alive at once.
 */
#include "engine/codec/vp8_codec.hpp"

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/codec/vpx_shim.hpp"
#include "frames.hpp"

namespace teleop::engine {
namespace {

using testing::i420_picture;
using testing::luma_psnr;

// EXPECT only records a failed lookup, since ASSERT cannot be used in a function that returns a
// value. The caller then gets the zeroed config, and its own comparisons fail as well.
vpx_codec_enc_cfg_t tracked(const Vp8Encoder& enc) {
  vpx_codec_enc_cfg_t cfg{};
  EXPECT_TRUE(vpx_shim::vp8_enc_tracked_config(enc.context(), &cfg));
  return cfg;
}

// threads is what the size rule gives before the caller's cap, and cpu_used is the value for a
// third argument of 1.
struct SizeCase {
  std::uint32_t w, h;
  std::uint32_t kbps, threads;
  int cpu_used;
};

TEST(Vp8Encoder, ConfigurationFollowsPictureSize) {
  // The last two rows pull the rules apart. 2000x100 has fewer pixels than 640x480 but gets 2500
  // kbps, while 639x639 has more pixels yet gets 150 kbps with 3 threads. Bitrate therefore does
  // not follow the area, while the thread counts and cpu_used values listed here do rise with it.
  const SizeCase cases[] = {
      {640, 480, 500, 2, 8},   {1280, 720, 2500, 3, 12}, {320, 240, 150, 2, 6},
      {240, 240, 150, 1, 6},   {352, 288, 150, 2, 6},    {1280, 1280, 2500, 3, 12},
      {2000, 100, 2500, 2, 8}, {639, 639, 150, 3, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto enc = Vp8Encoder::single_layer(c.w, c.h, 30);
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    const auto cfg = tracked(**enc);
    EXPECT_EQ(cfg.rc_target_bitrate, c.kbps);
    // One encoder thread unless more are asked for: the size rule is the most worth using.
    EXPECT_EQ(cfg.g_threads, 1u);
    EXPECT_EQ(vpx_shim::threads_for(c.w, c.h), c.threads);
    // The caller's thread count is a cap, not a demand: 8 threads asked for at 640x480 still gives
    // 2, and 2 asked for at 240x240 still gives 1.
    auto many = Vp8Encoder::create(c.w, c.h, 30, 1, 8);
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(tracked(**many).g_threads, c.threads);
    auto two = Vp8Encoder::create(c.w, c.h, 30, 1, 2);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(tracked(**two).g_threads, std::min(c.threads, 2u));
    EXPECT_EQ(vpx_shim::cpu_used_for(c.w, c.h, 1), c.cpu_used);
    EXPECT_EQ(cfg.g_timebase.num, 1);
    EXPECT_EQ(cfg.g_timebase.den, 90000);
    EXPECT_EQ(cfg.g_error_resilient, 1u);
    // With no lag libvpx holds no frames back, so each encode call can return the bytes of the
    // picture it was just given. The decoder tests depend on that.
    EXPECT_EQ(cfg.g_lag_in_frames, 0u);
    // A threshold above 0 lets libvpx drop frames when its rate buffer runs low, so an encode may
    // succeed and still give no bytes.
    EXPECT_EQ(cfg.rc_dropframe_thresh, 30u);
    EXPECT_EQ(cfg.rc_end_usage, VPX_CBR);
    EXPECT_EQ(cfg.rc_undershoot_pct, 100u);
    EXPECT_EQ(cfg.rc_overshoot_pct, 15u);
    // libvpx measures these three in milliseconds of stream at the target bitrate: at 500 kbps,
    // 1000 stands for 500 kbit.
    EXPECT_EQ(cfg.rc_buf_sz, 1000u);
    EXPECT_EQ(cfg.rc_buf_initial_sz, 500u);
    EXPECT_EQ(cfg.rc_buf_optimal_sz, 600u);
    EXPECT_EQ(cfg.kf_min_dist, 0u);
    EXPECT_EQ(cfg.kf_max_dist, 150u);
    // The 90 kHz clock divided by 30 frames per second gives 3000 ticks a frame.
    EXPECT_EQ((*enc)->pts_step(), 3000u);
  }
  EXPECT_EQ(vpx_shim::cpu_used_for(640, 480, 2), 10);
  EXPECT_EQ(vpx_shim::cpu_used_for(1280, 720, 3), 14);
  EXPECT_EQ(vpx_shim::cpu_used_for(320, 240, 3), 8);
}

TEST(Vp8Encoder, TemporalLayersClampAndFollowBitrateChanges) {
  struct Case {
    std::uint32_t asked, layers;
    std::vector<unsigned> rates, decimators, ids;
    unsigned periodicity;
  };
  // Layer counts are clamped to 1 through 3. Rates are cumulative, each including the layers
  // below: at 500 kbps three layers get 40, 60 and 100 percent, so 200, 300 and 500. Decimators 4,
  // 2, 1 mean 7.5, 15 and 30 fps, and the ids repeat every four frames.
  const Case cases[] = {
      {0, 1, {500}, {1}, {0}, 1},
      {1, 1, {500}, {1}, {0}, 1},
      {2, 2, {300, 500}, {2, 1}, {0, 1}, 2},
      {3, 3, {200, 300, 500}, {4, 2, 1}, {0, 2, 1, 2}, 4},
      {7, 3, {200, 300, 500}, {4, 2, 1}, {0, 2, 1, 2}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto enc = Vp8Encoder::create(640, 480, 30, c.asked);
    ASSERT_TRUE(enc.ok());
    const auto cfg = tracked(**enc);
    EXPECT_EQ(cfg.ts_number_layers, c.layers);
    EXPECT_EQ(cfg.ts_periodicity, c.periodicity);
    // Only the entries in use are compared; the config's arrays are of fixed size and longer than
    // the layer count.
    for (std::size_t i = 0; i < c.rates.size(); ++i)
      EXPECT_EQ(cfg.ts_target_bitrate[i], c.rates[i]);
    for (std::size_t i = 0; i < c.decimators.size(); ++i) {
      EXPECT_EQ(cfg.ts_rate_decimator[i], c.decimators[i]);
    }
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(cfg.ts_layer_id[i], c.ids[i]);
  }
  auto enc = Vp8Encoder::create(640, 480, 30, 3);
  ASSERT_TRUE(enc.ok());
  // A new total has to be split over the layers again. If only the total changed, the layers would
  // keep summing to the old 500.
  ASSERT_TRUE((*enc)->set_bitrate(1000).ok());
  const auto cfg = tracked(**enc);
  EXPECT_EQ(cfg.rc_target_bitrate, 1000u);
  EXPECT_EQ(cfg.ts_target_bitrate[0], 400u);
  EXPECT_EQ(cfg.ts_target_bitrate[1], 600u);
  EXPECT_EQ(cfg.ts_target_bitrate[2], 1000u);
  // The encoder goes on encoding at the new rate.
  auto out = (*enc)->encode(i420_picture(640, 480, 0), 0, false);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->empty());
}

TEST(Vp8Encoder, RefusesBadSizesAndRatesBeforeAllocating) {
  // The limits sit just inside these rows. VP8 stores a side in 14 bits, so 16383 is the largest,
  // and above 90000 fps a frame would last less than one clock tick. In the last row a 32-bit
  // product of the sides would wrap round to 1, so each side has to be checked by itself.
  const std::uint32_t cases[][3] = {{0, 480, 30},
                                    {640, 0, 30},
                                    {16384, 480, 30},
                                    {640, 70000, 30},
                                    {640, 480, 0},
                                    {640, 480, 90001},
                                    {0xFFFFFFFF, 0xFFFFFFFF, 30}};
  for (const auto& c : cases) {
    auto enc = Vp8Encoder::single_layer(c[0], c[1], c[2]);
    ASSERT_FALSE(enc.ok()) << c[0] << "x" << c[1] << "@" << c[2];
    EXPECT_EQ(enc.error().kind, CodecError::Kind::CodecInit);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(enc.error().message().rfind("codec init: ", 0), 0u);
  }
}

TEST(Vp8Encoder, ShortFrameIsRefusedWithoutMovingPts) {
  auto enc = Vp8Encoder::single_layer(640, 480, 30);
  ASSERT_TRUE(enc.ok());
  // One byte short of an I420 picture: 640 * 480 = 307200 for luma plus two chroma planes of 76800
  // makes 460800.
  std::vector<std::uint8_t> frame(460'799, 0);
  auto r = (*enc)->encode(frame, 0, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "encode: YUV too small: 460799 < 460800");
  // A refused frame must not use up a timestamp, or the next good one would leave a gap.
  EXPECT_EQ((*enc)->pts(), 0u);
  frame.resize(460'801, 0);  // extra bytes are ignored
  auto ok = (*enc)->encode(frame, 0, false);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*enc)->pts(), 3000u);
  EXPECT_GT((*enc)->last_quantizer(), 0);
  EXPECT_EQ((*enc)->mime_type(), "video/VP8");
}

TEST(Vp8Encoder, PtsHasNoDriftAtRatesThatDoNotDivideTheClock) {
  // 90000 / 7 is not whole. Adding a truncated step of 12857 seventy times would end at 899990,
  // ten ticks short of the expected value.
  auto enc = Vp8Encoder::single_layer(64, 48, 7);
  ASSERT_TRUE(enc.ok());
  const auto pic = i420_picture(64, 48, 0);
  for (int i = 0; i < 70; ++i) ASSERT_TRUE((*enc)->encode(pic, 0, false).ok());
  EXPECT_EQ((*enc)->pts(), 900'000u);  // 70 frames at 7 fps: exactly 10 s
}

TEST(Vp8Encoder, FifthEncoderCannotChangeBitrateUntilASlotFrees) {
  std::vector<std::unique_ptr<Vp8Encoder>> encs;
  for (int i = 0; i < 5; ++i) {
    auto e = Vp8Encoder::single_layer(64, 48, 30);
    ASSERT_TRUE(e.ok());
    encs.push_back(std::move(*e));
  }
  // Four live encoders can change their rate, and the fifth cannot. Being without a slot stops
  // only set_bitrate: the fifth still encodes.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(encs[i]->set_bitrate(300).ok());
  auto r = encs[4]->set_bitrate(300);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "encode: set_bitrate failed: -1");
  EXPECT_TRUE(encs[4]->encode(i420_picture(64, 48, 0), 0, false).ok());
  // Erasing the pointer destroys the second encoder, which frees its slot for one created
  // afterwards.
  encs.erase(encs.begin() + 1);
  auto fresh = Vp8Encoder::single_layer(64, 48, 30);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE((*fresh)->set_bitrate(200).ok());
}

// The decoder's packed output against libvpx's own decode of the same frames.
TEST(Vp8Decoder, DecodesWhatTheEncoderMadeLikeRawLibvpx) {
  // Both sides are odd, to exercise the rounding of the chroma planes.
  const std::uint32_t w = 641, h = 481;
  auto enc = Vp8Encoder::single_layer(w, h, 30);
  ASSERT_TRUE(enc.ok());
  auto dec = Vp8Decoder::create();
  ASSERT_TRUE(dec.ok());
  vpx_codec_ctx_t raw;
  ASSERT_EQ(vpx_codec_dec_init(&raw, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  for (std::uint32_t n = 0; n < 5; ++n) {
    const auto pic = i420_picture(w, h, n);
    // Only the first frame is forced to be a keyframe. Later ones may build on earlier pictures,
    // so both decoders must be given every frame in order.
    auto bytes = (*enc)->encode(pic, 0, n == 0);
    ASSERT_TRUE(bytes.ok());
    ASSERT_FALSE(bytes->empty());
    auto frame = (*dec)->decode(*bytes);
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    EXPECT_EQ(frame->width, w);
    EXPECT_EQ(frame->height, h);
    // Each chroma plane takes a quarter of the luma area rounded down: 308321 / 4 = 77080. Its 240
    // rows of 320 bytes fill 76800 of that, leaving 280 bytes at the end that no row covers.
    ASSERT_EQ(frame->data.size(), 308'321u + 2 * 77'080u);
    EXPECT_GT(luma_psnr(pic, frame->data, w, h), 25.0);

    ASSERT_EQ(
        vpx_codec_decode(&raw, bytes->data(), static_cast<unsigned>(bytes->size()), nullptr, 0),
        VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    // The image belongs to the raw decoder and lasts only until its next decode call, so it is
    // compared within this pass.
    const vpx_image_t* img = vpx_codec_get_frame(&raw, &it);
    ASSERT_NE(img, nullptr);
    // libvpx rows may be padded out to a stride while the packed output has none, so rows are
    // compared one by one. A sample of rows is enough to show a wrong offset.
    for (std::uint32_t r = 0; r < h; r += 97) {
      EXPECT_EQ(0, std::memcmp(frame->data.data() + std::size_t{r} * w,
                               img->planes[0] + std::size_t{r} * img->stride[0], w));
    }
    const std::size_t s = std::size_t{w} * h;
    for (std::uint32_t r = 0; r < h / 2; r += 31) {
      EXPECT_EQ(0, std::memcmp(frame->data.data() + s + std::size_t{r} * 320,
                               img->planes[1] + std::size_t{r} * img->stride[1], 320));
      EXPECT_EQ(0, std::memcmp(frame->data.data() + s + 77'080 + std::size_t{r} * 320,
                               img->planes[2] + std::size_t{r} * img->stride[2], 320));
    }
  }
  vpx_codec_destroy(&raw);
}

// Decoding into one reused frame gives what a fresh decode gives, byte for byte, whatever
// the frame held before (a larger picture, garbage), odd sides' uncovered chroma ends
// included; a frame of the same size keeps its buffer; a failed decode leaves it alone.
TEST(Vp8Decoder, DecodingIntoAReusedFrameMatchesAFreshDecode) {
  struct Size {
    std::uint32_t w, h;
  };
  // Sizes shrink, so old bytes always lie where the next picture goes. 161x121 also has chroma
  // ends that no row covers: 19481 / 4 = 4870 bytes a plane against 80 * 60 = 4800, and these must
  // match the fresh decode too.
  const Size sizes[] = {{320, 240}, {161, 121}, {64, 48}};
  auto fresh_dec = Vp8Decoder::create();
  auto reuse_dec = Vp8Decoder::create();
  ASSERT_TRUE(fresh_dec.ok() && reuse_dec.ok());
  DecodedFrame reused;
  reused.data.assign(640 * 480 * 2, 0xAB);  // garbage, larger than every picture below
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h);
    auto enc = Vp8Encoder::single_layer(size.w, size.h, 30);
    ASSERT_TRUE(enc.ok());
    const std::uint8_t* buffer_before = nullptr;
    for (std::uint32_t n = 0; n < 4; ++n) {
      auto bytes = (*enc)->encode(i420_picture(size.w, size.h, n), 0, n == 0);
      ASSERT_TRUE(bytes.ok());
      auto fresh = (*fresh_dec)->decode(*bytes);
      ASSERT_TRUE(fresh.ok()) << fresh.error().message();
      ASSERT_TRUE((*reuse_dec)->decode_into(*bytes, reused).ok());
      EXPECT_EQ(reused.width, size.w);
      EXPECT_EQ(reused.height, size.h);
      ASSERT_EQ(reused.data, fresh->data);
      // The first frame of a size may resize the buffer, so the address is compared only from the
      // second on.
      if (n > 0) {
        EXPECT_EQ(reused.data.data(), buffer_before) << "the buffer was replaced";
      }
      buffer_before = reused.data.data();
    }
    // A deep copy, to compare with after the failed decode. The same decoder then goes on to the
    // next size, whose forced keyframe must decode despite the garbage.
    const DecodedFrame kept = reused;
    const std::vector<std::uint8_t> garbage(64, 0xAB);
    EXPECT_FALSE((*reuse_dec)->decode_into(garbage, reused).ok());
    EXPECT_EQ(reused.data, kept.data);
    EXPECT_EQ(reused.width, kept.width);
  }
}

TEST(Vp8Decoder, GarbageFailsAndTheDecoderStaysUsable) {
  auto enc = Vp8Encoder::single_layer(160, 120, 30);
  auto dec = Vp8Decoder::create();
  ASSERT_TRUE(enc.ok() && dec.ok());
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x00},
      {0x00, 0x01, 0x02, 0x9d, 0x01, 0x2a, 0xff, 0xff, 0xff, 0xff},
      std::vector<std::uint8_t>(64, 0xAB)};
  // One decoder takes all the bad inputs in turn, with no reset between them, before the good
  // keyframe.
  for (const auto& b : bad) {
    auto r = (*dec)->decode(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CodecError::Kind::Decode);
  }
  auto key = (*enc)->encode(i420_picture(160, 120, 0), 0, true);
  ASSERT_TRUE(key.ok());
  auto good = (*dec)->decode(*key);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good->width, 160u);
}

}  // namespace
}  // namespace teleop::engine

namespace teleop::engine {
namespace {

TEST(Vp8Decoder, KeyframeDeclaringAnOversizedPictureIsRefusedUpFront) {
  auto enc = Vp8Encoder::single_layer(160, 120, 30);
  ASSERT_TRUE(enc.ok());
  auto key = (*enc)->encode(testing::i420_picture(160, 120, 0), 0, true);
  ASSERT_TRUE(key.ok());
  // The argument limits the pixel count: 160 * 120 = 19200 is over 10000.
  auto small = Vp8Decoder::create(100 * 100);
  ASSERT_TRUE(small.ok());
  auto r = (*small)->decode(*key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "decode: picture too large: 160x120");
  // A header rewritten to claim 16383×16383 against the default limit.
  std::vector<std::uint8_t> huge = *key;
  // A VP8 keyframe holds width in bytes 6 and 7 and height in bytes 8 and 9, low byte first. 0xFF
  // then 0x3F reads as 0x3FFF, which is 16383.
  huge[6] = huge[8] = 0xFF;
  huge[7] = huge[9] = 0x3F;
  auto dec = Vp8Decoder::create();
  ASSERT_TRUE(dec.ok());
  auto h = (*dec)->decode(huge);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "decode: picture too large: 16383x16383");
  auto good = (*dec)->decode(*key);
  EXPECT_TRUE(good.ok());
}

}  // namespace
}  // namespace teleop::engine

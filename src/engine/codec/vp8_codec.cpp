/*
 * Wraps the codec calls of vpx_shim in an encoder and a decoder whose failures come back as
 * CodecError results. Each create allocates a zero-filled context, initialises it and only then
 * sets initialised_, which tells the destructor whether there is a codec to destroy. Encoding
 * stamps each frame from a running count and returns a copy of the bytes produced. Decoding
 * screens the compressed input, checks the planes it gets back and packs them without row padding
 * into the caller's frame.
 */
#include "engine/codec/vp8_codec.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "engine/codec/vpx_shim.hpp"

namespace teleop::engine {
namespace {
constexpr const char* kLogTarget = "zentrova_codecs::video::vp8_codec";
}  // namespace

// Rounds the byte count up to whole max_align_t units, which also gives the block their alignment;
// with 16-byte units, 100 bytes become 7 units, or 112 bytes.
ContextBuffer::ContextBuffer(std::size_t bytes)
    : data_(new std::max_align_t[(bytes + sizeof(std::max_align_t) - 1) /
                                 sizeof(std::max_align_t)]()) {}

std::uint32_t initial_bitrate_kbps(std::uint32_t width, std::uint32_t height) {
  // Portrait and landscape get the same rate: 640x480 and 480x640 both give m = 640 and so 500.
  const std::uint32_t m = std::max(width, height);
  if (m < 640) return 150;
  if (m < 1280) return 500;
  return 2500;
}

Vp8Encoder::Vp8Encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                       std::uint32_t kbps)
    : ctx_(vpx_shim::context_size()),
      fps_(fps),
      width_(width),
      height_(height),
      initial_kbps_(kbps) {}

Vp8Encoder::~Vp8Encoder() {
  if (initialised_) vpx_shim::vp8_enc_destroy(ctx_.get());
}

Result<std::unique_ptr<Vp8Encoder>, CodecError> Vp8Encoder::create(std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   std::uint32_t fps,
                                                                   std::uint32_t temporal_layers,
                                                                   std::uint32_t max_threads) {
  // Sizes are checked before anything is allocated: VP8 cannot describe a side above
  // 16383, and a rate of 0 (or one above the 90 kHz clock) leaves no whole tick per frame.
  if (width == 0 || height == 0 || width > kMaxVp8Side || height > kMaxVp8Side) {
    return err(CodecError::init(fmt::format("invalid frame size {}x{}", width, height)));
  }
  if (fps == 0 || fps > kVideoClockRate) {
    return err(CodecError::init(fmt::format("invalid frame rate {}", fps)));
  }
  const std::uint32_t layers = std::clamp<std::uint32_t>(temporal_layers, 1, 3);
  ContextBuffer cfg(vpx_shim::config_size());
  if (const int status = vpx_shim::vp8_enc_config_default(cfg.get()); status != 0) {
    return err(CodecError::init(fmt::format("VP8 config default failed: {}", status)));
  }
  // The qualifier is needed: inside the class the plain name finds the member function without
  // parameters, which hides this free function.
  const std::uint32_t kbps = engine::initial_bitrate_kbps(width, height);
  vpx_shim::vp8_enc_config(cfg.get(), width, height, fps, kbps, max_threads);
  vpx_shim::vp8_temporal_layers(cfg.get(), layers);
  std::unique_ptr<Vp8Encoder> enc(new Vp8Encoder(width, height, fps, kbps));
  if (const int status = vpx_shim::vp8_enc_init(enc->ctx_.get(), cfg.get()); status != 0) {
    return err(CodecError::init(fmt::format("VP8 encoder init failed: {}", status)));
  }
  enc->initialised_ = true;
  TLOG_INFO(kLogTarget, "Vp8Encoder: {}x{}@{}fps, {}kbps, temporal_layers={}", width, height, fps,
            kbps, layers);
  return enc;
}

// Multiplying before dividing keeps rounding from piling up: at 7 fps frame 7 lands on exactly
// 90000, whereas seven steps of 12857 whole ticks would reach only 89999.
std::uint64_t Vp8Encoder::pts() const { return frames_ * kVideoClockRate / fps_; }

Result<std::vector<std::uint8_t>, CodecError> Vp8Encoder::encode(
    std::span<const std::uint8_t> frame, std::uint64_t /*timestamp*/, bool force_keyframe) {
  // One full luma plane and two quarter-size chroma planes: 640x480 needs 460800 bytes. The shim
  // receives a pointer without a length, so a short buffer has to be stopped here.
  const std::uint64_t needed = std::uint64_t{width_} * height_ * 3 / 2;
  if (frame.size() < needed) {
    return err(CodecError::encode(fmt::format("YUV too small: {} < {}", frame.size(), needed)));
  }
  const std::uint8_t* out = nullptr;
  std::uint32_t out_size = 0;
  int quantizer = 0;
  const int status = vpx_shim::vp8_encode(ctx_.get(), frame.data(), width_, height_,
                                          static_cast<std::int64_t>(pts()), force_keyframe, &out,
                                          &out_size, &quantizer);
  // Counted before the status is looked at, so a failed or dropped frame still uses up its time
  // slot and the next one gets a later pts. A frame refused for its size does not count.
  ++frames_;
  last_quantizer_ = quantizer;
  if (status != 0) return err(CodecError::encode(fmt::format("VP8 encode err={}", status)));
  if (out == nullptr || out_size == 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(out, out + out_size);
}

Result<Unit, CodecError> Vp8Encoder::set_bitrate(std::uint32_t kbps) {
  // The value initial_bitrate_kbps() reports stays the one chosen at creation.
  if (const int status = vpx_shim::vp8_enc_set_bitrate(ctx_.get(), kbps); status != 0) {
    return err(CodecError::encode(fmt::format("set_bitrate failed: {}", status)));
  }
  return Unit{};
}

Vp8Decoder::Vp8Decoder(std::uint64_t max_pixels)
    : ctx_(vpx_shim::context_size()), max_pixels_(max_pixels) {}

Vp8Decoder::~Vp8Decoder() {
  if (initialised_) vpx_shim::vp8_dec_destroy(ctx_.get());
}

Result<std::unique_ptr<Vp8Decoder>, CodecError> Vp8Decoder::create(std::uint64_t max_pixels) {
  std::unique_ptr<Vp8Decoder> dec(new Vp8Decoder(max_pixels));
  if (const int status = vpx_shim::vp8_dec_init(dec->ctx_.get()); status != 0) {
    return err(CodecError::init(fmt::format("VP8 decoder init failed: {}", status)));
  }
  dec->initialised_ = true;
  return dec;
}

Result<DecodedFrame, CodecError> Vp8Decoder::decode(std::span<const std::uint8_t> vp8) {
  DecodedFrame frame;
  if (auto r = decode_into(vp8, frame); !r) return err(std::move(r).error());
  return frame;
}

Result<Unit, CodecError> Vp8Decoder::decode_into(std::span<const std::uint8_t> vp8,
                                                 DecodedFrame& frame) {
  // The shim takes a 32-bit length, to which the cast below would otherwise cut a larger size.
  if (vp8.size() > std::numeric_limits<std::uint32_t>::max()) {
    return err(CodecError::decode("frame too large"));
  }
  // A keyframe names its picture size after the start code (RFC 6386, 9.1).
  if (vp8.size() >= 10 && (vp8[0] & 0x01) == 0 && vp8[3] == 0x9d && vp8[4] == 0x01 &&
      vp8[5] == 0x2a) {
    // A little-endian field whose low 14 bits are the size; the mask drops the two scaling bits
    // above them. Bytes 0x80 0x42 read as 0x4280 and become 0x0280, which is 640.
    const std::uint32_t w = (vp8[6] | (std::uint32_t{vp8[7]} << 8)) & 0x3FFF;
    const std::uint32_t h = (vp8[8] | (std::uint32_t{vp8[9]} << 8)) & 0x3FFF;
    if (std::uint64_t{w} * h > max_pixels_) {
      return err(CodecError::decode(fmt::format("picture too large: {}x{}", w, h)));
    }
  }
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int strides[3] = {0, 0, 0};
  const int status =
      vpx_shim::vp8_decode(ctx_.get(), vp8.data(), static_cast<std::uint32_t>(vp8.size()),
                           &planes[0], &planes[1], &planes[2], &width, &height, strides);
  if (status != 0) return err(CodecError::decode(fmt::format("VP8 decode err={}", status)));
  // A zero status alone does not prove that a picture came out, so the planes, sizes and strides
  // are checked before anything is copied.
  if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) {
    return err(CodecError::decode("NULL plane pointer"));
  }
  if (width == 0 || height == 0 || strides[0] <= 0 || strides[1] <= 0 || strides[2] <= 0) {
    return err(CodecError::decode("Invalid frame dimensions"));
  }
  // The error returns all lie above this point, which is what leaves the caller's frame untouched
  // when decoding fails.
  frame.width = width;
  frame.height = height;
  const std::size_t s = std::size_t{width} * height;
  // Y starts at 0, U at s and V at s + q. For 640x480, s is 307200 and q is 76800, 460800 bytes in
  // all.
  const std::size_t q = s / 4;
  // The frame's buffer is reused: of a picture the size of the last one nothing is
  // cleared or allocated, every byte is written by the copies below.
  frame.data.resize(s + 2 * q);
  const std::uint32_t cw = width / 2;
  // This is the number of bytes copied per chroma plane, not a row count. For 5x5, q is 6 but only
  // 2 x 2 = 4 bytes are copied, so the last 2 of each plane are cleared; with two even sides both
  // numbers agree.
  const std::size_t chroma_rows = std::size_t{cw} * (height / 2);
  if (chroma_rows < q) {
    // An odd side leaves the end of each chroma plane uncovered: it stays zero.
    std::memset(frame.data.data() + s + chroma_rows, 0, q - chroma_rows);
    std::memset(frame.data.data() + s + q + chroma_rows, 0, q - chroma_rows);
  }
  // Rows are copied one by one because a source row may be padded: the source advances by its
  // stride, the packed destination by the width.
  for (std::uint32_t r = 0; r < height; ++r) {
    std::memcpy(frame.data.data() + std::size_t{r} * width,
                planes[0] + std::size_t{r} * static_cast<std::size_t>(strides[0]), width);
  }
  for (std::uint32_t r = 0; r < height / 2; ++r) {
    std::memcpy(frame.data.data() + s + std::size_t{r} * cw,
                planes[1] + std::size_t{r} * static_cast<std::size_t>(strides[1]), cw);
    std::memcpy(frame.data.data() + s + q + std::size_t{r} * cw,
                planes[2] + std::size_t{r} * static_cast<std::size_t>(strides[2]), cw);
  }
  return ok_unit;
}

}  // namespace teleop::engine

// VP8 encoder and decoder over libvpx, tuned for low-latency teleoperation video: constant
// bitrate, no look-ahead, real-time deadline, error-resilient bitstream, a keyframe at
// least every five seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "engine/api/codec_error.hpp"
#include "engine/api/video_encoder.hpp"

namespace teleop::engine {

// Largest picture side VP8 can describe (14-bit size fields).
inline constexpr std::uint32_t kMaxVp8Side = 16383;
// RTP clock of video.
inline constexpr std::uint64_t kVideoClockRate = 90000;

// An owned, zero-filled buffer whose address never changes (a libvpx codec context).
class ContextBuffer {
 public:
  explicit ContextBuffer(std::size_t bytes);
  void* get() const { return data_.get(); }

 private:
  std::unique_ptr<std::max_align_t[]> data_;
};

// The encoder threads a VP8 encoder uses unless asked for more. libvpx's row-sync workers
// wait for each other by spinning: on a machine where they are not all running at once
// they burn many times the work in CPU time, and one thread encodes a camera picture
// in about the same wall time. The thread count changes only how the encoder splits its
// work, not the stream.
inline constexpr std::uint32_t kDefaultEncoderThreads = 1;

class Vp8Encoder final : public VideoEncoder {
 public:
  // max_threads: the most encoder threads (0 counts as 1); a picture uses fewer when
  // it is too small to split (vpx_shim::threads_for).
  static Result<std::unique_ptr<Vp8Encoder>, CodecError> create(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t temporal_layers,
      std::uint32_t max_threads = kDefaultEncoderThreads);
  static Result<std::unique_ptr<Vp8Encoder>, CodecError> single_layer(std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      std::uint32_t fps) {
    return create(width, height, fps, 1);
  }
  ~Vp8Encoder() override;
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;

  Result<std::vector<std::uint8_t>, CodecError> encode(std::span<const std::uint8_t> frame,
                                                       std::uint64_t timestamp,
                                                       bool force_keyframe) override;
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::string_view mime_type() const override { return "video/VP8"; }
  Result<Unit, CodecError> set_bitrate(std::uint32_t kbps) override;
  std::int32_t last_quantizer() const override { return last_quantizer_; }

  // Presentation time of the next frame (1/90000 s): frame number × 90000 / fps, so that
  // it advances by exactly 90000 / fps per frame on average.
  std::uint64_t pts() const;
  // Whole ticks per frame (90000 / fps), as configured.
  std::uint64_t pts_step() const { return kVideoClockRate / fps_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t initial_bitrate_kbps() const { return initial_kbps_; }
  // The codec context; identifies the encoder in the shim's configuration table.
  const void* context() const { return ctx_.get(); }

 private:
  Vp8Encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps);

  ContextBuffer ctx_;
  std::uint64_t frames_ = 0;  // frames handed to libvpx so far
  std::uint32_t fps_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t initial_kbps_;
  std::int32_t last_quantizer_ = 0;
  bool initialised_ = false;
};

struct DecodedFrame {
  std::vector<std::uint8_t> data;  // packed I420
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Vp8Decoder {
 public:
  // Keyframes that declare more than this many pixels are refused before libvpx allocates
  // their pictures (a 4096×4096 picture by default; VP8 itself allows 16383×16383).
  static constexpr std::uint64_t kDefaultMaxPixels = 4096ULL * 4096ULL;

  static Result<std::unique_ptr<Vp8Decoder>, CodecError> create(
      std::uint64_t max_pixels = kDefaultMaxPixels);
  ~Vp8Decoder();
  Vp8Decoder(const Vp8Decoder&) = delete;
  Vp8Decoder& operator=(const Vp8Decoder&) = delete;

  // Decodes one frame into a new packed I420 picture.
  Result<DecodedFrame, CodecError> decode(std::span<const std::uint8_t> vp8);
  // The same, into `frame`, reusing its buffer: decoding frames of one size into one
  // frame allocates and clears nothing. On an error `frame` is left as it was.
  Result<Unit, CodecError> decode_into(std::span<const std::uint8_t> vp8, DecodedFrame& frame);

 private:
  explicit Vp8Decoder(std::uint64_t max_pixels);
  ContextBuffer ctx_;
  std::uint64_t max_pixels_;
  bool initialised_ = false;
};

// Initial bitrate by the larger side: below 640 → 150 kbps, below 1280 → 500, else 2500.
std::uint32_t initial_bitrate_kbps(std::uint32_t width, std::uint32_t height);

}  // namespace teleop::engine

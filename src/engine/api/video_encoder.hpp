// VideoEncoder: what a local video track drives to turn raw frames into encoded ones.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "engine/api/codec_error.hpp"

namespace teleop::engine {

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // `frame` is packed I420 (planes back to back, strides equal to the plane widths). The
  // result is empty when the encoder dropped the frame.
  virtual Result<std::vector<std::uint8_t>, CodecError> encode(std::span<const std::uint8_t> frame,
                                                               std::uint64_t timestamp,
                                                               bool force_keyframe) = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::string_view mime_type() const = 0;
  virtual Result<Unit, CodecError> set_bitrate(std::uint32_t kbps) = 0;
  virtual std::int32_t last_quantizer() const = 0;
};

}  // namespace teleop::engine

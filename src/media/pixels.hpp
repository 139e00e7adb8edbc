// The picture of a video frame as it travels between capture, the transports, the
// recorder and the host: shared immutable bytes, either I420 planes or a JPEG image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace teleop {

// Shared, immutable image bytes: one frame can reach several receivers without a copy.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline SharedBytes share_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The picture of one video frame: I420 planes with their size, or a JPEG image (its size
// is read from the JPEG header when needed).
struct FramePixels {
  enum class Format : std::uint8_t { I420, Jpeg };

  Format format = Format::Jpeg;
  SharedBytes data;
  std::uint32_t width = 0;   // I420 only
  std::uint32_t height = 0;  // I420 only

  static FramePixels i420(SharedBytes planes, std::uint32_t width, std::uint32_t height) {
    return {Format::I420, std::move(planes), width, height};
  }
  static FramePixels jpeg(SharedBytes jpeg_bytes) {
    return {Format::Jpeg, std::move(jpeg_bytes), 0, 0};
  }

  bool is_i420() const noexcept { return format == Format::I420; }
  bool is_jpeg() const noexcept { return format == Format::Jpeg; }
  std::size_t size() const noexcept { return data ? data->size() : 0; }
};

}  // namespace teleop

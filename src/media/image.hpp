// Image conversion: packed RGB/BGR to I420, I420 to JPEG, JPEG probing and decoding.
//
// Camera frames travel in two forms only (FramePixels): JPEG as a camera or host made it,
// and I420, the planar 4:2:0 layout the video encoder takes. Hosts may also hand over
// packed RGB or BGR, which is converted here on the pushing thread.
//
// JPEG work is done with the libjpeg API of libjpeg-turbo. Every function returns its
// failure as an ImageError value; nothing here throws or aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "media/pixels.hpp"

namespace teleop {

// Largest width or height any image function accepts. Sizes are checked against it
// before any buffer is allocated, so a hostile header or size can never ask for more.
inline constexpr std::uint32_t kMaxImageSide = 16384;

struct ImageError {
  enum class Kind : std::uint8_t { Decode, Encode, Invalid };
  Kind kind = Kind::Invalid;
  std::string detail;

  static ImageError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static ImageError encode(std::string text) { return {Kind::Encode, std::move(text)}; }
  static ImageError invalid(std::string_view text) { return {Kind::Invalid, std::string(text)}; }

  // "jpeg decode: {}", "jpeg encode: {}", or the fixed message alone.
  std::string message() const;

  friend bool operator==(const ImageError&, const ImageError&) = default;
};

// Fixed messages of ImageError::Kind::Invalid.
inline constexpr std::string_view kRgbTooShort = "rgb buffer shorter than w*h*3";
inline constexpr std::string_view kRgbTooSmall = "rgb frame smaller than 2x2";
inline constexpr std::string_view kI420TooShort = "i420 buffer shorter than its planes";
inline constexpr std::string_view kNoJpegInfo = "no jpeg info";

template <class T>
using ImageResult = Result<T, ImageError>;

// An I420 image: the Y plane, then U, then V, each chroma plane ceil(w/2) x ceil(h/2).
struct I420Image {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Bytes of an I420 image of w x h: w*h + 2*ceil(w/2)*ceil(h/2).
constexpr std::uint64_t i420_size(std::uint32_t w, std::uint32_t h) noexcept {
  const std::uint64_t cw = (std::uint64_t{w} + 1) / 2;
  const std::uint64_t ch = (std::uint64_t{h} + 1) / 2;
  return std::uint64_t{w} * h + 2 * cw * ch;
}

// BT.601 full-range conversion in 14-bit fixed point. An odd last column or row is
// dropped, so the result has even sides. `bgr` selects B,G,R byte order.
ImageResult<I420Image> rgb_to_i420(const std::uint8_t* data, std::size_t len, std::uint32_t width,
                                   std::uint32_t height, bool bgr);

// Baseline JFIF 1.02 JPEG of an I420 image; chroma 4:2:0 below quality 90, 4:4:4 from 90 up.
// Odd sizes are accepted.
ImageResult<std::vector<std::uint8_t>> i420_to_jpeg(const std::uint8_t* data, std::size_t len,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint8_t quality);
// The same bytes into `out`, which they replace. Its room is kept and used again, so a
// thread that encodes picture after picture into one vector allocates only when a
// picture needs more room than any before it. On a failure `out` holds nothing.
ImageResult<Unit> i420_to_jpeg_into(const std::uint8_t* data, std::size_t len, std::uint32_t width,
                                    std::uint32_t height, std::uint8_t quality,
                                    std::vector<std::uint8_t>& out);

// Size of a frame: an I420 frame's stored size, or a JPEG's size read from its headers only.
ImageResult<std::pair<std::uint32_t, std::uint32_t>> jpeg_info(const FramePixels& pixels);
ImageResult<std::pair<std::uint32_t, std::uint32_t>> jpeg_info(const std::uint8_t* data,
                                                               std::size_t len);

// A decoded JPEG: packed 8-bit RGB, width*height*3 bytes.
struct RgbImage {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ImageResult<RgbImage> jpeg_decode_rgb(const std::uint8_t* data, std::size_t len);

// An I420 frame of the image: an I420 frame is returned as it is (shared, not copied);
// a 4:2:0 JPEG of even size is decoded straight into the three planes; any other JPEG
// is decoded to RGB and converted with rgb_to_i420 (even size).
ImageResult<FramePixels> jpeg_to_i420(const FramePixels& pixels);

// Name of the JPEG decoder in use, chosen once per process from TELEOP_JPEG (only the
// built-in decoder exists; other values log a warning).
const std::string& jpeg_decoder_from_env();

// The built-in decoder's own name, reported as "jpegDecoder".
inline constexpr std::string_view kBuiltinJpegDecoder = "libjpeg";

// Whether the libjpeg this library was built against is libjpeg-turbo.
bool jpeg_links_libjpeg_turbo() noexcept;

// What jpeg_decoder_from_env does with one value of TELEOP_JPEG: the decoder name and the
// warning to log (empty when the value passes silently). "turbo" asks for libjpeg-turbo:
// when the built-in decoder already is libjpeg-turbo's (`links_turbo`) that is what is in
// use and nothing is said. Exposed for tests.
std::pair<std::string, std::string> choose_jpeg_decoder(
    std::string_view env_value, bool links_turbo = jpeg_links_libjpeg_turbo());

// Pixel layouts a host may push.
enum class PushFormat : std::uint8_t { Jpeg, I420, Rgb, Bgr };

// Checks a pushed frame against its declared size and format and turns it into FramePixels:
// Rgb/Bgr are converted to I420, I420 must hold all its planes (extra bytes are cut off),
// a JPEG must carry readable headers and, when a size is declared (both sides non-zero),
// exactly that size. Sides above kMaxImageSide are refused before anything is copied.
ImageResult<FramePixels> pixels_from_push(const std::uint8_t* data, std::size_t len,
                                          std::uint32_t width, std::uint32_t height,
                                          PushFormat format);

// YUYV (packed 4:2:2, Y0 U Y1 V) to I420 of the same size; the two chroma rows of each
// 2x2 block are averaged, rounding up. Width must be even. Used for cameras that deliver
// raw YUYV instead of MJPG.
ImageResult<I420Image> yuyv_to_i420(const std::uint8_t* data, std::size_t len, std::uint32_t width,
                                    std::uint32_t height);

namespace detail {
// The straightforward encoder path (packed YCbCr through libjpeg's own subsampling);
// i420_to_jpeg must write the same bytes. For tests and benchmarks.
ImageResult<std::vector<std::uint8_t>> i420_to_jpeg_packed(const std::uint8_t* data,
                                                           std::size_t len, std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::uint8_t quality);
}  // namespace detail

}  // namespace teleop

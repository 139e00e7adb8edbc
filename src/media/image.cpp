/*
 * Converts pictures between packed RGB, YUYV, I420 planes and JPEG, with fixed-point arithmetic
 * for the colours and libjpeg for the compression. JPEG input becomes I420 by reading the planes
 * straight out of the decoder where the layout allows it, and otherwise by way of RGB. libjpeg's
 * error hook must not return, so it stores its text in ErrorMgr and jumps to the setjmp made last;
 * a function that runs libjpeg therefore sets its own jump point, after creating its objects with
 * destructors. Between calls only a per-thread scratch buffer and the decoder name are kept.
 */
#include "media/image.hpp"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <jerror.h>
#include <jpeglib.h>

#include "core/environment.hpp"
#include "core/log.hpp"

namespace teleop {

namespace {

constexpr std::string_view kImageLogTarget = "zentrova_teleop::image";

// Fixed-point BT.601 weights (x 2^14).
constexpr std::int32_t kWr = 4899;
// The three luma weights add up to 16384 (2^14), so white, 255 in each channel, gives a luma of
// exactly 255: the result uses the full 0 to 255 range. Changing one weight means changing another
// by as much.
constexpr std::int32_t kWg = 9617;
constexpr std::int32_t kWb = 1868;
// Chroma factors in the same 2^14 scale: 9241/16384 is about 0.564 for blue minus luma,
// 11682/16384 about 0.713 for red minus luma.
constexpr std::int64_t kCbScale = 9241;
constexpr std::int64_t kCrScale = 11682;

// The conversion runs in three simple passes per pair of rows (split into planes, luma,
// chroma), written so the compiler can vectorise each; AVX2 is used where the CPU has it.
// Sanitizer builds go without the clones: their resolvers run while the dynamic loader
// relocates the program, before the sanitizer runtime is ready for instrumented code.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TELEOP_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TELEOP_VECTOR_CLONES
#endif

// Packed pixels to three planes; `ri`/`bi` give the byte of red and blue in a pixel.
TELEOP_VECTOR_CLONES
void split_planes(const std::uint8_t* __restrict src, std::uint8_t* __restrict r,
                  std::uint8_t* __restrict g, std::uint8_t* __restrict b, std::size_t n, bool bgr) {
  // The byte order is tested once, outside the loops, so that each loop body stays free of
  // branches and can be vectorised.
  if (bgr) {
    for (std::size_t i = 0; i < n; ++i) {
      b[i] = src[3 * i];
      g[i] = src[3 * i + 1];
      r[i] = src[3 * i + 2];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = src[3 * i];
      g[i] = src[3 * i + 1];
      b[i] = src[3 * i + 2];
    }
  }
}

// One row of luma. The 8192 is half of 2^14 and makes the shift round to nearest: pure red gives
// (4899 * 255 + 8192) >> 14 = 76. The weights' sum keeps the result within a byte, so no clamp is
// needed.
TELEOP_VECTOR_CLONES
void luma_row(const std::uint8_t* __restrict r, const std::uint8_t* __restrict g,
              const std::uint8_t* __restrict b, std::uint8_t* __restrict y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = static_cast<std::uint8_t>(
        (kWr * std::int32_t{r[i]} + kWg * std::int32_t{g[i]} + kWb * std::int32_t{b[i]} + 8192) >>
        14);
  }
}

// ((d * scale + 2^27) >> 28) in 32-bit arithmetic: with d = q * 2^14 + rem (0 <= rem < 2^14)
// it equals (q * scale + ((rem * scale + 2^27) >> 14)) >> 14, and every term stays below 2^31
// for |d| <= 4096 * 1020.
inline std::int32_t scaled_diff(std::int32_t d, std::int32_t scale) {
  // The shift rounds towards minus infinity and the mask gives the matching remainder, which is
  // never negative, so the split also holds for negative d. For d = -1, q is -1 and rem is 16383.
  const std::int32_t q = d >> 14;
  const std::int32_t rem = d & 16383;
  return (q * scale + ((rem * scale + (1 << 27)) >> 14)) >> 14;
}

// Moves a signed chroma value to its byte form, centred on 128. The largest differences round to
// 128, one more than fits: 128 + 128 = 256 is cut to 255.
inline std::uint8_t clamp_chroma(std::int32_t v) {
  v = (v < -128 ? -128 : v) + 128;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// One chroma row from two pixel rows. The four pixels of a 2x2 block are summed and not divided,
// so no precision is lost before the final rounding. Both rows must hold 2 * blocks pixels.
TELEOP_VECTOR_CLONES
void chroma_row(const std::uint8_t* __restrict r0, const std::uint8_t* __restrict g0,
                const std::uint8_t* __restrict b0, const std::uint8_t* __restrict r1,
                const std::uint8_t* __restrict g1, const std::uint8_t* __restrict b1,
                std::uint8_t* __restrict u, std::uint8_t* __restrict v, std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::int32_t sr = r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1];
    const std::int32_t sg = g0[2 * i] + g0[2 * i + 1] + g1[2 * i] + g1[2 * i + 1];
    const std::int32_t sb = b0[2 * i] + b0[2 * i + 1] + b1[2 * i] + b1[2 * i + 1];
    // The weights carry 2^14 and the sums a factor of 4; the shift by 2 leaves the luma sum times
    // 4096, the scale of 4096 * sb. For a pure blue block sb is 1020, l is 476340 and the
    // difference 3701580; scaled_diff turns that into 127 and the stored byte is 255.
    const std::int32_t l = (kWr * sr + kWg * sg + kWb * sb) >> 2;
    u[i] = clamp_chroma(scaled_diff(4096 * sb - l, static_cast<std::int32_t>(kCbScale)));
    v[i] = clamp_chroma(scaled_diff(4096 * sr - l, static_cast<std::int32_t>(kCrScale)));
  }
}

// ---- libjpeg plumbing -------------------------------------------------------------------

struct ErrorMgr {
  // Must stay the first member: libjpeg only knows the address of pub, and on_jpeg_error casts
  // that address back to the whole ErrorMgr.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  // format_message writes up to JMSG_LENGTH_MAX bytes without being told the size, so the array
  // must not be shorter.
  char text[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default, which ends the process. The text is formatted before the jump
// because the caller destroys cinfo after landing. The jump is only valid while the function that
// called setjmp is still running.
extern "C" void on_jpeg_error(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->text);
  std::longjmp(mgr->jump, 1);
}

// Drops the messages libjpeg would print to stderr. Damage it only warns about, and decodes past,
// therefore neither shows up in the output nor fails the decode.
extern "C" void on_jpeg_message(j_common_ptr) {}

void init_error_mgr(ErrorMgr& mgr) {
  // jpeg_std_error fills in every hook, so it has to run before the two replacements below.
  jpeg_std_error(&mgr.pub);
  mgr.pub.error_exit = on_jpeg_error;
  mgr.pub.output_message = on_jpeg_message;
  mgr.text[0] = '\0';
}

// Output target that lets libjpeg write into a vector owned by the caller. As with ErrorMgr, pub
// comes first because the callbacks cast cinfo->dest back to this struct.
struct VectorDest {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* out;
  std::size_t initial;
  bool out_of_memory;
};

extern "C" void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
  // Reserved before compression starts (see encode_jpeg), so this cannot fail.
  d->pub.next_output_byte = d->out->data();
  // The vector's size, not its capacity, is the room offered. Callers therefore resize it to a
  // first guess of at least 1024 bytes beforehand, and dest_term cuts off what was not used.
  d->pub.free_in_buffer = d->out->size();
}

// Called when the output area is full, so all old bytes are picture data and must be kept. The
// size doubles and writing goes on behind them: 1024 bytes become 2048, with the next byte at
// offset 1024.
extern "C" boolean dest_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
  const std::size_t old = d->out->size();
  try {
    d->out->resize(old * 2);
  } catch (...) {
    // A C++ exception must not travel through libjpeg's C code. The failure is only noted here and
    // raised after the handler has ended, so that the longjmp does not leave an active catch
    // block.
    d->out_of_memory = true;
  }
  if (d->out_of_memory) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  // The resize may have moved the bytes, so the write position is worked out afresh from data().
  // Returning TRUE tells libjpeg that there is room again; FALSE would suspend the compression.
  d->pub.next_output_byte = d->out->data() + old;
  d->pub.free_in_buffer = d->out->size() - old;
  return TRUE;
}

// Runs from jpeg_finish_compress and trims the vector to the bytes written: a size of 4096 with
// 1000 free becomes 3096. After an error it does not run, and the vector then holds an unfinished
// file with a meaningless tail.
extern "C" void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

}  // namespace

// ---- ImageError -------------------------------------------------------------------------

std::string ImageError::message() const {
  switch (kind) {
    case Kind::Decode:
      return "jpeg decode: " + detail;
    case Kind::Encode:
      return "jpeg encode: " + detail;
    // Invalid input carries a complete text of its own and gets no prefix.
    case Kind::Invalid:
      break;
  }
  return detail;
}

// ---- RGB to I420 ------------------------------------------------------------------------

ImageResult<I420Image> rgb_to_i420(const std::uint8_t* data, std::size_t len, std::uint32_t width,
                                   std::uint32_t height, bool bgr) {
  // Counted in 64 bits, since a 32-bit product would wrap: 40000x40000 pixels need 4.8 billion
  // bytes. The length is tested before the minimum size, so a zero side, which needs no bytes,
  // passes here and is refused as too small.
  const std::uint64_t need = std::uint64_t{width} * height * 3;
  if (data == nullptr && need > 0) return err(ImageError::invalid(kRgbTooShort));
  if (len < need) return err(ImageError::invalid(kRgbTooShort));
  if (width < 2 || height < 2) return err(ImageError::invalid(kRgbTooSmall));
  // The input is at least w*h*3 bytes, so the output (half that) is bounded by it.
  const std::uint32_t w = width & ~1u;
  // Chroma covers 2x2 blocks, so an odd last column or row is dropped: 641x481 becomes 640x480.
  // Callers must use the size in the result, not the one they passed in.
  const std::uint32_t h = height & ~1u;
  const std::size_t luma_size = std::size_t{w} * h;
  const std::size_t cw = w / 2;
  I420Image out;
  out.width = w;
  out.height = h;
  // Both sides are even, so the division is exact: 640x480 takes 307200 luma bytes and twice 76800
  // chroma bytes, 460800 together.
  out.data.resize(luma_size + 2 * (luma_size / 4));
  std::uint8_t* yp = out.data.data();
  std::uint8_t* up = yp + luma_size;
  std::uint8_t* vp = up + luma_size / 4;
  // The step between input rows comes from the full width, not the cut one. At a width of 641 it
  // is 1923 bytes, and the dropped last pixel is skipped at the end of each row.
  const std::size_t stride = std::size_t{width} * 3;
  // Red, green and blue of two rows, allocated once and overwritten for each pair of rows.
  std::vector<std::uint8_t> planes(6 * std::size_t{w});
  std::uint8_t* pr0 = planes.data();
  std::uint8_t* pg0 = pr0 + w;
  std::uint8_t* pb0 = pg0 + w;
  std::uint8_t* pr1 = pb0 + w;
  std::uint8_t* pg1 = pr1 + w;
  std::uint8_t* pb1 = pg1 + w;
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    const std::uint8_t* row0 = data + (2 * std::size_t{j}) * stride;
    std::uint8_t* y0 = yp + (2 * std::size_t{j}) * w;
    // Both rows are split before any output is made because chroma_row averages across the pair.
    split_planes(row0, pr0, pg0, pb0, w, bgr);
    split_planes(row0 + stride, pr1, pg1, pb1, w, bgr);
    luma_row(pr0, pg0, pb0, y0, w);
    luma_row(pr1, pg1, pb1, y0 + w, w);
    chroma_row(pr0, pg0, pb0, pr1, pg1, pb1, up + j * cw, vp + j * cw, cw);
  }
  return out;
}

// ---- I420 to JPEG -----------------------------------------------------------------------

namespace {

// What run_encoder needs, as plain values and borrowed pointers. It owns nothing and so can stay
// in use across the setjmp; the planes and the scratch memory must outlive the call.
struct EncodeJob {
  const std::uint8_t* y;
  const std::uint8_t* u;
  const std::uint8_t* v;
  std::uint32_t w, h, cw, ch;
  int quality;
  bool full_chroma;  // 4:4:4
  // Scratch rows, padded to whole blocks, used when a plane row cannot be handed over as is.
  std::uint8_t* pad_y;  // 16 rows of y_cols
  std::uint8_t* pad_u;  // 16 rows of c_cols
  std::uint8_t* pad_v;
  std::size_t y_cols, c_cols;
};

// Rows handed to libjpeg must cover whole 8x8 blocks; past the image edge the last sample
// is repeated, which is what libjpeg's own edge expansion would have produced.
inline const std::uint8_t* padded_row(const std::uint8_t* src, std::size_t n, std::size_t cols,
                                      std::uint8_t* scratch) {
  // A row that already fills its blocks is passed on without a copy. Otherwise 642 samples are
  // copied and the last one repeated 6 times to reach 648. n must be at least 1, as src[n - 1] is
  // read.
  if (n == cols) return src;
  std::memcpy(scratch, src, n);
  std::memset(scratch + n, src[n - 1], cols - n);
  return scratch;
}

// Returns false with mgr.text set on a libjpeg failure. Holds no object with a destructor
// across the setjmp, so the longjmp back here skips nothing that needs cleaning up.
bool run_encoder(const EncodeJob& job, std::vector<std::uint8_t>& out, ErrorMgr& mgr) {
  jpeg_compress_struct cinfo;
  VectorDest dest{};
  JSAMPROW rows_y[16];
  JSAMPROW rows_u[16];
  JSAMPROW rows_v[16];
  cinfo.err = &mgr.pub;
  // libjpeg errors from any call below land here. err is set before this point because
  // jpeg_create_compress can already raise one.
  if (setjmp(mgr.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest.pub.init_destination = dest_init;
  dest.pub.empty_output_buffer = dest_empty;
  dest.pub.term_destination = dest_term;
  dest.out = &out;
  cinfo.dest = &dest.pub;

  // Size and input colour space come before jpeg_set_defaults, which derives the component list
  // from them. Quality and sampling factors come after it, as it would overwrite them.
  cinfo.image_width = job.w;
  cinfo.image_height = job.h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  // TRUE limits the quantisation steps to 255, which keeps the file baseline JPEG. libjpeg itself
  // raises a quality of 0 to 1 and lowers one above 100 to 100.
  jpeg_set_quality(&cinfo, job.quality, TRUE);
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  // Density unit 0 with 1:1 states square pixels and no physical size.
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  // Luma sampled 2x2 against chroma 1x1 is 4:2:0, the layout I420 already has. With 1x1
  // throughout, each pixel has its own chroma sample, and the loop below has to widen the planes.
  const int hv = job.full_chroma ? 1 : 2;
  cinfo.comp_info[0].h_samp_factor = hv;
  cinfo.comp_info[0].v_samp_factor = hv;
  cinfo.comp_info[1].h_samp_factor = 1;
  cinfo.comp_info[1].v_samp_factor = 1;
  cinfo.comp_info[2].h_samp_factor = 1;
  cinfo.comp_info[2].v_samp_factor = 1;
  // Must be set before jpeg_start_compress. libjpeg then skips its colour conversion and
  // subsampling and expects each plane in its final resolution.
  cinfo.raw_data_in = TRUE;
  jpeg_start_compress(&cinfo, TRUE);

  // jpeg_write_raw_data takes one row of coding units per call: 8 luma rows for 4:4:4, 16 for
  // 4:2:0. Chroma has a vertical factor of 1 in both cases and so supplies 8 rows.
  const std::uint32_t mcu_rows = job.full_chroma ? 8 : 16;
  const std::uint32_t c_rows = 8;
  JSAMPARRAY planes[3] = {rows_y, rows_u, rows_v};
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint32_t top = cinfo.next_scanline;
    for (std::uint32_t r = 0; r < mcu_rows; ++r) {
      // Rows below the picture repeat the last one. At a height of 1080 the last call starts at
      // row 1072: rows 1072 to 1079 are real and the other 8 all point to row 1079.
      const std::uint32_t yrow = std::min(top + r, job.h - 1);
      rows_y[r] = const_cast<JSAMPROW>(padded_row(job.y + std::size_t{yrow} * job.w, job.w,
                                                  job.y_cols, job.pad_y + r * job.y_cols));
    }
    if (job.full_chroma) {
      // Each chroma sample covers its 2x2 block: widen the row of the block.
      for (std::uint32_t r = 0; r < c_rows; ++r) {
        // Chroma rows follow the same clamped luma row, halved: picture rows 0 to 7 read chroma
        // rows 0 to 3, each twice.
        const std::uint32_t yrow = std::min(top + r, job.h - 1);
        const std::uint8_t* su = job.u + std::size_t{yrow / 2} * job.cw;
        const std::uint8_t* sv = job.v + std::size_t{yrow / 2} * job.cw;
        std::uint8_t* du = job.pad_u + r * job.c_cols;
        std::uint8_t* dv = job.pad_v + r * job.c_cols;
        for (std::uint32_t x = 0; x < job.w; ++x) {
          du[x] = su[x / 2];
          dv[x] = sv[x / 2];
        }
        // Repeats the last sample up to the block edge; the length is 0 when the width is a
        // multiple of 8.
        std::memset(du + job.w, du[job.w - 1], job.c_cols - job.w);
        std::memset(dv + job.w, dv[job.w - 1], job.c_cols - job.w);
        rows_u[r] = du;
        rows_v[r] = dv;
      }
    } else {
      for (std::uint32_t r = 0; r < c_rows; ++r) {
        // top is a multiple of 16 here, so top / 2 is the matching first chroma row. With 540
        // chroma rows and top at 1072, rows 536 to 539 are real and row 539 is repeated for the
        // remaining 4.
        const std::uint32_t crow = std::min(top / 2 + r, job.ch - 1);
        rows_u[r] = const_cast<JSAMPROW>(padded_row(job.u + std::size_t{crow} * job.cw, job.cw,
                                                    job.c_cols, job.pad_u + r * job.c_cols));
        rows_v[r] = const_cast<JSAMPROW>(padded_row(job.v + std::size_t{crow} * job.cw, job.cw,
                                                    job.c_cols, job.pad_v + r * job.c_cols));
      }
    }
    jpeg_write_raw_data(&cinfo, planes, mcu_rows);
  }
  // Flushes the last bytes and has dest_term trim the vector, so out has its final length only
  // after this call.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Next multiple of 8: 642 gives 648, and 640 stays 640.
std::size_t round_up8(std::size_t n) { return (n + 7) / 8 * 8; }

}  // namespace

// Form for single pictures that returns a new vector. Callers that encode one picture after
// another can keep their buffer with i420_to_jpeg_into.
ImageResult<std::vector<std::uint8_t>> i420_to_jpeg(const std::uint8_t* data, std::size_t len,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint8_t quality) {
  std::vector<std::uint8_t> out;
  if (auto ok = i420_to_jpeg_into(data, len, width, height, quality, out); !ok)
    return err(ok.error());
  return out;
}

// Writes the JPEG into the caller's vector, reusing its capacity. The vector is cleared first and
// again where encoding fails, so an error return leaves it empty and not holding the previous
// picture or half of a new one.
ImageResult<Unit> i420_to_jpeg_into(const std::uint8_t* data, std::size_t len, std::uint32_t width,
                                    std::uint32_t height, std::uint8_t quality,
                                    std::vector<std::uint8_t>& out) {
  out.clear();
  const std::uint64_t need = i420_size(width, height);
  if (len < need || (data == nullptr && need > 0)) {
    return err(ImageError::invalid(kI420TooShort));
  }
  if (width == 0 || height == 0) {
    return err(ImageError::encode("Empty JPEG image (DNL not supported)"));
  }
  // JPEG stores each side in 16 bits. Sides from 65501 to 65535 get past this test and are refused
  // by libjpeg itself, whose limit is the 65500 quoted in the text.
  if (width > 65535 || height > 65535) {
    return err(
        ImageError::encode(fmt::format("Maximum supported image dimension is {} pixels", 65500)));
  }
  EncodeJob job{};
  job.w = width;
  job.h = height;
  // Odd sides are kept here, and chroma rounds up to cover them: a width of 641 has 321 chroma
  // columns.
  job.cw = (width + 1) / 2;
  job.ch = (height + 1) / 2;
  job.y = data;
  job.u = data + std::size_t{width} * height;
  job.v = job.u + std::size_t{job.cw} * job.ch;
  job.quality = quality;
  // From quality 90 on, chroma is stored at full resolution. i420_to_jpeg_packed uses the same
  // threshold, and the two must change together or their bytes differ.
  job.full_chroma = quality >= 90;
  job.y_cols = round_up8(width);
  // For a width of 642 the luma rows are 648 wide; chroma rows are 328 wide at lower qualities
  // (321 rounded up) and 648 from quality 90 on.
  job.c_cols = job.full_chroma ? round_up8(width) : round_up8(job.cw);
  // The padded rows are kept by the thread from picture to picture, as `out` is by the
  // caller: an encoder thread then allocates nothing per picture.
  thread_local std::vector<std::uint8_t> scratch;
  try {
    // Room for 16 rows of each of the three planes; the pointers set below divide it up in that
    // order and must agree with this size.
    scratch.resize(16 * (job.y_cols + 2 * job.c_cols));
    // Offers libjpeg all the room the vector already has, or a guess of one byte per 8 pixels,
    // 259200 for 1920x1080. The minimum of 1024 matters for small pictures: dest_empty doubles the
    // size, and doubling 0 would give no room.
    out.resize(std::max({out.capacity(), std::size_t{width} * height / 8, std::size_t{1024}}));
  } catch (const std::bad_alloc&) {
    out.clear();
    return err(ImageError::encode("Insufficient memory (case 4)"));
  }
  job.pad_y = scratch.data();
  job.pad_u = job.pad_y + 16 * job.y_cols;
  job.pad_v = job.pad_u + 16 * job.c_cols;
  // Lives in this function so that the error text can still be read after run_encoder has
  // returned.
  ErrorMgr mgr;
  init_error_mgr(mgr);
  if (!run_encoder(job, out, mgr)) {
    out.clear();
    return err(ImageError::encode(mgr.text));
  }
  return Unit{};
}

namespace detail {

// The straightforward form of i420_to_jpeg: expand to packed YCbCr and let libjpeg
// subsample. Kept for tests, which check that the raw-plane path writes the same bytes.
ImageResult<std::vector<std::uint8_t>> i420_to_jpeg_packed(const std::uint8_t* data,
                                                           std::size_t len, std::uint32_t w,
                                                           std::uint32_t h, std::uint8_t quality) {
  if (len < i420_size(w, h)) return err(ImageError::invalid(kI420TooShort));
  const std::uint32_t cw = (w + 1) / 2;
  const std::uint32_t ch = (h + 1) / 2;
  std::vector<std::uint8_t> ycc(std::size_t{w} * h * 3);
  const std::uint8_t* u = data + std::size_t{w} * h;
  const std::uint8_t* v = u + std::size_t{cw} * ch;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &ycc[(std::size_t{y} * w + x) * 3];
      p[0] = data[std::size_t{y} * w + x];
      // Each chroma sample is repeated over its 2x2 block. When libjpeg averages the block again
      // it gets the same value back, which is why both encoders can write the same bytes.
      p[1] = u[std::size_t{y / 2} * cw + x / 2];
      p[2] = v[std::size_t{y / 2} * cw + x / 2];
    }
  }
  std::vector<std::uint8_t> out(std::max<std::size_t>(std::size_t{w} * h / 8, 1024));
  ErrorMgr mgr;
  init_error_mgr(mgr);
  jpeg_compress_struct cinfo;
  VectorDest dest{};
  cinfo.err = &mgr.pub;
  // ycc and out are created before this point, so a jump back skips no destructor and both are
  // released by the return.
  if (setjmp(mgr.jump)) {
    jpeg_destroy_compress(&cinfo);
    return err(ImageError::encode(mgr.text));
  }
  jpeg_create_compress(&cinfo);
  dest.pub.init_destination = dest_init;
  dest.pub.empty_output_buffer = dest_empty;
  dest.pub.term_destination = dest_term;
  dest.out = &out;
  cinfo.dest = &dest.pub;
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // These header fields have to match the ones in run_encoder, otherwise the byte comparison fails
  // in the file header already.
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  const int hv = quality >= 90 ? 1 : 2;
  cinfo.comp_info[0].h_samp_factor = hv;
  cinfo.comp_info[0].v_samp_factor = hv;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &ycc[std::size_t{cinfo.next_scanline} * w * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return out;
}

}  // namespace detail

// ---- JPEG probe and decode --------------------------------------------------------------

namespace {

// Failed means libjpeg raised an error and mgr.text holds its message. NoInfo means the stream was
// read without an error but gave no picture size.
enum class HeaderOutcome { Ok, NoInfo, TooLarge, Failed };

// Reads the headers into `cinfo` (created here); on Ok the caller continues decoding and
// must destroy it. Every other outcome has destroyed it already.
HeaderOutcome read_headers(jpeg_decompress_struct& cinfo, ErrorMgr& mgr, const std::uint8_t* data,
                           std::size_t len, std::uint32_t& w, std::uint32_t& h) {
  cinfo.err = &mgr.pub;
  // This jump point ends with the function. A caller that goes on decoding with the same cinfo
  // must call setjmp itself first.
  if (setjmp(mgr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return HeaderOutcome::Failed;
  }
  jpeg_create_decompress(&cinfo);
  // libjpeg reads from data directly, without a copy, so the bytes must stay in place until
  // decoding ends. Empty input raises an error here and ends as Failed.
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(len));
  // FALSE accepts a stream that holds only tables and reports it through the return value, which
  // leads to NoInfo; TRUE would raise an error.
  const int rc = jpeg_read_header(&cinfo, FALSE);
  if (rc != JPEG_HEADER_OK || cinfo.image_width == 0 || cinfo.image_height == 0) {
    jpeg_destroy_decompress(&cinfo);
    return HeaderOutcome::NoInfo;
  }
  w = cinfo.image_width;
  h = cinfo.image_height;
  // Refused from the header alone, before memory for the pixels is allocated, so a few bytes
  // claiming a huge picture cost little.
  if (w > kMaxImageSide || h > kMaxImageSide) {
    jpeg_destroy_decompress(&cinfo);
    return HeaderOutcome::TooLarge;
  }
  return HeaderOutcome::Ok;
}

std::string too_large_text(std::uint32_t w, std::uint32_t h) {
  return fmt::format("image is {}x{}, larger than the {} pixel limit per side", w, h,
                     kMaxImageSide);
}

// Decodes an image whose headers were read; false with mgr.text set on failure.
bool run_decoder(jpeg_decompress_struct& cinfo, ErrorMgr& mgr, std::vector<std::uint8_t>& out,
                 std::size_t& produced) {
  JSAMPROW rows[16];
  if (setjmp(mgr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Has to be set between reading the header and starting. If libjpeg cannot convert the file's
  // colours to RGB, the start raises an error and the function returns false.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = std::size_t{cinfo.output_width} * 3;
  produced = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::uint32_t first = cinfo.output_scanline;
    // At most 16 rows are requested, as many as rows has entries. out must already hold the whole
    // picture, because the row pointers go straight into it.
    const std::uint32_t n = std::min<std::uint32_t>(16, cinfo.output_height - first);
    for (std::uint32_t r = 0; r < n; ++r) rows[r] = out.data() + (first + r) * stride;
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, n);
    // libjpeg may return fewer rows than requested. Only the delivered ones are counted, and the
    // next round starts from output_scanline, which has moved by the same number.
    produced += std::size_t{got} * stride;
    if (got == 0) break;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The error a header read ends with; nullopt when the headers were read.
std::optional<ImageError> header_error(HeaderOutcome outcome, const ErrorMgr& mgr, std::uint32_t w,
                                       std::uint32_t h) {
  switch (outcome) {
    case HeaderOutcome::Ok:
      return std::nullopt;
    case HeaderOutcome::NoInfo:
      return ImageError::invalid(kNoJpegInfo);
    case HeaderOutcome::TooLarge:
      return ImageError::decode(too_large_text(w, h));
    case HeaderOutcome::Failed:
      // Leaves the switch for the return below, the only one that uses mgr.text; the other
      // outcomes have texts of their own.
      break;
  }
  return ImageError::decode(mgr.text);
}

}  // namespace

// Gets the picture size from the headers only. Success says nothing about whether the image data
// behind them can be decoded.
ImageResult<std::pair<std::uint32_t, std::uint32_t>> jpeg_info(const std::uint8_t* data,
                                                               std::size_t len) {
  ErrorMgr mgr;
  init_error_mgr(mgr);
  jpeg_decompress_struct cinfo;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (auto e = header_error(read_headers(cinfo, mgr, data, len, w, h), mgr, w, h))
    return err(std::move(*e));
  // After Ok the decompressor is still alive and belongs to this function; in the error cases
  // read_headers has already destroyed it.
  jpeg_destroy_decompress(&cinfo);
  return std::pair{w, h};
}

ImageResult<std::pair<std::uint32_t, std::uint32_t>> jpeg_info(const FramePixels& pixels) {
  // Planes carry their size with them, so it is returned without looking at the bytes.
  if (pixels.is_i420()) return std::pair{pixels.width, pixels.height};
  if (!pixels.data) return jpeg_info(nullptr, 0);
  return jpeg_info(pixels.data->data(), pixels.data->size());
}

ImageResult<RgbImage> jpeg_decode_rgb(const std::uint8_t* data, std::size_t len) {
  ErrorMgr mgr;
  init_error_mgr(mgr);
  jpeg_decompress_struct cinfo;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (auto e = header_error(read_headers(cinfo, mgr, data, len, w, h), mgr, w, h))
    return err(std::move(*e));
  RgbImage img;
  img.width = w;
  img.height = h;
  const std::size_t want = std::size_t{img.width} * img.height * 3;
  try {
    img.data.resize(want);
  } catch (const std::bad_alloc&) {
    // run_decoder, which would otherwise destroy cinfo on each of its paths, is not reached from
    // here, so this has to be done by hand.
    jpeg_destroy_decompress(&cinfo);
    return err(ImageError::decode("Insufficient memory (case 4)"));
  }
  std::size_t produced = 0;
  if (!run_decoder(cinfo, mgr, img.data, produced)) return err(ImageError::decode(mgr.text));
  // A decode that stops early would leave the rest of the picture at the zeros from resize, so a
  // short result is an error.
  if (produced < want) {
    return err(ImageError::decode(
        fmt::format("jpeg decoded to {} bytes, not {}x{} RGB", produced, img.width, img.height)));
  }
  return img;
}

namespace {

// A 4:2:0 YCbCr JPEG of even size holds exactly the planes of I420: they are read out as
// libjpeg decodes them (raw data), without the round trip through RGB. nullopt when the
// image has some other layout (or its headers do not read): the RGB road takes it then,
// and reports any error as it always has.
std::optional<ImageResult<FramePixels>> jpeg_to_i420_direct(const std::uint8_t* data,
                                                            std::size_t len) {
  ErrorMgr mgr;
  init_error_mgr(mgr);
  jpeg_decompress_struct cinfo;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (read_headers(cinfo, mgr, data, len, w, h) != HeaderOutcome::Ok) return std::nullopt;
  const jpeg_component_info* c = cinfo.comp_info;
  const bool planar_420 = cinfo.num_components == 3 && cinfo.jpeg_color_space == JCS_YCbCr &&
                          c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 &&
                          c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 &&
                          c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
  // Odd sides take the RGB road, which cuts them to even ones. Here the planes are copied as they
  // are, and an odd side would give a different result.
  if (!planar_420 || w % 2 != 0 || h % 2 != 0) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  const std::size_t cw = w / 2;
  const std::size_t ch = h / 2;
  // libjpeg hands out whole blocks: rows as wide as the blocks cover, 16 luma and 8
  // chroma rows per call. Rows that do not fit a plane as they are go through scratch.
  const std::size_t yw = std::size_t{c[0].width_in_blocks} * DCTSIZE;
  const std::size_t uw = std::size_t{c[1].width_in_blocks} * DCTSIZE;
  const std::size_t vw = std::size_t{c[2].width_in_blocks} * DCTSIZE;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> scratch;
  try {
    // Both vectors get their memory before the setjmp below; a jump then skips no destructor, and
    // the row pointers stay valid throughout.
    out.resize(std::size_t{w} * h + 2 * cw * ch);
    scratch.resize(16 * yw + 8 * uw + 8 * vw);
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&cinfo);
    return ImageResult<FramePixels>(err(ImageError::decode("Insufficient memory (case 4)")));
  }
  std::uint8_t* yp = out.data();
  std::uint8_t* up = yp + std::size_t{w} * h;
  std::uint8_t* vp = up + cw * ch;
  std::uint8_t* sy = scratch.data();
  std::uint8_t* su = sy + 16 * yw;
  std::uint8_t* sv = su + 8 * uw;
  JSAMPROW yrows[16];
  JSAMPROW urows[8];
  JSAMPROW vrows[8];
  JSAMPARRAY planes[3] = {yrows, urows, vrows};
  if (setjmp(mgr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return ImageResult<FramePixels>(err(ImageError::decode(mgr.text)));
  }
  // Set before the start, this turns off chroma upsampling and colour conversion, so that
  // jpeg_read_raw_data delivers the stored planes.
  cinfo.raw_data_out = TRUE;
  cinfo.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&cinfo);
  // Points each row at its plane row when it fits there as it is, else at scratch.
  const auto aim = [](JSAMPROW* rows, std::size_t n, std::size_t first, std::uint8_t* plane,
                      std::size_t width, std::size_t height, std::uint8_t* spare,
                      std::size_t spare_width) {
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t row = first + r;
      // Rows past the bottom edge go to scratch even when the widths match, since writing them to
      // the plane would run into the next plane or past the end.
      rows[r] =
          row < height && spare_width == width ? plane + row * width : spare + r * spare_width;
    }
  };
  // Copies the rows that went through scratch into their plane.
  const auto land = [](std::size_t n, std::size_t first, std::uint8_t* plane, std::size_t width,
                       std::size_t height, const std::uint8_t* spare, std::size_t spare_width) {
    // With equal widths the real rows are already in their plane, and what lies in scratch is only
    // padding below the picture.
    if (spare_width == width) return;
    for (std::size_t r = 0; r < n && first + r < height; ++r)
      std::memcpy(plane + (first + r) * width, spare + r * spare_width, width);
  };
  std::size_t done = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t first = cinfo.output_scanline;
    aim(yrows, 16, first, yp, w, h, sy, yw);
    aim(urows, 8, first / 2, up, cw, ch, su, uw);
    aim(vrows, 8, first / 2, vp, cw, ch, sv, vw);
    // Decodes one row of coding units and always needs room for 16 luma and 8 chroma rows, also at
    // the bottom edge.
    const JDIMENSION got = jpeg_read_raw_data(&cinfo, planes, 16);
    if (got == 0) break;
    land(16, first, yp, w, h, sy, yw);
    land(8, first / 2, up, cw, ch, su, uw);
    land(8, first / 2, vp, cw, ch, sv, vw);
    // Counts in steps of 16 and can pass the height: 1080 rows end at 1088. The test after the
    // loop therefore asks for less than h, not for a difference.
    done = first + got;
  }
  if (done < h) {
    // Destroyed without jpeg_finish_decompress, which raises an error when rows are still
    // outstanding.
    jpeg_destroy_decompress(&cinfo);
    return ImageResult<FramePixels>(
        err(ImageError::decode(fmt::format("jpeg decoded {} of {} rows", done, h))));
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return ImageResult<FramePixels>(FramePixels::i420(share_bytes(std::move(out)), w, h));
}

}  // namespace

ImageResult<FramePixels> jpeg_to_i420(const FramePixels& pixels) {
  if (pixels.is_i420()) return pixels;
  const std::uint8_t* data = pixels.data ? pixels.data->data() : nullptr;
  const std::size_t len = pixels.data ? pixels.data->size() : 0;
  // This tests whether the direct road applied, not whether it succeeded: an error from it is
  // returned too. Only nullopt leads on to RGB.
  if (auto direct = jpeg_to_i420_direct(data, len)) return std::move(*direct);
  auto rgb = jpeg_decode_rgb(data, len);
  if (!rgb) return err(std::move(rgb).error());
  // An odd column or row is lost here, so a 641x480 JPEG becomes a 640x480 picture. The size
  // passed on below is the converted one.
  auto i420 = rgb_to_i420(rgb->data.data(), rgb->data.size(), rgb->width, rgb->height, false);
  if (!i420) return err(std::move(i420).error());
  return FramePixels::i420(share_bytes(std::move(i420->data)), i420->width, i420->height);
}

// ---- Decoder choice ---------------------------------------------------------------------

bool jpeg_links_libjpeg_turbo() noexcept {
#ifdef LIBJPEG_TURBO_VERSION
  // The macro comes from libjpeg-turbo's own headers, so the answer is fixed at compile time by
  // the headers in use.
  return true;
#else
  return false;
#endif
}

// Returns the decoder's name and a warning, empty when there is nothing to report. Every path
// gives the built-in name; the setting only decides the warning. The environment and the link
// check come in as arguments, so each combination can be tried without changing either.
std::pair<std::string, std::string> choose_jpeg_decoder(std::string_view env_value,
                                                        bool links_turbo) {
  std::size_t b = 0;
  std::size_t e = env_value.size();
  while (b < e && std::isspace(static_cast<unsigned char>(env_value[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(env_value[e - 1]))) --e;
  // White space and ASCII case do not matter: " Turbo " is read as turbo. The warning for an
  // unknown value quotes this cleaned form.
  std::string v(env_value.substr(b, e - b));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string name(kBuiltinJpegDecoder);
  if (v.empty() || v == kBuiltinJpegDecoder) return {name, ""};
  if (v == "turbo" || v == "turbojpeg") {
    if (links_turbo) return {name, ""};
    return {name,
            "TELEOP_JPEG=turbo was asked for, but this build has no libjpeg-turbo; using the "
            "built-in JPEG decoder instead"};
  }
  return {name, fmt::format("TELEOP_JPEG is set to \"{}\", which is not `turbo` or `{}`; using "
                            "the built-in JPEG decoder",
                            v, kBuiltinJpegDecoder)};
}

const std::string& jpeg_decoder_from_env() {
  // Worked out on the first call and kept, so the warning is logged only once and later changes to
  // the variable have no effect. Initialisation of a local static is thread-safe. An unset
  // variable counts as empty.
  static const std::string name = [] {
    const auto raw = read_env(EnvVar::TeleopJpeg);
    auto [decoder, warning] =
        choose_jpeg_decoder(raw ? std::string_view(*raw) : std::string_view());
    if (!warning.empty()) TLOG_WARN(kImageLogTarget, "{}", warning);
    return decoder;
  }();
  return name;
}

// ---- Pushed frames and raw camera formats -----------------------------------------------

ImageResult<FramePixels> pixels_from_push(const std::uint8_t* data, std::size_t len,
                                          std::uint32_t width, std::uint32_t height,
                                          PushFormat format) {
  // A null pointer is treated as no data, so the length checks further down reject it with their
  // usual errors.
  if (data == nullptr) len = 0;
  switch (format) {
    case PushFormat::Rgb:
    case PushFormat::Bgr: {
      auto conv = rgb_to_i420(data, len, width, height, format == PushFormat::Bgr);
      if (!conv) return err(std::move(conv).error());
      // The converted size is used, since an odd pushed size has been cut to an even one.
      return FramePixels::i420(share_bytes(std::move(conv->data)), conv->width, conv->height);
    }
    case PushFormat::I420: {
      // A zero side has to be refused explicitly: the bytes needed would be 0 and the length check
      // would accept an empty picture. The upper limit holds before anything is copied.
      if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) {
        return err(ImageError::invalid(kI420TooShort));
      }
      const std::uint64_t need = i420_size(width, height);
      if (len < need) return err(ImageError::invalid(kI420TooShort));
      // Copies exactly the bytes the planes need, so extra bytes at the end are dropped and the
      // caller may reuse its buffer after the return.
      return FramePixels::i420(share_bytes(std::vector<std::uint8_t>(data, data + need)), width,
                               height);
    }
    case PushFormat::Jpeg: {
      auto info = jpeg_info(data, len);
      if (!info) return err(std::move(info).error());
      // A declared width or height of 0 means no size was given, and any size in the header is
      // accepted. Only the header is read here; damaged image data shows up when the frame is
      // decoded.
      if (width != 0 && height != 0 && (info->first != width || info->second != height)) {
        return err(ImageError::decode(fmt::format("image is {}x{}, but the frame declares {}x{}",
                                                  info->first, info->second, width, height)));
      }
      return FramePixels::jpeg(share_bytes(std::vector<std::uint8_t>(data, data + len)));
    }
  }
  // Reached only with a format value that matches none of the cases.
  return err(ImageError::invalid(kRgbTooShort));
}

// Each group of 4 bytes is Y0 U Y1 V: two pixels sharing one chroma pair. The width must therefore
// be even, while the height may be odd. Rows are taken to follow each other without padding.
ImageResult<I420Image> yuyv_to_i420(const std::uint8_t* data, std::size_t len, std::uint32_t width,
                                    std::uint32_t height) {
  if (width == 0 || height == 0 || (width & 1u) != 0 || width > kMaxImageSide ||
      height > kMaxImageSide) {
    return err(ImageError::invalid(
        fmt::format("yuyv frame of {}x{} cannot be converted (even width up to {} needed)", width,
                    height, kMaxImageSide)));
  }
  const std::size_t stride = std::size_t{width} * 2;
  if (data == nullptr || len < stride * height) {
    return err(ImageError::invalid(fmt::format("yuyv buffer of {} bytes is shorter than {}x{}x2",
                                               data ? len : 0, width, height)));
  }
  const std::uint32_t cw = width / 2;
  // An odd height rounds up, so the last row gets a chroma row of its own.
  const std::uint32_t ch = (height + 1) / 2;
  I420Image out;
  out.width = width;
  out.height = height;
  out.data.resize(i420_size(width, height));
  std::uint8_t* yp = out.data.data();
  std::uint8_t* up = yp + std::size_t{width} * height;
  std::uint8_t* vp = up + std::size_t{cw} * ch;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data + y * stride;
    std::uint8_t* yr = yp + std::size_t{y} * width;
    for (std::uint32_t i = 0; i < cw; ++i) {
      // Bytes 0 and 2 of the group are the two luma samples; they are copied unchanged.
      yr[2 * i] = row[4 * i];
      yr[2 * i + 1] = row[4 * i + 2];
    }
  }
  for (std::uint32_t j = 0; j < ch; ++j) {
    const std::uint8_t* r0 = data + (2 * std::size_t{j}) * stride;
    // The last row of an odd height has no partner and is averaged with itself, which leaves its
    // values as they are.
    const std::uint8_t* r1 = (2 * j + 1 < height) ? r0 + stride : r0;
    for (std::uint32_t i = 0; i < cw; ++i) {
      // Chroma is already halved across the width, so only the two rows are averaged. The added 1
      // rounds halves up: 100 and 101 give 101.
      up[std::size_t{j} * cw + i] =
          static_cast<std::uint8_t>((r0[4 * i + 1] + r1[4 * i + 1] + 1) / 2);
      vp[std::size_t{j} * cw + i] =
          static_cast<std::uint8_t>((r0[4 * i + 3] + r1[4 * i + 3] + 1) / 2);
    }
  }
  return out;
}

}  // namespace teleop

/*
 * Sets up, runs and tears down libvpx's VP8 encoder and decoder behind untyped pointers. An
 * encoder configuration is built in order: libvpx's defaults, then the size and rate settings,
 * then the temporal layers, which are computed from the rate already written; only then is the
 * codec opened with it. A successful open also copies the configuration into a guarded table
 * shared by the process, from which a later rate change takes the full configuration libvpx wants
 * back. Destroying an encoder frees its slot. The decoder functions keep no state beyond the
 * caller's context.
 */
#include "engine/codec/vpx_shim.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/guarded.hpp"

namespace teleop::engine::vpx_shim {
namespace {

// A null ctx marks a free slot. The whole configuration is kept, not just the rate, because
// vpx_codec_enc_config_set replaces all of it.
struct Slot {
  const void* ctx = nullptr;
  vpx_codec_enc_cfg_t cfg{};
};

using SlotTable = std::array<Slot, kEncoderSlots>;
Guarded<SlotTable>& table() {
  // Built on first use, which C++ makes thread-safe, so encoders on different threads may race to
  // get here first.
  static Guarded<SlotTable> t{"encoder configuration table poisoned"};
  return t;
}

vpx_codec_enc_cfg_t* as_cfg(void* p) { return static_cast<vpx_codec_enc_cfg_t*>(p); }
vpx_codec_ctx_t* as_ctx(void* p) { return static_cast<vpx_codec_ctx_t*>(p); }

}  // namespace

// A caller that sees only void pointers needs these sizes to allocate the storage it passes in.
std::size_t context_size() { return sizeof(vpx_codec_ctx_t); }
std::size_t config_size() { return sizeof(vpx_codec_enc_cfg_t); }

std::uint32_t threads_for(std::uint32_t width, std::uint32_t height) {
  // Widened before the multiplication so that large dimensions cannot wrap at 32 bits. 320x180 is
  // 57,600 and still gets one thread, 640x480 is 307,200 and gets two, 1280x720 gets three.
  const std::uint64_t p = std::uint64_t{width} * height;
  if (p <= 57'600) return 1;
  if (p <= 307'200) return 2;
  return 3;
}

int cpu_used_for(std::uint32_t width, std::uint32_t height, std::uint32_t layers) {
  const std::uint64_t p = std::uint64_t{width} * height;
  // The limits are inclusive: 352x288 (101,376) is band 0 and 640x480 is band 1. A larger value
  // makes libvpx faster at some cost in quality, so bigger pictures and layered streams get more:
  // 640x480 gives 8 with one layer, 10 with three.
  const int band = p <= 101'376 ? 0 : (p <= 307'200 ? 1 : 2);
  static constexpr int kOne[] = {6, 8, 12};
  static constexpr int kMany[] = {8, 10, 14};
  return layers <= 1 ? kOne[band] : kMany[band];
}

int vp8_enc_config_default(void* cfg) {
  return vpx_codec_enc_config_default(vpx_codec_vp8_cx(), as_cfg(cfg), 0);
}

void vp8_enc_config(void* p, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                    std::uint32_t bitrate_kbps, std::uint32_t max_threads) {
  auto* cfg = as_cfg(p);
  cfg->g_threads = std::min(threads_for(width, height), std::max<std::uint32_t>(max_threads, 1));
  cfg->g_w = width;
  cfg->g_h = height;
  cfg->g_timebase.num = 1;
  // Timestamps given to vp8_encode therefore count in ticks of 1/90000 second.
  cfg->g_timebase.den = 90000;
  cfg->g_error_resilient = 1;
  // No lookahead: the encoder holds no frames back, so a picture comes out of the same vp8_encode
  // call that put it in.
  cfg->g_lag_in_frames = 0;
  // Lets the rate control drop frames when its buffer runs low, which is why vp8_encode can
  // succeed without producing a frame.
  cfg->rc_dropframe_thresh = 30;
  cfg->rc_end_usage = VPX_CBR;
  cfg->rc_target_bitrate = bitrate_kbps;
  cfg->rc_undershoot_pct = 100;
  cfg->rc_overshoot_pct = 15;
  // The three buffer sizes are in milliseconds of data at the target rate, so they need no change
  // when the rate does.
  cfg->rc_buf_sz = 1000;
  cfg->rc_buf_initial_sz = 500;
  cfg->rc_buf_optimal_sz = 600;
  cfg->kf_min_dist = 0;
  // Counted in frames: at 30 fps a keyframe comes after 150 frames at the latest, which is five
  // seconds.
  cfg->kf_max_dist = fps * 5;
}

// Layer rates are cumulative: each entry covers its layer and those below, so the last equals the
// full rate. At 1000 kbps three layers get 400, 600 and 1000. Call it again whenever
// rc_target_bitrate changes. A count of 0 gives one layer, and anything above 2 gives three.
void vp8_temporal_layers(void* p, std::uint32_t count) {
  auto* cfg = as_cfg(p);
  const std::uint32_t b = cfg->rc_target_bitrate;
  std::memset(cfg->ts_target_bitrate, 0, sizeof cfg->ts_target_bitrate);
  std::memset(cfg->ts_rate_decimator, 0, sizeof cfg->ts_rate_decimator);
  std::memset(cfg->ts_layer_id, 0, sizeof cfg->ts_layer_id);
  if (count <= 1) {
    cfg->ts_number_layers = 1;
    cfg->ts_target_bitrate[0] = b;
    cfg->ts_rate_decimator[0] = 1;
    cfg->ts_periodicity = 1;
    cfg->ts_layer_id[0] = 0;
  } else if (count == 2) {
    cfg->ts_number_layers = 2;
    cfg->ts_target_bitrate[0] = b * 60 / 100;
    cfg->ts_target_bitrate[1] = b;
    cfg->ts_rate_decimator[0] = 2;
    cfg->ts_rate_decimator[1] = 1;
    cfg->ts_periodicity = 2;
    cfg->ts_layer_id[0] = 0;
    cfg->ts_layer_id[1] = 1;
  } else {
    cfg->ts_number_layers = 3;
    cfg->ts_target_bitrate[0] = b * 40 / 100;
    cfg->ts_target_bitrate[1] = b * 60 / 100;
    cfg->ts_target_bitrate[2] = b;
    // Each divisor is also cumulative: at 30 fps, layer 0 alone gives 7.5 fps, layers 0 and 1 give
    // 15, and all three give 30.
    cfg->ts_rate_decimator[0] = 4;
    cfg->ts_rate_decimator[1] = 2;
    cfg->ts_rate_decimator[2] = 1;
    cfg->ts_periodicity = 4;
    // The pattern 0, 2, 1, 2 repeats every ts_periodicity frames; its length and its share of each
    // layer must agree with the divisors above.
    cfg->ts_layer_id[0] = 0;
    cfg->ts_layer_id[1] = 2;
    cfg->ts_layer_id[2] = 1;
    cfg->ts_layer_id[3] = 2;
  }
}

int vp8_enc_init(void* ctx, const void* p) {
  const auto* cfg = static_cast<const vpx_codec_enc_cfg_t*>(p);
  const vpx_codec_err_t status =
      vpx_codec_enc_init_ver(as_ctx(ctx), vpx_codec_vp8_cx(), cfg, 0, VPX_ENCODER_ABI_VERSION);
  // A failed open leaves the table untouched, so there is no slot to free.
  if (status != VPX_CODEC_OK) return status;
  (void)table().with([&](SlotTable& slots) {
    for (Slot& slot : slots) {
      if (slot.ctx == nullptr || slot.ctx == ctx) {
        slot.ctx = ctx;
        slot.cfg = *cfg;
        break;
      }
    }
  });
  auto* c = as_ctx(ctx);
  // Controls need an opened codec, so they follow the init. The layer count is read from the
  // configuration, so vp8_temporal_layers must have run before.
  vpx_codec_control_(c, VP8E_SET_CPUUSED, cpu_used_for(cfg->g_w, cfg->g_h, cfg->ts_number_layers));
  vpx_codec_control_(c, VP8E_SET_STATIC_THRESHOLD, 1);
  vpx_codec_control_(c, VP8E_SET_NOISE_SENSITIVITY, 1);
  vpx_codec_control_(c, VP8E_SET_TOKEN_PARTITIONS, 0);
  vpx_codec_control_(c, VP8E_SET_MAX_INTRA_BITRATE_PCT, kMaxIntraBitratePct);
  return VPX_CODEC_OK;
}

int vp8_encode(void* ctx, const std::uint8_t* i420, std::uint32_t width, std::uint32_t height,
               std::int64_t pts, bool force_keyframe, const std::uint8_t** frame_out,
               std::uint32_t* size_out, int* quantizer_out) {
  *frame_out = nullptr;
  *size_out = 0;
  // Wraps the caller's memory without copying it. Alignment 1 means rows without padding: a
  // 640x480 picture is 460,800 contiguous bytes, Y then U then V.
  vpx_image_t img;
  // libvpx only reads the planes of an input image.
  if (vpx_img_wrap(&img, VPX_IMG_FMT_I420, width, height, 1, const_cast<std::uint8_t*>(i420)) ==
      nullptr) {
    return VPX_CODEC_INVALID_PARAM;
  }
  auto* c = as_ctx(ctx);
  const vpx_codec_err_t status =
      vpx_codec_encode(c, &img, pts, 1, force_keyframe ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
  if (status != VPX_CODEC_OK) return status;
  // Written after any successful encode, even when no frame packet follows; on an error it is left
  // as it was.
  if (quantizer_out != nullptr) {
    int q = 0;
    vpx_codec_control_(c, VP8E_GET_LAST_QUANTIZER, &q);
    *quantizer_out = q;
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(c, &iter)) {
    // The packet list can hold other kinds, which are passed over.
    if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
      *frame_out = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      *size_out = static_cast<std::uint32_t>(pkt->data.frame.sz);
      break;
    }
  }
  return VPX_CODEC_OK;
}

int vp8_enc_set_bitrate(void* ctx, std::uint32_t kbps) {
  vpx_codec_enc_cfg_t cfg;
  // The lock covers only the table: the configuration is copied out and libvpx is called after
  // release, so other encoders do not wait for it. An unusable table counts as not found.
  const bool found = table()
                         .with([&](SlotTable& slots) {
                           Slot* tracked = nullptr;
                           for (Slot& slot : slots) {
                             if (slot.ctx == ctx) tracked = &slot;
                           }
                           if (tracked == nullptr) return false;
                           tracked->cfg.rc_target_bitrate = kbps;
                           // The layer rates derive from the total and would otherwise keep the
                           // old split. With two layers, going from 1000 to 500 kbps changes
                           // 600/1000 into 300/500.
                           vp8_temporal_layers(&tracked->cfg, tracked->cfg.ts_number_layers);
                           cfg = tracked->cfg;
                           return true;
                         })
                         .value_or(false);
  if (!found) return -1;
  return vpx_codec_enc_config_set(as_ctx(ctx), &cfg);
}

bool vp8_enc_tracked_config(const void* ctx, void* cfg_out) {
  return table()
      .with([&](const SlotTable& slots) {
        for (const Slot& slot : slots) {
          if (slot.ctx == ctx) {
            *as_cfg(cfg_out) = slot.cfg;
            return true;
          }
        }
        return false;
      })
      .value_or(false);
}

void vp8_enc_destroy(void* ctx) {
  (void)table().with([&](SlotTable& slots) {
    for (Slot& slot : slots) {
      // Cleared before the context is destroyed: slots are matched by address, and a new encoder
      // placed at the same address must not find this one's configuration.
      if (slot.ctx == ctx) slot = Slot{};
    }
  });
  vpx_codec_destroy(as_ctx(ctx));
}

int vp8_dec_init(void* ctx) {
  // The null configuration leaves the decoder settings to libvpx.
  return vpx_codec_dec_init_ver(as_ctx(ctx), vpx_codec_vp8_dx(), nullptr, 0,
                                VPX_DECODER_ABI_VERSION);
}

// The planes point into the decoder's own memory and hold only until the next call on this
// context, so copy them before decoding again. On an error, or -1 when the data gave no picture,
// the outputs are not written. `strides` needs room for three values.
int vp8_decode(void* ctx, const std::uint8_t* data, std::uint32_t size, const std::uint8_t** y,
               const std::uint8_t** u, const std::uint8_t** v, std::uint32_t* width,
               std::uint32_t* height, int* strides) {
  auto* c = as_ctx(ctx);
  const vpx_codec_err_t status = vpx_codec_decode(c, data, size, nullptr, 0);
  if (status != VPX_CODEC_OK) return status;
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* img = vpx_codec_get_frame(c, &iter);
  if (img == nullptr) return -1;
  *y = img->planes[0];
  *u = img->planes[1];
  *v = img->planes[2];
  *width = img->d_w;
  *height = img->d_h;
  // A stride can exceed the picture's width, so rows must be read one by one at this distance.
  strides[0] = img->stride[0];
  strides[1] = img->stride[1];
  strides[2] = img->stride[2];
  return VPX_CODEC_OK;
}

void vp8_dec_destroy(void* ctx) { vpx_codec_destroy(as_ctx(ctx)); }

}  // namespace teleop::engine::vpx_shim

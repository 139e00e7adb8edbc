// Thin layer over libvpx's VP8 encoder and decoder. Every libvpx call of the codec layer
// is made here; statuses are libvpx error codes (0 = success, -1 = not tracked).
//
// A process-wide table of 4 slots keeps each running encoder's configuration, keyed by
// the address of its codec context, so that its bitrate can be changed later. A fifth
// concurrent encoder works but cannot change its bitrate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace teleop::engine::vpx_shim {

inline constexpr int kEncoderSlots = 4;

std::size_t context_size();
std::size_t config_size();

int vp8_enc_config_default(void* cfg);
// g_threads is threads_for(width, height), held to max_threads (0 counts as 1).
void vp8_enc_config(void* cfg, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                    std::uint32_t bitrate_kbps, std::uint32_t max_threads = 1);
void vp8_temporal_layers(void* cfg, std::uint32_t count);
int vp8_enc_init(void* ctx, const void* cfg);
// `frame_out` points into libvpx's buffer until the next call on `ctx`; null with size 0
// when no frame came out (a dropped frame).
int vp8_encode(void* ctx, const std::uint8_t* i420, std::uint32_t width, std::uint32_t height,
               std::int64_t pts, bool force_keyframe, const std::uint8_t** frame_out,
               std::uint32_t* size_out, int* quantizer_out);
int vp8_enc_set_bitrate(void* ctx, std::uint32_t kbps);
void vp8_enc_destroy(void* ctx);
// Copies the kept configuration of a tracked encoder into `cfg_out`; false when untracked.
bool vp8_enc_tracked_config(const void* ctx, void* cfg_out);

int vp8_dec_init(void* ctx);
int vp8_decode(void* ctx, const std::uint8_t* data, std::uint32_t size, const std::uint8_t** y,
               const std::uint8_t** u, const std::uint8_t** v, std::uint32_t* width,
               std::uint32_t* height, int* strides);
void vp8_dec_destroy(void* ctx);

// Values the configuration rules give (also used by the raw-libvpx reference benchmark).
// threads_for is the most encoder threads worth splitting a picture of that size into;
// an encoder uses at most its own limit of them (kDefaultEncoderThreads unless asked).
std::uint32_t threads_for(std::uint32_t width, std::uint32_t height);
int cpu_used_for(std::uint32_t width, std::uint32_t height, std::uint32_t layers);
// The most a keyframe may take, in percent of one frame's share of the target rate: three
// frames' worth. There is no pacer in front of the path, and a keyframe many times a
// frame's size fills a narrow path's queue (and holds up the frames behind it) for as long.
inline constexpr int kMaxIntraBitratePct = 300;

}  // namespace teleop::engine::vpx_shim

/*
 * Wraps one frame in a callback that later fills the recorder's buffer, by copying JPEG data or
 * encoding I420 pixels.
 */
#include "teleop/support/frame_record.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "media/image.hpp"

namespace teleop {

void record_camera_frame(EpisodeRecorder& recorder, std::string label, std::uint32_t frame_id,
                         const FramePixels& pixels, std::uint8_t jpeg_quality,
                         std::string_view log_target) {
  if (!pixels.data) return;
  // The callback keeps its own copies of `pixels` and `label`, but `log_target` is only a view:
  // its text must outlive the queued frame.
  recorder.record_image_encoded(
      label, frame_id, [pixels, label, jpeg_quality, log_target](std::vector<std::uint8_t>& jpeg) {
        if (pixels.is_jpeg()) {
          jpeg.assign(pixels.data->begin(), pixels.data->end());
          return true;
        }
        auto enc = i420_to_jpeg_into(pixels.data->data(), pixels.size(), pixels.width,
                                     pixels.height, jpeg_quality, jpeg);
        if (!enc.ok()) {
          TLOG_DEBUG(log_target, "camera {}: jpeg failed: {}", label, enc.error().message());
          return false;
        }
        return true;
      });
}

}  // namespace teleop

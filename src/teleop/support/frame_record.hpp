// Camera frames into a recording.
//
// The tick only queues a frame: its pixels are shared with the recorder, not copied,
// and the recorder's writer thread turns them into JPEG bytes, so no image work ever
// lands on the control loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/record/recorder.hpp"
#include "media/pixels.hpp"

namespace teleop {

// Queues one camera frame of the open episode. A JPEG frame is written as it is; an
// I420 frame is encoded at `jpeg_quality` on the writer thread, and a failure there is
// logged under `log_target` as "camera {}: jpeg failed: {}" and counted by the
// recorder. A frame without pixels is skipped.
void record_camera_frame(EpisodeRecorder& recorder, std::string label, std::uint32_t frame_id,
                         const FramePixels& pixels, std::uint8_t jpeg_quality,
                         std::string_view log_target);

}  // namespace teleop

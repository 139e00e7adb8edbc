// The follower's camera records: one configured camera and one stored frame.
#pragma once

#include <cstdint>
#include <string>

#include "media/pixels.hpp"

namespace teleop {

// The highest camera frame rate: the publish loop wakes four times per frame interval,
// and peers read announced rates up to this one.
inline constexpr std::uint32_t kMaxCameraFps = 1000;

// One configured camera of the follower (label, frame size, frame rate).
struct CameraSpec {
  std::string label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;

  friend bool operator==(const CameraSpec&, const CameraSpec&) = default;
};

// One stored frame of a camera.
struct CameraFrame {
  std::string label;
  std::uint64_t capture_us = 0;  // session microseconds
  double capture_wall_ms = 0.0;  // the same instant as wall milliseconds
  FramePixels pixels;
  std::uint32_t frame_id = 0;  // per camera, 1 for the first frame stored
};

}  // namespace teleop

// The follower runtime's view of its cameras: the camera bank, the per-camera
// publishers and tracks, and the capture and publish threads.
// This header names only the camera records; follower_runtime_camera.cpp alone includes
// the camera bank.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "media/capture.hpp"
#include "teleop/follower/camera_frame.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// A configured camera the runtime cannot serve.
struct CameraSpecError {
  std::string detail;

  const std::string& message() const noexcept { return detail; }
  friend bool operator==(const CameraSpecError&, const CameraSpecError&) = default;
};

// Success, or the first camera whose frame rate lies above kMaxCameraFps:
// "camera {label}: fps {fps} is above the highest rate, {kMaxCameraFps}".
Status<CameraSpecError> validate_camera_specs(const std::vector<CameraSpec>& cameras);

// Where the frames of one configured camera come from.
struct CameraCapture {
  std::string label;
  bool pushed = false;  // the host supplies the frames (push_frame): no capture source
  std::string device;   // V4L2 path; blank (white space only): a synthetic test source
  std::string fourcc;   // empty: "MJPG"
};

// The capture sources of the cameras the runtime reads itself: one for every capture
// that is not pushed, sized as the configured camera of the same label (frame rate 0
// read as 1). A blank device gives a SyntheticCapture, any other a V4L2 DeviceCapture
// (closed when `stop` is set). A capture whose label is not configured, or whose source
// cannot be opened, is logged and left out; the other cameras are unaffected.
std::vector<std::unique_ptr<CaptureSource>> open_capture_sources(
    const std::vector<CameraSpec>& cameras, const std::vector<CameraCapture>& captures,
    const std::shared_ptr<Clock>& clock, const StopFlag& stop);

class FollowerCameras {
 public:
  FollowerCameras(const std::vector<CameraSpec>& specs, double origin_mono_s, double origin_wall_ms,
                  double keyframe_interval_s);
  ~FollowerCameras();
  FollowerCameras(const FollowerCameras&) = delete;
  FollowerCameras& operator=(const FollowerCameras&) = delete;

  // Publishes one configured camera and builds its publisher and track.
  TransportStatus publish(Transport& transport, const CameraSpec& spec);
  // Whether the camera has a track (it was published once).
  bool has_track(const std::string& label) const;
  // Publishes again after a rejoin and swaps the track's writer.
  TransportStatus republish(Transport& transport, const CameraSpec& spec);
  // The newest frame of every camera, recorded as one observation of the bank.
  std::vector<CameraFrame> observe();
  // The newest frame of every camera that has one, in label order, without recording
  // an observation: stalls, missing counts and skew stay as they are. Any thread.
  std::vector<CameraFrame> newest() const;
  // One "teleop-camera" record per configured camera.
  std::vector<Json> stats(double timestamp) const;
  // Stores a frame the host pushed; false for an unknown label.
  bool push_frame(const std::string& label, FramePixels pixels, std::uint64_t capture_us);
  // Starts the capture threads of `sources` and every publisher's publish thread
  // (the publishers are handed over to their threads).
  std::vector<std::thread> spawn_threads(std::vector<std::unique_ptr<CaptureSource>> sources,
                                         const StopFlag& stop, const std::shared_ptr<Clock>& clock);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teleop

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
#include "media/capture.hpp"
#include "teleop/follower/camera_frame.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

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

// The camera bank: the newest frame of every camera of a follower, its frame numbers and
// counters, and the threads that capture and publish camera frames.
//
// Producers (one capture thread per camera the runtime reads itself, and the host, which
// pushes frames for the others) store frames in the camera's slot; consumers (the tick's
// observation, the frame registry, one publish thread per camera feeding the transport's
// CameraWriter) read the newest one. Pixels are shared, never copied.
//
// Lock order: the bank lock may be held while a slot lock is taken, never the reverse.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/pi_mutex.hpp"
#include "media/capture.hpp"
#include "teleop/follower/camera_frame.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

using CameraBankSnapshot = std::map<std::string, CameraFrame, std::less<>>;

class CameraSlot {
 public:
  explicit CameraSlot(std::string label) : label_(std::move(label)) {}
  CameraSlot(const CameraSlot&) = delete;
  CameraSlot& operator=(const CameraSlot&) = delete;

  const std::string& label() const { return label_; }

  // Stores the newest frame and returns its frame id (the low 32 bits of the count).
  std::uint32_t put(FramePixels pixels, std::uint64_t capture_us, double capture_wall_ms);
  void mark_missed();
  void note_published(bool blank);
  std::optional<CameraFrame> latest() const;

  struct Stats {
    std::uint64_t frames_captured = 0;
    std::uint64_t frames_stalled = 0;
    double capture_fps = 0.0;  // average since the first frame
    std::uint64_t frames_published = 0;
    std::uint64_t blanks_published = 0;
  };
  Stats stats() const;

  // The camera's counters, once installed (set once; later installs keep the first).
  std::shared_ptr<CaptureCounters> counters() const;
  std::shared_ptr<CaptureCounters> install_counters(std::shared_ptr<CaptureCounters> counters);

 private:
  struct State {
    std::optional<std::uint64_t> first_capture_us;
    std::optional<CameraFrame> latest;
    std::uint64_t frames_captured = 0;
    std::uint64_t frames_stalled = 0;
    std::uint64_t frames_published = 0;
    std::uint64_t blanks_published = 0;
    std::uint64_t last_capture_us = 0;
  };

  const std::string label_;
  mutable Guarded<State> state_{"camera slot poisoned"};
  mutable Guarded<std::shared_ptr<CaptureCounters>> counters_{"camera counters poisoned"};
};

class CameraBank {
 public:
  CameraBank(std::vector<CameraSpec> specs, double origin_mono_s, double origin_wall_ms);
  CameraBank(const CameraBank&) = delete;
  CameraBank& operator=(const CameraBank&) = delete;

  // The newest frame of every camera that has one, by label.
  CameraBankSnapshot snapshot() const;
  // Records one observation made from `snapshot`: stalls, missing cameras, skew.
  void update(const CameraBankSnapshot& snapshot);
  // One "teleop-camera" record per configured camera, in configuration order.
  std::vector<Json> stats(double timestamp) const;

  std::shared_ptr<CameraSlot> slot(std::string_view label) const;
  const std::vector<CameraSpec>& specs() const { return specs_; }
  double origin_mono_s() const { return origin_mono_s_; }
  double origin_wall_ms() const { return origin_wall_ms_; }

 private:
  const std::vector<CameraSpec> specs_;
  const double origin_mono_s_;
  const double origin_wall_ms_;
  std::map<std::string, std::shared_ptr<CameraSlot>, std::less<>> slots_;
  // What the observations saw; its lock is taken before a slot's.
  struct Observed {
    std::uint64_t observations = 0;
    std::map<std::string, std::uint64_t, std::less<>> missing;
    std::map<std::string, std::uint32_t, std::less<>> last_frame_ids;
    double skew_ms = 0.0;
  };
  void observe(Observed& o, const CameraBankSnapshot& snapshot) const;
  std::vector<Json> records(const Observed& o, double timestamp) const;

  mutable Guarded<Observed> observed_{"camera bank poisoned"};
};

// The frame ids of a snapshot, by label: what an observation carries.
std::map<std::string, std::uint32_t, std::less<>> frame_ids_of(const CameraBankSnapshot& snapshot);

// Stores a frame the host pushed, stamped capture_us / 1000 + origin_wall_ms on the wall
// clock. False (and nothing stored) when the bank has no camera with that label.
bool push_frame_into_bank(CameraBank& bank, std::string_view label, FramePixels pixels,
                          std::uint64_t capture_us);

// The current writer of one published camera. The tick may swap it after a rejoin; the
// publish thread picks up the new one at its next write.
class CameraPublishTrack {
 public:
  explicit CameraPublishTrack(std::shared_ptr<CameraWriter> writer)
      : writer_("camera track poisoned", std::move(writer)) {}
  std::shared_ptr<CameraWriter> writer() const;
  void replace(std::shared_ptr<CameraWriter> writer);

 private:
  mutable Guarded<std::shared_ptr<CameraWriter>> writer_;
};

// Paces and stamps one camera's frames for its writer: new frames as they come, a black
// frame once per second while the camera produces nothing, strictly increasing media
// timestamps and a forced keyframe every keyframe interval of capture time.
class CameraPublisher {
 public:
  CameraPublisher(std::shared_ptr<CameraSlot> slot, std::shared_ptr<CameraWriter> writer,
                  std::uint32_t width, std::uint32_t height, double origin_mono_s,
                  double origin_wall_ms, double keyframe_interval_s);

  // One step at session time now_us; true when a frame was written.
  bool step(std::uint64_t now_us);

  const std::string& label() const { return label_; }
  const std::shared_ptr<CameraPublishTrack>& track() const { return track_; }
  double origin_mono_s() const { return origin_mono_s_; }
  std::uint64_t keyframe_interval_us() const { return keyframe_interval_us_; }

 private:
  std::string label_;
  std::shared_ptr<CameraSlot> slot_;
  std::shared_ptr<CameraPublishTrack> track_;
  double origin_mono_s_;
  double origin_wall_ms_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint64_t keyframe_interval_us_;
  std::optional<std::uint64_t> last_keyframe_us_;
  std::optional<std::uint32_t> last_frame_id_;
  std::optional<FramePixels> blank_;
  std::uint64_t last_media_us_ = 18'446'744'073'709'551'614ull;
  std::uint64_t last_write_us_ = 0;
};

// 64-bit NTP form of a session instant: seconds since 1900 in the high word, the binary
// fraction (rounded to nearest) in the low word.
std::uint64_t capture_ntp(std::uint64_t capture_us, double origin_wall_ms) noexcept;

// A thread name of at most 15 bytes: "teleop-{kind}-{label}" when it fits, otherwise
// "{kind}-" + the label's first bytes + "-" + four hex digits of a hash of the whole
// label, so long labels that share a beginning still get different names.
std::string camera_thread_name(std::string_view kind, std::string_view label);

// Reads frames from `source` into `slot` until `stop` is set.
void camera_capture_loop(const StopFlag& stop, CaptureSource& source, CameraSlot& slot,
                         double origin_mono_s, double origin_wall_ms);

// Steps `publisher` four times per frame interval of `fps` (1 to kMaxCameraFps) until
// `stop` is set.
void camera_publish_loop(CameraPublisher& publisher, std::uint32_t fps, const StopFlag& stop,
                         const Clock& clock);

// Starts a capture thread "teleop-cam-{}" for every source whose label the bank knows
// (others are dropped with a warning; their counters are installed in the slot) and a
// publish thread "teleop-pub-{}" for every publisher, at the fps of its camera (30 when
// none is configured). Threads that cannot be started are skipped. The caller joins
// the returned threads after setting `stop`.
std::vector<std::thread> start_camera_threads(const std::shared_ptr<CameraBank>& bank,
                                              std::vector<std::unique_ptr<CaptureSource>> sources,
                                              std::vector<CameraPublisher> publishers,
                                              const StopFlag& stop,
                                              const std::shared_ptr<Clock>& clock);

}  // namespace teleop

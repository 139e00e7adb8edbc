/*
 * Validates and opens the follower's cameras, then links three parts of their life: a bank that
 * stores frames, publishers that send them, and tracks that let a publisher's writer be exchanged
 * later. Captured frames come from sources opened here and run by the capture threads, while host
 * frames enter the same bank through push_frame. publish queues a publisher and keeps its track;
 * spawn_threads then hands the queued publishers to their threads, so cameras have to be published
 * before that call to be included in it. The tracks stay behind, which is how republish still
 * reaches a publisher after its thread has taken it. The publisher list and the track map share
 * one guard, separate from the bank.
 */
#include "teleop/follower/follower_runtime_camera.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "teleop/follower/camera.hpp"

namespace teleop {

namespace {

constexpr std::string_view kFollowerRuntimeCameraLogTarget = "zentrova_teleop::follower";

Result<std::unique_ptr<CaptureSource>, CaptureError> open_capture(
    const CameraSpec& spec, const CameraCapture& capture, const std::shared_ptr<Clock>& clock,
    const StopFlag& stop) {
  const std::uint32_t fps = std::max<std::uint32_t>(spec.fps, 1);
  if (trim(capture.device).empty()) {
    auto s = SyntheticCapture::create(spec.label, clock, spec.width, spec.height, fps);
    if (!s.ok()) return err(std::move(s).error());
    return std::unique_ptr<CaptureSource>(std::move(s).value());
  }
  const std::uint32_t fourcc = capture.fourcc.empty() ? kFourccMjpg : parse_fourcc(capture.fourcc);
  auto s = DeviceCapture::create(spec.label, capture.device, fourcc, spec.width, spec.height, fps,
                                 clock, stop);
  if (!s.ok()) return err(std::move(s).error());
  return std::unique_ptr<CaptureSource>(std::move(s).value());
}

}  // namespace

Status<CameraSpecError> validate_camera_specs(const std::vector<CameraSpec>& cameras) {
  for (const auto& spec : cameras) {
    // The bound is inclusive: a rate equal to kMaxCameraFps passes. A rate of 0 passes too, since
    // open_capture raises it to 1.
    if (spec.fps > kMaxCameraFps) {
      return err(CameraSpecError{fmt::format("camera {}: fps {} is above the highest rate, {}",
                                             spec.label, spec.fps, kMaxCameraFps)});
    }
  }
  return ok_unit;
}

std::vector<std::unique_ptr<CaptureSource>> open_capture_sources(
    const std::vector<CameraSpec>& cameras, const std::vector<CameraCapture>& captures,
    const std::shared_ptr<Clock>& clock, const StopFlag& stop) {
  std::vector<std::unique_ptr<CaptureSource>> sources;
  // Driven by captures, not cameras: a configured camera without a capture entry gets no source,
  // and the result keeps the order of the capture list. With captures A (pushed), B (opens) and C
  // (unknown label), only B's source is returned.
  for (const auto& capture : captures) {
    if (capture.pushed) continue;
    auto spec = std::find_if(cameras.begin(), cameras.end(),
                             [&](const CameraSpec& c) { return c.label == capture.label; });
    if (spec == cameras.end()) {
      TLOG_WARN(kFollowerRuntimeCameraLogTarget,
                "camera \"{}\" is not in this robot's camera list, so it will not be sent",
                capture.label);
      continue;
    }
    auto source = open_capture(*spec, capture, clock, stop);
    if (!source.ok()) {
      TLOG_WARN(kFollowerRuntimeCameraLogTarget, "camera {} is not captured: {}", capture.label,
                source.error().message());
      continue;
    }
    sources.push_back(std::move(source).value());
  }
  return sources;
}

struct FollowerCameras::Impl {
  std::shared_ptr<CameraBank> bank;
  double origin_mono_s;
  double origin_wall_ms;
  double keyframe_interval_s;
  struct Published {
    std::vector<CameraPublisher> publishers;  // until their threads start
    // Keyed by camera label; entries outlive the hand-over of the publishers, so has_track and
    // republish work while the threads run.
    std::map<std::string, std::shared_ptr<CameraPublishTrack>, std::less<>> tracks;
  };
  Guarded<Published> published{"follower cameras poisoned"};
};

FollowerCameras::FollowerCameras(const std::vector<CameraSpec>& specs, double origin_mono_s,
                                 double origin_wall_ms, double keyframe_interval_s)
    : impl_(std::make_unique<Impl>()) {
  // The bank and every publisher receive the same two origins, so both work from one time base.
  impl_->bank = std::make_shared<CameraBank>(specs, origin_mono_s, origin_wall_ms);
  impl_->origin_mono_s = origin_mono_s;
  impl_->origin_wall_ms = origin_wall_ms;
  impl_->keyframe_interval_s = keyframe_interval_s;
}

FollowerCameras::~FollowerCameras() = default;

TransportStatus FollowerCameras::publish(Transport& transport, const CameraSpec& spec) {
  auto writer = transport.publish_camera(spec.label, spec.width, spec.height, spec.fps);
  if (!writer.ok()) return err(writer.error());
  auto slot = impl_->bank->slot(spec.label);
  if (!slot) return ok_unit;  // the bank was built from the same list; never happens
  CameraPublisher publisher(slot, *writer, spec.width, spec.height, impl_->origin_mono_s,
                            impl_->origin_wall_ms, impl_->keyframe_interval_s);
  auto kept = impl_->published.with([&](Impl::Published& p) {
    // The track has to be taken before the publisher is moved into the list. A second publish of
    // the same label would replace the track and queue another publisher, so a rejoin goes through
    // republish instead.
    p.tracks[spec.label] = publisher.track();
    p.publishers.push_back(std::move(publisher));
  });
  if (!kept.ok()) return err(TransportError::room(kept.error().message()));
  return ok_unit;
}

// If the guard cannot be entered, the answer is false, the same as for a camera that was not
// published.
bool FollowerCameras::has_track(const std::string& label) const {
  return impl_->published.with([&](const Impl::Published& p) { return p.tracks.count(label) != 0; })
      .value_or(false);
}

TransportStatus FollowerCameras::republish(Transport& transport, const CameraSpec& spec) {
  auto writer = transport.publish_camera(spec.label, spec.width, spec.height, spec.fps);
  if (!writer.ok()) return err(writer.error());
  // The shared pointer is copied out under the guard, so replace runs after the guard is released.
  // Without a track the new writer is not attached to anything and the call still returns success.
  auto track = impl_->published
                   .with([&](const Impl::Published& p) -> std::shared_ptr<CameraPublishTrack> {
                     auto it = p.tracks.find(spec.label);
                     return it == p.tracks.end() ? nullptr : it->second;
                   })
                   .value_or(nullptr);
  if (track) track->replace(*writer);
  return ok_unit;
}

namespace {
// Moves the frames out, so the snapshot must not be read for its frames afterwards.
std::vector<CameraFrame> observed_frames(CameraBankSnapshot& snap) {
  std::vector<CameraFrame> out;
  out.reserve(snap.size());
  for (auto& [label, frame] : snap) out.push_back(std::move(frame));
  return out;
}
}  // namespace

std::vector<CameraFrame> FollowerCameras::observe() {
  CameraBankSnapshot snap = impl_->bank->snapshot();
  // The bank must be updated from the snapshot before observed_frames empties it; both calls then
  // refer to the same set of frames.
  impl_->bank->update(snap);
  return observed_frames(snap);
}

std::vector<CameraFrame> FollowerCameras::newest() const {
  CameraBankSnapshot snap = impl_->bank->snapshot();
  return observed_frames(snap);
}

std::vector<Json> FollowerCameras::stats(double timestamp) const {
  return impl_->bank->stats(timestamp);
}

bool FollowerCameras::push_frame(const std::string& label, FramePixels pixels,
                                 std::uint64_t capture_us) {
  return push_frame_into_bank(*impl_->bank, label, std::move(pixels), capture_us);
}

std::vector<std::thread> FollowerCameras::spawn_threads(
    std::vector<std::unique_ptr<CaptureSource>> sources, const StopFlag& stop,
    const std::shared_ptr<Clock>& clock) {
  // Swapping with an empty list takes each queued publisher exactly once: a second call starts
  // publish threads only for cameras published in between. If the guard fails, the list stays
  // empty and only the capture sources are passed on.
  std::vector<CameraPublisher> publishers;
  (void)impl_->published.with([&](Impl::Published& p) { publishers.swap(p.publishers); });
  return start_camera_threads(impl_->bank, std::move(sources), std::move(publishers), stop, clock);
}

}  // namespace teleop

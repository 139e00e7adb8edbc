// Frames a host borrows and frames a host pushes.
//
// Each handle owns a FrameSlot: the newest frame of every camera, shared with the
// process-wide frame registry under the handle's frame_handle so the C interface can
// lend a frame's bytes without copying them. The follower's slot is refreshed after
// a tick that minted an observation, the leader's by observation() and peek().
//
// A follower also has a push entry (its HostArmState) in the process-wide push
// registry, through which the C interface hands it frames the host captured itself.
//
// Lock order: a registry lock is never held while another lock is taken; the frame
// slot's lock is taken last.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/host_clock.hpp"
#include "ffi/records.hpp"
#include "media/capture.hpp"
#include "teleop/follower/follower_runtime_camera.hpp"
#include "teleop/leader/leader_runtime.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// One borrowable frame.
struct SlotFrame {
  SharedBytes bytes;  // shared with the camera bank or the leader's pixel store, never copied
  std::uint64_t t_capture_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;  // 0 JPEG, 1 I420
  std::uint32_t frame_id = 0;
};

inline constexpr std::uint32_t kSlotFormatJpeg = 0;
inline constexpr std::uint32_t kSlotFormatI420 = 1;

using SlotFrames = std::map<std::string, SlotFrame, std::less<>>;

// A slot entry for pixels: I420 keeps its size, a JPEG's size is read from its
// header (0 x 0 when unreadable; the entry is still offered).
SlotFrame slot_frame_from_pixels(const FramePixels& pixels, std::uint64_t t_capture_us,
                                 std::uint32_t frame_id);

class FrameSlot {
 public:
  // Replaces every entry: the slot mirrors the last refresh exactly.
  void replace(SlotFrames frames);
  std::optional<SlotFrame> get(std::string_view label) const;
  SlotFrames all() const;

 private:
  mutable Guarded<SlotFrames> frames_{"frame slot poisoned"};
};

// ---- the frame registry
std::uint64_t register_frame_slot(std::shared_ptr<FrameSlot> slot);
void unregister_frame_slot(std::uint64_t frame_handle);
std::shared_ptr<FrameSlot> lookup_frame_slot(std::uint64_t frame_handle);

// The host's arm as a follower session and the frame pushers see it.
class HostArmState {
 public:
  HostArmState(std::shared_ptr<ArmCallbacks> driver, std::shared_ptr<HostClock> clock,
               bool torque_control, std::uint64_t handle_id);

  const std::shared_ptr<ArmCallbacks>& driver() const noexcept { return driver_; }
  const std::shared_ptr<HostClock>& clock() const noexcept { return clock_; }
  bool torque_control() const noexcept { return torque_control_; }
  std::uint64_t handle_id() const noexcept { return handle_id_; }

  // Points pushes at a connected session's cameras and sets its epoch (mono seconds,
  // wall ms). The cameras must outlive the attachment: detach() before they go.
  void attach(FollowerCameras& cameras, double origin_mono_s, double origin_wall_ms);
  // Forgets the session's cameras (the epoch stays for now_capture_us); a push that is
  // under way finishes first.
  void detach();
  bool attached() const;
  // Stores a frame in the session's cameras; false (nothing stored) for an unknown
  // label or when no session is attached.
  bool push(const std::string& label, FramePixels pixels, std::uint64_t capture_us);
  std::optional<std::pair<double, double>> epoch() const;

  // Microseconds since the session epoch on the handle's clock; 0 without an epoch.
  std::uint64_t now_capture_us() const;

  // A host callback that failed while its value was needed (CallbackArm): the first
  // failure's text is kept until the handle takes it and ends the call with it.
  void note_host_failure(std::string text);
  std::optional<std::string> take_host_failure();
  bool host_failed() const noexcept { return host_failed_.load(std::memory_order_acquire); }

 private:
  const std::shared_ptr<ArmCallbacks> driver_;
  const std::shared_ptr<HostClock> clock_;
  const bool torque_control_;
  const std::uint64_t handle_id_;
  // Lock order: the attachment before a camera slot's (a push stores under it, so that
  // detach() cannot let the cameras go from under the push).
  struct Attachment {
    FollowerCameras* cameras = nullptr;  // the attached session's
    std::optional<std::pair<double, double>> epoch;
  };
  mutable Guarded<Attachment> attachment_{"host arm state poisoned"};
  Guarded<std::optional<std::string>> host_failure_{"host arm state poisoned"};
  std::atomic<bool> host_failed_{false};
};

// The pushed-frame path: converts the pixels on the calling thread and hands the
// frame to the session's cameras, stamped captured_us_ago before now. Dropped
// before the first connect, for an unknown label, and when the pixels cannot be
// converted (logged at debug level "camera {}: {}").
void push_frame_path(HostArmState& arm, const std::string& label, const std::uint8_t* data,
                     std::size_t len, std::uint32_t width, std::uint32_t height, PixelFormat format,
                     std::uint64_t captured_us_ago);

// ---- the push registry
void register_push_target(std::uint64_t frame_handle, std::shared_ptr<HostArmState> arm);
void unregister_push_target(std::uint64_t frame_handle);
std::shared_ptr<HostArmState> lookup_push_target(std::uint64_t frame_handle);

// ---- refreshes
// Mirrors the newest frame of every camera of the follower, as its bank numbered and
// stamped it; records no observation.
void update_follower_frame_slot(FrameSlot& slot, const FollowerCameras& cameras);
void update_leader_frame_slot(FrameSlot& slot, const LeaderObservation& view);
SyncedObservation synced_observation_from_row(const LeaderObservation& view);

}  // namespace teleop

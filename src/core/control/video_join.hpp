// The operator side's join of remote camera frames with robot joint states.
//
// The follower stamps every camera frame and every state sample with its own
// session clock, so rows can be lined up without trusting arrival times. A row
// is made either from an anchor camera's frame or (without an anchor) from a
// state sample; `VideoJoin::step` decides for every waiting row whether enough
// has arrived, joins the nearest frame of every other camera within a
// tolerance, looks the joints up in the state buffer and returns the finished
// rows. Everything is bounded: 2048 states, 512 frames per camera, and the
// queue drains within max_wait_us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/sync.hpp"
#include "core/types.hpp"

namespace teleop {

// One decoded camera frame: capture instant (follower clock, µs) and frame id.
struct FrameRef {
  std::uint64_t capture_us = 0;
  std::uint32_t frame_id = 0;
  friend bool operator==(const FrameRef&, const FrameRef&) = default;
};

inline constexpr std::uint64_t kCameraFrameLimit = 512;
// Frames older than one second before the oldest waiting row beyond this many are trimmed.
inline constexpr std::size_t kCameraOldFrameKeep = 64;
inline constexpr std::uint64_t kCameraTrimHorizonUs = 1'000'000;

struct CameraTrack {
  std::string label;
  std::deque<FrameRef> frames;  // ascending capture instant; equal instants keep arrival order
  std::uint64_t frame_limit = kCameraFrameLimit;
  std::uint64_t frames_seen = 0;
  std::uint64_t frames_unstamped = 0;
};

// A follower state as the join keeps it on a row made from it.
struct JoinState {
  std::uint64_t t_us = 0;
  std::uint64_t observation_id = 0;
  JointMap joints;
};

struct PendingRow {
  std::optional<FrameRef> anchor;  // rows made from anchor-camera frames
  std::optional<JoinState> state;  // rows made from follower states
  std::uint64_t arrival_us = 0;    // local session clock when the row was made
  std::uint64_t instant_us = 0;    // follower clock: the anchor frame's or the state's instant
};

using FrameRefMap = std::map<std::string, FrameRef, std::less<>>;

struct SyncedRow {
  std::uint64_t t_capture_us = 0;
  FrameRefMap images;                // every camera that joined
  std::vector<std::string> missing;  // cameras without a frame within tolerance, camera order
  JointMap joints;
  std::uint64_t observation_id = 0;
  std::uint64_t gap_us = 0;   // distance to the nearest real state sample
  std::uint64_t skew_us = 0;  // newest minus oldest joined capture instant
  bool bracketed = false;
  bool exact = false;
  friend bool operator==(const SyncedRow&, const SyncedRow&) = default;
};

class VideoJoin {
 public:
  VideoJoin(std::vector<std::string> cameras, std::optional<std::string> anchor_camera,
            std::uint64_t tol_us, std::uint64_t max_wait_us, std::uint64_t state_hold_us);

  // Adds an empty track for a label that has none.
  void note_camera(std::string_view label);
  // A decoded frame with a capture instant. Anchor-camera frames also make a row.
  void on_video_frame(std::string_view label, std::uint64_t capture_us, std::uint32_t frame_id,
                      std::uint64_t arrival_us);
  // A decoded frame that came without a capture instant.
  void bump_camera_counter(std::string_view label);
  // A follower state with an observation id: into the state buffer and, when the
  // join has no anchor camera, a row of its own stamped with arrival_us.
  void add_state(std::uint64_t t_us, std::uint64_t observation_id, const JointMap& joints,
                 std::uint64_t arrival_us);
  // The follower's clock origin changed: drop every frame, state and waiting row
  // (the camera counters stay).
  void reset_epoch();

  // Decides every waiting row at local time now_us and returns the emitted rows
  // sorted by instant (stable).
  std::vector<SyncedRow> step(std::uint64_t now_us);

  const std::vector<std::string>& cameras() const noexcept { return cameras_; }
  const std::optional<std::string>& anchor_camera() const noexcept { return anchor_; }
  const std::map<std::string, CameraTrack, std::less<>>& tracks() const noexcept { return tracks_; }
  const CameraTrack* track(std::string_view label) const;
  const StateBuffer& states() const noexcept { return states_; }
  const std::deque<PendingRow>& pending_rows() const noexcept { return pending_; }
  std::uint64_t tol_us() const noexcept { return tol_us_; }
  // The runtime adapts the tolerance to the measured camera frame intervals.
  void set_tol_us(std::uint64_t tol_us) noexcept { tol_us_ = tol_us; }
  std::uint64_t max_wait_us() const noexcept { return max_wait_us_; }
  std::uint64_t state_hold_us() const noexcept { return state_hold_us_; }
  std::uint64_t rows_emitted() const noexcept { return rows_emitted_; }
  std::uint64_t rows_incomplete() const noexcept { return rows_incomplete_; }

 private:
  CameraTrack& track_for(std::string_view label);
  bool watermark(std::uint64_t instant_us) const;
  std::optional<SyncedRow> emit(PendingRow& row);

  std::vector<std::string> cameras_;
  std::vector<std::string> others_;  // cameras other than the anchor, camera order
  std::optional<std::string> anchor_;
  std::uint64_t tol_us_;
  std::uint64_t max_wait_us_;
  std::uint64_t state_hold_us_;
  StateBuffer states_;
  std::deque<PendingRow> pending_;
  std::map<std::string, CameraTrack, std::less<>> tracks_;
  std::uint64_t rows_emitted_ = 0;
  std::uint64_t rows_incomplete_ = 0;
};

}  // namespace teleop

/*
 * Turns camera frames and joint states into synchronized rows. Incoming frames go into per-camera
 * tracks and states into the state buffer, and one of the two kinds also queues a waiting row.
 * Each step call takes the whole queue, asks watermark whether the other cameras have caught up,
 * and either puts a row back or passes it to emit, which picks frames and joints. Capture instants
 * are compared only with each other, and local arrival times only with now_us, because the two
 * come from different clocks.
 */
#include "core/control/video_join.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace teleop {

namespace {

// Stops at 0 instead of wrapping, so a row stamped later than now_us has age 0 rather than a huge
// age that would release it at once.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }
std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : b - a; }

// Position of the first frame whose instant is at or after t.
std::size_t first_at_or_after(const std::deque<FrameRef>& frames, std::uint64_t t) {
  // The binary search relies on the track being in ascending capture order. The result is 0 when
  // no frame is earlier than t and size() when all are.
  auto it = std::lower_bound(frames.begin(), frames.end(), t,
                             [](const FrameRef& f, std::uint64_t v) { return f.capture_us < v; });
  return static_cast<std::size_t>(std::distance(frames.begin(), it));
}

}  // namespace

VideoJoin::VideoJoin(std::vector<std::string> cameras, std::optional<std::string> anchor_camera,
                     std::uint64_t tol_us, std::uint64_t max_wait_us, std::uint64_t state_hold_us)
    : cameras_(std::move(cameras)),
      anchor_(std::move(anchor_camera)),
      tol_us_(tol_us),
      max_wait_us_(max_wait_us),
      state_hold_us_(state_hold_us) {
  for (const auto& label : cameras_) {
    // Without an anchor every camera lands here, so each of them is matched by nearest frame.
    if (!anchor_ || label != *anchor_) others_.push_back(label);
    note_camera(label);
  }
}

CameraTrack& VideoJoin::track_for(std::string_view label) {
  auto it = tracks_.find(label);
  if (it == tracks_.end()) {
    CameraTrack track;
    track.label = std::string(label);
    it = tracks_.emplace(std::string(label), std::move(track)).first;
  }
  return it->second;
}

const CameraTrack* VideoJoin::track(std::string_view label) const {
  auto it = tracks_.find(label);
  return it == tracks_.end() ? nullptr : &it->second;
}

void VideoJoin::note_camera(std::string_view label) { (void)track_for(label); }

void VideoJoin::on_video_frame(std::string_view label, std::uint64_t capture_us,
                               std::uint32_t frame_id, std::uint64_t arrival_us) {
  CameraTrack& track = track_for(label);
  const FrameRef frame{capture_us, frame_id};
  // The row keeps its own copy of the frame, so trimming the track later cannot take the anchor
  // image away from a waiting row.
  if (anchor_ && label == *anchor_) {
    pending_.push_back(PendingRow{frame, std::nullopt, arrival_us, capture_us});
  }
  track.frames_seen += 1;
  // After every frame not later than this one: out-of-order arrivals land in
  // capture order and equal instants keep arrival order.
  auto pos = std::upper_bound(track.frames.begin(), track.frames.end(), capture_us,
                              [](std::uint64_t v, const FrameRef& f) { return v < f.capture_us; });
  track.frames.insert(pos, frame);
  while (track.frames.size() > track.frame_limit) track.frames.pop_front();
}

void VideoJoin::bump_camera_counter(std::string_view label) {
  CameraTrack& track = track_for(label);
  // Unstamped frames count as seen too, so frames_unstamped is a subset of frames_seen. They enter
  // no track, as there is no instant to order them by.
  track.frames_seen += 1;
  track.frames_unstamped += 1;
}

void VideoJoin::add_state(std::uint64_t t_us, std::uint64_t observation_id, const JointMap& joints,
                          std::uint64_t arrival_us) {
  states_.insert(StateSample{t_us, observation_id, joints});
  if (!anchor_) {
    pending_.push_back(
        PendingRow{std::nullopt, JoinState{t_us, observation_id, joints}, arrival_us, t_us});
  }
}

void VideoJoin::reset_epoch() {
  // Instants from the old clock origin cannot be compared with new ones; a leftover high instant
  // would make watermark report a camera as caught up too early.
  for (auto& [label, track] : tracks_) track.frames.clear();
  states_.clear();
  pending_.clear();
}

// True once every other camera has a frame at or after the instant, judged by its newest frame. A
// camera that has sent nothing keeps this false, so its rows wait for max_wait_us_; with no other
// cameras it is true at once.
bool VideoJoin::watermark(std::uint64_t instant_us) const {
  for (const auto& label : others_) {
    const CameraTrack* t = track(label);
    if (t == nullptr || t->frames.empty() || t->frames.back().capture_us < instant_us) return false;
  }
  return true;
}

std::optional<SyncedRow> VideoJoin::emit(PendingRow& row) {
  SyncedRow out;
  out.t_capture_us = row.instant_us;
  std::vector<std::uint64_t> instants;
  instants.reserve(cameras_.size());
  if (anchor_ && row.anchor) {
    out.images[*anchor_] = *row.anchor;
    instants.push_back(row.anchor->capture_us);
  }
  for (const auto& label : others_) {
    const CameraTrack* t = track(label);
    std::optional<FrameRef> candidate;
    if (t != nullptr && !t->frames.empty()) {
      // The nearest frame is one of the two neighbours of the instant. With frames at 90 and 110
      // and an instant of 100, both are 10 away and the strict comparison below keeps 90.
      const std::size_t after = first_at_or_after(t->frames, row.instant_us);
      if (after == t->frames.size()) {
        candidate = t->frames.back();
      } else if (after == 0) {
        candidate = t->frames.front();
      } else {
        const FrameRef& before = t->frames[after - 1];
        const FrameRef& at = t->frames[after];
        // The earlier frame wins a tie.
        candidate =
            abs_diff(at.capture_us, row.instant_us) < abs_diff(before.capture_us, row.instant_us)
                ? at
                : before;
      }
    }
    if (candidate && abs_diff(candidate->capture_us, row.instant_us) <= tol_us_) {
      out.images[label] = *candidate;
      instants.push_back(candidate->capture_us);
    } else {
      out.missing.push_back(label);
    }
  }

  // A row made from a state carries its joints already, so the buffer is not asked and the gap is
  // 0. The joints are moved out, which is fine because step does not use the row again.
  if (row.state) {
    out.joints = std::move(row.state->joints);
    out.observation_id = row.state->observation_id;
    out.gap_us = 0;
    out.bracketed = true;
  } else {
    StateAt at = states_.at(row.instant_us);
    switch (at.kind) {
      case StateAtKind::Bracketed:
        out.bracketed = true;
        break;
      case StateAtKind::Nearest:
        out.bracketed = false;
        break;
      case StateAtKind::None:
        // The row is dropped for good: step has already taken it off the queue, and neither row
        // counter below is touched.
        return std::nullopt;  // the buffer counted the miss
    }
    out.joints = std::move(at.joints);
    out.observation_id = at.observation_id;
    out.gap_us = at.gap_us;
  }

  // Skew needs two joined frames, otherwise it stays 0. Instants 995, 1000 and 1012 give 17.
  if (instants.size() >= 2) {
    const auto [lo, hi] = std::minmax_element(instants.begin(), instants.end());
    out.skew_us = *hi - *lo;
  }
  out.exact = out.gap_us == 0;
  rows_emitted_ += 1;
  if (!out.missing.empty()) rows_incomplete_ += 1;
  return out;
}

std::vector<SyncedRow> VideoJoin::step(std::uint64_t now_us) {
  std::vector<SyncedRow> result;
  std::deque<PendingRow> waiting;
  std::deque<PendingRow> rows = std::exchange(pending_, {});
  for (auto& row : rows) {
    const std::uint64_t age = sat_sub(now_us, row.arrival_us);
    const bool mark = watermark(row.instant_us);
    bool ready = false;
    if (row.state) {
      ready = age >= max_wait_us_ || mark;
    } else {
      // An anchor row also waits for a state at or after its instant, so that the lookup can have
      // samples on both sides. After state_hold_us_ it stops waiting for that, but still needs the
      // cameras until max_wait_us_.
      const auto newest = states_.last_key();
      const bool state_ready = (newest && *newest >= row.instant_us) || age >= state_hold_us_;
      ready = age >= max_wait_us_ || (mark && state_ready);
    }
    if (!ready) {
      waiting.push_back(std::move(row));
      continue;
    }
    if (auto synced = emit(row)) result.push_back(std::move(*synced));
  }
  pending_ = std::move(waiting);

  if (!pending_.empty() && !others_.empty()) {
    // The queue is in arrival order, so the oldest instant need not be at the front.
    std::uint64_t oldest = pending_.front().instant_us;
    for (const auto& row : pending_) oldest = std::min(oldest, row.instant_us);
    const std::uint64_t cutoff = sat_sub(oldest, kCameraTrimHorizonUs);
    for (const auto& label : others_) {
      auto it = tracks_.find(label);
      if (it == tracks_.end()) continue;
      auto& frames = it->second.frames;
      const std::size_t older = first_at_or_after(frames, cutoff);
      // Of the frames before the cutoff only the latest 64 stay: with 100 older ones, the first 36
      // go. The anchor's track is bounded by its frame limit alone.
      if (older > kCameraOldFrameKeep) {
        frames.erase(frames.begin(),
                     frames.begin() + static_cast<std::ptrdiff_t>(older - kCameraOldFrameKeep));
      }
    }
  }

  // Rows become ready in arrival order, hence the sort. It covers this batch only; a later call
  // can still return an earlier instant.
  std::stable_sort(result.begin(), result.end(), [](const SyncedRow& a, const SyncedRow& b) {
    return a.t_capture_us < b.t_capture_us;
  });
  return result;
}

}  // namespace teleop

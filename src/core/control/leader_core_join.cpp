// Leader core: the video/state join's entry points and its statistics.
#include <utility>

#include "core/control/leader_core.hpp"

namespace teleop {

// Keeps the last 512 glass times while the maximum and the count cover every sample.
void GlassStats::record(double glass_ms, double gap_ms) {
  last_glass_ms = glass_ms;
  if (glass_ms > glass_max_ms) glass_max_ms = glass_ms;
  if (glass_totals.size() < kGlassWindow) {
    glass_totals.push_back(glass_ms);
  } else {
    // The cursor stays at 0 while the window fills, so the 513th value replaces the first, and
    // each later one the oldest left. The vector is therefore not in time order once full.
    glass_totals[glass_cursor] = glass_ms;
    glass_cursor = (glass_cursor + 1) % kGlassWindow;
  }
  glass_measured += 1;
  last_interpolated_ms = gap_ms;
}

void LeaderCore::configure_sync(std::vector<std::string> cameras,
                                std::optional<std::string> anchor_camera, std::uint64_t tol_us,
                                std::uint64_t max_wait_us, std::uint64_t state_hold_us) {
  // Replaces an existing join and the frames it held; the statistics and newest_row_ carry over.
  join_.emplace(std::move(cameras), std::move(anchor_camera), tol_us, max_wait_us, state_hold_us);
  sync_hold_ms_ = static_cast<double>(state_hold_us) / 1000.0;
}

void LeaderCore::note_camera(std::string_view label) {
  if (join_) join_->note_camera(label);
}

void LeaderCore::on_video_frame(std::string_view label, std::uint64_t capture_us,
                                std::uint32_t frame_id, std::uint64_t arrival_us) {
  if (join_) join_->on_video_frame(label, capture_us, frame_id, arrival_us);
}

void LeaderCore::bump_camera_counter(std::string_view label) {
  if (join_) join_->bump_camera_counter(label);
}

std::vector<SyncedRow> LeaderCore::sync_step(std::uint64_t now_us, double now_wall_ms) {
  if (!join_) return {};
  std::vector<SyncedRow> rows = join_->step(now_us);

  for (const SyncedRow& row : rows) {
    const double gap_ms = static_cast<double>(row.gap_us) / 1000.0;
    sync_stats_.frames_synced += 1;
    // Capture times count from the follower's epoch, so a glass time needs that epoch on the wall
    // clock. With the epoch at 1000000 ms, a capture at 250000 us and a wall time of 1000330 ms,
    // the result is 80 ms.
    if (vepoch_wall_ms_) {
      glass_.record(
          now_wall_ms - (static_cast<double>(row.t_capture_us) / 1000.0 + *vepoch_wall_ms_),
          gap_ms);
    } else {
      glass_.glass_unstamped += 1;
    }
    sync_stats_.synced += 1;
    if (row.bracketed) sync_stats_.bracketed += 1;
    if (row.exact) sync_stats_.exact += 1;
    sync_stats_.gap_sum_ms += gap_ms;
    if (gap_ms > sync_stats_.gap_max_ms) sync_stats_.gap_max_ms = gap_ms;
    // The event waits in the outbox for the next operation that returns one, while the rows go
    // straight to the caller.
    raise(leader_event::RowSynced{row.observation_id});
  }

  // The newest row by observation id (the last of equals), unless it is older
  // than the newest accepted state by more than the join's wait.
  const SyncedRow* newest = nullptr;
  for (const SyncedRow& row : rows) {
    if (newest == nullptr || row.observation_id >= newest->observation_id) newest = &row;
  }
  if (newest != nullptr) {
    const std::uint64_t wait = join_->max_wait_us();
    // The test keeps the unsigned subtraction from wrapping: a state at 900000 with a wait of
    // 200000 gives 700000, but one at 100000 gives 0.
    const std::uint64_t floor =
        latest_state_t_us_ ? (*latest_state_t_us_ > wait ? *latest_state_t_us_ - wait : 0) : 0;
    const bool above_floor = newest->t_capture_us >= floor;
    // Only a strictly higher id replaces the kept row, so it never steps back.
    if (above_floor && (!newest_row_ || newest->observation_id > newest_row_->observation_id)) {
      newest_row_ = *newest;
    }
  }
  return rows;
}

}  // namespace teleop

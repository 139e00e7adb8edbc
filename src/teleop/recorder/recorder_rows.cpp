// Camera intake and row synchronisation: frames become entries of per-camera timelines
// on the robot's clock, robot states become pending rows, and rows go out once every
// camera has passed their instant (or they waited long enough), each joined to the
// nearest frame of every camera.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/numeric.hpp"
#include "core/protocol/report.hpp"
#include "teleop/recorder/recorder_runtime.hpp"
#include "teleop/support/frame_record.hpp"

namespace teleop {

namespace {

constexpr std::string_view kRecorderRowsLogTarget = "zentrova_teleop::recorder";

// Seconds between 1900, where NTP time starts, and 1970, where Unix time starts, in microseconds.
constexpr std::int64_t kNtpUnixOffsetUs = 2'208'988'800'000'000;

// The operands are unsigned, so the smaller is taken from the larger; a plain a - b would wrap to
// a huge distance when b is larger.
std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : b - a; }

}  // namespace

// The upper 32 bits of the NTP time are whole seconds and the lower 32 a binary fraction of a
// second. Both become Unix microseconds, from which the robot's epoch is subtracted. The result is
// negative for a capture before that epoch.
std::int64_t ntp_to_pts_us(std::uint64_t ntp, double vepoch_wall_ms) noexcept {
  const std::uint64_t secs = ntp >> 32;
  const std::uint64_t frac = ntp & 0xFFFF'FFFFull;
  // Adding half of 2^32 before the shift rounds to the nearest microsecond: a fraction of
  // 0x80000000 gives 500000. The product stays below 2^63. A fraction close to 2^32 rounds to
  // 1000000, which the sum below carries into the next second.
  const std::uint64_t frac_us = (frac * 1'000'000ull + (1ull << 31)) >> 32;
  // At most 2^32 s since 1900: fits an i64 in µs with room to spare.
  const auto unix_us = static_cast<std::int64_t>(secs * 1'000'000ull + frac_us) - kNtpUnixOffsetUs;
  const auto epoch_us = saturating_cast<std::int64_t>(vepoch_wall_ms * 1000.0);
  std::int64_t out = 0;
  // An overflowing difference saturates by the sign of the epoch: subtracting a large positive one
  // runs off the bottom, a large negative one off the top.
  if (__builtin_sub_overflow(unix_us, epoch_us, &out))
    return epoch_us > 0 ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
  return out;
}

// ---------------------------------------------------------------------------
// RowSync

void Timeline::insert(TimelineEntry entry) {
  // Frames that come in order take this cheap path; only a late one needs the search below.
  if (entries.empty() || entries.back().pts <= entry.pts) {
    entries.push_back(entry);
  } else {
    // upper_bound puts the entry behind those of equal pts, which keeps arrival order. In a full
    // timeline, a late entry that sorts first is the very one the trim below removes.
    auto it =
        std::upper_bound(entries.begin(), entries.end(), entry.pts,
                         [](std::uint64_t pts, const TimelineEntry& e) { return pts < e.pts; });
    entries.insert(it, entry);
  }
  while (entries.size() > kRecTimeline) entries.pop_front();
}

RowSync::RowSync(double tol_ms, double max_wait_ms, std::vector<std::string> cams)
    : tol_us(ms_to_us(tol_ms)), max_wait_us(ms_to_us(max_wait_ms)) {
  for (auto& c : cams) add_camera(c);
}

// Safe to repeat, as take_video does for each frame it places. The timeline map guards against
// duplicates, so `cameras` holds each label once, in step with `timelines`.
void RowSync::add_camera(const std::string& label) {
  if (timelines.count(label)) return;
  timelines.emplace(label, Timeline{});
  cameras.push_back(label);
}

// Works in three steps: split the pending rows into held and outgoing, trim timelines for the rows
// still held, then sort what goes out. Rows are judged one by one, so a held row does not block
// those behind it.
std::vector<RowSyncRow> RowSync::take_ready(std::uint64_t now_us, bool all) {
  std::vector<RowSyncRow> out;
  if (pending.empty()) return out;
  std::deque<RowSyncPending> held;
  std::deque<RowSyncPending> queue;
  queue.swap(pending);
  for (const auto& row : queue) {
    // Clamped at zero, since a row stamped later than now_us would otherwise wrap to a huge age
    // and go out at once.
    const std::uint64_t age = now_us > row.arrival ? now_us - row.arrival : 0;
    bool ready = true;
    // A row is ready when the newest entry of each camera is at or after its instant: with frames
    // in order, nothing nearer can still come. A camera with no entries holds the row until
    // max_wait_us; with no cameras at all the row is ready immediately.
    for (const auto& label : cameras) {
      auto it = timelines.find(label);
      if (it == timelines.end() || it->second.entries.empty() ||
          it->second.entries.back().pts < row.t) {
        ready = false;
        break;
      }
    }
    if (!ready && !all && age < max_wait_us) {
      held.push_back(row);
      continue;
    }
    RowSyncRow r;
    r.t = row.t;
    r.oid = row.oid;
    bool missing = false;
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t hi = 0;
    std::size_t joined = 0;
    for (const auto& label : cameras) {
      auto it = timelines.find(label);
      if (it == timelines.end() || it->second.entries.empty()) {
        missing = true;
        continue;
      }
      const auto& e = it->second.entries;
      // The nearest entry is one of the two around the instant. With entries at 100000 and 133000
      // and a row at 110000, the distances are 10000 and 23000, so the earlier wins; a tie also
      // goes to the earlier.
      auto after =
          std::lower_bound(e.begin(), e.end(), row.t,
                           [](const TimelineEntry& x, std::uint64_t t) { return x.pts < t; });
      const TimelineEntry* best = nullptr;
      if (after == e.end()) {
        best = &e.back();
      } else if (after == e.begin()) {
        best = &*after;
      } else {
        const auto& before = *(after - 1);
        best = abs_diff(before.pts, row.t) <= abs_diff(after->pts, row.t) ? &before : &*after;
      }
      // The tolerance is inclusive. A camera whose nearest frame is too far away is left out of
      // the row, which still goes out and counts as incomplete.
      if (abs_diff(best->pts, row.t) <= tol_us) {
        r.frames.emplace(label, *best);
        lo = std::min(lo, best->pts);
        hi = std::max(hi, best->pts);
        ++joined;
      } else {
        missing = true;
      }
    }
    // Skew is the spread between the earliest and latest joined frame. With none joined, lo and hi
    // still hold their starting extremes, so the subtraction must not be used.
    r.skew = joined >= 2 ? hi - lo : 0;
    if (missing) ++incomplete;
    ++emitted;
    out.push_back(std::move(r));
  }
  pending.swap(held);

  // Rows still held need their frames later, so the cutoff lies one second before the earliest of
  // them, or at 0 when that would go below zero. The rows are scanned because `pending` is in
  // arrival order, not instant order.
  if (!pending.empty() && !cameras.empty()) {
    std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& row : pending) smallest = std::min(smallest, row.t);
    const std::uint64_t cutoff = smallest < 1'000'000 ? 0 : smallest - 1'000'000;
    for (const auto& label : cameras) {
      auto it = timelines.find(label);
      if (it == timelines.end()) continue;
      auto& e = it->second.entries;
      const auto n = static_cast<std::size_t>(
          std::lower_bound(e.begin(), e.end(), cutoff,
                           [](const TimelineEntry& x, std::uint64_t t) { return x.pts < t; }) -
          e.begin());
      // n counts the entries older than the cutoff, and the newest 64 of those are kept as well: n
      // = 70 erases 6, n = 64 erases nothing.
      if (n >= kRecPixelsPerCamera + 1) e.erase(e.begin(), e.begin() + (n - kRecPixelsPerCamera));
    }
  }
  // Rows were collected in queue order, but the writer turns away a row behind one already
  // written, so they must leave by instant.
  std::stable_sort(out.begin(), out.end(),
                   [](const RowSyncRow& a, const RowSyncRow& b) { return a.t < b.t; });
  return out;
}

// ---------------------------------------------------------------------------
// Camera intake

void RecorderRuntime::setup_cameras() {
  std::vector<std::string> cams;
  if (!cameras_.empty()) {
    cams = cameras_;
  } else {
    // Read before the tracks lock is taken, because each operation may hold only one of the
    // guarded records at a time.
    const auto robot = events_->robot_peer();
    (void)events_->tracks.with([&](const RecorderTracks& known) {
      for (const auto& [id, entry] : known.tracks) {
        // Only the adopted robot's cameras: another peer's tracks never join its rows.
        if (!entry.label || !robot || entry.track.peer_id != *robot) continue;
        if (!check_path_component(*entry.label, "camera label").ok()) continue;
        cams.push_back(*entry.label);
      }
    });
  }
  // An existing RowSync is extended, not replaced, so its pending rows and timelines survive a
  // later camera list.
  if (sync_) {
    for (const auto& c : cams) sync_->add_camera(c);
  } else {
    sync_.emplace(config_.tol_ms, config_.max_wait_ms, std::move(cams));
  }
}

void RecorderRuntime::take_video_backlog(bool more) {
  if (closed_) return;
  if (more) {
    // Frames from the inbox are newer than those in the backlog, so they go behind them.
    for (auto& video : events_->take_video(dropped_)) video_backlog_.push_back(std::move(video));
  }
  while (!video_backlog_.empty()) {
    InboxVideo video = std::move(video_backlog_.front());
    video_backlog_.pop_front();
    take_video(video);
  }
}

void RecorderRuntime::take_video(InboxVideo& video) {
  // Counts as activity even if the frame is then turned away.
  last_activity_ = clock_->mono_s();
  // Without the robot's epoch a capture time cannot be placed on its clock, so the frame is
  // dropped.
  if (!vepoch_wall_) return;
  // Asked again here because the adopted robot may have changed while the frame was queued.
  if (!events_->is_robot(video.peer)) {
    events_->count_ignored_video();
    return;
  }
  if (!check_path_component(video.label, "camera label").ok()) return;
  const auto& frame = video.frame;
  std::optional<std::int64_t> pts;
  if (frame.capture_ntp) pts = ntp_to_pts_us(*frame.capture_ntp, *vepoch_wall_);
  // A frame without a capture time, or from before the robot's clock read zero, cannot join a row
  // and is only counted. The sign check must precede the unsigned cast below. The camera is still
  // registered, so rows wait for it.
  if (!pts || *pts < 0) {
    if (!sync_) setup_cameras();
    sync_->add_camera(video.label);
    auto& tl = sync_->timelines[video.label];
    ++tl.seen;
    ++tl.unsynced;
    return;
  }
  // Numbers start at 1 per camera and tie the stored pixels to the timeline entry. Pixels are kept
  // for 64 frames and entries for up to 512, so an entry can outlive its picture.
  const std::uint32_t number = ++frame_numbers_[video.label];
  auto& store = pixels_[video.label];
  store.push_back(StoredPixels{number, frame.image});
  while (store.size() > kRecPixelsPerCamera) store.pop_front();
  if (!sync_) setup_cameras();
  sync_->add_camera(video.label);
  auto& tl = sync_->timelines[video.label];
  ++tl.seen;
  tl.insert(TimelineEntry{static_cast<std::uint64_t>(*pts), number});
}

std::vector<std::uint32_t> RecorderRuntime::pixel_frames(std::string_view label) const {
  std::vector<std::uint32_t> out;
  auto it = pixels_.find(label);
  if (it == pixels_.end()) return out;
  for (const auto& p : it->second) out.push_back(p.frame_number);
  return out;
}

// ---------------------------------------------------------------------------
// Rows

void RecorderRuntime::flush_rows() {
  if (!sync_) return;
  // Must be the same monotonic clock that stamps a row's arrival, or the waiting time means
  // nothing.
  const auto rows = sync_->take_ready(secs_to_us(clock_->mono_s()));
  for (const auto& row : rows) write_row(row);
}

void RecorderRuntime::flush_all_rows() {
  if (!sync_) return;
  const auto rows = sync_->take_ready(secs_to_us(clock_->mono_s()), true);
  for (const auto& row : rows) write_row(row);
}

// Pairs compare by frame number first, and 0 is the smallest second value, so the search lands on
// the entry of this frame number if there is one.
std::optional<std::uint32_t> FrameIndexMap::find(std::uint32_t frame_number) const noexcept {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(),
                                   std::pair<std::uint32_t, std::uint32_t>{frame_number, 0});
  if (it == entries_.end() || it->first != frame_number) return std::nullopt;
  return it->second;
}

void FrameIndexMap::insert(std::uint32_t frame_number, std::uint32_t index) {
  if (entries_.capacity() < limit_) entries_.reserve(limit_);
  const auto at = std::lower_bound(entries_.begin(), entries_.end(),
                                   std::pair<std::uint32_t, std::uint32_t>{frame_number, 0});
  if (at != entries_.end() && at->first == frame_number) return;
  if (entries_.size() < limit_) {
    entries_.insert(at, {frame_number, index});
    return;
  }
  // A full map shifts in place instead of growing. With a limit of 3 and frames 5, 7, 9, inserting
  // 8 drops 5, moves 7 down and leaves 7, 8, 9.
  ++removed_;
  if (at == entries_.begin()) return;  // the smallest of a full map: it goes at once
  // The smallest leaves, and the entries below the new one move one place down.
  std::move(entries_.begin() + 1, at, entries_.begin());
  *(at - 1) = {frame_number, index};
}

const FrameIndexMap* RecorderRuntime::frame_indices(std::string_view label) const {
  const auto it = frame_indices_.find(label);
  return it == frame_indices_.end() ? nullptr : &it->second;
}

// Gives a frame the index it got when first joined, so two rows sharing a frame name the same
// picture. Frames 12, 12 and 15 of a new camera get 1, 1 and 2.
std::uint32_t RecorderRuntime::frame_index(const std::string& label, std::uint32_t frame_number) {
  auto map = frame_indices_.find(label);
  if (map == frame_indices_.end())
    map = frame_indices_.emplace(label, FrameIndexMap(kRecFrameIndices)).first;
  if (const auto index = map->second.find(frame_number)) return *index;
  const std::uint32_t index = ++frame_index_counters_[label];
  map->second.insert(frame_number, index);
  return index;
}

void RecorderRuntime::write_row(const RowSyncRow& row) {
  // Boundaries due at this row come first, since they can change the episode and the id bounds
  // that the check below relies on.
  resolve_boundaries(ReleaseMode::at_row(row.oid, static_cast<double>(row.t) / 1e6));
  last_row_oid_ = row.oid;
  open_session();
  // A row is made once per observation: the observation leaves the map here, whether its
  // row is written or dropped, and its id stays in the window.
  const auto node = observations_.extract(row.oid);
  // The observation may have left the map before its row was made, and then there is nothing to
  // write.
  if (!node) return;
  const Observation& s = node.mapped();
  // Both id bounds are inclusive. A row outside them, or without an open episode, is counted and
  // dropped.
  if ((start_oid_ && row.oid < *start_oid_) || (end_oid_ && row.oid > *end_oid_) || !writer_ ||
      !writer_->episode_open()) {
    ++obs_dropped_between_;
    return;
  }
  const double capture_s = static_cast<double>(s.state.t_us) / 1e6;
  const double capture_wall_ms =
      vepoch_wall_ ? static_cast<double>(s.state.t_us) / 1000.0 + *vepoch_wall_ : s.capture_wall_ms;

  ObservationRecord obs;
  obs.observation_id = row.oid;
  obs.capture_mono = capture_s;
  obs.capture_ts = capture_wall_ms;
  obs.state_us = row.t;
  obs.state_seq = s.state.state_seq;
  // The pointers lead into row.frames and pixels_, so neither may change until the jobs are
  // written further down in this call.
  struct ImageJob {
    const std::string* label;
    std::uint32_t index;
    const FramePixels* pixels;
  };
  std::vector<ImageJob> images;
  double offset_sum = 0.0;
  for (const auto& [label, entry] : row.frames) {
    const std::uint32_t index = frame_index(label, entry.frame_number);
    FrameStamp stamp;
    stamp.frame_id = index;
    stamp.capture_mono = static_cast<double>(entry.pts) / 1e6;
    stamp.capture_ts =
        vepoch_wall_ ? static_cast<double>(entry.pts) / 1000.0 + *vepoch_wall_ : s.capture_wall_ms;
    obs.frames.emplace(label, stamp);
    offset_sum += static_cast<double>(abs_diff(entry.pts, row.t)) / 1000.0;
    // When the pixels have already been pushed out, the row keeps its frame stamp but no image is
    // written for it.
    auto store = pixels_.find(label);
    if (store == pixels_.end()) continue;
    for (const auto& p : store->second) {
      if (p.frame_number == entry.frame_number) {
        images.push_back(ImageJob{&label, index, &p.pixels});
        break;
      }
    }
  }

  const StateRecord st = state_record(
      s.state, {.lease_holder = s.lease_holder, .ts = capture_wall_ms, .mono = capture_s});
  if (!writer_->record_observation(observation_row(obs), state_row(st))) {
    // Behind a row already written (it came late, past its pass): dropped by the writer and
    // counted there, with everything that belongs to it.
    pending_labels_.erase(row.oid);
    return;
  }
  // Pictures wait until the writer has accepted the row, so a refused row leaves no images behind.
  for (const auto& job : images)
    record_camera_frame(*writer_, *job.label, job.index, *job.pixels, config_.jpeg_quality,
                        kRecorderRowsLogTarget);
  if (s.applied) writer_->record_applied(*s.applied);
  // A label that arrived before its row was parked under the observation id; it is written now and
  // released.
  if (auto label = pending_labels_.find(row.oid); label != pending_labels_.end()) {
    writer_->record_action(label->second);
    pending_labels_.erase(label);
  }
  ++q_rows_;
  q_skew_max_ = std::max(q_skew_max_, static_cast<double>(row.skew) / 1000.0);
  // Adds the row's mean frame offset in milliseconds: offsets of 4 and 10 add 7. A row without
  // frames adds nothing, which also avoids dividing by zero, yet it still counts in q_rows_.
  if (!row.frames.empty()) q_offset_sum_ += offset_sum / static_cast<double>(row.frames.size());
  ++observations_written_;
}

}  // namespace teleop

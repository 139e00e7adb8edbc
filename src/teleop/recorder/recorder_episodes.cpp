// Episodes of the room recorder: the robot's event messages, boundaries held until
// their rows are written, the session and its episodes in the writer, the summaries of
// finished episodes, closing and the statistics.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/log.hpp"
#include "core/protocol/report.hpp"
#include "teleop/recorder/recorder_runtime.hpp"

namespace teleop {

namespace {

constexpr std::string_view kRecorderEpisodesLogTarget = "zentrova_teleop::recorder";

constexpr std::array<std::string_view, 6> kEventKinds = {
    "episode_start", "episode_end", "estop", "watchdog", "safe_state", "recording_start"};

// The numeric value of "s" (0.0 without a number there).
double s_key(const Json& msg) {
  if (!msg.is_object()) return 0.0;
  auto it = msg.find("s");
  if (it == msg.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// IEEE 754 total order of doubles (-0.0 before 0.0).
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

Json rounded_or_null(double v, std::uint32_t decimals) {
  if (!std::isfinite(v)) return nullptr;
  return round_dp(v, decimals);
}

Json counter_object(const CounterMap& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

std::optional<std::uint64_t> unsigned_member(const Json& msg, std::string_view key) {
  if (!msg.is_object()) return std::nullopt;
  auto it = msg.find(key);
  if (it == msg.end()) return std::nullopt;
  return json_as_u64(*it);
}

bool has_key(const Json& msg, std::string_view key) {
  return msg.is_object() && msg.find(key) != msg.end();
}

}  // namespace

void sort_rows_by_s(std::vector<Json>& rows) {
  if (rows.size() < 2) return;
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return total_order_key(s_key(a)) < total_order_key(s_key(b));
  });
}

bool boundary_ready(const Json& msg, std::uint64_t now_oid) {
  const auto oid = unsigned_member(msg, "oid");
  if (!oid) return true;
  const auto kind = json_string(msg, "kind");
  if (!kind) return true;
  if (*kind == "episode_start") return now_oid >= *oid;
  if (*kind == "episode_end") return now_oid > *oid;
  return true;
}

void RecorderRuntime::on_rec_message(const Json& msg) {
  if (!msg.is_object()) return;
  if (json_string(msg, "op") != std::optional<std::string>("ev")) return;
  last_activity_ = clock_->mono_s();
  const auto kind = json_string(msg, "kind");
  if (!kind || std::find(kEventKinds.begin(), kEventKinds.end(), *kind) == kEventKinds.end())
    return;
  if (std::find(recent_.begin(), recent_.end(), msg) != recent_.end()) {
    ++rec_duplicates_;
    return;
  }
  recent_.push_back(msg);
  while (recent_.size() > kRecRecentEvents) recent_.pop_front();
  auto s = msg.find("s");
  if (s != msg.end() && s->is_number()) {
    if (held_.size() >= kRecHeldEvents) {
      held_.pop_front();
      ++dropped_;
    }
    // The list is already in order: placing the new event after every event whose key
    // is not greater gives what a stable sort of the whole list would.
    const auto key = total_order_key(s_key(msg));
    auto at = std::upper_bound(held_.begin(), held_.end(), key, [](std::int64_t k, const Json& e) {
      return k < total_order_key(s_key(e));
    });
    held_.insert(at, msg);
    return;
  }
  apply_boundary(msg);
  ++events_immediate_;
}

void RecorderRuntime::resolve_boundaries(ReleaseMode mode) {
  while (!held_.empty()) {
    if (mode.kind == ReleaseMode::Kind::All) {
      Json first = std::move(held_.front());
      held_.pop_front();
      apply_boundary(first);
      continue;
    }
    const Json& first = held_.front();
    if (has_key(first, "oid")) {
      if (mode.kind == ReleaseMode::Kind::AtTime) return;
      if (!boundary_ready(first, mode.oid)) return;
    } else {
      auto s = first.find("s");
      if (s == first.end() || !s->is_number()) return;
      if (!(s->get<double>() <= mode.t)) return;
    }
    Json taken = std::move(held_.front());
    held_.pop_front();
    apply_boundary(taken);
  }
}

void RecorderRuntime::apply_boundary(const Json& msg) {
  open_session();
  if (!writer_) return;
  ++events_applied_;
  if (last_row_oid_ != 0 && has_key(msg, "oid") && boundary_ready(msg, last_row_oid_))
    ++boundaries_late_;
  const double ts = now_wall_s();
  const auto kind = json_string(msg, "kind");
  if (!kind) return;
  if (*kind == "episode_start") {
    std::string task = json_string(msg, "task").value_or("");
    auto id = json_string(msg, "episode_id");
    const auto oid = unsigned_member(msg, "oid");
    if (id && writer_->episode_id() == id) {
      // The episode was already adopted from the robot's announce: it stays open and
      // takes the start's bounds (restarting it would find its folder taken).
      start_oid_ = oid;
      end_oid_.reset();
      return;
    }
    start_writer_episode(std::move(task), std::move(id), oid, ts);
    // Bounds are set after an implicit finish of the previous episode.
    start_oid_ = oid;
    end_oid_.reset();
    return;
  }
  if (*kind == "episode_end") {
    end_oid_ = unsigned_member(msg, "oid");
    finish_episode(msg);
    return;
  }
  Json payload = msg;
  payload.erase("op");
  payload.erase("kind");
  writer_->record_event(*kind, std::move(payload), ts);
}

void RecorderRuntime::start_writer_episode(std::string task, std::optional<std::string> id,
                                           std::optional<std::uint64_t> start_oid, double ts) {
  if (!writer_) return;
  // An episode still open is finished here, with its summary, so that every closed
  // episode reaches the sink.
  if (writer_->episode_open()) {
    finish_episode(Json{{"success", nullptr}});
  }
  q_rows_ = 0;
  q_offset_sum_ = 0.0;
  q_skew_max_ = 0.0;
  if (id && !check_path_component(*id, "episode id").ok()) {
    TLOG_WARN(kRecorderEpisodesLogTarget,
              "episode id \"{}\" is not a plain name: the episode gets a new id", *id);
    id.reset();
  }
  auto started = writer_->start_episode(std::move(task), id, start_oid, ts);
  if (!started.ok() && id) {
    // An id whose folder is taken: the episode is still recorded, under a fresh id.
    TLOG_WARN(kRecorderEpisodesLogTarget, "episode {}: {}; recording it under a new id", *id,
              started.error().message());
    started = writer_->start_episode(writer_->task(), std::nullopt, start_oid, ts);
  }
  if (!started.ok())
    TLOG_ERROR(kRecorderEpisodesLogTarget, "the episode could not be opened: {}",
               started.error().message());
}

void RecorderRuntime::finish_episode(const Json& end_msg) {
  if (!writer_ || !writer_->episode_open()) return;
  const auto start = start_oid_;
  start_oid_.reset();
  Json quality = Json::object();
  quality["frames"] = q_rows_;
  quality["interp_ms_mean"] =
      rounded_or_null(q_offset_sum_ / static_cast<double>(std::max<std::uint64_t>(q_rows_, 1)), 3);
  quality["camera_skew_ms_max"] = rounded_or_null(q_skew_max_, 3);
  auto counts = end_msg.is_object() ? end_msg.find("counts") : end_msg.end();
  quality["robot_counts"] =
      end_msg.is_object() && counts != end_msg.end() ? *counts : Json(nullptr);
  quality["start_oid"] = start ? Json(*start) : Json(nullptr);
  const auto end = unsigned_member(end_msg, "oid");
  quality["end_oid"] = end ? Json(*end) : Json(nullptr);
  quality["boundaries_late"] = boundaries_late_;

  const double ts = now_wall_s();
  std::optional<bool> success;
  if (end_msg.is_object()) success = json_bool(end_msg, "success");
  writer_->set_end_oid(end);
  writer_->record_event("sync_quality", quality, ts);
  const std::string id = *writer_->episode_id();
  const auto folder = writer_->session_dir() / "episodes" / id;
  const auto [started_at, ended_at] = writer_->episode_span(ts);
  // The closed episode is handed on (to an uploader) as a folder: the pump waits, at most
  // the recorder's close wait, until the writer has it on disk, and its counts are then
  // those that reached it. Meanwhile it takes the camera frames that come in (as the pump
  // would, in order), so that their pictures do not pile up in the inbox.
  (void)writer_->close_episode(success, ts, [this] { take_video_backlog(true); });

  Json summary = Json::object();
  summary["episode_id"] = id;
  summary["success"] = success ? Json(*success) : Json(nullptr);
  summary["counts"] = counter_object(writer_->counts());
  summary["dropped"] = counter_object(writer_->dropped_snapshot());
  summary["quality"] = std::move(quality);
  summary["task"] = writer_->task();
  summary["started_at"] = std::isfinite(started_at) ? Json(started_at) : Json(nullptr);
  summary["ended_at"] = std::isfinite(ended_at) ? Json(ended_at) : Json(nullptr);
  ++episodes_closed_;
  if (sink_) sink_(folder, summary);
}

void RecorderRuntime::open_session() {
  if (writer_ || !descriptor_) return;
  EpisodeRecorderConfig settings;
  settings.root = config_.root;
  settings.dataset_fps = obs_hz_;
  auto started = EpisodeRecorder::start(settings, *descriptor_, safety_.value_or(SafetyConfig{}),
                                        session_id_, now_wall_s());
  if (!started.ok()) {
    TLOG_ERROR(kRecorderEpisodesLogTarget,
               "this session is not being recorded: its folder could not be created ({})",
               started.error().message());
    if (!write_failure_)
      write_failure_ = "the session folder could not be created: " + started.error().message();
    return;
  }
  writer_.emplace(std::move(started).value());
  session_id_ = writer_->session_id();
  session_dir_ = writer_->session_dir();
}

void RecorderRuntime::close(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  // Frames not handled yet are let go: nothing after the close records them.
  video_backlog_.clear();
  // Rows still waiting for a camera are written now, without it: after the close no
  // frame can arrive for them, and waiting would lose them.
  flush_all_rows();
  resolve_boundaries(ReleaseMode::all());
  if (writer_ && writer_->episode_open()) finish_episode(Json{{"success", nullptr}});
  if (writer_) {
    std::optional<EpisodeRecorder> taken(std::move(*writer_));
    writer_.reset();
    taken->stop(now_wall_s());
    if (!write_failure_) write_failure_ = taken->write_failure();
  }
  const auto next = (reason == "left" || reason == "closed" || reason == "meeting_left")
                        ? RecorderState::Completed
                        : RecorderState::Failed;
  if (state_ != next) {
    state_ = next;
    send_status();
  }
  // What the statistics do not report: the episodes handed out, and what came from peers
  // other than the adopted robot.
  const auto ignored = events_->ignored();
  TLOG_INFO(kRecorderEpisodesLogTarget,
            "recording closed ({}): {} episodes closed; ignored from other peers: {} frames, {} "
            "recording messages, {} video frames; {} video frames before their track had a label",
            recorder_state_text(state_), episodes_closed_, ignored.frames, ignored.messages,
            ignored.video, ignored.unlabelled_video);
  transport_->leave();
}

std::optional<Json> RecorderRuntime::safety_json() const {
  if (!safety_) return std::nullopt;
  return safety_to_json(*safety_);
}

double RecorderRuntime::idle_seconds() const { return clock_->mono_s() - last_activity_; }

Json RecorderRuntime::stats_json() const {
  Json inbox = Json::object();
  (void)events_->inbox.with([&](const RecorderInbox& q) {
    inbox["held"] = q.frames.items.size() + q.messages.items.size() + q.tracks.items.size() +
                    q.links.items.size();
    inbox["frames"] = q.video.items.size();
    inbox["dropped"] = dropped_ + q.frames.dropped + q.messages.dropped + q.video.dropped +
                       q.tracks.dropped + q.links.dropped;
  });
  Json out = Json::object();
  out["boundariesLate"] = boundaries_late_;
  out["eventsApplied"] = events_applied_;
  out["eventsImmediate"] = events_immediate_;
  out["eventsPending"] = held_.size();
  out["inbox"] = std::move(inbox);
  out["labels"] = cameras_;
  out["obsDroppedBetweenEpisodes"] = obs_dropped_between_;
  out["obsDroppedNoTime"] = obs_dropped_no_time_;
  out["observationsWritten"] = observations_written_;
  out["recDuplicates"] = rec_duplicates_;
  out["sessionId"] = session_id_ ? Json(*session_id_) : Json(nullptr);
  out["shadowRows"] = shadow_rows_;
  out["shadowUndecodable"] = shadow_undecodable_;
  out["shadowUnlabelled"] = shadow_unlabelled_;
  out["state"] = std::string(recorder_state_text(state_));
  out["stateUndecodable"] = state_undecodable_;
  if (!sync_) {
    out["sync"] = nullptr;
  } else {
    std::uint64_t seen = 0;
    std::uint64_t unsynced = 0;
    for (const auto& [label, tl] : sync_->timelines) seen += tl.seen;
    for (const auto& [label, tl] : sync_->timelines) unsynced += tl.unsynced;
    out["sync"] = Json{{"emitted", sync_->emitted},
                       {"framesNoState", sync_->states.misses_empty()},
                       {"framesSeen", seen},
                       {"framesUnsynced", unsynced},
                       {"held", sync_->pending.size()},
                       {"incomplete", sync_->incomplete}};
  }
  return out;
}

}  // namespace teleop

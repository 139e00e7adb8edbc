// Episodes, labels and the cloud-recording gate of the follower runtime.
#include <cerrno>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/protocol/report.hpp"
#include "teleop/follower/follower_runtime.hpp"

namespace teleop {
namespace {
constexpr std::string_view kFollowerRuntimeEpisodesLogTarget = "zentrova_teleop::follower";
// Episode closes followed at once; a host ending episodes faster than the disk takes
// them loses the oldest reports, never memory.
constexpr std::size_t kMaxPendingCloses = 64;

std::string_view label_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 1:
      return "interp";
    case 2:
      return "hold";
    default:
      return "none";
  }
}
}  // namespace

CloudSink FollowerRuntime::cloud_event_sink() {
  return [this](CloudRecordingState state, const std::optional<std::string>& detail) {
    push_event(runtime_effect::CloudRecording{state, detail});
  };
}

void FollowerRuntime::start_recording(EpisodeRecorder recorder) {
  recorder_.emplace(std::move(recorder));
  if (config_.cloud_recording) gate_.start(clock_->wall_ms() / 1000.0, cloud_event_sink());
}

void FollowerRuntime::record_labels(const std::vector<Label>& labels) {
  if (!recorder_) return;
  for (const auto& l : labels) {
    ActionRow row;
    row.oid = l.observation_id;
    row.kind = std::string(label_kind_name(l.label_kind));
    row.dt_ms = round_dp(l.dt_ms, 3);
    if (l.action) row.action = round_map(*l.action, 4);
    recorder_->record_action(row);
  }
}

RuntimeStatus FollowerRuntime::flush_labels() {
  auto out = events_->with_core([](FollowerCore& core) { return core.flush_labels(); });
  if (!out.ok()) return err(out.error());
  record_labels(out->first);
  return handle_effects(std::move(out->second));
}

std::optional<std::uint64_t> FollowerRuntime::newest_observation_id() {
  auto r = events_->with_core([](FollowerCore& core) -> std::optional<std::uint64_t> {
    if (const auto& o = core.view().latest_observation) return o->observation_id;
    return std::nullopt;
  });
  return r.ok() ? *r : std::nullopt;
}

std::optional<std::string> FollowerRuntime::start_episode(const std::string& task) {
  if (gate_.closed()) {
    const auto state = gate_.state();
    TLOG_WARN(kFollowerRuntimeEpisodesLogTarget,
              "the episode did not start: the cloud recorder is {}", cloud_state_name(state));
    push_event(runtime_effect::EpisodeRefused{state});
    broadcast_event(Json{{"op", "ev"},
                         {"kind", "episode_refused"},
                         {"state", cloud_state_name(state)},
                         {"task", task}});
    return std::nullopt;
  }
  if (recorder_ && recorder_->episode_open()) end_episode(std::nullopt);
  (void)flush_labels();
  const double wall = clock_->wall_ms();
  ++episode_counter_;
  const auto id_value = static_cast<std::uint32_t>(episode_counter_ * 2135587861ull) ^
                        static_cast<std::uint32_t>(salt_);
  const std::string id = fmt::format("{:08x}", id_value);
  // Observation ids start at 1 and grow by one per minted observation.
  const auto newest = newest_observation_id();
  const std::uint64_t next_oid = newest ? *newest + 1 : 1;
  if (!recorder_) return std::nullopt;
  auto started = recorder_->start_episode(task, id, next_oid, wall / 1000.0);
  if (!started.ok()) return std::nullopt;
  const std::string used = *started;
  broadcast_event(Json{{"op", "ev"},
                       {"kind", "episode_start"},
                       {"episode_id", used},
                       {"task", task},
                       {"s", session_s()},
                       {"oid", next_oid}});
  push_event(runtime_effect::Episode{"start", used, task, std::nullopt, std::nullopt});
  return used;
}

std::optional<EpisodeClose> FollowerRuntime::end_episode(std::optional<bool> success) {
  (void)flush_labels();
  const double wall = clock_->wall_ms();
  const double sess = session_s();
  const auto end_oid = newest_observation_id();
  if (!recorder_ || !recorder_->episode_open()) return std::nullopt;
  // The session's "episodes" count the episodes closed, and every close comes through
  // here. A poisoned core fails the next tick; the close goes on.
  (void)events_->with_core([](FollowerCore& core) { core.count_episode(); });
  const std::string id = *recorder_->episode_id();
  recorder_->set_end_oid(end_oid);
  // Queued, not waited for: the tick that meets an episode's end never waits for the disk.
  recorder_->end_episode(success, wall / 1000.0);
  // The rows the episode accepted; its episode.json counts those that reached the disk.
  Json counts = Json::object();
  for (const char* stream :
       {"observations", "commands", "applied", "actions", "states", "images"}) {
    auto it = recorder_->counts().find(stream);
    counts[stream] = it == recorder_->counts().end() ? 0 : it->second;
  }
  broadcast_event(Json{{"op", "ev"},
                       {"kind", "episode_end"},
                       {"episode_id", id},
                       {"success", success ? Json(*success) : Json(nullptr)},
                       {"counts", counts},
                       {"s", sess},
                       {"oid", end_oid ? Json(*end_oid) : Json(nullptr)}});
  push_event(runtime_effect::Episode{"end", id, "", success, std::nullopt});
  const auto& close = recorder_->last_close();
  if (!close) return std::nullopt;
  if (pending_closes_.size() >= kMaxPendingCloses) {
    // A later close covers an earlier one (the writer syncs in order): the oldest goes
    // unreported rather than the list growing.
    pending_closes_.pop_front();
  }
  pending_closes_.push_back(PendingClose{*close, success, false});
  return *close;
}

void FollowerRuntime::report_episode_closes(bool host_waited) {
  while (!pending_closes_.empty()) {
    PendingClose& p = pending_closes_.front();
    // No wait: whether the writer has finished is read under the recorder's queue lock.
    auto closed = p.close.wait_for(0.0);
    if (!closed.ok() && closed.error().os_error == ETIMEDOUT) {
      if (host_waited && !p.closing_reported) {
        p.closing_reported = true;
        push_event(
            runtime_effect::Episode{"closing", p.close.episode_id(), "", p.success, std::nullopt});
      }
      return;  // the later closes finish after this one
    }
    if (closed.ok()) {
      push_event(
          runtime_effect::Episode{"closed", p.close.episode_id(), "", p.success, std::nullopt});
    } else {
      TLOG_WARN(kFollowerRuntimeEpisodesLogTarget, "{}", closed.error().message());
      push_event(runtime_effect::Episode{"close_failed", p.close.episode_id(), "", p.success,
                                         closed.error().message()});
    }
    pending_closes_.pop_front();
  }
}

std::optional<TakenRecording> FollowerRuntime::take_recording() {
  if (recorder_ && recorder_->episode_open()) end_episode(std::nullopt);
  const double wall = clock_->wall_ms();
  std::vector<FollowerRuntimeEvent> collected;
  gate_.release([&](CloudRecordingState state, const std::optional<std::string>& detail) {
    collected.emplace_back(runtime_effect::CloudRecording{state, detail});
  });
  for (auto& e : collected) push_event(std::move(e));
  if (!recorder_) return std::nullopt;
  std::optional<TakenRecording> taken(std::in_place, std::move(*recorder_), wall / 1000.0);
  recorder_.reset();
  return taken;
}

void FollowerRuntime::finish_stop(const EpisodeRecorder& stopped) {
  // Images are encoded on the recorder's writer thread; its failures stay counted.
  image_faults_ += stopped.counters().image_faults;
  report_episode_closes();  // the writer has ended: every close is settled
}

void FollowerRuntime::stop_recording() {
  auto taken = take_recording();
  if (!taken) return;
  taken->stop();
  finish_stop(taken->recorder);
}

}  // namespace teleop

// The episode recorder shared by the follower, the leader and the room recorder.
//
// One recorder writes one recording session:
//
//   <root>/<session_id>/manifest.json        joint schema, safety envelope, clocks
//   <root>/<session_id>/events.jsonl         session events, one JSON object a line
//   <root>/<session_id>/metrics.jsonl        statistics objects, one a line
//   <root>/<session_id>/episodes/<episode_id>/
//       manifest.json                        copy of the session manifest
//       observations.jsonl commands.jsonl applied.jsonl actions.jsonl states.jsonl
//       shadow-commands.jsonl                (room recorder only)
//       cam_<label>/<frame id, 8+ digits>.jpg
//       episode.json                         summary, written when the episode closes
//
// The owner's thread only builds lines and queues them; the writer thread
// "teleop-recorder" does every file write after `start`. A full queue drops the row
// and counts it: recording never makes a row wait for the disk. An episode opening
// or closing never waits either: it takes a small reserve beyond the queue's bound
// (dropped and counted only when a stalled writer let even that fill), and the
// writer finishes a closed episode (its images, its streams, its summary) and syncs it,
// and whoever needs the episode durable waits for its `EpisodeClose` on a thread of
// its own choosing, for as long as it chooses.
//
// Every file is written whole or not at all: whole files (manifests, episode.json)
// through a synced temporary file renamed into place, images through a temporary file
// renamed into place and synced (one sync of their file system) before the episode's
// close reports it on disk, and a line file that a failed write cut is cut back to its
// last whole line. What did not reach the disk is counted, never reported as written.
//
// A session folder is never reused: when <root>/<session id> exists, the session
// takes the first free "<session id>-N" (N from 2), made with one mkdir.
//
// Every text that names a file or folder (session id, episode id, camera label)
// must be one safe path component (see `check_path_component`): anything else is
// refused, so nothing is ever written outside the session folder. An episode folder
// that already holds entries is never reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/report.hpp"
#include "core/protocol/safety.hpp"
#include "core/record/recorder_rows.hpp"
#include "core/record/recorder_shared.hpp"
#include "core/result.hpp"

namespace teleop {

inline constexpr std::string_view kRecordingSchema = "teleop-staging/3";
inline constexpr std::string_view kRecordingLabels = "v1";
inline constexpr std::string_view kRecorderWriterVersion = "0.0.1-beta.5";
inline constexpr std::string_view kRecorderWriterBuild = "dev";
inline constexpr std::uint32_t kRecordingWireVersion = 2;
// The most observations an episode keeps waiting for their label (and labels for their
// observation): about 4.5 minutes at 30 Hz. One waiting longer is counted as unlabeled.
inline constexpr std::size_t kMaxAwaitingRows = 8192;

using CounterMap = std::map<std::string, std::uint64_t, std::less<>>;

struct EpisodeRecorderConfig {
  std::filesystem::path root = "./sessions";
  std::uint64_t row_queue_capacity = 2048;
  std::uint64_t image_queue_capacity = 64;
  std::uint32_t dataset_fps = 30;
  bool record_images = true;
  // Threads that encode and write camera pictures side by side, the writer included
  // (1 to 8): at 1 the writer stores every picture itself.
  std::uint32_t image_encoders = 3;
  // How long `close_episode` waits for the writer to have the episode on disk.
  double episode_close_wait_s = 10.0;
  // How many of the episode ids opened last are refused again from memory (at least 1).
  // An older id leaves that memory, counted; opening it again is still refused by the
  // writer, which never writes into a folder that holds data.
  std::size_t remembered_episode_ids = 4096;
};

// An observation id with its capture time in wall-clock seconds.
struct ObservationMark {
  std::uint64_t oid = 0;
  double capture_s = 0.0;
  friend bool operator==(const ObservationMark&, const ObservationMark&) = default;
};

// A snapshot of the recorder's counters.
struct RecorderCounters {
  std::optional<std::string> episode_id;
  std::uint64_t queue_depth = 0;
  std::uint64_t queue_capacity = 0;
  std::uint64_t image_queue_depth = 0;
  std::uint64_t image_queue_capacity = 0;
  std::uint64_t rows_written = 0;
  std::uint64_t write_errors = 0;
  // Images whose JPEG encoding failed on the writer thread (whole recording).
  std::uint64_t image_faults = 0;
  CounterMap counts;
  CounterMap dropped;
  bool recording = false;
};

// ---------------------------------------------------------------------------
// Names, ids and the manifest

// Ok when `text` can name one file or folder inside the session: not empty, not
// "." or "..", no "/" or "\", no NUL and no control character (below 0x20, 0x7F).
// `what` names the text in the error ("episode id", "camera label", ...).
Status<RecorderError> check_path_component(std::string_view text, std::string_view what);

// UTC "YYYYMMDD-HHMMSS" of a wall-clock time in seconds; negative or NaN counts as 0.
std::string session_id_from_time(double now);

// Eight lower-case hex digits: the 32-bit fold of FNV-1a 64 over the session id,
// the episode number (8 bytes LE) and the bits of `started` (8 bytes LE).
std::string episode_id_for(std::string_view session_id, std::uint64_t episode_number,
                           double started);

// The session manifest record, keys in the order they are written.
OrderedJson session_manifest(std::string_view session_id, const RobotDescriptor& descriptor,
                             const SafetyConfig& safety, std::uint32_t dataset_fps,
                             double created_at);
// Appends the manifest's indented text form (no trailing newline).
Status<RecorderError> write_session_manifest(std::string& buffer, const OrderedJson& manifest);

// Adds 1 to `name`, inserting it at 0 first when missing.
void bump_counter(CounterMap& map, std::string_view name);

// ---------------------------------------------------------------------------
// The recorder

// One episode's close on its way to the disk. Any thread may wait for it: it shares only
// the writer's state with the recorder.
class EpisodeClose {
 public:
  EpisodeClose(std::shared_ptr<RecorderShared> shared, std::string episode_id,
               std::filesystem::path summary_path, std::uint64_t sync_ticket, bool summary_queued);

  const std::string& episode_id() const noexcept { return episode_id_; }

  // Waits, on the calling thread and for at most `seconds` (0: not at all), until the
  // writer has the episode on disk: its summary written and, with every message queued
  // before the close ended, synced. Ok then; else an Io error: ETIMEDOUT while the
  // writer is still at it (it goes on in the background), EPIPE when the writer has
  // stopped, ENOSPC when the close found the queue and its reserve full, EIO when
  // episode.json could not be written. With `meanwhile`, the calling thread runs it about
  // every 20 ms while it waits, holding no lock of the recorder's (an owner that waits
  // here keeps up with work that must not pile up meanwhile); the wait and its outcome
  // are the same.
  Status<RecorderError> wait_for(double seconds, const std::function<void()>& meanwhile = {}) const;

 private:
  std::shared_ptr<RecorderShared> shared_;
  std::string episode_id_;
  std::filesystem::path summary_path_;
  std::uint64_t sync_ticket_ = 0;
  bool summary_queued_ = false;
};

class EpisodeRecorder {
 public:
  // Creates <root>/<session id>/episodes, writes manifest.json (synced) and starts
  // the writer thread. The session id is `session_id` when given (it must be one
  // safe path component), else session_id_from_time(now); when that folder exists
  // already, the first free "<id>-N" (N = 2, 3, ...) is used instead, so
  // `session_id()` may differ from the one given. `now` is wall-clock seconds.
  static Result<EpisodeRecorder, RecorderError> start(EpisodeRecorderConfig config,
                                                      const RobotDescriptor& descriptor,
                                                      const SafetyConfig& safety,
                                                      std::optional<std::string> session_id,
                                                      double now);

  EpisodeRecorder(EpisodeRecorder&& other) noexcept;
  EpisodeRecorder& operator=(EpisodeRecorder&&) = delete;
  EpisodeRecorder(const EpisodeRecorder&) = delete;
  EpisodeRecorder& operator=(const EpisodeRecorder&) = delete;
  // A recorder that is still running is stopped (with `episode_started` as the time).
  ~EpisodeRecorder();

  // Closes an open episode, lets the writer drain (about 10 s at most before it is
  // told to end; it still writes every queued message), joins it and syncs the session
  // folder. May run more than once.
  void stop(double now);
  bool running() const noexcept { return writer_.joinable(); }

  const EpisodeRecorderConfig& config() const noexcept { return config_; }
  const std::string& session_id() const noexcept { return session_id_; }
  const std::filesystem::path& session_dir() const noexcept { return session_dir_; }

  // ---- episodes

  // Opens an episode (closing an open one first) and returns its id: the given one,
  // else episode_id_for(session id, episode number, now). Refused with InvalidInput
  // for an id that is not one safe path component and with AlreadyExists for an id this
  // recorder has opened before. Touches no disk: the writer thread makes the folder,
  // writes the manifest's copy and opens the streams, so the caller (a control tick)
  // never waits for the disk. A folder the writer cannot make, or one that already holds
  // entries (never written over), loses the episode's files: counted in write errors and
  // kept as the recording's first failure.
  Result<std::string, RecorderError> start_episode(std::string task,
                                                   std::optional<std::string> episode_id,
                                                   std::optional<std::uint64_t> start_oid,
                                                   double now);
  // Closes the open episode: queues its close (the writer stores what the episode
  // queued, then writes episode.json from what reached the disk) and the "episode_end"
  // event, asks the writer to sync them, and returns without waiting for the disk or for
  // room in the queue. `last_close()` then follows the close.
  // Does nothing without an open episode.
  void end_episode(std::optional<bool> success, double now);
  // `end_episode`, then waits (at most `episode_close_wait_s`) until the episode is on
  // disk and returns why it is not: the errors of EpisodeClose::wait_for, logged. Once
  // the episode is on disk, `counts()` counts the images that reached it. For owners
  // whose thread may wait for the disk (a room recorder's pump, a stop). `meanwhile` runs
  // on the calling thread while it waits, as EpisodeClose::wait_for runs it.
  Status<RecorderError> close_episode(std::optional<bool> success, double now,
                                      const std::function<void()>& meanwhile = {});
  // The close of the episode ended last; none before the first.
  const std::optional<EpisodeClose>& last_close() const noexcept { return last_close_; }
  // (started_at, ended_at) as end_episode would write them now.
  std::pair<double, double> episode_span(double now) const;
  // True when an observation row with this oid was recorded in the open episode and
  // no action row for it yet.
  bool awaits_label(std::uint64_t oid) const;
  // `dropped` plus the writer's losses since the episode started ("orphan_rows",
  // "images", rows a failed write lost under their stream, "events", "metrics").
  CounterMap dropped_snapshot() const;

  const std::optional<std::string>& episode_id() const noexcept { return episode_id_; }
  const std::optional<std::filesystem::path>& episode_dir() const noexcept { return episode_dir_; }
  bool episode_open() const noexcept { return episode_id_.has_value(); }
  const std::string& task() const noexcept { return task_; }
  std::uint64_t episode_number() const noexcept { return episode_number_; }
  double episode_started() const noexcept { return episode_started_; }
  std::optional<std::uint64_t> start_oid() const noexcept { return start_oid_; }
  std::optional<std::uint64_t> end_oid() const noexcept { return end_oid_; }
  // Set by the room recorder just before it closes an episode.
  void set_end_oid(std::optional<std::uint64_t> oid) noexcept { end_oid_ = oid; }
  const std::optional<ObservationMark>& first_observation() const noexcept {
    return first_observation_;
  }
  const std::optional<ObservationMark>& last_observation() const noexcept {
    return last_observation_;
  }
  // Per stream. While the episode is open "images" counts the images accepted; once
  // it is closed, those that reached the disk.
  const CounterMap& counts() const noexcept { return counts_; }
  const CounterMap& dropped() const noexcept { return dropped_; }
  double camera_skew_ms_max() const noexcept { return camera_skew_ms_max_; }
  const std::map<std::string, std::uint64_t, std::less<>>& images_per_label() const noexcept {
    return images_per_label_;
  }

  // ---- rows (never block; losses are counted, never reported)

  // Every stream of an episode is written in the order of its ids and times: an
  // observation whose oid is not above the last one's, or whose capture time lies before
  // it, arrived late and is dropped with its state, counted under dropped "observations"
  // and "states" (false then: nothing of that observation, its images included, belongs
  // in the episode). Without an open episode nothing is written and the result is false.
  bool record_observation(const ObservationRow& row, const StateRow& state);
  void record_command(const CommandRow& row);
  void record_applied(const AppliedRow& row);
  // An action row whose oid is not above the last one written is dropped, counted under
  // dropped "actions".
  void record_action(const ActionRow& row);
  void record_shadow_command(const ShadowCommandRow& row);
  // A label that is not one safe path component is refused and counted under
  // dropped["images"].
  void record_image(const ImageRow& image);
  // The same for an image whose JPEG bytes `encode` makes later, on the writer thread.
  void record_image_encoded(std::string label, std::uint32_t frame_id,
                            recorder_msg::ImageEncoder encode);
  void record_event(std::string_view kind, Json payload, double now);
  void record_metrics(Json payload, double now);

  // Queues a message on the row queue; an Image goes to the image queue. A full
  // queue drops the message (counted by kind); OpenEpisode and CloseEpisode take the
  // reserve beyond the bound instead, and never wait.
  void enqueue(RecorderMessage message);

  // ---- counters

  RecorderCounters counters() const;
  // Whether this recorder opened an episode with this id (among the remembered ones).
  bool episode_id_used(std::string_view id) const { return used_episode_ids_.contains(id); }
  // Episode ids that left the memory of ids opened before (remembered_episode_ids).
  std::uint64_t episode_ids_forgotten() const noexcept { return episode_ids_forgotten_; }
  // The first failure that cost this recording data, naming the episode (when the file is
  // one of an episode's), the file and the system's reason; none while nothing was lost to
  // a failed write. A session folder removed or made read-only shows here too, at the
  // latest when an episode closes.
  std::optional<std::string> write_failure() const {
    return shared_ ? shared_->first_failure() : std::nullopt;
  }

  // The state shared with the writer thread (for diagnostics and tests).
  const std::shared_ptr<RecorderShared>& shared() const noexcept { return shared_; }

 private:
  // Checks an image row against the episode, its label rule and the last frame id,
  // and counts it; false when the image is not to be written.
  bool admit_image(const std::string& label, std::uint32_t frame_id);
  EpisodeRecorder() = default;

  void reset_episode_maps();
  enum class Drain : std::uint8_t { Done, TimedOut, WriterGone };
  // Waits until the writer has handled every message queued so far and synced what
  // it wrote, or until `deadline`.
  Drain drain_writer(std::chrono::steady_clock::time_point deadline);
  // Asks the writer to sync once it has handled every message queued so far; the
  // ticket the writer's `sync_done` reaches then (0 when the queue lock is poisoned).
  std::uint64_t request_sync();
  struct SummaryDraft;
  static std::string render_summary(SummaryDraft& draft, const EpisodeCloseFacts& facts);
  // Takes the images that did not reach the disk off "images" and images_per_label.
  void settle_image_counts();
  // Logs a poisoned queue lock once; the messages it refuses are counted as drops.
  void report_poisoned(const RuntimeFault& fault);
  // Queues `row_line_` as a row of stream `stream` (its place in kEpisodeStreams).
  void queue_row(std::size_t stream);
  template <class Row, class Append>
  void record_stream_row(const Row& row, std::size_t stream, Append append);

  EpisodeRecorderConfig config_;
  std::string session_id_;
  std::filesystem::path session_dir_;
  std::shared_ptr<RecorderShared> shared_;
  std::thread writer_;

  std::uint64_t episode_number_ = 0;
  // The episode ids opened last in this session, at most `remembered_episode_ids` (an id is
  // never reused), and the same in the order they were opened.
  std::set<std::string, std::less<>> used_episode_ids_;
  std::deque<std::string> used_episode_order_;
  std::uint64_t episode_ids_forgotten_ = 0;
  std::optional<std::string> episode_id_;
  std::optional<std::filesystem::path> episode_dir_;
  std::string task_;
  double episode_started_ = 0.0;
  std::optional<std::uint64_t> start_oid_;
  std::optional<std::uint64_t> end_oid_;
  std::optional<ObservationMark> first_observation_;
  std::optional<ObservationMark> last_observation_;
  // The capture time (monotonic seconds) of the last observation written, and the oid of
  // the last action row: what a later row of the episode must not go below.
  std::optional<double> last_observation_mono_;
  std::optional<std::uint64_t> last_action_oid_;
  CounterMap counts_;
  CounterMap dropped_;
  double camera_skew_ms_max_ = 0.0;
  std::map<std::string, std::uint32_t, std::less<>> last_frame_id_;
  std::map<std::string, std::uint64_t, std::less<>> images_per_label_;
  std::set<std::string, std::less<>> refused_labels_;  // camera labels already reported
  // Observations still waiting for their label and labels still waiting for their
  // observation, by observation id; each holds at most kMaxAwaitingRows (the oldest go).
  std::set<std::uint64_t> awaiting_label_;
  std::set<std::uint64_t> awaiting_observation_;
  std::string manifest_text_;   // the session manifest, copied into every episode
  WriterCounters writer_base_;  // the writer's counters when the episode started
  std::map<std::string, std::uint64_t, std::less<>> image_failures_base_;
  std::map<std::string, std::uint64_t, std::less<>> images_refused_;  // full image queue
  bool poison_reported_ = false;
  std::optional<EpisodeClose> last_close_;
  // The line of the row being recorded, kept from row to row for its room.
  std::string row_line_;
};

// The "teleop-recorder" statistics object (keys in byte order).
Json recorder_stats_report(RecorderCounters counters, double timestamp);

// A recorder taken out of its owner to be stopped where the wait for its writer holds
// nothing else up; `wall_s` is the stop time, read when it was taken.
struct TakenRecording {
  TakenRecording(EpisodeRecorder taken, double wall) : recorder(std::move(taken)), wall_s(wall) {}
  EpisodeRecorder recorder;
  double wall_s = 0.0;
  // The calling thread waits for the writer to drain (up to about 10 s) and joins it.
  void stop() { recorder.stop(wall_s); }
};

}  // namespace teleop

// The room recorder: a listener that joins a room, adopts the robot that announces
// itself and writes the robot's episodes to disk.
//
// Three kinds of thread share the work. The transport's threads call `RecorderEvents`,
// which only filters by sender, copies and appends to bounded queues (a full queue
// drops its oldest element and counts it). The host thread that pumps or closes the
// runtime does everything else: it adopts the descriptor, keeps robot states as
// observations, places camera frames on the robot's clock, joins rows to the nearest
// frames, applies episode boundaries once their rows are written and hands the rows to
// the episode writer, whose own thread "teleop-recorder" writes the files.
//
// The recorder never commands the robot and never sends a binary frame. It publishes
// only {"op":"desc_req"} on the control topic and its status heartbeat
// {"op":"status","recording_id":...,"state":...} on the recording topic.
//
// Ids and labels that peers send (session id, episode id, camera labels) name folders:
// each must be one safe path component (`check_path_component`); a session id that is
// not is ignored, an episode id that is not is replaced by a minted one, and a camera
// label that is not is left out of the camera list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/protocol/announce.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/report.hpp"
#include "core/protocol/safety.hpp"
#include "core/protocol/sync.hpp"
#include "core/record/recorder.hpp"
#include "core/record/recorder_rows.hpp"
#include "media/pixels.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// Configuration

struct RecorderConfig {
  std::string root = "./cloud-sessions";    // sessions are created below it
  std::optional<std::string> recording_id;  // echoed in every status heartbeat
  double tol_ms = 50.0;                     // how near a camera frame must be to a row's instant
  double max_wait_ms = 400.0;               // how long a row waits for every camera
  double obs_hold_s = 1.0;                  // robot time a held event without "oid" waits
  double status_period_s = 1.0;             // status heartbeat period
  bool shadow_commands = false;             // record other peers' command frames
  std::uint8_t jpeg_quality = 85;
  // When set, only a robot whose announce carries this "robot_id" is adopted.
  std::optional<std::string> robot_id;
};

// Limits of the inbox queues and of the runtime's own structures.
inline constexpr std::size_t kRecInboxFrames = 4096;
inline constexpr std::size_t kRecInboxMessages = 4096;
inline constexpr std::size_t kRecInboxVideo = 32;
inline constexpr std::size_t kRecInboxTracks = 64;
inline constexpr std::size_t kRecInboxLinks = 64;
inline constexpr std::size_t kRecObservations = 4096;
inline constexpr std::size_t kRecPendingLabels = 4096;
inline constexpr std::size_t kRecHeldEvents = 4096;
inline constexpr std::size_t kRecRecentEvents = 64;
inline constexpr std::size_t kRecTimeline = 512;
inline constexpr std::size_t kRecPixelsPerCamera = 64;
inline constexpr std::size_t kRecFrameIndices = 4096;

// A FIFO that holds at most `limit` elements: a push onto a full queue first drops the
// oldest elements (counting them), never the one being pushed.
template <class T>
struct BoundedQueue {
  explicit BoundedQueue(std::size_t limit_) : limit(limit_) {}
  void push(T value) {
    while (!items.empty() && items.size() + 1 > limit) {
      items.pop_front();
      ++dropped;
    }
    items.push_back(std::move(value));
  }
  std::deque<T> items;
  std::uint64_t dropped = 0;
  std::size_t limit;
};

// The ids of the last `limit` robot states taken (at least 1), so that a repeated id is
// turned away until `limit` newer ones came. Its room is taken whole when it is made (16
// bytes an id): taking an id never allocates, so the window costs the same memory from the
// first observation on instead of growing to its bound over minutes.
class ObservationIdWindow {
 public:
  explicit ObservationIdWindow(std::size_t limit);

  bool contains(std::uint64_t oid) const noexcept;
  // Takes an id the window does not hold (one it holds changes nothing). When the window
  // held `limit` ids, the oldest leaves first, is counted and is returned.
  std::optional<std::uint64_t> add(std::uint64_t oid) noexcept;
  void clear() noexcept;

  std::size_t size() const noexcept { return sorted_.size(); }
  std::size_t limit() const noexcept { return order_.size(); }
  // Ids that left to make room, over the window's life.
  std::uint64_t evicted() const noexcept { return evicted_; }

 private:
  std::vector<std::uint64_t> order_;   // `limit` slots, a ring of the ids in the order taken
  std::size_t oldest_ = 0;             // slot of the oldest id
  std::vector<std::uint64_t> sorted_;  // the same ids, ascending, with room for `limit`
  std::uint64_t evicted_ = 0;
};

// Frame number to frame index for one camera, at most `limit` entries (at least 1): an
// entry past the limit removes the smallest frame numbers, counted. Its room for the limit
// is taken at the first entry (8 bytes an entry), so it never grows afterwards.
class FrameIndexMap {
 public:
  explicit FrameIndexMap(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  std::optional<std::uint32_t> find(std::uint32_t frame_number) const noexcept;
  // Stores a frame number the map does not hold. When it would be the smallest of a full
  // map, it is the entry removed.
  void insert(std::uint32_t frame_number, std::uint32_t index);

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t capacity() const noexcept { return entries_.capacity(); }
  std::uint64_t removed() const noexcept { return removed_; }

 private:
  std::size_t limit_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries_;  // by frame number
  std::uint64_t removed_ = 0;
};

// ---------------------------------------------------------------------------
// Transport-event intake

struct InboxFrame {
  std::string from;
  std::string payload;
};
struct InboxMessage {
  std::string from;
  Json message;
};
struct InboxVideo {
  std::string label;
  std::string peer;  // the publisher of the frame's track
  RemoteVideoFrame frame;
};
struct InboxLink {
  bool up = false;
  std::string detail;
};

struct RecorderInbox {
  BoundedQueue<InboxFrame> frames{kRecInboxFrames};
  BoundedQueue<InboxMessage> messages{kRecInboxMessages};
  BoundedQueue<InboxVideo> video{kRecInboxVideo};
  BoundedQueue<RemoteVideoTrack> tracks{kRecInboxTracks};
  BoundedQueue<InboxLink> links{kRecInboxLinks};
};

// What the recorder turned away because it came from a peer that is not the adopted
// robot (or, before adoption, an announce of another robot).
struct IgnoredCounts {
  std::uint64_t frames = 0;
  std::uint64_t messages = 0;
  std::uint64_t video = 0;
  // Camera frames of the robot's known tracks dropped because the track had no label yet
  // (its producer id not in the robot's camera list so far).
  std::uint64_t unlabelled_video = 0;
};

// What is known of the room's video tracks: the camera label of each producer (from
// the robot's announce) and each track with the label it resolved to.
struct RecorderTracks {
  struct Entry {
    RemoteVideoTrack track;
    std::optional<std::string> label;
  };
  std::map<std::string, std::string, std::less<>> labels;  // producer id -> camera label
  std::map<std::string, Entry, std::less<>> tracks;        // track id -> entry
};

inline constexpr std::string_view kRecorderInboxPoisoned = "recorder inbox poisoned";
inline constexpr std::string_view kRecorderTracksPoisoned = "recorder tracks poisoned";
inline constexpr std::string_view kRecorderPeerPoisoned = "recorder peer poisoned";

// The choice of the robot to record, when more than one participant announces itself as a
// robot. The first announce (of the configured robot id, when one is set) adopts; then:
// - another participant announcing the same robot id is a rival: when the adopted one has
//   sent no robot state while the rival's states flow (kRivalStates of them), the rival is
//   recorded instead. Either way a warning names both, at most once per kRivalWarnEveryS.
// - with no robot id configured, another robot that a leader controls (its announce names
//   a lease holder) is recorded instead of an adopted one that nobody controls.
// Each switch is logged with its reason; the pump then reads the new robot afresh.
struct RobotChoice {
  static constexpr std::size_t kMaxRivals = 8;
  static constexpr std::uint64_t kRivalStates = 20;
  static constexpr double kRivalWarnEveryS = 30.0;
  struct Rival {
    std::string peer;
    std::optional<std::string> robot_id;
    bool controlled = false;  // its newest announce names a lease holder
    std::uint64_t states = 0;
  };
  std::optional<std::string> adopted_robot_id;
  bool adopted_controlled = false;
  std::uint64_t adopted_states = 0;
  std::deque<Rival> rivals;  // the newest kMaxRivals participants
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  std::uint64_t switches = 0;
  std::uint64_t warnings_held_back = 0;
};

// The transport-event handler. Its three records are Guarded and each operation holds
// at most one of them at a time. A record whose holder failed stays poisoned: the
// transport's threads then drop what they would have queued, and the next pump closes
// the recording with the lock's message (`fault`).
class RecorderEvents final : public TransportEvents {
 public:
  RecorderEvents(bool shadow_commands, std::optional<std::string> robot_id);

  void on_data(const std::string& from, std::string_view payload, Lane lane) override;
  void on_ctl(const std::string& from, const Json& msg) override;
  void on_rec(const std::string& from, const Json& msg) override;
  void on_stats(const std::string& from, const Json& msg) override;
  void on_link(bool up, const std::string& detail) override;
  bool wants_video(const RemoteVideoTrack& track) override;
  void on_video_track(RemoteVideoTrack track) override;
  void on_video_frame(RemoteVideoFrame frame) override;
  void on_video_ended(const std::string& track_id) override;

  // The adopted robot's peer id, none before adoption.
  std::optional<std::string> robot_peer() const;
  bool is_robot(const std::string& peer) const;

  // Takes all five queues at once; the drop counters are added to `dropped` and reset.
  // A poisoned inbox gives empty queues.
  RecorderInbox take(std::uint64_t& dropped);
  // Takes the video queue alone, the same way.
  std::deque<InboxVideo> take_video(std::uint64_t& dropped);

  // The first of the three records found poisoned, none while all are sound.
  std::optional<RuntimeFault> fault() const;

  Guarded<RecorderInbox> inbox{kRecorderInboxPoisoned};
  Guarded<RecorderTracks> tracks{kRecorderTracksPoisoned};

  IgnoredCounts ignored() const;
  // How often the recorded robot was switched to another participant (see RobotChoice).
  std::uint64_t robot_switches() const;
  void count_ignored_video() { ignored_video_.fetch_add(1, std::memory_order_relaxed); }
  void count_ignored_message() { ignored_messages_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // Frames other participants send as robots, read to choose the robot to record (see
  // RobotChoice); under robot_peer_'s lock.
  void weigh_rival(std::optional<std::string>& peer, const std::string& from,
                   const std::optional<Announce>& announce, bool state);

  // The adopted robot's peer id.
  mutable Guarded<std::optional<std::string>> robot_peer_{kRecorderPeerPoisoned};
  RobotChoice choice_;  // under robot_peer_'s lock
  const bool shadow_commands_;
  const std::optional<std::string> robot_id_;
  std::atomic<std::uint64_t> ignored_frames_{0};
  std::atomic<std::uint64_t> ignored_messages_{0};
  std::atomic<std::uint64_t> ignored_video_{0};
  std::atomic<std::uint64_t> unlabelled_video_{0};
};

// ---------------------------------------------------------------------------
// Row synchronisation

struct TimelineEntry {
  std::uint64_t pts = 0;
  std::uint32_t frame_number = 0;
};

struct Timeline {
  std::deque<TimelineEntry> entries;  // pts ascending, equal pts in arrival order
  std::uint64_t seen = 0;
  std::uint64_t unsynced = 0;
  // Inserts after every entry with a smaller or equal pts; beyond the limit the
  // earliest entry goes.
  void insert(TimelineEntry entry);
};

struct RowSyncPending {
  std::uint64_t t = 0;  // the state's capture instant, µs of the robot's clock
  std::uint64_t oid = 0;
  std::uint64_t arrival = 0;  // the recorder's monotonic clock, µs
};

// A row on its way from the pending queue to the writer.
struct RowSyncRow {
  std::uint64_t t = 0;
  std::uint64_t oid = 0;
  std::map<std::string, TimelineEntry, std::less<>> frames;
  std::uint64_t skew = 0;
};

class RowSync {
 public:
  RowSync(double tol_ms, double max_wait_ms, std::vector<std::string> cameras);

  // Adds an empty timeline when the label has none yet.
  void add_camera(const std::string& label);

  // The emission pass at `now_us`: every pending row whose cameras have all passed its
  // instant, or that has waited max_wait, goes out with the nearest frame of each
  // camera; the rest stay queued in order. Old frames are trimmed while rows wait. The
  // rows are returned in instant order (stable). `all` sends every pending row out
  // (the last pass before the recording closes).
  std::vector<RowSyncRow> take_ready(std::uint64_t now_us, bool all = false);

  StateBuffer states;
  std::vector<std::string> cameras;  // in the order they were added
  std::deque<RowSyncPending> pending;
  std::map<std::string, Timeline, std::less<>> timelines;
  std::uint64_t tol_us = 0;
  std::uint64_t max_wait_us = 0;
  std::uint64_t emitted = 0;
  std::uint64_t incomplete = 0;
};

// The pts (µs on the robot's clock) of a capture time in 64-bit NTP format, given the
// wall-clock milliseconds at which the robot's clock reads zero.
std::int64_t ntp_to_pts_us(std::uint64_t ntp, double vepoch_wall_ms) noexcept;

// Sorts event messages by their numeric "s" (0.0 without one), stably, in the total
// order of doubles.
void sort_rows_by_s(std::vector<Json>& rows);

// ---------------------------------------------------------------------------
// The runtime

// How held events are released.
struct ReleaseMode {
  enum class Kind : std::uint8_t { AtRow, AtTime, All };
  Kind kind = Kind::All;
  std::uint64_t oid = 0;
  double t = 0.0;
  static ReleaseMode at_row(std::uint64_t oid, double t) { return {Kind::AtRow, oid, t}; }
  static ReleaseMode at_time(double t) { return {Kind::AtTime, 0, t}; }
  static ReleaseMode all() { return {Kind::All, 0, 0.0}; }
};

// Runtime state byte.
enum class RecorderState : std::uint8_t { Idle = 0, Running = 1, Completed = 2, Failed = 3 };
std::string_view recorder_state_text(RecorderState state) noexcept;

// Receives each finished episode: its folder and its summary.
using ClosedEpisodeSink = std::function<void(const std::filesystem::path&, const Json&)>;

// Whether a held or arriving boundary is due once the row `now_oid` is reached.
bool boundary_ready(const Json& msg, std::uint64_t now_oid);

class RecorderRuntime {
 public:
  RecorderRuntime(RecorderConfig config, std::shared_ptr<Transport> transport);
  RecorderRuntime(RecorderConfig config, std::shared_ptr<Transport> transport,
                  std::shared_ptr<Clock> clock);
  // A runtime that was never closed is closed here (as "closed"), so the writer
  // drains, its thread is joined and the room is left.
  ~RecorderRuntime();
  RecorderRuntime(const RecorderRuntime&) = delete;
  RecorderRuntime& operator=(const RecorderRuntime&) = delete;

  // Installs the event handler on the transport and asks the robot to announce itself.
  void attach();
  void request_descriptor();

  // One work step: everything queued since the previous pump, then the rows that are
  // ready, then the status heartbeat when due.
  void pump();
  void send_status();
  void setup_cameras();
  void flush_rows();
  // Writes every row still pending, ready or not (before a close).
  void flush_all_rows();

  void on_rec_message(const Json& msg);
  void resolve_boundaries(ReleaseMode mode);
  void apply_boundary(const Json& msg);
  void finish_episode(const Json& end_msg);
  void open_session();
  // Writes what is due, applies every held event, closes an open episode, stops the
  // writer, sets the state (completed for "left", "closed", "meeting_left", else
  // failed) and leaves the room. Runs once.
  void close(std::string_view reason);

  Json stats_json() const;
  std::optional<Json> safety_json() const;
  double idle_seconds() const;

  void set_closed_episode_sink(ClosedEpisodeSink sink) { sink_ = std::move(sink); }

  const RecorderConfig& config() const noexcept { return config_; }
  const std::shared_ptr<RecorderEvents>& events() const noexcept { return events_; }
  RecorderState state() const noexcept { return state_; }
  bool closed() const noexcept { return closed_; }
  // False while the pump's newest link notice says down: a final loss closes the runtime,
  // one that may heal (link_loss_is_final) keeps it open until the link is up again. The
  // transport's detail of the last loss ("" before one).
  bool link_up() const noexcept { return !link_lost_; }
  const std::string& link_lost_reason() const noexcept { return link_lost_reason_; }
  const std::optional<std::string>& session_id() const noexcept { return session_id_; }
  const std::optional<std::filesystem::path>& session_dir() const noexcept { return session_dir_; }
  const std::optional<RobotDescriptor>& descriptor() const noexcept { return descriptor_; }
  const std::optional<double>& video_epoch() const noexcept { return vepoch_wall_; }
  const std::optional<std::string>& lease_holder() const noexcept { return lease_holder_; }
  const std::vector<std::string>& announced_cameras() const noexcept { return cameras_; }
  std::uint32_t dataset_rate() const noexcept { return obs_hz_; }
  const std::optional<RowSync>& row_sync() const noexcept { return sync_; }
  const std::optional<EpisodeRecorder>& writer() const noexcept { return writer_; }
  // The first failure that cost the recording data: a session folder that could not be
  // made, or the writer's (kept after the close).
  std::optional<std::string> write_failure() const {
    if (write_failure_ || !writer_) return write_failure_;
    return writer_->write_failure();
  }
  const std::deque<Json>& held_events() const noexcept { return held_; }
  std::optional<std::uint64_t> episode_start_oid() const noexcept { return start_oid_; }
  std::optional<std::uint64_t> episode_end_oid() const noexcept { return end_oid_; }
  // Frame numbers kept for a camera's pixels, oldest first.
  std::vector<std::uint32_t> pixel_frames(std::string_view label) const;
  // The ids of the recent robot states that keep a repeated id out, and the observations
  // among them still waiting for their row (an observation is let go once its row is
  // written or dropped).
  const ObservationIdWindow& observation_ids() const noexcept { return observation_ids_; }
  std::size_t observations_waiting() const noexcept { return observations_.size(); }
  // A camera's frame numbers with their frame indices, none before its first written row.
  const FrameIndexMap* frame_indices(std::string_view label) const;

 private:
  struct Observation {
    std::uint64_t oid = 0;
    double capture_s = 0.0;
    double capture_wall_ms = 0.0;
    std::uint64_t earliest_capture_us = 0;
    std::optional<std::string> lease_holder;  // as announced when the state came
    ReportedState state;
    std::optional<AppliedRow> applied;
  };
  struct StoredPixels {
    std::uint32_t frame_number = 0;
    FramePixels pixels;
  };

  void take_frame(InboxFrame& frame);
  void take_state(const std::string& payload);
  void take_announce(const std::string& payload);
  void take_label(const std::string& payload);
  void take_shadow(const InboxFrame& frame);
  void take_video(InboxVideo& video);
  // Takes the frames of `video_backlog_` in order, then (with `more`) the frames that came
  // since: what a wait for an episode's close does meanwhile, so that decoded pictures do
  // not pile up in the inbox while the pump waits for the disk.
  void take_video_backlog(bool more);
  void write_row(const RowSyncRow& row);
  std::uint32_t frame_index(const std::string& label, std::uint32_t frame_number);
  // Starts an episode in the writer; an open one is finished first, with its summary.
  void start_writer_episode(std::string task, std::optional<std::string> id,
                            std::optional<std::uint64_t> start_oid, double ts);
  double now_wall_s() const { return clock_->wall_ms() / 1000.0; }

  RecorderConfig config_;
  std::shared_ptr<RecorderEvents> events_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Clock> clock_;

  // The participant recorded as the robot, as the last pump saw it.
  std::optional<std::string> recorded_peer_;
  // Another participant became the robot (see RobotChoice): what was read of the one
  // before is dropped, and the new one's descriptor is asked for.
  void forget_robot();
  std::optional<WireSchema> schema_;
  std::optional<RobotDescriptor> descriptor_;
  std::optional<double> vepoch_wall_;
  std::optional<SafetyConfig> safety_;
  std::optional<std::string> lease_holder_;
  std::vector<std::string> cameras_;
  std::uint32_t obs_hz_ = 10;
  std::optional<double> newest_capture_s_;

  // Observations waiting for their row; each id is also in the window, and leaves the map
  // when its row is made or when it leaves the window.
  std::map<std::uint64_t, Observation> observations_;
  ObservationIdWindow observation_ids_{kRecObservations};
  std::map<std::uint64_t, ActionRow> pending_labels_;
  std::optional<RowSync> sync_;
  // Frames taken from the inbox and not yet handled, oldest first.
  std::deque<InboxVideo> video_backlog_;
  std::map<std::string, std::deque<StoredPixels>, std::less<>> pixels_;
  std::map<std::string, std::uint32_t, std::less<>> frame_numbers_;
  std::map<std::string, FrameIndexMap, std::less<>> frame_indices_;
  std::map<std::string, std::uint32_t, std::less<>> frame_index_counters_;

  std::optional<EpisodeRecorder> writer_;
  std::optional<std::string> write_failure_;  // the stopped writer's
  std::optional<std::string> session_id_;
  std::optional<std::filesystem::path> session_dir_;

  std::deque<Json> held_;  // in the order of sort_rows_by_s
  std::deque<Json> recent_;
  std::optional<std::uint64_t> start_oid_;
  std::optional<std::uint64_t> end_oid_;
  std::uint64_t last_row_oid_ = 0;
  std::uint64_t q_rows_ = 0;
  double q_offset_sum_ = 0.0;
  double q_skew_max_ = 0.0;

  // Counters.
  std::uint64_t dropped_ = 0;
  std::uint64_t state_undecodable_ = 0;
  std::uint64_t obs_dropped_no_time_ = 0;
  std::uint64_t shadow_unlabelled_ = 0;
  std::uint64_t shadow_undecodable_ = 0;
  std::uint64_t shadow_rows_ = 0;
  std::uint64_t observations_written_ = 0;
  std::uint64_t obs_dropped_between_ = 0;
  std::uint64_t rec_duplicates_ = 0;
  std::uint64_t events_immediate_ = 0;
  std::uint64_t events_applied_ = 0;
  std::uint64_t boundaries_late_ = 0;
  std::uint64_t episodes_closed_ = 0;

  double last_activity_ = 0.0;
  double last_status_ = 0.0;
  bool status_sent_ = false;
  RecorderState state_ = RecorderState::Idle;
  bool closed_ = false;
  bool link_lost_ = false;
  std::string link_lost_reason_;
  ClosedEpisodeSink sink_;
};

}  // namespace teleop

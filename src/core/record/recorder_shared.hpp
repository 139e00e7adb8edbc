// State shared between an episode recorder and its writer thread "teleop-recorder":
// the two bounded message queues behind the queue lock ("recorder queue poisoned")
// with the condition variables the writer and the owner wait on, the writer's
// counters (atomics, no lock), plus the file helpers the writer uses.
//
// A queue lock that a failed holder left behind ends the writer and turns every later
// message into a counted drop; it never ends the program.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/guarded.hpp"
#include "core/pi_mutex.hpp"
#include "core/result.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// Errors

// Why a recorder operation failed.
struct RecorderError {
  enum class Kind : std::uint8_t {
    Io,             // the operating system refused (os_error holds errno)
    InvalidData,    // a record could not be rendered
    InvalidInput,   // a name that would not be one safe path component
    AlreadyExists,  // an episode folder that already holds data
  };
  Kind kind = Kind::Io;
  int os_error = 0;
  std::string detail;

  const std::string& message() const noexcept { return detail; }

  friend bool operator==(const RecorderError&, const RecorderError&) = default;
};

// An operating-system error: "<context>: <strerror> (os error N)".
RecorderError recorder_os_error(std::string_view context, int os_error);

// ---------------------------------------------------------------------------
// Messages

// The five episode streams, in the order their files are created.
inline constexpr std::array<const char*, 5> kEpisodeStreams = {"observations", "commands",
                                                               "applied", "actions", "states"};

namespace recorder_msg {

struct OpenEpisode {
  std::filesystem::path dir;
  // The session manifest's copy the writer puts in the episode folder (written whole or
  // not at all, synced on the writer's sync thread; a failure is counted as a write error).
  std::string manifest = {};
  // Set when the caller made the folder itself (the writer's own tests plant files in
  // it); otherwise the writer makes it and refuses one that already holds entries.
  bool folder_made = false;
};
struct Row {
  std::string line;
  const char* stream;  // "observations", "commands", "applied", "actions", "states"
};
// Rows handed over together: their lines one after another (without line feeds) in one
// buffer, and each row's length and stream (its place in kEpisodeStreams). The owner adds
// its rows to the batch at the back of the row queue while the writer has not taken it;
// the writer appends each line to its stream's file buffer and gives the emptied batch
// back for reuse, so a row costs a copy into room that is already there, not an
// allocation.
struct RowBatch {
  struct Span {
    std::uint32_t size = 0;
    std::uint32_t stream = 0;
  };
  std::string bytes;
  std::vector<Span> rows;

  std::uint64_t total_rows() const noexcept { return rows.size(); }
  // Appends a row; false, with nothing changed, when there is no memory for it or the
  // line has 4 GiB or more.
  bool add(std::size_t stream, std::string_view line) noexcept;
  // Rows per stream, in kEpisodeStreams order.
  std::array<std::uint64_t, kEpisodeStreams.size()> rows_per_stream() const noexcept;
  // Empties the batch and keeps its room.
  void clear() noexcept {
    bytes.clear();
    rows.clear();
  }
};
struct Event {
  std::string line;
};
struct Metrics {
  std::string line;
};
// Makes the JPEG bytes of an image on the writer thread (or one of its image helpers):
// puts them into `jpeg`, replacing what it held, and returns true; false when it cannot.
// `jpeg` is the thread's own buffer, kept from image to image for its room.
using ImageEncoder = std::function<bool(std::vector<std::uint8_t>& jpeg)>;

struct Image {
  std::filesystem::path dir;
  std::string label;
  std::vector<std::uint8_t> jpeg;
  std::uint32_t frame_id = 0;
  // When set, the bytes are made by this on the writer thread, so that image
  // encoding never runs on the producer's (control) thread.
  ImageEncoder encode = {};
};
struct Shadow {
  std::filesystem::path dir;
  std::string line;
};
}  // namespace recorder_msg

// ---------------------------------------------------------------------------
// Shared state

inline constexpr std::string_view kQueuePoisoned = "recorder queue poisoned";

// The writer's counters, as one snapshot or one message's additions.
struct WriterCounters {
  std::uint64_t rows_written = 0;          // row lines handed to their stream file's buffer,
                                           // less those a failed write then lost
  std::uint64_t write_errors = 0;          // failed opens, writes, flushes, closes, summaries
  std::uint64_t rows_without_stream = 0;   // rows whose stream had no open file
  std::uint64_t image_write_failures = 0;  // images not stored (encoding, folder or file failed)
  std::uint64_t shadow_rows = 0;           // lines that reached shadow-commands.jsonl
  // Rows that a failed write lost, per stream in kEpisodeStreams order. In a snapshot
  // they are no longer part of `rows_written`; in one message's additions they are
  // taken off it.
  std::array<std::uint64_t, kEpisodeStreams.size()> rows_lost{};
  std::uint64_t image_encode_failures = 0;  // images whose JPEG encoding failed (also counted
                                            // in image_write_failures)
  std::uint64_t events_lost = 0;            // event lines that did not reach events.jsonl
  std::uint64_t metrics_lost = 0;           // metrics lines that did not reach metrics.jsonl
};

// What the writer knows of an episode once it has stored the episode's rows and images,
// for its summary: the writer's counters then, and the episode's images it failed to
// store, per camera label.
struct EpisodeCloseFacts {
  WriterCounters counters;
  std::map<std::string, std::uint64_t, std::less<>> image_failures;
};

namespace recorder_msg {

// Closes an episode: the writer first stores every image of the episode still waiting,
// then closes (flushing and syncing) its stream files, writes the summary that `render`
// makes from what reached the disk (or `summary` as it is, without `render`) and syncs
// the episode folder.
struct CloseEpisode {
  std::filesystem::path summary_path;
  std::string summary;
  std::function<std::string(const EpisodeCloseFacts&)> render = {};
};

}  // namespace recorder_msg

using RecorderMessage =
    std::variant<recorder_msg::OpenEpisode, recorder_msg::Row, recorder_msg::RowBatch,
                 recorder_msg::Event, recorder_msg::Metrics, recorder_msg::Image,
                 recorder_msg::Shadow, recorder_msg::CloseEpisode>;

// A row batch takes rows while it holds fewer bytes than this (a longer row goes into a
// batch of its own).
inline constexpr std::size_t kRowBatchBytes = 32 * 1024;
// The lines waiting in row batches hold at most this many bytes per row of the row
// queue's capacity: the memory they take is bounded by bytes, however long a row.
inline constexpr std::size_t kRowQueueBytesPerRow = 4096;
// A recorder makes its row batches when it starts, with their memory touched, for the row
// queue's capacity at this many bytes a row (a typical row of a six-joint arm is 360),
// and at most kMaxPreparedRowBytes in all: a burst of rows up to the capacity then costs
// the owner no allocation and no page fault. Emptied batches are kept for reuse up to the
// number made then (at least kSpareRowBatches).
inline constexpr std::size_t kPreparedBytesPerRow = 384;
inline constexpr std::size_t kMaxPreparedRowBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kSpareRowBatches = 4;
// A batch that grew past this (for a long row) is let go rather than kept.
inline constexpr std::size_t kSpareRowBatchRoom = 2 * kRowBatchBytes;

// Row batches to make up front for a row queue of `capacity` rows.
constexpr std::size_t prepared_row_batches(std::uint64_t capacity) noexcept {
  const std::uint64_t max_rows = kMaxPreparedRowBytes / kPreparedBytesPerRow;
  const std::uint64_t rows = capacity < max_rows ? capacity : max_rows;
  return static_cast<std::size_t>((rows * kPreparedBytesPerRow + kRowBatchBytes - 1) /
                                  kRowBatchBytes);
}

inline constexpr std::size_t kFailedSummariesKept = 16;

// Most rows the writer takes between two looks at the image queue (a batch counts its rows).
inline constexpr std::uint64_t kRowsBetweenImages = 32;

// The writer is not woken for each message: a producer (the control tick above all) would
// pay a wake-up per row and have the writer scheduled in beside it. It looks at its queues
// on a timer instead, every kWriterBatchWait while there is work about, and is woken
// early only by a batch: a row queue holding kWakeBatchRows messages (or a quarter of its
// room), an image queue half full, an episode opening or closing, a drain or the end.
// After kWriterDozeRounds looks in a row that found nothing it dozes, and the next
// message wakes it.
inline constexpr auto kWriterBatchWait = std::chrono::milliseconds(20);
inline constexpr std::uint64_t kWakeBatchRows = 64;
inline constexpr int kWriterDozeRounds = 10;

// How many queued messages make a batch that wakes the writer early.
constexpr std::uint64_t row_batch(std::uint64_t capacity) noexcept {
  const std::uint64_t quarter = capacity / 4;
  return quarter == 0 ? 1 : (quarter < kWakeBatchRows ? quarter : kWakeBatchRows);
}
constexpr std::uint64_t image_batch(std::uint64_t capacity) noexcept {
  return capacity / 2 == 0 ? 1 : capacity / 2;
}

// The two queues and the writer's place in them (under the queue lock).
struct RecorderQueues {
  std::deque<RecorderMessage> row_queue;
  std::deque<RecorderMessage> image_queue;
  std::uint64_t rows_in_a_row = 0;
  // Episode openings in the row queue: the writer makes an episode's folder when it takes
  // its opening, so while one waits, rows are taken first and no image of that episode
  // is stored ahead of its folder.
  std::uint64_t opens_queued = 0;
  bool closed = false;
  // The writer is handling a message it took (one at a time).
  bool busy = false;
  // The writer found nothing for a while and waits to be woken by the next message.
  bool dozing = false;
  // Drain requests: the owner raises `sync_requested` and waits until the writer,
  // having handled every message queued before it, flushed the open files and its sync
  // thread synced what was written and set `sync_done` to it.
  std::uint64_t sync_requested = 0;
  std::uint64_t sync_done = 0;
  // Summaries whose write failed, newest last (at most kFailedSummariesKept): the owner
  // tells a failed close from a finished one by them.
  std::deque<std::filesystem::path> failed_summaries;
  // The rows waiting in row batches, those batches and the bytes of their lines.
  std::uint64_t batched_rows = 0;
  std::uint64_t row_batches = 0;
  std::uint64_t batched_bytes = 0;
  // Emptied batches, their buffers kept for the next rows (at most spare_limit).
  std::vector<recorder_msg::RowBatch> spare_batches;
  std::size_t spare_limit = kSpareRowBatches;

  // Messages in the row queue, each row of a batch counted as one: what the row queue's
  // capacity bounds.
  std::uint64_t row_depth() const noexcept { return row_queue.size() - row_batches + batched_rows; }
  // Adds the row `line` of stream `stream` (its place in kEpisodeStreams) to the batch at
  // the back of the row queue, or to a new batch (a spare one when there is one) when
  // there is none or it is full. False when there is no memory for it; the row is then
  // not queued.
  bool add_row(std::size_t stream, std::string_view line) noexcept;
  // Keeps a batch the writer has written for reuse (or lets it go).
  void give_back(recorder_msg::RowBatch&& batch) noexcept;
  // Makes `count` spare batches of kRowBatchBytes with their memory touched, and keeps
  // that many from then on; fewer when memory runs out.
  void prepare_batches(std::size_t count) noexcept;
  // Takes the next message by the writer's rule (at most 32 rows between two images, a
  // batch counting its rows; an image whenever the row queue is empty; none while an
  // episode opening waits in the row queue).
  std::optional<RecorderMessage> take_next();
  bool idle() const noexcept { return row_queue.empty() && image_queue.empty(); }

 private:
  RecorderMessage pop_row_message();
};

// Most threads that encode images side by side, the writer included.
inline constexpr std::uint32_t kMaxImageEncoders = 8;

struct RecorderShared {
  RecorderShared(std::uint64_t row_capacity, std::uint64_t image_capacity,
                 std::uint32_t encoders = 1)
      : row_queue_capacity(row_capacity),
        image_queue_capacity(image_capacity),
        image_encoders(
            encoders == 0 ? 1 : (encoders > kMaxImageEncoders ? kMaxImageEncoders : encoders)) {}

  const std::uint64_t row_queue_capacity;
  const std::uint64_t image_queue_capacity;
  // The most bytes of lines the row batches may hold.
  std::uint64_t row_queue_bytes() const noexcept {
    return row_queue_capacity > UINT64_MAX / kRowQueueBytesPerRow
               ? UINT64_MAX
               : row_queue_capacity * kRowQueueBytesPerRow;
  }
  // Threads that encode and write the images of one batch side by side: the writer and
  // image_encoders - 1 helpers "teleop-rec-jpeg" (1 to kMaxImageEncoders).
  const std::uint32_t image_encoders;

  Guarded<RecorderQueues> queue{kQueuePoisoned};
  PiCondition wake;
  // Signalled by the writer when it finished a drain request or ended.
  PiCondition drained;
  // Set by the writer as its last act; a drain request never waits for an ended writer.
  std::atomic<bool> writer_ended{false};

  // Adds one message's counts (the writer) and reads them all (any thread).
  void add_counters(const WriterCounters& delta) noexcept;
  WriterCounters counters_snapshot() const noexcept;

  // Images the writer failed to store, per camera label, over the whole recording.
  void add_image_failure(std::string_view label);
  std::map<std::string, std::uint64_t, std::less<>> image_failures_by_label() const;

  // The first failure that cost the recording data (a file not opened, written, synced or
  // closed; a folder not made), kept for the owner to report: "episode <id>: cannot write
  // <file>: No space left on device (os error 28)". The writer (and its image helpers)
  // notes each failure; only the first is kept, and it is logged once at error level.
  void note_failure(std::string_view doing, const std::filesystem::path& file, int os_error);
  void note_failure(std::string text);
  std::optional<std::string> first_failure() const;

 private:
  std::atomic<std::uint64_t> rows_written_{0};
  std::atomic<std::uint64_t> write_errors_{0};
  std::atomic<std::uint64_t> rows_without_stream_{0};
  std::atomic<std::uint64_t> image_write_failures_{0};
  std::atomic<std::uint64_t> shadow_rows_{0};
  std::array<std::atomic<std::uint64_t>, kEpisodeStreams.size()> rows_lost_{};
  std::atomic<std::uint64_t> image_encode_failures_{0};
  std::atomic<std::uint64_t> events_lost_{0};
  std::atomic<std::uint64_t> metrics_lost_{0};
  mutable Guarded<std::map<std::string, std::uint64_t, std::less<>>> image_failures_by_label_{
      "recorder image failures poisoned"};
  mutable Guarded<std::optional<std::string>> first_failure_{"recorder failure poisoned"};
};

// The writer thread's body: writes every message until `closed` is set and both
// queues are empty. Never throws; a failure while handling a message, or a poisoned
// queue lock, ends it.
//
// Images that wait together are taken together (as many as there are encoders) and
// encoded and written by helper threads "teleop-rec-jpeg" while the writer goes on with
// rows; the writer takes a share of what is left when it has to wait for them. It counts
// the batch before it handles any message but a row, before a drain and before it waits
// for work, so a drain or an episode's close still finds every image on disk and
// counted. The helpers run at normal priority, are started when first needed and end
// with the writer.
//
// The waits for the disk (an episode's close: its streams, its images and folders synced,
// then its summary written; a drain's syncs; a manifest copy) run in order on a thread of
// the writer's own, "teleop-rec-sync", so that the images and rows queued behind a close
// are stored meanwhile instead of piling up in their queues. A drain's `sync_done` is set
// once everything handed over before it is done.
void recorder_writer_loop(std::filesystem::path events_path, std::filesystem::path metrics_path,
                          std::shared_ptr<RecorderShared> shared) noexcept;

// ---------------------------------------------------------------------------
// File helpers

// Creates or truncates the file (mode 0666 before the umask), writes every byte,
// syncs data and metadata and closes it; the first failure is returned.
Status<RecorderError> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Writes the file whole or not at all: the bytes go to "<name>.tmp" in the same
// folder (mode 0666 before the umask), which is synced and then renamed over `path`;
// the folder is synced last. On a failure the temporary file is removed, `path` is
// left as it was, and the first failure is returned.
Status<RecorderError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Opens the path read-only, syncs it and closes it; every failure is ignored.
void sync_path(const std::filesystem::path& path) noexcept;

}  // namespace teleop

// State shared between an episode recorder and its writer thread "teleop-recorder":
// the two bounded message queues behind the queue lock ("recorder queue poisoned")
// with the condition variable the writer waits on, the writer's counters (atomics,
// no lock), plus the file helpers the writer uses.
//
// A queue lock that a failed holder left behind ends the writer and turns every later
// message into a counted drop; it never ends the program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/guarded.hpp"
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

namespace recorder_msg {

struct OpenEpisode {
  std::filesystem::path dir;
};
struct Row {
  std::string line;
  const char* stream;  // "observations", "commands", "applied", "actions", "states"
};
struct Event {
  std::string line;
};
struct Metrics {
  std::string line;
};
// Makes the JPEG bytes of an image on the writer thread; nullopt when it cannot.
using ImageEncoder = std::function<std::optional<std::vector<std::uint8_t>>()>;

struct Image {
  std::filesystem::path dir;
  std::string label;
  std::vector<std::uint8_t> jpeg;
  std::uint32_t frame_id = 0;
  // When set, the bytes are made by this on the writer thread, so that image
  // encoding never runs on the producer's (control) thread.
  ImageEncoder encode;
};
struct Shadow {
  std::filesystem::path dir;
  std::string line;
};
struct CloseEpisode {
  std::filesystem::path summary_path;
  std::string summary;
};

}  // namespace recorder_msg

using RecorderMessage =
    std::variant<recorder_msg::OpenEpisode, recorder_msg::Row, recorder_msg::Event,
                 recorder_msg::Metrics, recorder_msg::Image, recorder_msg::Shadow,
                 recorder_msg::CloseEpisode>;

// ---------------------------------------------------------------------------
// Shared state

inline constexpr std::string_view kQueuePoisoned = "recorder queue poisoned";

// The writer's counters, as one snapshot or one message's additions.
struct WriterCounters {
  std::uint64_t rows_written = 0;          // row lines that reached their stream file
  std::uint64_t write_errors = 0;          // failed opens, writes, flushes, closes, summaries
  std::uint64_t rows_without_stream = 0;   // rows whose stream had no open file
  std::uint64_t image_write_failures = 0;  // images whose folder or file failed
  std::uint64_t shadow_rows = 0;           // lines that reached shadow-commands.jsonl
};

// Most row-queue messages the writer takes between two looks at the image queue.
inline constexpr std::uint64_t kRowsBetweenImages = 32;

// The two queues and the writer's place in them (under the queue lock).
struct RecorderQueues {
  std::deque<RecorderMessage> row_queue;
  std::deque<RecorderMessage> image_queue;
  std::uint64_t rows_in_a_row = 0;
  bool closed = false;

  // Takes the next message by the writer's rule (at most 32 row-queue messages
  // between two images, an image whenever the row queue is empty).
  std::optional<RecorderMessage> take_next();
  bool idle() const noexcept { return row_queue.empty() && image_queue.empty(); }
};

struct RecorderShared {
  RecorderShared(std::uint64_t row_capacity, std::uint64_t image_capacity)
      : row_queue_capacity(row_capacity), image_queue_capacity(image_capacity) {}

  const std::uint64_t row_queue_capacity;
  const std::uint64_t image_queue_capacity;

  Guarded<RecorderQueues> queue{kQueuePoisoned};
  std::condition_variable wake;

  // Adds one message's counts (the writer) and reads them all (any thread).
  void add_counters(const WriterCounters& delta) noexcept;
  WriterCounters counters_snapshot() const noexcept;

 private:
  std::atomic<std::uint64_t> rows_written_{0};
  std::atomic<std::uint64_t> write_errors_{0};
  std::atomic<std::uint64_t> rows_without_stream_{0};
  std::atomic<std::uint64_t> image_write_failures_{0};
  std::atomic<std::uint64_t> shadow_rows_{0};
};

// The writer thread's body: writes every message until `closed` is set and both
// queues are empty. Never throws; a failure while handling a message, or a poisoned
// queue lock, ends it.
void recorder_writer_loop(std::filesystem::path events_path, std::filesystem::path metrics_path,
                          std::shared_ptr<RecorderShared> shared) noexcept;

// ---------------------------------------------------------------------------
// File helpers

// Creates or truncates the file (mode 0666 before the umask), writes every byte,
// syncs data and metadata and closes it; the first failure is returned.
Status<RecorderError> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Opens the path read-only, syncs it and closes it; every failure is ignored.
void sync_path(const std::filesystem::path& path) noexcept;

}  // namespace teleop

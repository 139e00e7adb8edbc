// State shared between an episode recorder and its writer thread "teleop-recorder":
// the two bounded message queues, the writer's counters, their locks and the
// condition variable, plus the file helpers the writer uses.
//
// Lock rules: the queue lock guards the queues, `rows_in_a_row` and `closed`; the
// counter lock guards the writer's five counters. No thread ever holds both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Ends the program with `message` on standard error. Used when a recorder lock
// was left unusable by a holder that failed while holding it.
[[noreturn]] void recorder_fatal(const char* message) noexcept;

// ---------------------------------------------------------------------------
// A mutex that remembers a holder that failed

// std::mutex with poisoning: a guard destroyed while an exception unwinds through
// it marks the mutex poisoned, and every later lock ends the program with the
// mutex's message.
class PoisonMutex {
 public:
  explicit PoisonMutex(const char* poisoned_message) : message_(poisoned_message) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    explicit Guard(PoisonMutex& m)
        : owner_(&m), lock_(m.mutex_), unwinding_(std::uncaught_exceptions()) {
      if (owner_->poisoned()) recorder_fatal(owner_->message_);
    }
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_)
        owner_->poisoned_.store(true, std::memory_order_relaxed);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // For condition-variable waits.
    std::unique_lock<std::mutex>& lock() noexcept { return lock_; }
    void unlock() { lock_.unlock(); }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  const char* poisoned_message() const noexcept { return message_; }

 private:
  std::mutex mutex_;
  const char* message_;
  std::atomic<bool> poisoned_{false};
};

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

inline constexpr const char* kQueuePoisoned = "recorder queue poisoned";
inline constexpr const char* kCountersPoisoned = "recorder counters poisoned";

// The writer's counters (under the counter lock).
struct WriterCounters {
  std::uint64_t rows_written = 0;          // row lines that reached their stream file
  std::uint64_t write_errors = 0;          // failed opens, writes, flushes, closes, summaries
  std::uint64_t rows_without_stream = 0;   // rows whose stream had no open file
  std::uint64_t image_write_failures = 0;  // images whose folder or file failed
  std::uint64_t shadow_rows = 0;           // lines that reached shadow-commands.jsonl
};

// Most row-queue messages the writer takes between two looks at the image queue.
inline constexpr std::uint64_t kRowsBetweenImages = 32;

struct RecorderShared {
  RecorderShared(std::uint64_t row_capacity, std::uint64_t image_capacity)
      : row_queue_capacity(row_capacity), image_queue_capacity(image_capacity) {}

  const std::uint64_t row_queue_capacity;
  const std::uint64_t image_queue_capacity;

  PoisonMutex counters_lock{kCountersPoisoned};
  WriterCounters counters;

  PoisonMutex queue_lock{kQueuePoisoned};
  std::deque<RecorderMessage> row_queue;
  std::deque<RecorderMessage> image_queue;
  std::uint64_t rows_in_a_row = 0;
  bool closed = false;

  std::condition_variable wake;

  // Takes the next message by the writer's rule (at most 32 row-queue messages
  // between two images, an image whenever the row queue is empty). Call with the
  // queue lock held.
  std::optional<RecorderMessage> take_next_locked();

  // Copies of the counters (takes the counter lock).
  WriterCounters counters_snapshot();
};

// The writer thread's body: writes every message until `closed` is set and both
// queues are empty. Never throws; a failure while handling a message ends the
// thread (a lock held at that moment is left poisoned).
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

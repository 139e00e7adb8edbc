// The writer thread "teleop-recorder" and the file helpers it uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/record/recorder_shared.hpp"

namespace teleop {
namespace {

constexpr std::string_view kLogTarget = "zentrova_teleop_core::recorder";
constexpr std::size_t kWriteBuffer = 8192;
constexpr auto kIdleWait = std::chrono::milliseconds(200);
constexpr int kFileMode = 0666;

// The five episode streams in the order their files are created.
constexpr const char* kStreamNames[] = {"observations", "commands", "applied", "actions", "states"};

int open_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes every byte of the given buffers; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view a, std::string_view b = {}) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int idx = 0;
  int count = b.empty() ? 1 : 2;
  while (idx < count) {
    if (iov[idx].iov_len == 0) {
      ++idx;
      continue;
    }
    const ssize_t n = ::writev(fd, iov + idx, count - idx);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    auto left = static_cast<std::size_t>(n);
    while (idx < count && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (idx < count) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return 0;
}

// A sync that the file cannot take (a device or a read-only mount) is no loss.
bool sync_failed(int fd) {
  if (::fsync(fd) == 0) return false;
  return errno != EINVAL && errno != EROFS;
}

// A file with an 8192-byte line buffer. Lines are buffered whole, so the file
// always ends at a line boundary as far as the process is concerned. Rows count
// as written only once their bytes reached the file.
class LineFile {
 public:
  explicit LineFile(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  LineFile(LineFile&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), pending_(o.pending_) {
    o.fd_ = -1;
    o.pending_ = 0;
  }
  LineFile& operator=(LineFile&&) = delete;
  ~LineFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Appends line + "\n". `written` (when given) is raised by the lines that reached
  // the file; `errors` by each failed write.
  void append(std::string_view line, std::uint64_t* written, std::uint64_t& errors) {
    if (!buf_.empty() && buf_.size() + line.size() + 1 > kWriteBuffer) flush(written, errors);
    if (line.size() + 1 > kWriteBuffer) {
      if (write_all(fd_, line, "\n") == 0) {
        if (written) *written += 1;
      } else {
        errors += 1;
      }
      return;
    }
    buf_.append(line);
    buf_.push_back('\n');
    ++pending_;
  }

  // Hands the buffer to the file. A failed write loses the buffered lines (counted
  // once in `errors`, never as written).
  void flush(std::uint64_t* written, std::uint64_t& errors) {
    if (buf_.empty()) return;
    if (write_all(fd_, buf_) == 0) {
      if (written) *written += pending_;
    } else {
      errors += 1;
    }
    buf_.clear();
    pending_ = 0;
  }

  // Flush, optionally sync, close. Every failure adds one to `errors`.
  void close(std::uint64_t* written, std::uint64_t& errors, bool sync) {
    if (fd_ < 0) return;
    flush(written, errors);
    if (sync && sync_failed(fd_)) errors += 1;
    if (::close(fd_) != 0 && errno != EINTR) errors += 1;
    fd_ = -1;
  }

 private:
  int fd_;
  std::string buf_;
  std::uint64_t pending_ = 0;
};

struct WriterState {
  std::optional<LineFile> events;
  std::optional<LineFile> metrics;
  std::map<std::string, LineFile, std::less<>> streams;
};

std::optional<LineFile> open_log(const std::filesystem::path& path) {
  const int fd = open_file(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return std::nullopt;
  return LineFile(fd);
}

// Flushes, syncs and closes every open stream in name order.
void close_streams(WriterState& st, WriterCounters& delta) {
  for (auto& [name, file] : st.streams) file.close(&delta.rows_written, delta.write_errors, true);
  st.streams.clear();
}

void append_log_line(std::optional<LineFile>& log, std::string_view line, WriterCounters& delta) {
  if (!log) {
    delta.write_errors += 1;
    return;
  }
  log->append(line, nullptr, delta.write_errors);
  log->flush(nullptr, delta.write_errors);
}

std::string frame_file_name(std::uint32_t frame_id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08u.jpg", static_cast<unsigned>(frame_id));
  return buf;
}

void handle(recorder_msg::OpenEpisode& m, WriterState& st, WriterCounters& delta) {
  close_streams(st, delta);
  for (const char* name : kStreamNames) {
    const int fd = open_file(m.dir / (std::string(name) + ".jsonl"), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
      delta.write_errors += 1;
      continue;
    }
    st.streams.emplace(name, LineFile(fd));
  }
}

void handle(recorder_msg::Row& m, WriterState& st, WriterCounters& delta) {
  auto it = st.streams.find(std::string_view(m.stream));
  if (it == st.streams.end()) {
    delta.rows_without_stream += 1;
    return;
  }
  it->second.append(m.line, &delta.rows_written, delta.write_errors);
}

void handle(recorder_msg::Event& m, WriterState& st, WriterCounters& delta) {
  append_log_line(st.events, m.line, delta);
}

void handle(recorder_msg::Metrics& m, WriterState& st, WriterCounters& delta) {
  append_log_line(st.metrics, m.line, delta);
}

void handle(recorder_msg::Image& m, WriterState&, WriterCounters& delta) {
  if (m.encode) {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      bytes = m.encode();
    } catch (...) {
      bytes.reset();
    }
    if (!bytes) {
      delta.image_write_failures += 1;
      return;
    }
    m.jpeg = std::move(*bytes);
  }
  const std::filesystem::path folder = m.dir / ("cam_" + m.label);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    delta.image_write_failures += 1;
    return;
  }
  const int fd = open_file(folder / frame_file_name(m.frame_id), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    delta.image_write_failures += 1;
    return;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(m.jpeg.data()), m.jpeg.size());
  bool failed = write_all(fd, bytes) != 0;
  if (::close(fd) != 0 && errno != EINTR) failed = true;
  if (failed) delta.image_write_failures += 1;
}

void handle(recorder_msg::Shadow& m, WriterState&, WriterCounters& delta) {
  const int fd = open_file(m.dir / "shadow-commands.jsonl", O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) {
    delta.write_errors += 1;
    return;
  }
  LineFile file(fd);
  file.append(m.line, &delta.shadow_rows, delta.write_errors);
  file.close(&delta.shadow_rows, delta.write_errors, false);
}

void handle(recorder_msg::CloseEpisode& m, WriterState& st, WriterCounters& delta) {
  close_streams(st, delta);
  if (!write_file_synced(m.summary_path, m.summary).ok()) delta.write_errors += 1;
  sync_path(m.summary_path.parent_path());
}

}  // namespace

RecorderError recorder_os_error(std::string_view context, int os_error) {
  std::string message(context);
  message += ": ";
  message += std::generic_category().message(os_error);
  message += " (os error ";
  message += std::to_string(os_error);
  message += ')';
  return RecorderError{RecorderError::Kind::Io, os_error, std::move(message)};
}

std::optional<RecorderMessage> RecorderQueues::take_next() {
  if (rows_in_a_row < kRowsBetweenImages && !row_queue.empty()) {
    RecorderMessage m = std::move(row_queue.front());
    row_queue.pop_front();
    ++rows_in_a_row;
    return m;
  }
  rows_in_a_row = 0;
  if (!image_queue.empty()) {
    RecorderMessage m = std::move(image_queue.front());
    image_queue.pop_front();
    return m;
  }
  if (!row_queue.empty()) {
    RecorderMessage m = std::move(row_queue.front());
    row_queue.pop_front();
    rows_in_a_row = 1;
    return m;
  }
  return std::nullopt;
}

void RecorderShared::add_counters(const WriterCounters& d) noexcept {
  const auto add = [](std::atomic<std::uint64_t>& to, std::uint64_t n) {
    if (n != 0) to.fetch_add(n, std::memory_order_relaxed);
  };
  add(rows_written_, d.rows_written);
  add(write_errors_, d.write_errors);
  add(rows_without_stream_, d.rows_without_stream);
  add(image_write_failures_, d.image_write_failures);
  add(shadow_rows_, d.shadow_rows);
}

WriterCounters RecorderShared::counters_snapshot() const noexcept {
  WriterCounters c;
  c.rows_written = rows_written_.load(std::memory_order_relaxed);
  c.write_errors = write_errors_.load(std::memory_order_relaxed);
  c.rows_without_stream = rows_without_stream_.load(std::memory_order_relaxed);
  c.image_write_failures = image_write_failures_.load(std::memory_order_relaxed);
  c.shadow_rows = shadow_rows_.load(std::memory_order_relaxed);
  return c;
}

void recorder_writer_loop(std::filesystem::path events_path, std::filesystem::path metrics_path,
                          std::shared_ptr<RecorderShared> shared) noexcept {
  try {
    WriterState st{open_log(events_path), open_log(metrics_path), {}};

    std::vector<RecorderMessage> batch;
    batch.reserve(kRowsBetweenImages);
    for (;;) {
      batch.clear();
      auto taken = shared->queue.with_held([&](Guarded<RecorderQueues>::Held& q) {
        for (;;) {
          // Up to 32 messages in the exact order of the one-at-a-time rule, ending
          // early after an image; one lock round for the lot.
          while (batch.size() < kRowsBetweenImages) {
            std::optional<RecorderMessage> m = q->take_next();
            if (!m) break;
            const bool image = std::holds_alternative<recorder_msg::Image>(*m);
            batch.push_back(std::move(*m));
            if (image) break;
          }
          if (!batch.empty() || q->closed) return;
          if (!q.wait_for(shared->wake, kIdleWait)) return;
        }
      });
      if (!taken.ok()) {
        TLOG_ERROR(kLogTarget, "{}; the writer stops", taken.error().message());
        break;
      }
      if (batch.empty()) break;
      // A structure message may be waiting for room.
      shared->wake.notify_one();
      // File work runs without any lock; the counters are atomics, so a reader of
      // the counters never waits for the disk.
      for (RecorderMessage& message : batch) {
        WriterCounters delta;
        std::visit([&](auto& m) { handle(m, st, delta); }, message);
        shared->add_counters(delta);
      }
    }

    WriterCounters delta;
    close_streams(st, delta);
    for (auto* log : {&st.events, &st.metrics}) {
      if (*log) (*log)->close(nullptr, delta.write_errors, true);
    }
    shared->add_counters(delta);
  } catch (...) {
    // A failure inside the writer ends the thread; the owner joins it and goes on.
  }
}

Status<RecorderError> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return err(recorder_os_error("cannot create " + path.string(), errno));
  int error = write_all(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  const int close_rc = ::close(fd);
  if (error == 0 && close_rc != 0 && errno != EINTR) error = errno;
  if (error != 0) return err(recorder_os_error("cannot write " + path.string(), error));
  return ok_unit;
}

void sync_path(const std::filesystem::path& path) noexcept {
  const int fd = open_file(path, O_RDONLY);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

}  // namespace teleop

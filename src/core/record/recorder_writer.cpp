// The writer thread "teleop-recorder" and the file helpers it uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/record/recorder_shared.hpp"
#include "core/thread.hpp"

namespace teleop {
namespace {

constexpr std::string_view kRecorderWriterLogTarget = "zentrova_teleop_core::recorder";
constexpr std::size_t kWriteBuffer = 8192;
constexpr auto kIdleWait = std::chrono::milliseconds(200);
constexpr int kFileMode = 0666;

// "episode <id>: " for a path inside an episode's folder, else "".
std::string episode_of(const std::filesystem::path& path) {
  for (auto p = path; p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
    if (p.parent_path().filename() == "episodes") return "episode " + p.filename().string() + ": ";
  }
  return {};
}

int open_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What a write achieved: 0 or the errno of the failure, and the bytes that reached
// the file before it.
struct WriteResult {
  int error = 0;
  std::size_t written = 0;
};

// Writes every byte of the given buffers.
WriteResult write_all(int fd, std::string_view a, std::string_view b = {}) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int idx = 0;
  int count = b.empty() ? 1 : 2;
  WriteResult result;
  while (idx < count) {
    if (iov[idx].iov_len == 0) {
      ++idx;
      continue;
    }
    const ssize_t n = ::writev(fd, iov + idx, count - idx);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (n == 0) {
      result.error = EIO;
      return result;
    }
    auto left = static_cast<std::size_t>(n);
    result.written += left;
    while (idx < count && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (idx < count) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return result;
}

// A sync that the file cannot take (a device or a read-only mount) is no loss.
bool sync_failed(int fd) {
  if (::fsync(fd) == 0) return false;
  return errno != EINVAL && errno != EROFS;
}

// A file with an 8192-byte line buffer. Lines are buffered whole, and a write that
// fails part way is cut back to the last whole line that reached the file, so the
// file always ends at a line boundary. A line counts as written once it is in the
// buffer; when it then fails to reach the file, it counts as lost.
class LineFile {
 public:
  struct Tally {
    std::uint64_t written = 0;
    std::uint64_t lost = 0;
  };

  // `shared` (when given) hears of every failure, with the file's path.
  LineFile(int fd, std::filesystem::path path, RecorderShared* shared)
      : fd_(fd), path_(std::move(path)), shared_(shared) {
    buf_.reserve(kWriteBuffer);
  }
  LineFile(LineFile&& o) noexcept
      : fd_(o.fd_),
        path_(std::move(o.path_)),
        shared_(o.shared_),
        buf_(std::move(o.buf_)),
        pending_(o.pending_) {
    o.fd_ = -1;
    o.pending_ = 0;
  }
  LineFile& operator=(LineFile&&) = delete;
  ~LineFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Appends line + "\n": `tally.written` grows by one, `tally.lost` by every line a
  // failed write lost, `errors` by each failed write.
  void append(std::string_view line, Tally& tally, std::uint64_t& errors) {
    if (!buf_.empty() && buf_.size() + line.size() + 1 > kWriteBuffer) flush(tally, errors);
    tally.written += 1;
    if (line.size() + 1 > kWriteBuffer) {
      write_lines(line, "\n", 1, tally, errors);
      return;
    }
    buf_.append(line);
    buf_.push_back('\n');
    ++pending_;
  }

  // Hands the buffer to the file.
  void flush(Tally& tally, std::uint64_t& errors) {
    if (buf_.empty()) return;
    write_lines(buf_, {}, pending_, tally, errors);
    buf_.clear();
    pending_ = 0;
  }

  // Syncs the file to the device; a failure adds one to `errors`.
  void sync(std::uint64_t& errors) {
    if (fd_ >= 0 && sync_failed(fd_)) failed(errors, "sync", errno);
  }

  // Flushes the buffer and hands the open descriptor over (this object is closed then); -1
  // when it was closed already. The new owner syncs and closes it.
  int release(Tally& tally, std::uint64_t& errors) {
    flush(tally, errors);
    return std::exchange(fd_, -1);
  }

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Flush, optionally sync, close. Every failure adds one to `errors`.
  void close(Tally& tally, std::uint64_t& errors, bool sync) {
    if (fd_ < 0) return;
    flush(tally, errors);
    if (sync && sync_failed(fd_)) failed(errors, "sync", errno);
    if (::close(fd_) != 0 && errno != EINTR) failed(errors, "close", errno);
    fd_ = -1;
  }

 private:
  // Writes `lines` whole lines (a then b). When the write fails, the lines that
  // reached the file whole stay, a line cut short is taken back off the file, and
  // the rest count as lost.
  void write_lines(std::string_view a, std::string_view b, std::uint64_t lines, Tally& tally,
                   std::uint64_t& errors) {
    const WriteResult r = write_all(fd_, a, b);
    if (r.error == 0) return;
    failed(errors, "write", r.error);
    std::uint64_t landed = 0;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < r.written; ++i) {
      const char c = i < a.size() ? a[i] : b[i - a.size()];
      if (c == '\n') {
        ++landed;
        keep = i + 1;
      }
    }
    tally.lost += lines - landed;
    if (keep == r.written) return;
    // The write moved the offset past the bytes it wrote (in append mode too).
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0) return;
    const off_t cut = end - static_cast<off_t>(r.written - keep);
    if (::ftruncate(fd_, cut) == 0) (void)::lseek(fd_, cut, SEEK_SET);
  }

  void failed(std::uint64_t& errors, std::string_view doing, int os_error) {
    errors += 1;
    if (shared_ != nullptr) shared_->note_failure(doing, path_, os_error);
  }

  int fd_;
  std::filesystem::path path_;
  RecorderShared* shared_ = nullptr;
  std::string buf_;
  std::uint64_t pending_ = 0;
};

// What one hand-over to the syncer asks for, done in this order: the closed files synced
// and closed, the open logs synced, one sync of the file system images went to, the
// folders synced, then a file written whole (an episode's summary or manifest copy), then
// a drain's ticket marked done.
struct SyncJob {
  struct File {
    int fd = -1;
    std::filesystem::path path;
  };
  std::vector<File> files_to_close = {};
  // Descriptors the writer keeps open until the syncer has ended (its logs).
  std::vector<File> files_to_sync = {};
  std::optional<std::filesystem::path> images_in = std::nullopt;
  std::set<std::filesystem::path> dirs = {};
  // An episode's summary: made by `render` from `facts` (the syncer's failed syncs added to
  // its write errors), or `summary` as it is; none when no summary is to be written.
  struct Summary {
    std::filesystem::path path;
    std::string summary;
    std::function<std::string(const EpisodeCloseFacts&)> render;
    EpisodeCloseFacts facts;
  };
  std::optional<Summary> summary = std::nullopt;
  // The manifest's copy of an episode just opened.
  std::optional<std::pair<std::filesystem::path, std::string>> manifest = std::nullopt;
  std::uint64_t ticket = 0;
};

class Syncer;

struct WriterState {
  RecorderShared& shared;
  std::optional<LineFile> events;
  std::optional<LineFile> metrics;
  std::map<std::string, LineFile, std::less<>> streams = {};
  // Folders whose new entries are not synced yet (camera folders and their episode).
  std::set<std::filesystem::path> dirty_dirs = {};
  // Lines went to the event or metric log since its last sync.
  bool logs_dirty = false;
  // Images are renamed into place without a sync of their own; one sync of the file
  // system at the next sync point covers them all (a sync per image costs the writer
  // more than a camera's frame period on a slow disk).
  std::optional<std::filesystem::path> unsynced_images_in = std::nullopt;
  // Images the writer failed to store, per episode folder and camera label; an episode's
  // entry goes with its close.
  std::map<std::filesystem::path, std::map<std::string, std::uint64_t, std::less<>>>
      image_failures_by_episode = {};
  // Episode folders that already held entries when their episode opened: nothing of
  // that episode is written into them (at most kRefusedFoldersKept, newest kept).
  std::deque<std::filesystem::path> refused_dirs = {};
  // Where the waits for the disk go (set once the loop has made it).
  Syncer* syncer = nullptr;
};

constexpr std::size_t kRefusedFoldersKept = 16;

bool refused(const WriterState& st, const std::filesystem::path& dir) {
  return std::find(st.refused_dirs.begin(), st.refused_dirs.end(), dir) != st.refused_dirs.end();
}

std::optional<LineFile> open_log(const std::filesystem::path& path, RecorderShared& shared) {
  const int fd = open_file(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) {
    shared.note_failure("open", path, errno);
    return std::nullopt;
  }
  return LineFile(fd, path, &shared);
}

std::size_t stream_index(std::string_view name) {
  std::size_t i = 0;
  while (i + 1 < kEpisodeStreams.size() && name != kEpisodeStreams[i]) ++i;
  return i;
}

// Adds one stream file's tally to the writer's counters.
void count_stream(std::string_view name, const LineFile::Tally& tally, WriterCounters& delta) {
  delta.rows_written += tally.written;
  delta.rows_lost[stream_index(name)] += tally.lost;
}

void sync_dirty_dirs(WriterState& st) {
  for (const auto& dir : st.dirty_dirs) sync_path(dir);
  st.dirty_dirs.clear();
}

// Flushes, syncs and closes every open stream in name order.
void close_streams(WriterState& st, WriterCounters& delta) {
  for (auto& [name, file] : st.streams) {
    LineFile::Tally tally;
    file.close(tally, delta.write_errors, true);
    count_stream(name, tally, delta);
  }
  st.streams.clear();
}

// One sync of the file system `dir` is on (the images written there since the last one);
// a failure is noted and counted as a write error.
void sync_file_system(RecorderShared& shared, const std::filesystem::path& dir,
                      std::uint64_t& errors) {
  const int fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  if (::syncfs(fd) != 0 && errno != EINVAL && errno != EROFS) {
    shared.note_failure("sync", dir, errno);
    errors += 1;
  }
  (void)::close(fd);
}

void sync_images(WriterState& st, WriterCounters& delta) {
  if (!st.unsynced_images_in) return;
  sync_file_system(st.shared, *st.unsynced_images_in, delta.write_errors);
  st.unsynced_images_in.reset();
}

// What a drain request asks for: everything handed over so far is in the files and on the
// device, except the open streams, which are flushed here (their episode's close syncs
// them). The syncs go to the syncer with the drain's ticket.
SyncJob sync_job_for(WriterState& st, WriterCounters& delta, std::uint64_t ticket) {
  for (auto& [name, file] : st.streams) {
    LineFile::Tally tally;
    file.flush(tally, delta.write_errors);
    count_stream(name, tally, delta);
  }
  SyncJob job;
  if (st.logs_dirty) {
    for (auto* log : {&st.events, &st.metrics}) {
      if (*log && (*log)->fd() >= 0) job.files_to_sync.push_back({(*log)->fd(), (*log)->path()});
    }
    st.logs_dirty = false;
  }
  job.images_in = std::exchange(st.unsynced_images_in, std::nullopt);
  job.dirs = std::exchange(st.dirty_dirs, {});
  job.ticket = ticket;
  return job;
}

void append_log_line(WriterState& st, std::optional<LineFile>& log, std::string_view line,
                     std::uint64_t& lost, WriterCounters& delta) {
  if (!log) {
    delta.write_errors += 1;
    lost += 1;
    return;
  }
  LineFile::Tally tally;
  log->append(line, tally, delta.write_errors);
  log->flush(tally, delta.write_errors);
  lost += tally.lost;
  st.logs_dirty = true;
}

std::string frame_file_name(std::uint32_t frame_id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08u.jpg", static_cast<unsigned>(frame_id));
  return buf;
}

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

// Writes the bytes to "<name>.tmp", syncs it (unless the caller syncs later) and renames
// it over `path`; 0 or the errno of the first failure, after which the temporary file is
// gone.
int write_whole(const std::filesystem::path& path, std::string_view bytes, bool sync = true) {
  const std::filesystem::path temp = temp_path_for(path);
  const int fd = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return errno;
  int error = write_all(fd, bytes).error;
  if (error == 0 && sync && sync_failed(fd)) error = errno;
  const int close_rc = ::close(fd);
  if (error == 0 && close_rc != 0 && errno != EINTR) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) (void)::unlink(temp.c_str());
  return error;
}

// Notes a summary that was not written, for the close that waits for it.
void fail_summary(RecorderShared& shared, const std::filesystem::path& summary_path) {
  (void)shared.queue.with([&](RecorderQueues& q) {
    q.failed_summaries.push_back(summary_path);
    while (q.failed_summaries.size() > kFailedSummariesKept) q.failed_summaries.pop_front();
  });
}

// The writer's waits for the disk at an episode's boundaries and at a drain (the closed
// streams' syncs, the one sync of the image file system, the summary's and the manifest
// copy's writes) run on a thread of its own, "teleop-rec-sync", in the order they were
// handed over: the writer meanwhile goes on storing the images and rows queued behind a
// close, each image holding its camera picture until then. An episode's episode.json is
// written only after every file of the episode is synced, so a summary on disk always
// stands for data on disk; a drain is done once everything handed over before it is.
// Without the thread (it could not be started) the writer does each job itself.
class Syncer {
 public:
  // Jobs waiting at most; the writer waits for room beyond that (the disk is then that
  // far behind, and the writer would have waited for it anyway).
  static constexpr std::size_t kMaxJobs = 8;

  explicit Syncer(RecorderShared& shared) : shared_(shared) {
    auto t = start_named_thread("teleop-rec-sync", [this] { loop(); });
    if (t.ok()) {
      thread_ = std::move(t).value();
    } else {
      TLOG_WARN(kRecorderWriterLogTarget,
                "the recording's sync thread could not be started ({}); the writer syncs",
                t.error().message());
    }
  }
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;
  ~Syncer() { finish(); }

  // The writer thread: hands a job over; waits while kMaxJobs wait.
  void hand(SyncJob job) {
    if (!thread_.joinable()) {
      run(job);
      return;
    }
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return jobs_.size() < kMaxJobs; });
    jobs_.push_back(std::move(job));
    work_.notify_one();
  }

  // Does every job handed over and ends the thread (the writer, at its end).
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and every job done
      SyncJob job = std::move(jobs_.front());
      jobs_.pop_front();
      room_.notify_one();
      lock.unlock();
      run(job);
      lock.lock();
    }
  }

  // A failed sync costs the recording data: noted, and counted as a write error.
  bool sync_fd(int fd, const std::filesystem::path& path, std::uint64_t& errors) {
    if (!sync_failed(fd)) return true;
    shared_.note_failure("sync", path, errno);
    errors += 1;
    return false;
  }

  void run(SyncJob& job) noexcept {
    WriterCounters delta;
    for (const auto& f : job.files_to_close) {
      if (f.fd < 0) continue;
      (void)sync_fd(f.fd, f.path, delta.write_errors);
      if (::close(f.fd) != 0 && errno != EINTR) {
        shared_.note_failure("close", f.path, errno);
        delta.write_errors += 1;
      }
    }
    for (const auto& f : job.files_to_sync) (void)sync_fd(f.fd, f.path, delta.write_errors);
    if (job.images_in) sync_file_system(shared_, *job.images_in, delta.write_errors);
    for (const auto& dir : job.dirs) sync_path(dir);
    if (job.manifest) write_manifest(job.manifest->first, job.manifest->second, delta);
    if (job.summary) write_summary(*job.summary, delta);
    shared_.add_counters(delta);
    if (job.ticket != 0) {
      (void)shared_.queue.with(
          [&](RecorderQueues& q) { q.sync_done = std::max(q.sync_done, job.ticket); });
      shared_.drained.notify_all();
    }
  }

  void write_manifest(const std::filesystem::path& dir, std::string_view manifest,
                      WriterCounters& delta) {
    const std::filesystem::path path = dir / "manifest.json";
    if (const int error = write_whole(path, manifest); error != 0) {
      TLOG_WARN(kRecorderWriterLogTarget, "{}",
                recorder_os_error(
                    "the episode's manifest copy " + path.string() + " was not written", error)
                    .message());
      shared_.note_failure("write", path, error);
      delta.write_errors += 1;
    }
  }

  // The summary is made here, after the syncs, so that its write errors count them.
  void write_summary(SyncJob::Summary& s, WriterCounters& delta) {
    const std::filesystem::path dir = s.path.parent_path();
    bool failed = false;
    if (s.render) {
      s.facts.counters.write_errors += delta.write_errors;
      try {
        s.summary = s.render(s.facts);
      } catch (const std::exception& ex) {
        TLOG_WARN(kRecorderWriterLogTarget, "the summary of {} cannot be made: {}", dir.string(),
                  ex.what());
        failed = true;
      }
    }
    Status<RecorderError> written = ok_unit;
    if (!failed) written = write_file_atomic(s.path, s.summary);
    if (failed || !written.ok()) {
      if (!written.ok()) shared_.note_failure(episode_of(s.path) + written.error().message());
      delta.write_errors += 1;
      fail_summary(shared_, s.path);
      sync_path(dir);
    }
  }

  RecorderShared& shared_;
  std::mutex mu_;
  std::condition_variable work_;  // a job, or the end
  std::condition_variable room_;  // a job taken
  std::deque<SyncJob> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Makes an episode's folder. Only the folder itself: a session folder removed meanwhile is
// not made again behind the owner's back (without its manifest). An existing folder must
// be empty: nothing recorded is ever written over.
bool make_episode_folder(const std::filesystem::path& dir, WriterState& st, WriterCounters& delta) {
  if (::mkdir(dir.c_str(), 0777) == 0) return true;
  const int error = errno;
  if (error == EEXIST && !std::filesystem::is_directory(dir)) {
    st.shared.note_failure("create", dir, EEXIST);
  } else if (error == EEXIST) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (!ec && it == std::filesystem::directory_iterator()) return true;
    if (ec) {
      st.shared.note_failure("read", dir, ec.value());
    } else {
      st.shared.note_failure(episode_of(dir) + "episode folder " + dir.string() +
                             " already holds data; nothing of this episode is written into "
                             "it (an episode id is never reused)");
    }
    st.refused_dirs.push_back(dir);
    while (st.refused_dirs.size() > kRefusedFoldersKept) st.refused_dirs.pop_front();
  } else {
    st.shared.note_failure("create", dir, error);
  }
  delta.write_errors += 1;
  return false;
}

void handle(recorder_msg::OpenEpisode& m, WriterState& st, WriterCounters& delta) {
  close_streams(st, delta);
  // Without its folder the episode's rows are counted as rows without a stream.
  if (!m.folder_made && !make_episode_folder(m.dir, st, delta)) return;
  for (const char* name : kEpisodeStreams) {
    const std::filesystem::path path = m.dir / (std::string(name) + ".jsonl");
    const int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
      st.shared.note_failure("open", path, errno);
      delta.write_errors += 1;
      continue;
    }
    st.streams.emplace(name, LineFile(fd, path, &st.shared));
  }
  // The manifest's copy is written by the syncer, not by the caller of start_episode: its
  // sync waits for the disk, and that caller may hold a lock a control tick waits for.
  if (!m.manifest.empty()) {
    SyncJob job;
    job.manifest.emplace(m.dir, std::move(m.manifest));
    st.syncer->hand(std::move(job));
  }
  st.dirty_dirs.insert(m.dir);
}

void handle(recorder_msg::Row& m, WriterState& st, WriterCounters& delta) {
  auto it = st.streams.find(std::string_view(m.stream));
  if (it == st.streams.end()) {
    delta.rows_without_stream += 1;
    return;
  }
  LineFile::Tally tally;
  it->second.append(m.line, tally, delta.write_errors);
  count_stream(it->first, tally, delta);
}

void handle(recorder_msg::RowBatch& m, WriterState& st, WriterCounters& delta) {
  // Each stream's file, looked up once for the batch.
  std::array<LineFile*, kEpisodeStreams.size()> files{};
  std::array<LineFile::Tally, kEpisodeStreams.size()> tallies{};
  for (std::size_t i = 0; i < kEpisodeStreams.size(); ++i) {
    auto it = st.streams.find(std::string_view(kEpisodeStreams[i]));
    if (it != st.streams.end()) files[i] = &it->second;
  }
  std::size_t at = 0;
  for (const recorder_msg::RowBatch::Span& row : m.rows) {
    const std::string_view line(m.bytes.data() + at, row.size);
    at += row.size;
    LineFile* file = row.stream < files.size() ? files[row.stream] : nullptr;
    if (file == nullptr) {
      delta.rows_without_stream += 1;
      continue;
    }
    file->append(line, tallies[row.stream], delta.write_errors);
  }
  for (std::size_t i = 0; i < kEpisodeStreams.size(); ++i)
    count_stream(kEpisodeStreams[i], tallies[i], delta);
}

void handle(recorder_msg::Event& m, WriterState& st, WriterCounters& delta) {
  append_log_line(st, st.events, m.line, delta.events_lost, delta);
}

void handle(recorder_msg::Metrics& m, WriterState& st, WriterCounters& delta) {
  append_log_line(st, st.metrics, m.line, delta.metrics_lost, delta);
}

// What became of one image: encoded (or needing no encoding), its camera folder made
// by this image, its file in place.
struct ImageOutcome {
  bool encoded = false;
  bool made_folder = false;
  bool written = false;
  // Why the file was not written (0: it was, or the encoding failed), and where.
  int os_error = 0;
  std::filesystem::path file;
};

// Encodes an image (when it comes with an encoder) and writes its file whole or not at
// all: a full disk leaves no cut or empty image behind. Touches no writer state, so the
// images of one batch can be stored side by side. An image of an episode whose folder was
// refused (`refused_folder`) is lost and counted, never written.
ImageOutcome put_image(recorder_msg::Image& m, bool refused_folder) noexcept {
  ImageOutcome out;
  if (refused_folder) {
    m.encode = nullptr;
    out.encoded = true;
    out.os_error = EEXIST;
    out.file = m.dir;
    return out;
  }
  try {
    const std::vector<std::uint8_t>* jpeg = &m.jpeg;
    if (m.encode) {
      // Each thread that stores images encodes into a buffer of its own, kept from image to
      // image: a picture's JPEG bytes are not allocated and let go again each time.
      thread_local std::vector<std::uint8_t> encoded;
      const bool made = m.encode(encoded);
      m.encode = nullptr;  // the pictures it holds are let go
      if (!made) return out;
      jpeg = &encoded;
    }
    out.encoded = true;
    const std::filesystem::path folder = m.dir / ("cam_" + m.label);
    std::error_code ec;
    // Only the camera's folder: an episode folder removed meanwhile is not made again.
    out.made_folder = std::filesystem::create_directory(folder, ec);
    if (ec) {
      out.os_error = ec.value();
      out.file = folder;
      return out;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
    out.file = folder / frame_file_name(m.frame_id);
    out.os_error = write_whole(out.file, bytes, false);
    out.written = out.os_error == 0;
  } catch (...) {
    // An encoder that threw, or no memory for a path: the image is lost and counted.
  }
  return out;
}

// Counts a stored image and notes what the next sync point has to sync.
void account_image(const recorder_msg::Image& m, const ImageOutcome& out, WriterState& st,
                   WriterCounters& delta) {
  if (out.made_folder) st.dirty_dirs.insert(m.dir);
  if (!out.encoded) delta.image_encode_failures += 1;
  if (!out.written) {
    if (out.os_error != 0) st.shared.note_failure("write", out.file, out.os_error);
    delta.image_write_failures += 1;
    st.shared.add_image_failure(m.label);
    st.image_failures_by_episode[m.dir][m.label] += 1;
    return;
  }
  std::filesystem::path folder = m.dir / ("cam_" + m.label);
  st.unsynced_images_in = folder;
  st.dirty_dirs.insert(std::move(folder));
}

// The writer's image helpers: the images of one batch are encoded and written side by
// side while the writer goes on with rows; the writer takes what is left when it has to
// wait for the batch. Helpers are started when a batch first needs them (a helper that
// cannot be started leaves its share to the others; with none the writer stores the
// batch itself) and are joined on destruction.
class ImageEncoders {
 public:
  struct Job {
    recorder_msg::Image* image = nullptr;
    ImageOutcome outcome;
    bool refused_folder = false;
  };

  explicit ImageEncoders(std::uint32_t encoders) : helpers_wanted_(encoders - 1) {
    helpers_.reserve(helpers_wanted_);  // so that keeping a started helper cannot fail
  }
  ImageEncoders(const ImageEncoders&) = delete;
  ImageEncoders& operator=(const ImageEncoders&) = delete;
  ~ImageEncoders() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : helpers_) t.join();
  }

  std::size_t batch_size() const noexcept { return helpers_wanted_ + 1; }

  // Starts storing every job's image on the helpers and returns; the jobs must stay in
  // place until `finish` returns. Without helpers the jobs are run here and now.
  void start(std::span<Job> jobs) {
    start_helpers();
    if (helpers_.empty()) {
      for (Job& j : jobs) j.outcome = put_image(*j.image, j.refused_folder);
      return;
    }
    {
      std::lock_guard lock(mu_);
      jobs_ = jobs;
      next_ = 0;
      done_ = 0;
    }
    active_ = true;
    work_.notify_all();
  }

  // Waits until every job of the started batch is done, running any not yet taken here.
  void finish() {
    if (!active_) return;
    std::unique_lock lock(mu_);
    run_jobs(lock);
    finished_.wait(lock, [&] { return done_ == jobs_.size(); });
    jobs_ = {};
    active_ = false;
  }

 private:
  void start_helpers() {
    while (helpers_.size() < helpers_wanted_ && !start_failed_) {
      auto t = start_named_thread("teleop-rec-jpeg", [this] { helper_loop(); });
      if (!t.ok()) {
        start_failed_ = true;
        TLOG_WARN(kRecorderWriterLogTarget,
                  "an image encoder thread could not be started ({}); {} encode",
                  t.error().message(), helpers_.size() + 1);
        break;
      }
      helpers_.push_back(std::move(t).value());
    }
  }

  // Takes and runs jobs until none is left to take (the lock is held between jobs).
  void run_jobs(std::unique_lock<std::mutex>& lock) {
    while (next_ < jobs_.size()) {
      Job& job = jobs_[next_++];
      lock.unlock();
      job.outcome = put_image(*job.image, job.refused_folder);
      lock.lock();
      if (++done_ == jobs_.size()) finished_.notify_one();
    }
  }

  void helper_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || next_ < jobs_.size(); });
      if (stopping_) return;
      run_jobs(lock);
    }
  }

  const std::uint32_t helpers_wanted_;
  std::vector<std::thread> helpers_;
  bool start_failed_ = false;
  std::mutex mu_;
  std::condition_variable work_;      // a batch to store, or the end
  std::condition_variable finished_;  // every job of the batch is done
  std::span<Job> jobs_;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  bool stopping_ = false;
  bool active_ = false;  // a started batch not yet finished (the writer's own flag)
};

void handle(recorder_msg::Image& m, WriterState& st, WriterCounters& delta) {
  account_image(m, put_image(m, refused(st, m.dir)), st, delta);
}

void handle(recorder_msg::Shadow& m, WriterState& st, WriterCounters& delta) {
  if (refused(st, m.dir)) {
    delta.write_errors += 1;
    return;
  }
  const std::filesystem::path path = m.dir / "shadow-commands.jsonl";
  const int fd = open_file(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) {
    st.shared.note_failure("open", path, errno);
    delta.write_errors += 1;
    return;
  }
  LineFile file(fd, path, &st.shared);
  LineFile::Tally tally;
  file.append(m.line, tally, delta.write_errors);
  file.close(tally, delta.write_errors, false);
  delta.shadow_rows += tally.written - tally.lost;
}

// The episode's images are stored before this (see the loop). Its streams are flushed and
// handed to the syncer, which syncs them, the images and the folders, and then writes the
// summary `render` makes from what reached the disk.
void handle(recorder_msg::CloseEpisode& m, WriterState& st, WriterCounters& delta) {
  SyncJob job;
  for (auto& [name, file] : st.streams) {
    LineFile::Tally tally;
    const int fd = file.release(tally, delta.write_errors);
    count_stream(name, tally, delta);
    if (fd >= 0) job.files_to_close.push_back({fd, file.path()});
  }
  st.streams.clear();
  const std::filesystem::path dir = m.summary_path.parent_path();
  job.images_in = std::exchange(st.unsynced_images_in, std::nullopt);
  job.dirs = std::exchange(st.dirty_dirs, {});
  // A refused folder keeps what it held: its own summary is not written over.
  if (refused(st, dir)) {
    delta.write_errors += 1;
    fail_summary(st.shared, m.summary_path);
  } else {
    SyncJob::Summary summary{m.summary_path, std::move(m.summary), std::move(m.render), {}};
    if (summary.render) {
      st.shared.add_counters(delta);
      delta = WriterCounters{};
      summary.facts.counters = st.shared.counters_snapshot();
      if (auto it = st.image_failures_by_episode.find(dir);
          it != st.image_failures_by_episode.end()) {
        summary.facts.image_failures = std::move(it->second);
        st.image_failures_by_episode.erase(it);
      }
    }
    job.summary = std::move(summary);
  }
  job.dirs.insert(dir);
  st.syncer->hand(std::move(job));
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

bool recorder_msg::RowBatch::add(std::size_t stream, std::string_view line) noexcept {
  if (line.size() >= UINT32_MAX) return false;
  try {
    rows.push_back(
        Span{static_cast<std::uint32_t>(line.size()), static_cast<std::uint32_t>(stream)});
  } catch (...) {
    return false;
  }
  try {
    bytes.append(line);
  } catch (...) {
    rows.pop_back();
    return false;
  }
  return true;
}

std::array<std::uint64_t, kEpisodeStreams.size()> recorder_msg::RowBatch::rows_per_stream()
    const noexcept {
  std::array<std::uint64_t, kEpisodeStreams.size()> n{};
  for (const Span& row : rows) {
    if (row.stream < n.size()) ++n[row.stream];
  }
  return n;
}

bool RecorderQueues::add_row(std::size_t stream, std::string_view line) noexcept {
  try {
    auto* batch =
        row_queue.empty() ? nullptr : std::get_if<recorder_msg::RowBatch>(&row_queue.back());
    if (batch == nullptr ||
        (!batch->rows.empty() && batch->bytes.size() + line.size() > kRowBatchBytes)) {
      if (spare_batches.empty()) {
        recorder_msg::RowBatch fresh;
        fresh.bytes.reserve(std::max(kRowBatchBytes, line.size()));
        row_queue.emplace_back(std::move(fresh));
      } else {
        row_queue.emplace_back(std::move(spare_batches.back()));
        spare_batches.pop_back();
      }
      ++row_batches;
      batch = &std::get<recorder_msg::RowBatch>(row_queue.back());
    }
    if (!batch->add(stream, line)) return false;
    ++batched_rows;
    batched_bytes += line.size();
    return true;
  } catch (...) {
    // No memory for a new batch.
    return false;
  }
}

void RecorderQueues::give_back(recorder_msg::RowBatch&& batch) noexcept {
  if (spare_batches.size() >= spare_limit || batch.bytes.capacity() > kSpareRowBatchRoom) return;
  try {
    batch.clear();
    spare_batches.push_back(std::move(batch));
  } catch (...) {
    // Not kept: a later batch makes its own buffers.
  }
}

void RecorderQueues::prepare_batches(std::size_t count) noexcept {
  try {
    spare_batches.reserve(count);
    while (spare_batches.size() < count) {
      recorder_msg::RowBatch batch;
      // Written once so that its pages are there before the first row needs them.
      batch.bytes.resize(kRowBatchBytes, '\0');
      batch.rows.resize(kRowBatchBytes / 64);
      batch.clear();
      spare_batches.push_back(std::move(batch));
    }
  } catch (...) {
    // Fewer batches made up front; the rest are made when needed.
  }
  spare_limit = std::max(spare_limit, spare_batches.size());
}

RecorderMessage RecorderQueues::pop_row_message() {
  RecorderMessage m = std::move(row_queue.front());
  row_queue.pop_front();
  if (const auto* batch = std::get_if<recorder_msg::RowBatch>(&m)) {
    row_batches -= std::min<std::uint64_t>(row_batches, 1);
    batched_rows -= std::min(batched_rows, batch->total_rows());
    batched_bytes -= std::min<std::uint64_t>(batched_bytes, batch->bytes.size());
    rows_in_a_row += batch->total_rows();
  } else {
    if (std::holds_alternative<recorder_msg::OpenEpisode>(m))
      opens_queued -= std::min<std::uint64_t>(opens_queued, 1);
    ++rows_in_a_row;
  }
  return m;
}

std::optional<RecorderMessage> RecorderQueues::take_next() {
  if (opens_queued > 0 && !row_queue.empty()) return pop_row_message();
  if (rows_in_a_row < kRowsBetweenImages && !row_queue.empty()) return pop_row_message();
  rows_in_a_row = 0;
  if (!image_queue.empty()) {
    RecorderMessage m = std::move(image_queue.front());
    image_queue.pop_front();
    return m;
  }
  if (!row_queue.empty()) return pop_row_message();
  return std::nullopt;
}

void RecorderShared::add_counters(const WriterCounters& d) noexcept {
  const auto add = [](std::atomic<std::uint64_t>& to, std::uint64_t n) {
    if (n != 0) to.fetch_add(n, std::memory_order_relaxed);
  };
  add(rows_written_, d.rows_written);
  for (std::size_t i = 0; i < d.rows_lost.size(); ++i) {
    // Lost rows were counted as written when they entered their buffer.
    if (d.rows_lost[i] == 0) continue;
    rows_written_.fetch_sub(d.rows_lost[i], std::memory_order_relaxed);
    add(rows_lost_[i], d.rows_lost[i]);
  }
  add(write_errors_, d.write_errors);
  add(rows_without_stream_, d.rows_without_stream);
  add(image_write_failures_, d.image_write_failures);
  add(shadow_rows_, d.shadow_rows);
  add(image_encode_failures_, d.image_encode_failures);
  add(events_lost_, d.events_lost);
  add(metrics_lost_, d.metrics_lost);
}

WriterCounters RecorderShared::counters_snapshot() const noexcept {
  WriterCounters c;
  c.rows_written = rows_written_.load(std::memory_order_relaxed);
  c.write_errors = write_errors_.load(std::memory_order_relaxed);
  c.rows_without_stream = rows_without_stream_.load(std::memory_order_relaxed);
  c.image_write_failures = image_write_failures_.load(std::memory_order_relaxed);
  c.shadow_rows = shadow_rows_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < c.rows_lost.size(); ++i)
    c.rows_lost[i] = rows_lost_[i].load(std::memory_order_relaxed);
  c.image_encode_failures = image_encode_failures_.load(std::memory_order_relaxed);
  c.events_lost = events_lost_.load(std::memory_order_relaxed);
  c.metrics_lost = metrics_lost_.load(std::memory_order_relaxed);
  return c;
}

void RecorderShared::add_image_failure(std::string_view label) {
  (void)image_failures_by_label_.with([&](auto& failures) {
    auto it = failures.find(label);
    if (it == failures.end()) it = failures.emplace(std::string(label), 0).first;
    it->second += 1;
  });
}

void RecorderShared::note_failure(std::string_view doing, const std::filesystem::path& file,
                                  int os_error) {
  if (first_failure_.with([](const auto& f) { return f.has_value(); }).value_or(true)) return;
  note_failure(
      episode_of(file) +
      recorder_os_error(std::string("cannot ") + std::string(doing) + " " + file.string(), os_error)
          .message());
}

void RecorderShared::note_failure(std::string text) {
  const bool first = first_failure_
                         .with([&](std::optional<std::string>& f) {
                           if (f) return false;
                           f = text;
                           return true;
                         })
                         .value_or(false);
  if (first) TLOG_ERROR(kRecorderWriterLogTarget, "the recording lost data: {}", text);
}

std::optional<std::string> RecorderShared::first_failure() const {
  return first_failure_.with([](const auto& f) { return f; }).value_or(std::nullopt);
}

std::map<std::string, std::uint64_t, std::less<>> RecorderShared::image_failures_by_label() const {
  return image_failures_by_label_.with([](const auto& failures) { return failures; })
      .value_or(std::map<std::string, std::uint64_t, std::less<>>{});
}

void recorder_writer_loop(std::filesystem::path events_path, std::filesystem::path metrics_path,
                          std::shared_ptr<RecorderShared> shared) noexcept {
  try {
    WriterState st{*shared, open_log(events_path, *shared), open_log(metrics_path, *shared)};
    // Declared after the state, whose logs it syncs, so that it ends first.
    Syncer syncer(*shared);
    st.syncer = &syncer;
    // The newest drain ticket handed to the syncer.
    std::uint64_t handed = 0;

    // The batch of images being stored beside the writer. Declared before the helpers,
    // so that they are joined before it goes.
    std::vector<RecorderMessage> batch;
    std::vector<ImageEncoders::Job> jobs;
    ImageEncoders encoders(shared->image_encoders);
    // Images taken with the first of a batch, under the queue lock.
    std::vector<RecorderMessage> batch_more;
    batch.reserve(encoders.batch_size());
    batch_more.reserve(encoders.batch_size());
    jobs.reserve(encoders.batch_size());
    // Waits for the batch being stored and counts its images.
    const auto settle_batch = [&] {
      if (batch.empty()) return;
      encoders.finish();
      WriterCounters delta;
      for (const auto& job : jobs) account_image(*job.image, job.outcome, st, delta);
      shared->add_counters(delta);
      jobs.clear();
      batch.clear();
    };

    // Stores every image of the episode in `dir` that still waits in the image queue (an
    // episode's images are all queued before its close), batch by batch: its summary then
    // counts what reached the disk.
    const auto store_episode_images = [&](const std::filesystem::path& dir) {
      std::vector<RecorderMessage> waiting;
      (void)shared->queue.with([&](RecorderQueues& q) {
        std::deque<RecorderMessage> others;
        for (auto& m : q.image_queue) {
          if (std::get<recorder_msg::Image>(m).dir == dir) {
            waiting.push_back(std::move(m));
          } else {
            others.push_back(std::move(m));
          }
        }
        q.image_queue.swap(others);
      });
      if (waiting.empty()) return;
      shared->wake.notify_all();  // room in the image queue
      for (std::size_t i = 0; i < waiting.size(); i += encoders.batch_size()) {
        const std::size_t end = std::min(waiting.size(), i + encoders.batch_size());
        for (std::size_t k = i; k < end; ++k) batch.push_back(std::move(waiting[k]));
        for (auto& m : batch) {
          auto& image = std::get<recorder_msg::Image>(m);
          jobs.push_back({&image, {}, refused(st, image.dir)});
        }
        encoders.start(jobs);
        settle_batch();
      }
    };

    // Looks on the timer in a row that found the queues empty.
    int empty_rounds = 0;
    // The row batch written last, given back for reuse when the lock is next taken.
    std::optional<recorder_msg::RowBatch> spent;
    for (;;) {
      // One message per turn (or one batch of images that wait together): what has not
      // been taken still counts in the queue depth and against the queue bound.
      std::optional<RecorderMessage> message;
      std::uint64_t sync_to = 0;
      bool settle = false;
      auto taken = shared->queue.with_held([&](Guarded<RecorderQueues>::Held& q) {
        q->busy = false;
        if (spent) {
          q->give_back(std::move(*spent));
          spent.reset();
        }
        for (;;) {
          message = q->take_next();
          if (message) {
            q->busy = true;
            q->dozing = false;
            empty_rounds = 0;
            if (std::holds_alternative<recorder_msg::Image>(*message) &&
                encoders.batch_size() > 1) {
              // The images waiting behind it join its batch.
              batch_more.clear();
              while (batch_more.size() + 1 < encoders.batch_size() && !q->image_queue.empty()) {
                batch_more.push_back(std::move(q->image_queue.front()));
                q->image_queue.pop_front();
              }
            }
            return;
          }
          // Nothing to take: the batch being stored is counted before anything waits.
          if (!batch.empty()) {
            settle = true;
            return;
          }
          if (handed < q->sync_requested) {
            sync_to = q->sync_requested;
            return;
          }
          if (q->closed) return;
          if (q->dozing) {
            if (!q.wait_for(shared->wake, kIdleWait)) return;
            continue;
          }
          // On the timer: what producers queue meanwhile is taken as one batch.
          if (!q.wait_for(shared->wake, kWriterBatchWait)) return;
          if (q->idle() && ++empty_rounds >= kWriterDozeRounds) q->dozing = true;
        }
      });
      if (!taken.ok()) {
        TLOG_ERROR(kRecorderWriterLogTarget, "{}; the writer stops", taken.error().message());
        break;
      }
      if (settle) {
        settle_batch();
        continue;
      }
      WriterCounters delta;
      if (message) {
        // A structure message may be waiting for room.
        shared->wake.notify_one();
        // File work runs without any lock; the counters are atomics, so a reader of
        // the counters never waits for the disk. Rows go on while a batch of images is
        // stored; anything else waits for that batch first.
        if (std::holds_alternative<recorder_msg::Row>(*message)) {
          handle(std::get<recorder_msg::Row>(*message), st, delta);
        } else if (auto* rows = std::get_if<recorder_msg::RowBatch>(&*message)) {
          handle(*rows, st, delta);
          spent = std::move(*rows);
        } else if (std::holds_alternative<recorder_msg::Image>(*message) &&
                   encoders.batch_size() > 1) {
          settle_batch();
          batch.push_back(std::move(*message));
          for (auto& m : batch_more) batch.push_back(std::move(m));
          batch_more.clear();
          for (auto& m : batch) {
            auto& image = std::get<recorder_msg::Image>(m);
            jobs.push_back({&image, {}, refused(st, image.dir)});
          }
          encoders.start(jobs);
        } else {
          settle_batch();
          if (auto* close = std::get_if<recorder_msg::CloseEpisode>(&*message))
            store_episode_images(close->summary_path.parent_path());
          std::visit([&](auto& m) { handle(m, st, delta); }, *message);
        }
        shared->add_counters(delta);
        continue;
      }
      if (sync_to == 0) break;  // closed, and both queues are empty
      syncer.hand(sync_job_for(st, delta, sync_to));
      handed = sync_to;
      shared->add_counters(delta);
    }

    settle_batch();
    syncer.finish();
    WriterCounters delta;
    close_streams(st, delta);
    for (auto* log : {&st.events, &st.metrics}) {
      LineFile::Tally ignored;
      if (*log) (*log)->close(ignored, delta.write_errors, true);
    }
    sync_images(st, delta);
    sync_dirty_dirs(st);
    shared->add_counters(delta);
  } catch (...) {
    // A failure inside the writer ends the thread; the owner joins it and goes on.
  }
  shared->writer_ended.store(true);
  shared->drained.notify_all();
}

Status<RecorderError> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return err(recorder_os_error("cannot create " + path.string(), errno));
  int error = write_all(fd, bytes).error;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  const int close_rc = ::close(fd);
  if (error == 0 && close_rc != 0 && errno != EINTR) error = errno;
  if (error != 0) return err(recorder_os_error("cannot write " + path.string(), error));
  return ok_unit;
}

Status<RecorderError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (const int error = write_whole(path, bytes); error != 0)
    return err(recorder_os_error("cannot write " + path.string(), error));
  sync_path(path.parent_path());
  return ok_unit;
}

void sync_path(const std::filesystem::path& path) noexcept {
  const int fd = open_file(path, O_RDONLY);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

}  // namespace teleop

// A recording process killed with SIGKILL, and one whose files may not grow.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/record/recorder.hpp"
#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"

namespace teleop::recorder_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr int kEarlierRows = 40;
constexpr int kCurrentRows = 3000;
constexpr int kFlushedBeforeKill = 2000;

AppliedRow applied_row(std::int32_t seq) {
  AppliedRow r;
  r.applied_seq = seq;
  r.applied_mono = seq * 0.001;
  r.applied_ts = 1700000000000.0 + seq;
  r.write_ok = true;
  r.action = {{"j1", 0.125 * seq}, {"j2", -0.5}};
  r.target = r.action;
  return r;
}

// The child: records one complete episode, then a second one that it never ends.
// Once enough rows of the second one reached the file it tells the parent and waits
// to be killed.
[[noreturn]] void record_until_killed(const fs::path& root, int ready_fd) {
  const RobotDescriptor d = testing::two_joint_arm("crash");
  EpisodeRecorderConfig cfg;
  cfg.root = root;
  cfg.row_queue_capacity = 100000;
  auto started = EpisodeRecorder::start(cfg, d, SafetyConfig{}, std::string("crash"), 1700000000.0);
  if (!started.ok()) ::_exit(10);
  EpisodeRecorder rec = std::move(started).value();

  if (!rec.start_episode("first", std::string("ep-1"), std::nullopt, 1700000000.0).ok())
    ::_exit(11);
  for (int i = 0; i < kEarlierRows; ++i) rec.record_applied(applied_row(i));
  rec.end_episode(true, 1700000001.0);

  if (!rec.start_episode("second", std::string("ep-2"), std::nullopt, 1700000002.0).ok())
    ::_exit(12);
  for (int i = 0; i < kCurrentRows; ++i) rec.record_applied(applied_row(i));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rec.counters().rows_written <
         static_cast<std::uint64_t>(kEarlierRows + kFlushedBeforeKill)) {
    if (std::chrono::steady_clock::now() > deadline) ::_exit(13);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const char ready = 'r';
  if (::write(ready_fd, &ready, 1) != 1) ::_exit(14);
  for (;;) ::pause();
}

// Complete lines of a stream file; `tail_ok` is false when the file ends inside a line.
std::vector<Json> complete_rows(const fs::path& p, bool& tail_ok) {
  const std::string text = read_file(p);
  tail_ok = text.empty() || text.back() == '\n';
  std::vector<Json> rows;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto row = read_json(std::string_view(text).substr(pos, nl - pos));
    EXPECT_TRUE(row.ok()) << "unreadable line " << rows.size();
    if (row.ok()) rows.push_back(std::move(row).value());
  }
  return rows;
}

TEST(RecorderCrash, KilledMidEpisodeLeavesEarlierEpisodesComplete) {
  const testing::TempDir tmp("recorder-crash");
  const fs::path& root = tmp.path();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    record_until_killed(root, fds[1]);
  }
  ::close(fds[1]);
  pollfd pfd{fds[0], POLLIN, 0};
  const int ready = ::poll(&pfd, 1, 60000);
  char byte = 0;
  const bool got = ready == 1 && ::read(fds[0], &byte, 1) == 1;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ASSERT_TRUE(got) << "child exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  const fs::path episodes = root / "crash" / "episodes";
  // The earlier episode is complete: summary, every row, the boundary events.
  auto summary = read_json(read_file(episodes / "ep-1" / "episode.json"));
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary.value()["counts"]["applied"], kEarlierRows);
  EXPECT_EQ(summary.value()["success"], true);
  bool tail_ok = false;
  const auto first = complete_rows(episodes / "ep-1" / "applied.jsonl", tail_ok);
  EXPECT_TRUE(tail_ok);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kEarlierRows));
  for (int i = 0; i < kEarlierRows; ++i) EXPECT_EQ(first[i]["applied_seq"], i);

  // The current one has no summary, and its stream reads back as an unbroken prefix
  // of what was recorded, at least up to the rows reported written less the one
  // 8192-byte buffer those may still have been in (a row is longer than 100 bytes).
  EXPECT_FALSE(fs::exists(episodes / "ep-2" / "episode.json"));
  EXPECT_TRUE(fs::exists(episodes / "ep-2" / "manifest.json"));
  // Its writer was still writing when the kill came, and a kill that lands inside the
  // kernel's copy of a write ends that write short, a page into it: the file may end inside
  // its last line (the complete lines before it are what counts).
  const auto current = complete_rows(episodes / "ep-2" / "applied.jsonl", tail_ok);
  EXPECT_GE(current.size() + 8192 / 100, static_cast<std::size_t>(kFlushedBeforeKill));
  EXPECT_LE(current.size(), static_cast<std::size_t>(kCurrentRows));
  for (std::size_t i = 0; i < current.size(); ++i) ASSERT_EQ(current[i]["applied_seq"], i);

  std::ifstream events(root / "crash" / "events.jsonl");
  std::vector<std::string> kinds;
  for (std::string line; std::getline(events, line);) {
    auto e = read_json(line);
    ASSERT_TRUE(e.ok()) << line;
    kinds.push_back(e.value()["kind"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"episode_start", "episode_end", "episode_start"}));
}

// Runs `body` in a child process and returns its wait status.
template <class Body>
int run_in_child(Body body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return status;
}

ImageRow small_image(std::string label, std::uint32_t frame, std::size_t size) {
  ImageRow r;
  r.label = std::move(label);
  r.frame_id = frame;
  r.jpeg.assign(size, static_cast<std::uint8_t>(frame));
  return r;
}

// SIGKILL the moment the close reports the episode on disk (or stop returns): it is kept.
TEST(RecorderCrash, KilledRightAfterTheEpisodeClosedKeepsIt) {
  enum class Close { EndEpisode, Stop };
  for (const Close close : {Close::EndEpisode, Close::Stop}) {
    SCOPED_TRACE(close == Close::EndEpisode ? "end_episode" : "stop");
    const testing::TempDir tmp("recorder-crash");
    const int status = run_in_child([&] {
      EpisodeRecorderConfig cfg;
      cfg.root = tmp.path();
      auto started = EpisodeRecorder::start(cfg, testing::two_joint_arm("crash"), SafetyConfig{},
                                            std::string("crash"), 1700000000.0);
      if (!started.ok()) ::_exit(10);
      EpisodeRecorder rec = std::move(started).value();
      if (!rec.start_episode("t", std::string("ep"), std::nullopt, 1700000000.0).ok()) ::_exit(11);
      for (int i = 0; i < 20; ++i) rec.record_applied(applied_row(i));
      rec.record_image(small_image("front", 1, 500));
      if (close == Close::EndEpisode) {
        rec.end_episode(true, 1700000001.0);
        if (!rec.last_close() || !rec.last_close()->wait_for(10.0).ok()) ::_exit(12);
      } else {
        rec.stop(1700000001.0);
      }
      ::kill(::getpid(), SIGKILL);
      ::pause();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    const fs::path ep = tmp.path() / "crash" / "episodes" / "ep";
    auto summary = read_json(read_file(ep / "episode.json"));
    ASSERT_TRUE(summary.ok()) << "episode.json: " << read_file(ep / "episode.json");
    EXPECT_EQ(summary.value()["counts"]["applied"], 20);
    EXPECT_EQ(summary.value()["counts"]["images"], 1);
    bool tail_ok = false;
    EXPECT_EQ(complete_rows(ep / "applied.jsonl", tail_ok).size(), 20u);
    EXPECT_TRUE(tail_ok);
    EXPECT_EQ(read_file(ep / "cam_front" / "00000001.jpg").size(), 500u);
    const auto events = complete_rows(tmp.path() / "crash" / "events.jsonl", tail_ok);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["kind"], "episode_end");
  }
}

// A disk that takes no more than `limit` bytes per file (RLIMIT_FSIZE in a child
// process): every file is whole or absent, and what was lost is counted.
TEST(RecorderCrash, FilesThatCannotGrowAreWholeOrAbsentAndLossesCounted) {
  const struct {
    rlim_t limit;
    bool whole_files_fit;  // the manifest copy and the summary
  } cases[] = {
      {600, false}, {6000, true},  // the stream is cut inside its first buffer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const testing::TempDir tmp("recorder-full");
    const fs::path report_path = tmp.path() / "report.json";
    const fs::path root = tmp.path() / "root";
    const int status = run_in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit original{};
      ::getrlimit(RLIMIT_FSIZE, &original);
      const auto limit_files = [&](rlim_t limit) {
        rlimit r = original;
        r.rlim_cur = limit;
        return ::setrlimit(RLIMIT_FSIZE, &r) == 0;
      };
      EpisodeRecorderConfig cfg;
      cfg.root = root;
      Json report = Json::object();
      // The session manifest itself does not fit: the start fails with the reason.
      if (!limit_files(100)) ::_exit(20);
      auto refused = EpisodeRecorder::start(cfg, testing::two_joint_arm("full"), SafetyConfig{},
                                            std::string("early"), 1700000000.0);
      report["start_error"] = refused.ok() ? 0 : refused.error().os_error;
      if (!limit_files(original.rlim_cur)) ::_exit(21);

      auto started = EpisodeRecorder::start(cfg, testing::two_joint_arm("full"), SafetyConfig{},
                                            std::string("full"), 1700000000.0);
      if (!started.ok()) ::_exit(22);
      EpisodeRecorder rec = std::move(started).value();
      if (!limit_files(c.limit)) ::_exit(23);
      if (!rec.start_episode("t", std::string("ep"), std::nullopt, 1700000000.0).ok()) ::_exit(24);
      for (int i = 0; i < 80; ++i) rec.record_applied(applied_row(i));
      rec.record_image(small_image("small", 1, 64));
      rec.record_image(small_image("large", 1, 8000));
      for (int i = 0; i < 40; ++i) {
        rec.record_event("note", Json{{"i", i}}, 1700000000.0 + i);
        rec.record_metrics(Json{{"i", i}}, 1700000000.0 + i);
      }
      const auto closed = rec.close_episode(true, 1700000001.0);
      rec.stop(1700000002.0);
      if (!limit_files(original.rlim_cur)) ::_exit(25);

      const RecorderCounters counters = rec.counters();
      report["closed_ok"] = closed.ok();
      report["rows_written"] = counters.rows_written;
      report["write_errors"] = counters.write_errors;
      report["images"] = rec.counts().at("images");
      Json dropped = Json::object();
      for (const auto& [name, n] : counters.dropped) dropped[name] = n;
      report["dropped"] = dropped;
      std::ofstream(report_path) << write_json(report);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto parsed = read_json(read_file(report_path));
    ASSERT_TRUE(parsed.ok());
    const Json report = parsed.value();

    EXPECT_EQ(report["start_error"], EFBIG);
    EXPECT_FALSE(fs::exists(root / "early" / "manifest.json"));

    // Every file is whole: no temporary or empty file, every line file ends with a
    // whole line and every line and JSON file reads back.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const fs::path& p = e.path();
      EXPECT_NE(p.extension(), ".tmp") << p;
      if (p.extension() == ".jsonl") {
        bool tail_ok = false;
        (void)complete_rows(p, tail_ok);
        EXPECT_TRUE(tail_ok) << p;
      } else {
        EXPECT_GT(e.file_size(), 0u) << p;
      }
      if (p.extension() == ".json") {
        EXPECT_TRUE(read_json(read_file(p)).ok()) << p;
      }
    }

    // Rows: the report claims exactly the rows on disk, and the rest are dropped.
    // Rows lost on the way leave a gap; those on disk keep their order.
    const fs::path ep = root / "full" / "episodes" / "ep";
    bool tail_ok = false;
    const auto rows = complete_rows(ep / "applied.jsonl", tail_ok);
    EXPECT_LT(rows.size(), 80u);
    EXPECT_EQ(report["rows_written"], rows.size());
    EXPECT_EQ(report["dropped"]["applied"], 80 - rows.size());
    for (std::size_t i = 1; i < rows.size(); ++i)
      EXPECT_LT(rows[i - 1]["applied_seq"], rows[i]["applied_seq"]);

    // Images: the one that fits is there, the other is counted lost.
    EXPECT_EQ(read_file(ep / "cam_small" / "00000001.jpg").size(), 64u);
    EXPECT_FALSE(fs::exists(ep / "cam_large" / "00000001.jpg"));
    EXPECT_EQ(report["images"], 1);
    EXPECT_EQ(report["dropped"]["images"], 1);

    // Events and metrics that did not fit are counted (the episode's boundary
    // events and 40 of each).
    const auto dropped_of = [&](const char* name) -> std::uint64_t {
      return report["dropped"].contains(name) ? report["dropped"][name].get<std::uint64_t>() : 0;
    };
    EXPECT_EQ(dropped_of("events"),
              42 - complete_rows(root / "full" / "events.jsonl", tail_ok).size());
    EXPECT_EQ(dropped_of("metrics"),
              40 - complete_rows(root / "full" / "metrics.jsonl", tail_ok).size());
    EXPECT_GT(report["write_errors"].get<std::uint64_t>(), 0u);

    EXPECT_EQ(fs::exists(ep / "episode.json"), c.whole_files_fit);
    EXPECT_EQ(fs::exists(ep / "manifest.json"), c.whole_files_fit);
    EXPECT_EQ(report["closed_ok"], c.whole_files_fit);
  }
}

}  // namespace
}  // namespace teleop::recorder_crash_test

// A recording process killed with SIGKILL in the middle of an episode.
#include <poll.h>
#include <signal.h>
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

namespace teleop {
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
  // of what was recorded, at least up to the rows reported written.
  EXPECT_FALSE(fs::exists(episodes / "ep-2" / "episode.json"));
  EXPECT_TRUE(fs::exists(episodes / "ep-2" / "manifest.json"));
  const auto current = complete_rows(episodes / "ep-2" / "applied.jsonl", tail_ok);
  EXPECT_TRUE(tail_ok);
  EXPECT_GE(current.size(), static_cast<std::size_t>(kFlushedBeforeKill));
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

}  // namespace
}  // namespace teleop

// The teleop-session program run as a user runs it: its time, its signals, its options
// and the recording it leaves behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProgram = TELEOP_SESSION_PROGRAM;
// What a run may take beyond its --seconds for closing the recording, on a loaded
// machine under the sanitizers, as the run reports it from its start.
constexpr double kWindDownSlack = 3.9;
// How far the run may overrun its --seconds before it winds down (the last control
// period and episode end; a run that took the default length, 6 s, fails).
#if defined(__SANITIZE_THREAD__)
constexpr double kRunOverrun = 2.0;  // ThreadSanitizer's roles run several times slower
#else
constexpr double kRunOverrun = 0.5;
#endif
// The timed run's length, set-up included, for three episodes. Under ThreadSanitizer
// starting and ending an episode takes about 0.3 s, and three of them do not fit into 2 s;
// a loaded machine under the other sanitizers left room for only two of them in 2 s. Either
// length differs from the default (6 s), so a run that ignored --seconds still fails.
#if defined(__SANITIZE_THREAD__)
constexpr double kTimedRunSeconds = 8.0;
constexpr const char* kTimedRunText = "8";
#else
constexpr double kTimedRunSeconds = 4.0;
constexpr const char* kTimedRunText = "4";
#endif
constexpr const char* kStreams[] = {"observations", "commands", "applied", "actions", "states"};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A started teleop-session process, its output going to files in `dir`.
class Program {
 public:
  // Standard output goes to `stdout_fd` when one is given (a terminal), else to a file.
  // With a `launcher` (a command found on PATH, with its own arguments) the program is
  // started through it: the launcher's argv, then the program's.
  Program(const fs::path& dir, const std::vector<std::string>& args, int stdout_fd = -1,
          const std::vector<std::string>& launcher = {})
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    std::vector<std::string> argv_text = launcher;
    argv_text.push_back(kProgram);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    started_ = Clock::now();
    started_wall_ = wall_now();
    if (posix_spawnp(&pid_, argv_text.front().c_str(), &actions, nullptr, argv.data(), environ) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code once the program ends within `limit` (a signal's death counts as
  // 128 + signal); nullopt when it had to be killed.
  std::optional<int> wait(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ended_ = Clock::now();
        ended_wall_ = wall_now();
        break;
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  double seconds() const { return std::chrono::duration<double>(ended_ - started_).count(); }
  // Wall-clock seconds when it was started and when it ended, as the recording's
  // times are written.
  double started_wall() const { return started_wall_; }
  double ended_wall() const { return ended_wall_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  Clock::time_point started_, ended_;
  double started_wall_ = 0.0, ended_wall_ = 0.0;
};

// What the summary says about the recording.
struct Summary {
  fs::path follower_session, leader_session;
  std::vector<std::string> episodes;  // ids, in the order listed
  // "run R s of S s, then C s to close the recording": R and C, timed from the program's
  // start.
  std::optional<double> run_seconds, close_seconds;
};

Summary read_summary(const std::string& out) {
  Summary s;
  std::istringstream in(out);
  bool in_summary = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "summary") in_summary = true;
    if (!in_summary) continue;
    auto after = [&](std::string_view label) -> std::optional<std::string> {
      const auto at = line.find(label);
      if (at == std::string::npos) return std::nullopt;
      const auto from = line.find_first_not_of(' ', at + label.size());
      return from == std::string::npos ? "" : line.substr(from);
    };
    if (auto p = after("follower session")) s.follower_session = *p;
    if (auto p = after("leader session")) s.leader_session = *p;
    if (line.rfind("  run ", 0) == 0) {
      double run = 0.0, stated = 0.0, close = 0.0;
      if (std::sscanf(line.c_str(), " run %lf s of %lf s, then %lf s to close the recording", &run,
                      &stated, &close) == 3) {
        s.run_seconds = run;
        s.close_seconds = close;
      }
    }
    if (line.rfind("    episodes/", 0) == 0) {
      const auto id = line.substr(13);
      s.episodes.push_back(id.substr(0, id.find(' ')));
    }
  }
  return s;
}

// Checks one recording session against the recorder's layout: the session manifest
// and logs, and exactly `ids` as episode folders, each closed with its episode.json
// and holding its manifest copy and row streams with as many rows as the summary
// counts. Returns the episodes' summaries in the order of `ids`.
std::vector<Json> check_session(const fs::path& session, const std::vector<std::string>& ids) {
  std::vector<Json> summaries;
  SCOPED_TRACE(session.string());
  const std::string manifest = read_file(session / "manifest.json");
  EXPECT_TRUE(Json::parse(manifest, nullptr, false).is_object()) << "manifest.json";
  for (const char* log : {"events.jsonl", "metrics.jsonl"}) {
    EXPECT_TRUE(fs::is_regular_file(session / log)) << log;
    for (const auto& line : read_lines(session / log))
      EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded()) << log << ": " << line;
  }
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(session / "episodes"))
    folders.insert(e.path().filename().string());
  EXPECT_EQ(folders, std::set<std::string>(ids.begin(), ids.end()));

  for (const auto& id : ids) {
    SCOPED_TRACE("episode " + id);
    const fs::path ep = session / "episodes" / id;
    EXPECT_EQ(read_file(ep / "manifest.json"), manifest);
    const Json summary = Json::parse(read_file(ep / "episode.json"), nullptr, false);
    if (!summary.is_object()) {
      ADD_FAILURE() << "no readable episode.json";
      summaries.push_back(Json::object());
      continue;
    }
    EXPECT_EQ(summary.value("episode_id", ""), id);
    for (const char* stream : kStreams) {
      const fs::path file = ep / (std::string(stream) + ".jsonl");
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
      const auto lines = read_lines(file);
      for (const auto& line : lines)
        EXPECT_TRUE(Json::parse(line, nullptr, false).is_object()) << file << ": " << line;
      const auto counted = summary["counts"].value(stream, -1);
      const auto dropped = summary["dropped"].value(stream, -1);
      EXPECT_EQ(static_cast<long>(lines.size()), counted - dropped) << stream;
    }
    summaries.push_back(summary);
  }
  return summaries;
}

class TeleopSessionProgram : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (auto& c : name)
      if (c == '/') c = '-';
    dir_ =
        fs::temp_directory_path() / ("teleop-session-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    out_ = dir_ / "rec";
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Runs the program to its end; the exit code, or a failure when it overran `limit`.
  int run(Program& p, std::chrono::seconds limit = 60s) {
    EXPECT_TRUE(p.started());
    const auto code = p.wait(limit);
    EXPECT_TRUE(code.has_value()) << "still running after " << limit.count() << " s";
    return code.value_or(-1);
  }

  // True once the follower has an episode folder with rows in it.
  bool episode_open() const {
    std::error_code ec;
    for (const auto& s : fs::directory_iterator(out_ / "follower", ec))
      for (const auto& e : fs::directory_iterator(s.path() / "episodes", ec)) {
        std::error_code size_ec;
        const auto size = fs::file_size(e.path() / "applied.jsonl", size_ec);
        if (!size_ec && size > 0) return true;
      }
    return false;
  }

  fs::path dir_, out_;
};

// The run takes its stated time (set-up included) plus the wind-down, fits all its
// episodes in, and both sides' recordings hold exactly this run's episodes, in order.
TEST_F(TeleopSessionProgram, TimedRunRecordsEveryEpisodeInItsTime) {
  Program p(dir_,
            {"--out", out_.string(), "--seconds", kTimedRunText, "--episodes", "3", "--quiet"});
  ASSERT_EQ(run(p), 0) << p.err();
  EXPECT_GE(p.seconds(), kTimedRunSeconds - 0.05);

  // --quiet prints the summary alone; without --realtime it says the run had none.
  EXPECT_EQ(p.out().rfind("summary\n", 0), 0u) << p.out();
  EXPECT_NE(p.out().find("\n  real time           off (normal priority, memory not locked)\n"),
            std::string::npos)
      << p.out();
  const Summary s = read_summary(p.out());
  // The run's times count from the program's start: before that the process is being
  // loaded, which for a sanitized binary on a loaded machine was seen to take 1-6 s, so
  // the time seen from here is no measure of the run's. It cannot have been shorter than
  // the run says, though, and the episodes' own times (below) lie inside the run's length.
  ASSERT_TRUE(s.run_seconds && s.close_seconds) << p.out();
  EXPECT_GE(*s.run_seconds, kTimedRunSeconds - 0.05) << p.out();
  EXPECT_LT(*s.run_seconds, kTimedRunSeconds + kRunOverrun) << p.out();
  EXPECT_LT(*s.close_seconds, kWindDownSlack) << p.out();
  EXPECT_LE(*s.run_seconds + *s.close_seconds, p.seconds() + 0.01) << p.out();
  ASSERT_EQ(s.episodes.size(), 3u) << p.out();
  EXPECT_EQ(s.follower_session.parent_path(), fs::absolute(out_ / "follower")) << p.out();
  EXPECT_EQ(s.leader_session.parent_path(), fs::absolute(out_ / "leader")) << p.out();
  const auto follower = check_session(s.follower_session, s.episodes);
  check_session(s.leader_session, s.episodes);

  // In the order listed, none empty, all inside the program's life and the run's length.
  for (std::size_t i = 0; i < follower.size(); ++i) {
    SCOPED_TRACE(s.episodes[i]);
    const double begin = follower[i].value("started_at", 0.0);
    const double end = follower[i].value("ended_at", 0.0);
    EXPECT_GE(begin - p.started_wall(), 0.0);
    EXPECT_LE(end - p.ended_wall(), 0.0);
    EXPECT_GT(end - begin, 0.05);
    EXPECT_GT(follower[i]["counts"].value("observations", 0), 0);
    EXPECT_EQ(follower[i]["success"], true);
    if (i > 0) {
      EXPECT_GE(begin, follower[i - 1].value("ended_at", 0.0) - 1e-3);
    }
  }
  EXPECT_LE(follower.back().value("ended_at", 0.0) - follower.front().value("started_at", 0.0),
            kTimedRunSeconds);
  const Json manifest = Json::parse(read_file(s.follower_session / "manifest.json"));
  EXPECT_EQ(manifest.value("dataset_fps", 0), 30);
}

// A second run into the same folder lists its own episode only.
TEST_F(TeleopSessionProgram, SummaryListsOnlyThisRunsEpisodes) {
  // Seconds enough for two whole episodes on a busy machine (set-up under the sanitizers can
  // take seconds, and each episode ends with a sync).
  Program first(dir_, {"--out", out_.string(), "--seconds", "8", "--episodes", "2", "--quiet"});
  ASSERT_EQ(run(first), 0) << first.err();
  const Summary a = read_summary(first.out());
  ASSERT_EQ(a.episodes.size(), 2u) << first.out();

  fs::create_directories(dir_ / "second");
  Program second(dir_ / "second",
                 {"--out", out_.string(), "--seconds", "4", "--episodes", "1", "--quiet"});
  ASSERT_EQ(run(second), 0) << second.err();
  const Summary b = read_summary(second.out());
  ASSERT_EQ(b.episodes.size(), 1u) << second.out();
  EXPECT_EQ(std::count(a.episodes.begin(), a.episodes.end(), b.episodes[0]), 0);
  EXPECT_TRUE(fs::exists(b.follower_session / "episodes" / b.episodes[0] / "episode.json"));
  EXPECT_TRUE(fs::exists(b.leader_session / "episodes" / b.episodes[0] / "episode.json"));
}

// Below 30 Hz the arm is observed at its own control rate, never faster.
TEST_F(TeleopSessionProgram, ObservationRateFollowsASlowControlRate) {
  Program p(dir_,
            {"--out", out_.string(), "--seconds", "2", "--episodes", "1", "--hz", "5", "--quiet"});
  ASSERT_EQ(run(p), 0) << p.err();
  const Summary s = read_summary(p.out());
  ASSERT_EQ(s.episodes.size(), 1u) << p.out();
  const Json manifest = Json::parse(read_file(s.follower_session / "manifest.json"));
  EXPECT_EQ(manifest.value("dataset_fps", 0), 5);
  const auto rows =
      read_lines(s.follower_session / "episodes" / s.episodes[0] / "observations.jsonl");
  EXPECT_GT(rows.size(), 0u);
  EXPECT_LE(rows.size(), 2u * 5 + 1);
}

// Options joined to their values with '=' are read as the same options given apart.
TEST_F(TeleopSessionProgram, OptionsTakeJoinedValues) {
  Program p(dir_, {"--out=" + out_.string(), "--seconds=4", "--episodes=2", "--hz=5",
                   "--image-encoders=1", "--quiet"});
  ASSERT_EQ(run(p), 0) << p.err();
  const Summary s = read_summary(p.out());
  ASSERT_EQ(s.episodes.size(), 2u) << p.out();
  EXPECT_EQ(s.follower_session.parent_path(), fs::absolute(out_ / "follower")) << p.out();
  const Json manifest = Json::parse(read_file(s.follower_session / "manifest.json"));
  EXPECT_EQ(manifest.value("dataset_fps", 0), 5);  // observed at --hz=5
}

// More episodes than starting and ending them leaves time for: those that fit are
// recorded whole on both sides, the run says how many fit and fails.
TEST_F(TeleopSessionProgram, EpisodesThatDoNotFitFailTheRunSayingHowManyDid) {
  Program p(dir_, {"--out", out_.string(), "--seconds", "2", "--episodes", "1000", "--hz", "2000",
                   "--quiet"});
  ASSERT_EQ(run(p), 1) << p.err();
  const std::string err = p.err();
  const auto at = err.find("teleop-session: only ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_NE(err.find("of the 1000 episodes asked for fit into --seconds 2 at --hz 2000", at),
            std::string::npos)
      << err;
  const int fit = std::stoi(err.substr(at + std::string_view("teleop-session: only ").size()));
  const Summary s = read_summary(p.out());
  EXPECT_GT(s.episodes.size(), 0u) << p.out();
  EXPECT_LT(s.episodes.size(), 1000u) << p.out();
  // The number said is the number recorded.
  EXPECT_EQ(static_cast<int>(s.episodes.size()), fit) << err;
  check_session(s.follower_session, s.episodes);
  check_session(s.leader_session, s.episodes);
}

// A run too short to get through set-up records nothing and leaves no folder behind.
TEST_F(TeleopSessionProgram, ARunThatRecordsNothingLeavesNoFolder) {
  Program p(dir_, {"--out", out_.string(), "--seconds", "0.01", "--episodes", "1", "--hz", "2000",
                   "--quiet"});
  ASSERT_EQ(run(p), 1) << p.err();
  EXPECT_NE(p.err().find("teleop-session: "), std::string::npos);
  EXPECT_FALSE(fs::exists(out_)) << p.err();
}

// Whether this host lets an unprivileged test mount a tmpfs in a private mount namespace.
bool private_mounts_work() {
  return std::system(
             "unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt' "
             ">/dev/null 2>&1") == 0;
}

// A recording whose disk fills up fails the run: exit 1, and stderr names the episode, the
// file and the system's reason. The --out folder is a 200 KiB tmpfs in a private mount
// namespace (the camera pictures fill it within the first episode).
TEST_F(TeleopSessionProgram, AFullDiskFailsTheRunNamingTheEpisodeTheFileAndTheReason) {
  if (!private_mounts_work()) GTEST_SKIP() << "no private mount namespace (unshare -rm) here";
  const fs::path mount = dir_ / "small";
  fs::create_directories(mount);
  // sh mounts the tmpfs over the folder, then becomes the program ("$0" is the program).
  Program p(dir_,
            {"--out", (mount / "rec").string(), "--seconds", "3", "--episodes", "2", "--quiet"}, -1,
            {"unshare", "-rm", "sh", "-c",
             "mount -t tmpfs -o size=200k tmpfs '" + mount.string() + "' && exec \"$0\" \"$@\""});
  ASSERT_EQ(run(p), 1) << p.err();
  const std::string err = p.err();
  const auto at = err.find(": the recording lost data: episode ");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
  EXPECT_NE(line.find(mount.string() + "/rec/"), std::string::npos) << line;
  // The episodes the disk had no room for are not blamed on the run's time.
  EXPECT_EQ(err.find("fit into --seconds"), std::string::npos) << err;
}

// A recording whose folder is removed mid-run fails the run saying so, not blaming
// --seconds for the episodes it could not record.
TEST_F(TeleopSessionProgram, ARemovedRecordingFolderFailsTheRunSayingSo) {
  Program p(dir_, {"--out", out_.string(), "--seconds", "6", "--episodes", "2", "--quiet"});
  ASSERT_TRUE(p.started());
  const auto deadline = Clock::now() + 30s;
  while (!episode_open() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(episode_open()) << p.err();
  // The program writes into the folder meanwhile: a file it renames or adds while the
  // folder is being walked fails that pass ("No such file or directory", "Directory not
  // empty"), so the removal is tried again until the folder is gone.
  std::error_code removed;
  for (int pass = 0; pass < 50 && fs::exists(out_ / "follower"); ++pass)
    fs::remove_all(out_ / "follower", removed);
  ASSERT_FALSE(fs::exists(out_ / "follower")) << removed.message();
  ASSERT_EQ(run(p), 1) << p.err();
  const std::string err = p.err();
  const auto at = err.find("teleop-session: follower: the recording lost data: ");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_TRUE(line.find("No such file or directory") != std::string::npos ||
              line.find("removed during the run") != std::string::npos)
      << line;
  EXPECT_EQ(err.find("fit into --seconds"), std::string::npos) << err;
}

// A signal in the middle of an episode closes it on both sides, flushes the rows,
// prints the summary and exits 0 long before the run's time is up.
class TeleopSessionSignal : public TeleopSessionProgram, public testing::WithParamInterface<int> {};

TEST_P(TeleopSessionSignal, EndsTheOpenEpisodeCleanly) {
  Program p(dir_, {"--out", out_.string(), "--seconds", "60", "--episodes", "3", "--quiet"});
  ASSERT_TRUE(p.started());
  const auto deadline = Clock::now() + 30s;
  while (!episode_open() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(episode_open()) << "no episode started";
  std::this_thread::sleep_for(300ms);
  p.signal(GetParam());

  ASSERT_EQ(run(p), 0) << p.err();
  EXPECT_LT(p.seconds(), 30.0);
  const std::string name = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
  EXPECT_NE(p.out().find("by " + name), std::string::npos) << p.out();
  const Summary s = read_summary(p.out());
  ASSERT_EQ(s.episodes.size(), 1u) << p.out();
  // Closed, but not marked a success: it was cut short.
  for (const auto& session : {s.follower_session, s.leader_session})
    EXPECT_TRUE(check_session(session, s.episodes).front().at("success").is_null());
}

// A second signal exits at once with 128 + that signal, saying that recording was cut and,
// when one is open still, which episode is left unclosed.
TEST_F(TeleopSessionProgram, ASecondSignalSaysTheRecordingWasCut) {
  Program p(dir_, {"--out", out_.string(), "--seconds", "60", "--episodes", "3", "--quiet"});
  ASSERT_TRUE(p.started());
  const auto deadline = Clock::now() + 30s;
  while (!episode_open() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(episode_open()) << "no episode started";
  // Two different signals: two of the same sent back to back may be delivered as one
  // (a standard signal pending is not queued twice). Either may be taken second.
  p.signal(SIGTERM);
  p.signal(SIGINT);
  const int code = run(p);
  ASSERT_TRUE(code == 128 + SIGINT || code == 128 + SIGTERM) << code << "\n" << p.err();
  // Both signals normally land before the episode's files are closed; the line names the
  // episode then, and says only that recording was cut when the closing came first.
  EXPECT_NE(p.err().find("teleop-session: recording cut"), std::string::npos) << p.err();
  const auto named = p.err().find("recording cut: episode ");
  if (named != std::string::npos) {
    EXPECT_NE(p.err().find(" left unclosed (its folder has no episode.json)", named),
              std::string::npos)
        << p.err();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, TeleopSessionSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// A pseudo terminal the program writes to, 200 columns wide and raw (no newline
// translation); what it receives is read on a thread of its own until the program closes it.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 50;
    ::ioctl(master_, TIOCSWINSZ, &size);
    // The reader ends when the last writer closes the terminal (read fails with EIO).
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;)
        text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~Terminal() {
    close_writer();
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int writer() const { return slave_; }
  // After the program started: only the program holds the terminal from here.
  void close_writer() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }
  // Everything received, once the program has ended.
  std::string text() {
    close_writer();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::string text_;
};

// Progress: on a terminal one status line rewritten in place; elsewhere, or on a terminal
// that cannot move its cursor, a plain line per second; both say the time against the
// run's length and the episode of those asked for.
struct ProgressCase {
  const char* name;
  bool terminal;
  const char* term;  // TERM
  bool in_place;
};

class TeleopSessionProgress : public TeleopSessionProgram,
                              public testing::WithParamInterface<ProgressCase> {};

TEST_P(TeleopSessionProgress, ShowsTheStatusTheWayTheOutputTakesIt) {
  const ProgressCase& c = GetParam();
  ::setenv("TERM", c.term, 1);
  Terminal terminal;
  ASSERT_TRUE(!c.terminal || terminal.writer() >= 0);
  Program p(dir_, {"--out", out_.string(), "--seconds", "5", "--episodes", "2"},
            c.terminal ? terminal.writer() : -1);
  terminal.close_writer();
  ASSERT_EQ(run(p), 0) << p.err();
  const std::string out = c.terminal ? terminal.text() : p.out();
  const auto summary = out.find("\nsummary\n");
  ASSERT_NE(summary, std::string::npos) << out;
  const std::string progress = out.substr(0, summary);
  const auto first = progress.find(" s / 5 s  episode 1 of 2  state ");
  ASSERT_NE(first, std::string::npos) << progress;
  EXPECT_NE(progress.find("  control operator"), std::string::npos) << progress;
  const auto updates = std::count(progress.begin(), progress.end(), '\r');
  const auto lines = std::count(progress.begin() + first, progress.end(), '\n');
  if (c.in_place) {
    // About four updates a second on one line, ended once before the summary.
    EXPECT_GE(updates, 4) << progress;
    EXPECT_LE(lines, 1) << progress;
    EXPECT_NE(progress.find("\033[K"), std::string::npos);
  } else {
    // A line a second, nothing rewritten.
    EXPECT_EQ(updates, 0) << progress;
    EXPECT_GE(lines, 1) << progress;
    EXPECT_LE(lines, 6) << progress;
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, TeleopSessionProgress,
                         testing::Values(ProgressCase{"Terminal", true, "xterm", true},
                                         ProgressCase{"DumbTerminal", true, "dumb", false},
                                         ProgressCase{"File", false, "xterm", false}),
                         [](const testing::TestParamInfo<ProgressCase>& info) {
                           return std::string(info.param.name);
                         });

// Each malformed option is refused before anything runs: exit 2, the option and its
// allowed values named on stderr, nothing recorded.
struct BadOptions {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

// A room role holds the room's token: it makes itself non-dumpable with no core-file
// limit, so a crash (or a kill -ABRT) leaves no core file with the token in it, unless
// --core-dumps asks for one. The room here is a socket that accepts and never answers, so
// the role waits in its join while it is looked at.
TEST_F(TeleopSessionProgram, ARoomRoleKeepsItsTokenOutOfCoreFiles) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::setenv("ZENTROVA_TOKEN", "token-that-must-not-reach-a-core-file", 1);
  // The limit a core file is written under, as each case finds it in the running program.
  const auto core_limit = [](pid_t pid) {
    for (const auto& line : read_lines("/proc/" + std::to_string(pid) + "/limits"))
      if (line.rfind("Max core file size", 0) == 0) return line;
    return std::string();
  };
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "--core-dumps" : "default");
    std::vector<std::string> args = {"--role", "follower",    "--room",    "r1", "--room-url",  url,
                                     "--out",  out_.string(), "--seconds", "20", "--no-cameras"};
    if (allowed) args.push_back("--core-dumps");
    Program p(dir_, args);
    ASSERT_TRUE(p.started());
    const std::string said = allowed ? "core dumps are allowed" : "core dumps are off";
    const auto until = Clock::now() + 20s;
    while (p.out().find(said) == std::string::npos && Clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(p.out().find(said), std::string::npos) << p.out() << p.err();
    const std::string limit = core_limit(p.pid());
    std::istringstream fields(limit.substr(std::string_view("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    if (allowed) {
      EXPECT_FALSE(soft == "0" && hard == "0") << limit;
    } else {
      EXPECT_EQ(soft, "0") << limit;
      EXPECT_EQ(hard, "0") << limit;
      // A non-dumpable process's /proc files belong to root: another process of the user
      // can neither read its environment nor attach to it.
      struct stat st {};
      if (::getuid() != 0 &&
          ::stat(("/proc/" + std::to_string(p.pid()) + "/environ").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_uid, 0u);
      }
    }
    p.signal(SIGTERM);
    EXPECT_TRUE(p.wait(30s).has_value());
  }
  ::unsetenv("ZENTROVA_TOKEN");
  ::close(silent);
}

class TeleopSessionBadOptions : public TeleopSessionProgram,
                                public testing::WithParamInterface<BadOptions> {};

TEST_P(TeleopSessionBadOptions, ExitTwoNamingTheOption) {
  std::vector<std::string> args = {"--out", out_.string()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ::unsetenv("ZENTROVA_TOKEN");  // the room roles' token
  Program p(dir_, args);
  EXPECT_EQ(run(p, 20s), 2);
  EXPECT_NE(p.err().find(GetParam().message), std::string::npos) << p.err();
  EXPECT_EQ(p.out(), "");
  EXPECT_FALSE(fs::exists(out_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TeleopSessionBadOptions,
    testing::Values(
        BadOptions{
            "HzTrailingText", {"--hz", "30x"}, "--hz must be an integer in 1..2000, got '30x'"},
        BadOptions{"HzExponent", {"--hz", "1e3"}, "--hz must be an integer in 1..2000, got '1e3'"},
        BadOptions{"HzWraps32Bits", {"--hz", "4294967297"}, "--hz must be an integer in 1..2000"},
        BadOptions{"HzZero", {"--hz", "0"}, "--hz must be an integer in 1..2000, got '0'"},
        BadOptions{"HzAboveRange", {"--hz", "2001"}, "--hz must be an integer in 1..2000"},
        BadOptions{"HzNegative", {"--hz", "-5"}, "--hz must be an integer in 1..2000"},
        BadOptions{"HzSpace", {"--hz", " 5"}, "--hz must be an integer in 1..2000"},
        BadOptions{"HzEmpty", {"--hz", ""}, "--hz must be an integer in 1..2000, got ''"},
        BadOptions{"HzMissing", {"--hz"}, "--hz needs a value: an integer in 1..2000"},
        BadOptions{"HzJoinedText", {"--hz=30x"}, "--hz must be an integer in 1..2000, got '30x'"},
        BadOptions{"HzJoinedEmpty", {"--hz="}, "--hz must be an integer in 1..2000, got ''"},
        BadOptions{"HzJoinedTwice", {"--hz=5=5"}, "--hz must be an integer in 1..2000, got '5=5'"},
        BadOptions{"QuietWithValue", {"--quiet=yes"}, "--quiet takes no value, got 'yes'"},
        BadOptions{"UnknownJoined", {"--fast=1"}, "unknown option '--fast'"},
        BadOptions{"RoleWithoutToken",
                   {"--role", "leader", "--room", "r1"},
                   "--role needs the room's token in the environment variable ZENTROVA_TOKEN"},
        BadOptions{"EpisodesFraction",
                   {"--episodes", "2.9"},
                   "--episodes must be an integer in 1..1000, got '2.9'"},
        BadOptions{"EpisodesZero", {"--episodes", "0"}, "--episodes must be an integer in 1..1000"},
        BadOptions{"EpisodesAboveRange",
                   {"--episodes", "1001"},
                   "--episodes must be an integer in 1..1000"},
        BadOptions{"SecondsText",
                   {"--seconds", "abc"},
                   "--seconds must be a number above 0 and at most 3600, got 'abc'"},
        BadOptions{"SecondsUnit", {"--seconds", "2s"}, "--seconds must be a number"},
        BadOptions{"SecondsZero", {"--seconds", "0"}, "--seconds must be a number above 0"},
        BadOptions{"SecondsAboveRange",
                   {"--seconds", "3601"},
                   "--seconds must be a number above 0 and at most 3600"},
        BadOptions{"SecondsNan", {"--seconds", "nan"}, "--seconds must be a number"},
        BadOptions{"SecondsInfinite", {"--seconds", "inf"}, "--seconds must be a number"},
        BadOptions{"OutEmpty", {"--out", ""}, "--out must be a folder name, got ''"},
        BadOptions{"ImageEncodersZero",
                   {"--image-encoders", "0"},
                   "--image-encoders must be an integer in 1..8, got '0'"},
        BadOptions{"ImageEncodersAboveRange",
                   {"--image-encoders", "9"},
                   "--image-encoders must be an integer in 1..8, got '9'"},
        BadOptions{"ImageEncodersWraps32Bits",
                   {"--image-encoders", "4294967297"},
                   "--image-encoders must be an integer in 1..8"},
        BadOptions{"ImageEncodersNegative",
                   {"--image-encoders=-1"},
                   "--image-encoders must be an integer in 1..8, got '-1'"},
        BadOptions{"ImageEncodersText",
                   {"--image-encoders", "two"},
                   "--image-encoders must be an integer in 1..8, got 'two'"},
        BadOptions{"ImageEncodersMissing",
                   {"--image-encoders"},
                   "--image-encoders needs a value: an integer in 1..8"},
        BadOptions{"ImageEncodersForTheRecorder",
                   {"--role", "recorder", "--room", "r1", "--image-encoders", "2"},
                   "--image-encoders applies to the follower's and the leader's recordings, not "
                   "to --role recorder"},
        BadOptions{"Unknown", {"--fast"}, "unknown option '--fast'"},
        BadOptions{"RoomUrlEmpty",
                   {"--role", "leader", "--room", "r1", "--room-url="},
                   "--room-url must be an https:// signalling base URL (http:// only on this "
                   "host), got '': it is empty"},
        BadOptions{"RoomUrlOtherScheme",
                   {"--role", "leader", "--room", "r1", "--room-url", "ftp://x"},
                   "got 'ftp://x': it has to start with https://"},
        BadOptions{"RoomUrlPlainHttpElsewhere",
                   {"--role", "leader", "--room", "r1", "--room-url", "http://example.com"},
                   "http:// is only for a room on this host"},
        BadOptions{"EpisodesDoNotFit",
                   {"--episodes", "1000", "--seconds", "0.5"},
                   "--episodes 1000 do not fit into --seconds 0.5 at --hz 200"},
        BadOptions{"ShorterThanAPeriod",
                   {"--hz", "1", "--seconds", "0.5", "--episodes", "1"},
                   "--seconds 0.5 is shorter than one control period at --hz 1"}),
    [](const testing::TestParamInfo<BadOptions>& info) { return std::string(info.param.name); });

// The program fixes the allocator's mmap threshold unless the user set a threshold, and
// starts itself again with glibc's per-thread caches off unless the user set a tcache count;
// --malloc-defaults does neither. Its first line says which (a run too short for set-up is
// enough).
TEST_F(TeleopSessionProgram, TheAllocatorChoiceLeavesTheUsersSettingAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator stands in for glibc's and refuses the threshold: the line says so.
  const std::string chosen = "threshold as it is (the allocator refused the mmap threshold)";
#else
  const std::string chosen = "mmap threshold fixed at 64 KiB";
#endif
  const std::string off = "; per-thread caches off (glibc.malloc.tcache_count=0)";
  struct Case {
    const char* tunables;  // GLIBC_TUNABLES, or none
    bool defaults;         // --malloc-defaults
    std::string line;
  };
  const Case cases[] = {
      {nullptr, false, "allocator: " + chosen + off},
      {"glibc.malloc.arena_max=2", false, "allocator: " + chosen + off},
      {"glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=131072", false,
       "allocator: threshold as the environment sets it (glibc.malloc.mmap_threshold)" + off},
      {"glibc.malloc.tcache_count=7", false,
       "allocator: " + chosen + "; per-thread caches as the environment sets them"},
      {nullptr, true, "allocator: glibc's defaults (--malloc-defaults)"},
  };
  // The test's own environment's setting, put back at the end.
  const char* given = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> before =
      given ? std::optional<std::string>(given) : std::nullopt;
  ::unsetenv("GLIBC_TUNABLES");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tunables ? c.tunables : "-") + (c.defaults ? " defaults" : ""));
    if (c.tunables) ::setenv("GLIBC_TUNABLES", c.tunables, 1);
    std::vector<std::string> args = {"--out",      out_.string(), "--seconds", "0.01",
                                     "--episodes", "1",           "--hz",      "2000"};
    if (c.defaults) args.push_back("--malloc-defaults");
    Program p(dir_, args);
    (void)run(p);
    ::unsetenv("GLIBC_TUNABLES");
    EXPECT_EQ(p.out().substr(0, p.out().find('\n')), c.line) << p.out() << p.err();
  }
  if (before) ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
}

TEST_F(TeleopSessionProgram, HelpPrintsUsageOnStdout) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Program p(dir_, {flag, "--hz", "30x"});  // help wins over a bad option after it
    EXPECT_EQ(run(p, 20s), 0);
    EXPECT_EQ(p.out().rfind("usage: teleop-session", 0), 0u) << p.out();
    for (const char* text :
         {"--seconds", "--episodes", "--hz", "--out", "--quiet", "--image-encoders N", "default: 6",
          "default: 2", "default: 200", "default: the library's, 3"})
      EXPECT_NE(p.out().find(text), std::string::npos) << text;
    EXPECT_EQ(p.err(), "");
  }
}

}  // namespace

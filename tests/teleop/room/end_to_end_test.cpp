// Teleoperation over a real room, end to end: the room stand-in (configuration endpoint,
// signalling, and its forwarding side relaying media and data), and the run program as a
// follower with a simulated arm and two synthetic cameras, a leader and a recorder, each
// its own process, all on 127.0.0.1 inside a private network namespace. Also the choice
// of the local addresses ICE gathers on.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/protocol/stats_parts.hpp"
#include "core/protocol/wire.hpp"
#include "room/standin/standin_process.hpp"
#include "run_program_environment.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"
#include "support/recording_order.hpp"
#include "support/slow_build.hpp"
#include "support/temp_dir.hpp"
#include "teleop/room/meeting_session.hpp"

namespace teleop::end_to_end_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IceLocalAddresses, TakesTheSettingElseLoopbackOnALoopbackOnlyHost) {
  struct Case {
    const char* env;
    bool only_loopback;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, false, {}},
      {nullptr, true, {"127.0.0.1"}},
      {"", true, {"127.0.0.1"}},
      {" , ", false, {}},
      {"10.0.0.2", true, {"10.0.0.2"}},
      {"127.0.0.1, ::1", false, {"127.0.0.1", "::1"}},
      {"192.168.1.4 10.1.1.1", false, {"192.168.1.4", "10.1.1.1"}},
      // What is not an address is left out; nothing left means the default.
      {"eth0,10.0.0.300", false, {}},
      {"eth0,10.0.0.300", true, {"127.0.0.1"}},
      {"host.example,10.0.0.3", false, {"10.0.0.3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_local_addresses(c.env, c.only_loopback), c.expected)
        << (c.env ? c.env : "(unset)") << " only_loopback=" << c.only_loopback;
  }
}

// A room whose signalling is on this host is a room on loopback.
TEST(IceLocalAddresses, AUrlOnLoopbackIsARoomOnThisHost) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443", true},
      {"wss://127.3.4.5/path?x=1", true},
      {"https://localhost", true},
      {"https://LocalHost:1/", true},
      {"https://[::1]:8443/x", true},
      {"https://user@127.0.0.1", true},
      {"127.0.0.1:9000", true},
      {"https://10.0.0.1:8443", false},
      {"https://128.0.0.1", false},
      {"https://localhost.example.com", false},
      {"https://127.0.0.1.example.com", false},
      {"https://example.com/127.0.0.1", false},
      {"https://evil@example.com", false},
      {"https://[::2]", false},
      {"https://[::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_names_loopback(c.url), c.loopback) << c.url;
}

// One run of the run program: output (both streams) in a file; killed and reaped, when
// the object goes, if the test did not end it.
using RoleProcess = test::ChildProcess;

// The number after `label` on the first line that has it (-1 when none).
double number_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

struct EpisodeFolder {
  std::string id;
  std::uint64_t rows = 0;
  std::uint64_t images = 0;
  std::set<std::string> cameras;  // the cameras with at least one image
  bool closed = false;
};

// The episodes of the one session folder below `root` (none when there is not exactly one).
std::vector<EpisodeFolder> episodes_below(const fs::path& root) {
  std::vector<fs::path> sessions;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec))
    if (e.is_directory()) sessions.push_back(e.path());
  std::vector<EpisodeFolder> out;
  if (sessions.size() != 1) return out;
  for (const auto& e : fs::directory_iterator(sessions[0] / "episodes", ec)) {
    if (!e.is_directory()) continue;
    EpisodeFolder f;
    f.id = e.path().filename().string();
    f.closed = fs::is_regular_file(e.path() / "episode.json");
    for (const auto& file : fs::recursive_directory_iterator(e.path())) {
      if (!file.is_regular_file()) continue;
      if (file.path().extension() == ".jpg") {
        ++f.images;
        f.cameras.insert(file.path().parent_path().filename().string());
      } else if (file.path().extension() == ".jsonl") {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) ++f.rows;
      }
    }
    out.push_back(f);
  }
  return out;
}

std::string describe(const std::vector<EpisodeFolder>& episodes) {
  std::ostringstream s;
  for (const auto& e : episodes)
    s << "  " << e.id << " rows " << e.rows << " images " << e.images
      << (e.closed ? " closed" : " not closed") << "\n";
  return s.str();
}

// The state rows of every episode below `root`: the key order of the first row, and the
// keys that hold a value (not null, an empty map or -1) in at least one row.
struct StateRows {
  std::vector<std::string> keys;
  std::set<std::string> filled;
  std::size_t rows = 0;
};

StateRows state_rows_below(const fs::path& root) {
  StateRows out;
  std::error_code ec;
  for (const auto& file : fs::recursive_directory_iterator(root, ec)) {
    if (!file.is_regular_file() || file.path().filename() != "states.jsonl") continue;
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      auto row = read_json(line);
      if (!row.ok() || !row->is_object()) continue;
      ++out.rows;
      if (out.keys.empty()) {
        const auto ordered = OrderedJson::parse(line, nullptr, false);
        for (const auto& item : ordered.items()) out.keys.push_back(item.key());
      }
      for (const auto& item : row->items()) {
        const auto& value = item.value();
        const bool empty = value.is_null() || (value.is_object() && value.empty()) ||
                           (value.is_number_integer() && value.get<std::int64_t>() == -1);
        if (!empty) out.filled.insert(item.key());
      }
    }
  }
  return out;
}

TEST(EndToEnd, FollowerLeaderAndRecorderInOneRoomOverTheStandIn) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  teleop::test::StandInProcess standin({"--media"}, 60s);
  ASSERT_TRUE(standin.up()) << standin.output();

  teleop::testing::TempDir dir("teleop-e2e");
  teleop::testing::run_program_environment(standin, dir.path());
  ::setenv("TELEOP_JOIN_TIMEOUT_S", "60", 1);
  // Whole stacks in leak reports, also through libraries built without frame pointers.
  ::setenv("ASAN_OPTIONS", "fast_unwind_on_malloc=0:malloc_context_size=30", 1);

  auto role = [&](const std::string& name, const std::string& seconds,
                  const std::string& episodes) {
    return std::make_unique<RoleProcess>(
        std::vector<std::string>{TELEOP_SESSION_PROGRAM, "--role", name, "--room", "room1",
                                 "--room-url", standin.https_base(), "--out",
                                 (dir.path() / "out").string(), "--seconds", seconds, "--episodes",
                                 episodes, "--hz", "100"},
        (dir.path() / (name + ".log")).string());
  };
  auto follower = role("follower", "900", "1");
  auto recorder = role("recorder", "900", "1");
  std::unique_ptr<RoleProcess> leader;
  // The last lines of each process's output (a sanitizer report comes last).
  auto tail = [](const std::string& text) {
    std::size_t at = text.size();
    for (int lines = 0; lines < 300; ++lines) {
      if (at == 0 || (at = text.rfind('\n', at - 1)) == std::string::npos) return text;
    }
    return text.substr(at + 1);
  };
  auto outputs = [&] {
    std::string s =
        "--- follower\n" + tail(follower->output()) + "--- recorder\n" + tail(recorder->output());
    if (leader) s += "--- leader\n" + tail(leader->output());
    s += "--- stand-in (last lines)\n";
    const auto lines = standin.lines();
    for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
      s += lines[i].substr(0, 300) + "\n";
    return s;
  };
  ASSERT_TRUE(follower->wait_for_text("connected: follower", 120s)) << outputs();
  ASSERT_TRUE(recorder->wait_for_text("connected: recorder", 120s)) << outputs();

  constexpr auto kLeaderRun = 60s;
  const auto leader_started = std::chrono::steady_clock::now();
  leader = role("leader", std::to_string(kLeaderRun.count()), "2");
  const auto leader_exit = leader->exited(300s);
  const auto leader_ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(leader_exit.has_value()) << "the leader did not end\n" << outputs();
  EXPECT_EQ(*leader_exit, 0);
  // The recorder and the follower close their recordings on SIGTERM.
  const auto ends_within = [](RoleProcess& process) {
    const auto asked = std::chrono::steady_clock::now();
    const auto status = process.terminate(60s);
    return std::make_pair(status, std::chrono::steady_clock::now() - asked);
  };
  const auto recorder_asked = std::chrono::steady_clock::now();
  const auto [recorder_exit, recorder_took] = ends_within(*recorder);
  const auto follower_asked = std::chrono::steady_clock::now();
  const auto [follower_exit, follower_took] = ends_within(*follower);
  EXPECT_EQ(recorder_exit, std::optional<int>(0));
  EXPECT_EQ(follower_exit, std::optional<int>(0));
  // The follower and the recorder have left the room soon after being told to stop
  // (their recordings closed, their leave done); the leader soon after saying close
  // (its run's end is followed by the close of its recording, which a loaded machine makes
  // slow). A role has left when the room saw its connection end (the stand-in's clock is
  // this one's, CLOCK_MONOTONIC). The processes' exits are printed beside: a sanitizer
  // build adds its leak check to them.
  const auto event_at = [&](const std::string& role_name,
                            const std::string& event) -> std::optional<double> {
    std::string peer;
    for (const auto& line : standin.lines_starting(R"({"event":"request","peer":")")) {
      if (line.find(R"("method":"join")") == std::string::npos ||
          line.find("\"role\":\"" + role_name + "\"") == std::string::npos)
        continue;
      const auto from = line.find(R"("peer":")") + 8;
      peer = line.substr(from, line.find('"', from) - from);
    }
    if (peer.empty()) return std::nullopt;
    for (const auto& line :
         standin.lines_starting(R"({"event":")" + event + R"(","peer":")" + peer))
      return number_after(line, R"("t":)");
    return std::nullopt;
  };
  const auto left_at = [&](const std::string& role_name) {
    return event_at(role_name, "disconnect");
  };
  const auto since = [](std::optional<double> at, std::chrono::steady_clock::time_point from) {
    if (!at) return std::chrono::milliseconds::max();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(*at) - from.time_since_epoch());
  };
  const auto leader_closed = event_at("leader", "closed");
  const auto leader_left =
      leader_closed ? since(left_at("leader"),
                            std::chrono::steady_clock::time_point(
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(*leader_closed))))
                    : std::chrono::milliseconds::max();
  const auto recorder_left = since(left_at("recorder"), recorder_asked);
  const auto follower_left = since(left_at("follower"), follower_asked);
  const auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "left the room: leader %lld ms after its close, recorder %lld ms and follower %lld ms "
      "after SIGTERM; exited: leader %lld ms after its run's end, recorder %lld ms, follower "
      "%lld ms\n",
      ms(leader_left), ms(recorder_left), ms(follower_left),
      ms(leader_ended - leader_started - kLeaderRun), ms(recorder_took), ms(follower_took));
  // Well under a second on a busy machine (0.40-0.53 s from the signal in this build beside
  // 8 CPU hogs, the follower's including the durable close of its recording); the suite's
  // room scenarios running beside it stretch that (1.69 s seen at load 38), so 2.5 s here,
  // which still catches a leave that waits for an answer that cannot come.
  constexpr auto kLeaveBound = 2500ms * teleop::testing::kSlowBuildFactor;
  EXPECT_LT(leader_left, kLeaveBound);
  EXPECT_LT(recorder_left, kLeaveBound);
  EXPECT_LT(follower_left, kLeaveBound);
  // Nothing reached the room from a peer after that peer's close.
  const auto after_close = standin.after_close_lines();
  EXPECT_TRUE(after_close.empty())
      << after_close.size() << " message(s) after close, the first: " << after_close.front();
  EXPECT_EQ(standin.lines_starting(R"({"event":"closed")").size(), 3u);

  const std::string leader_out = leader->output();
  const std::string follower_out = follower->output();
  // Adoption and control, and the commands reaching the simulated arm.
  EXPECT_NE(leader_out.find("adopted robot"), std::string::npos);
  EXPECT_NE(leader_out.find("control granted, deadman held"), std::string::npos);
  // From the summary: the status lines before it show applied_seq from -1 on.
  const auto summary_at = leader_out.rfind("\nsummary");
  EXPECT_GT(
      number_after(summary_at == std::string::npos ? leader_out : leader_out.substr(summary_at),
                   "applied_seq "),
      0);
  EXPECT_GT(number_after(follower_out, "arm writes"), 0);
  // Video of both cameras, with capture times, and synced observations.
  EXPECT_NE(leader_out.find("2 cameras: front 320x240 wrist 320x240"), std::string::npos);
  // The newest synced observation may lack one camera on a loaded machine (its frame
  // was not within the join tolerance at that moment); it still carries a capture time.
  const bool newest_with_images =
      leader_out.find("newest observation  2 images, capture time") != std::string::npos ||
      leader_out.find("newest observation  1 images, capture time") != std::string::npos;
  EXPECT_TRUE(newest_with_images);
  EXPECT_GT(number_after(leader_out, "synced observations"), 0);
  EXPECT_GT(number_after(leader_out, "rows, coverage "), 0);

  // The statistics reports crossed the room in parts of one packet each, on the unreliable
  // lane: every statistics frame the room relayed is within a part's size, and the robot's
  // (the peer that sent the most of them, a report every second) kept coming.
  std::map<std::string, std::vector<std::size_t>> stats_sizes;  // by data producer
  for (const auto& line : standin.lines()) {
    if (line.find(R"("what":"data")") == std::string::npos) continue;
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || value.value("kind", -1) != static_cast<int>(FrameKind::Stats))
      continue;
    EXPECT_TRUE(value.value("label", "").starts_with("unreliable")) << line;
    stats_sizes[value.value("dataProducer", "")].push_back(value.value("length", std::size_t{0}));
  }
  std::size_t robot_frames = 0;
  for (auto& [producer, sizes] : stats_sizes) {
    std::sort(sizes.begin(), sizes.end());
    robot_frames = std::max(robot_frames, sizes.size());
    EXPECT_LE(sizes.back(), kStatsPartBytes) << producer;
    std::printf("[ note ] statistics frames relayed for %s: %zu, %zu-%zu bytes (median %zu)\n",
                producer.c_str(), sizes.size(), sizes.front(), sizes.back(),
                sizes[sizes.size() / 2]);
  }
  EXPECT_GE(robot_frames, 30U) << "the robot's statistics reports did not cross the room";

  // Episodes on disk on all three sides, each with rows and images.
  struct Side {
    const char* name;
    std::size_t at_least;
  };
  // Over the run, every side recorded images of both cameras.
  for (const Side side : {Side{"follower", 2}, Side{"leader", 2}, Side{"recorder", 1}}) {
    const auto episodes = episodes_below(dir.path() / "out" / side.name);
    EXPECT_GE(episodes.size(), side.at_least) << side.name << "\n" << describe(episodes);
    std::set<std::string> cameras;
    for (const auto& e : episodes) {
      EXPECT_TRUE(e.closed) << side.name << " " << e.id;
      EXPECT_GT(e.rows, 0u) << side.name << " " << e.id;
      EXPECT_GT(e.images, 0u) << side.name << " " << e.id;
      cameras.insert(e.cameras.begin(), e.cameras.end());
    }
    EXPECT_EQ(cameras, (std::set<std::string>{"cam_front", "cam_wrist"})) << side.name;
  }
  // One episode carries one id on every side: the one the robot announced.
  auto ids = [&](const char* side) {
    std::set<std::string> out;
    for (const auto& e : episodes_below(dir.path() / "out" / side)) out.insert(e.id);
    return out;
  };
  const auto follower_ids = ids("follower");
  EXPECT_EQ(ids("leader"), follower_ids);
  for (const auto& id : ids("recorder")) EXPECT_EQ(follower_ids.count(id), 1u) << id;
  // Every role writes its state rows through one filler: the same keys in the same order.
  // What a role cannot see stays empty in every one of its rows, and only that: the leader
  // does not learn the robot's command id, applied sequence or servo telemetry.
  const auto follower_rows = state_rows_below(dir.path() / "out" / "follower");
  const auto leader_rows = state_rows_below(dir.path() / "out" / "leader");
  const auto recorder_rows = state_rows_below(dir.path() / "out" / "recorder");
  ASSERT_GT(follower_rows.rows, 0U);
  ASSERT_GT(leader_rows.rows, 0U);
  ASSERT_GT(recorder_rows.rows, 0U);
  EXPECT_EQ(leader_rows.keys, follower_rows.keys);
  EXPECT_EQ(recorder_rows.keys, follower_rows.keys);
  const std::set<std::string> not_seen_by_leader{"command_id", "applied_seq", "load", "temp_c"};
  for (const auto& key : follower_rows.keys) {
    if (key == "reason") continue;  // no reason is given while the arm is fine
    EXPECT_EQ(follower_rows.filled.count(key), 1U) << "follower " << key;
    EXPECT_EQ(recorder_rows.filled.count(key), 1U) << "recorder " << key;
    EXPECT_EQ(leader_rows.filled.count(key), not_seen_by_leader.count(key) ? 0U : 1U)
        << "leader " << key;
  }
  // Every stream of every side's recording is in the order of its ids and times.
  const auto order = teleop::testing::recording_order_findings(dir.path() / "out");
  EXPECT_TRUE(order.empty()) << order.size() << " rows out of order, the first: " << order.front();
  if (HasFailure()) std::printf("%s", outputs().c_str());
}

// The episode summary (episode.json) of episode `id` in the one session folder below `root`;
// null when there is none.
Json episode_summary_below(const fs::path& root, const std::string& id) {
  std::error_code ec;
  for (const auto& session : fs::directory_iterator(root, ec)) {
    std::ifstream in(session.path() / "episodes" / id / "episode.json");
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    auto doc = read_json(text.str());
    if (doc.ok()) return *doc;
  }
  return Json(nullptr);
}

// The three roles of one session end together (the follower and the recorder by their
// --seconds, the leader's run ending at the same moment with its only episode): the three
// recordings of that episode carry one verdict (the leader's, or the robot's when the
// robot's end closed it first), every stream of each is in the order of its ids and times,
// and nobody waits long past its end for the others.
TEST(EndToEnd, RolesEndingTogetherRecordOneVerdict) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  teleop::test::StandInProcess standin({"--media"}, 60s);
  ASSERT_TRUE(standin.up()) << standin.output();
  teleop::testing::TempDir dir("teleop-shared-end");
  teleop::testing::run_program_environment(standin, dir.path());
  ::setenv("TELEOP_JOIN_TIMEOUT_S", "60", 1);
  auto role = [&](const std::string& name, int seconds) {
    return std::make_unique<RoleProcess>(
        std::vector<std::string>{
            TELEOP_SESSION_PROGRAM, "--role", name, "--room", "room1", "--room-url",
            standin.https_base(), "--out", (dir.path() / "out").string(), "--seconds",
            std::to_string(seconds), "--episodes", "1", "--hz", "100", "--no-cameras"},
        (dir.path() / (name + ".log")).string());
  };
  // What starting and ending the program costs here apart from its run (loading a sanitized
  // program, its leak check at exit), beside the suite up to 2 s: the sides' runs count from
  // their start.
  std::chrono::steady_clock::duration startup{};
  {
    const auto t0 = std::chrono::steady_clock::now();
    RoleProcess help({TELEOP_SESSION_PROGRAM, "--help"}, (dir.path() / "help.log").string());
    (void)help.exited(60s);
    startup = std::chrono::steady_clock::now() - t0;
  }
  // Joins and set-up were seen to take 20 s beside the suite: the shared end comes well after.
  constexpr int kSideSeconds = 45;
  const auto sides_started = std::chrono::steady_clock::now();
  auto follower = role("follower", kSideSeconds);
  auto recorder = role("recorder", kSideSeconds);
  auto outputs = [&] {
    return "--- follower\n" + follower->output() + "--- recorder\n" + recorder->output();
  };
  ASSERT_TRUE(follower->wait_for_text("connected: follower", 60s)) << outputs();
  ASSERT_TRUE(recorder->wait_for_text("connected: recorder", 60s)) << outputs();
  // The leader's run ends when the others' do (to the second).
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - sides_started);
  auto leader = role("leader", kSideSeconds - static_cast<int>(elapsed.count()));
  // The sides' ends, looked for every 20 ms, against their runs' end.
  const auto sides_end = sides_started + std::chrono::seconds(kSideSeconds) + startup;
  std::optional<std::chrono::steady_clock::time_point> side_ended[2];
  RoleProcess* sides[2] = {follower.get(), recorder.get()};
  const auto give_up = std::chrono::steady_clock::now() + 180s;
  while ((!side_ended[0] || !side_ended[1]) && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 2; ++i)
      if (!side_ended[i] && !sides[i]->running()) side_ended[i] = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20ms);
  }
  const auto leader_exit = leader->exited(120s);
  const auto follower_exit = follower->exited(60s);
  const auto recorder_exit = recorder->exited(60s);
  const std::string all = outputs() + "--- leader\n" + leader->output();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(side_ended[i].has_value()) << all;
    const double after = std::chrono::duration<double>(*side_ended[i] - sides_end).count();
    const auto wind_down = teleop::testing::wind_down_s(sides[i]->output());
    std::printf(
        "[ note ] %s exited %.2f s after its run's end (start-up %.2f s taken off), its own "
        "wind-down %.2f s\n",
        i == 0 ? "follower" : "recorder", after, std::chrono::duration<double>(startup).count(),
        wind_down.value_or(-1.0));
    ASSERT_TRUE(wind_down.has_value()) << all;
    EXPECT_LT(*wind_down, 3.0) << (i == 0 ? "follower" : "recorder") << "\n" << all;
    // Leaving takes well under a second; the sanitizers' teardown adds 1-2.3 s beside the rest
    // of the suite (2.3-2.8 s in all seen on a loaded machine, start-up included). A side that
    // waited out the other roles' ends (up to 3 and 5 s before) shows above 5 s.
    EXPECT_LT(after, 5.0) << (i == 0 ? "follower" : "recorder") << "\n" << all;
  }
  ASSERT_EQ(leader_exit, std::optional<int>(0)) << all;
  EXPECT_EQ(follower_exit, std::optional<int>(0)) << all;
  EXPECT_EQ(recorder_exit, std::optional<int>(0)) << all;

  const auto leader_episodes = episodes_below(dir.path() / "out" / "leader");
  ASSERT_EQ(leader_episodes.size(), 1u) << describe(leader_episodes) << all;
  const std::string id = leader_episodes[0].id;
  const Json verdict = episode_summary_below(dir.path() / "out" / "leader", id);
  ASSERT_TRUE(verdict.is_object()) << all;
  for (const char* side : {"follower", "recorder"}) {
    const Json other = episode_summary_below(dir.path() / "out" / side, id);
    ASSERT_TRUE(other.is_object()) << side << " has no episode.json of " << id << "\n" << all;
    EXPECT_EQ(other["success"], verdict["success"]) << side << "\n" << all;
  }
  // A verdict (true unless a loop stood still on a loaded machine), not the null of an
  // episode that a side's own end closed without one.
  EXPECT_TRUE(verdict["success"].is_boolean()) << all;
  const auto findings = teleop::testing::recording_order_findings(dir.path() / "out");
  EXPECT_TRUE(findings.empty()) << findings.front();
}

}  // namespace
}  // namespace teleop::end_to_end_test

// The run program's three roles against the room stand-in under faults, each row of one
// table run by one runner: the follower (simulated arm), the recorder and the leader, each
// its own process, on 127.0.0.1 inside a private network namespace whose UDP is cut or
// made lossy with iptables mid-session. After the fault the leader's commands reach the
// arm again and the recorder records rows again; every role ends within a second of its
// run's end. Each row prints what it measured: the time from the fault to the arm's
// HOLDING, the time from the heal until commands reach the arm again, and each role's exit
// against its run's end. Rows marked long (a 30 s cut, loss, a recorder that joins during a
// cut) run only with TELEOP_LONG_FAULTS=1. TELEOP_FAULT_KEEP_DIR=<folder> keeps a row's logs there
// (each role's, the stand-in's, and the forwarding unit's SCTP associations once a second from the
// fault on), to find where a slow way back waited.
//
// Also the join, which needs no media: a join the room refuses names the setting to fix, a
// join the room never answers keeps to --seconds, a signal calls a join off at once, and
// none of them leaves a folder.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/protocol/wire.hpp"
#include "room/standin/standin_process.hpp"
#include "run_program_environment.hpp"
#include "standin_join.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "support/recording_order.hpp"
#include "support/slow_build.hpp"
#include "support/temp_dir.hpp"
#include "teleop/room/meeting_session.hpp"
#include "teleop/room/zentrova_transport.hpp"

namespace teleop {
namespace run_program_faults_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using RoleProcess = test::ChildProcess;

// Where a row's report goes when the row runs in a child inside the private network (the
// parent prints it: the child's own output is shown only when it fails).
constexpr const char* kReportVariable = "TELEOP_FAULT_REPORT_FILE";
constexpr const char* kKeepVariable = "TELEOP_FAULT_KEEP_DIR";

double since(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double>(to - from).count();
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool iptables(const std::string& args) {
  return std::system(("iptables " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// The run program the fault rows start: this build's, or TELEOP_FAULTS_PROGRAM (another
// build, to compare).
std::string fault_program() {
  const char* other = std::getenv("TELEOP_FAULTS_PROGRAM");
  return other != nullptr && *other != '\0' ? other : TELEOP_SESSION_PROGRAM;
}

std::unique_ptr<RoleProcess> start_role(const test::StandInProcess& standin, const fs::path& dir,
                                        const std::string& role,
                                        const std::vector<std::string>& extra,
                                        bool cameras = false) {
  std::vector<std::string> argv{fault_program(),
                                "--role",
                                role,
                                "--room",
                                "room1",
                                "--room-url",
                                standin.https_base(),
                                "--out",
                                (dir / "out").string(),
                                "--hz",
                                "100"};
  if (!cameras) argv.emplace_back("--no-cameras");
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<RoleProcess>(argv, (dir / (role + ".log")).string());
}

// The last `count` lines of `text`.
std::string last_lines(const std::string& text, int count = 60) {
  std::size_t at = text.size();
  for (int lines = 0; lines < count; ++lines) {
    if (at == 0 || (at = text.rfind('\n', at - 1)) == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

// The lines of `text` that warn or report an error (the room client's among them), at most
// `count`: they come early in a role's output, before the status lines a failure shows.
std::string warning_lines(const std::string& text, int count = 40) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size() && count > 0) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.find(" WARN ") != std::string_view::npos ||
        line.find(" ERROR ") != std::string_view::npos ||
        line.find("warning:") != std::string_view::npos) {
      out.append(line).append("\n");
      --count;
    }
    at = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The join

struct JoinFault {
  const char* name;
  const char* variable;  // the setting this row gets wrong (unset when `value` is null)
  const char* value;
  const char* room;
  const char* hint;  // what the added line has to name
};

class RunProgramJoin : public ::testing::TestWithParam<JoinFault> {};

// A refused join: exit 1, the room's error, one line naming the setting, no folder.
TEST_P(RunProgramJoin, ARefusedJoinNamesTheSettingToFixAndLeavesNoFolder) {
  const JoinFault& row = GetParam();
  test::StandInProcess standin;
  ASSERT_TRUE(standin.up()) << standin.output();
  testing::TempDir dir("teleop-join");
  testing::run_program_environment(standin, dir.path());
  if (row.value == nullptr)
    ::unsetenv(row.variable);
  else
    ::setenv(row.variable, row.value, 1);
  RoleProcess recorder(
      {TELEOP_SESSION_PROGRAM, "--role", "recorder", "--room", row.room, "--room-url",
       standin.https_base(), "--out", (dir.path() / "out").string(), "--seconds", "30"},
      (dir.path() / "recorder.log").string());
  const auto exit = recorder.exited(60s);
  ASSERT_TRUE(exit.has_value()) << recorder.output();
  EXPECT_EQ(*exit, 1) << recorder.output();
  const std::string out = recorder.output();
  EXPECT_NE(out.find("teleop-session: recorder connect: "), std::string::npos) << out;
  const auto hint = out.find(row.hint, out.find("teleop-session: recorder connect: "));
  EXPECT_NE(hint, std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir.path() / "out")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunProgramJoin,
    ::testing::Values(
        JoinFault{"WrongToken", "ZENTROVA_TOKEN", "not-the-token", "room1", "check ZENTROVA_TOKEN"},
        JoinFault{"UnknownRoom", "ZENTROVA_TOKEN", test::kStandInToken, "room2", "check --room"},
        JoinFault{"WrongIceKey", "ZENTROVA_ICE_SERVERS_KEY", "abcdefabcdefabcdefabcdefabcdefab",
                  "room1", "ZENTROVA_ICE_SERVERS_KEY and ZENTROVA_ICE_SERVERS_IV"},
        JoinFault{"NoCertificateAuthority", "TELEOP_ROOM_CA_FILE", nullptr, "room1",
                  "set TELEOP_ROOM_CA_FILE"}),
    [](const auto& info) { return std::string(info.param.name); });

// A join the room never answers: the run's --seconds bound it (the join deadline is capped
// by what is left of the run), its error names the request, no folder is left and the
// wind-down guard has nothing to do. A signal calls a join off at once, exit 0.
TEST(RunProgramJoinTime, AnUnansweredJoinKeepsToSecondsAndASignalCallsItOff) {
  test::StandInProcess standin({"--fault", R"({"method":"join","silent":true})"});
  ASSERT_TRUE(standin.up()) << standin.output();
  testing::TempDir dir("teleop-join-time");
  testing::run_program_environment(standin, dir.path());
  const auto role = [&](const char* seconds, const char* log) {
    return std::make_unique<RoleProcess>(
        std::vector<std::string>{TELEOP_SESSION_PROGRAM, "--role", "recorder", "--room", "room1",
                                 "--room-url", standin.https_base(), "--out",
                                 (dir.path() / "out").string(), "--seconds", seconds},
        (dir.path() / log).string());
  };
  {
    const auto started = Clock::now();
    auto timed = role("4", "timed.log");
    const auto exit = timed->exited(30s);
    ASSERT_TRUE(exit.has_value()) << timed->output();
    const double took = since(started);
    EXPECT_EQ(*exit, 1) << timed->output();
    // The join's deadline is what was left of the run's 4 s when it began, as its error
    // says ("within 3.5s"); the join deadline it had before was 20 s. The whole run stays
    // well under that 20 s, though a sanitized build's start and end were seen to take
    // 10 s between them beside a full suite on a loaded machine.
    const std::string said = timed->output();
    constexpr std::string_view kWithin = "did not answer join within ";
    const auto within = said.find(kWithin);
    ASSERT_NE(within, std::string::npos) << said;
    EXPECT_LE(std::stod(said.substr(within + kWithin.size())), 4.0) << said;
    EXPECT_LT(took, 18.0) << said;
    EXPECT_NE(timed->output().find("join"), std::string::npos) << timed->output();
    EXPECT_EQ(timed->output().find("wind-down"), std::string::npos) << timed->output();
    EXPECT_FALSE(fs::exists(dir.path() / "out")) << timed->output();
  }
  const auto join_requests = [&] {
    const std::string out = standin.output();
    std::size_t n = 0;
    for (auto at = out.find(R"("method":"join")"); at != std::string::npos;
         at = out.find(R"("method":"join")", at + 1))
      ++n;
    return n;
  };
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const std::size_t before = join_requests();
    auto called_off = role("60", sig == SIGINT ? "sigint.log" : "sigterm.log");
    // Once the room has the join request it leaves unanswered.
    ASSERT_TRUE(testing::eventually(
        [&] { return join_requests() > before && called_off->running(); }, 30s, 20ms))
        << called_off->output();
    const auto signalled = Clock::now();
    ::kill(called_off->pid(), sig);
    const auto exit = called_off->exited(10s);
    ASSERT_TRUE(exit.has_value()) << called_off->output();
    EXPECT_LT(since(signalled), 1.0 * teleop::testing::kSlowBuildFactor) << called_off->output();
    EXPECT_EQ(*exit, 0) << called_off->output();
    EXPECT_NE(called_off->output().find("the join was called off by"), std::string::npos)
        << called_off->output();
    EXPECT_FALSE(fs::exists(dir.path() / "out")) << called_off->output();
  }
}

// The room cuts a joined role off (its signalling connection dropped): nothing rejoins, so
// the role ends at once with exit 1, saying the link is lost for good and why, and keeps no
// session without an episode.
TEST(RunProgramJoinTime, ASignallingLossIsFinalAndSaysSo) {
  test::StandInProcess standin;
  ASSERT_TRUE(standin.up()) << standin.output();
  testing::TempDir dir("teleop-signalling-loss");
  testing::run_program_environment(standin, dir.path());
  RoleProcess recorder(
      {TELEOP_SESSION_PROGRAM, "--role", "recorder", "--room", "room1", "--room-url",
       standin.https_base(), "--out", (dir.path() / "out").string(), "--seconds", "60"},
      (dir.path() / "recorder.log").string());
  ASSERT_TRUE(recorder.wait_for_text("connected: recorder", 60s)) << recorder.output();
  std::string peer;
  for (const auto& line : standin.lines()) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "request") peer = event.value("peer", "");
  }
  ASSERT_FALSE(peer.empty()) << standin.output();
  const auto cut = Clock::now();
  ASSERT_TRUE(standin.command("drop " + peer));
  const auto exit = recorder.exited(30s);
  ASSERT_TRUE(exit.has_value()) << recorder.output();
  EXPECT_LT(since(cut), 5.0) << recorder.output();
  EXPECT_EQ(*exit, 1) << recorder.output();
  EXPECT_NE(recorder.output().find("the link to the room was lost for good (signalling_lost)"),
            std::string::npos)
      << recorder.output();
  EXPECT_NE(recorder.output().find("nothing rejoins"), std::string::npos) << recorder.output();
  EXPECT_FALSE(fs::exists(dir.path() / "out")) << recorder.output();
}

// ---------------------------------------------------------------------------
// Faults of the network mid-session

struct NetworkFault {
  const char* name;
  double drop;    // the share of UDP packets dropped; 1 cuts all of it; 0 drops nothing
  int seconds;    // how long the fault lasts
  bool long_run;  // only with TELEOP_LONG_FAULTS=1
  // The follower's link goes down during the fault (a cut past its 10 s recovery wait), and
  // it says so.
  bool follower_link_goes_down = false;
  // The leader's process is stopped (SIGSTOP) for the fault's length instead, then resumed:
  // the episode that spans it is not a success.
  bool freeze_leader = false;
  // The recorder joins once the fault has begun, so that its receive path is set up during
  // it; it has to record after the heal all the same, and to have said that it heard nothing.
  bool recorder_joins_in_fault = false;
  // Commands reach the arm again within this long after the heal.
  double back_within_s = 15.0;
  // The transports fail for good during the fault: every role says so and joins the room
  // again by itself.
  bool rejoins = false;
  // The follower's process is stopped (SIGSTOP) for the fault's length instead, then
  // resumed: no command sent before it resumed is applied, the leader says the robot's
  // state was stale, and the episode that spans it is not a success.
  bool freeze_follower = false;
  // The follower's cameras are on (two, as the run program sends them).
  bool cameras = false;
  // Instead of dropping a share, the follower's own link is thinned to this many kbit/s each
  // way for the fault's length, with `link_delay_ms` more on the wire each way (every other
  // role keeps a wide path): the forwarding unit's end of each of the follower's transports
  // holds all it sends and receives to the rate behind a drop-tail buffer of 0.5 s, as a
  // narrow link does. Its video has to leave room for the commands. Then commands keep
  // reaching the arm through the fault at no less than `applied_at_least` of their rate
  // before it, and the arm never goes to HOLDING.
  int link_kbps = 0;
  int link_delay_ms = 0;
  double applied_at_least = 0.0;
  // The recorder and the leader hear the robot's states again within this long after the heal.
  double states_back_within_s = 5.0;
};

std::ostream& operator<<(std::ostream& os, const NetworkFault& f) { return os << f.name; }

// Drops `drop` of the UDP packets in the namespace. On loopback each packet passes INPUT
// once, so one rule there drops that share of every packet, both ways.
std::string fault_rule(double drop) {
  if (drop >= 1.0) return "INPUT -p udp -j DROP";
  char rule[128];
  std::snprintf(rule, sizeof rule,
                "INPUT -p udp -m statistic --mode random --probability %.2f -j DROP", drop);
  return rule;
}

// The total of a counted item in a role's newest status line ("  writes 86/s (5079)"), -1
// before one.
long long newest_total(const std::string& text, const char* item) {
  const auto at = text.rfind(item);
  if (at == std::string::npos) return -1;
  const auto open = text.find('(', at);
  const auto end = text.find('\n', at);
  if (open == std::string::npos || (end != std::string::npos && open > end)) return -1;
  return std::strtoll(text.c_str() + open + 1, nullptr, 10);
}

// The arm's writes so far, in the follower's newest status line.
long long newest_writes(const std::string& text) { return newest_total(text, "  writes "); }

// The robot's states heard so far, in the leader's or the recorder's newest status line.
long long newest_states(const std::string& text) { return newest_total(text, "  states "); }

// The arm's write rate in the follower's newest status line ("writes 86/s (5079)"), 0
// before one.
double newest_write_rate(const std::string& text) {
  const auto at = text.rfind("  writes ");
  if (at == std::string::npos) return 0.0;
  return std::strtod(text.c_str() + at + 9, nullptr);
}

// The robot's statistics reports that reached the leader whole so far, in its newest status
// line ("reports 41"); -1 before one.
long long newest_reports(const std::string& text) {
  const auto at = text.rfind("  reports ");
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + 10, nullptr, 10);
}

// Rows of the recorder's episodes stamped after `wall` (seconds since the epoch).
std::size_t recorder_rows_after(const fs::path& root, double wall) {
  std::size_t rows = 0;
  std::error_code ec;
  for (const auto& file : fs::recursive_directory_iterator(root, ec)) {
    if (file.path().filename() != "observations.jsonl") continue;
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      const auto row = nlohmann::json::parse(line, nullptr, false);
      if (!row.is_object()) continue;
      for (const char* key : {"capture_ts", "ts"}) {
        if (row.contains(key) && row[key].is_number()) {
          double t = row[key].get<double>();
          if (t > 1e11) t /= 1000.0;  // milliseconds
          if (t > wall) ++rows;
          break;
        }
      }
    }
  }
  return rows;
}

// Of the robot's state frames sent in [from, to) (wall-clock seconds) while the recorder
// recorded, the share it received: per episode, the rows stamped then over the span of their
// sequence numbers. None without two such rows.
std::optional<double> recorder_state_share(const fs::path& root, double from, double to) {
  std::size_t rows = 0;
  std::uint64_t span = 0;
  std::error_code ec;
  for (const auto& file : fs::recursive_directory_iterator(root, ec)) {
    if (file.path().filename() != "states.jsonl") continue;
    std::ifstream in(file.path());
    std::optional<std::uint64_t> low, high;
    std::size_t here = 0;
    for (std::string line; std::getline(in, line);) {
      const auto row = nlohmann::json::parse(line, nullptr, false);
      if (!row.is_object() || !row.contains("ts") || !row["ts"].is_number() ||
          !row.contains("state_seq") || !row["state_seq"].is_number_unsigned())
        continue;
      const double t = row["ts"].get<double>() / 1000.0;
      if (t < from || t >= to) continue;
      const auto seq = row["state_seq"].get<std::uint64_t>();
      low = std::min(low.value_or(seq), seq);
      high = std::max(high.value_or(seq), seq);
      ++here;
    }
    if (here < 2) continue;
    rows += here;
    span += *high - *low + 1;
  }
  if (span == 0) return std::nullopt;
  return static_cast<double>(rows) / static_cast<double>(span);
}

// The forwarding unit's transports and SCTP associations (each transport's peer, its state,
// what its association holds queued, in flight and in reassembly, its retransmission timeout
// and congestion window), for a row that failed: what held a direction back.
std::string associations(test::StandInProcess& standin) {
  const auto state = nlohmann::json::parse(standin.command("state").value_or(""), nullptr, false);
  if (!state.is_object() || !state.contains("transports") || !state["transports"].is_array())
    return "(no state)";
  std::string out;
  for (const auto& t : state["transports"]) {
    if (!t.is_object() || !t.contains("sctp") || !t["sctp"].is_object()) continue;
    const auto& a = t["sctp"];
    out += " [peer " + t.value("peer", std::string("?")).substr(0, 8) + " " +
           t.value("state", std::string("?")) + " " + a.dump() + "]";
  }
  return out;
}

// Every file called `name` below `root` (none when `root` cannot be read).
std::vector<fs::path> files_named(const fs::path& root, const std::string& name) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& file : fs::recursive_directory_iterator(root, ec))
    if (file.path().filename() == name) files.push_back(file.path());
  return files;
}

// The command rows the follower recorded under `root` (one per command it applied), parsed.
std::vector<nlohmann::json> recorded_command_rows(const fs::path& root) {
  std::vector<nlohmann::json> rows;
  for (const auto& file : files_named(root, "commands.jsonl")) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto row = nlohmann::json::parse(line, nullptr, false);
      if (row.is_object() && row["recv_mono"].is_number()) rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The oldest command the follower applied, in ms above the quickest one: each of its
// recorded command rows' arrival (its clock) less the command's send time (the leader's
// clock), less the smallest such difference of the run; -1 without rows. `row` is that
// command's recorded row.
struct OldestCommand {
  double ms = -1.0;
  std::string row;
};
OldestCommand oldest_applied_command(const fs::path& root) {
  std::vector<std::pair<double, std::string>> delays;
  for (const auto& row : recorded_command_rows(root)) {
    if (!row["sent_ts"].is_number()) continue;
    delays.emplace_back(row["recv_mono"].get<double>() * 1000.0 - row["sent_ts"].get<double>(),
                        row.dump());
  }
  if (delays.empty()) return {};
  const auto [quickest, oldest] = std::minmax_element(delays.begin(), delays.end());
  return {oldest->first - quickest->first, oldest->second};
}

// The longest time between two commands the follower applied, in seconds of its clock (each
// recorded command row's arrival): across a stop of its process, the stop and the time from
// its resuming to the first command applied after it.
double longest_applied_gap_s(const fs::path& root) {
  std::vector<double> at;
  for (const auto& row : recorded_command_rows(root)) at.push_back(row["recv_mono"].get<double>());
  std::sort(at.begin(), at.end());
  double gap = 0.0;
  for (std::size_t i = 1; i < at.size(); ++i) gap = std::max(gap, at[i] - at[i - 1]);
  return gap;
}

// What one row measured.
struct FaultMeasure {
  std::optional<double> holding_s;        // from the fault to the arm's HOLDING
  std::optional<double> lanes_lost_s;     // from the fault to the first "lanes are lost"
  std::optional<double> follower_lost_s;  // ... to the follower's own
  std::optional<double> control_back_s;   // from the heal to the arm's writes rising again
  std::optional<double> lanes_back_s[3];  // from the heal to each role's "lanes are back"
  // From the heal to the first status line of the recorder [1] and the leader [2] that counts
  // more of the robot's states than they had heard at the heal.
  std::optional<double> states_back_s[3];
  std::optional<double> exits[3];       // each role's exit after its run's end
  std::optional<double> wind_downs[3];  // ... and its own wind-down, as its summary says
  std::optional<int> codes[3];
  std::size_t after_close = 0;      // messages the stand-in flagged after a peer's `close`
  std::size_t rows_after_heal = 0;  // the recorder's rows stamped after the heal
  // The arm's write rate through the fault over its rate just before it.
  std::optional<double> applied_share;
  // The robot's statistics reports that reached the leader whole during the fault.
  std::optional<long long> reports_in_fault;
  // Of the robot's state frames sent through the fault, the share the recorder received.
  std::optional<double> state_share;
};

std::string describe(const NetworkFault& row, const FaultMeasure& m) {
  auto figure = [](const std::optional<double>& v) {
    if (!v) return std::string("-");
    char text[32];
    std::snprintf(text, sizeof text, "%+.2f s", *v);
    return std::string(text);
  };
  auto code = [](const std::optional<int>& c) { return c ? std::to_string(*c) : std::string("-"); };
  std::ostringstream s;
  s << "[ fault ] " << row.name << ": HOLDING " << figure(m.holding_s)
    << " after the fault, lanes lost " << figure(m.lanes_lost_s) << " (the follower's "
    << figure(m.follower_lost_s) << ") after it, lanes back (follower / recorder / leader) "
    << figure(m.lanes_back_s[0]) << " / " << figure(m.lanes_back_s[1]) << " / "
    << figure(m.lanes_back_s[2]) << ", the robot's states heard again (recorder / leader) "
    << figure(m.states_back_s[1]) << " / " << figure(m.states_back_s[2]) << " and commands back "
    << figure(m.control_back_s) << " after the heal; exits after the run's end: follower "
    << figure(m.exits[0]) << " (" << code(m.codes[0]) << "), recorder " << figure(m.exits[1])
    << " (" << code(m.codes[1]) << "), leader " << figure(m.exits[2]) << " (" << code(m.codes[2])
    << "), of which their own wind-downs " << figure(m.wind_downs[0]) << " / "
    << figure(m.wind_downs[1]) << " / " << figure(m.wind_downs[2]) << "; messages after close "
    << m.after_close << "; recorder rows after the heal " << m.rows_after_heal;
  if (m.reports_in_fault)
    s << "; the robot's statistics reports whole at the leader during the fault "
      << *m.reports_in_fault;
  if (m.applied_share)
    s << "; commands applied through the fault " << std::fixed << std::setprecision(1)
      << 100.0 * *m.applied_share << " % of the rate before it";
  if (m.state_share)
    s << "; the robot's state frames the recorder received through it " << std::fixed
      << std::setprecision(1) << 100.0 * *m.state_share << " %";
  s << "\n";
  return s.str();
}

class RunProgramFaults : public ::testing::TestWithParam<NetworkFault> {};

TEST_P(RunProgramFaults, ControlComesBackAfterTheFaultAndEveryRoleEndsOnTime) {
  const NetworkFault& row = GetParam();
  if (row.long_run && std::getenv("TELEOP_LONG_FAULTS") == nullptr)
    GTEST_SKIP() << "a long row: TELEOP_LONG_FAULTS=1 runs it";
  // The report comes back from the child that runs the row in the private network.
  testing::TempDir report_dir("teleop-fault-report");
  const fs::path report = report_dir.path() / "report.txt";
  if (std::getenv(testing::kPrivateNetworkVariable) == nullptr)
    ::setenv(kReportVariable, report.c_str(), 1);
  if (!testing::run_here_or_in_private_network()) {
    std::ifstream in(report);
    std::printf("%s", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    return;
  }
  const char* inside = std::getenv(testing::kPrivateNetworkVariable);
  if (inside == nullptr || std::string(inside) != "1")
    GTEST_SKIP() << "no private network namespace here: cutting UDP with iptables would cut "
                    "this host's own traffic";
  if (!row.freeze_leader && !row.freeze_follower && !iptables("-S"))
    GTEST_SKIP() << "iptables is not permitted in this private network";

  test::StandInProcess standin({"--media"}, 60s);
  ASSERT_TRUE(standin.up()) << standin.output();
  testing::TempDir dir("teleop-faults");
  testing::run_program_environment(standin, dir.path());
  // Joins were seen to take over 20 s, the run program's own deadline, beside 8 CPU hogs:
  // this table measures the way back from a fault, not the join.
  ::setenv("TELEOP_JOIN_TIMEOUT_S", "60", 1);

  // What starting and ending the program costs on this machine apart from its run (loading a
  // sanitized program, its leak check at exit): the run's time counts from its start.
  Clock::duration startup{};
  {
    const auto t0 = Clock::now();
    RoleProcess help({fault_program(), "--help"}, (dir.path() / "help.log").string());
    (void)help.exited(60s);
    startup = Clock::now() - t0;
  }
  // The leader's run: set-up, a few seconds of commands, the fault, the way back, and
  // commands for a while after it. The follower and the recorder are told to end (SIGTERM)
  // once the leader is done, as scripts/room.sh does; their --seconds only bound them.
  // Joins and set-up were seen to take 20 s on a loaded machine: 45 s besides the fault
  // leaves 20 s after the heal at least, four times the way back a short row allows; a long
  // row (a way back of up to 40 s) has a minute.
  const int leader_seconds = row.seconds + (row.long_run ? 60 : 45);
  const int side_seconds = leader_seconds + 120;
  const char* names[3] = {"follower", "recorder", "leader"};
  const int run_seconds[3] = {side_seconds, side_seconds, leader_seconds};
  std::unique_ptr<RoleProcess> roles[3];
  Clock::time_point started[3];
  auto start = [&](int i) {
    std::vector<std::string> extra{"--seconds", std::to_string(run_seconds[i])};
    if (i == 2) extra.insert(extra.end(), {"--episodes", "3"});
    started[i] = Clock::now();
    roles[i] = start_role(standin, dir.path(), names[i], extra, row.cameras);
  };
  for (int i = 0; i < 3; ++i)
    if (i != 1 || !row.recorder_joins_in_fault) start(i);
  auto outputs = [&] {
    std::string s;
    for (int i = 0; i < 3; ++i)
      if (roles[i]) s += std::string("--- ") + names[i] + "\n" + last_lines(roles[i]->output());
    return s;
  };
  FaultMeasure m;
  std::optional<Clock::time_point> ended[3];
  // The runner's one poll: each role's exit (50 ms steps).
  std::optional<Clock::time_point> told_to_end[3];
  std::optional<Clock::time_point> fault_at;
  // How much of each role's output came before the fault.
  std::size_t before_fault[3] = {0, 0, 0};
  // With TELEOP_FAULT_KEEP_DIR: the associations once a second from the fault on, each line
  // stamped with the seconds since the fault.
  const char* keep = std::getenv(kKeepVariable);
  std::ofstream kept_associations;
  if (keep != nullptr) {
    fs::create_directories(keep);
    kept_associations.open(fs::path(keep) / "associations.txt");
  }
  std::optional<Clock::time_point> sampled;
  // How much of each role's output came before the heal, once it came.
  std::optional<Clock::time_point> healed_at;
  std::size_t before_heal[3] = {0, 0, 0};
  long long states_at_heal[3] = {-1, -1, -1};
  auto watch = [&] {
    for (int i = 0; healed_at && i < 3; ++i) {
      if (!roles[i]) continue;
      const std::string& out = roles[i]->output();
      if (!m.lanes_back_s[i] &&
          out.find("data lanes to the room are back", before_heal[i]) != std::string::npos)
        m.lanes_back_s[i] = since(*healed_at);
      if (i > 0 && !m.states_back_s[i] && newest_states(out) > states_at_heal[i])
        m.states_back_s[i] = since(*healed_at);
    }
    if (kept_associations.is_open() && fault_at && (!sampled || since(*sampled) >= 1.0)) {
      sampled = Clock::now();
      kept_associations << since(*fault_at) << associations(standin) << std::endl;
    }
    for (int i = 0; fault_at && i < 3; ++i) {
      if (!roles[i] || (m.lanes_lost_s && (i != 0 || m.follower_lost_s))) continue;
      // The room client's warning, or the run program's own.
      const std::string out = roles[i]->output().substr(before_fault[i]);
      if (out.find("data lanes to the room are gone") != std::string::npos ||
          out.find("data lanes to the room are lost") != std::string::npos) {
        if (!m.lanes_lost_s) m.lanes_lost_s = since(*fault_at);
        if (i == 0) m.follower_lost_s = since(*fault_at);
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (!roles[i] || ended[i] || roles[i]->running()) continue;
      ended[i] = Clock::now();
      m.codes[i] = roles[i]->exited(0ms);
      m.wind_downs[i] = teleop::testing::wind_down_s(roles[i]->output());
      // From the run's end: the signal, or --seconds after the program's start.
      m.exits[i] =
          told_to_end[i]
              ? since(*told_to_end[i], *ended[i])
              : since(started[i] + std::chrono::seconds(run_seconds[i]) + startup, *ended[i]);
    }
  };
  // Commands reach the arm: the follower's writes climb.
  ASSERT_TRUE(
      testing::eventually([&] { return newest_writes(roles[0]->output()) > 0; }, watch, 120s, 50ms))
      << "no command reached the arm\n"
      << outputs();
  // The recorder records the robot's rows: its join and its lanes are up before the fault too
  // (it may join last on a loaded machine, and one set up under the fault is not this table's
  // case, but for the row that makes it its case). Its status line says so once a second.
  ASSERT_TRUE(row.recorder_joins_in_fault ||
              testing::eventually(
                  [&] { return roles[1]->output().find("state running") != std::string::npos; },
                  watch, 120s, 50ms))
      << "the recorder did not start recording before the fault\n"
      << outputs() << "\nthe recorder's warnings and errors:\n"
      << warning_lines(roles[1]->output())
      << "\nthe forwarding unit's associations:" << associations(standin);
  testing::eventually([] { return false; }, watch, 3s, 50ms);  // mid-session

  // A thin link thins the follower's own transports, at the forwarding unit.
  std::vector<std::string> rules;
  if (row.link_kbps > 0) {
    const auto thinned = standin.command("link name:follower " + std::to_string(row.link_kbps) +
                                         " " + std::to_string(row.link_delay_ms));
    ASSERT_TRUE(thinned && thinned->find(R"("event":"done")") != std::string::npos)
        << thinned.value_or("no answer") << "\n"
        << outputs();
  } else if (!row.freeze_leader && !row.freeze_follower) {
    rules = {fault_rule(row.drop)};
  }
  for (int i = 0; i < 3; ++i) before_fault[i] = roles[i] ? roles[i]->output().size() : 0;
  const auto fault = Clock::now();
  fault_at = fault;
  const std::size_t follower_before = before_fault[0];
  const long long writes_at_fault = newest_writes(roles[0]->output());
  const long long reports_at_fault = newest_reports(roles[2]->output());
  const double rate_before_fault = newest_write_rate(roles[0]->output());
  if (row.freeze_leader) {
    ASSERT_EQ(::kill(roles[2]->pid(), SIGSTOP), 0);
  } else if (row.freeze_follower) {
    ASSERT_EQ(::kill(roles[0]->pid(), SIGSTOP), 0);
  }
  for (const auto& rule : rules) {
    ASSERT_TRUE(iptables("-I " + rule)) << rule;
  }
  if (row.recorder_joins_in_fault) start(1);
  const auto heal_at = fault + std::chrono::seconds(row.seconds);
  testing::eventually(
      [&] {
        const std::string out = roles[0]->output().substr(follower_before);
        if (!m.holding_s && out.find("state holding") != std::string::npos)
          m.holding_s = since(fault);
        return Clock::now() >= heal_at;
      },
      watch, std::chrono::seconds(row.seconds + 1), 50ms);
  // What the leader said before it runs again (a stopped process says nothing).
  const std::size_t leader_at_heal = roles[2]->output().size();
  if (const long long reports = newest_reports(roles[2]->output());
      reports_at_fault >= 0 && reports >= reports_at_fault)
    m.reports_in_fault = reports - reports_at_fault;
  const long long writes_before_heal = newest_writes(roles[0]->output());
  std::string link_counters;
  if (row.link_kbps > 0) {
    // What the thin link passed and dropped each way, for the report; then lifted.
    link_counters = standin.command("link name:follower off").value_or("no answer");
    std::printf("[ note ] the thin link's figures, each way: %s\n", link_counters.c_str());
  }
  if (row.freeze_leader) {
    ASSERT_EQ(::kill(roles[2]->pid(), SIGCONT), 0);
  } else if (row.freeze_follower) {
    ASSERT_EQ(::kill(roles[0]->pid(), SIGCONT), 0);
  }
  for (const auto& rule : rules) {
    ASSERT_TRUE(iptables("-D " + rule)) << rule;
  }
  const auto heal = Clock::now();
  for (int i = 0; i < 3; ++i) {
    before_heal[i] = roles[i] ? roles[i]->output().size() : 0;
    states_at_heal[i] = roles[i] ? newest_states(roles[i]->output()) : -1;
  }
  healed_at = heal;
  const std::string at_heal = associations(standin);
  const double heal_wall = wall_now();
  const long long writes_at_heal = newest_writes(roles[0]->output());

  // Back: the arm's writes climb again (the follower says so once a second).
  std::string after_heal;  // the associations 10 s after the heal, if still not back
  testing::eventually(
      [&] {
        if (!m.control_back_s && newest_writes(roles[0]->output()) > writes_at_heal)
          m.control_back_s = since(heal);
        if (!m.control_back_s && after_heal.empty() && since(heal) >= 10.0)
          after_heal = associations(standin);
        return m.control_back_s.has_value();
      },
      watch, 30s, 50ms);
  // The leader to its end, then the others told to end, one after the other.
  testing::eventually([&] { return ended[2].has_value(); }, watch,
                      std::chrono::seconds(leader_seconds + 60), 50ms);
  for (int i = 0; i < 2; ++i) {
    if (ended[i]) continue;
    told_to_end[i] = Clock::now();
    ::kill(roles[i]->pid(), SIGTERM);
    testing::eventually([&] { return ended[i].has_value(); }, watch, 60s, 20ms);
  }
  m.after_close = standin.after_close_lines().size();
  if (keep != nullptr) {
    std::error_code ec;
    for (const char* name : names)
      fs::copy_file(dir.path() / (std::string(name) + ".log"),
                    fs::path(keep) / (std::string(name) + ".log"),
                    fs::copy_options::overwrite_existing, ec);
    std::ofstream(fs::path(keep) / "standin.log") << standin.output();
    fs::copy(dir.path() / "out", fs::path(keep) / "out",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    std::ofstream(fs::path(keep) / "times.txt")
        << std::fixed << std::setprecision(3) << "fault_wall " << heal_wall - since(fault, heal)
        << "\nheal_wall " << heal_wall << "\nfault_monotonic " << since(Clock::time_point{}, fault)
        << "\nheal_monotonic " << since(Clock::time_point{}, heal) << "\n";
  }
  m.rows_after_heal = recorder_rows_after(dir.path() / "out" / "recorder", heal_wall);
  if (row.freeze_follower) {
    // A process just resumed prints its status line late on a loaded machine: the way back
    // is read from its recording instead, the longest wait between two applied commands
    // less the stop's own length.
    m.control_back_s = longest_applied_gap_s(dir.path() / "out" / "follower") - since(fault, heal);
  }
  m.state_share = recorder_state_share(dir.path() / "out" / "recorder",
                                       heal_wall - since(fault, heal), heal_wall);
  // The arm's writes through the fault against its rate just before it.
  if (rate_before_fault > 0 && writes_at_fault >= 0 && writes_before_heal >= writes_at_fault)
    m.applied_share =
        static_cast<double>(writes_before_heal - writes_at_fault) / row.seconds / rate_before_fault;
  const std::string line = describe(row, m);
  std::printf("%s", line.c_str());
  if (const char* file = std::getenv(kReportVariable)) std::ofstream(file, std::ios::app) << line;

  EXPECT_TRUE(m.control_back_s.has_value())
      << "commands never reached the arm after the heal\n"
      << outputs() << "\nthe forwarding unit's associations at the heal:" << at_heal
      << "\n10 s after it:" << after_heal;
  if (m.control_back_s) {
    EXPECT_LT(*m.control_back_s, row.back_within_s)
        << outputs() << "\nthe forwarding unit's associations at the heal:" << at_heal
        << "\n10 s after it:" << after_heal;
  }
  EXPECT_GT(m.rows_after_heal, 0u) << "the recorder recorded no row after the heal\n"
                                   << outputs() << "\nthe recorder's warnings and errors:\n"
                                   << warning_lines(roles[1]->output())
                                   << "\nthe forwarding unit's associations at the heal:" << at_heal
                                   << "\n10 s after it:" << after_heal;
  // The robot's states reach the recorder and the leader again soon after the heal.
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(m.states_back_s[i].has_value())
        << names[i] << " never heard the robot's states again after the heal\n"
        << outputs();
    if (m.states_back_s[i]) {
      EXPECT_LT(*m.states_back_s[i], row.states_back_within_s)
          << names[i] << " heard the robot's states again late\n"
          << outputs();
    }
  }
  if (row.recorder_joins_in_fault) {
    // Deaf through the fault, and said so; then it heard the robot.
    const std::string said = roles[1]->output();
    const auto deaf = said.find("no robot heard");
    EXPECT_NE(deaf, std::string::npos) << outputs();
    EXPECT_NE(said.find("heard the robot", deaf), std::string::npos) << outputs();
    // It joined again rather than wait for its stalled transports' next ICE checks.
    EXPECT_NE(said.find("were lost before anything was heard over them"), std::string::npos)
        << outputs();
  }
  EXPECT_EQ(m.after_close, 0u) << "the first message after close: "
                               << standin.after_close_lines().front();
  if (row.follower_link_goes_down) {
    // Taken down by the follower's own recovery wait of 10 s, said within its status
    // period (a second) and the lane sampling after it.
    EXPECT_TRUE(m.follower_lost_s.has_value()) << "the follower never said its link was down\n"
                                               << outputs();
    if (m.follower_lost_s) {
      EXPECT_GE(*m.follower_lost_s, 9.0) << outputs();
      EXPECT_LT(*m.follower_lost_s, 14.0) << outputs();
    }
  }
  if (row.link_kbps > 0) {
    // The thin link leaves the commands their way: the arm keeps being written at nearly
    // its rate and never holds.
    EXPECT_FALSE(m.holding_s.has_value()) << "the arm went to HOLDING under the thin link\n"
                                          << link_counters << outputs();
    ASSERT_TRUE(m.applied_share.has_value()) << outputs();
    EXPECT_GE(*m.applied_share, row.applied_at_least) << link_counters << outputs();
  }
  if (row.freeze_leader) {
    // The episode the freeze fell into: its verdict comes after the leader runs again.
    const std::string after = roles[2]->output().substr(leader_at_heal);
    EXPECT_NE(after.find("is not a success"), std::string::npos)
        << "the episode that spanned the freeze was not said to fail\n"
        << outputs();
  }
  if (row.freeze_follower) {
    // The backlog of commands sent while the follower stood still is never applied: none
    // older than a second (the safety block allows 100 ms above the quickest).
    const OldestCommand oldest = oldest_applied_command(dir.path() / "out" / "follower");
    EXPECT_GE(oldest.ms, 0.0) << outputs();
    EXPECT_LT(oldest.ms, 1000.0) << "the follower applied a command sent before it resumed: "
                                 << oldest.row << "\n"
                                 << outputs();
    const std::string said = roles[2]->output().substr(before_fault[2]);
    EXPECT_NE(said.find("the robot's state is stale"), std::string::npos) << outputs();
    EXPECT_NE(said.find("is not a success"), std::string::npos)
        << "the episode that spanned the follower's stop was not said to fail\n"
        << outputs();
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(ended[i].has_value()) << outputs();
    EXPECT_EQ(m.codes[i], std::optional<int>(0)) << outputs();
    // Out of the room soon after its run's end, by its own count: each leaves within a second
    // (the end-to-end test checks that from the room's side), this build's sanitizers make it
    // slower. A wind-down that waits out a budget (5 s and more before) shows above 3 s.
    ASSERT_TRUE(m.wind_downs[i].has_value()) << "no wind-down in the summary\n" << outputs();
    EXPECT_LT(*m.wind_downs[i], 3.0) << outputs();
    // The process's end adds the sanitizers' teardown and leak check: 0.85-0.98 s in all on
    // a quiet machine, 1.9-4.3 s beside the rest of the suite, 6.1-6.7 s beside 8 busy loops
    // (its wind-down 0.4-0.6 s). This bound catches an exit
    // that hangs (a thread nobody joins), not a slow one.
    EXPECT_LT(*m.exits[i], 15.0) << outputs();
  }
  if (row.rejoins) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      const std::string said = roles[i]->output();
      EXPECT_NE(said.find("the room offers no ICE restart); leaving and joining the room again"),
                std::string::npos)
          << outputs();
      EXPECT_NE(said.find("connected again: "), std::string::npos) << outputs();
      EXPECT_NE(said.find("joined again"), std::string::npos) << outputs();  // the summary
    }
  }
  // Every stream of every role's recording is in the order of its ids and times, whatever
  // the fault did to the order frames arrived in.
  const auto order = testing::recording_order_findings(dir.path() / "out");
  EXPECT_TRUE(order.empty()) << order.size() << " rows out of order, the first: " << order.front();
  if (HasFailure()) std::printf("%s", outputs().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunProgramFaults,
    ::testing::Values(
        NetworkFault{"Cut5s", 1.0, 5, false},
        // Commands are back within 6 s of the heal: the engine's associations
        // cross the healed path within about a second instead of waiting for
        // their backed-off retransmission timers (up to 11 s seen before).
        NetworkFault{"Cut30s", 1.0, 30, true, true, false, false, 6.0},
        // Long enough for the transports to fail for good (no ICE restart):
        // each role says so at once and joins the room again by itself, every
        // time its fresh join's lanes are given up (10 s), until a join gets
        // through after the heal. Commands, and the robot's states, are back
        // within the ICE checks of the join under way at the heal (within 4 s
        // of it) or of the next, and a claim of control.
        NetworkFault{.name = "Cut60sComesBackByAFreshJoin",
                     .drop = 1.0,
                     .seconds = 60,
                     .long_run = true,
                     .follower_link_goes_down = true,
                     .back_within_s = 10.0,
                     .rejoins = true,
                     .states_back_within_s = 10.0},
        NetworkFault{"LeaderFrozen15s", 0.0, 15, true, false, true},
        // The follower stood still 3 s (a VM pause, swap, a debugger): control
        // is back within 5 s of its resuming, and no command sent before it resumed is applied.
        NetworkFault{"FollowerFrozen3s", 0.0, 3, false, false, false, false, 5.0, false, true},
        // Long too: beside the whole suite, video of sanitizer builds under
        // this loss can stall for the whole row (the lanes' own loss case runs
        // in the transport's fault table). Commands are back within 5 s of the
        // loss ending.
        NetworkFault{"Loss30PercentFor20s", 0.3, 20, true, false, false, false, 5.0},
        NetworkFault{"Loss30PercentFor60s", 0.3, 60, true, false, false, false, 5.0},
        // The recorder's receive path is set up during a
        // cut (as it was when it joined late under loss).
        // Its transports' first ICE checks went unanswered, and the next would go
        // out 7.5, 15.5 and 31.5 s after they began (the room checks nothing
        // itself and offers no ICE restart): it joins again each time its lanes
        // are given up (10 s), and the join under way at the heal, or the next,
        // checks within 4 s of it; then the robot's announcement (every 2 s) and
        // a status line.
        NetworkFault{.name = "RecorderJoinsInCut20s",
                     .drop = 1.0,
                     .seconds = 20,
                     .long_run = true,
                     .recorder_joins_in_fault = true,
                     .states_back_within_s = 10.0},
        // The follower's link thinned to 500 kbit/s each way, 80 ms on the
        // wire, with its two cameras on: its video gives way, commands keep
        // above 90 %.
        NetworkFault{.name = "FollowerLink500kbps80msCameras60s",
                     .drop = 0.0,
                     .seconds = 60,
                     .long_run = true,
                     .cameras = true,
                     .link_kbps = 500,
                     .link_delay_ms = 80,
                     .applied_at_least = 0.9}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Who controls the arm: several robots, several leaders, an e-stop from another station,
// a participant that announces the robot's id

// A station of the test in the room: it sends what a row asks (an e-stop, a claim, a
// robot's announce) and keeps the control messages it is sent.
class Station final : public TransportEvents {
 public:
  void on_data(const std::string&, std::string_view, Lane) override {}
  void on_ctl(const std::string& /*from*/, const Json& msg) override {
    std::lock_guard lock(mutex_);
    if (msg.is_object() && msg.contains("op") && msg["op"] == "deny") denies_.push_back(msg);
  }
  void on_link(bool, const std::string&) override {}
  std::vector<Json> denies() const {
    std::lock_guard lock(mutex_);
    return denies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> denies_;
};

struct ControlCase {
  const char* name;
  bool second_robot = false;   // a follower of robot "arm-2" beside the leader's "sim-arm-1"
  bool second_leader = false;  // a second leader joins while the first holds control
  bool estop = false;          // the station e-stops the arm mid-episode, then claims it
  bool impostor = false;       // the station announces "sim-arm-1" before the robot joins
};

std::ostream& operator<<(std::ostream& os, const ControlCase& c) { return os << c.name; }

// The "success" of every episode.json below `root`.
std::vector<nlohmann::json> episode_verdicts(const fs::path& root) {
  std::vector<nlohmann::json> out;
  for (const auto& file : files_named(root, "episode.json")) {
    std::ifstream in(file);
    const auto e = nlohmann::json::parse(in, nullptr, false);
    out.push_back(e.is_object() && e.contains("success") ? e["success"] : nlohmann::json());
  }
  return out;
}

// Whether any events.jsonl below `root` holds `kind`.
bool events_hold(const fs::path& root, const std::string& kind) {
  for (const auto& file : files_named(root, "events.jsonl")) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (line.find("\"" + kind + "\"") != std::string::npos) return true;
  }
  return false;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RunProgramControl : public ::testing::TestWithParam<ControlCase> {};

TEST_P(RunProgramControl, OnlyTheRightOperatorControlsTheRightRobot) {
  const ControlCase& row = GetParam();
  if (!testing::run_here_or_in_private_network()) return;  // ran in a child
  test::StandInProcess standin({"--media"}, 60s);
  ASSERT_TRUE(standin.up()) << standin.output();
  testing::TempDir dir("teleop-control");
  testing::run_program_environment(standin, dir.path());
  ::setenv("TELEOP_JOIN_TIMEOUT_S", "60", 1);

  struct Role {
    std::string name;
    std::unique_ptr<RoleProcess> process;
    std::optional<int> code = std::nullopt;
    std::optional<Clock::time_point> ended = std::nullopt;
  };
  std::vector<Role> roles;
  auto start = [&](const std::string& name, const std::string& role,
                   std::vector<std::string> args) -> Role& {
    std::vector<std::string> argv{
        TELEOP_SESSION_PROGRAM, "--role", role,  "--room",      "room1", "--room-url",
        standin.https_base(),   "--hz",   "100", "--no-cameras"};
    argv.insert(argv.end(), args.begin(), args.end());
    roles.push_back(
        Role{name, std::make_unique<RoleProcess>(argv, (dir.path() / (name + ".log")).string())});
    return roles.back();
  };
  auto outputs = [&] {
    std::string s;
    for (auto& r : roles) s += "--- " + r.name + "\n" + last_lines(r.process->output(), 40);
    return s;
  };
  auto watch = [&] {
    for (auto& r : roles) {
      if (r.ended || r.process->running()) continue;
      r.ended = Clock::now();
      r.code = r.process->exited(0ms);
    }
  };
  auto role_named = [&](const std::string& name) -> Role& {
    for (auto& r : roles)
      if (r.name == name) return r;
    return roles.front();
  };
  const fs::path out = dir.path() / "out";

  std::shared_ptr<ZentrovaTransport> station_transport;
  auto station = std::make_shared<Station>();
  std::atomic<bool> stop_announcing{false};
  std::thread announcing;
  if (row.estop || row.impostor) {
    auto joined = ZentrovaTransport::connect(testing::standin_join(standin, "leader"));
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    station_transport = *joined;
    station_transport->set_event_handler(station);
  }
  if (row.impostor) {
    // Announces the robot's id, and nothing else, before the robot and from then on.
    announcing = std::thread([&] {
      const std::string frame = encode_json_frame(
          FrameKind::Descriptor, Json{{"robot_id", "sim-arm-1"}, {"t", "desc"}, {"v", 2}});
      while (!stop_announcing.load()) {
        (void)station_transport->send(Lane::Reliable, frame);
        std::this_thread::sleep_for(200ms);
      }
    });
    start("recorder", "recorder", {"--out", out.string(), "--seconds", "120"});
    testing::eventually([] { return false; }, watch, 4s, 50ms);  // the impostor is heard first
  }
  start("follower", "follower", {"--out", out.string(), "--seconds", "120"});
  if (row.second_robot)
    start("follower-arm-2", "follower",
          {"--robot", "arm-2", "--out", (dir.path() / "out-arm-2").string(), "--seconds", "120"});
  if (!row.impostor) start("recorder", "recorder", {"--out", out.string(), "--seconds", "120"});
  start("leader", "leader",
        {"--out", out.string(), "--seconds", row.second_leader ? "25" : "30", "--episodes",
         row.estop ? "2" : "1"});
  ASSERT_TRUE(testing::eventually(
      [&] {
        return role_named("leader").process->output().find("control granted") != std::string::npos;
      },
      watch, 90s, 50ms))
      << outputs();

  std::optional<Clock::time_point> second_granted;
  if (row.second_leader) {
    start("leader-2", "leader",
          {"--out", (dir.path() / "out-2").string(), "--seconds", "45", "--episodes", "1"});
    const auto at = Clock::now();
    testing::eventually(
        [&] {
          if (!second_granted &&
              role_named("leader-2").process->output().find("control granted") != std::string::npos)
            second_granted = Clock::now();
          return second_granted.has_value() || since(at) > 70.0;
        },
        watch, 80s, 50ms);
  }
  if (row.estop) {
    testing::eventually([] { return false; }, watch, 3s, 50ms);  // mid-episode
    ASSERT_TRUE(station_transport->publish_ctl(Json{{"op", "estop"}}, std::nullopt).ok());
    testing::eventually([] { return false; }, watch, 1s, 50ms);
    ASSERT_TRUE(station_transport
                    ->publish_ctl(Json{{"op", "claim"}, {"robot_id", "sim-arm-1"}}, std::nullopt)
                    .ok());
    EXPECT_TRUE(testing::eventually([&] { return !station->denies().empty(); }, watch, 5s, 50ms))
        << "the claim while e-stopped got no answer\n"
        << outputs();
  }
  // The leaders to their end, then the rest told to end.
  for (const char* name : {"leader", "leader-2"}) {
    bool there = false;
    for (auto& r : roles) there = there || r.name == name;
    if (there)
      testing::eventually([&] { return role_named(name).ended.has_value(); }, watch, 120s, 50ms);
  }
  stop_announcing = true;
  if (announcing.joinable()) announcing.join();
  for (auto& r : roles) {
    if (r.ended) continue;
    ::kill(r.process->pid(), SIGTERM);
    testing::eventually([&] { return r.ended.has_value(); }, watch, 60s, 20ms);
  }
  if (station_transport) station_transport->leave();

  const std::string leader_said = role_named("leader").process->output();
  if (row.estop) {
    // Seen, said, stopped: the episode that spans the e-stop is no success, and the run fails.
    EXPECT_NE(leader_said.find("the robot was e-stopped"), std::string::npos) << outputs();
    EXPECT_EQ(role_named("leader").code, std::optional<int>(1)) << outputs();
    for (const auto& success : episode_verdicts(out / "leader"))
      EXPECT_NE(success, nlohmann::json(true)) << outputs();
    const auto denies = station->denies();
    ASSERT_FALSE(denies.empty()) << outputs();
    EXPECT_EQ(denies.front().value("reason", ""), "estopped") << denies.front().dump();
  } else {
    EXPECT_EQ(role_named("leader").code, std::optional<int>(0)) << outputs();
  }
  if (row.second_robot) {
    // One lease: the other robot was never granted to anyone, ran to its end and said
    // nothing of its media.
    Role& other = role_named("follower-arm-2");
    EXPECT_EQ(other.code, std::optional<int>(0)) << outputs();
    EXPECT_EQ(other.process->output().find("media transport"), std::string::npos) << outputs();
    EXPECT_FALSE(events_hold(dir.path() / "out-arm-2", "lease_granted")) << outputs();
    EXPECT_GE(episode_verdicts(out / "recorder").size(), 1u)
        << "the recorder did not record the robot the leader controls\n"
        << outputs();
  }
  if (row.second_leader) {
    // The second leader claims again once the first has left: control within 2 s of that.
    ASSERT_TRUE(second_granted.has_value()) << outputs();
    ASSERT_TRUE(role_named("leader").ended.has_value());
    EXPECT_LT(since(*role_named("leader").ended, *second_granted), 2.0) << outputs();
    EXPECT_EQ(role_named("leader-2").code, std::optional<int>(0)) << outputs();
  }
  if (row.impostor) {
    // Warned (not without limit), and the real robot recorded.
    const std::string said = role_named("recorder").process->output();
    EXPECT_NE(said.find("instead of"), std::string::npos) << outputs();
    EXPECT_LE(count_of(said, "both announce robot id"), 5u) << outputs();
    EXPECT_GE(episode_verdicts(out / "recorder").size(), 1u) << outputs();
  }
  if (HasFailure()) std::printf("%s", outputs().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunProgramControl,
    ::testing::Values(ControlCase{"TwoRobotsOneLeader", true},
                      ControlCase{"OverlappingLeaders", false, true},
                      ControlCase{"EstopFromAnotherStation", false, false, true},
                      ControlCase{"ImpostorAnnouncesTheRobot", false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace run_program_faults_test
}  // namespace teleop

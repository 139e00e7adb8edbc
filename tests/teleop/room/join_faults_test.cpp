// Joining a real room that fails at every step: the room stand-in refuses a request, never
// answers it, or drops the connection on it; refuses entry; or refuses, fails or delays the
// configuration. Each join ends with a join error within the deadline and two seconds,
// leaves no runtime thread and no task behind, and the same process joins again afterwards.
// And a joined peer whose connection the room drops or closes is told so.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "recording_handler.hpp"
#include "room/standin/standin_process.hpp"
#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "support/thread_names.hpp"
#include "teleop/room/meeting_session.hpp"

namespace teleop::join_faults_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The least join deadline of the failing joins; a clean join gets a generous one (a loaded
// machine may take longer than that to set up a connection).
// (A ThreadSanitizer build sets up a connection several times slower: its failing joins
// would meet the deadline before the fault.)
#if defined(__SANITIZE_THREAD__)
constexpr double kDeadlineSeconds = 30.0;
#else
constexpr double kDeadlineSeconds = 5.0;
#endif
constexpr double kCleanDeadlineSeconds = 60.0;
// What a failing join may take beyond its deadline: closing the connection it had (the
// transport gives that 1.5 s) and ending the runtime.
constexpr auto kEndAllowance = 2s;

// The signalling requests of a join, in the order the room client sends them.
const std::vector<std::string> kJoinRequests = {
    "getRouterRtpCapabilities", "createWebRtcTransport", "requestEntry",   "join",
    "connectWebRtcTransport",   "produceData",           "pubsubSubscribe"};

class RoomJoin {
 public:
  RoomJoin() : standin_({"--media"}, 60s) {}

  bool up() const { return standin_.up(); }
  std::string output() const {
    std::string s;
    for (const auto& line : standin_.lines()) s += line.substr(0, 300) + "\n";
    return s;
  }

  void set_up_environment(double deadline = kDeadlineSeconds) {
    ::setenv("ZENTROVA_ICE_SERVERS_KEY", teleop::test::kStandInAesKey, 1);
    ::setenv("ZENTROVA_ICE_SERVERS_IV", teleop::test::kStandInAesIv, 1);
    deadline_ = std::chrono::duration<double>(deadline);
  }

  // Replaces the stand-in's fault rules with `rule` (none when empty).
  void fault(const std::string& rule) {
    ASSERT_TRUE(standin_.command("faults-clear")) << output();
    if (!rule.empty()) {
      const auto done = standin_.command("fault " + rule);
      ASSERT_TRUE(done && done->find("\"done\"") != std::string::npos) << rule;
    }
  }
  void command(const std::string& line) { ASSERT_TRUE(standin_.command(line)) << line; }

  TransportJoin settings(const std::string& role, int n) const {
    TransportJoin s;
    s.room.token = teleop::test::kStandInToken;
    s.room.meeting_id = "room1";
    s.room.participant_name = role + "-" + std::to_string(n);
    s.room.signaling_base_url = standin_.https_base();
    s.role = role;
    s.robot_id = "arm-1";
    s.join_timeout = deadline_;
    s.room_ca_file = standin_.ca_path();
    return s;
  }

 private:
  teleop::test::StandInProcess standin_;
  std::chrono::duration<double> deadline_{kDeadlineSeconds};
};

struct Outcome {
  TransportResult<std::shared_ptr<ZentrovaTransport>> result;
  std::chrono::duration<double> took;
};

Outcome join(const TransportJoin& settings) {
  const auto start = Clock::now();
  auto result = ZentrovaTransport::connect(settings);
  return Outcome{std::move(result), Clock::now() - start};
}

// The deadline the failing joins get on this machine as it is now. A failing join must
// reach its fault (the request the room refuses or leaves unanswered) before the deadline:
// on a loaded machine the steps before it alone were seen to take more than 5 s, and the
// join then ended at the deadline in an earlier step. So a clean join is timed first, and
// the failing joins get twice its time when that is more than kDeadlineSeconds; what they
// may take after the deadline grows with the same measure.
struct Deadline {
  double seconds = kDeadlineSeconds;
  std::string text;  // as the join's error prints it (one decimal)
  std::chrono::duration<double> allowance{};
};

Deadline deadline_for(RoomJoin& room) {
  room.set_up_environment(kCleanDeadlineSeconds);
  auto outcome = join(room.settings("follower", 99));
  EXPECT_TRUE(outcome.result.ok()) << outcome.result.error().detail << "\n" << room.output();
  if (outcome.result.ok()) outcome.result.value()->leave();
  Deadline d;
  d.seconds = std::max(kDeadlineSeconds, std::ceil(outcome.took.count() * 20.0) / 10.0);
  d.text = fmt::format("{:.1f}s", d.seconds);
  // The load can rise between the clean join and the failing ones (one CI run saw the
  // clean join take 2.15 s and a failing join end 2.20 s after its deadline), so the
  // measure gets half again as margin.
  d.allowance = std::chrono::duration<double>(d.seconds) +
                1.5 * std::max<std::chrono::duration<double>>(kEndAllowance, outcome.took);
  return d;
}

const char* role_of(std::size_t i) {
  static const char* const roles[] = {"follower", "leader", "recorder"};
  return roles[i % 3];
}

// Every case must fail as a join, in time, with nothing left running; then a clean join
// of each role in the same process succeeds.
void expect_failures_then_joins(RoomJoin& room, const Deadline& deadline,
                                const std::vector<std::string>& rules,
                                const std::vector<std::string>& expected_texts) {
  room.set_up_environment(deadline.seconds);
  const std::size_t abandoned = room::RoomRuntime::abandoned_runtimes();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rules[i]);
    room.fault(rules[i]);
    auto outcome = join(room.settings(role_of(i), static_cast<int>(i)));
    ASSERT_FALSE(outcome.result.ok()) << room.output();
    EXPECT_EQ(outcome.result.error().kind, TransportError::Kind::Join);
    EXPECT_NE(outcome.result.error().detail.find(expected_texts[i]), std::string::npos)
        << outcome.result.error().detail;
    EXPECT_LT(outcome.took.count(), deadline.allowance.count());
    EXPECT_EQ(testing::threads_named("teleop-rt"), 0);
    EXPECT_EQ(room::RoomRuntime::abandoned_runtimes(), abandoned);
  }
  room.fault("");
  room.command("entry allowed");
  room.set_up_environment(kCleanDeadlineSeconds);
  for (std::size_t i = 0; i < 3; ++i) {
    auto outcome = join(room.settings(role_of(i), 100 + static_cast<int>(i)));
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().detail << "\n" << room.output();
    outcome.result.value()->leave();
  }
  EXPECT_EQ(testing::threads_named("teleop-rt"), 0);
  EXPECT_EQ(room::RoomRuntime::abandoned_runtimes(), abandoned);
}

std::vector<std::string> rules_for(const std::string& effect) {
  std::vector<std::string> rules;
  for (const auto& method : kJoinRequests)
    rules.push_back(R"({"method":")" + method + R"(",)" + effect + R"(,"times":1})");
  return rules;
}

TEST(JoinFaults, ARefusedRequestEndsTheJoinWithTheRoomsReason) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  RoomJoin room;
  ASSERT_TRUE(room.up()) << room.output();
  const Deadline deadline = deadline_for(room);
  std::vector<std::string> texts;
  for (const auto& method : kJoinRequests) texts.push_back("refused " + method);
  std::vector<std::string> rules;
  for (const auto& method : kJoinRequests)
    rules.push_back(R"({"method":")" + method +
                    R"(","reject":{"errorCode":500,"errorReason":"refused )" + method +
                    R"("},"times":1})");
  expect_failures_then_joins(room, deadline, rules, texts);
}

// The error names the request the room left unanswered.
TEST(JoinFaults, AnUnansweredRequestEndsTheJoinAtTheDeadline) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  RoomJoin room;
  ASSERT_TRUE(room.up()) << room.output();
  const Deadline deadline = deadline_for(room);
  const auto rules = rules_for(R"("silent":true)");
  std::vector<std::string> texts;
  for (const auto& method : kJoinRequests)
    texts.push_back("the room did not answer " + method + " within " + deadline.text);
  expect_failures_then_joins(room, deadline, rules, texts);
}

TEST(JoinFaults, AConnectionDroppedOnARequestEndsTheJoin) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  RoomJoin room;
  ASSERT_TRUE(room.up()) << room.output();
  const Deadline deadline = deadline_for(room);
  const auto rules = rules_for(R"("drop":true)");
  expect_failures_then_joins(room, deadline, rules, std::vector<std::string>(rules.size(), ""));
}

TEST(JoinFaults, RefusedEntryAndConfigurationEndTheJoin) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  RoomJoin room;
  ASSERT_TRUE(room.up()) << room.output();
  const Deadline deadline = deadline_for(room);
  room.command("entry denied");
  std::vector<std::string> rules = {
      "",  // entry denied
      R"({"config":{"status":401},"times":1})",
      R"({"config":{"status":500},"times":1})",
      // Answered well after the deadline.
      R"({"config":{"status":200,"delayMs":)" +
          std::to_string(static_cast<int>((deadline.seconds + 4.0) * 1000.0)) + R"(},"times":1})",
  };
  std::vector<std::string> texts = {"", "", "",
                                    "fetching the room configuration did not complete within"};
  // The entry refusal applies to the first case only.
  room.set_up_environment(deadline.seconds);
  {
    auto outcome = join(room.settings("leader", 0));
    ASSERT_FALSE(outcome.result.ok()) << room.output();
    EXPECT_EQ(outcome.result.error().kind, TransportError::Kind::Join);
    EXPECT_NE(outcome.result.error().detail.find("entry denied"), std::string::npos)
        << outcome.result.error().detail;
    EXPECT_LT(outcome.took.count(), deadline.allowance.count());
    EXPECT_EQ(testing::threads_named("teleop-rt"), 0);
  }
  room.command("entry allowed");
  rules.erase(rules.begin());
  texts.erase(texts.begin());
  expect_failures_then_joins(room, deadline, rules, texts);
}

// A peer the room cuts off (its connection dropped, or closed by the room) learns it at
// once through its handler, and leaving afterwards ends everything.
TEST(RoomLink, ACutConnectionTakesTheLinkDown) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  RoomJoin room;
  ASSERT_TRUE(room.up()) << room.output();
  room.set_up_environment(kCleanDeadlineSeconds);
  const std::size_t abandoned = room::RoomRuntime::abandoned_runtimes();
  for (const std::string how : {"drop", "close"}) {
    SCOPED_TRACE(how);
    auto outcome = join(room.settings("leader", how == "drop" ? 1 : 2));
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().detail << "\n" << room.output();
    auto transport = std::move(outcome.result).value();
    auto handler = std::make_shared<testing::RecordingHandler>();
    transport->set_event_handler(handler);
    const auto cut = Clock::now();
    room.command(how + " " + transport->local_id());
    const bool told = testing::eventually(
        [&] {
          std::lock_guard lock(handler->mu);
          for (const auto& [up, detail] : handler->links)
            if (!up && detail == kSignallingLost) return true;
          return false;
        },
        5s);
    EXPECT_TRUE(told);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - cut).count(), 2.0);
    transport->leave();
    EXPECT_FALSE(transport->send(Lane::Reliable, "x").ok());
    transport.reset();
    EXPECT_EQ(testing::threads_named("teleop-rt"), 0);
  }
  EXPECT_EQ(room::RoomRuntime::abandoned_runtimes(), abandoned);
}

}  // namespace
}  // namespace teleop::join_faults_test

// Data lanes through outages of the network path: a follower and a leader joined to the
// room stand-in (real ICE, DTLS and SCTP on 127.0.0.1) send each other lane messages while
// all UDP inside the private network namespace is cut with iptables for a few seconds and
// then healed, several times in a row. After each heal the lanes carry messages again
// within a bound (with any loss reported during the outage taken back), or the link is
// reported down with a reason; they are never silently dead. And a forwarding unit that
// stops relaying one direction while every state stays up is reported by the peer that no
// longer hears anything. And one session through a table of faults (heavy loss, a short
// cut, a cut past the link's recovery wait) with a follower's and a leader's own traffic:
// commands keep arriving through the loss and are back within a bound of every heal, and
// the long cut takes the follower's link down and brings it back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/protocol/wire.hpp"
#include "room/runtime/runtime_reaper.hpp"
#include "room/standin/standin_process.hpp"
#include "standin_join.hpp"
#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "support/thread_names.hpp"
#include "teleop/room/lane_watch.hpp"
#include "teleop/room/meeting_session.hpp"

namespace teleop::lane_outage_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kOutage = 5s;
constexpr int kOutages = 3;
// How long after a heal the lanes have to carry messages again, or the link has to be
// reported down.
constexpr auto kRecoveryBound = 15s;
// How long lanes that came back must keep carrying messages (lanes seen dying a second
// after they came back are what this looks for).
constexpr auto kSteadyAfterHeal = 4s;
// About what a leader and a follower send each other: 200 messages a second on each lane,
// each about as long as a command or a state frame. The reliable lane fills its channel's
// send buffer within the outage.
constexpr auto kSendEvery = 5ms;
constexpr std::size_t kPayloadBytes = 200;
constexpr char kPacedKind = static_cast<char>(FrameKind::State);

// One peer's lane traffic: what it was told and the newest message number it got per lane.
class LanePeer : public TransportEvents {
 public:
  void on_data(const std::string& /*from*/, std::string_view payload, Lane lane) override {
    const auto n = std::strtoll(std::string(payload.substr(1)).c_str(), nullptr, 10);
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    ++arrived_[payload.empty() ? 0 : static_cast<unsigned char>(payload[0])];
    if (!run_start_ || now - last_ > kSteadyGap) run_start_ = now;
    last_ = now;
    auto& newest = lane == Lane::Reliable ? newest_reliable_ : newest_unreliable_;
    newest = std::max<long long>(newest, n);
  }
  void on_ctl(const std::string&, const Json&) override {}
  void on_rec(const std::string&, const Json&) override {}
  void on_stats(const std::string&, const Json&) override {}
  void on_link(bool up, const std::string& detail) override {
    std::lock_guard lock(mu_);
    if (!up) down_ = detail;
    if (up && detail != "joined") down_.clear();
    links_.push_back(std::string(up ? "up:" : "down:") + detail);
  }
  bool wants_video(const RemoteVideoTrack&) override { return false; }
  void on_video_track(RemoteVideoTrack) override {}
  void on_video_frame(RemoteVideoFrame) override {}
  void on_video_ended(const std::string&) override {}

  // Messages of a frame kind (their first byte) that arrived so far.
  long long arrived(FrameKind kind) {
    std::lock_guard lock(mu_);
    return arrived_[static_cast<unsigned char>(kind)];
  }
  long long newest_reliable() {
    std::lock_guard lock(mu_);
    return newest_reliable_;
  }
  long long newest_unreliable() {
    std::lock_guard lock(mu_);
    return newest_unreliable_;
  }
  // How long messages have been arriving without a gap longer than the lane watch's steady
  // gap (what it needs before a silence counts).
  Clock::duration steady_for() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!run_start_ || now - last_ > kSteadyGap) return Clock::duration::zero();
    return now - *run_start_;
  }
  // The reason of the link-down report in force; empty while the link is up.
  std::string down() {
    std::lock_guard lock(mu_);
    return down_;
  }
  std::string links() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : links_) out += l + " ";
    return out;
  }

 private:
  std::mutex mu_;
  long long newest_reliable_ = -1;
  long long newest_unreliable_ = -1;
  std::optional<Clock::time_point> run_start_;
  Clock::time_point last_;
  std::string down_;
  std::vector<std::string> links_;
  std::map<unsigned char, long long> arrived_;
};

// Sends numbered messages on both lanes of each transport until stopped; returns the
// number the next message will carry.
class LaneSender {
 public:
  explicit LaneSender(std::vector<std::shared_ptr<ZentrovaTransport>> transports)
      : transports_(std::move(transports)), thread_([this] { run(); }) {}
  ~LaneSender() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long long next() const { return next_.load(); }

 private:
  void run() {
    while (!stop_.load()) {
      const long long n = next_.fetch_add(1);
      std::string number = std::to_string(n);
      number.resize(std::max(number.size(), kPayloadBytes - 1), ' ');
      // The first byte is the follower-state frame kind on both lanes and both sides: the
      // kind whose steady arrival the lanes are judged by.
      const std::string message = std::string(1, kPacedKind) + number;
      for (const auto& t : transports_) {
        (void)t->send(Lane::Reliable, message);
        (void)t->send(Lane::Unreliable, message);
      }
      std::this_thread::sleep_for(kSendEvery);  // a paced workload, not a wait
    }
  }
  std::vector<std::shared_ptr<ZentrovaTransport>> transports_;
  std::atomic<long long> next_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The lane counters of one transport, for a failure message.
std::string lane_counters(const ZentrovaTransport& t) {
  const LinkStats s = t.link_stats();
  return "sent " + std::to_string(s.sent_reliable) + "/" + std::to_string(s.sent_unreliable) +
         " dropped " + std::to_string(s.dropped_local) + " errors " + std::to_string(s.send_errors);
}

// What the stand-in relayed: per data producer the messages it got and how many consumers
// the last one reached; and its transports' state changes.
std::string relayed(const teleop::test::StandInProcess& standin) {
  std::map<std::string, std::pair<int, int>> per_producer;
  std::string transports;
  for (const auto& line : standin.lines()) {
    if (line.find(R"("event":"media")") == std::string::npos) continue;
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) continue;
    const std::string what = value.value("what", "");
    if (what == "data") {
      auto& [count, delivered] =
          per_producer[value.value("dataProducer", "") + " " + value.value("label", "")];
      ++count;
      delivered = value.value("delivered", -1);
    } else if (what == "transport") {
      transports += value.value("peer", "") + ":" + value.value("state", "") + " ";
    }
  }
  std::string out = "relayed:";
  for (const auto& [producer, counts] : per_producer)
    out += " [" + producer + " " + std::to_string(counts.first) + " messages, last to " +
           std::to_string(counts.second) + "]";
  return out + "; transports: " + transports;
}

// The forwarding unit's own view of its transports (its SCTP associations above all).
std::string forwarding_state(teleop::test::StandInProcess& standin) {
  return "forwarding unit: " + standin.command("state").value_or("(no answer)");
}

bool iptables(const std::string& args) {
  return std::system(("iptables " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the calling test inside a private network namespace, where iptables may drop UDP
// without touching this host's own traffic. False when the test is not to go on in this
// process: it ran in a child inside such a namespace (`skip` empty), or there is none to
// be had here, or iptables is not permitted in it (`skip` says which).
bool may_drop_udp(std::string& skip) {
  if (!teleop::testing::run_here_or_in_private_network()) return false;
  const char* inside = std::getenv(teleop::testing::kPrivateNetworkVariable);
  if (inside == nullptr || std::string(inside) != "1") {
    skip =
        "no private network namespace here: dropping UDP with iptables would drop this "
        "host's own traffic";
    return false;
  }
  if (!iptables("-S")) {
    skip = "iptables is not permitted in this private network namespace";
    return false;
  }
  return true;
}

// All UDP in the namespace (both ways; on loopback each packet passes both chains).
void cut_udp() {
  ASSERT_TRUE(iptables("-I OUTPUT -p udp -j DROP"));
  ASSERT_TRUE(iptables("-I INPUT -p udp -j DROP"));
}
void heal_udp() {
  ASSERT_TRUE(iptables("-D OUTPUT -p udp -j DROP"));
  ASSERT_TRUE(iptables("-D INPUT -p udp -j DROP"));
}

// Every UDP packet in the namespace dropped with `probability` (a packet on loopback passes
// OUTPUT once: each direction of every path loses that share); 1 cuts UDP both ways.
std::string loss_rule(double probability) {
  if (probability >= 1.0) return "-p udp -j DROP";
  char rule[128];
  std::snprintf(rule, sizeof(rule), "-p udp -m statistic --mode random --probability %.3f -j DROP",
                probability);
  return rule;
}
void start_loss(double probability) {
  ASSERT_TRUE(iptables("-I OUTPUT " + loss_rule(probability)));
}
void end_loss(double probability) { ASSERT_TRUE(iptables("-D OUTPUT " + loss_rule(probability))); }

// A follower's and a leader's lane traffic, numbered: the follower's state frames on the
// unreliable lane at 200 Hz and, on the reliable lane, about what its announces, statistics
// and events add up to (6.6 kB/s); the leader's commands at 200 Hz and its heartbeats, on the
// unreliable lane.
class RoleTraffic {
 public:
  RoleTraffic(std::shared_ptr<ZentrovaTransport> follower,
              std::shared_ptr<ZentrovaTransport> leader)
      : follower_(std::move(follower)), leader_(std::move(leader)), thread_([this] { run(); }) {}
  ~RoleTraffic() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // The number the next messages will carry.
  long long next() const { return next_.load(); }

 private:
  static std::string numbered(FrameKind kind, long long n, std::size_t bytes) {
    std::string number = std::to_string(n);
    number.resize(std::max(number.size(), bytes - 1), ' ');
    return std::string(1, static_cast<char>(kind)) + number;
  }
  void run() {
    for (long long tick = 0; !stop_.load(); ++tick) {
      const long long n = next_.fetch_add(1);
      (void)follower_->send(Lane::Unreliable, numbered(FrameKind::State, n, 120));
      (void)leader_->send(Lane::Unreliable, numbered(FrameKind::Command, n, 90));
      if (tick % 20 == 0) {
        (void)follower_->send(Lane::Reliable, numbered(FrameKind::Stats, n, 660));
        (void)leader_->send(Lane::Unreliable, numbered(FrameKind::Heartbeat, n, 30));
      }
      // The leader's statistics frame: larger than a packet, so that under loss the lane
      // sees messages abandoned part way, as a leader's lane does.
      if (tick % 200 == 0)
        (void)leader_->send(Lane::Unreliable, numbered(FrameKind::Stats, n, 2500));
      std::this_thread::sleep_for(5ms);  // a paced workload, not a wait
    }
  }
  std::shared_ptr<ZentrovaTransport> follower_;
  std::shared_ptr<ZentrovaTransport> leader_;
  std::atomic<long long> next_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A follower and a leader joined to the stand-in, each sending numbered messages on both
// lanes to the other.
class LaneOutage : public ::testing::Test {
 protected:
  void TearDown() override {
    sender.reset();
    traffic.reset();
    if (recorder) recorder->leave();
    recorder.reset();
    if (leader) leader->leave();
    if (follower) follower->leave();
    leader.reset();
    follower.reset();
    // A runtime whose last reference went on one of its own threads is stopped by the
    // process's reaper, on a thread of its own: those stops are waited for, not raced.
    EXPECT_TRUE(testing::eventually(
        [] {
          (void)room::RuntimeReaper::instance().join_all(std::chrono::milliseconds(200));
          return testing::threads_named("teleop-rt") == 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << testing::threads_named("teleop-rt") << " runtime threads left";
  }

  void start_standin() {
    standin =
        std::make_unique<teleop::test::StandInProcess>(std::vector<std::string>{"--media"}, 60s);
    ASSERT_TRUE(standin->up()) << standin->output();
    ::setenv("ZENTROVA_ICE_SERVERS_KEY", teleop::test::kStandInAesKey, 1);
    ::setenv("ZENTROVA_ICE_SERVERS_IV", teleop::test::kStandInAesIv, 1);
  }

  void join() {
    start_standin();
    if (HasFatalFailure()) return;
    auto follower_joined = ZentrovaTransport::connect(testing::standin_join(*standin, "follower"));
    ASSERT_TRUE(follower_joined.ok()) << follower_joined.error().detail;
    auto leader_joined = ZentrovaTransport::connect(testing::standin_join(*standin, "leader"));
    ASSERT_TRUE(leader_joined.ok()) << leader_joined.error().detail;
    follower = std::move(follower_joined).value();
    leader = std::move(leader_joined).value();
    follower->set_event_handler(at_follower);
    leader->set_event_handler(at_leader);
  }

  void join_and_send() {
    join();
    if (HasFatalFailure()) return;
    sender = std::make_unique<LaneSender>(
        std::vector<std::shared_ptr<ZentrovaTransport>>{follower, leader});
    ASSERT_TRUE(testing::eventually(
        [&] { return at_follower->newest_reliable() >= 0 && at_leader->newest_reliable() >= 0; },
        30s, 20ms))
        << "the lanes never carried a message\n"
        << standin->output();
  }

  // Until both sides have heard the other steadily for longer than the lane watch needs
  // before it expects a peer's messages: from then on, a silence has to be reported.
  void wait_until_steady() {
    const auto needed = kSteadyFor + 1s;
    ASSERT_TRUE(testing::eventually(
        [&] { return at_follower->steady_for() >= needed && at_leader->steady_for() >= needed; },
        needed + 30s, 20ms))
        << "the lanes never carried messages steadily; links " << at_follower->links() << "/"
        << at_leader->links();
  }

  std::unique_ptr<teleop::test::StandInProcess> standin;
  std::shared_ptr<ZentrovaTransport> follower;
  std::shared_ptr<ZentrovaTransport> leader;
  std::shared_ptr<ZentrovaTransport> recorder;
  std::shared_ptr<LanePeer> at_follower = std::make_shared<LanePeer>();
  std::shared_ptr<LanePeer> at_leader = std::make_shared<LanePeer>();
  std::unique_ptr<LaneSender> sender;
  std::unique_ptr<RoleTraffic> traffic;
};

TEST_F(LaneOutage, LanesComeBackAfterEachCutOrTheLinkIsReportedDown) {
  std::string skip;
  if (!may_drop_udp(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  join_and_send();
  if (HasFatalFailure()) return;
  wait_until_steady();
  if (HasFatalFailure()) return;
  auto& standin = *this->standin;

  // Down: the link report in force on either side says so.
  const auto down = [&] { return !at_follower->down().empty() || !at_leader->down().empty(); };
  bool reported_down = false;
  for (int i = 0; i < kOutages && !reported_down; ++i) {
    SCOPED_TRACE("outage " + std::to_string(i + 1));
    cut_udp();
    std::this_thread::sleep_for(kOutage);  // the outage itself
    heal_udp();
    const long long healed_at = sender->next();
    const auto healed = Clock::now();
    // Back: both sides have a message sent after the heal on each lane, and neither reports
    // its link down (a loss reported during the outage has been taken back).
    const auto back = [&] {
      return at_follower->newest_reliable() >= healed_at &&
             at_leader->newest_reliable() >= healed_at &&
             at_follower->newest_unreliable() >= healed_at &&
             at_leader->newest_unreliable() >= healed_at && !down();
    };
    if (!testing::eventually(back, kRecoveryBound, 20ms)) {
      // Not back: then a side has to say that its link is down.
      ASSERT_TRUE(down()) << "lanes silently dead " << kRecoveryBound.count()
                          << " s after the heal; follower saw " << at_follower->newest_reliable()
                          << "/" << at_follower->newest_unreliable() << ", leader saw "
                          << at_leader->newest_reliable() << "/" << at_leader->newest_unreliable()
                          << ", sent " << sender->next() << "; links: " << at_follower->links()
                          << "/" << at_leader->links() << "; follower " << lane_counters(*follower)
                          << ", leader " << lane_counters(*leader) << "; " << relayed(standin)
                          << "\n"
                          << forwarding_state(standin);
      reported_down = true;
      break;
    }
    std::printf("[ note ] outage %d: lanes back %.2f s after the heal; links %s / %s\n", i + 1,
                std::chrono::duration<double>(Clock::now() - healed).count(),
                at_follower->links().c_str(), at_leader->links().c_str());
    // They stay back: every second, each side hears something newer with its link up (or
    // says the link is down).
    for (auto steady = 0s; steady < kSteadyAfterHeal && !reported_down; steady += 1s) {
      const long long mark = sender->next();
      ASSERT_TRUE(testing::eventually(
          [&] {
            return (at_follower->newest_reliable() >= mark &&
                    at_leader->newest_reliable() >= mark &&
                    at_follower->newest_unreliable() >= mark &&
                    at_leader->newest_unreliable() >= mark) ||
                   down();
          },
          kRecoveryBound, 20ms))
          << "lanes died after they came back; links: " << at_follower->links() << "/"
          << at_leader->links() << "\n"
          << forwarding_state(standin);
      reported_down = down();
    }
  }
  if (reported_down) {
    // Saying so is allowed; it has to carry the data-lane reason.
    const std::string reason =
        at_follower->down().empty() ? at_leader->down() : at_follower->down();
    // ("transport_failed" when the cut outlasted the transport itself: final, a fresh join
    // is the way back.)
    EXPECT_TRUE(reason == kDataLanesLost || reason == kTransportFailed)
        << at_follower->links() << "/" << at_leader->links();
    std::printf("[ note ] the link was reported down: %s / %s\n", at_follower->links().c_str(),
                at_leader->links().c_str());
  }
}

// The faults one session goes through in turn, each healed before the next. Their lengths can
// be given as TELEOP_LANE_FAULT_SECONDS=60,5,30 (in this order) for a longer measurement.
struct Fault {
  const char* name;
  double loss;  // share of UDP packets dropped, each direction; 1: cut
  std::chrono::seconds length;
  // The follower's link must go down during the fault (a cut past its recovery wait) and
  // come back after the heal; otherwise going down is allowed, coming back is not optional.
  bool link_goes_down;
};
constexpr Fault kFaults[] = {
    {"30 % loss both ways", 0.30, 12s, false},
    {"a short cut", 1.0, 5s, false},
    // Past the recovery wait of the follower's link with some margin.
    {"a cut past the recovery wait", 1.0,
     std::chrono::duration_cast<std::chrono::seconds>(kLaneRecoveryWait) + 3s, true},
};
// From a heal until commands reach the follower again, with its link up: 5 s after loss.
// After a cut it rests on where the SCTP retransmission timers of the three associations
// (ours, and the forwarding unit's both ways) stand at the heal, which no client sets:
// measured 2.3-5.0 s, so a cut is given 8 s.
constexpr auto kBackWithin = 5s;
constexpr auto kBackWithinAfterCut = 8s;
// How long after a heal the time until the follower's state frames reach the leader again
// is measured (reported, not judged): under heavy loss the stand-in's association towards
// the leader, which carries the follower's reliable backlog, stalls on retransmissions it
// backs off up to a minute apart, and the stand-in forwards each association's messages
// first come, first served, so the follower's frames wait behind that backlog in the
// forwarding unit, past the client's reach.
constexpr auto kStatesMeasuredFor = 20s;

std::vector<std::chrono::seconds> fault_lengths() {
  std::vector<std::chrono::seconds> out;
  for (const auto& f : kFaults) out.push_back(f.length);
  const char* given = std::getenv("TELEOP_LANE_FAULT_SECONDS");
  if (given == nullptr) return out;
  std::stringstream list(given);
  std::string item;
  for (std::size_t i = 0; i < out.size() && std::getline(list, item, ','); ++i)
    out[i] = std::chrono::seconds(std::max(1, std::atoi(item.c_str())));
  return out;
}

TEST_F(LaneOutage, CommandsComeBackAfterEveryFaultAndALongCutTakesTheLinkDownAndBack) {
  std::string skip;
  if (!may_drop_udp(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  join();
  if (HasFatalFailure()) return;
  traffic = std::make_unique<RoleTraffic>(follower, leader);
  ASSERT_TRUE(testing::eventually(
      [&] { return at_leader->steady_for() >= kSteadyFor + 1s && at_follower->steady_for() > 0s; },
      30s, 20ms))
      << "the lanes never carried the roles' traffic steadily";

  const auto lengths = fault_lengths();
  for (std::size_t i = 0; i < std::size(kFaults); ++i) {
    const Fault& fault = kFaults[i];
    const auto length = lengths[i];
    SCOPED_TRACE(fault.name);
    const LinkStats before = follower->link_stats();
    const std::size_t links_before = at_follower->links().size();
    const long long commands_before = at_follower->arrived(FrameKind::Command);
    int seconds_with_commands = 0;
    bool went_down = false;
    start_loss(fault.loss);
    const auto started = Clock::now();
    for (auto second = 1s; second <= length; second += 1s) {
      const long long commands = at_follower->arrived(FrameKind::Command);
      const long long states = at_leader->arrived(FrameKind::State);
      const LinkStats at = follower->link_stats();
      const LinkStats leader_at = leader->link_stats();
      std::this_thread::sleep_until(started + second);  // the fault's own length
      const long long got = at_follower->arrived(FrameKind::Command) - commands;
      if (got > 0) ++seconds_with_commands;
      went_down = went_down || !at_follower->down().empty();
      const LinkStats now = follower->link_stats();
      const LinkStats leader_now = leader->link_stats();
      std::printf(
          "[ note ] %s, second %lld: commands %lld, states %lld, follower refused %llu "
          "dropped %llu, leader refused %llu; links %s / %s\n",
          fault.name, static_cast<long long>(second.count()), got,
          at_leader->arrived(FrameKind::State) - states,
          static_cast<unsigned long long>(now.send_errors - at.send_errors),
          static_cast<unsigned long long>(now.dropped_local - at.dropped_local),
          static_cast<unsigned long long>(leader_now.send_errors - leader_at.send_errors),
          at_follower->down().empty() ? "up" : "down", at_leader->down().empty() ? "up" : "down");
    }
    end_loss(fault.loss);
    const auto healed = Clock::now();
    const long long healed_at = traffic->next();
    const LinkStats after = follower->link_stats();
    // Back: a command sent after the heal arrived, with the follower's link up; then a
    // state frame at the leader, with its link up.
    const bool back = testing::eventually(
        [&] {
          return at_follower->newest_unreliable() >= healed_at && at_follower->down().empty();
        },
        fault.loss < 1.0 ? kBackWithin : kBackWithinAfterCut, 20ms);
    const double back_after = std::chrono::duration<double>(Clock::now() - healed).count();
    const long long commands_in_fault = at_follower->arrived(FrameKind::Command) - commands_before;
    const bool states_back = testing::eventually(
        [&] { return at_leader->newest_unreliable() >= healed_at && at_leader->down().empty(); },
        kStatesMeasuredFor, 20ms);
    const double states_back_after = std::chrono::duration<double>(Clock::now() - healed).count();
    std::printf(
        "[ note ] %s for %lld s: commands arrived in %d of those seconds (%lld in all), "
        "the follower refused %llu and dropped %llu sends; commands back %.2f s and "
        "state frames %s%.2f s after the heal; links %s / %s\n",
        fault.name, static_cast<long long>(length.count()), seconds_with_commands,
        commands_in_fault, static_cast<unsigned long long>(after.send_errors - before.send_errors),
        static_cast<unsigned long long>(after.dropped_local - before.dropped_local), back_after,
        states_back ? "" : "not back ", states_back_after,
        at_follower->links().substr(links_before).c_str(), at_leader->links().c_str());
    EXPECT_TRUE(back) << "commands not back "
                      << (fault.loss < 1.0 ? kBackWithin : kBackWithinAfterCut).count()
                      << " s after the heal; follower saw " << at_follower->newest_unreliable()
                      << " of " << healed_at << "; links " << at_follower->links() << " / "
                      << at_leader->links() << "\n"
                      << forwarding_state(*standin);
    if (fault.loss < 1.0) {
      EXPECT_GT(seconds_with_commands * 2, static_cast<int>(length.count()))
          << "commands stopped arriving through the loss";
    }
    if (fault.link_goes_down) {
      const std::string links = at_follower->links().substr(links_before);
      EXPECT_TRUE(went_down) << "the follower's link stayed up through the cut: " << links;
      EXPECT_NE(links.find("down:" + std::string(kDataLanesLost)), std::string::npos) << links;
      EXPECT_NE(links.find("up:" + std::string(kDataLanesBack)), std::string::npos) << links;
    }
    if (!back) return;
    // Let the next fault start from steady commands.
    ASSERT_TRUE(testing::eventually([&] { return at_follower->steady_for() >= kSteadyFor + 1s; },
                                    30s, 20ms));
  }
}

// A forwarding unit that stops relaying one direction while every transport and channel
// stays up: the peer that hears nothing says its link is down (not before the silence
// bound), its own messages still go out and arrive, and it says the link is back once
// messages reach it again. The other peer, which still hears everything, says nothing.
TEST_F(LaneOutage, ADirectionTheForwardingUnitStopsRelayingIsReportedDownThenBack) {
  if (!teleop::testing::run_here_or_in_private_network()) return;
  join_and_send();
  if (HasFatalFailure()) return;
  // Silence counts only for a peer that was sending steadily: that takes time to show.
  wait_until_steady();
  if (HasFatalFailure()) return;

  const auto stalled = Clock::now();
  ASSERT_TRUE(standin->command("stall-data " + leader->local_id()).has_value());
  ASSERT_TRUE(
      testing::eventually([&] { return !at_leader->down().empty(); }, kLaneSilence + 10s, 20ms))
      << "a direction dead for " << (kLaneSilence + 10s).count() << " ms was not reported; links "
      << at_follower->links() << "/" << at_leader->links();
  EXPECT_EQ(at_leader->down(), kDataLanesLost);
  EXPECT_GE(Clock::now() - stalled, kLaneSilence - 500ms) << "reported before the silence bound";
  EXPECT_TRUE(at_follower->down().empty()) << at_follower->links();
  // The silent side's sends still go out and arrive.
  const long long mark = sender->next();
  EXPECT_TRUE(testing::eventually(
      [&] {
        return at_follower->newest_reliable() >= mark && at_follower->newest_unreliable() >= mark;
      },
      10s, 20ms))
      << "leader " << lane_counters(*leader);

  ASSERT_TRUE(standin->command("resume-data " + leader->local_id()).has_value());
  const long long resumed_at = sender->next();
  EXPECT_TRUE(testing::eventually(
      [&] { return at_leader->down().empty() && at_leader->newest_unreliable() >= resumed_at; },
      10s, 20ms))
      << "links " << at_leader->links();
  EXPECT_NE(at_leader->links().find("up:" + std::string(kDataLanesBack)), std::string::npos)
      << at_leader->links();
  EXPECT_TRUE(at_follower->down().empty()) << at_follower->links();
}

// A recorder that joins while every UDP packet to this host is lost: the room answers on its
// signalling (TCP), so the join succeeds, but its transports are negotiated during the cut
// and their connectivity checks go unanswered. Once the cut heals its lanes carry the
// follower's messages within a bound. And a set-up that takes longer than the recovery wait
// is said (the link reported down, then back): a role is never silently deaf. Before, each
// check gave up after 2.5 s and nothing checked again (the forwarding unit is ICE-lite), so
// the recorder stayed deaf for good and said nothing; under 30 % loss a transport set up
// failed so about once in four.
TEST_F(LaneOutage, AReceivePathSetUpDuringACutComesBackAfterTheHealAndIsNeverSilentlyDeaf) {
  std::string skip;
  if (!may_drop_udp(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  start_standin();
  if (HasFatalFailure()) return;
  auto follower_joined = ZentrovaTransport::connect(testing::standin_join(*standin, "follower"));
  ASSERT_TRUE(follower_joined.ok()) << follower_joined.error().detail;
  follower = std::move(follower_joined).value();
  follower->set_event_handler(at_follower);
  sender = std::make_unique<LaneSender>(std::vector<std::shared_ptr<ZentrovaTransport>>{follower});

  // Dropped on the way in: a send still succeeds, as on a path whose far end loses it (a
  // packet dropped on the way out fails its send at once, which no real path does).
  const std::string cut = "INPUT -p udp -j DROP";
  ASSERT_TRUE(iptables("-I " + cut));
  // The outage begins before the join (a slow join under load does the same): the follower's
  // sends go unanswered from here, and its receive path for the recorder is set up in it too.
  std::this_thread::sleep_for(3s);
  auto recorder_joined = ZentrovaTransport::connect(testing::standin_join(*standin, "recorder"));
  if (!recorder_joined.ok()) (void)iptables("-D " + cut);
  ASSERT_TRUE(recorder_joined.ok()) << recorder_joined.error().detail;
  const auto joined = Clock::now();
  recorder = std::move(recorder_joined).value();
  auto at_recorder = std::make_shared<LanePeer>();
  recorder->set_event_handler(at_recorder);
  // Past the checks' first 2.5 s, with which the old set-up gave up for good.
  std::this_thread::sleep_for(4s);  // the rest of the cut
  const long long before_heal = at_recorder->newest_unreliable();
  ASSERT_TRUE(iptables("-D " + cut));
  const long long healed_at = sender->next();
  const auto healed = Clock::now();

  // Back: a message sent after the heal arrives, with the recorder's link up. The set-up's
  // connectivity check and its DTLS handshake each wait for their own next retransmission.
  const bool back = testing::eventually(
      [&] { return at_recorder->newest_unreliable() >= healed_at && at_recorder->down().empty(); },
      25s, 20ms);
  const auto back_at = Clock::now();
  std::printf(
      "[ note ] a receive path set up 3 s into a 7 s cut: lanes back %.2f s after the "
      "heal, %.2f s after the join; links %s\n",
      std::chrono::duration<double>(back_at - healed).count(),
      std::chrono::duration<double>(back_at - joined).count(), at_recorder->links().c_str());
  EXPECT_EQ(before_heal, -1) << "a message arrived through the cut";
  ASSERT_TRUE(back) << "the recorder's lanes did not carry the follower's messages 25 s after "
                       "the heal; links "
                    << at_recorder->links() << "; " << relayed(*standin);
  // A set-up that outlasted the recovery wait was said. Its wait counts from the first
  // sample that found a transport begun, a second or two after the join under load, hence
  // the slack.
  if (back_at - joined > kLaneRecoveryWait + 3s) {
    const std::string links = at_recorder->links();
    const auto down = links.find("down:" + std::string(kDataLanesLost));
    EXPECT_NE(down, std::string::npos) << links;
    EXPECT_NE(links.find("up:" + std::string(kDataLanesBack), down), std::string::npos) << links;
  }
  // The follower's own receive path (for the recorder's lanes) was set up during the cut too,
  // and its send side went unanswered through it: its link goes down once the two outlast the
  // recovery wait together (its sends still allowed: the recorder got them), and comes back.
  EXPECT_TRUE(testing::eventually([&] { return at_follower->down().empty(); }, 25s, 20ms))
      << at_follower->links();
  const std::string follower_links = at_follower->links();
  if (const auto down = follower_links.find("down:"); down != std::string::npos) {
    EXPECT_NE(follower_links.find("up:" + std::string(kDataLanesBack), down), std::string::npos)
        << follower_links;
  }
  std::printf("[ note ] the follower's links: %s\n", follower_links.c_str());
}

}  // namespace
}  // namespace teleop::lane_outage_test

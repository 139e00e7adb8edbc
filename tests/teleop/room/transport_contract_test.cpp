// What every transport must do, run against each of them: the loopback net, and the room
// transport joined to the room stand-in on 127.0.0.1. A new transport adds a `Kind` below
// and passes the same cases. Where the two transports differ by design, the difference is
// a named trait of the kind (today only the largest payload a data lane takes), so that it
// is visible here rather than hidden in a case.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "room/runtime/runtime_reaper.hpp"
#include "room/standin/standin_process.hpp"
#include "standin_join.hpp"
#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "support/thread_names.hpp"
#include "teleop/room/meeting_session.hpp"
#include "teleop/room/zentrova_transport.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::transport_contract_test {
namespace {

using namespace std::chrono_literals;

// Keeps everything a peer is told, in arrival order.
class Peer : public TransportEvents {
 public:
  struct Data {
    std::string from;
    std::string payload;
    Lane lane;
  };
  struct Message {
    std::string topic;
    std::string from;
    Json msg;
  };

  void on_data(const std::string& from, std::string_view payload, Lane lane) override {
    std::lock_guard lock(mu_);
    data_.push_back({from, std::string(payload), lane});
  }
  void on_ctl(const std::string& from, const Json& msg) override {
    {
      std::lock_guard lock(mu_);
      messages_.push_back({"ctl", from, msg});
    }
    if (ctl_hook) ctl_hook(from, msg);
  }
  void on_rec(const std::string& from, const Json& msg) override {
    std::lock_guard lock(mu_);
    messages_.push_back({"rec", from, msg});
  }
  void on_stats(const std::string& from, const Json& msg) override {
    std::lock_guard lock(mu_);
    messages_.push_back({"stats", from, msg});
  }
  void on_link(bool up, const std::string& detail) override {
    std::lock_guard lock(mu_);
    links_.push_back({up, detail, std::this_thread::get_id()});
  }

  std::vector<Data> data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<Data> data_on(Lane lane, std::string_view prefix) {
    std::vector<Data> out;
    for (auto& d : data())
      if (d.lane == lane && d.payload.starts_with(prefix)) out.push_back(std::move(d));
    return out;
  }
  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The "n" members of the messages on `topic` whose "op" is `op`, in arrival order.
  std::vector<std::pair<std::string, std::int64_t>> numbered(const std::string& topic,
                                                             const std::string& op) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& m : messages()) {
      if (m.topic != topic || !m.msg.is_object() || m.msg.value("op", "") != op) continue;
      out.emplace_back(m.from, m.msg.value("n", std::int64_t{-1}));
    }
    return out;
  }
  bool heard(const std::string& topic, const std::string& op) {
    return !numbered(topic, op).empty();
  }
  struct Link {
    bool up;
    std::string detail;
    std::thread::id thread;
  };
  std::vector<Link> links() {
    std::lock_guard lock(mu_);
    return links_;
  }

  std::function<void(const std::string&, const Json&)> ctl_hook;

 private:
  std::mutex mu_;
  std::vector<Data> data_;
  std::vector<Message> messages_;
  std::vector<Link> links_;
};

// One transport under test: how its peers are made, and where it differs by design.
struct Kind {
  std::string name;
  // Two or three peers of one fresh room or net; empty when the room could not be reached
  // (the reason is recorded as a failure).
  std::function<std::vector<std::shared_ptr<Transport>>(int peers)> join;
  // Whether the case runs here (the room variant re-runs itself in a private network
  // namespace, and then reports the child's outcome).
  std::function<bool()> runs_here = [] { return true; };
  // The largest data payload the transport takes (none: any size).
  std::optional<std::size_t> max_payload;
  // How long a healthy path on this machine may take to deliver.
  std::chrono::milliseconds patience = 10s;
};

// ---------------------------------------------------------------------------
// The two transports

Kind loopback_kind() {
  Kind k;
  k.name = "loopback";
  k.join = [](int peers) {
    auto net = LoopbackNet::create();
    std::vector<std::shared_ptr<Transport>> out;
    for (int i = 0; i < peers; ++i)
      out.push_back(LoopbackNet::join(net, "peer" + std::to_string(i)));
    return out;
  };
  // Hands every payload over as it is.
  k.max_payload = std::nullopt;
  k.patience = 1s;
  return k;
}

// One stand-in for all the room cases this process runs; each case joins its own room.
teleop::test::StandInProcess& shared_standin(const std::vector<std::string>& rooms) {
  static std::unique_ptr<teleop::test::StandInProcess> standin;
  if (!standin) {
    std::vector<std::string> args{"--media"};
    for (const auto& r : rooms) {
      args.push_back("--room");
      args.push_back(r);
    }
    standin = std::make_unique<teleop::test::StandInProcess>(args, 60s);
  }
  return *standin;
}

inline constexpr int kRooms = 8;

Kind room_kind() {
  Kind k;
  k.name = "room";
  k.runs_here = [] { return testing::run_here_or_in_private_network(); };
  k.join = [](int peers) -> std::vector<std::shared_ptr<Transport>> {
    static int next_room = 0;
    std::vector<std::string> rooms;
    for (int i = 0; i < kRooms; ++i) rooms.push_back("contract" + std::to_string(i));
    auto& standin = shared_standin(rooms);
    if (!standin.up()) {
      ADD_FAILURE() << standin.output();
      return {};
    }
    if (next_room >= kRooms) {
      ADD_FAILURE() << "more room cases than rooms in one process";
      return {};
    }
    ::setenv("ZENTROVA_ICE_SERVERS_KEY", teleop::test::kStandInAesKey, 1);
    ::setenv("ZENTROVA_ICE_SERVERS_IV", teleop::test::kStandInAesIv, 1);
    const std::string room = "contract" + std::to_string(next_room++);
    const char* roles[] = {"follower", "leader", "recorder"};
    std::vector<std::shared_ptr<Transport>> out;
    for (int i = 0; i < peers; ++i) {
      auto join = testing::standin_join(standin, roles[i % 3]);
      join.room.meeting_id = room;
      auto joined = ZentrovaTransport::connect(join);
      if (!joined.ok()) {
        ADD_FAILURE() << joined.error().message();
        return {};
      }
      out.push_back(std::move(joined).value());
    }
    return out;
  };
  k.max_payload = 15360;
  k.patience = 30s;
  return k;
}

// ---------------------------------------------------------------------------
// The fixture

class TransportContract : public ::testing::TestWithParam<Kind> {
 protected:
  // Joins `n` peers, installs a handler on each and waits until every peer's data lanes
  // carry (a room's lanes open after its join).
  bool join(int n = 2) {
    if (!GetParam().runs_here()) return false;
    transports = GetParam().join(n);
    if (static_cast<int>(transports.size()) != n) return false;
    primes.assign(transports.size(), 0);
    for (auto& t : transports) {
      peers.push_back(std::make_shared<Peer>());
      t->set_event_handler(peers.back());
    }
    // Every peer primes its reliable lane until every other peer heard it.
    const bool primed = eventually(
        [&] {
          bool all = true;
          for (std::size_t i = 0; i < transports.size(); ++i) {
            for (std::size_t j = 0; j < transports.size(); ++j) {
              if (i == j) continue;
              if (!heard_data(j, transports[i]->local_id(), Lane::Reliable, "prime")) {
                all = false;
                if (transports[i]->send(Lane::Reliable, "prime").ok()) ++primes[i];
              }
            }
          }
          return all;
        },
        GetParam().patience);
    EXPECT_TRUE(primed) << "the data lanes never carried a message";
    return primed;
  }

  void TearDown() override {
    for (auto& t : transports) t->leave();
    transports.clear();
    peers.clear();
    if (GetParam().name == "room") {
      // A runtime stopped by the process's reaper (its last reference went on one of its own
      // threads) stops on a thread of its own: waited for, not raced.
      EXPECT_TRUE(testing::eventually(
          [] {
            (void)room::RuntimeReaper::instance().join_all(std::chrono::milliseconds(200));
            return testing::threads_named("teleop-rt") == 0;
          },
          std::chrono::seconds(10), std::chrono::milliseconds(20)))
          << testing::threads_named("teleop-rt") << " runtime threads left";
    }
  }

  bool heard_data(std::size_t peer, const std::string& from, Lane lane, std::string_view prefix) {
    for (const auto& d : peers[peer]->data_on(lane, prefix))
      if (d.from == from) return true;
    return false;
  }

  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    return testing::eventually(done, within, 5ms);
  }
  bool eventually(const std::function<bool()>& done) {
    return eventually(done, GetParam().patience);
  }

  std::vector<std::shared_ptr<Transport>> transports;
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::uint64_t> primes;  // accepted priming sends of each peer
};

std::string numbered(std::string_view prefix, int n) {
  return std::string(prefix) + std::to_string(n);
}

// ---------------------------------------------------------------------------
// Link events and ids

TEST_P(TransportContract, AHandlerHearsJoinedOnTheInstallingThreadAndAgainWhenReplaced) {
  if (!join()) return;
  const auto links = peers[0]->links();
  ASSERT_EQ(links.size(), 1U);
  EXPECT_TRUE(links[0].up);
  EXPECT_EQ(links[0].detail, "joined");
  EXPECT_EQ(links[0].thread, std::this_thread::get_id());
  EXPECT_NE(transports[0]->local_id(), transports[1]->local_id());
  EXPECT_FALSE(transports[0]->local_id().empty());

  // A replacement hears "joined" itself, and from then on everything the old one heard.
  auto second = std::make_shared<Peer>();
  transports[0]->set_event_handler(second);
  ASSERT_EQ(second->links().size(), 1U);
  EXPECT_EQ(second->links()[0].detail, "joined");
  ASSERT_TRUE(transports[1]->publish_ctl(Json{{"op", "after"}}, std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return second->heard("ctl", "after"); }));
  EXPECT_FALSE(peers[0]->heard("ctl", "after"));
}

// ---------------------------------------------------------------------------
// Data lanes

TEST_P(TransportContract, TheReliableLaneDeliversInOrderAndCountsWhatItDoesNotDeliver) {
  if (!join()) return;
  // The priming sends are all accounted for (a send counts once it left, was dropped or
  // failed) before the counters are read: a priming payload that went out before the far
  // side could take it is not this case's business.
  LinkStats before;
  ASSERT_TRUE(eventually([&] {
    before = transports[0]->link_stats();
    return before.sent_reliable + before.dropped_local + before.send_errors == primes[0];
  })) << "priming sends never accounted for";
  constexpr int kSent = 50;
  for (int i = 0; i < kSent; ++i)
    ASSERT_TRUE(transports[0]->send(Lane::Reliable, numbered("r", i)).ok()) << i;
  // The newest payload always goes out: a full lane queue gives up the oldest waiting one.
  const std::string last = numbered("r", kSent - 1);
  ASSERT_TRUE(eventually([&] {
    const auto got = peers[1]->data_on(Lane::Reliable, "r");
    return !got.empty() && got.back().payload == last;
  }));
  // Every accepted send is counted once: sent, dropped on the sender or failed there; and
  // everything counted as sent arrives, in order and once.
  LinkStats after;
  std::vector<Peer::Data> got;
  std::uint64_t received_bytes = 0;
  const bool counted = eventually([&] {
    after = transports[0]->link_stats();
    got = peers[1]->data_on(Lane::Reliable, "r");
    received_bytes = 0;
    for (const auto& d : got) received_bytes += d.payload.size();
    const std::uint64_t sent = after.sent_reliable - before.sent_reliable;
    const std::uint64_t dropped = after.dropped_local - before.dropped_local;
    const std::uint64_t failed = after.send_errors - before.send_errors;
    return sent + dropped + failed == kSent && got.size() == sent;
  });
  EXPECT_TRUE(counted) << "accepted " << kSent << ", sent "
                       << after.sent_reliable - before.sent_reliable << ", dropped "
                       << after.dropped_local - before.dropped_local << ", failed "
                       << after.send_errors - before.send_errors << ", received " << got.size();
  EXPECT_EQ(after.bytes_sent - before.bytes_sent, received_bytes);
  EXPECT_EQ(after.sent_unreliable, 0U);
  int previous = -1;
  for (const auto& d : got) {
    EXPECT_EQ(d.from, transports[0]->local_id());
    const int n = std::stoi(d.payload.substr(1));
    EXPECT_GT(n, previous) << "out of order or twice";
    previous = n;
  }
  // Nothing comes back to the sender.
  EXPECT_TRUE(peers[0]->data_on(Lane::Reliable, "r").empty());
}

TEST_P(TransportContract, TheUnreliableLaneDeliversWhatItCarriesOnceAndTaggedWithItsLane) {
  if (!join(3)) return;
  // On a healthy path paced sends arrive; a lost one is sent again under a new name, so
  // that what arrives twice was delivered twice.
  constexpr int kSent = 10;
  int attempt = 0;
  for (int i = 0; i < kSent; ++i) {
    const std::string prefix = numbered("u", i) + ".";
    auto send = [&] {
      ASSERT_TRUE(transports[0]->send(Lane::Unreliable, prefix + std::to_string(attempt++)).ok());
    };
    send();
    int polls = 0;
    ASSERT_TRUE(testing::eventually(
        [&] {
          return !peers[1]->data_on(Lane::Unreliable, prefix).empty() &&
                 !peers[2]->data_on(Lane::Unreliable, prefix).empty();
        },
        [&] {
          if (++polls % 100 == 0) send();
        },
        GetParam().patience))
        << prefix;
  }
  for (std::size_t peer : {1U, 2U}) {
    std::set<std::string> seen;
    for (const auto& d : peers[peer]->data_on(Lane::Unreliable, "u")) {
      EXPECT_EQ(d.from, transports[0]->local_id());
      EXPECT_TRUE(seen.insert(d.payload).second) << d.payload << " arrived twice";
    }
    EXPECT_GE(seen.size(), static_cast<std::size_t>(kSent)) << "peer " << peer;
    EXPECT_TRUE(peers[peer]->data_on(Lane::Reliable, "u").empty());
  }
  EXPECT_GE(transports[0]->link_stats().sent_unreliable, static_cast<std::uint64_t>(kSent));
}

TEST_P(TransportContract, SendsOnAMessageLaneAndOversizePayloadsAreRefused) {
  if (!join()) return;
  for (Lane lane : {Lane::Control, Lane::Rec}) {
    auto r = transports[0]->send(lane, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TransportError::Kind::NotConnected);
    EXPECT_EQ(r.error().message(), "not connected: not a data lane");
  }
  const Kind& kind = GetParam();
  if (kind.max_payload) {
    const std::size_t max = *kind.max_payload;
    EXPECT_TRUE(transports[0]->send(Lane::Reliable, "big" + std::string(max - 3, 'a')).ok());
    auto big = transports[0]->send(Lane::Reliable, std::string(max + 1, 'a'));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind, TransportError::Kind::Room);
    // In the room's own words, naming the size and the limit.
    const std::string limit_text = "data payload " + std::to_string(max + 1) + " bytes exceeds " +
                                   std::to_string(max) + " byte limit";
    EXPECT_TRUE(big.error().message().ends_with(limit_text)) << big.error().message();
    // The largest payload taken arrives whole.
    ASSERT_TRUE(eventually([&] { return !peers[1]->data_on(Lane::Reliable, "big").empty(); }));
    EXPECT_EQ(peers[1]->data_on(Lane::Reliable, "big")[0].payload.size(), max);
  } else {
    const std::string huge = "big" + std::string(1 << 20, 'a');
    ASSERT_TRUE(transports[0]->send(Lane::Reliable, huge).ok());
    ASSERT_TRUE(eventually([&] { return !peers[1]->data_on(Lane::Reliable, "big").empty(); }));
    EXPECT_EQ(peers[1]->data_on(Lane::Reliable, "big")[0].payload, huge);
  }
}

// ---------------------------------------------------------------------------
// Topics

TEST_P(TransportContract, TopicsReachTheOtherPeersInOrderAndOnlyTheListedRecipients) {
  if (!join(3)) return;
  Transport& a = *transports[0];
  const std::string b_id = transports[1]->local_id();
  // A handler may call back into its transport: the second peer answers every "ping".
  peers[1]->ctl_hook = [&](const std::string& from, const Json& msg) {
    if (msg.value("op", "") == "ping")
      (void)transports[1]->publish_ctl(Json{{"op", "pong"}, {"n", msg.value("n", -1)}},
                                       std::vector<std::string>{from});
  };
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_TRUE(a.publish_ctl(Json{{"op", "seq"}, {"n", i}}, std::nullopt).ok());
  ASSERT_TRUE(a.publish_rec(Json{{"op", "ev"}, {"n", 1}}).ok());
  ASSERT_TRUE(a.publish_stats(Json{{"op", "report"}, {"n", 2}}).ok());
  // Only the listed peer; an empty list and a list naming nobody present reach nobody.
  ASSERT_TRUE(a.publish_ctl(Json{{"op", "only_b"}}, std::vector<std::string>{b_id}).ok());
  ASSERT_TRUE(a.publish_ctl(Json{{"op", "nobody"}}, std::vector<std::string>{}).ok());
  ASSERT_TRUE(
      a.publish_ctl(Json{{"op", "unknown"}}, std::vector<std::string>{"no-such-peer"}).ok());
  ASSERT_TRUE(a.publish_ctl(Json{{"op", "ping"}, {"n", 7}}, std::vector<std::string>{b_id}).ok());
  // Ordered after everything above on the control topic.
  ASSERT_TRUE(a.publish_ctl(Json{{"op", "marker"}}, std::nullopt).ok());

  for (std::size_t peer : {1U, 2U}) {
    ASSERT_TRUE(eventually([&] { return peers[peer]->heard("ctl", "marker"); })) << peer;
    const auto seq = peers[peer]->numbered("ctl", "seq");
    ASSERT_EQ(seq.size(), static_cast<std::size_t>(kMessages)) << peer;
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_EQ(seq[static_cast<std::size_t>(i)].first, a.local_id());
      EXPECT_EQ(seq[static_cast<std::size_t>(i)].second, i);
    }
    ASSERT_TRUE(eventually([&] {
      return peers[peer]->heard("rec", "ev") && peers[peer]->heard("stats", "report");
    })) << peer;
    EXPECT_EQ(peers[peer]->heard("ctl", "only_b"), peer == 1) << peer;
    EXPECT_FALSE(peers[peer]->heard("ctl", "nobody")) << peer;
    EXPECT_FALSE(peers[peer]->heard("ctl", "unknown")) << peer;
  }
  // The reply from inside the handler reached the asker, and only the asker.
  ASSERT_TRUE(eventually([&] { return peers[0]->heard("ctl", "pong"); }));
  EXPECT_EQ(peers[0]->numbered("ctl", "pong")[0], (std::pair<std::string, std::int64_t>{b_id, 7}));
  EXPECT_FALSE(peers[2]->heard("ctl", "pong"));
  // Nobody hears its own messages.
  EXPECT_FALSE(peers[0]->heard("ctl", "seq"));
  EXPECT_FALSE(peers[0]->heard("rec", "ev"));
  EXPECT_FALSE(peers[0]->heard("stats", "report"));
}

// ---------------------------------------------------------------------------
// Leave

TEST_P(TransportContract, LeaveTellsTheOthersAndRefusesEverySendAfterwards) {
  if (!join(3)) return;
  const std::string a_id = transports[0]->local_id();
  transports[0]->leave();
  transports[0]->leave();  // a second leave does nothing
  for (std::size_t peer : {1U, 2U}) {
    ASSERT_TRUE(eventually([&] { return peers[peer]->heard("ctl", "_left"); })) << peer;
    EXPECT_EQ(peers[peer]->numbered("ctl", "_left").size(), 1U);
    EXPECT_EQ(peers[peer]->numbered("ctl", "_left")[0].first, a_id);
  }

  // The "left" test comes first, whatever the lane.
  for (Lane lane : {Lane::Unreliable, Lane::Reliable, Lane::Control, Lane::Rec}) {
    auto r = transports[0]->send(lane, "after");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TransportError::Kind::NotConnected);
    EXPECT_EQ(r.error().message(), "not connected: left the room");
  }
  const TransportStatus publishes[] = {
      transports[0]->publish_ctl(Json{{"op", "late"}}, std::nullopt),
      transports[0]->publish_rec(Json{{"op", "late"}}),
      transports[0]->publish_stats(Json{{"op", "late"}})};
  for (const auto& r : publishes) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "not connected: left the room");
  }
  // What the others send after it left reaches the others, not the peer that left: once the
  // third peer has it, the one that left would have it too.
  ASSERT_TRUE(transports[1]->send(Lane::Reliable, "after-leave").ok());
  ASSERT_TRUE(transports[1]->publish_ctl(Json{{"op", "after-leave"}}, std::nullopt).ok());
  ASSERT_TRUE(eventually([&] {
    return !peers[2]->data_on(Lane::Reliable, "after-leave").empty() &&
           peers[2]->heard("ctl", "after-leave");
  }));
  EXPECT_TRUE(peers[0]->data_on(Lane::Reliable, "after-leave").empty());
  EXPECT_FALSE(peers[0]->heard("ctl", "after-leave"));
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportContract,
                         ::testing::Values(loopback_kind(), room_kind()),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace teleop::transport_contract_test

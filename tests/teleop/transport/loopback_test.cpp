/*
 * Exercises the in-process transport through which members of a meeting exchange payloads, topic
 * messages and camera frames. Most tests join a few peers, give each a Probe as event handler,
 * send from one and compare what the others recorded. Delivery runs inside the sending call, so
 * results can be checked as soon as it returns, and handlers may call back into the net. Damage
 * settings belong to a meeting and are applied per sender and receiver link by counting payloads,
 * which makes drops, duplicates and reorderings exactly predictable. Later tests cover leaving,
 * throwing handlers and concurrent senders.
 */
#include "teleop/transport/loopback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/loopback_fixture.hpp"

namespace teleop::loopback_test {
namespace {

// The defaulted equality lets a test compare whole sequences of deliveries, sender and lane
// included, in one expectation.
struct Received {
  std::string from;
  std::string payload;
  Lane lane;
  friend bool operator==(const Received&, const Received&) = default;
};

// Records everything a peer receives; optional hooks run after recording.
class Probe : public TransportEvents {
 public:
  // The flag is the fixed answer given to each wants_video question, so passing false makes a
  // member that declines video.
  explicit Probe(bool wants_video = true) : wants_video_(wants_video) {}

  // The payload is only a view, so it is copied before being kept. Recording comes before the
  // hook, so a delivery whose hook throws is still on record. The lock is released first because a
  // hook may send, and the nested delivery can come back to a probe on the same thread; the mutex
  // is not recursive and would deadlock.
  void on_data(const std::string& from, std::string_view payload, Lane lane) override {
    {
      std::lock_guard lock(mu_);
      data_.push_back({from, std::string(payload), lane});
      log_.push_back("data:" + std::string(payload));
    }
    if (data_hook) data_hook(from, payload, lane);
  }
  // Follows the same order as on_data: record under the lock, release it, then run the hook, which
  // may publish an answer or leave.
  void on_ctl(const std::string& from, const Json& msg) override {
    {
      std::lock_guard lock(mu_);
      ctl_.emplace_back(from, msg);
      log_.push_back("ctl:" + from + ":" + write_json(msg));
    }
    if (ctl_hook) ctl_hook(from, msg);
  }
  void on_rec(const std::string& from, const Json& msg) override {
    std::lock_guard lock(mu_);
    log_.push_back("rec:" + from + ":" + write_json(msg));
  }
  void on_stats(const std::string& from, const Json& msg) override {
    std::lock_guard lock(mu_);
    log_.push_back("stats:" + from + ":" + write_json(msg));
  }
  void on_link(bool up, const std::string& detail) override {
    std::lock_guard lock(mu_);
    log_.push_back(std::string(up ? "up:" : "down:") + detail);
  }
  // The question is logged as well as the answer given, so a test can check that it comes before
  // the track announcement.
  bool wants_video(const RemoteVideoTrack& track) override {
    std::lock_guard lock(mu_);
    log_.push_back("wants:" + track.track_id);
    return wants_video_;
  }
  void on_video_track(RemoteVideoTrack track) override {
    std::lock_guard lock(mu_);
    log_.push_back("track:" + track.track_id);
    tracks_.push_back(std::move(track));
  }
  void on_video_frame(RemoteVideoFrame frame) override {
    std::lock_guard lock(mu_);
    log_.push_back("frame:" + frame.track_id);
    frames_.push_back(std::move(frame));
  }

  // The accessors return copies taken under the lock, so a test can walk the result while other
  // threads go on delivering.
  std::vector<Received> data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& d : data_) out.push_back(d.payload);
    return out;
  }
  std::vector<std::pair<std::string, Json>> ctl() const {
    std::lock_guard lock(mu_);
    return ctl_;
  }
  // One list shared by all kinds of event, which is what makes their relative order checkable, for
  // example a camera announcement before the link-up.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<RemoteVideoTrack> tracks() const {
    std::lock_guard lock(mu_);
    return tracks_;
  }
  std::vector<RemoteVideoFrame> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Reads the size without copying thousands of entries, unlike data().
  std::size_t data_count() const {
    std::lock_guard lock(mu_);
    return data_.size();
  }

  // The hooks are read without the lock, so they must be set or cleared while no delivery to this
  // probe is running.
  std::function<void(const std::string&, std::string_view, Lane)> data_hook;
  std::function<void(const std::string&, const Json&)> ctl_hook;

 private:
  bool wants_video_;
  mutable std::mutex mu_;
  std::vector<Received> data_;
  std::vector<std::pair<std::string, Json>> ctl_;
  std::vector<std::string> log_;
  std::vector<RemoteVideoTrack> tracks_;
  std::vector<RemoteVideoFrame> frames_;
};

// Each test gets a meeting of its own, forgotten again afterwards.
class LoopbackTest : public testing::LoopbackMeetingTest {
 protected:
  struct Peer {
    std::shared_ptr<LoopbackTransport> transport;
    std::shared_ptr<Probe> probe;
  };
  // Joins first and installs the handler second; the link-up event arrives during that second
  // step, so a new probe's log starts with it unless cameras are announced before. An empty
  // meeting name selects the fixture's own meeting.
  Peer peer(std::string_view name, bool wants_video = true, const std::string& meeting = "") {
    Peer p{join_loopback(meeting.empty() ? meeting_ : meeting, name),
           std::make_shared<Probe>(wants_video)};
    p.transport->set_event_handler(p.probe);
    return p;
  }
};

// Both ends are included: numbered(3, 5) gives "3", "4", "5". A start above the end gives an empty
// list.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Damage

struct DamageCase {
  const char* name;
  LoopbackDamage damage;
  // Payloads are the numbers 1 to sent, so a payload's text is also its position in the link's
  // count.
  int sent;
  std::vector<std::string> arrives;
};

class LoopbackDamageTest : public LoopbackTest,
                           public ::testing::WithParamInterface<std::tuple<DamageCase, Lane>> {};

// Runs once for each pairing of a damage case with a data lane. Besides the arrival order it
// cross-checks the net's own counters against what the receiver saw, so the two cannot drift apart
// unnoticed.
TEST_P(LoopbackDamageTest, PayloadsArriveInTheDamagedOrderOnTheirLane) {
  const auto& [c, lane] = GetParam();
  damage_loopback(meeting_, c.damage.drop_every, c.damage.dup_every, c.damage.reorder_every);
  auto a = peer("a");
  auto b = peer("b");
  for (const auto& p : numbered(1, c.sent)) ASSERT_TRUE(a.transport->send(lane, p).ok());
  EXPECT_EQ(b.probe->payloads(), c.arrives);
  for (const auto& d : b.probe->data()) {
    EXPECT_EQ(d.lane, lane);
    EXPECT_EQ(d.from, a.transport->local_id());
  }
  // The link count covers payloads offered to the link, so dropped and held ones are included and
  // it equals the number sent.
  EXPECT_EQ(a.transport->net()->link_count(a.transport->local_id(), b.transport->local_id()),
            static_cast<std::uint64_t>(c.sent));
  // The net counts the reorders the receiver saw: arrivals behind a later-numbered one.
  std::uint64_t seen_reordered = 0;
  // Tracks the highest number seen so far; a smaller one after it is a reorder. For 1, 3, 2, 5, 4
  // that counts the 2 and the 4. An equal number is a duplicate and does not count.
  int newest = 0;
  for (const auto& p : b.probe->payloads()) {
    const int n = std::stoi(p);
    if (n < newest) ++seen_reordered;
    newest = std::max(newest, n);
  }
  const LoopbackCounters counted = a.transport->net()->counters();
  EXPECT_EQ(counted.reordered, seen_reordered);
  // What was held and not released must still be waiting. With every payload held, five are held,
  // none is released and five remain.
  EXPECT_EQ(counted.held - counted.released,
            a.transport->net()->held_count(a.transport->local_id(), b.transport->local_id()));
}

// An N means every Nth payload of the link, and 0 turns that damage off. A held payload is
// released behind the next one that passes, or by a drop. For drop_3_reorder_2, payload 2 is held
// and the drop of 3 releases it; 4 is held until 5 has passed; 6 is dropped; 7 passes; 8 is held
// until 9 is dropped; 10 comes behind 11. In hold_before_dup, 2 arrives once, as the hold comes
// first, and 4 is still held at the end. Nothing flushes the holds when sending stops.
const DamageCase kDamageCases[] = {
    {"none", {0, 0, 0}, 5, numbered(1, 5)},
    {"hold_every_payload", {0, 0, 1}, 5, {}},
    {"reorder_2", {0, 0, 2}, 5, {"1", "3", "2", "5", "4"}},
    {"dup_2", {0, 2, 0}, 4, {"1", "2", "2", "3", "4", "4"}},
    {"drop_3", {3, 0, 0}, 9, {"1", "2", "4", "5", "7", "8"}},
    {"drop_4_reorder_2", {4, 0, 2}, 8, {"1", "3", "2", "5", "7", "6"}},
    {"drop_3_reorder_2", {3, 0, 2}, 11, {"1", "2", "5", "4", "7", "8", "11", "10"}},
    // Drop wins over hold-back, hold-back over duplication.
    {"drop_before_dup", {2, 2, 0}, 4, {"1", "3"}},
    {"hold_before_dup", {0, 2, 2}, 4, {"1", "3", "2"}},
};

// Nine cases on two lanes make 18 tests.
INSTANTIATE_TEST_SUITE_P(Sequences, LoopbackDamageTest,
                         ::testing::Combine(::testing::ValuesIn(kDamageCases),
                                            ::testing::Values(Lane::Unreliable, Lane::Reliable)),
                         [](const auto& info) {
                           // Test names must be unique and made of letters, digits and
                           // underscores, which is why the case names are written that way and the
                           // lane is added.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::string(lane_name(std::get<1>(info.param)));
                         });

// Positions are counted across both lanes of a link, while holds wait per lane. Payloads 2 and 4
// are therefore the second and fourth of the link although 2 is the first Reliable one.
TEST_F(LoopbackTest, HeldPayloadsStayOnTheirLaneUntilADropReleasesThemOnTheDroppedLane) {
  damage_loopback(meeting_, 0, 0, 2);
  auto a = peer("a");
  auto b = peer("b");
  // 1 passes; 2 (Reliable) is held; 3 (Unreliable) passes without touching the Reliable hold;
  // 4 (Reliable) is held too; 5 (Reliable) passes and releases 2 and 4 behind it.
  ASSERT_TRUE(a.transport->send(Lane::Unreliable, "1").ok());
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "2").ok());
  ASSERT_TRUE(a.transport->send(Lane::Unreliable, "3").ok());
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "4").ok());
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "5").ok());
  const std::string from = a.transport->local_id();
  const std::vector<Received> want{{from, "1", Lane::Unreliable},
                                   {from, "3", Lane::Unreliable},
                                   {from, "5", Lane::Reliable},
                                   {from, "2", Lane::Reliable},
                                   {from, "4", Lane::Reliable}};
  EXPECT_EQ(b.probe->data(), want);

  // A drop releases the holds of every lane, handed over on the lane of the dropped payload.
  damage_loopback(meeting_, 8, 0, 2);
  // New damage settings do not restart the count: five payloads have gone before, so this is
  // number six and is held as an even one. Number eight is a multiple of both 8 and 2, and the
  // drop wins.
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "6").ok());    // held (Reliable)
  ASSERT_TRUE(a.transport->send(Lane::Unreliable, "7").ok());  // passes
  ASSERT_TRUE(a.transport->send(Lane::Unreliable, "8").ok());  // dropped, releases 6
  auto got = b.probe->data();
  // Asserted, not merely expected, because the next lines index into the result. Five arrivals
  // came before and two are new.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[5], (Received{from, "7", Lane::Unreliable}));
  EXPECT_EQ(got[6], (Received{from, "6", Lane::Unreliable}));

  const auto counters = a.transport->net()->counters();
  // All eight sends were offered on this one link: seven arrived and one was dropped.
  EXPECT_EQ(counters.offered, 8u);
  EXPECT_EQ(counters.held, 3u);
  EXPECT_EQ(counters.released, 3u);
  // 2 and 4 came behind 5; 6, released by the drop, came behind 7.
  EXPECT_EQ(counters.reordered, 3u);
  EXPECT_EQ(counters.dropped, 1u);
  EXPECT_EQ(a.transport->net()->held_count(from, b.transport->local_id()), 0u);
}

// The damage count belongs to each sender and receiver pair, so two receivers of the same stream
// can lose different payloads.
TEST_F(LoopbackTest, EachReceiverKeepsItsOwnCountAndLateHandlersStartFromOne) {
  damage_loopback(meeting_, 3, 0, 0);
  auto a = peer("a");
  auto b = peer("b");
  auto c_transport = join_loopback(meeting_, "c");  // no handler yet
  auto c_probe = std::make_shared<Probe>();
  for (const auto& p : numbered(1, 2)) ASSERT_TRUE(a.transport->send(Lane::Unreliable, p).ok());
  // A member without a handler is not offered anything, so its count has not started.
  EXPECT_EQ(a.transport->net()->link_count(a.transport->local_id(), c_transport->local_id()), 0u);

  c_transport->set_event_handler(c_probe);
  for (const auto& p : numbered(3, 8)) ASSERT_TRUE(a.transport->send(Lane::Unreliable, p).ok());
  // This link has counted since payload 1, so 3 and 6 are the ones lost.
  EXPECT_EQ(b.probe->payloads(), (std::vector<std::string>{"1", "2", "4", "5", "7", "8"}));
  // c's link counted from its first payload, 3: the third one it was offered (5) is lost.
  EXPECT_EQ(c_probe->payloads(), (std::vector<std::string>{"3", "4", "6", "7"}));
}

// Settings are kept under the meeting's id even when nobody has joined yet. A reset makes the id
// start afresh with a new net and no damage, while transports that joined earlier stay on the net
// they already hold.
TEST_F(LoopbackTest, DamageBeforeAnyJoinAppliesToTheFirstJoinersAndResetStartsClean) {
  damage_loopback(meeting_, 0, 0, 1);
  auto a = peer("a");
  auto b = peer("b");
  EXPECT_EQ(a.transport->net()->damage(), (LoopbackDamage{0, 0, 1}));
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "x").ok());
  // Every payload is held, so none ever passes to release another and "x" stays waiting.
  EXPECT_TRUE(b.probe->payloads().empty());

  // Topic messages are never damaged.
  ASSERT_TRUE(a.transport->publish_rec(Json{{"op", "ev"}}).ok());
  EXPECT_EQ(b.probe->log().back(), "rec:" + a.transport->local_id() + R"(:{"op":"ev"})");

  reset_loopback(meeting_);
  // Joins under the same id as before, yet must land on a different net.
  auto c = peer("c");
  auto d = peer("d");
  EXPECT_NE(c.transport->net(), a.transport->net());
  EXPECT_EQ(c.transport->net()->damage(), LoopbackDamage{});
  ASSERT_TRUE(c.transport->send(Lane::Reliable, "y").ok());
  EXPECT_EQ(d.probe->payloads(), std::vector<std::string>{"y"});
  // The old net goes on working for those who hold it, and nobody crosses over.
  ASSERT_TRUE(a.transport->publish_stats(Json{{"n", 1}}).ok());
  EXPECT_EQ(b.probe->log().back(), "stats:" + a.transport->local_id() + R"(:{"n":1})");
  for (const auto& line : d.probe->log()) EXPECT_EQ(line.find("stats:"), std::string::npos) << line;
}

// ---------------------------------------------------------------------------------------------
// Members, meetings, leave

TEST_F(LoopbackTest, PeersOfOneMeetingAllHearEachOtherAndOtherMeetingsAreIsolated) {
  auto a = peer("arm");
  auto b = peer("pilot");
  auto c = peer("rec");
  const testing::LoopbackMeeting other("loopback-other");
  auto x = peer("arm", true, other.id());

  // Ids are "{name}-{join number}" and never repeat, even for the same name.
  EXPECT_EQ(a.transport->local_id().rfind("arm-", 0), 0u);
  // Both members are called "arm" and each is in a meeting of its own, so different ids show that
  // the join number is not restarted per meeting.
  EXPECT_NE(a.transport->local_id(), x.transport->local_id());
  // The offsets skip "arm-" and "pilot-" to leave the number. The two joins follow each other
  // directly, so the numbers are neighbours.
  const auto n_a = std::stoull(a.transport->local_id().substr(4));
  const auto n_b = std::stoull(b.transport->local_id().substr(6));
  EXPECT_EQ(n_b, n_a + 1);

  ASSERT_TRUE(a.transport->send(Lane::Unreliable, "cmd").ok());
  ASSERT_TRUE(b.transport->publish_ctl(Json{{"op", "claim"}}, std::nullopt).ok());
  ASSERT_TRUE(c.transport->publish_stats(Json{{"v", 2}}).ok());

  EXPECT_EQ(b.probe->payloads(), std::vector<std::string>{"cmd"});
  EXPECT_EQ(c.probe->payloads(), std::vector<std::string>{"cmd"});
  EXPECT_TRUE(a.probe->payloads().empty());  // never to oneself
  ASSERT_EQ(a.probe->ctl().size(), 1u);
  EXPECT_EQ(a.probe->ctl()[0].first, b.transport->local_id());
  EXPECT_EQ(c.probe->ctl().size(), 1u);
  EXPECT_TRUE(b.probe->ctl().empty());
  EXPECT_EQ(a.probe->log().back(), "stats:" + c.transport->local_id() + R"(:{"v":2})");

  // The other meeting heard nothing, and its traffic reaches nobody here.
  EXPECT_EQ(x.probe->log(), std::vector<std::string>{"up:joined"});
  ASSERT_TRUE(x.transport->send(Lane::Reliable, "elsewhere").ok());
  EXPECT_EQ(b.probe->payloads(), std::vector<std::string>{"cmd"});
}

// An empty list means nobody, unlike nullopt, which means everyone else. An id that no member has
// is not an error either; the message reaches no one and the call still succeeds.
TEST_F(LoopbackTest, ControlRecipientListsLimitWhoHears) {
  auto a = peer("a");
  auto b = peer("b");
  auto c = peer("c");
  const std::string bid = b.transport->local_id();
  ASSERT_TRUE(a.transport->publish_ctl(Json{{"op", "grant"}}, std::vector<std::string>{bid}).ok());
  ASSERT_TRUE(a.transport->publish_ctl(Json{{"op", "none"}}, std::vector<std::string>{}).ok());
  ASSERT_TRUE(
      a.transport->publish_ctl(Json{{"op", "ghost"}}, std::vector<std::string>{"nobody-9"}).ok());
  ASSERT_EQ(b.probe->ctl().size(), 1u);
  EXPECT_EQ(b.probe->ctl()[0].second, (Json{{"op", "grant"}}));
  EXPECT_TRUE(c.probe->ctl().empty());
}

// Messages sent before a handler is set are not kept for it: the late probe sees its link-up and
// nothing earlier. The member still counts as joined the whole time.
TEST_F(LoopbackTest, HandlerLessMembersHearNothingAndLinkUpComesFromSetEventHandler) {
  auto a = peer("a");
  auto silent = join_loopback(meeting_, "silent");
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "1").ok());
  ASSERT_TRUE(a.transport->publish_ctl(Json{{"op", "x"}}, std::nullopt).ok());
  auto probe = std::make_shared<Probe>();
  silent->set_event_handler(probe);
  EXPECT_EQ(probe->log(), std::vector<std::string>{"up:joined"});
  EXPECT_EQ(a.transport->net()->member_ids().size(), 2u);
}

TEST_F(LoopbackTest, AReportedLinkNoticeReachesOnlyThatMemberAndTheNetCarriesOn) {
  auto a = peer("a");
  auto b = peer("b");
  auto silent = join_loopback(meeting_, "silent");
  // The result tells whether a handler was there to hear the notice: true for a, false for a
  // member without a handler and for an unknown id. A "down" notice changes nothing in the net, so
  // a can still send afterwards.
  EXPECT_TRUE(report_loopback_link(meeting_, a.transport->local_id(), false, "signalling_lost"));
  EXPECT_FALSE(report_loopback_link(meeting_, silent->local_id(), false, "meeting_left"));
  EXPECT_FALSE(report_loopback_link(meeting_, "nobody-9", false, "meeting_left"));
  EXPECT_EQ(a.probe->log(), (std::vector<std::string>{"up:joined", "down:signalling_lost"}));
  EXPECT_EQ(b.probe->log(), std::vector<std::string>{"up:joined"});
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "1").ok());
  EXPECT_EQ(b.probe->payloads(), std::vector<std::string>{"1"});
}

// Leaving sends the others one "_left" control message under the leaver's id and withdraws its
// cameras. From then on each publishing call on that transport is refused with the same error.
TEST_F(LoopbackTest, LeaveTellsTheOthersAndRefusesEverythingAfterwards) {
  auto a = peer("a");
  auto b = peer("b");
  auto c = peer("c");
  const std::string bid = b.transport->local_id();
  ASSERT_TRUE(b.transport->publish_camera("wrist", 640, 480, 30).ok());
  ASSERT_EQ(a.transport->net()->cameras().size(), 1u);

  b.transport->leave();
  EXPECT_TRUE(b.transport->has_left());
  for (const auto* p : {a.probe.get(), c.probe.get()}) {
    ASSERT_EQ(p->ctl().size(), 1u);
    EXPECT_EQ(p->ctl()[0].first, bid);
    EXPECT_EQ(write_json(p->ctl()[0].second), R"({"op":"_left"})");
  }
  EXPECT_TRUE(a.transport->net()->cameras().empty());

  const auto left = TransportError::not_connected("left the room");
  // Control and Rec are not data lanes, yet they report "left the room" here, so having left is
  // checked before the lane.
  for (Lane lane : {Lane::Unreliable, Lane::Reliable, Lane::Control, Lane::Rec}) {
    auto r = b.transport->send(lane, "late");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), left);
    EXPECT_EQ(r.error().message(), "not connected: left the room");
  }
  auto ctl = b.transport->publish_ctl(Json{{"op", "claim"}}, std::nullopt);
  ASSERT_FALSE(ctl.ok());
  EXPECT_EQ(ctl.error(), left);
  ASSERT_FALSE(b.transport->publish_rec(Json::object()).ok());
  ASSERT_FALSE(b.transport->publish_stats(Json::object()).ok());
  auto cam = b.transport->publish_camera("late", 1, 1, 1);
  ASSERT_FALSE(cam.ok());
  EXPECT_EQ(cam.error(), left);
  // Still one message, the "_left": the refused claim did not get through.
  EXPECT_EQ(a.probe->ctl().size(), 1u);
  // Refused sends are not counted either.
  EXPECT_EQ(b.transport->link_stats().sent_unreliable, 0u);

  // Nothing reaches the departed member; a second leave does nothing.
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "after").ok());
  EXPECT_TRUE(b.probe->payloads().empty());
  EXPECT_EQ(c.probe->payloads(), std::vector<std::string>{"after"});
  b.transport->leave();
  EXPECT_EQ(a.probe->ctl().size(), 1u);
  // The id stays taken.
  EXPECT_EQ(a.transport->net()->member_ids().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Send errors and link statistics

TEST_F(LoopbackTest, SendCountsDataLanesOnlyEvenIntoAnEmptyNet) {
  // The only member, so there is no receiver; sends succeed and are counted all the same.
  auto a = peer("a");
  ASSERT_TRUE(a.transport->send(Lane::Unreliable, "abc").ok());
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "de").ok());
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "").ok());
  // The value 9 matches no lane used here and must be refused like Control and Rec.
  for (Lane lane : {Lane::Control, Lane::Rec, static_cast<Lane>(9)}) {
    auto r = a.transport->send(lane, "xyz");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "not connected: not a data lane");
  }
  // The bytes are 3 + 2 + 0 = 5. The empty payload still counts as a reliable message, and the
  // refused sends leave no trace.
  LinkStats want;
  want.sent_unreliable = 1;
  want.sent_reliable = 2;
  want.bytes_sent = 5;
  EXPECT_EQ(a.transport->link_stats(), want);
  EXPECT_EQ(a.transport->rtt_ms(), std::nullopt);
  EXPECT_TRUE(a.transport->request_stats().empty());
}

// ---------------------------------------------------------------------------------------------
// Cameras

TEST_F(LoopbackTest, CamerasAreAnnouncedNamedAndReplayedBeforeLinkUp) {
  auto arm = peer("arm");
  auto viewer = peer("viewer", true);
  auto blind = peer("blind", false);
  const std::string id = arm.transport->local_id();

  auto w = arm.transport->publish_camera("wrist", 640, 480, 30);
  ASSERT_TRUE(w.ok());
  auto writer = *w;
  EXPECT_EQ(writer->name(), "wrist");
  EXPECT_EQ(writer->encode_ms(), 0.0);
  ASSERT_TRUE(arm.transport->publish_camera("top", 0, 0, 0).ok());
  EXPECT_EQ(arm.transport->producer_id("wrist"), "pid-" + id + "-wrist");
  // The producer id is formed from the member id and the name alone, so it also works for a camera
  // that was never published.
  EXPECT_EQ(arm.transport->producer_id("never"), "pid-" + id + "-never");
  EXPECT_TRUE(arm.transport->set_camera_bitrate("wrist", 500).ok());
  arm.transport->request_keyframe(id + "/wrist#0");

  const RemoteVideoTrack wrist{id + "/wrist#0", id, "wrist", "pid-" + id + "-wrist", true};
  ASSERT_EQ(viewer.probe->tracks().size(), 2u);
  EXPECT_EQ(viewer.probe->tracks()[0], wrist);
  EXPECT_EQ(viewer.probe->tracks()[1].track_id, id + "/top#1");
  EXPECT_TRUE(blind.probe->tracks().empty());
  EXPECT_TRUE(arm.probe->tracks().empty());  // not to its publisher

  // A late joiner hears both cameras, in publish order, before its link-up.
  auto late = join_loopback(meeting_, "late");
  auto late_probe = std::make_shared<Probe>();
  late->set_event_handler(late_probe);
  // Announcements come before the link-up, so a handler that acts on the link-up already knows the
  // cameras.
  EXPECT_EQ(
      late_probe->log(),
      (std::vector<std::string>{"wants:" + id + "/wrist#0", "track:" + id + "/wrist#0",
                                "wants:" + id + "/top#1", "track:" + id + "/top#1", "up:joined"}));
  auto late_blind = join_loopback(meeting_, "late-blind");
  auto late_blind_probe = std::make_shared<Probe>(false);
  late_blind->set_event_handler(late_blind_probe);
  EXPECT_EQ(late_blind_probe->tracks().size(), 0u);
  EXPECT_EQ(late_blind_probe->log().back(), "up:joined");

  // Frames go to those who want the track, bytes shared, on the 90 kHz clock.
  auto bytes = share_bytes({0xFF, 0xD8, 0xFF, 0xD9});
  LocalVideoFrame frame{FramePixels::jpeg(bytes), 1'000'111, 0x1234'5678'9ABC'DEF0ull, 33'000,
                        true};
  // Written after the late members joined, so one write reaches both the viewer and the late
  // probe, while the two that declined get nothing.
  ASSERT_TRUE(writer->write_frame(frame).ok());
  ASSERT_EQ(viewer.probe->frames().size(), 1u);
  const auto got = viewer.probe->frames()[0];
  EXPECT_EQ(got.track_id, id + "/wrist#0");
  EXPECT_EQ(got.capture_ntp, 0x1234'5678'9ABC'DEF0ull);
  // Comparing pointers, not contents, shows that the pixels were not copied on the way.
  EXPECT_EQ(got.image.data.get(), bytes.get());
  EXPECT_TRUE(got.image.is_jpeg());
  EXPECT_EQ(got.source_tag, 0u);
  // The exact quotient is 90'009.99, so the clock truncates and does not round.
  EXPECT_EQ(got.rtp_timestamp, 90'009u);  // 1'000'111 x 9 / 100
  EXPECT_TRUE(got.keyframe);
  EXPECT_EQ(late_probe->frames().size(), 1u);
  EXPECT_TRUE(blind.probe->frames().empty());
  EXPECT_TRUE(late_blind_probe->frames().empty());
}

// Works on a net created directly, without a meeting, and checks the conversion of microseconds to
// 90 kHz ticks: times 9, divided by 100, low 32 bits kept.
TEST(LoopbackRtpClock, TruncatesTo32BitsWithoutOverflow) {
  auto net = LoopbackNet::create();
  auto a = LoopbackNet::join(net, "a");
  auto b = LoopbackNet::join(net, "b");
  auto probe = std::make_shared<Probe>();
  b->set_event_handler(probe);
  auto writer = *a->publish_camera("c", 1, 1, 1);
  struct Case {
    std::uint64_t capture_us;
    std::uint32_t rtp;
  };
  // 11 us is 0.99 ticks and gives 0; 12 us is 1.08 and gives 1. The fourth case gives
  // 9'000'000'000 ticks, which leaves 410'065'408 after two wraps of 32 bits. The last splits the
  // time into hundreds and a remainder: multiplying each part by 9 separately stays within 64 bits
  // and loses nothing.
  const Case cases[] = {
      {0, 0},
      {11, 0},
      {12, 1},
      {100'000'000'000ull, static_cast<std::uint32_t>(9'000'000'000ull)},
      // The product x 9 would overflow 64 bits; the result is still the exact quotient, truncated.
      {UINT64_MAX,
       static_cast<std::uint32_t>((UINT64_MAX / 100) * 9 + (UINT64_MAX % 100) * 9 / 100)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writer
                    ->write_frame(LocalVideoFrame{FramePixels::i420(share_bytes({1, 2, 3}), 1, 1),
                                                  c.capture_us, 0, 0, false})
                    .ok());
    EXPECT_EQ(probe->frames().back().rtp_timestamp, c.rtp) << c.capture_us;
  }
  a->leave();
  // The writer object outlives its publisher's leave but must refuse frames from then on.
  EXPECT_FALSE(writer->write_frame(LocalVideoFrame{}).ok());
  b->leave();
}

// ---------------------------------------------------------------------------------------------
// Handlers that throw or call back into the net

TEST_F(LoopbackTest, AThrowingHandlerNeitherFailsTheSenderNorStarvesOtherReceivers) {
  auto a = peer("a");
  auto b = peer("b");
  auto c = peer("c");
  b.probe->data_hook = [](const std::string&, std::string_view, Lane) {
    throw std::runtime_error("boom");
  };
  // Throws an int, which a catch of std::exception alone would let through to the sender.
  b.probe->ctl_hook = [](const std::string&, const Json&) { throw 42; };
  damage_loopback(meeting_, 0, 1, 0);  // every payload twice: the second copy still goes out
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "1").ok());
  ASSERT_TRUE(a.transport->publish_ctl(Json{{"op", "x"}}, std::nullopt).ok());
  EXPECT_EQ(b.probe->payloads(), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(c.probe->payloads(), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(c.probe->ctl().size(), 1u);
  // Two copies of the payload and one control message each failed in b's handlers: 2 + 1 = 3.
  EXPECT_EQ(a.transport->net()->counters().handler_failures, 3u);

  // The net is intact: everything still flows, and leave still completes.
  b.probe->data_hook = nullptr;
  ASSERT_TRUE(a.transport->send(Lane::Unreliable, "2").ok());
  // Only the last entry is checked, because duplication is still on and "2" arrives twice.
  EXPECT_EQ(b.probe->payloads().back(), "2");
  a.transport->leave();
  EXPECT_EQ(c.probe->ctl().back().second, (Json{{"op", "_left"}}));
}

// A display name is the host's text: one that carries a secret never reaches the log,
// whether the member joins, fails in a handler or leaves.
TEST_F(LoopbackTest, DisplayNamesStayOutOfTheLog) {
  constexpr const char* kSecret = "zt-SECRET-7f3a9c";
  // Captures at trace level so that the most detailed lines are searched too.
  testing::LogCapture logs("trace");
  ASSERT_TRUE(logs.installed());
  auto a = peer(std::string("op?token=") + kSecret);
  auto b = peer(std::string("robot ") + kSecret);
  b.probe->data_hook = [](const std::string&, std::string_view, Lane) {
    throw std::runtime_error("boom");
  };
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "1").ok());
  a.transport->leave();
  b.transport->leave();
  const auto lines = logs.lines();
  // The minimum matters: with an empty log the search below would pass without having checked
  // anything.
  EXPECT_GE(lines.size(), 5u);  // two joins, a handler failure, two leaves
  for (const auto& l : lines) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
}

// A handler runs inside the sender's call, and its own publishing starts a nested delivery before
// that call returns. This works only if the net can be entered again from a handler.
TEST_F(LoopbackTest, HandlersMayPublishAndSendBackFromInsideADelivery) {
  auto a = peer("a");
  auto b = peer("b");
  auto* bt = b.transport.get();  // raw: the handler must not keep its own transport alive
  // b answers every control message with a pong to its sender only, and echoes data once.
  b.probe->ctl_hook = [bt](const std::string& from, const Json& msg) {
    if (msg.value("op", "") == "ping") {
      ASSERT_TRUE(bt->publish_ctl(Json{{"op", "pong"}}, std::vector<std::string>{from}).ok());
    }
  };
  b.probe->data_hook = [bt](const std::string&, std::string_view payload, Lane lane) {
    // The prefix marks an answer, so an echo that came back would not be echoed again without end.
    if (payload.rfind("echo:", 0) != 0) {
      ASSERT_TRUE(bt->send(lane, "echo:" + std::string(payload)).ok());
    }
  };
  ASSERT_TRUE(a.transport->publish_ctl(Json{{"op", "ping"}}, std::nullopt).ok());
  ASSERT_EQ(a.probe->ctl().size(), 1u);  // arrived before publish_ctl returned
  EXPECT_EQ(a.probe->ctl()[0].second, (Json{{"op", "pong"}}));
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "x").ok());
  EXPECT_EQ(a.probe->payloads(), std::vector<std::string>{"echo:x"});
  // The echo went through b's own transport and counts as a send by b.
  EXPECT_EQ(b.transport->link_stats().sent_reliable, 1u);
}

// Whether a receiver is still a member must be looked at again for each copy, since the handler of
// the first copy can change it.
TEST_F(LoopbackTest, AHandlerMayLeaveFromInsideADelivery) {
  auto a = peer("a");
  auto b = peer("b");
  auto c = peer("c");
  auto* bt = b.transport.get();  // raw: the handler must not keep its own transport alive
  b.probe->data_hook = [bt](const std::string&, std::string_view, Lane) { bt->leave(); };
  damage_loopback(meeting_, 0, 1, 0);  // two copies: the second must not reach b after it left
  ASSERT_TRUE(a.transport->send(Lane::Unreliable, "bye").ok());
  // One copy, although duplication is on for every payload: b left while handling the first. The
  // other receiver still gets both.
  EXPECT_EQ(b.probe->payloads(), std::vector<std::string>{"bye"});
  EXPECT_EQ(c.probe->payloads(), (std::vector<std::string>{"bye", "bye"}));
  ASSERT_EQ(a.probe->ctl().size(), 1u);
  EXPECT_EQ(a.probe->ctl()[0].first, bt->local_id());
  EXPECT_EQ(c.probe->ctl()[0].second, (Json{{"op", "_left"}}));

  // a handler that makes its own sender leave mid-send: the send completes, later ones refuse
  auto* at = a.transport.get();
  c.probe->data_hook = [at](const std::string&, std::string_view, Lane) { at->leave(); };
  // Damage is turned off so that "last" is delivered as a single copy and c's hook makes the
  // sender leave just once.
  damage_loopback(meeting_, 0, 0, 0);
  ASSERT_TRUE(a.transport->send(Lane::Unreliable, "last").ok());
  EXPECT_FALSE(a.transport->send(Lane::Unreliable, "refused").ok());
  EXPECT_EQ(c.probe->payloads().back(), "last");
}

// The old handler is replaced while its own on_data is still running. The payload in progress
// stays with it, and the switch takes effect from the next payload on.
TEST_F(LoopbackTest, AHandlerMayReplaceItselfFromInsideADelivery) {
  auto a = peer("a");
  auto b = peer("b");
  auto* bt = b.transport.get();  // raw: the handler must not keep its own transport alive
  auto second = std::make_shared<Probe>();
  // The hook holds the second probe by shared pointer; it refers to a different probe from the one
  // that owns the hook, so no ownership cycle arises.
  b.probe->data_hook = [bt, second](const std::string&, std::string_view, Lane) {
    bt->set_event_handler(second);
  };
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "1").ok());
  ASSERT_TRUE(a.transport->send(Lane::Reliable, "2").ok());
  EXPECT_EQ(b.probe->payloads(), std::vector<std::string>{"1"});
  EXPECT_EQ(second->payloads(), std::vector<std::string>{"2"});
}

// Several threads send to one receiver while it publishes from its handler and another member
// leaves. No damage is set, so each payload must arrive exactly once and the totals are exact
// whatever the interleaving.
TEST_F(LoopbackTest, ConcurrentSendersAndALeaverKeepCountsConsistent) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  auto rx = peer("rx");
  auto bystander = peer("bystander");
  std::vector<LoopbackTest::Peer> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(peer("tx"));
  // The receiver talks back from inside its handler while others keep sending.
  auto* rxt = rx.transport.get();
  // Atomic because the hook runs on the senders' threads, several of them possibly at once.
  std::atomic<int> replies{0};
  rx.probe->data_hook = [rxt, &replies](const std::string&, std::string_view, Lane) {
    if (rxt->publish_stats(Json{{"ack", 1}}).ok()) replies.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    // The index is captured by value, since the loop variable changes while the thread is already
    // running.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kPerSender; ++k) {
        // Alternates the lanes, 250 payloads on each. A failed ASSERT here ends only this thread's
        // function, not the test.
        ASSERT_TRUE(
            senders[i].transport->send(k % 2 ? Lane::Reliable : Lane::Unreliable, "p").ok());
      }
    });
  }
  // The leave may fall before, between or after the sends; none of them may fail because of it.
  threads.emplace_back([&] { bystander.transport->leave(); });
  // Joining comes before the checks: the totals are final only then, and the threads use locals of
  // this test by reference.
  for (auto& t : threads) t.join();

  // 4 senders x 500 payloads make 2000 arrivals, with one reply each.
  EXPECT_EQ(rx.probe->data_count(), static_cast<std::size_t>(kSenders * kPerSender));
  EXPECT_EQ(replies.load(), kSenders * kPerSender);
  for (const auto& s : senders) {
    const auto stats = s.transport->link_stats();
    EXPECT_EQ(stats.sent_unreliable + stats.sent_reliable, static_cast<std::uint64_t>(kPerSender));
    // Each sender has its own link to the receiver, so the count is 500 per link and not the
    // common total, although the senders share one display name.
    EXPECT_EQ(s.transport->net()->link_count(s.transport->local_id(), rx.transport->local_id()),
              static_cast<std::uint64_t>(kPerSender));
  }
}

}  // namespace
}  // namespace teleop::loopback_test

// Judging the data lanes: what of their path takes them down at once, what only after
// kLaneRecoveryWait, what brings them back, and what a join's own states count for; and
// the silence of a peer that was sending steadily, on a path that looks whole.
#include "teleop/room/lane_watch.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace teleop::lane_watch_test {
namespace {

using namespace std::chrono_literals;
using engine::DataChannelState;
using engine::IceConnectionState;
using engine::PeerConnectionState;
using Sample = room::LanePathSample;

Sample path(PeerConnectionState send_pc, IceConnectionState send_ice,
            DataChannelState lanes = DataChannelState::Open,
            PeerConnectionState recv_pc = PeerConnectionState::Connected,
            IceConnectionState recv_ice = IceConnectionState::Connected) {
  Sample s;
  s.transports = {{"send", send_pc, send_ice}, {"receive", recv_pc, recv_ice}};
  s.lanes = {{"reliable_data_producer", DataChannelState::Open},
             {"unreliable_data_producer", lanes}};
  return s;
}

Sample whole() { return path(PeerConnectionState::Connected, IceConnectionState::Completed); }

TEST(LaneWatch, ABrokenPathTakesTheLanesDownAtOnceWithItsReason) {
  struct Case {
    const char* name;
    Sample sample;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"connection failed", path(PeerConnectionState::Failed, IceConnectionState::Connected),
       "the send transport's connection is failed"},
      {"connection closed", path(PeerConnectionState::Closed, IceConnectionState::Connected),
       "the send transport's connection is closed"},
      {"ICE failed", path(PeerConnectionState::Connected, IceConnectionState::Failed),
       "the send transport's ICE is failed"},
      {"receive side failed",
       path(PeerConnectionState::Connected, IceConnectionState::Connected, DataChannelState::Open,
            PeerConnectionState::Failed, IceConnectionState::Failed),
       "the receive transport's connection is failed"},
      {"lane closed",
       path(PeerConnectionState::Connected, IceConnectionState::Connected,
            DataChannelState::Closed),
       "the channel of lane unreliable_data_producer closed"},
      {"lane closing",
       path(PeerConnectionState::Connected, IceConnectionState::Connected,
            DataChannelState::Closing),
       "the channel of lane unreliable_data_producer closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneWatch watch;
    const auto t0 = LaneWatch::Clock::now();
    EXPECT_EQ(watch.observe(whole(), t0), std::nullopt);
    EXPECT_EQ(watch.observe(c.sample, t0 + 1ms), (LaneWatch::Change{false, c.why, true}));
    // Said once.
    EXPECT_EQ(watch.observe(c.sample, t0 + 1s), std::nullopt);
    EXPECT_TRUE(watch.lost());
    // Broken for good, whatever the watch said before: only a fresh join mends it.
    EXPECT_EQ(lane_path_broken(c.sample), std::optional<std::string>(c.why));
  }
  EXPECT_EQ(lane_path_broken(whole()), std::nullopt);
  // Disconnected, or checking again, may still heal.
  EXPECT_EQ(
      lane_path_broken(path(PeerConnectionState::Disconnected, IceConnectionState::Disconnected)),
      std::nullopt);
}

TEST(LaneWatch, AnUnsteadyPathTakesTheLanesDownOnlyAfterTheRecoveryWait) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  const Sample disconnected = path(PeerConnectionState::Disconnected, IceConnectionState::Checking);
  EXPECT_EQ(watch.observe(whole(), t0), std::nullopt);
  EXPECT_EQ(watch.observe(disconnected, t0 + 1s), std::nullopt);
  EXPECT_EQ(watch.observe(disconnected, t0 + 1s + kLaneRecoveryWait - 1ms), std::nullopt);
  // Whole again in time: nothing said, and the wait starts over.
  EXPECT_EQ(watch.observe(whole(), t0 + 1s + kLaneRecoveryWait), std::nullopt);
  EXPECT_EQ(watch.observe(disconnected, t0 + 20s), std::nullopt);
  EXPECT_EQ(watch.observe(disconnected, t0 + 20s + kLaneRecoveryWait - 1ms), std::nullopt);
  const auto down = watch.observe(disconnected, t0 + 20s + kLaneRecoveryWait);
  ASSERT_TRUE(down.has_value());
  EXPECT_FALSE(down->up);
  EXPECT_EQ(down->why, "the send transport stayed disconnected (ICE checking) for 10 s");
  EXPECT_TRUE(down->path_gone);

  // Only the receive side unsteady (checking again, or set up for a peer who joined during
  // an outage): down after the same wait, but this peer's sends still go out.
  LaneWatch receiving;
  const Sample receive_checking =
      path(PeerConnectionState::Connected, IceConnectionState::Completed, DataChannelState::Open,
           PeerConnectionState::Connecting, IceConnectionState::Checking);
  EXPECT_EQ(receiving.observe(whole(), t0), std::nullopt);
  EXPECT_EQ(receiving.observe(receive_checking, t0 + 1s), std::nullopt);
  const auto deaf = receiving.observe(receive_checking, t0 + 1s + kLaneRecoveryWait);
  ASSERT_TRUE(deaf.has_value());
  EXPECT_EQ(deaf->why, "the receive transport stayed connecting (ICE checking) for 10 s");
  EXPECT_FALSE(deaf->path_gone) << "the send side is whole: sends stay allowed";
  EXPECT_EQ(receiving.observe(whole(), t0 + 12s),
            (LaneWatch::Change{true, "the data lanes are back"}));
}

// The engine may leave its aggregate ICE state at "new" for the whole session: the
// connection state then decides.
TEST(LaneWatch, AnIceStateLeftAtNewCountsForNothing) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  const Sample connected =
      path(PeerConnectionState::Connected, IceConnectionState::New, DataChannelState::Open,
           PeerConnectionState::Connected, IceConnectionState::New);
  EXPECT_EQ(watch.observe(connected, t0), std::nullopt);
  const auto down = watch.observe(
      path(PeerConnectionState::Failed, IceConnectionState::New, DataChannelState::Open,
           PeerConnectionState::Connected, IceConnectionState::New),
      t0 + 1s);
  EXPECT_EQ(down, (LaneWatch::Change{false, "the send transport's connection is failed", true}));
}

TEST(LaneWatch, AWholePathBringsTheLanesBack) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  EXPECT_EQ(watch.observe(whole(), t0), std::nullopt);
  ASSERT_TRUE(
      watch.observe(path(PeerConnectionState::Failed, IceConnectionState::Failed), t0).has_value());
  EXPECT_EQ(watch.observe(path(PeerConnectionState::Connecting, IceConnectionState::Checking), t0),
            std::nullopt);
  EXPECT_EQ(watch.observe(whole(), t0 + 1s), (LaneWatch::Change{true, "the data lanes are back"}));
  EXPECT_FALSE(watch.lost());
}

TEST(LaneWatch, NothingCountsBeforeASetUpBegins) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  // No transport yet: nothing is being set up, however long.
  EXPECT_EQ(watch.observe(Sample{}, t0), std::nullopt);
  EXPECT_EQ(watch.observe(Sample{}, t0 + 3 * kLaneRecoveryWait), std::nullopt);
  // A peer alone in the room: its send transport and lanes are up, and its receive transport
  // waits for another peer's lanes: nothing is being set up.
  const Sample alone =
      path(PeerConnectionState::Connected, IceConnectionState::Completed, DataChannelState::Open,
           PeerConnectionState::New, IceConnectionState::New);
  EXPECT_EQ(watch.observe(alone, t0 + 4 * kLaneRecoveryWait), std::nullopt);
  EXPECT_EQ(watch.observe(alone, t0 + 9 * kLaneRecoveryWait), std::nullopt);
  EXPECT_FALSE(watch.lost());
}

// A path that has never been whole: its set-up's states count for nothing up to the recovery
// wait from the first of them; a set-up that fails, or takes longer, takes the lanes down
// (its owner would sit deaf otherwise), and the path whole at last brings them back.
TEST(LaneWatch, ASetUpThatFailsOrOutlastsTheRecoveryWaitTakesTheLanesDown) {
  const Sample connecting =
      path(PeerConnectionState::Connected, IceConnectionState::Completed, DataChannelState::Open,
           PeerConnectionState::Connecting, IceConnectionState::Checking);
  Sample channel_opening = whole();
  channel_opening.incoming = {{"reliable_data_producer", DataChannelState::Open, "peer-a"},
                              {"unreliable_data_producer", DataChannelState::Connecting, "peer-a"}};
  struct Case {
    const char* name;
    Sample sample;
    std::optional<LaneWatch::Change> at_wait;
  } cases[] = {
      {"a receive transport that stays connecting", connecting,
       LaneWatch::Change{false,
                         "the receive transport stayed connecting (ICE checking) for 10 s after it "
                         "began to connect, and the data lanes were never up",
                         false}},
      {"a channel from a peer that does not open", channel_opening,
       LaneWatch::Change{false,
                         "the channel of lane unreliable_data_producer from peer-a did not open "
                         "for 10 s after it began to connect, and the data lanes were never up",
                         false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneWatch watch;
    const auto t0 = LaneWatch::Clock::now();
    EXPECT_EQ(watch.observe(Sample{}, t0), std::nullopt);
    const auto began = t0 + 5s;
    EXPECT_EQ(watch.observe(c.sample, began), std::nullopt);
    EXPECT_EQ(watch.observe(c.sample, began + kLaneRecoveryWait - 1ms), std::nullopt);
    EXPECT_EQ(watch.observe(c.sample, began + kLaneRecoveryWait), c.at_wait);
    EXPECT_TRUE(watch.lost());
    EXPECT_EQ(watch.observe(c.sample, began + 2 * kLaneRecoveryWait), std::nullopt);
    EXPECT_EQ(watch.observe(whole(), began + 3 * kLaneRecoveryWait),
              (LaneWatch::Change{true, "the data lanes are back"}));
    EXPECT_FALSE(watch.lost());
  }
  {
    // The engine leaves a transport whose checks never got through at "new": one with
    // channels to carry is set up all the same, and is not whole.
    SCOPED_TRACE("a receive transport left at new with channels to carry");
    LaneWatch watch;
    const auto t0 = LaneWatch::Clock::now();
    Sample stuck = path(PeerConnectionState::Connected, IceConnectionState::Completed,
                        DataChannelState::Open, PeerConnectionState::New, IceConnectionState::New);
    stuck.incoming = {{"unreliable_data_producer", DataChannelState::Connecting, "peer-a"}};
    EXPECT_EQ(watch.observe(stuck, t0), std::nullopt);
    const auto down = watch.observe(stuck, t0 + kLaneRecoveryWait);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->why,
              "the receive transport stayed new (ICE new) for 10 s after it began to connect, and "
              "the data lanes were never up");
    EXPECT_EQ(watch.observe(stuck, t0 + 2 * kLaneRecoveryWait), std::nullopt);
    EXPECT_TRUE(watch.lost());
  }
  {
    SCOPED_TRACE("a receive transport that fails");
    LaneWatch watch;
    const auto t0 = LaneWatch::Clock::now();
    EXPECT_EQ(watch.observe(connecting, t0), std::nullopt);
    EXPECT_EQ(watch.observe(path(PeerConnectionState::Connected, IceConnectionState::Completed,
                                 DataChannelState::Open, PeerConnectionState::Failed,
                                 IceConnectionState::Failed),
                            t0 + 1s),
              (LaneWatch::Change{
                  false,
                  "the receive transport's connection is failed before the data lanes were ever up",
                  true}));
  }
}

// Messages from `sender` every `every` from `from` (inclusive) to `to` (exclusive), with a
// path sample every 250 ms in between; the changes the samples made. Paced messages unless
// told (a follower's state frames).
std::vector<LaneWatch::Change> feed(LaneWatch& watch, const std::string& sender,
                                    LaneWatch::Clock::time_point from,
                                    LaneWatch::Clock::time_point to,
                                    std::chrono::milliseconds every, bool paced = true) {
  std::vector<LaneWatch::Change> changes;
  auto next_message = from;
  for (auto t = from; t < to; t += 250ms) {
    for (; next_message <= t && next_message < to; next_message += every)
      watch.note_message(sender, next_message, paced);
    if (auto c = watch.observe(whole(), t)) changes.push_back(*c);
  }
  for (; next_message < to; next_message += every) watch.note_message(sender, next_message, paced);
  return changes;
}

TEST(LaneWatch, ASteadySenderThatFallsSilentTakesTheLanesDownUntilItIsHeardAgain) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  // A follower's state frames at 50 Hz.
  EXPECT_TRUE(feed(watch, "follower-1", t0, t0 + 10s, 20ms).empty());
  // Silent for less than the bound: nothing.
  const auto last = t0 + 10s - 20ms;
  EXPECT_EQ(watch.observe(whole(), last + kLaneSilence - 1ms), std::nullopt);
  const auto down = watch.observe(whole(), last + kLaneSilence);
  ASSERT_TRUE(down.has_value());
  EXPECT_FALSE(down->up);
  EXPECT_FALSE(down->path_gone) << "silent lanes leave sends allowed";
  EXPECT_EQ(down->why,
            "nothing arrived from follower-1 on the data lanes for 5.0 s, where it had been "
            "sending steadily");
  // Said once.
  EXPECT_EQ(watch.observe(whole(), last + 60s), std::nullopt);
  EXPECT_TRUE(watch.lost());
  // One message is enough to bring them back.
  watch.note_message("follower-1", last + 61s, true);
  EXPECT_EQ(watch.observe(whole(), last + 61s),
            (LaneWatch::Change{true, "the data lanes are back", false}));
  // Still expected: silent again, down again (lanes seen dying right after they came back).
  EXPECT_EQ(watch.observe(whole(), last + 61s + kLaneSilence - 1ms), std::nullopt);
  const auto again = watch.observe(whole(), last + 61s + kLaneSilence);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->up);
}

// Normal traffic must not trip the rule: senders that never were steady, senders of no
// paced messages however regular (a leader that stops is no dead lane), and a steady one
// whose gaps stay below the bound.
TEST(LaneWatch, SendersThatWereNeverSteadyOrStayWithinTheBoundTakeNothingDown) {
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
    std::chrono::milliseconds sending_for;
    bool paced;
  };
  const std::vector<Case> cases = {
      {"a burst of state frames", 5ms, kSteadyFor - 500ms, true},
      {"state frames further apart than the steady gap", kSteadyGap + 500ms, 60s, true},
      {"a leader's commands, then its program stops", 10ms, 60s, false},
      {"an idle leader's heartbeats", 1s, 60s, false},
      {"state frames at a slow rate with late ones", 1900ms, 60s, true},
      {"state frames that stop only briefly", 20ms, 30s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneWatch watch;
    const auto t0 = LaneWatch::Clock::now();
    auto changes = feed(watch, "peer-2", t0, t0 + c.sending_for, c.every, c.paced);
    const bool steady = c.paced && c.every <= kSteadyGap && c.sending_for > kSteadyFor;
    if (steady) {
      // A pause shorter than the bound, then the same traffic again.
      const auto resume = t0 + c.sending_for + kLaneSilence - 500ms;
      auto more = feed(watch, "peer-2", resume, resume + 10s, c.every, c.paced);
      changes.insert(changes.end(), more.begin(), more.end());
    } else {
      // Never steady: silence of any length says nothing.
      if (auto ch = watch.observe(whole(), t0 + c.sending_for + 10 * kLaneSilence))
        changes.push_back(*ch);
    }
    EXPECT_TRUE(changes.empty()) << changes.front().why;
    EXPECT_FALSE(watch.lost());
  }
}

// Every peer's messages come through one receive path: while another peer is still heard, a
// silent follower (its host stalled, or another robot's) takes nothing down; once nobody is
// heard, it does.
TEST(LaneWatch, ASilentSenderTakesTheLanesDownOnlyWhenNoOtherPeerIsHeard) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  for (auto t = t0; t < t0 + 10s; t += 20ms) {
    watch.note_message("follower-1", t, true);
    watch.note_message("follower-2", t, true);
  }
  // follower-1 falls silent; follower-2 goes on for a while.
  std::vector<LaneWatch::Change> changes;
  for (auto t = t0 + 10s; t < t0 + 30s; t += 250ms) {
    watch.note_message("follower-2", t, true);
    if (auto c = watch.observe(whole(), t)) changes.push_back(*c);
  }
  EXPECT_TRUE(changes.empty()) << changes.front().why;
  const auto last = t0 + 30s - 250ms;
  EXPECT_EQ(watch.observe(whole(), last + kLaneSilence - 1ms), std::nullopt);
  const auto down = watch.observe(whole(), last + kLaneSilence);
  ASSERT_TRUE(down.has_value());
  EXPECT_FALSE(down->up);
}

TEST(LaneWatch, ASteadySenderThatLeavesIsNotSilent) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  EXPECT_TRUE(feed(watch, "leader-1", t0, t0 + 10s, 100ms).empty());
  watch.forget("leader-1");
  EXPECT_EQ(watch.observe(whole(), t0 + 60s), std::nullopt);
  EXPECT_FALSE(watch.lost());
}

// A silent peer that leaves proves nothing about the path: down until any message arrives.
TEST(LaneWatch, ASilentSenderThatLeavesKeepsTheLanesDownUntilAnyMessage) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  EXPECT_TRUE(feed(watch, "follower-1", t0, t0 + 10s, 20ms).empty());
  ASSERT_TRUE(watch.observe(whole(), t0 + 20s).has_value());
  watch.forget("follower-1");
  EXPECT_EQ(watch.observe(whole(), t0 + 21s), std::nullopt);
  EXPECT_TRUE(watch.lost());
  watch.note_message("follower-2", t0 + 22s, false);
  EXPECT_EQ(watch.observe(whole(), t0 + 22s),
            (LaneWatch::Change{true, "the data lanes are back", false}));
}

// Silent lanes whose path then breaks: sends fail from then on; a path whole again while the
// peer is still silent allows them again (the other side needs them to see the path back).
TEST(LaneWatch, SilenceAndABrokenPathChangeOnlyWhetherSendsFail) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  EXPECT_TRUE(feed(watch, "follower-1", t0, t0 + 10s, 20ms).empty());
  const auto silent = watch.observe(whole(), t0 + 20s);
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->path_gone);
  const Sample failed = path(PeerConnectionState::Failed, IceConnectionState::Connected);
  EXPECT_EQ(watch.observe(failed, t0 + 21s),
            (LaneWatch::Change{false, "the send transport's connection is failed", true}));
  EXPECT_EQ(watch.observe(failed, t0 + 22s), std::nullopt);
  const auto whole_again = watch.observe(whole(), t0 + 23s);
  ASSERT_TRUE(whole_again.has_value());
  EXPECT_FALSE(whole_again->up);
  EXPECT_FALSE(whole_again->path_gone);
  watch.note_message("follower-1", t0 + 24s, true);
  EXPECT_EQ(watch.observe(whole(), t0 + 24s),
            (LaneWatch::Change{true, "the data lanes are back", false}));
}

// A cut path leaves every engine state at connected; what shows it is that the lanes' data
// goes unanswered. The recovery wait counts from the last answer, and the first answer
// brings the lanes back. Sends stay allowed meanwhile (the association learns from a fresh
// message that the path is back); a transport that then disconnects makes them fail.
TEST(LaneWatch, LaneDataLeftUnansweredTakesTheLanesDownAfterTheRecoveryWait) {
  const auto unanswered = [](std::chrono::milliseconds for_how_long) {
    Sample s = whole();
    s.transports[0].unanswered = for_how_long;
    return s;
  };
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  EXPECT_EQ(watch.observe(whole(), t0), std::nullopt);
  // Answers late but within the bound, again and again: nothing.
  for (auto t = t0; t < t0 + 30s; t += 1s)
    EXPECT_EQ(watch.observe(unanswered(kLaneUnansweredAfter - 1ms), t), std::nullopt);
  const auto cut = t0 + 30s;  // last answer
  EXPECT_EQ(watch.observe(unanswered(2s), cut + 2s), std::nullopt);
  EXPECT_EQ(watch.observe(unanswered(kLaneRecoveryWait - 1ms), cut + kLaneRecoveryWait - 1ms),
            std::nullopt);
  EXPECT_EQ(watch.observe(unanswered(kLaneRecoveryWait), cut + kLaneRecoveryWait),
            (LaneWatch::Change{false, "the send transport heard nothing back for 10 s", false}));
  EXPECT_EQ(watch.observe(unanswered(40s), cut + 40s), std::nullopt);
  EXPECT_EQ(watch.observe(whole(), cut + 41s),
            (LaneWatch::Change{true, "the data lanes are back"}));
  // Lanes already down for silence whose path then goes unanswered: nothing new, sends
  // stay allowed; the transport disconnecting on top (the spell already past the recovery
  // wait) makes them fail at once.
  const auto t1 = cut + 41s;
  EXPECT_TRUE(feed(watch, "follower-1", t1, t1 + 10s, 20ms).empty());
  const auto silent = watch.observe(whole(), t1 + 10s + kLaneSilence);
  ASSERT_TRUE(silent.has_value());
  EXPECT_FALSE(silent->path_gone);
  EXPECT_EQ(watch.observe(unanswered(kLaneRecoveryWait), t1 + 20s + kLaneSilence), std::nullopt);
  Sample dropped = unanswered(kLaneRecoveryWait);
  dropped.transports[0].connection = PeerConnectionState::Disconnected;
  const auto t2 = t1 + 21s + kLaneSilence;
  EXPECT_EQ(watch.observe(dropped, t2),
            (LaneWatch::Change{
                false, "the send transport stayed disconnected (ICE completed) for 10 s", true}));
  EXPECT_EQ(watch.observe(dropped, t2 + 1s), std::nullopt);
}

// Peers name themselves: the watch keeps at most kMaxWatchedSenders of them.
TEST(LaneWatch, WatchesABoundedNumberOfSenders) {
  LaneWatch watch;
  const auto t0 = LaneWatch::Clock::now();
  for (std::size_t i = 0; i < kMaxWatchedSenders; ++i)
    watch.note_message(std::to_string(i), t0, false);
  // One more, steady and then silent, is not judged.
  EXPECT_TRUE(feed(watch, "one-too-many", t0, t0 + 10s, 20ms).empty());
  EXPECT_EQ(watch.observe(whole(), t0 + 60s), std::nullopt);
}

// A lane's channel that refuses every send for two seconds is said once, with what it
// refused; a send taken again is said too. Sends taken now and then, or none tried at all,
// are no refusal.
TEST(LaneRefusalWatch, ALaneRefusingEverySendForTwoSecondsIsSaidOnceAndItsEndToo) {
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t taken, refused;
    const char* says;  // the start of what is said, or nothing
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"refusing for good",
       {{0ms, 10, 0, nullptr},
        {250ms, 10, 8, nullptr},
        {2000ms, 10, 66, nullptr},
        {2250ms, 10, 74,
         "data lane refusing sends: the unreliable lane refused every send for "
         "2.0 s (74 refused, none taken)"},
        {5000ms, 10, 165, nullptr},
        {5250ms, 11, 170,
         "data lane sending again: the unreliable lane takes sends again after "
         "refusing 170 in 5.0 s"},
        {5500ms, 20, 170, nullptr}}},
      {"refusals among sends taken",
       {{0ms, 0, 0, nullptr},
        {1000ms, 30, 10, nullptr},
        {2000ms, 60, 20, nullptr},
        {3000ms, 90, 30, nullptr}}},
      {"a short refusal",
       {{0ms, 5, 0, nullptr},
        {250ms, 5, 8, nullptr},
        {1750ms, 5, 50, nullptr},
        {2000ms, 6, 58, nullptr},
        {4500ms, 6, 59, nullptr}}},
      {"nothing tried after refusals",
       {{0ms, 5, 0, nullptr}, {250ms, 5, 3, nullptr}, {6000ms, 5, 3, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneRefusalWatch watch;
    const auto t0 = LaneRefusalWatch::Clock::now();
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      const auto said = watch.observe("unreliable", step.taken, step.refused, t0 + step.at);
      if (step.says == nullptr) {
        EXPECT_EQ(said, std::nullopt);
      } else {
        ASSERT_TRUE(said.has_value());
        EXPECT_EQ(said->rfind(step.says, 0), 0u) << *said;
      }
    }
  }
  // Each lane is judged on its own.
  LaneRefusalWatch watch;
  const auto t0 = LaneRefusalWatch::Clock::now();
  (void)watch.observe("reliable", 0, 0, t0);
  (void)watch.observe("unreliable", 0, 0, t0);
  (void)watch.observe("unreliable", 0, 5, t0 + 250ms);
  (void)watch.observe("reliable", 9, 0, t0 + 2500ms);
  EXPECT_TRUE(watch.observe("unreliable", 0, 90, t0 + 2500ms).has_value());
  EXPECT_TRUE(watch.refusing("unreliable"));
  EXPECT_FALSE(watch.refusing("reliable"));
}

}  // namespace
}  // namespace teleop::lane_watch_test

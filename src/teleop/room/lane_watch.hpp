// Judging the data lanes from the room client's samples of their path and from what they
// deliver: whether the lanes are gone (and why), or back after they were gone.
//
// The path is whole when both transports are connected, every lane's channel is open and no
// channel from a peer is still opening (an ICE state the engine leaves at "new" counts for
// nothing). Until it has been whole once, the states a set-up passes through count for
// nothing for kLaneRecoveryWait from the first of them; a set-up that fails or takes longer
// takes the lanes down (a receive path negotiated during an outage can fail its
// connectivity checks for good), and a path whole at last brings them back. After that:
// - a transport whose connection or ICE state is failed or closed, or a lane channel that
//   is closing or closed, takes the lanes down at once: nothing of the engine brings them
//   back (the forwarding unit offers no ICE restart);
// - a transport that is neither whole nor broken (disconnected, checking again) takes them
//   down when it stays so for kLaneRecoveryWait (sends stay allowed when it is the receive
//   transport and the send side is whole); so does one whose every state says
//   connected while what it sent on the lanes has gone unanswered (nothing at all heard back
//   from the far end) for that long: a cut path the engine's states never show. Such lanes
//   leave sends allowed (`Change::path_gone` false): the association learns that the path
//   is back from a fresh message of its own, not from its backed-off retransmission timer;
// - a path whole again after the lanes went down brings them back.
//
// A whole path is no proof that messages still arrive: a forwarding unit can stop relaying
// one direction while every state stays connected and open. So the lanes are also judged
// by what they deliver, with traffic the protocol carries anyway: a follower sends its
// state at its tick rate for as long as it runs. A remote peer whose paced messages (those
// state frames) have been arriving steadily (no gap longer than kSteadyGap for at least
// kSteadyFor) is expected to keep sending; when nothing of it arrives on either lane for
// kLaneSilence while it is still in the room, and nothing of any other peer arrives either
// (one receive path carries them all: while another peer's messages arrive, a silent one is
// that peer's own matter, such as a stalled host), the lanes are down. Its next message brings
// them back. A silent peer that leaves does not prove the path whole: the lanes stay down
// until any peer's message arrives. Lanes down only for silence leave sends allowed
// (`Change::path_gone` false): this peer's messages may still get through, and they are
// what shows the other side that the path is back. Peers that send no paced messages (a
// leader: its commands stop with its lease, its heartbeats with its program) are never
// expected, so a leader that stops or winds down takes nobody's link down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "room/client/lane_path.hpp"

namespace teleop {

inline constexpr std::chrono::milliseconds kLaneRecoveryWait{10000};
// A transport whose lane data has waited this long with nothing heard back is not whole (far
// above the far end's delayed acknowledgement); the recovery wait counts from the last answer.
inline constexpr std::chrono::milliseconds kLaneUnansweredAfter{1000};
// Receive liveness: longer gaps than this end a steady run of a peer's paced messages...
inline constexpr std::chrono::milliseconds kSteadyGap{2000};
// ... a run this long makes the peer one whose messages are expected ...
inline constexpr std::chrono::milliseconds kSteadyFor{4000};
// ... and nothing of an expected peer for this long takes the lanes down: hundreds of
// ticks of a follower, far above a host's scheduling hiccups.
inline constexpr std::chrono::milliseconds kLaneSilence{5000};
// Peers whose messages are watched at once; further ones are not judged.
inline constexpr std::size_t kMaxWatchedSenders = 256;

// Why the path is broken for good, if it is: a transport whose connection or ICE state is
// failed or closed, or a lane's channel closing or closed. Nothing of the engine mends that
// (the forwarding unit offers no ICE restart): only a fresh join brings the lanes back.
std::optional<std::string> lane_path_broken(const room::LanePathSample& sample);

// A data lane whose channel refuses every send for this long (each refused, none taken)
// while sends are tried: its frames are lost while the path may look whole.
inline constexpr std::chrono::milliseconds kLaneRefusingFor{2000};

// Judges each lane's send counters, sampled: when a lane starts refusing every send for
// kLaneRefusingFor, and when it takes a send again after that. A lane nobody sends on is
// not refusing. Called from one thread (the lane path sampler).
class LaneRefusalWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // The lane's cumulative counters at `now`: sends its channel took and refused. A text to
  // log when the lane has just been found refusing, or taking sends again after that.
  std::optional<std::string> observe(std::string_view lane, std::uint64_t taken,
                                     std::uint64_t refused, Clock::time_point now);
  bool refusing(std::string_view lane) const;

 private:
  struct Lane {
    std::uint64_t taken = 0;
    std::uint64_t refused = 0;
    // Since the first sample with refusals and nothing taken, and the refusals before it.
    std::optional<Clock::time_point> refusing_since;
    std::uint64_t refused_before = 0;
    bool reported = false;
  };
  std::map<std::string, Lane, std::less<>> lanes_;
};

class LaneWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Change {
    bool up = false;
    std::string why;
    // Down because the path itself is gone: sends cannot arrive and should fail. False for
    // lanes that are only silent, and for lanes that are back.
    bool path_gone = false;
    friend bool operator==(const Change&, const Change&) = default;
  };

  // The change this sample makes, if any. A lanes-down change may follow another one when
  // only `path_gone` changed.
  std::optional<Change> observe(const room::LanePathSample& sample, Clock::time_point now);
  // A data-lane message from `sender` arrived; `paced`: one of those its sender sends at a
  // steady rate while it runs (a follower's state frame).
  void note_message(std::string_view sender, Clock::time_point now, bool paced);
  // `sender` left the room: its silence says nothing more.
  void forget(std::string_view sender);
  bool lost() const;

 private:
  struct Sender {
    std::optional<Clock::time_point> run_start;  // of the current steady run of paced messages
    Clock::time_point last_paced;
    Clock::time_point last;  // of any message
    bool expected = false;
  };
  // What the watch has seen; the public calls come from the room's threads and the sampler.
  struct State {
    std::optional<Change> observe(const room::LanePathSample& sample, Clock::time_point now);
    std::optional<Change> set_up(const room::LanePathSample& sample, Clock::time_point now);
    void note_message(std::string_view sender, Clock::time_point now, bool paced);
    void forget(std::string_view sender);
    std::optional<std::string> silence(Clock::time_point now) const;

    bool armed = false;
    bool lost = false;
    bool path_gone = false;
    // A silent peer left while the lanes were down for silence: down until any message.
    bool unproven = false;
    std::optional<Clock::time_point> unsteady_since;
    // Since when a path that was never whole has been set up.
    std::optional<Clock::time_point> setting_up_since;
    std::map<std::string, Sender, std::less<>> senders;
  };

  mutable Guarded<State> state_{"lane watch poisoned"};
};

}  // namespace teleop

// How many bytes the SCTP association holds that it has not put on the wire even once, and
// how long what it sent has waited with nothing heard back.
//
// The engine's SCTP stack takes every message a channel sends into a queue of its own, with
// no bound short of several megabytes, and sends from it as its congestion window allows.
// Under loss that window stays small, the queue grows by everything the channels send, and a
// partially reliable channel's newest message waits behind seconds of older ones (the stack
// abandons only messages already sent once). Nothing the engine exposes reports that queue,
// so it is measured here from the association's own packets:
//  - every message a channel sends is counted under its stream when the channel hands it
//    to the engine (`try_queue`): the check against the channel's limit and the count are
//    one step under the lock, so concurrent senders never pass the limit together, and a
//    message on its way from the channel to the encoder is never missed by a reader;
//  - every DATA or I-DATA chunk leaving it with a TSN not seen before takes its user bytes
//    off its stream (`on_outgoing_packet`; retransmissions carry a TSN already seen), the
//    stream's messages being kept in the order they were handed over, each with what of it
//    is still unsent;
//  - a message the stack abandons part way (a partially reliable one whose first fragments
//    ran out of retransmissions) has the rest of its fragments dropped unsent: the stack
//    numbers them, or some of them, and never puts them on the wire. That shows as the
//    next message of its stream beginning while it has not ended, or as TSNs skipped: a new
//    TSN beyond the next one, or a FORWARD TSN beyond the highest sent. Its rest is then
//    forgotten. Counted, it would hold the channel's allowance full for as long as the
//    association lives (a lane refusing every send after a few seconds of loss);
//  - an incoming SACK that acknowledges every TSN sent, with no gap and an open receive
//    window, settles the count: a queue with anything in it would send at once into the
//    empty window, so when neither a new TSN has left nor a message come in for `kSettle`
//    since, the queue is empty, and whatever the count still holds (a message the stack
//    dropped unsent) is forgotten;
//  - an INIT, INIT ACK or ABORT either way starts the count over: a new or aborted
//    association holds nothing queued before and numbers its TSNs afresh.
// The count is an upper bound of that queue between settlements.
//
// The same packets tell whether the far end still answers: while a TSN sent stands
// unacknowledged, the time since anything at all arrived from the far end's SCTP (a SACK, a
// heartbeat or its answer, data) measures a path that carries nothing back (`unanswered_for`).
// Neither the ICE nor the DTLS layer of the engine reports a path that silently stopped.
//
// The same silence decides when the association's latest packet carrying data goes out again
// (`resend_due`). The stack's retransmission timer doubles at every try that goes unanswered
// (1, 2, 4, 8, 16, 32 s, up to a minute), and once a path is cut it sends nothing else: new
// messages wait behind what is in flight. After a cut that heals, the association would stay
// silent until that timer's next expiry, up to as long again as the cut lasted (a session's
// way back after a 30 s cut took 1.7 to 10.9 s, the timer's phase deciding). So once what was
// sent has gone unanswered for kResendAfter, and no packet carrying data has left for
// kResendGap, the latest one is sent again, a copy of the stack's own: a duplicate, which an
// SCTP receiver acknowledges at once. The first packet to cross a healed path is then at most
// kResendGap away, and its acknowledgement sets the association sending again. An association
// that shuts down, aborts or starts over has nothing resent from before.
//
// The count is shared by the engine's streaming threads and the threads that send, behind one
// lock. A holder that failed inside it (out of memory) leaves the count unknown: the packets
// seen from then on are not counted, the unsent bytes are reported as a fault (a send gate
// treats that as a full queue and refuses) and the totals read as 0.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace teleop::engine::gst {

class SctpBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSettle{300};

  // One message of `bytes` for stream `stream` handed to the engine.
  void on_queued(std::uint16_t stream, std::size_t bytes, Clock::time_point now = Clock::now());
  // The same, only while the stream's count leaves room for it under `limit` (a message
  // larger than the limit still goes when nothing of the stream waits); false, and nothing
  // counted, when it does not or the count failed.
  bool try_queue(std::uint16_t stream, std::size_t bytes, std::uint64_t limit,
                 Clock::time_point now = Clock::now());
  // A message counted by try_queue that the engine then refused: its bytes come off again.
  void unqueue(std::uint16_t stream, std::size_t bytes);
  // A channel's stream left the encoder (its channel closed): whatever it still held unsent
  // is the stack's to drop, and no longer counts against the channels that remain.
  void forget_stream(std::uint16_t stream);
  // One SCTP packet leaving the encoder (common header and chunks, unencrypted).
  void on_outgoing_packet(std::span<const std::uint8_t> packet,
                          Clock::time_point now = Clock::now());
  // One SCTP packet from the peer, before the decoder reads it.
  void on_incoming_packet(std::span<const std::uint8_t> packet,
                          Clock::time_point now = Clock::now());

  // Bytes handed to the encoder that have not been sent once, of every stream or of one; a
  // fault when the count failed (the queue is then of unknown size). Safe from any thread.
  Result<std::uint64_t, RuntimeFault> unsent(Clock::time_point now = Clock::now());
  Result<std::uint64_t, RuntimeFault> unsent_on(std::uint16_t stream,
                                                Clock::time_point now = Clock::now());
  // How long a TSN sent has stood unacknowledged with nothing at all arrived from the far
  // end meanwhile; zero while nothing sent waits (or the count failed).
  Clock::duration unanswered_for(Clock::time_point now = Clock::now()) const;

  // Silence before anything is resent, and the longest the association then goes without
  // sending a packet carrying data. One packet of at most kMaxResendBytes a second while a
  // path is cut.
  static constexpr std::chrono::milliseconds kResendAfter{1000};
  static constexpr std::chrono::milliseconds kResendGap{1000};
  static constexpr std::size_t kMaxResendBytes = 4096;
  // A copy of the latest packet carrying data (DATA, I-DATA or a FORWARD TSN) when it is due
  // to go out again (see above); the caller puts it on the wire where the association's own
  // packets go. Nothing once `stop_resends` was called or the count failed.
  std::optional<std::vector<std::uint8_t>> resend_due(Clock::time_point now = Clock::now());
  // The connection is closing: nothing is resent from now on. Safe from any thread.
  void stop_resends();

  // Totals since the start, for tests and diagnostics (0 once the count failed).
  std::uint64_t queued_total() const;
  std::uint64_t first_sent_total() const;
  std::uint64_t resent_total() const;
  // Messages the stack abandoned part way, and their bytes it never sent.
  std::uint64_t abandoned_messages() const;
  std::uint64_t abandoned_bytes() const;

 private:
  // One stream's messages handed over and not yet sent whole, oldest first: what of each is
  // still unsent. The oldest one has begun leaving when `started`, its latest fragment with
  // TSN `last_tsn`. At most one entry per byte counted.
  struct StreamQueue {
    std::deque<std::uint64_t> messages;
    std::uint64_t bytes = 0;  // their sum
    bool started = false;
    std::uint32_t last_tsn = 0;
  };

  struct Count {
    std::uint64_t unsent = 0;
    std::map<std::uint16_t, StreamQueue> unsent_by_stream;  // no empty entries
    std::uint64_t queued_total = 0;
    std::uint64_t first_sent_total = 0;
    std::uint64_t abandoned_messages = 0;  // begun and dropped part way by the stack
    std::uint64_t abandoned_bytes = 0;     // what of them was never sent
    Clock::time_point last_queued{};
    bool have_tsn = false;
    std::uint32_t highest_tsn = 0;  // highest TSN sent (serial-number order)
    // Since when every TSN sent stands acknowledged (no new TSN sent since), if so.
    bool all_acked = false;
    Clock::time_point all_acked_since{};
    // Something sent waits for an answer (a TSN above the last full acknowledgement)...
    bool awaiting = false;
    // ... since then, or since the far end was last heard, whichever is later.
    Clock::time_point awaiting_since{};
    Clock::time_point last_heard{};

    // The latest packet carrying data (none: `resend_size` 0), kept in place so that keeping
    // it never allocates; when a packet carrying data last left; whether the association is
    // shutting down (until it starts over); whether resends are stopped for good.
    std::array<std::uint8_t, kMaxResendBytes> resend{};
    std::size_t resend_size = 0;
    Clock::time_point last_data_out{};
    bool ending = false;
    bool resends_stopped = false;
    std::uint64_t resent_total = 0;

    // Settles the count if the queue must be empty by now (see above).
    void settle(Clock::time_point now);
    void start_over();
    void count_queued(std::uint16_t stream, std::size_t bytes);
    // `bytes` of `stream` left for the first time (the oldest messages first).
    void take_sent(std::uint16_t stream, std::uint64_t bytes, std::uint32_t tsn);
    // The oldest message of the stream's queue was abandoned: its rest is forgotten.
    void drop_front(std::map<std::uint16_t, StreamQueue>::iterator stream);
    // TSNs up to `before` were given to fragments never sent: every message begun before
    // then, whose rest those were, is abandoned (except on `except`, whose own chunk shows
    // its message going on).
    void drop_begun(std::uint32_t before, std::optional<std::uint16_t> except);
    void erase_if_empty(std::map<std::uint16_t, StreamQueue>::iterator stream);
  };

  mutable Guarded<Count> count_{"SCTP send queue count poisoned"};
};

}  // namespace teleop::engine::gst

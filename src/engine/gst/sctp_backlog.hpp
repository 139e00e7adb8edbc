// How many bytes the SCTP association holds that it has not put on the wire even once.
//
// The engine's SCTP stack takes every message a channel sends into a queue of its own, with
// no bound short of several megabytes, and sends from it as its congestion window allows.
// Under loss that window stays small, the queue grows by everything the channels send, and a
// partially reliable channel's newest message waits behind seconds of older ones (the stack
// abandons only messages already sent once). Nothing the engine exposes reports that queue,
// so it is measured here from the association's own packets:
//  - every message entering the SCTP encoder is counted under its stream (`on_queued`);
//  - every DATA or I-DATA chunk leaving it with a TSN not seen before takes its user bytes
//    off its stream (`on_outgoing_packet`; retransmissions carry a TSN already seen);
//  - an incoming SACK that acknowledges every TSN sent, with no gap and an open receive
//    window, settles the count: a queue with anything in it would send at once into the
//    empty window, so when neither a new TSN has left nor a message come in for `kSettle`
//    since, the queue is empty, and whatever the count still holds (a message the stack
//    dropped unsent) is forgotten;
//  - an INIT, INIT ACK or ABORT either way starts the count over: a new or aborted
//    association holds nothing queued before and numbers its TSNs afresh.
// The count is an upper bound of that queue between settlements.
//
// The count is shared by the engine's streaming threads and the threads that send, behind one
// lock. A holder that failed inside it (out of memory) leaves the count unknown: the packets
// seen from then on are not counted, the unsent bytes are reported as a fault (a send gate
// treats that as a full queue and refuses) and the totals read as 0.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace teleop::engine::gst {

class SctpBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSettle{300};

  // One message of `bytes` handed to the SCTP encoder for stream `stream`.
  void on_queued(std::uint16_t stream, std::size_t bytes, Clock::time_point now = Clock::now());
  // A channel's stream left the encoder (its channel closed): whatever it still held unsent
  // is the stack's to drop, and no longer counts against the channels that remain.
  void forget_stream(std::uint16_t stream);
  // One SCTP packet leaving the encoder (common header and chunks, unencrypted).
  void on_outgoing_packet(std::span<const std::uint8_t> packet);
  // One SCTP packet from the peer, before the decoder reads it.
  void on_incoming_packet(std::span<const std::uint8_t> packet,
                          Clock::time_point now = Clock::now());

  // Bytes handed to the encoder that have not been sent once, of every stream or of one; a
  // fault when the count failed (the queue is then of unknown size). Safe from any thread.
  Result<std::uint64_t, RuntimeFault> unsent(Clock::time_point now = Clock::now());
  Result<std::uint64_t, RuntimeFault> unsent_on(std::uint16_t stream,
                                                Clock::time_point now = Clock::now());

  // Totals since the start, for tests and diagnostics (0 once the count failed).
  std::uint64_t queued_total() const;
  std::uint64_t first_sent_total() const;

 private:
  struct Count {
    std::uint64_t unsent = 0;
    std::map<std::uint16_t, std::uint64_t> unsent_by_stream;  // no zero entries
    std::uint64_t queued_total = 0;
    std::uint64_t first_sent_total = 0;
    Clock::time_point last_queued{};
    bool have_tsn = false;
    std::uint32_t highest_tsn = 0;  // highest TSN sent (serial-number order)
    // Since when every TSN sent stands acknowledged (no new TSN sent since), if so.
    bool all_acked = false;
    Clock::time_point all_acked_since{};

    // Settles the count if the queue must be empty by now (see above).
    void settle(Clock::time_point now);
    void start_over();
  };

  mutable Guarded<Count> count_{"SCTP send queue count poisoned"};
};

}  // namespace teleop::engine::gst

// The SCTP association's unsent bytes, counted from packets laid out as SCTP puts them on
// the wire: a 12-byte common header, then chunks of type, flags and length (padded to four
// bytes). DATA carries its TSN at offset 4 and user data from offset 16; I-DATA from 20;
// SACK its cumulative TSN at 4, receive window at 8 and gap-block count at 12.
#include "engine/gst/sctp_backlog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace teleop::engine::gst {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = SctpBacklog::Clock;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// Appends one chunk of `length` bytes (header included), padded; returns its offset.
std::size_t add_chunk(Bytes& packet, std::uint8_t type, std::size_t length) {
  const std::size_t at = packet.size();
  packet.resize(at + ((length + 3) & ~std::size_t{3}), 0);
  packet[at] = type;
  put16(packet, at + 2, static_cast<std::uint16_t>(length));
  return at;
}

Bytes packet() { return Bytes(12, 0); }

void add_data(Bytes& p, std::uint32_t tsn, std::size_t user, bool interleaved = false,
              std::uint16_t stream = 1) {
  const std::size_t header = interleaved ? 20 : 16;
  const auto at = add_chunk(p, interleaved ? 64 : 0, header + user);
  put32(p, at + 4, tsn);
  put16(p, at + 8, stream);
}

void add_sack(Bytes& p, std::uint32_t cumulative, std::uint32_t window, std::uint16_t gaps) {
  const auto at = add_chunk(p, 3, 16 + 4u * gaps);
  put32(p, at + 4, cumulative);
  put32(p, at + 8, window);
  put16(p, at + 12, gaps);
}

Bytes data(std::uint32_t tsn, std::size_t user, std::uint16_t stream = 1) {
  auto p = packet();
  add_data(p, tsn, user, false, stream);
  return p;
}

Bytes sack(std::uint32_t cumulative, std::uint32_t window = 100000, std::uint16_t gaps = 0) {
  auto p = packet();
  add_sack(p, cumulative, window, gaps);
  return p;
}

TEST(SctpBacklog, FirstTransmissionsTakeTheirUserBytesOffAndRetransmissionsDoNot) {
  SctpBacklog b;
  const auto t = Clock::now();
  b.on_queued(1, 300, t);
  b.on_queued(1, 300, t);
  b.on_queued(1, 2000, t);
  EXPECT_EQ(*b.unsent(t), 2600U);
  b.on_outgoing_packet(data(10, 300));
  EXPECT_EQ(*b.unsent(t), 2300U);
  b.on_outgoing_packet(data(10, 300));  // the same TSN again: a retransmission
  b.on_outgoing_packet(data(9, 300));   // an older one: a retransmission too
  EXPECT_EQ(*b.unsent(t), 2300U);
  // A packet with several chunks, one an I-DATA fragment, and a chunk that is not data.
  auto p = packet();
  add_data(p, 11, 300);
  add_chunk(p, 3, 16);  // a SACK of ours rides along
  add_data(p, 12, 1001, true);
  b.on_outgoing_packet(p);
  EXPECT_EQ(*b.unsent(t), 999U);
  b.on_outgoing_packet(data(13, 999));
  EXPECT_EQ(*b.unsent(t), 0U);
  EXPECT_EQ(b.queued_total(), 2600U);
  EXPECT_EQ(b.first_sent_total(), 2600U);
  // More sent than counted (a message of the stack's own) never turns the count negative.
  b.on_outgoing_packet(data(14, 50));
  EXPECT_EQ(*b.unsent(t), 0U);
}

TEST(SctpBacklog, EachStreamKeepsItsOwnCount) {
  SctpBacklog b;
  const auto t = Clock::now();
  b.on_queued(0, 5000, t);
  b.on_queued(1, 300, t);
  b.on_queued(1, 300, t);
  EXPECT_EQ(*b.unsent(t), 5600U);
  EXPECT_EQ(*b.unsent_on(0, t), 5000U);
  EXPECT_EQ(*b.unsent_on(1, t), 600U);
  EXPECT_EQ(*b.unsent_on(7, t), 0U);
  b.on_outgoing_packet(data(1, 300, 1));
  b.on_outgoing_packet(data(2, 1200, 0));
  // A stream with nothing counted stays at none, and takes nothing off the others.
  b.on_outgoing_packet(data(3, 200, 7));
  EXPECT_EQ(*b.unsent_on(0, t), 3800U);
  EXPECT_EQ(*b.unsent_on(1, t), 300U);
  EXPECT_EQ(*b.unsent_on(7, t), 0U);
  EXPECT_EQ(*b.unsent(t), 4100U);
  // A closed channel's stream takes its unsent bytes with it; the others keep theirs.
  b.forget_stream(0);
  EXPECT_EQ(*b.unsent_on(0, t), 0U);
  EXPECT_EQ(*b.unsent(t), 300U);
  b.forget_stream(9);  // nothing counted there
  EXPECT_EQ(*b.unsent(t), 300U);
}

// A send takes its bytes into its stream's count only while they fit the stream's limit, in
// one step: another stream's backlog never counts against it.
TEST(SctpBacklog, ASendIsCountedOnlyWhileItFitsItsStreamsLimit) {
  SctpBacklog b;
  const auto t = Clock::now();
  EXPECT_TRUE(b.try_queue(0, 60000, 65536, t));
  EXPECT_TRUE(b.try_queue(1, 4000, 4096, t));  // the other stream's 60000 do not count
  EXPECT_FALSE(b.try_queue(1, 97, 4096, t));
  EXPECT_TRUE(b.try_queue(1, 96, 4096, t));  // exactly up to the limit
  EXPECT_FALSE(b.try_queue(1, 1, 4096, t));
  EXPECT_EQ(*b.unsent_on(1, t), 4096U);
  // A message larger than the limit goes when nothing of its stream waits.
  EXPECT_TRUE(b.try_queue(2, 9000, 4096, t));
  EXPECT_FALSE(b.try_queue(2, 1, 4096, t));
  // A refused send's bytes come off again; never below zero.
  b.unqueue(2, 9000);
  b.unqueue(2, 5);
  EXPECT_EQ(*b.unsent_on(2, t), 0U);
  EXPECT_EQ(*b.unsent(t), 64096U);
  b.on_outgoing_packet(data(1, 1000, 1));
  EXPECT_TRUE(b.try_queue(1, 1000, 4096, t));
  EXPECT_FALSE(b.try_queue(1, 1, 4096, t));
}

// How long what was sent has waited with nothing heard from the far end.
TEST(SctpBacklog, DataLeftUnansweredIsTimedFromTheLastThingHeard) {
  SctpBacklog b;
  const auto t0 = Clock::now();
  EXPECT_EQ(b.unanswered_for(t0 + 1h), Clock::duration::zero());  // nothing sent
  b.on_outgoing_packet(data(1, 100), t0);
  EXPECT_EQ(b.unanswered_for(t0 + 3s), 3s);
  b.on_outgoing_packet(data(2, 100), t0 + 4s);  // more sent: still waiting since t0
  EXPECT_EQ(b.unanswered_for(t0 + 5s), 5s);
  b.on_incoming_packet(sack(1), t0 + 6s);  // heard, not everything acknowledged
  EXPECT_EQ(b.unanswered_for(t0 + 8s), 2s);
  auto heartbeat = packet();
  add_chunk(heartbeat, 4, 8);
  b.on_incoming_packet(heartbeat, t0 + 9s);  // anything at all counts as heard
  EXPECT_EQ(b.unanswered_for(t0 + 10s), 1s);
  b.on_incoming_packet(sack(2), t0 + 11s);  // everything acknowledged
  EXPECT_EQ(b.unanswered_for(t0 + 1h), Clock::duration::zero());
  b.on_outgoing_packet(data(2, 100), t0 + 12s);  // a retransmission waits for nothing new
  EXPECT_EQ(b.unanswered_for(t0 + 1h), Clock::duration::zero());
  b.on_outgoing_packet(data(3, 100), t0 + 20s);
  EXPECT_EQ(b.unanswered_for(t0 + 30s), 10s);
  b.on_incoming_packet(Bytes(4, 0), t0 + 30s);  // no SCTP packet: not heard
  EXPECT_EQ(b.unanswered_for(t0 + 30s), 10s);
}

TEST(SctpBacklog, TsnsCompareAcrossTheWrap) {
  SctpBacklog b;
  const auto t = Clock::now();
  b.on_queued(1, 300, t);
  b.on_queued(1, 300, t);
  b.on_outgoing_packet(data(0xFFFFFFFFu, 300));
  b.on_outgoing_packet(data(0, 300));  // after 0xFFFFFFFF
  EXPECT_EQ(*b.unsent(t), 0U);
  b.on_queued(1, 300, t);
  b.on_outgoing_packet(data(0xFFFFFFFFu, 300));  // before 0: a retransmission
  EXPECT_EQ(*b.unsent(t), 300U);
}

TEST(SctpBacklog, MalformedPacketsAreReadUpToTheirFirstBadChunk) {
  SctpBacklog b;
  const auto t = Clock::now();
  b.on_queued(1, 1000, t);
  const std::vector<Bytes> hostile = {
      {},            // nothing
      Bytes(11, 0),  // shorter than the common header
      [] {           // a chunk longer than the packet
        auto p = data(1, 100);
        put16(p, 14, 4000);
        return p;
      }(),
      [] {  // a chunk length below its own header
        auto p = data(1, 100);
        put16(p, 14, 2);
        return p;
      }(),
      [] {  // a DATA chunk too short for its header
        auto p = packet();
        add_chunk(p, 0, 12);
        return p;
      }(),
  };
  for (const auto& p : hostile) {
    b.on_outgoing_packet(p);
    b.on_incoming_packet(p, t);
  }
  EXPECT_EQ(*b.unsent(t), 1000U);
  // A good chunk before a bad one still counts.
  auto p = data(1, 100);
  add_chunk(p, 0, 60000);
  b.on_outgoing_packet(p);
  EXPECT_EQ(*b.unsent(t), 900U);
}

// Bytes the stack dropped without sending are forgotten once the peer acknowledged every
// TSN sent, with an open window, and nothing new has gone out or come in for a while.
TEST(SctpBacklog, CountSettlesOnlyWhenEverythingSentIsAcknowledgedAndAllIsQuiet) {
  struct Case {
    const char* name;
    Bytes incoming;
    std::chrono::milliseconds wait;  // after the SACK
    bool queue_late;                 // a message queued just before the reading
    bool send_after;                 // a new TSN leaves after the SACK
    bool settles;
  };
  const Case cases[] = {
      {"everything acknowledged, quiet", sack(2), SctpBacklog::kSettle, false, false, true},
      {"not yet quiet long enough", sack(2), SctpBacklog::kSettle - 1ms, false, false, false},
      {"a message queued just now", sack(2), SctpBacklog::kSettle, true, false, false},
      {"a new TSN sent since", sack(2), SctpBacklog::kSettle, false, true, false},
      {"older TSNs only acknowledged", sack(1), SctpBacklog::kSettle, false, false, false},
      {"gap blocks outstanding", sack(2, 100000, 1), SctpBacklog::kSettle, false, false, false},
      {"receive window closed", sack(2, 0), SctpBacklog::kSettle, false, false, false},
      {"no SACK at all", data(7, 10), SctpBacklog::kSettle, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SctpBacklog b;
    const auto t0 = Clock::now();
    b.on_queued(1, 300, t0);
    b.on_queued(1, 300, t0);
    b.on_queued(1, 500, t0);  // the stack drops this one unsent
    b.on_outgoing_packet(data(1, 300));
    b.on_outgoing_packet(data(2, 300));
    const auto acked_at = t0 + 10ms;
    b.on_incoming_packet(c.incoming, acked_at);
    const auto read_at = acked_at + c.wait;
    if (c.queue_late) b.on_queued(1, 100, read_at - 1ms);
    if (c.send_after) {
      b.on_queued(1, 40, t0);
      b.on_outgoing_packet(data(3, 40));
    }
    const std::uint64_t before = c.queue_late ? 600U : 500U;
    EXPECT_EQ(*b.unsent(read_at), c.settles ? 0U : before);
  }
}

// A DATA chunk with its flags (B 0x02, E 0x01) and payload protocol.
Bytes chunk_of(std::uint32_t tsn, std::size_t user, std::uint16_t stream, std::uint8_t flags,
               std::uint32_t ppid = 53) {
  auto p = packet();
  const auto at = add_chunk(p, 0, 16 + user);
  p[at + 1] = flags;
  put32(p, at + 4, tsn);
  put16(p, at + 8, stream);
  put32(p, at + 12, ppid);
  return p;
}

Bytes forward_tsn(std::uint32_t to) {
  auto p = packet();
  put32(p, add_chunk(p, 192, 8) + 4, to);
  return p;
}

// A partially reliable message larger than a packet leaves in fragments; when its first ones
// run out of retransmissions the stack abandons it and never sends the rest, although it may
// have numbered them. The count forgets that rest as soon as the wire shows it: otherwise the
// channel's allowance stays full for good and the lane refuses every send from then on.
TEST(SctpBacklog, TheRestOfAMessageAbandonedPartWayIsForgotten) {
  constexpr std::uint8_t kB = 2, kE = 1, kBE = 3;
  constexpr std::uint64_t kLimit = 4096;
  struct Case {
    const char* name;
    std::vector<Bytes> after_first;  // what leaves after the big message's first fragment
    std::uint64_t unsent;            // on stream 1, once they left
  };
  const Case cases[] = {
      {"the next message of the stream begins", {chunk_of(2, 600, 1, kBE)}, 0},
      {"its fragments were numbered, then skipped", {chunk_of(6, 600, 1, kBE)}, 0},
      {"another stream's chunk after skipped TSNs", {chunk_of(6, 100, 0, kBE)}, 600},
      {"a FORWARD TSN beyond the highest sent", {forward_tsn(5)}, 600},
      {"a FORWARD TSN over what was sent only", {forward_tsn(1)}, 3400 + 600},
      {"the message goes on", {chunk_of(2, 1100, 1, 0), chunk_of(3, 300, 1, 0)}, 2000 + 600},
      {"it ends",
       {chunk_of(2, 1100, 1, 0), chunk_of(3, 1100, 1, 0), chunk_of(4, 1200, 1, kE)},
       600},
      {"an announcement of the engine's own", {chunk_of(2, 20, 1, kBE, 50)}, 3400 + 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SctpBacklog b;
    const auto t = Clock::now();
    ASSERT_TRUE(b.try_queue(1, 4500, kLimit, t));  // larger than the limit: alone, it goes
    b.on_outgoing_packet(chunk_of(1, 1100, 1, kB));
    ASSERT_TRUE(b.try_queue(1, 600, kLimit, t));
    b.on_queued(0, 100, t);
    EXPECT_FALSE(b.try_queue(1, 300, kLimit, t));  // 4000 held: full
    for (const auto& packet : c.after_first) b.on_outgoing_packet(packet);
    EXPECT_EQ(*b.unsent_on(1, t), c.unsent);
    EXPECT_EQ(b.try_queue(1, 300, kLimit, t), c.unsent + 300 <= kLimit);
  }
}

// A new or aborted association holds nothing of the old one's queue and numbers its TSNs
// afresh (a lower TSN is then a first transmission, not a retransmission).
TEST(SctpBacklog, AnAssociationThatStartsOverStartsTheCountOver) {
  for (const std::uint8_t type : {1, 2, 6}) {  // INIT, INIT ACK, ABORT
    for (const bool outgoing : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "chunk type " << int{type} << (outgoing ? " out" : " in"));
      SctpBacklog b;
      const auto t = Clock::now();
      b.on_queued(1, 900, t);
      b.on_outgoing_packet(data(5000, 300));
      auto p = packet();
      add_chunk(p, type, 20);
      if (outgoing)
        b.on_outgoing_packet(p);
      else
        b.on_incoming_packet(p, t);
      EXPECT_EQ(*b.unsent(t), 0U);
      b.on_queued(1, 300, t);
      b.on_outgoing_packet(data(7, 300));
      EXPECT_EQ(*b.unsent(t), 0U);
    }
  }
}

TEST(SctpBacklog, ASackBeforeAnyDataSettlesNothing) {
  SctpBacklog b;
  const auto t = Clock::now();
  b.on_queued(1, 300, t);
  b.on_incoming_packet(sack(0), t);
  EXPECT_EQ(*b.unsent(t + 10 * SctpBacklog::kSettle), 300U);
}

// While what was sent goes unanswered, the latest packet carrying data goes out again, at most
// once a kResendGap counted from whatever data last left (the stack's own retransmissions
// included); hearing from the far end restarts the silence, an acknowledgement of everything
// ends it.
TEST(SctpBacklog, TheLatestPacketCarryingDataGoesOutAgainWhileItIsUnanswered) {
  constexpr auto kGap = SctpBacklog::kResendGap;
  static_assert(SctpBacklog::kResendAfter == kGap, "the schedule below assumes one second");
  SctpBacklog b;
  const auto t0 = Clock::now();
  EXPECT_FALSE(b.resend_due(t0 + 1h));  // nothing sent
  b.on_outgoing_packet(data(1, 100), t0);
  auto forward = packet();  // a FORWARD TSN alone: the latest packet carrying data
  put32(forward, add_chunk(forward, 192, 8) + 4, 1);
  b.on_outgoing_packet(forward, t0);
  auto sack_only = sack(0);
  b.on_outgoing_packet(sack_only, t0 + 100ms);  // carries no data: not kept
  EXPECT_FALSE(b.resend_due(t0 + kGap - 1ms));
  EXPECT_EQ(b.resend_due(t0 + kGap), forward);
  EXPECT_FALSE(b.resend_due(t0 + kGap + kGap / 2));
  EXPECT_EQ(b.resend_due(t0 + 2 * kGap), forward);
  b.on_outgoing_packet(data(1, 100), t0 + 2500ms);  // the stack's own retransmission
  EXPECT_FALSE(b.resend_due(t0 + 2500ms + kGap - 1ms));
  EXPECT_EQ(b.resend_due(t0 + 2500ms + kGap), data(1, 100));
  auto heartbeat = packet();
  add_chunk(heartbeat, 4, 8);
  b.on_incoming_packet(heartbeat, t0 + 5s);  // heard: silent again from here
  EXPECT_FALSE(b.resend_due(t0 + 5s + kGap - 1ms));
  EXPECT_TRUE(b.resend_due(t0 + 5s + kGap));
  b.on_incoming_packet(sack(1), t0 + 7s);  // everything acknowledged
  EXPECT_FALSE(b.resend_due(t0 + 1h));
  EXPECT_EQ(b.resent_total(), 4U);
  // A packet too large to keep is not resent; the next one that fits is.
  b.on_outgoing_packet(data(2, SctpBacklog::kMaxResendBytes), t0 + 8s);
  EXPECT_FALSE(b.resend_due(t0 + 8s + kGap));
  b.on_outgoing_packet(data(3, 100), t0 + 9s);
  EXPECT_EQ(b.resend_due(t0 + 9s + kGap), data(3, 100));
}

// An association that shuts down or aborts has nothing resent (until it starts over), and a
// connection that closes has nothing resent ever again.
TEST(SctpBacklog, NothingIsResentOnceTheAssociationEndsOrTheConnectionCloses) {
  struct Case {
    const char* name;
    int chunk;  // -1: the connection closes instead
    bool outgoing;
    bool resends_after_a_new_start;
  };
  for (const Case& c :
       {Case{"SHUTDOWN out", 7, true, true}, Case{"SHUTDOWN in", 7, false, true},
        Case{"SHUTDOWN ACK in", 8, false, true}, Case{"SHUTDOWN COMPLETE in", 14, false, true},
        Case{"ABORT out", 6, true, true}, Case{"ABORT in", 6, false, true},
        Case{"closed", -1, true, false}}) {
    SCOPED_TRACE(c.name);
    SctpBacklog b;
    const auto t0 = Clock::now();
    b.on_outgoing_packet(data(1, 100), t0);
    if (c.chunk < 0) {
      b.stop_resends();
    } else {
      auto p = packet();
      add_chunk(p, static_cast<std::uint8_t>(c.chunk), 8);
      if (c.outgoing)
        b.on_outgoing_packet(p, t0);
      else
        b.on_incoming_packet(p, t0 - 1h);  // heard long before: only the chunk counts
    }
    b.on_outgoing_packet(data(2, 100), t0);  // still data of the ending association
    EXPECT_FALSE(b.resend_due(t0 + 1h));
    auto init = packet();
    add_chunk(init, 1, 20);
    b.on_outgoing_packet(init, t0 + 1h);
    b.on_outgoing_packet(data(9, 100), t0 + 1h);
    EXPECT_EQ(b.resend_due(t0 + 2h).has_value(), c.resends_after_a_new_start);
  }
}

}  // namespace
}  // namespace teleop::engine::gst

/*
 * Exercises the send gate by its decisions and the feedback detector by hand-built RTCP bytes. The
 * gate tests draw decisions with next(), first from one thread, where the order is exact, then
 * from several, where only totals can be bounded. The detector test appends packets to one buffer,
 * so each case is a compound packet that opens with a receiver report, apart from the empty and
 * garbage inputs.
 */
#include "engine/gst/twcc_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace teleop::engine::gst {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  // Most significant byte first, the network order RTCP uses: 0x00010001 goes out as 00 01 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
// One RTCP packet: header with the count/format field, then the words of the body.
void packet(Bytes& b, std::uint8_t count, std::uint8_t type,
            const std::vector<std::uint32_t>& body) {
  // 0x80 is version 2 without padding. The count has five bits, so 15 gives 0x8F and anything
  // above 31 would spill into the padding bit.
  b.push_back(static_cast<std::uint8_t>(0x80 | count));
  b.push_back(type);
  b.push_back(0);
  // RTCP gives the length in 32-bit words minus one, which leaves out the header word and so
  // equals the body's size. With the high byte fixed at 0, a body can have at most 255 words.
  b.push_back(static_cast<std::uint8_t>(body.size()));
  for (auto w : body) put32(b, w);
}
void receiver_report(Bytes& b) { packet(b, 0, 201, {0x11}); }

TEST(TwccGate, NumbersUpToTheBudgetSinceTheLastFeedback) {
  TwccGate gate(3);
  using D = TwccGate::Decision;
  std::vector<D> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(gate.next());
  EXPECT_EQ(seen,
            (std::vector<D>{D::Number, D::Number, D::Number, D::JustClosed, D::Plain, D::Plain}));
  EXPECT_EQ(gate.closings(), 1u);
  // Feedback reopens it for another budget, and closing again is said again.
  gate.feedback();
  seen.clear();
  for (int i = 0; i < 5; ++i) seen.push_back(gate.next());
  EXPECT_EQ(seen, (std::vector<D>{D::Number, D::Number, D::Number, D::JustClosed, D::Plain}));
  EXPECT_EQ(gate.closings(), 2u);
  EXPECT_EQ(gate.feedbacks(), 1u);
  // Feedback arriving steadily keeps it open however many packets go out.
  for (int i = 0; i < 100; ++i) {
    gate.feedback();
    EXPECT_EQ(gate.next(), D::Number);
  }
}

TEST(TwccGate, ConcurrentSendersStayWithinTheBudget) {
  constexpr std::uint32_t kBudget = 1000;
  constexpr int kThreads = 4;
  TwccGate gate(kBudget);
  std::atomic<std::uint32_t> numbered{0};
  std::atomic<std::uint32_t> closed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        const auto d = gate.next();
        if (d == TwccGate::Decision::Number) ++numbered;
        if (d == TwccGate::Decision::JustClosed) ++closed;
      }
    });
  }
  for (auto& s : senders) s.join();
  // The 40000 calls get no feedback, so the gate has to close. Racing threads may miss the budget
  // by one packet each: 996 to 1004 are accepted.
  EXPECT_GE(numbered.load(), kBudget - kThreads);
  EXPECT_LE(numbered.load(), kBudget + kThreads);
  EXPECT_LE(closed.load(), static_cast<std::uint32_t>(kThreads));
  EXPECT_GE(closed.load(), 1u);
}

TEST(TwccGate, TransportFeedbackIsFoundInACompoundPacket) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool expected;
  };
  std::vector<Case> cases;
  {
    Bytes b;
    receiver_report(b);
    // Transport-wide feedback: RTPFB (205), format 15; base 1, count 1, ref time, one chunk.
    packet(b, 15, 205, {0x11, 0x22, 0x00010001, 0x00000100, 0x20010400});
    cases.push_back({"report and transport feedback", b, true});
  }
  {
    Bytes b;
    receiver_report(b);
    packet(b, 1, 205, {0x11, 0x22, 0x00050000});  // a NACK: RTPFB format 1
    packet(b, 1, 206, {0x11, 0x22});              // a PLI
    cases.push_back({"report, NACK and PLI", b, false});
  }
  {
    Bytes b;
    receiver_report(b);
    cases.push_back({"report alone", b, false});
  }
  {
    Bytes b;
    receiver_report(b);
    packet(b, 15, 205, {0x11, 0x22, 0x00010001, 0x00000100, 0x20010400});
    // The report takes 8 bytes and the feedback 24; 26 of the 32 remain, fewer than the feedback's
    // length field announces.
    b.resize(b.size() - 6);  // cut inside the feedback: the batch cannot be read
    cases.push_back({"truncated batch", b, false});
  }
  cases.push_back({"no bytes", {}, false});
  // 0xFF puts 3 in the version bits, where RTCP has 2.
  cases.push_back({"not RTCP", Bytes(40, 0xFF), false});
  for (const auto& c : cases) EXPECT_EQ(carries_transport_feedback(c.bytes), c.expected) << c.name;
}

}  // namespace
}  // namespace teleop::engine::gst

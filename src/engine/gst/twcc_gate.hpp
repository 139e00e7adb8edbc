// Whether a sent RTP packet carries a transport-wide sequence number.
//
// The engine's RTP session keeps a record (about 40 bytes) of every packet it numbers until
// the peer's transport-wide feedback reports it, and drops records only on feedback. A peer
// that never sends that feedback (or stops sending it) would make the record grow for as
// long as video flows. So packets are numbered only while fewer than `budget` numbered
// packets have gone out since the last feedback (or since the start): the record then holds
// at most `budget` unreported packets. Feedback opens the gate again.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace teleop::engine::gst {

class TwccGate {
 public:
  // 4096 packets: several seconds of video at any bitrate the engine sends, time enough for
  // a peer that answers to answer; about 160 KB of records at most without it.
  static constexpr std::uint32_t kDefaultBudget = 4096;

  enum class Decision {
    Number,      // write the sequence number
    Plain,       // leave the number out
    JustClosed,  // leave it out; the first packet past the budget (say so once)
  };

  explicit TwccGate(std::uint32_t budget = kDefaultBudget) : budget_(budget) {}

  // One packet about to be sent. Safe from any thread: no more than the budget is numbered
  // between two feedbacks, and one sender alone is told that the gate closed.
  Decision next() {
    if (since_feedback_.load(std::memory_order_relaxed) > budget_) return Decision::Plain;
    // The count each sender takes decides for it (a load then an add would let two senders
    // racing at the budget both pass it, and neither be told).
    const std::uint32_t n = since_feedback_.fetch_add(1, std::memory_order_relaxed);
    if (n == budget_) {
      ++closings_;
      return Decision::JustClosed;
    }
    return n > budget_ ? Decision::Plain : Decision::Number;
  }
  // Transport-wide feedback arrived: the session has dropped its records up to it.
  void feedback() {
    since_feedback_.store(0, std::memory_order_relaxed);
    feedbacks_.fetch_add(1, std::memory_order_relaxed);
  }

  std::uint64_t feedbacks() const { return feedbacks_.load(std::memory_order_relaxed); }
  std::uint64_t closings() const { return closings_.load(std::memory_order_relaxed); }

 private:
  const std::uint32_t budget_;
  std::atomic<std::uint32_t> since_feedback_{0};
  std::atomic<std::uint64_t> feedbacks_{0};
  std::atomic<std::uint64_t> closings_{0};
};

// True when the compound RTCP packet holds transport-wide congestion feedback (RTPFB,
// format 15). Bytes that are no RTCP hold none.
bool carries_transport_feedback(std::span<const std::uint8_t> compound);

}  // namespace teleop::engine::gst

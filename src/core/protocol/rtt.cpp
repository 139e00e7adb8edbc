/*
 * Measures round trips by matching echoed send times, and answers the pings of others. on_ping()
 * only queues; tick() turns the queue into pongs and adds a ping when one is due, remembering its
 * send time. on_pong() accepts a sample only if it echoes a remembered time, is plausible and is
 * newer than the peer's last one. An accepted sample goes into both the peer's window and the
 * shared one, from which the two statistics functions take their percentiles.
 */
#include "core/protocol/rtt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "core/protocol/report.hpp"
#include "core/protocol/wire.hpp"

namespace teleop {
namespace {

// Writes the low `bytes` bytes of v, least significant first: 0x0102 in 2 bytes gives 02 01.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Unsigned subtraction would wrap to a huge value if the clock read earlier than the stored time;
// this gives 0 instead.
std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Gives null when there is no percentile, so the per-peer objects always have these keys, while
// rtt_stats() leaves them out.
Json window_percentile(const Ring<std::uint64_t>& window, double fraction) {
  const std::vector<std::uint64_t> samples = window.to_vector();
  const auto p = percentile(samples, fraction);
  return p ? Json(*p) : Json(nullptr);
}

}  // namespace

// NaN fails the comparison too, and the infinite interval is what tick() tests to send no pings.
RttTracker::RttTracker(double rate_hz)
    : interval_(rate_hz > 0.0 ? 1.0 / rate_hz : std::numeric_limits<double>::infinity()) {}

std::vector<std::string> RttTracker::tick(double now_s) {
  const std::uint64_t now_us = secs_to_us(now_s);
  std::vector<std::string> frames;
  frames.reserve(to_answer_.size() + 1);
  for (const PendingPing& ping : to_answer_) {
    // The wait is capped at the largest value that fits the pong's 4-byte field.
    const std::uint64_t hold =
        std::min<std::uint64_t>(sub_floor0(now_us, ping.received_us), 0xFFFF'FFFFull);
    std::string pong;
    pong.reserve(kPongFrameLen);
    pong.push_back(static_cast<char>(FrameKind::Pong));
    put_le(pong, ping.echoed_us, 8);
    put_le(pong, hold, 4);
    frames.push_back(std::move(pong));
    ++pings_answered_;
  }
  to_answer_.clear();

  // next_ping_ starts at 0, so the first tick at a non-negative time already pings.
  if (std::isfinite(interval_) && now_s >= next_ping_) {
    // Counted from now, not from the missed due time, so a late tick causes no burst. At 2 Hz, a
    // ping due at 10.0 but sent at 10.1 puts the next at 10.6.
    next_ping_ = now_s + interval_;
    outstanding_.push_back(now_us);
    ++pings_sent_;
    std::string ping;
    ping.reserve(kPingFrameLen);
    ping.push_back(static_cast<char>(FrameKind::Ping));
    put_le(ping, now_us, 8);
    frames.push_back(std::move(ping));
  }
  return frames;
}

void RttTracker::on_ping(std::uint64_t echoed_us, double now_s) {
  to_answer_.push_back(PendingPing{echoed_us, secs_to_us(now_s)});
}

void RttTracker::on_pong(std::string_view peer, std::uint64_t echo_us, std::uint32_t hold_us,
                         double now_s) {
  // The match is by exact value, so the remembered time must equal the one written into the ping.
  // It is not removed here, which lets several peers answer the same ping; repeats are caught per
  // peer below.
  if (std::find(outstanding_.begin(), outstanding_.end(), echo_us) == outstanding_.end()) {
    ++pongs_unmatched_;
    return;
  }
  const std::uint64_t now_us = secs_to_us(now_s);
  // The peer's wait is taken off: sent at 20,000, received at 50,000 and held for 5,000 gives
  // 25,000 us.
  const std::uint64_t rtt_us = sub_floor0(sub_floor0(now_us, echo_us), hold_us);
  if (rtt_us > kRttMaxUs) {
    ++pongs_unmatched_;
    return;
  }
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [peer](const RttPeer& p) { return p.peer == peer; });
  if (it != peers_.end() && it->last_echo && *it->last_echo >= echo_us) {
    // A repeat, or a pong that arrived after a newer one from the same peer.
    ++pongs_unmatched_;
    return;
  }
  if (it == peers_.end()) {
    // Drops the record created first, not the one silent longest. The erase invalidates `it`,
    // which is set again after the push.
    if (peers_.size() >= kRttPeers) peers_.erase(peers_.begin());
    RttPeer record;
    record.peer = std::string(peer);
    peers_.push_back(std::move(record));
    it = std::prev(peers_.end());
  }
  it->last_echo = echo_us;
  it->last_rtt_us = rtt_us;
  ++it->pongs_matched;
  it->window.push_back(rtt_us);
  ++pongs_matched_;
  last_ = rtt_us;
  window_.push_back(rtt_us);
}

Json rtt_stats(const RttTracker& rtt, double timestamp) {
  Json report = Json::object();
  report["type"] = "teleop-rtt";
  report["id"] = "rtt";
  report["timestamp"] = json_f64(timestamp);
  report["pingsSent"] = rtt.pings_sent();
  report["pongsMatched"] = rtt.pongs_matched();
  report["pongsUnmatched"] = rtt.pongs_unmatched();
  report["pingsAnswered"] = rtt.pings_answered();
  report["rttPeers"] = static_cast<std::uint64_t>(rtt.peers().size());
  if (rtt.last()) report["rttUsLast"] = *rtt.last();
  const std::vector<std::uint64_t> samples = rtt.window().to_vector();
  if (auto p50 = percentile(samples, 0.5)) report["rttUsP50"] = *p50;
  if (auto p95 = percentile(samples, 0.95)) report["rttUsP95"] = *p95;
  return report;
}

std::vector<Json> rtt_peer_stats(const RttTracker& rtt, double timestamp) {
  std::vector<Json> out;
  if (rtt.peers().size() < 2) return out;
  out.reserve(rtt.peers().size());
  for (const RttPeer& p : rtt.peers()) {
    Json report = Json::object();
    report["type"] = "teleop-rtt";
    report["id"] = "rtt:" + p.peer;
    report["timestamp"] = json_f64(timestamp);
    report["peerId"] = p.peer;
    report["pongsMatched"] = p.pongs_matched;
    report["rttUsLast"] = p.last_rtt_us;
    report["rttUsP50"] = window_percentile(p.window, 0.5);
    report["rttUsP95"] = window_percentile(p.window, 0.95);
    out.push_back(std::move(report));
  }
  return out;
}

}  // namespace teleop

#include "engine/gst/sctp_backlog.hpp"

#include <algorithm>

namespace teleop::engine::gst {

namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kInitAck = 2;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kAbort = 6;
constexpr std::uint8_t kShutdown = 7;
constexpr std::uint8_t kShutdownAck = 8;
constexpr std::uint8_t kShutdownComplete = 14;
constexpr std::uint8_t kIData = 64;
constexpr std::uint8_t kForwardTsn = 192;
constexpr std::uint8_t kIForwardTsn = 194;
constexpr std::size_t kDataHeader = 16;
constexpr std::size_t kIDataHeader = 20;
constexpr std::size_t kSackHeader = 16;
// DATA and I-DATA flags: the first fragment of a message.
constexpr std::uint8_t kBeginning = 0x02;
// The payload protocol of the engine's own channel announcements and acknowledgements.
constexpr std::uint32_t kControlPpid = 50;

std::uint32_t read32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) |
         (std::uint32_t{p[at + 2]} << 8) | std::uint32_t{p[at + 3]};
}

std::uint16_t read16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// TSNs compare in serial-number order (they wrap).
bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Calls `each(type, chunk)` for every whole chunk of the packet; stops at the first chunk
// whose length is short or runs past the packet.
template <class F>
void for_each_chunk(std::span<const std::uint8_t> packet, F&& each) {
  std::size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    const std::size_t length = read16(packet, at + 2);
    if (length < 4 || length > packet.size() - at) return;
    each(packet[at], packet.subspan(at, length));
    at += (length + 3) & ~std::size_t{3};
  }
}

// An association that starts (again) or is aborted holds nothing of what was queued
// before, and numbers its TSNs afresh.
bool starts_over(std::uint8_t type) { return type == kInit || type == kInitAck || type == kAbort; }

// Chunks that end the association: nothing of it is resent from then on.
bool ends(std::uint8_t type) {
  return type == kShutdown || type == kShutdownAck || type == kShutdownComplete || type == kAbort;
}

// Chunks whose loss the stack's retransmission timer repairs.
bool carries_data(std::uint8_t type) {
  return type == kData || type == kIData || type == kForwardTsn || type == kIForwardTsn;
}

}  // namespace

void SctpBacklog::on_queued(std::uint16_t stream, std::size_t bytes, Clock::time_point now) {
  (void)count_.with([&](Count& c) {
    c.count_queued(stream, bytes);
    c.queued_total += bytes;
    c.last_queued = now;
  });
}

bool SctpBacklog::try_queue(std::uint16_t stream, std::size_t bytes, std::uint64_t limit,
                            Clock::time_point now) {
  return count_
      .with([&](Count& c) {
        c.settle(now);
        const auto found = c.unsent_by_stream.find(stream);
        const std::uint64_t held = found == c.unsent_by_stream.end() ? 0 : found->second.bytes;
        if (held > 0 && (held > limit || bytes > limit - held)) return false;
        c.count_queued(stream, bytes);
        c.queued_total += bytes;
        c.last_queued = now;
        return true;
      })
      .value_or(false);
}

void SctpBacklog::unqueue(std::uint16_t stream, std::size_t bytes) {
  (void)count_.with([&](Count& c) {
    c.queued_total -= std::min<std::uint64_t>(c.queued_total, bytes);
    const auto found = c.unsent_by_stream.find(stream);
    if (found == c.unsent_by_stream.end()) return;
    // The newest message of that size is the one refused (the oldest may be leaving).
    auto& q = found->second;
    for (auto it = q.messages.rbegin(); it != q.messages.rend(); ++it) {
      if (*it != bytes || (q.started && std::next(it) == q.messages.rend())) continue;
      q.messages.erase(std::next(it).base());
      q.bytes -= bytes;
      c.unsent -= std::min<std::uint64_t>(c.unsent, bytes);
      break;
    }
    c.erase_if_empty(found);
  });
}

void SctpBacklog::forget_stream(std::uint16_t stream) {
  (void)count_.with([&](Count& c) {
    const auto found = c.unsent_by_stream.find(stream);
    if (found == c.unsent_by_stream.end()) return;
    c.unsent -= std::min(c.unsent, found->second.bytes);
    c.unsent_by_stream.erase(found);
  });
}

void SctpBacklog::Count::count_queued(std::uint16_t stream, std::size_t bytes) {
  if (bytes == 0) return;
  auto& q = unsent_by_stream[stream];
  q.messages.push_back(bytes);
  q.bytes += bytes;
  unsent += bytes;
}

void SctpBacklog::Count::erase_if_empty(std::map<std::uint16_t, StreamQueue>::iterator stream) {
  if (stream->second.messages.empty()) unsent_by_stream.erase(stream);
}

void SctpBacklog::Count::drop_front(std::map<std::uint16_t, StreamQueue>::iterator stream) {
  auto& q = stream->second;
  if (q.messages.empty()) return;
  const std::uint64_t rest = q.messages.front();
  q.messages.pop_front();
  q.bytes -= rest;
  unsent -= std::min(unsent, rest);
  q.started = false;
  ++abandoned_messages;
  abandoned_bytes += rest;
}

void SctpBacklog::Count::drop_begun(std::uint32_t before, std::optional<std::uint16_t> except) {
  for (auto it = unsent_by_stream.begin(); it != unsent_by_stream.end();) {
    const auto next = std::next(it);
    if (it->second.started && it->first != except && after(before, it->second.last_tsn)) {
      drop_front(it);
      erase_if_empty(it);
    }
    it = next;
  }
}

void SctpBacklog::Count::take_sent(std::uint16_t stream, std::uint64_t bytes, std::uint32_t tsn) {
  const auto found = unsent_by_stream.find(stream);
  // Only what its stream was counted for comes off: a message nobody counted (the engine's
  // own) holds back nothing.
  if (found == unsent_by_stream.end()) return;
  auto& q = found->second;
  while (bytes > 0 && !q.messages.empty()) {
    auto& front = q.messages.front();
    const std::uint64_t off = std::min(front, bytes);
    front -= off;
    bytes -= off;
    q.bytes -= off;
    unsent -= std::min(unsent, off);
    q.started = true;
    q.last_tsn = tsn;
    if (front == 0) {
      q.messages.pop_front();
      q.started = false;
    }
  }
  erase_if_empty(found);
}

void SctpBacklog::Count::start_over() {
  unsent = 0;
  unsent_by_stream.clear();
  have_tsn = false;
  all_acked = false;
  awaiting = false;
  resend_size = 0;
  ending = false;
}

void SctpBacklog::on_outgoing_packet(std::span<const std::uint8_t> packet, Clock::time_point now) {
  (void)count_.with([&](Count& c) {
    bool data = false;
    for_each_chunk(packet, [&](std::uint8_t type, std::span<const std::uint8_t> chunk) {
      if (starts_over(type)) c.start_over();
      if (ends(type)) c.ending = true;
      if (carries_data(type)) data = true;
      if ((type == kForwardTsn || type == kIForwardTsn) && chunk.size() >= 8 && c.have_tsn) {
        // The far end is told to skip up to here: beyond the highest TSN sent, TSNs were given
        // to fragments the stack dropped unsent.
        const std::uint32_t skipped_to = read32(chunk, 4);
        if (after(skipped_to, c.highest_tsn)) {
          c.drop_begun(skipped_to, std::nullopt);
          c.highest_tsn = skipped_to;
        }
        return;
      }
      const std::size_t header = type == kData ? kDataHeader : type == kIData ? kIDataHeader : 0;
      if (header == 0 || chunk.size() < header) return;
      const std::uint32_t tsn = read32(chunk, 4);
      if (c.have_tsn && !after(tsn, c.highest_tsn)) return;  // a retransmission
      const std::uint16_t stream = read16(chunk, 8);
      const std::uint8_t flags = chunk[1];
      const bool begins = (flags & kBeginning) != 0;
      // A TSN skipped: given to a fragment dropped unsent, the rest of a message begun before.
      // The message this chunk continues (it does not begin one) is not that one.
      if (c.have_tsn && tsn - c.highest_tsn > 1)
        c.drop_begun(tsn, begins ? std::nullopt : std::optional<std::uint16_t>(stream));
      c.have_tsn = true;
      c.highest_tsn = tsn;
      c.all_acked = false;
      if (!c.awaiting) {
        c.awaiting = true;
        c.awaiting_since = now;
      }
      const std::size_t user = chunk.size() - header;
      c.first_sent_total += user;
      // The engine's own messages (channel announcements and their acknowledgements) were
      // never counted.
      const std::size_t ppid_at = type == kData ? 12 : 16;
      if (begins && read32(chunk, ppid_at) == kControlPpid) return;
      auto on_stream = c.unsent_by_stream.find(stream);
      if (on_stream == c.unsent_by_stream.end()) return;
      // A message beginning while the one before it on the stream has not ended: that one
      // was abandoned, and the rest of it is never sent.
      if (begins && on_stream->second.started) {
        c.drop_front(on_stream);
        c.erase_if_empty(on_stream);
      }
      c.take_sent(stream, user, tsn);
    });
    if (!data) return;
    c.last_data_out = now;
    if (c.ending || packet.size() > c.resend.size()) {
      c.resend_size = 0;
    } else {
      std::copy(packet.begin(), packet.end(), c.resend.begin());
      c.resend_size = packet.size();
    }
  });
}

void SctpBacklog::on_incoming_packet(std::span<const std::uint8_t> packet, Clock::time_point now) {
  (void)count_.with([&](Count& c) {
    if (packet.size() >= kCommonHeader) c.last_heard = now;
    for_each_chunk(packet, [&](std::uint8_t type, std::span<const std::uint8_t> chunk) {
      if (starts_over(type)) c.start_over();
      if (ends(type)) {
        c.ending = true;
        c.resend_size = 0;
      }
      if (type != kSack || chunk.size() < kSackHeader || !c.have_tsn) return;
      const std::uint32_t cumulative = read32(chunk, 4);
      const std::uint32_t window = read32(chunk, 8);
      const std::uint16_t gaps = read16(chunk, 12);
      const bool everything = cumulative == c.highest_tsn && gaps == 0 && window > 0;
      if (everything && !c.all_acked) c.all_acked_since = now;
      c.all_acked = everything;
      if (cumulative == c.highest_tsn && gaps == 0) c.awaiting = false;
    });
  });
}

void SctpBacklog::Count::settle(Clock::time_point now) {
  if (unsent > 0 && all_acked && now - all_acked_since >= kSettle && now - last_queued >= kSettle) {
    unsent = 0;
    unsent_by_stream.clear();
  }
}

Result<std::uint64_t, RuntimeFault> SctpBacklog::unsent(Clock::time_point now) {
  return count_.with([&](Count& c) {
    c.settle(now);
    return c.unsent;
  });
}

Result<std::uint64_t, RuntimeFault> SctpBacklog::unsent_on(std::uint16_t stream,
                                                           Clock::time_point now) {
  return count_.with([&](Count& c) -> std::uint64_t {
    c.settle(now);
    const auto found = c.unsent_by_stream.find(stream);
    return found == c.unsent_by_stream.end() ? 0 : found->second.bytes;
  });
}

SctpBacklog::Clock::duration SctpBacklog::unanswered_for(Clock::time_point now) const {
  return count_
      .with([&](const Count& c) -> Clock::duration {
        if (!c.awaiting) return Clock::duration::zero();
        const Clock::time_point since = std::max(c.awaiting_since, c.last_heard);
        return now > since ? now - since : Clock::duration::zero();
      })
      .value_or(Clock::duration::zero());
}

std::optional<std::vector<std::uint8_t>> SctpBacklog::resend_due(Clock::time_point now) {
  // Copied out under the lock, made a vector outside it: an allocation that fails must not
  // leave the count unknown.
  std::array<std::uint8_t, kMaxResendBytes> copy;
  const std::size_t size =
      count_
          .with([&](Count& c) -> std::size_t {
            if (c.resends_stopped || c.ending || c.resend_size == 0 || !c.awaiting) return 0;
            const Clock::time_point heard = std::max(c.awaiting_since, c.last_heard);
            if (now - heard < kResendAfter || now - c.last_data_out < kResendGap) return 0;
            c.last_data_out = now;
            ++c.resent_total;
            std::copy_n(c.resend.begin(), c.resend_size, copy.begin());
            return c.resend_size;
          })
          .value_or(0);
  if (size == 0) return std::nullopt;
  return std::vector<std::uint8_t>(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(size));
}

void SctpBacklog::stop_resends() {
  (void)count_.with([](Count& c) { c.resends_stopped = true; });
}

std::uint64_t SctpBacklog::resent_total() const {
  return count_.with([](const Count& c) { return c.resent_total; }).value_or(0);
}

std::uint64_t SctpBacklog::abandoned_messages() const {
  return count_.with([](const Count& c) { return c.abandoned_messages; }).value_or(0);
}

std::uint64_t SctpBacklog::abandoned_bytes() const {
  return count_.with([](const Count& c) { return c.abandoned_bytes; }).value_or(0);
}

std::uint64_t SctpBacklog::queued_total() const {
  return count_.with([](const Count& c) { return c.queued_total; }).value_or(0);
}

std::uint64_t SctpBacklog::first_sent_total() const {
  return count_.with([](const Count& c) { return c.first_sent_total; }).value_or(0);
}

}  // namespace teleop::engine::gst

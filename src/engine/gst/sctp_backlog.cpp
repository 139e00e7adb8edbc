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
constexpr std::uint8_t kIData = 64;
constexpr std::size_t kDataHeader = 16;
constexpr std::size_t kIDataHeader = 20;
constexpr std::size_t kSackHeader = 16;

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

}  // namespace

void SctpBacklog::on_queued(std::uint16_t stream, std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  unsent_ += bytes;
  if (bytes > 0) unsent_by_stream_[stream] += bytes;
  queued_total_ += bytes;
  last_queued_ = now;
}

void SctpBacklog::forget_stream(std::uint16_t stream) {
  std::lock_guard lock(mutex_);
  const auto found = unsent_by_stream_.find(stream);
  if (found == unsent_by_stream_.end()) return;
  unsent_ -= std::min(unsent_, found->second);
  unsent_by_stream_.erase(found);
}

void SctpBacklog::start_over() {
  unsent_ = 0;
  unsent_by_stream_.clear();
  have_tsn_ = false;
  all_acked_ = false;
}

void SctpBacklog::on_outgoing_packet(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  for_each_chunk(packet, [&](std::uint8_t type, std::span<const std::uint8_t> chunk) {
    if (starts_over(type)) return start_over();
    const std::size_t header = type == kData ? kDataHeader : type == kIData ? kIDataHeader : 0;
    if (header == 0 || chunk.size() < header) return;
    const std::uint32_t tsn = read32(chunk, 4);
    if (have_tsn_ && !after(tsn, highest_tsn_)) return;  // a retransmission
    have_tsn_ = true;
    highest_tsn_ = tsn;
    all_acked_ = false;
    const std::size_t user = chunk.size() - header;
    unsent_ -= std::min<std::uint64_t>(unsent_, user);
    const auto on_stream = unsent_by_stream_.find(read16(chunk, 8));
    if (on_stream != unsent_by_stream_.end()) {
      on_stream->second -= std::min<std::uint64_t>(on_stream->second, user);
      if (on_stream->second == 0) unsent_by_stream_.erase(on_stream);
    }
    first_sent_total_ += user;
  });
}

void SctpBacklog::on_incoming_packet(std::span<const std::uint8_t> packet, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for_each_chunk(packet, [&](std::uint8_t type, std::span<const std::uint8_t> chunk) {
    if (starts_over(type)) return start_over();
    if (type != kSack || chunk.size() < kSackHeader || !have_tsn_) return;
    const std::uint32_t cumulative = read32(chunk, 4);
    const std::uint32_t window = read32(chunk, 8);
    const std::uint16_t gaps = read16(chunk, 12);
    const bool everything = cumulative == highest_tsn_ && gaps == 0 && window > 0;
    if (everything && !all_acked_) all_acked_since_ = now;
    all_acked_ = everything;
  });
}

void SctpBacklog::settle(Clock::time_point now) {
  if (unsent_ > 0 && all_acked_ && now - all_acked_since_ >= kSettle &&
      now - last_queued_ >= kSettle) {
    unsent_ = 0;
    unsent_by_stream_.clear();
  }
}

std::uint64_t SctpBacklog::unsent(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  settle(now);
  return unsent_;
}

std::uint64_t SctpBacklog::unsent_on(std::uint16_t stream, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  settle(now);
  const auto found = unsent_by_stream_.find(stream);
  return found == unsent_by_stream_.end() ? 0 : found->second;
}

std::uint64_t SctpBacklog::queued_total() const {
  std::lock_guard lock(mutex_);
  return queued_total_;
}

std::uint64_t SctpBacklog::first_sent_total() const {
  std::lock_guard lock(mutex_);
  return first_sent_total_;
}

}  // namespace teleop::engine::gst

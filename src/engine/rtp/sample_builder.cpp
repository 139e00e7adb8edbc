#include "engine/rtp/sample_builder.hpp"

#include "engine/rtp/vp8_payload.hpp"

namespace teleop::engine {

SampleBuilder::SampleBuilder(Limits limits) : limits_(limits) {}

std::int64_t SampleBuilder::unwrap(std::uint16_t seq) {
  if (!highest_) return seq;
  const auto low = static_cast<std::uint16_t>(*highest_);
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - low));
  return *highest_ + diff;
}

void SampleBuilder::push(RtpPacket packet) {
  ++counters_.packets;
  const auto desc = parse_vp8_descriptor(packet.payload);
  if (!desc) {
    ++counters_.malformed;
    return;
  }
  const std::int64_t seq = unwrap(packet.header.sequence_number);
  if (floor_ && seq < *floor_) {
    ++counters_.too_late;
    // A long run of packets from before the floor means the stream jumped back (a sender
    // restart, or one stray packet far ahead): start over instead of stalling.
    if (++late_run_ <= limits_.max_late) return;
    reset();
    push(std::move(packet));
    --counters_.packets;
    return;
  }
  late_run_ = 0;
  if (held_.count(seq) != 0) {
    ++counters_.duplicates;
    return;
  }
  if (!highest_ || seq > *highest_) {
    highest_ = seq;
    newest_timestamp_ = packet.header.timestamp;
  }
  Held h;
  h.starts_frame = desc->starts_frame();
  h.marker = packet.header.marker;
  h.timestamp = packet.header.timestamp;
  h.data.assign(packet.payload.begin() + static_cast<std::ptrdiff_t>(desc->size),
                packet.payload.end());
  held_.emplace(seq, std::move(h));
  // Until a frame went out, an earlier frame start that arrives late still becomes the
  // first frame.
  if (held_.at(seq).starts_frame && (!next_ || seq < *next_)) next_ = seq;
  // Keep memory bounded whatever a sender does: give up the oldest frames first.
  while (held_.size() > limits_.max_held_packets) {
    if (!next_) {
      held_.erase(held_.begin());
      continue;
    }
    give_up_head();
  }
  while (step()) {
  }
}

void SampleBuilder::give_up_head() {
  ++counters_.frames_dropped;
  // Resume at the first frame start after the head; drop everything before it.
  auto it = next_ ? held_.upper_bound(*next_) : held_.begin();
  while (it != held_.end() && !it->second.starts_frame) ++it;
  if (it == held_.end()) {
    held_.clear();
    next_.reset();
    // Whatever is still to come of the given-up frames is behind us now.
    if (highest_) floor_ = *highest_ + 1;
    return;
  }
  held_.erase(held_.begin(), it);
  next_ = it->first;
  floor_ = next_;
}

bool SampleBuilder::step() {
  if (!next_) {
    // Not started, or lost track: start at the oldest frame start held.
    for (const auto& [seq, h] : held_) {
      if (h.starts_frame) {
        next_ = seq;
        break;
      }
    }
    if (!next_) return false;
  }
  auto it = held_.find(*next_);
  bool complete = false;
  std::int64_t end = *next_;
  std::size_t bytes = 0;
  std::uint32_t ts = 0;
  if (it != held_.end() && it->second.starts_frame) {
    ts = it->second.timestamp;
    for (auto cur = it; cur != held_.end() && cur->first == end; ++cur, ++end) {
      if (cur->second.timestamp != ts || (cur != it && cur->second.starts_frame)) break;
      bytes += cur->second.data.size();
      if (cur->second.marker) {
        complete = true;
        break;
      }
    }
  } else if (it != held_.end()) {
    // The head is no frame start: the sender broke the frame order.
    give_up_head();
    return true;
  }
  if (complete) {
    if (bytes > limits_.max_frame_bytes) {
      ++counters_.frames_dropped;
    } else {
      Sample s;
      s.rtp_timestamp = ts;
      s.first_sequence = static_cast<std::uint64_t>(*next_);
      s.data.reserve(bytes);
      for (auto cur = it; cur != held_.end() && cur->first <= end; ++cur) {
        s.data.insert(s.data.end(), cur->second.data.begin(), cur->second.data.end());
      }
      ready_.push_back(std::move(s));
      ++counters_.frames;
    }
    held_.erase(held_.begin(), held_.upper_bound(end));
    next_ = end + 1;
    floor_ = next_;
    return true;
  }
  // Incomplete: wait, unless it is too late to complete it.
  const bool too_far = *highest_ - *next_ > static_cast<std::int64_t>(limits_.max_late);
  const bool too_old =
      it != held_.end() && static_cast<std::int32_t>(newest_timestamp_ - it->second.timestamp) >
                               static_cast<std::int32_t>(limits_.max_delay_ticks);
  const bool head_missing_and_later_frame_old = it == held_.end() && [&] {
    auto later = held_.upper_bound(*next_);
    return later != held_.end() &&
           static_cast<std::int32_t>(newest_timestamp_ - later->second.timestamp) >
               static_cast<std::int32_t>(limits_.max_delay_ticks);
  }();
  if (too_far || too_old || head_missing_and_later_frame_old) {
    give_up_head();
    return !held_.empty() || next_.has_value();
  }
  return false;
}

void SampleBuilder::reset() {
  held_.clear();
  highest_.reset();
  next_.reset();
  floor_.reset();
  late_run_ = 0;
}

std::optional<Sample> SampleBuilder::pop() {
  if (ready_.empty()) return std::nullopt;
  Sample s = std::move(ready_.front());
  ready_.pop_front();
  return s;
}

}  // namespace teleop::engine

// BoundedList<T>: a first-in first-out list of at most `bound` entries whose reader
// takes everything at once.
//
// The lists that carry events and messages from one thread to the next tick (and the
// host's pending events) never grow without limit: a push that takes a list past its
// bound sheds its oldest entries and counts them. Most lists shed one entry at a
// time; a list whose reader catches up in batches may shed a whole block at once, so
// that it does not pay for the overflow on every push.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

namespace teleop {

template <class T>
class BoundedList {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  // `bound` 0 is read as 1; `shed` is clamped to 1..bound.
  explicit BoundedList(std::size_t bound, std::size_t shed = 1)
      : bound_(std::max<std::size_t>(bound, 1)), shed_(std::clamp<std::size_t>(shed, 1, bound_)) {}

  // Appends at the newest end. When the list then holds more than `bound` entries, the
  // oldest `shed` go first (counted in dropped()).
  void push_back(T value) {
    items_.push_back(std::move(value));
    if (items_.size() <= bound_) return;
    const std::size_t n = std::max(shed_, items_.size() - bound_);
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
    dropped_ += n;
  }

  // Hands over every entry, oldest first, and leaves the list empty. The count of
  // dropped entries stays.
  std::vector<T> take() {
    std::vector<T> out;
    if (items_.empty()) return out;
    out.reserve(items_.size());
    std::move(items_.begin(), items_.end(), std::back_inserter(out));
    items_.clear();
    return out;
  }

  void clear() noexcept { items_.clear(); }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t bound() const noexcept { return bound_; }
  // Entries shed since the list was made.
  std::uint64_t dropped() const noexcept { return dropped_; }

  const T& operator[](std::size_t i) const { return items_[i]; }
  const T& front() const { return items_.front(); }
  const T& back() const { return items_.back(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }

 private:
  std::size_t bound_;
  std::size_t shed_;
  std::deque<T> items_;
  std::uint64_t dropped_ = 0;
};

}  // namespace teleop
